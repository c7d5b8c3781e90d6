// Certificate pairs. Both the untagged form SEQUENCE { Certificate,
// Certificate } and the directory form with [0] forward / [1] reverse
// EXPLICIT tags are read; pairs are written untagged.
#include "core/cert/x509obj/pair.h"

#include <cstring>

#include "core/cert/x509cert/x509_util.h"
#include "core/cert/x509obj/x509obj_util.h"
#include "core/runtime/base/errors.h"

namespace vesk {

// CertificatePair ::= SEQUENCE { forward, reverse }, each element kept whole.
struct CertificatePair : Asn1Sequence<CertificatePair> {
    Asn1Blob<> m_forward;
    Asn1Blob<> m_reverse;
    ASN1_SEQUENCE("CertificatePair", ASN1_OPTIONAL(m_forward), ASN1_OPTIONAL(m_reverse))
};

namespace {

constexpr std::uint8_t kForwardTag = 0xA0;
constexpr std::uint8_t kReverseTag = 0xA1;

// The certificate bytes of a part: the element itself, or the contents of
// its [0] / [1] wrapper.
std::uint32_t certificate_bytes(const Asn1Blob<>& part, Buffer* out) {
    auto b = part.bytes();
    if (b.empty() || (b[0] != kForwardTag && b[0] != kReverseTag)) return part.get_buffer(out);
    Asn1DerStream s(b.data(), b.size());
    std::uint32_t tag = 0;
    bool constructed = false;
    std::uint64_t length = 0;
    if (std::uint32_t rc = s.read_tag(&tag, &constructed)) return rc;
    if (std::uint32_t rc = s.read_length(&length)) return rc;
    // The wrapper's contents must lie inside the element.
    if (!constructed || length == kAsn1Indefinite || length > s.remaining())
        return VeskReportError(kAsn1ErrMalformed, "Bad length");
    return out->assign(s.data(), length) ? x509_detail::no_memory() : 0;
}

class CCertCertificatePair final : public ICertCertificatePair, public CertificatePair, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using CertificatePair::decode;
    using CertificatePair::encode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCertificatePair, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_forward(ICertCertificate** out) override { return get(m_forward, out); }
    std::uint32_t set_forward(ICertCertificate* cert) override { return set(m_forward, cert); }
    std::uint32_t get_reverse(ICertCertificate** out) override { return get(m_reverse, out); }
    std::uint32_t set_reverse(ICertCertificate* cert) override { return set(m_reverse, cert); }
    std::uint32_t encode(Buffer& out) override {
        // Tagged parts read from a directory are written as the bare certificates.
        CertificatePair plain;
        for (auto [from, to] : {std::pair{&m_forward, &plain.m_forward}, std::pair{&m_reverse, &plain.m_reverse}}) {
            Buffer b;
            if (std::uint32_t rc = certificate_bytes(*from, &b)) return rc;
            if (std::uint32_t rc = to->set_buffer(b)) return rc;
        }
        return x509_detail::encode_der(plain, out);
    }
    std::uint32_t decode(const Buffer& der) override {
        if (std::uint32_t rc = x509_detail::decode_der(static_cast<CertificatePair&>(*this), der)) return rc;
        // A lone [1] element is the reverse certificate; a [1] element first
        // or a [0] element second is out of place.
        auto f = m_forward.bytes();
        auto r = m_reverse.bytes();
        if ((!f.empty() && f[0] == kReverseTag && m_reverse.present()) || (!r.empty() && r[0] == kForwardTag)) {
            m_forward.clear();
            m_reverse.clear();
            return VeskReportError(E_DATA_ERROR, "Certificate pair parts out of order");
        }
        if (!f.empty() && f[0] == kReverseTag && !m_reverse.present()) {
            Buffer b;
            if (std::uint32_t rc = m_forward.get_buffer(&b)) return rc;
            if (std::uint32_t rc = m_reverse.set_buffer(b)) return rc;
            m_forward.clear();
        }
        return 0;
    }
    std::uint32_t is_equal(ICertCertificatePair* other, int* equal) override {
        *equal = 0;
        if (!other) return 0;
        Buffer a, b;
        if (std::uint32_t rc = encode(a)) return rc;
        if (std::uint32_t rc = other->encode(b)) return rc;
        *equal = a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
        return 0;
    }

private:
    ~CCertCertificatePair() override = default;

    static std::uint32_t get(const Asn1Blob<>& part, ICertCertificate** out) {
        Buffer b;
        if (std::uint32_t rc = certificate_bytes(part, &b)) return rc;
        return VeskLoadCertificate(&b, out);
    }
    static std::uint32_t set(Asn1Blob<>& part, ICertCertificate* cert) {
        if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
        Buffer b;
        if (std::uint32_t rc = cert->encode(b)) return rc;
        return part.set_buffer(b);
    }
};

} // namespace

std::uint32_t VeskLoadCertificatePair(const Buffer& der, ICertCertificatePair** out) {
    return x509obj_detail::load_object(&der, out, asn1_new<CCertCertificatePair>);
}

} // namespace vesk
