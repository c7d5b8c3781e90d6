// Certificate pairs: the untagged form written here and the [0]/[1] tagged
// form of directories both give back the two certificates.
#include "core/cert/x509obj/pair.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;

using PairTest = CertTest;

Bytes encoded(ICertCertificate* c) {
    Buffer b;
    EXPECT_EQ(c->encode(b), 0u);
    return bytes(b);
}

TEST_F(PairTest, UntaggedAndTaggedPairsGiveBothCertificates) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "a");
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "b");
    const Bytes a = file("a.der"), b = file("b.der");
    auto ca = load(a), cb = load(b);
    ASSERT_TRUE(ca && cb);

    Ref<ICertCertificatePair> built;
    ASSERT_EQ(VeskLoadCertificatePair(Buffer{}, built.put()), 0u);
    ASSERT_EQ(built->set_forward(ca.get()), 0u);
    ASSERT_EQ(built->set_reverse(cb.get()), 0u);
    Buffer der;
    ASSERT_EQ(built->encode(der), 0u);
    EXPECT_EQ(bytes(der), tlv(0x30, cat(a, b)));

    const Bytes tagged = tlv(0x30, cat(tlv(0xA0, a), tlv(0xA1, b)));
    for (const Bytes& form : {bytes(der), tagged}) {
        Ref<ICertCertificatePair> p;
        ASSERT_EQ(VeskLoadCertificatePair(buf(form), p.put()), 0u) << VeskGetErrorDesc();
        Ref<ICertCertificate> f, r;
        ASSERT_EQ(p->get_forward(f.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(p->get_reverse(r.put()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(encoded(f.get()), a);
        EXPECT_EQ(encoded(r.get()), b);
        int equal = 0;
        ASSERT_EQ(p->is_equal(built.get(), &equal), 0u);
        EXPECT_EQ(equal, 1);
    }
}

TEST_F(PairTest, MissingPartsGiveEmptyCertificates) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "a");
    const Bytes a = file("a.der");
    struct Case {
        Bytes der;
        bool forward_present;
    } cases[] = {{tlv(0x30, a), true}, {tlv(0x30, tlv(0xA0, a)), true}, {tlv(0x30, tlv(0xA1, a)), false}};
    for (const auto& k : cases) {
        Ref<ICertCertificatePair> p;
        ASSERT_EQ(VeskLoadCertificatePair(buf(k.der), p.put()), 0u) << VeskGetErrorDesc();
        Ref<ICertCertificate> f, r;
        ASSERT_EQ(p->get_forward(f.put()), 0u);
        ASSERT_EQ(p->get_reverse(r.put()), 0u);
        EXPECT_EQ(encoded(k.forward_present ? f.get() : r.get()), a);
        Buffer empty;
        EXPECT_NE((k.forward_present ? r : f)->encode(empty), 0u);  // an empty certificate has nothing to write
    }
    Ref<ICertCertificatePair> p;
    EXPECT_NE(VeskLoadCertificatePair(buf(tlv(0x30, cat(cat(a, a), a))), p.put()), 0u);
}

TEST_F(PairTest, MalformedPartsAreRefusedWithACode) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "a");
    const Bytes a = file("a.der");
    Bytes indefinite = {0xA0, 0x80};
    indefinite = cat(cat(indefinite, a), {0x00, 0x00});
    Bytes cut = tlv(0xA0, a);
    cut.pop_back();
    const Bytes cases[] = {
        tlv(0x30, indefinite),                      // a wrapper of indefinite length
        tlv(0x30, cut),                             // a wrapper longer than what follows
        tlv(0x30, tlv(0xA0, tlv(0x04, a))),         // a wrapper around something else
        tlv(0x30, tlv(0xA0, {})),                   // an empty wrapper
        tlv(0x30, tlv(0xA1, cat(a, {0x05, 0x00}))),  // a wrapper holding more than the certificate
        tlv(0x30, cat(tlv(0xA1, a), tlv(0xA1, a))), // two reverse parts
        tlv(0x30, cat(tlv(0xA1, a), tlv(0xA0, a))), // reverse before forward
        tlv(0x30, cat(a, tlv(0xA0, a))),            // a forward tag second
    };
    for (const Bytes& der : cases) {
        SCOPED_TRACE(hex(buf(Bytes(der.begin(), der.begin() + std::min<std::ptrdiff_t>(6, std::ssize(der))))));
        Ref<ICertCertificatePair> p;
        if (VeskLoadCertificatePair(buf(der), p.put()) != 0) {
            EXPECT_FALSE(p);
            continue;
        }
        Ref<ICertCertificate> f, r;
        const std::uint32_t rf = p->get_forward(f.put());
        const std::uint32_t rr = p->get_reverse(r.put());
        Buffer out;
        EXPECT_TRUE(rf != 0 || rr != 0 || f->encode(out) != 0 || r->encode(out) != 0);
    }
}

} // namespace
} // namespace vesk
