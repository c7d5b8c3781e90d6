// Certificate pairs: the untagged form written here and the [0]/[1] tagged
// form of directories both give back the two certificates.
#include "core/cert/x509obj/pair.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;

using PairTest = CertTest;

// Uses EXPECT because a function that returns a value cannot hold a fatal assertion. A failed
// encode is recorded and whatever the buffer holds is still returned, so the comparison at the
// caller fails as well. The pointer is used unchecked, so c must not be null.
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
    // An empty buffer is accepted and gives a pair with nothing in it, to be filled through the
    // setters.
    ASSERT_EQ(VeskLoadCertificatePair(Buffer{}, built.put()), 0u);
    ASSERT_EQ(built->set_forward(ca.get()), 0u);
    ASSERT_EQ(built->set_reverse(cb.get()), 0u);
    Buffer der;
    ASSERT_EQ(built->encode(der), 0u);
    // The written form is a plain SEQUENCE (0x30) of the two certificates back to back. Only their
    // position tells forward from reverse.
    EXPECT_EQ(bytes(der), tlv(0x30, cat(a, b)));

    // 0xA0 and 0xA1 are the constructed context tags 0 and 1. Each wraps a whole certificate,
    // whose own 0x30 header stays in place inside.
    const Bytes tagged = tlv(0x30, cat(tlv(0xA0, a), tlv(0xA1, b)));
    for (const Bytes& form : {bytes(der), tagged}) {
        Ref<ICertCertificatePair> p;
        ASSERT_EQ(VeskLoadCertificatePair(buf(form), p.put()), 0u) << VeskGetErrorDesc();
        Ref<ICertCertificate> f, r;
        ASSERT_EQ(p->get_forward(f.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(p->get_reverse(r.put()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(encoded(f.get()), a);
        EXPECT_EQ(encoded(r.get()), b);
        // Starts at 0 so that a call which succeeds without writing its result fails the check. In
        // the second round a pair read from the tagged form is compared with one built by the
        // setters, so equality must not depend on the form.
        int equal = 0;
        ASSERT_EQ(p->is_equal(built.get(), &equal), 0u);
        EXPECT_EQ(equal, 1);
    }
}

TEST_F(PairTest, MissingPartsGiveEmptyCertificates) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "a");
    const Bytes a = file("a.der");
    // A lone untagged certificate counts as the forward one, as does one under [0]. Only the [1]
    // tag can mark a lone certificate as reverse.
    struct Case {
        Bytes der;
        bool forward_present;
    } cases[] = {{tlv(0x30, a), true}, {tlv(0x30, tlv(0xA0, a)), true}, {tlv(0x30, tlv(0xA1, a)), false}};
    for (const auto& k : cases) {
        Ref<ICertCertificatePair> p;
        ASSERT_EQ(VeskLoadCertificatePair(buf(k.der), p.put()), 0u) << VeskGetErrorDesc();
        Ref<ICertCertificate> f, r;
        // Both getters must succeed although one part is absent: the missing part comes back as an
        // empty certificate object, not as an error or null.
        ASSERT_EQ(p->get_forward(f.put()), 0u);
        ASSERT_EQ(p->get_reverse(r.put()), 0u);
        EXPECT_EQ(encoded(k.forward_present ? f.get() : r.get()), a);
        Buffer empty;
        // An empty certificate has nothing to write.
        EXPECT_EQ((k.forward_present ? r : f)->encode(empty), 1055u);
        EXPECT_STREQ(VeskGetErrorDesc(), "Missing non OPTIONAL element in SEQUNCE m_encrypted");
    }
    Ref<ICertCertificatePair> p;
    // Two untagged certificates fill both places, so the third is left over and the load fails.
    EXPECT_EQ(VeskLoadCertificatePair(buf(tlv(0x30, cat(cat(a, a), a))), p.put()), 1052u);
    EXPECT_STREQ(VeskGetErrorDesc(), "Data remaining after decode of SEQUENCE CertificatePair");
}

TEST_F(PairTest, MalformedPartsAreRefusedWithACode) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "a");
    const Bytes a = file("a.der");
    // A0 80 opens an element of indefinite length and 00 00 closes it. BER allows this, DER does
    // not.
    Bytes indefinite = {0xA0, 0x80};
    indefinite = cat(cat(indefinite, a), {0x00, 0x00});
    // The last content byte goes but the length in the [0] header stays, so the header announces
    // one byte more than follows. The outer SEQUENCE is built afterwards with a matching length,
    // which leaves the inner header as the only wrong one.
    Bytes cut = tlv(0xA0, a);
    cut.pop_back();
    // Where a pair is refused: at load, or by the getter of a part.
    enum Step { kLoad, kForward, kReverse };
    // The text is compared as well as the code, since several cases share 1052 and differ only in
    // their message.
    const struct Case {
        Bytes der;
        Step step;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {tlv(0x30, indefinite), kLoad, 1052, "Invalid DER, indefinite length is not allowed"},
        {tlv(0x30, cut), kLoad, 1052, "Bad length"},
        {tlv(0x30, tlv(0xA0, tlv(0x04, a))), kForward, 1053, "Bad tag OCTET STRING expecting SEQUENCE for SEQUENCE Certificate"},
        {tlv(0x30, tlv(0xA0, {})), kForward, 1052, "Out of data decoding tag"},
        {tlv(0x30, tlv(0xA1, cat(a, {0x05, 0x00}))), kReverse, 1052, "Data remaining after decode of CONTEXT 1"},
        {tlv(0x30, cat(tlv(0xA1, a), tlv(0xA1, a))), kLoad, 504, "Data error Certificate pair parts out of order"},
        {tlv(0x30, cat(tlv(0xA1, a), tlv(0xA0, a))), kLoad, 504, "Data error Certificate pair parts out of order"},
        {tlv(0x30, cat(a, tlv(0xA0, a))), kLoad, 504, "Data error Certificate pair parts out of order"},
    };
    for (const Case& k : cases) {
        // Labels failures with the first six bytes of the input. The minimum guards shorter
        // inputs: an empty [0] in a SEQUENCE is just 30 02 A0 00, four bytes.
        SCOPED_TRACE(hex(buf(Bytes(k.der.begin(), k.der.begin() + std::min<std::ptrdiff_t>(6, std::ssize(k.der))))));
        Ref<ICertCertificatePair> p;
        const std::uint32_t load_rc = VeskLoadCertificatePair(buf(k.der), p.put());
        if (k.step == kLoad) {
            EXPECT_EQ(load_rc, k.rc);
            EXPECT_STREQ(VeskGetErrorDesc(), k.text);
            // A refused load must leave the output null, so there is no object on which the
            // getters could be tried.
            EXPECT_FALSE(p);
            continue;
        }
        // For the getter cases the load has to succeed: the tags and lengths of the parts are in
        // order, and what lies inside a part is decoded only when it is asked for.
        ASSERT_EQ(load_rc, 0u) << VeskGetErrorDesc();
        Ref<ICertCertificate> c;
        EXPECT_EQ(k.step == kForward ? p->get_forward(c.put()) : p->get_reverse(c.put()), k.rc);
        EXPECT_STREQ(VeskGetErrorDesc(), k.text);
        EXPECT_FALSE(c);
    }
}

} // namespace
} // namespace vesk
