#pragma once
// Certificate revocation lists: ICertCRL over the whole list, ICertCRLEntry
// over one revoked certificate, and the loader.
#include <cstdint>

#include "core/cert/x509obj/certificate.h"

namespace vesk {

// The answer of check_revoked.
struct CrlRevocationStatus {
    std::uint32_t revoked;
    TTime time;
    std::uint32_t reason; // CRLReason of the entry, 0 without one
};

class ICertCRLEntry : public IBase {
public:
    static constexpr IID iid = make_guid("09FF176A-3B11-47D8-BA3A-8986C70C6F27");
    [[nodiscard]] virtual std::uint32_t get_serial(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t get_revocation_date(ICertUTCTime** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_extensions(ICertExtensionList** out) = 0;

protected:
    ~ICertCRLEntry() = default;
};

class ICertCRL : public IBase {
public:
    static constexpr IID iid = make_guid("E5474F86-3164-4C9C-B987-5B19A19A9148");
    // 0 for a v1 list, 2 for v2.
    [[nodiscard]] virtual std::uint32_t get_version(std::uint16_t* version) = 0;
    [[nodiscard]] virtual std::uint32_t set_version(std::uint16_t version) = 0;
    [[nodiscard]] virtual std::uint32_t get_sign_alg(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t set_sign_alg(const Buffer& oid) = 0;
    [[nodiscard]] virtual std::uint32_t get_issuer(ICertName** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_this_update(ICertUTCTime** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_next_update(ICertUTCTime** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_extensions(ICertExtensionList** out) = 0;
    [[nodiscard]] virtual std::uint32_t add_revoked(const Buffer& serial, const TTime& when, ICertCRLEntry** out) = 0;
    // Start with *it null; 2 at the end (the iterator released and null).
    [[nodiscard]] virtual std::uint32_t next_revoked(IBase** it, ICertCRLEntry** out) = 0;
    [[nodiscard]] virtual std::uint32_t check_revoked(ICertCertificate* cert, CrlRevocationStatus* status) = 0;
    [[nodiscard]] virtual std::uint32_t sign(IAlgPrivateKey* key) = 0;
    [[nodiscard]] virtual std::uint32_t verify_with_issuer(ICertCertificate* issuer) = 0;
    [[nodiscard]] virtual std::uint32_t is_same(ICertCRL* other, int* same) = 0;
    [[nodiscard]] virtual std::uint32_t get_crl_number(std::uint32_t* number) = 0;
    [[nodiscard]] virtual std::uint32_t set_crl_number(std::uint32_t number) = 0;
    [[nodiscard]] virtual std::uint32_t is_delta(int* delta) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;

protected:
    ~ICertCRL() = default;
};

} // namespace vesk

extern "C" {
// A new CRL decoded from the buffer (empty: an empty CRL); released on a
// decoding error, whose code is returned.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadCrl(const vesk::Buffer* der, vesk::ICertCRL** out);
}
