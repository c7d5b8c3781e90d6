// Certificate time values: UTCTime and GeneralizedTime texts, the range of
// years the setters take, seconds since 1970 and the text form.
#include "core/cert/x509cert/tests/x509_test_util.h"

#include <openssl/asn1.h>

namespace vesk::x509_test {
namespace {

// off is a signed number whose decimal digits read hhmm, not a count of minutes: 130 means +0130
// and -500 means -0500.
TTime at(int y, int mo, int d, int h, int mi, int s, int off = 0) { return TTime{y, mo, d, h, mi, s, 0, off}; }

// want is the status that decode must return. The object comes back in either case, so a caller
// expecting a refusal may drop it.
Ref<CCertUTCTime> utc_from(const Bytes& der, std::uint32_t want = 0) {
    Ref<CCertUTCTime> t = Ref<CCertUTCTime>::adopt(new CCertUTCTime);
    EXPECT_EQ(t->decode(buf(der)), want) << last_error();
    return t;
}

// Writes the length as one byte, which is valid DER up to 127 bytes of text; longer texts would
// need the long form.
Bytes tlv(std::uint8_t tag, std::string_view text) {
    Bytes b{tag, static_cast<std::uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// A failure becomes part of the returned text, so a comparison with the expected time fails and
// shows the code.
std::string text_of(ICertUTCTime* t) {
    LibString s;
    const std::uint32_t rc = t->to_string(s.put());
    return rc ? "<error " + std::to_string(rc) + ">" : std::string(s.c_str());
}

// Two-digit years from 50 up belong to 1950 and later, those below to 2000 and later: 49 gives
// 2049, 50 gives 1950. Missing seconds count as 0, a small z is accepted, and what follows a
// complete offset is ignored. The printed form leaves out Z but keeps an offset.
TEST(UtcTimeText, ReadsFieldsYearsSecondsAndOffsets) {
    struct Case {
        const char* text;
        TTime want;
        const char* printed;
    } cases[] = {
        {"491231235959Z", at(2049, 12, 31, 23, 59, 59), "491231235959"},
        {"500101000000Z", at(1950, 1, 1, 0, 0, 0), "500101000000"},
        {"0001010000Z", at(2000, 1, 1, 0, 0, 0), "000101000000"},
        {"240305140709z", at(2024, 3, 5, 14, 7, 9), "240305140709"},
        {"240305140709+0130", at(2024, 3, 5, 14, 7, 9, 130), "240305140709+0130"},
        {"240305140709-0500xyz", at(2024, 3, 5, 14, 7, 9, -500), "240305140709-0500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Ref<CCertUTCTime> t = utc_from(tlv(23, c.text));
        TTime got{};
        ASSERT_EQ(t->get_time(got), 0u) << last_error();
        // Compares the whole struct, including the field that at() sets to 0.
        EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0)
            << got.year << "-" << got.month << "-" << got.day << " " << got.hour << ":" << got.minute << ":"
            << got.second << " " << got.mindiff;
        EXPECT_EQ(text_of(t.get()), c.printed);
    }
}

TEST(UtcTimeText, MalformedTextsAreRefused) {
    // Non-digits are errors, not numbers.
    const char* bad[] = {"4912312359",     "491231235959Zx", "4912312359595",  "4A1231235959Z", "49123123595Z",
                         "49123123 959Z",  "491231235959+01", "491231235959+0A30", "491231235959", "49-231235959Z",
                         "4912312359:9Z"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        // Decoding succeeds for all of these, as it does not judge the text. The error comes when
        // the time is read, from both getters.
        Ref<CCertUTCTime> t = utc_from(tlv(23, b));
        TTime got{};
        EXPECT_EQ(t->get_time(got), 1057u);
        std::int64_t s = 0;
        EXPECT_EQ(t->get_seconds(&s), 1057u);
    }
}

// The setter takes the years 1950 to 2049, those that two digits can tell apart. A refused year
// leaves the object without a value and unchanged, so encode finds no alternative to write.
TEST(UtcTimeSet, YearRangeAndEncoding) {
    Ref<CCertUTCTime> t = Ref<CCertUTCTime>::adopt(new CCertUTCTime);
    EXPECT_EQ(t->set_time(at(1949, 12, 31, 0, 0, 0)), E_TIME_ERROR);
    EXPECT_NE(last_error().find("Year is less than 1950"), std::string::npos);
    EXPECT_EQ(t->changed(), 0u);
    EXPECT_EQ(t->set_time(at(2050, 1, 1, 0, 0, 0)), E_TIME_ERROR);
    EXPECT_NE(last_error().find("Year is greater than 2050"), std::string::npos);
    Buffer out;
    EXPECT_EQ(t->encode(out), kAsn1ErrChoice);
    TTime none{};
    EXPECT_EQ(t->get_time(none), E_NOT_IMPLEMENTED);

    ASSERT_EQ(t->set_time(at(2049, 12, 31, 23, 59, 59)), 0u);
    EXPECT_EQ(t->changed(), 1u);
    ASSERT_EQ(t->encode(out), 0u);
    EXPECT_EQ(to_hex(bytes(out)), "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A");

    ASSERT_EQ(t->set_time(at(2024, 3, 5, 14, 7, 9, 130)), 0u);
    ASSERT_EQ(t->encode(out), 0u);
    EXPECT_EQ(bytes(out), tlv(23, "240305140709+0130"));
    ASSERT_EQ(t->set_time(at(2024, 3, 5, 14, 7, 9, -130)), 0u);
    ASSERT_EQ(t->encode(out), 0u);
    EXPECT_EQ(bytes(out), tlv(23, "240305140709-0130"));
    // A field that does not fit its two digits would corrupt the text.
    EXPECT_EQ(t->set_time(at(2024, 123, 5, 14, 7, 9)), E_TIME_ERROR);
    EXPECT_EQ(t->set_time(at(2024, 3, 5, 14, 7, 9, 10000)), E_TIME_ERROR);
    // Both refusals above left the earlier time in place: month 123 would take three digits and
    // offset 10000 five.
    ASSERT_EQ(t->encode(out), 0u);
    EXPECT_EQ(bytes(out), tlv(23, "240305140709-0130"));
}

TEST(UtcTimeSet, SecondsOutOfRangeMarkTheObjectButKeepItsValue) {
    Ref<CCertUTCTime> t = utc_from(tlv(23, "240305140709Z"));
    EXPECT_EQ(t->set_seconds(2524608000), E_TIME_ERROR); // 2050-01-01
    // Unlike a refused set_time, a refused set_seconds raises the change mark, although the old
    // time stays.
    EXPECT_EQ(t->changed(), 1u);
    EXPECT_EQ(text_of(t.get()), "240305140709");
    // The extremes must be refused without first overflowing in the calendar arithmetic.
    EXPECT_EQ(t->set_seconds(INT64_MIN), E_TIME_ERROR);
    EXPECT_EQ(t->set_seconds(INT64_MAX), E_TIME_ERROR);
}

// 64-bit seconds: exact before 1970 and after 2038, and the same as
// OpenSSL's reading of the same text.
TEST(TimeSeconds, AgreeWithOpenSsl) {
    // The values sit at edges: one second before 1970, just past the largest signed 32-bit number,
    // exactly 2^32, and leap days of the century years 2000 and 2400.
    struct Case {
        TTime t;
        std::int64_t seconds;
    } cases[] = {
        {at(1970, 1, 1, 0, 0, 0), 0},
        {at(2038, 1, 19, 3, 14, 8), 2147483648LL},
        {at(2000, 3, 1, 0, 0, 0), 951868800},
        {at(1969, 12, 31, 23, 59, 59), -1},
        {at(1950, 1, 1, 0, 0, 0), -631152000},
        {at(2106, 2, 7, 6, 28, 16), 4294967296LL},
        {at(2400, 2, 29, 12, 0, 0), 13574606400LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(time_to_seconds(c.t), c.seconds);
        const TTime back = seconds_to_time(c.seconds);
        EXPECT_EQ(std::memcmp(&back, &c.t, sizeof back), 0);
        // GeneralizedTime because its four-digit year can hold 2106 and 2400, which UTCTime
        // cannot.
        char text[32];
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", c.t.year, c.t.month, c.t.day, c.t.hour,
                      c.t.minute, c.t.second);
        ASN1_GENERALIZEDTIME* g = ASN1_GENERALIZEDTIME_new();
        ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(g, text), 1);
        struct tm tm {};
        ASSERT_EQ(ASN1_TIME_to_tm(g, &tm), 1);
        ASN1_GENERALIZEDTIME_free(g);
        std::int64_t theirs = 0;
        int pday = 0, psec = 0;
        // The lambda supplies 1970-01-01 as the start: tm_year counts from 1900, and tm_mday must
        // be 1 as days do not start at 0. The struct is static so that its address outlives the
        // lambda.
        ASSERT_EQ(OPENSSL_gmtime_diff(&pday, &psec, [] { static struct tm e{}; e.tm_year = 70; e.tm_mday = 1; return &e; }(), &tm), 1);
        // Widened before multiplying, as the product for 2400 exceeds 32 bits. Days and seconds
        // carry the same sign, so 1969-12-31 23:59:59 gives 0 and -1, which makes -1.
        theirs = std::int64_t{pday} * 86400 + psec;
        EXPECT_EQ(theirs, c.seconds);
    }
    Ref<CCertUTCTime> t = utc_from(tlv(23, "691231235959Z"));
    std::int64_t s = 0;
    ASSERT_EQ(t->get_seconds(&s), 0u);
    EXPECT_EQ(s, -1);
}

TEST(UtcTimeChoice, GeneralizedTimeAlternative) {
    Ref<CCertUTCTime> t = utc_from(tlv(24, "20510101000000Z"));
    // The text form has two year digits for this alternative too, so 2051 prints as 51, which a
    // UTCTime text would mean as 1951. The encoding keeps tag 24 and all four digits.
    EXPECT_EQ(text_of(t.get()), "510101000000");
    Buffer out;
    ASSERT_EQ(t->encode(out), 0u);
    EXPECT_EQ(bytes(out), tlv(24, "20510101000000Z"));
    Ref<CCertUTCTime> frac = utc_from(tlv(24, "20510101000000.5Z"));
    TTime got{};
    EXPECT_EQ(frac->get_time(got), 1057u);
    utc_from(hex("04 01 00"), kAsn1ErrChoice);
    EXPECT_EQ(t->changed(), 0u);
    // A failing decode keeps the time held before.
    for (const char* bad : {"04 01 00", "17 0F 32", "", "18 80 00 00"}) {
        EXPECT_NE(t->decode(buf(hex(bad))), 0u) << bad;
        EXPECT_EQ(text_of(t.get()), "510101000000");
    }
}

TEST(GtTime, SetEncodeAndRead) {
    Ref<CCertGtTime> g = Ref<CCertGtTime>::adopt(new CCertGtTime);
    TTime none{};
    EXPECT_NE(g->get_time(none), 0u);
    // The same range of years as for UTCTime applies, though four digits could hold more.
    EXPECT_EQ(g->set_time(at(2050, 1, 1, 0, 0, 0)), E_TIME_ERROR);
    EXPECT_EQ(g->set_time(at(1949, 1, 1, 0, 0, 0)), E_TIME_ERROR);
    EXPECT_EQ(g->changed(), 0u);
    ASSERT_EQ(g->set_time(at(2030, 1, 2, 3, 4, 5, 120)), 0u);
    Buffer out;
    ASSERT_EQ(g->encode(out), 0u);
    EXPECT_EQ(to_hex(bytes(out)), "18 0F 32 30 33 30 30 31 30 32 30 33 30 34 30 35 5A");
    EXPECT_EQ(text_of(g.get()), "300102030405");
    ASSERT_EQ(g->set_seconds(0), 0u);
    ASSERT_EQ(g->encode(out), 0u);
    EXPECT_EQ(bytes(out), tlv(24, "19700101000000Z"));
    // Starts at 1 so that the expected 0 must have been written by the call.
    std::int64_t s = 1;
    ASSERT_EQ(g->get_seconds(&s), 0u);
    EXPECT_EQ(s, 0);

    Ref<CCertGtTime> d = Ref<CCertGtTime>::adopt(new CCertGtTime);
    ASSERT_EQ(d->decode(buf(tlv(24, "20000301000000.123Z"))), 0u);
    EXPECT_EQ(d->get_seconds(&s), 1057u);
    ASSERT_EQ(d->decode(buf(tlv(24, "20000301000000Z"))), 0u);
    // This type takes tag 24 alone. The refused UTCTime leaves the time decoded before, as the
    // seconds read next confirm.
    EXPECT_EQ(d->decode(buf(tlv(23, "000301000000Z"))), kAsn1ErrBadTag);
    ASSERT_EQ(d->get_seconds(&s), 0u);
    EXPECT_EQ(s, 951868800);
    ASSERT_EQ(d->decode(buf(tlv(24, "2000030100000AZ"))), 0u);
    EXPECT_EQ(d->get_seconds(&s), 1057u);
}

TEST(GtTime, SetNowIsWithinTheYearRange) {
    Ref<CCertGtTime> g = Ref<CCertGtTime>::adopt(new CCertGtTime);
    ASSERT_EQ(g->set_now(), 0u);
    std::int64_t s = 0;
    ASSERT_EQ(g->get_seconds(&s), 0u);
    // The clock is read twice, once by set_now and once here, so a difference of up to 2 seconds
    // is allowed.
    EXPECT_LE(std::abs(s - static_cast<std::int64_t>(std::time(nullptr))), 2);
}

} // namespace
} // namespace vesk::x509_test
