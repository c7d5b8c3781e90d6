#pragma once
// Cross-certificate pairs: a forward and a reverse certificate, each optional.
#include <cstdint>

#include "core/cert/x509obj/certificate.h"

namespace vesk {

class ICertCertificatePair : public IBase {
public:
    static constexpr IID iid = make_guid("F19DF5DB-8579-48F4-A83C-76FACB45C5AD");
    // An empty part gives a new, empty certificate.
    [[nodiscard]] virtual std::uint32_t get_forward(ICertCertificate** out) = 0;
    [[nodiscard]] virtual std::uint32_t set_forward(ICertCertificate* cert) = 0;
    [[nodiscard]] virtual std::uint32_t get_reverse(ICertCertificate** out) = 0;
    [[nodiscard]] virtual std::uint32_t set_reverse(ICertCertificate* cert) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;
    [[nodiscard]] virtual std::uint32_t is_equal(ICertCertificatePair* other, int* equal) = 0;

protected:
    ~ICertCertificatePair() = default;
};

[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadCertificatePair(const Buffer& der, ICertCertificatePair** out);

} // namespace vesk
