// Certificate pairs. Both the untagged form SEQUENCE { Certificate,
// Certificate } and the directory form with [0] forward / [1] reverse
// EXPLICIT tags are read. Pairs are written untagged, except one that holds
// only its reverse certificate: untagged, that one would read back as a
// forward certificate, so it is written SEQUENCE { [1] Certificate }.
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

// The written form of a pair without a forward part: SEQUENCE { [1] reverse }.
struct ReverseOnlyPair : Asn1Sequence<ReverseOnlyPair> {
    Asn1ExplicitTag<129, Asn1Blob<>, 1> m_reverse;
    ASN1_SEQUENCE("CertificatePair", ASN1_COMPONENT(m_reverse))
};

constexpr std::uint8_t kForwardTag = 0xA0;
constexpr std::uint8_t kReverseTag = 0xA1;

// A [0] / [1] wrapper holding exactly one element.
template <std::uint32_t Tag>
std::uint32_t unwrap(std::span<const std::uint8_t> b, Buffer* out) {
    Asn1ExplicitTag<Tag, Asn1Blob<>, 1> part;
    Asn1DerStream s(b.data(), b.size());
    if (std::uint32_t rc = part.decode(s)) return rc;
    return part.get_buffer(out);
}

// The certificate bytes of a part: the element itself, or the contents of
// its [0] / [1] wrapper.
std::uint32_t certificate_bytes(const Asn1Blob<>& part, Buffer* out) {
    auto b = part.bytes();
    if (!b.empty() && b[0] == kForwardTag) return unwrap<128>(b, out);
    if (!b.empty() && b[0] == kReverseTag) return unwrap<129>(b, out);
    return part.get_buffer(out);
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
        if (plain.m_forward.present() || !plain.m_reverse.present()) return x509_detail::encode_der(plain, out);
        ReverseOnlyPair tagged;
        if (std::uint32_t rc = tagged.m_reverse.assign(plain.m_reverse.bytes())) return rc;
        return x509_detail::encode_der(tagged, out);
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
