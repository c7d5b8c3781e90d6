#pragma once
// PKCS#10 certification requests and their loader.
#include <cstdint>

#include "core/cert/x509cert/attribute.h"
#include "core/cert/x509obj/certificate.h"

namespace vesk {

class ICertCertificateRequest : public IBase {
public:
    static constexpr IID iid = make_guid("CAEBAE6D-7C88-48D4-BC58-CC1535559A92");
    // 0xFFFF when no version is stored.
    [[nodiscard]] virtual std::uint32_t get_version(std::uint16_t* version) = 0;
    // 0xFFFF leaves the version as it is.
    [[nodiscard]] virtual std::uint32_t set_version(std::uint16_t version) = 0;
    [[nodiscard]] virtual std::uint32_t get_subject(ICertName** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_sign_alg(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t set_sign_alg(const Buffer& oid) = 0;
    [[nodiscard]] virtual std::uint32_t get_public_key(IAlgPublicKey** out) = 0;
    [[nodiscard]] virtual std::uint32_t set_public_key(IAlgPublicKey* key) = 0;
    [[nodiscard]] virtual std::uint32_t get_attributes(ICertAttributeList** out) = 0;
    [[nodiscard]] virtual std::uint32_t verify_with_issuer(ICertCertificate* cert) = 0;
    [[nodiscard]] virtual std::uint32_t verify_with_key(IAlgPublicKey* key) = 0;
    [[nodiscard]] virtual std::uint32_t sign(IAlgPrivateKey* key) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;
    // "signature", "algorithm" or "attributes", in any letter case.
    [[nodiscard]] virtual std::uint32_t set_info(const char* name, const Buffer& value) = 0;
    [[nodiscard]] virtual std::uint32_t get_info(const char* name, Buffer& value) = 0;

protected:
    ~ICertCertificateRequest() = default;
};

} // namespace vesk

extern "C" {
// A new request decoded from the buffer (empty: an empty request); released
// on a decoding error, whose code is returned.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadCertificateRequest(const vesk::Buffer* der,
                                                                   vesk::ICertCertificateRequest** out);
}
