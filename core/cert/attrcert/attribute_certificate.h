#pragma once
// ICertAttributeCertificate: an RFC 3281 (v2) attribute certificate. A
// decoded certificate hands back exactly the element it was decoded from,
// and verifies its signature over the to-be-signed bytes as received, until
// one of its own setters, sign or a validity time changes it. Changes made
// through the attribute or extension list alone do not count.
#include <cstdint>

#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/attribute.h"
#include "core/cert/x509cert/cert_time.h"
#include "core/cert/x509cert/extension.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"

namespace vesk {

class ICertAttributeCertificate : public IBase {
public:
    static constexpr IID iid = make_guid("5C86F9A9-713D-4EAF-9B21-BC2A02598E11");

    [[nodiscard]] virtual std::uint32_t get_serial(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t set_serial(const Buffer& serial) = 0;
    // OID contents of the signature algorithm.
    [[nodiscard]] virtual std::uint32_t get_sign_alg(Buffer& out) = 0;
    // Both algorithm fields get the OID with NULL parameters.
    [[nodiscard]] virtual std::uint32_t set_sign_alg(const Buffer& oid) = 0;
    // The v2Form issuer names; 502 "Unsupported AC" for any other issuer.
    [[nodiscard]] virtual std::uint32_t get_issuer(CertGeneralNames& out) = 0;
    [[nodiscard]] virtual std::uint32_t set_issuer(const CertGeneralNames& names) = 0;
    // The base certificate's issuer and serial, or the entity names and an
    // empty serial; 502 "Unsupported AC" when the holder has neither.
    [[nodiscard]] virtual std::uint32_t get_holder(CertGeneralNames& names, Buffer& serial) = 0;
    // A non-empty serial sets the base certificate, an empty one the entity names.
    [[nodiscard]] virtual std::uint32_t set_holder(const CertGeneralNames& names, const Buffer& serial) = 0;
    [[nodiscard]] virtual std::uint32_t get_not_before(ICertUTCTime** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_not_after(ICertUTCTime** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_attributes(ICertAttributeList** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_extensions(ICertExtensionList** out) = 0;
    [[nodiscard]] virtual std::uint32_t verify_with_issuer(ICertCertificate* issuer) = 0;
    [[nodiscard]] virtual std::uint32_t verify_with_key(IAlgPublicKey* key) = 0;
    // 0, 5019 before notBefore, 5020 after notAfter (both ends valid).
    [[nodiscard]] virtual std::uint32_t check_validity(const TTime* t) = 0;
    // *same = 1 for equal serials and equal issuer name lists.
    [[nodiscard]] virtual std::uint32_t same_issuer_serial(ICertAttributeCertificate* other, int* same) = 0;
    [[nodiscard]] virtual std::uint32_t sign(IAlgPrivateKey* key) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;
    // "MD5Fingerprint" or "SHA1Fingerprint" of the encoding.
    [[nodiscard]] virtual std::uint32_t get_info(const char* name, Buffer& out) = 0;

protected:
    ~ICertAttributeCertificate() = default;
};

} // namespace vesk

extern "C" {
// A new attribute certificate decoded from the DER (an empty buffer gives an
// empty one to build); on a decoding error it is released and the code returned.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadAttributeCertificate(const vesk::Buffer* der,
                                                                     vesk::ICertAttributeCertificate** out);
}
