#pragma once
// The interface of message mechanisms: protecting one buffer at a time as a
// PKCS#7 message (signed, enveloped) and opening such a message again. No
// sCom descriptor: the objects are used in the process that made them, and
// a mechanism keeps nothing between calls.
#include <cstdint>
#include <string>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/security/session_mechanism.h"
#include "core/store/retrieval/provider_manager.h"

namespace vesk {

// A recipient of `envelope` is an EntityName as the enveloped content takes
// it: "cert" with a certificate value, or a name type ("dn", "email") whose
// certificates are looked up.

// One signer of a verified signed layer.
struct SignerEntry {
    std::string name;              // the subject of the signer certificate
    std::int64_t signing_time = 0; // seconds since 1970 (UTC); 0 without a usable signing time
};

// Nested signed and enveloped layers `decode` and `is_enveloped` unwrap at
// most; a deeper message fails with 7019.
inline constexpr unsigned kMaxMessageLayers = 16;

class ISecMessageMechanism : public ISecMechanism {
public:
    static constexpr IID iid = make_guid("1B9C90D9-343F-4CA3-98B8-C6284C73CF1C");

    // Signs the message with the credentials' "sign" key and certificate,
    // with the signing time now. A message that is a PKCS#7 ContentInfo of
    // at least 128 content bytes is signed as it is (as the inner content);
    // anything else is signed as data. `external` leaves the data out (a
    // detached signature). The format text is accepted and not used. On
    // failure the message is unchanged.
    virtual std::uint32_t sign(Buffer& message, const char* format, ISecCredentials* credentials, bool external,
                               bool binary) = 0;
    // Encrypts the message to every recipient that the enveloped content
    // accepts (certificates verified and fit for key encipherment); the
    // refused ones are listed in `rejected`. 6001 when none was accepted.
    // On failure the message is unchanged.
    virtual std::uint32_t envelope(Buffer& message, const char* format, const std::vector<EntityName>& recipients,
                                   bool binary, std::vector<EntityName>& rejected) = 0;
    // Opens the message layer by layer down to its data: signed layers are
    // verified (against `detached` when that holds a detached signature),
    // enveloped ones decrypted with the credentials.
    //
    // The signer list says who signed, not whether to trust them: only the
    // signatures are checked, not the signer certificates' paths, so a
    // message signed with any key (a self-signed one too) decodes with its
    // signer listed. A caller that needs trust validates the signer's
    // certificate itself. After several signed layers the list describes
    // the innermost one.
    virtual std::uint32_t decode(Buffer& message, const Buffer& detached, const char* format,
                                 ISecCredentials* credentials, std::vector<SignerEntry>& signers) = 0;
    // 1 when the message is enveloped, directly or inside signed layers.
    virtual std::uint32_t is_enveloped(const Buffer& message, std::uint32_t& flag) = 0;

protected:
    ~ISecMessageMechanism() = default;
};

} // namespace vesk
