// Time counts, the CRL scope and number readers, and the text helpers.
#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/tests/ext_test_util.h"

namespace vesk::ext_test {
namespace {

// One calendar time and the seconds from 1970-01-01 00:00:00 that it must equal, checked in both
// directions.
struct TimeCase {
    TTime time;
    std::int64_t count;
};

// The rows sit on edges. 2000-03-01 follows the leap day of a century year: 10957 days to
// 2000-01-01 plus 60 more make 11017, times 86400 is 951868800. 2147483648 is one past the signed
// 32-bit range, 4294967295 is the last unsigned 32-bit value, and -1 is the second before the
// epoch.
const TimeCase kTimes[] = {
    {{1970, 1, 1, 0, 0, 0, 0, 0}, 0},
    {{2000, 3, 1, 0, 0, 0, 0, 0}, 951868800},
    {{2038, 1, 19, 3, 14, 8, 0, 0}, 2147483648},
    {{2106, 2, 7, 6, 28, 15, 0, 0}, 4294967295},
    {{2024, 1, 31, 0, 0, 0, 0, 0}, 1706659200},
    {{2024, 2, 29, 12, 0, 0, 0, 0}, 1709208000},
    // Past the 32-bit range: the arithmetic runs in 64 bits.
    {{2200, 1, 1, 0, 0, 0, 0, 0}, 7258118400},
    {{1969, 12, 31, 23, 59, 59, 0, 0}, -1},
};

TEST(TextHelpers, TimeCountsMatchTheCalendar) {
    for (const TimeCase& c : kTimes) {
        std::int64_t n = 0;
        ASSERT_EQ(to_time_t(c.time, &n), 0u);
        EXPECT_EQ(n, c.count) << to_string(c.time);
        TTime back{};
        ASSERT_EQ(to_time(c.count, &back), 0u);
        // The text stops at whole seconds, so millisec and mindiff need checks of their own below.
        EXPECT_EQ(to_string(back), to_string(c.time));
        EXPECT_EQ(back.millisec, 0);
        EXPECT_EQ(back.mindiff, 0);
    }
}

TEST(TextHelpers, NowAgreesWithItsCount) {
    std::int64_t before = 0, count = 0;
    // This count is taken before get_now, so it can't be the larger one; the 5 seconds below leave
    // room for a slow run.
    ASSERT_EQ(get_now_time_t(&before), 0u);
    TTime now{};
    ASSERT_EQ(get_now(&now), 0u);
    ASSERT_EQ(to_time_t(now, &count), 0u);
    EXPECT_LE(before, count);
    EXPECT_LE(count - before, 5);
}

TEST(TextHelpers, TextsOfTimesBytesAndSerials) {
    EXPECT_EQ(to_string(TTime{2024, 1, 5, 7, 8, 9, 0, 0}), "2024-01-05 07:08:09");
    // The second argument picks the base: nonzero gives two hex digits, zero gives decimal, so
    // 0x0A is "0A" or "10".
    EXPECT_EQ(to_string(std::uint8_t{0x0A}, 1), "0A");
    EXPECT_EQ(to_string(std::uint8_t{0x0A}, 0), "10");
    // The quotes belong to the returned text, so an empty serial still prints as a pair of quotes.
    EXPECT_EQ(serial_to_string(buf(hex("01 A2 FF"))), "\"01 A2 FF\"");
    EXPECT_EQ(serial_to_string(Buffer{}), "\"\"");
    EXPECT_EQ(to_string(static_cast<ICertName*>(nullptr)), "<failure to get DN>");
    Ref<ICertName> name;
    Buffer none;
    // Loading from an empty buffer gives a name object that from_string can then fill.
    ASSERT_EQ(VeskLoadCertificateName(&none, name.put()), 0u);
    ASSERT_EQ(name->from_string("CN=a"), 0u);
    EXPECT_EQ(to_string(name.get()), "CN=a");
}

// A CRL extension list: CRL number, delta indicator, issuing distribution point.
Ref<ICertExtensionList> crl_extensions(const char* idp_der, const char* number_der) {
    register_builtin_extensions();
    auto* list = new CCertExtensionList;
    // The handle takes over the reference from new; the raw pointer stays usable because held
    // lives until the return.
    Ref<ICertExtensionList> held = Ref<ICertExtensionList>::adopt(list);
    // ASSERT_* may only stand in a function returning void, and the enclosing helper returns a
    // list, hence the lambda. A failed assertion leaves just the lambda, and the helper goes on
    // with the next extension.
    auto add = [&](const char* dotted, const char* der) {
        std::uint8_t* c = nullptr;
        std::uint64_t n = 0;
        ASSERT_EQ(VeskStringToOid(dotted, &c, &n), 0u);
        Buffer oid;
        (void)oid.assign(c, n);
        // The OID bytes were allocated by VeskStringToOid and are given back once oid has its
        // copy.
        VeskBufferFree(c);
        IBase* it = nullptr;
        Ref<ICertExtension> e;
        // The extension handed back is the list's own entry, so the set_der that follows changes
        // what readers of the list see.
        ASSERT_EQ(list->add_extension(&it, oid, 0, e.put()), 0u);
        ASSERT_EQ(e->set_der(buf(hex(der))), 0u) << last_error();
    };
    // A null DER leaves that extension out altogether; the delta indicator with base 5 is added in
    // either case.
    if (number_der) add("2.5.29.20", number_der);
    add("2.5.29.27", "02 01 05");
    if (idp_der) add("2.5.29.28", idp_der);
    return held;
}

TEST(TextHelpers, CrlScopeAndNumbersAreReadFromTheExtensions) {
    // 81 01 FF is context tag 1 set to TRUE, the user-certificates-only flag. The CRL number has
    // ten bytes, more than a 64-bit integer holds, which is why it is read as decimal text.
    Ref<ICertExtensionList> list = crl_extensions("30 03 81 01 FF", "02 0A 01 02 03 04 05 06 07 08 09 0A");
    std::uint32_t base = 0;
    EXPECT_TRUE(delta_crl_indicator(*list, &base));
    EXPECT_EQ(base, 5u);
    IdpInfo idp;
    ASSERT_TRUE(issuing_distribution_point(*list, &idp));
    EXPECT_EQ(idp.onlyContainsUserCerts, 1);
    EXPECT_EQ(idp.onlyContainsCACerts + idp.indirectCRL + idp.onlyContainsAttributeCerts, 0);
    EXPECT_FALSE(idp.distributionPoint);
    std::string number;
    ASSERT_TRUE(crl_number_text(*list, &number));
    EXPECT_EQ(number, "4759477275222530853130");

    // Without the two optional extensions the readers return false, which is how a caller tells
    // absence from a value.
    Ref<ICertExtensionList> bare = crl_extensions(nullptr, nullptr);
    EXPECT_FALSE(issuing_distribution_point(*bare, &idp));
    EXPECT_FALSE(crl_number_text(*bare, &number));
}

} // namespace
} // namespace vesk::ext_test

