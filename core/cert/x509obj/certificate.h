#pragma once
// ICertCertificate: an X.509 certificate that hands back the exact bytes it
// was decoded from until something in it changes, verifies its signature
// over those received bytes, builds and signs new certificates, and travels
// over sCom by value (its DER behind a 32-bit length).
#include <cstdint>
#include <string>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/cert_time.h"
#include "core/cert/x509cert/extension.h"
#include "core/cert/x509cert/name.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

class ICertCertificate : public IBase {
public:
    static constexpr IID iid = make_guid("ED412A28-F1B7-40B4-A3F9-5BF2FE36332D");
    [[nodiscard]] virtual std::uint32_t get_annotation(char** out) = 0;
    [[nodiscard]] virtual std::uint32_t set_annotation(const char* text) = 0;
    [[nodiscard]] virtual std::uint32_t get_version(std::uint16_t* version) = 0;
    [[nodiscard]] virtual std::uint32_t set_version(std::uint16_t version) = 0;
    [[nodiscard]] virtual std::uint32_t get_serial(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t set_serial(const Buffer& serial) = 0;
    [[nodiscard]] virtual std::uint32_t get_sign_alg(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t set_sign_alg(const Buffer& oid) = 0;
    [[nodiscard]] virtual std::uint32_t get_issuer(ICertName** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_subject(ICertName** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_not_before(ICertUTCTime** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_not_after(ICertUTCTime** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_public_key(IAlgPublicKey** out) = 0;
    [[nodiscard]] virtual std::uint32_t set_public_key(IAlgPublicKey* key) = 0;
    [[nodiscard]] virtual std::uint32_t get_extensions(ICertExtensionList** out) = 0;
    [[nodiscard]] virtual std::uint32_t verify_with_issuer(ICertCertificate* issuer) = 0;
    [[nodiscard]] virtual std::uint32_t verify_with_key(IAlgPublicKey* key) = 0;
    // 0, 5019 before notBefore, 5020 after notAfter (both ends valid).
    [[nodiscard]] virtual std::uint32_t check_validity(const TTime* t) = 0;
    [[nodiscard]] virtual std::uint32_t same_issuer_serial(ICertCertificate* other, int* same) = 0;
    [[nodiscard]] virtual std::uint32_t sign(IAlgPrivateKey* key) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;
    [[nodiscard]] virtual std::uint32_t digest(IAlgHash* hash, Buffer& out) = 0;
    // "keySHA1Hash", "MD5Fingerprint" or "SHA1Fingerprint": the raw digest.
    [[nodiscard]] virtual std::uint32_t get_info(const char* key, Buffer& out) = 0;

protected:
    ~ICertCertificate() = default;
};

// Where a certificate object of this library keeps its identity (the
// SHA-256 of what encode gives) once computed; emptied whenever those bytes
// may have changed. Null for objects of other classes.
[[nodiscard]] Buffer* certificate_identity_slot(ICertCertificate* cert) noexcept;

// One decoding of a certificate's bytes shared by many objects, on any
// threads. A shared decoding is made whole before anyone sees it (every
// member it hands out and its public key made) and is changed by nobody:
// the key objects of the algorithm module change nothing once loaded. 0, or
// the decoding error (nothing made).
[[nodiscard]] std::uint32_t certificate_load_shared(const Buffer& der, ICertCertificate** out);
// A new certificate of a shared decoding's bytes, the caller's own to
// change: it reads from the shared decoding until asked for a member it
// could change, or to change itself, and then decodes its own.
[[nodiscard]] std::uint32_t certificate_from_shared(ICertCertificate* shared, ICertCertificate** out);
// Where to read cert's names, extensions and key from: the shared decoding
// it still reads from, else cert itself. What the reader hands out may be
// shared with other threads: it is only looked at, never changed, and let
// go once the looking is done.
[[nodiscard]] ICertCertificate* certificate_reader(ICertCertificate* cert) noexcept;

// The factory of the by-value class: a new, empty certificate.
[[nodiscard]] VESK_EXPORT std::uint32_t certificate_marshal_factory(IBase** out);

} // namespace vesk

extern "C" {
// A new certificate decoded from the DER (an empty buffer gives an empty
// certificate); on a decoding error it is released and the code returned.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadCertificate(const vesk::Buffer* der, vesk::ICertCertificate** out);
// Enters the certificate's by-value class into sCom (120 without a global
// context); the library start calls it once the context exists.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskRegisterCertificateMarshal();
}