namespace vesk::ext_test {
namespace {

Ref<ICertName> name_of(const char* text) {
    Ref<ICertName> n;
    Buffer none;
    // EXPECT_* is used because this helper returns a value, which rules out ASSERT_*.
    EXPECT_EQ(VeskLoadCertificateName(&none, n.put()), 0u);
    EXPECT_EQ(n->from_string(text), 0u);
    return n;
}

TEST(TextHelpers, CertificateAndCrlLines) {
    Ref<ICertName> s = name_of("CN=s"), i = name_of("CN=i");
    const Buffer serial = buf(hex("01 A2"));
    EXPECT_EQ(certificate_text(s.get(), i.get(), &serial), "Subject: \"CN=s\" Issuer: \"CN=i\" Serial: \"01 A2\"");
    // One missing name replaces the whole line, not just its own part.
    EXPECT_EQ(certificate_text(s.get(), nullptr, &serial), "<failure to get certificate as string>");
    EXPECT_EQ(crl_text(i.get(), "42"), "Issuer: \"CN=i\" CRL Number: 42");
    // A null number is an ordinary case with its own wording, whereas a null issuer below fails
    // the whole line.
    EXPECT_EQ(crl_text(i.get(), nullptr), "Issuer: \"CN=i\" CRL Number: not present");
    EXPECT_EQ(crl_text(nullptr, "1"), "<failure to get CRL as string>");
}

} // namespace
} // namespace vesk::ext_test
