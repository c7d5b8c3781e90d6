// Library strings and buffers, hex conversion and time text.
#include "core/runtime/base/strings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/runtime/base/errors.h"

namespace {

// Exercises the string, buffer, hex and time calls through small fixed cases, mostly holding
// results in the LibString and Buffer wrappers. make() builds byte buffers and t() builds times
// for the tests, while run() collects a shell command's output so that od and date can serve as
// independent references. Calls report 0 on success; a failed hex parse gives 509 and a failed
// time parse 510, with the message read through VeskGetErrorDesc straight after the failing call.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // A failed popen yields an empty string, which the callers' own comparisons then report.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

vesk::Buffer make(std::initializer_list<std::uint8_t> bytes) {
    vesk::Buffer b;
    std::vector<std::uint8_t> v(bytes);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and compiles only in void
    // functions.
    EXPECT_EQ(b.assign(v.data(), v.size()), 0u);
    return b;
}

TEST(LibraryStrings, DupCatAndAllocGiveNewZeroTerminatedStrings) {
    vesk::LibString d(VeskStringDup("abc"));
    EXPECT_STREQ(d.get(), "abc");
    EXPECT_EQ(VeskStringDup(nullptr), nullptr);

    // Null counts as an empty string here, so two nulls still give "", whereas duplicating null
    // gives null.
    vesk::LibString c(VeskStringCat(nullptr, nullptr));
    ASSERT_NE(c.get(), nullptr);
    EXPECT_STREQ(c.get(), "");
    c.reset(VeskStringCat("ab", nullptr));
    EXPECT_STREQ(c.get(), "ab");
    c.reset(VeskStringCat(nullptr, "cd"));
    EXPECT_STREQ(c.get(), "cd");
    c.reset(VeskStringCat("ab", "cd"));
    EXPECT_STREQ(c.get(), "abcd");

    // The size leaves out the terminator: asking for 5 gives 6 zero bytes, which the loop checks.
    char* a = VeskStringAlloc(5);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], 0);
    VeskStringFree(a);
    VeskStringFree(nullptr);
    // One more byte for the terminator would wrap UINT64_MAX to 0, so the request has to fail
    // instead of returning a tiny block.
    EXPECT_EQ(VeskStringAlloc(UINT64_MAX), nullptr);
}

TEST(LibraryBuffers, AllocZeroesAndReallocKeepsLeadingBytes) {
    std::uint8_t* b = VeskBufferAlloc(64);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b[i], 0);
    for (int i = 0; i < 64; ++i) b[i] = std::uint8_t(i);
    b = VeskBufferRealloc(b, 4096);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b[i], i);
    // Shrinking to 3 leaves index 2 as the last valid byte.
    b = VeskBufferRealloc(b, 3);
    EXPECT_EQ(b[2], 2);
    EXPECT_EQ(VeskBufferRealloc(b, 0), nullptr); // frees
    // A zero-size allocation is not null and still has to be freed.
    std::uint8_t* z = VeskBufferAlloc(0);
    EXPECT_NE(z, nullptr);
    VeskBufferFree(z);
}

TEST(BufferType, CopyResizeAndMoveFollowTheOwnershipRules) {
    vesk::Buffer a = make({1, 2, 3});
    vesk::Buffer b;
    b = a;
    ASSERT_EQ(b.size, 3u);
    // Different pointers with equal contents show a deep copy, so each buffer owns its bytes.
    EXPECT_NE(b.data, a.data);
    EXPECT_TRUE(b == a);
    vesk::Buffer empty;
    b = empty;
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.data, nullptr);

    // Growing from 3 to 5 keeps the three bytes and zeroes indexes 3 and 4; resizing to 0 gives
    // the storage up and leaves a null pointer.
    ASSERT_EQ(a.resize(5), 0u);
    EXPECT_EQ(a.data[2], 3);
    EXPECT_EQ(a.data[3], 0);
    EXPECT_EQ(a.data[4], 0);
    ASSERT_EQ(a.resize(0), 0u);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);

    vesk::Buffer c = make({9});
    vesk::Buffer d = std::move(c);
    // Reads the moved-from buffer on purpose: it must have let go of the pointer, so that d is the
    // single owner.
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(d.size, 1u);
    a = a; // self-assignment keeps the buffer
    // a is empty by now, so d covers self-assignment with a byte to lose.
    d = d;
    EXPECT_EQ(d.data[0], 9);
}

TEST(Hex, BufferToHexIsUpperCasePairs) {
    vesk::LibString hex;
    ASSERT_EQ(VeskBufferToHex(make({0x0A, 0xFF}), hex.put()), 0u);
    EXPECT_STREQ(hex.get(), "0AFF");
    vesk::Buffer none;
    ASSERT_EQ(VeskBufferToHex(none, hex.put()), 0u);
    ASSERT_NE(hex.get(), nullptr);
    EXPECT_STREQ(hex.get(), "");
}

TEST(Hex, MatchesXxdOverAllByteValues) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = std::uint8_t(i);
    vesk::Buffer b;
    ASSERT_EQ(b.assign(all.data(), all.size()), 0u);
    vesk::LibString hex;
    ASSERT_EQ(VeskBufferToHex(b, hex.put()), 0u);
    // A writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/vesk-hex-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, all.data(), all.size()), 256);
    ::close(fd);
    // -An drops the offsets and -v prints repeated lines in full; tr then joins the pairs and
    // raises od's lower-case digits to match the library's.
    std::string expected = run(std::string("od -An -v -tx1 ") + path + " | tr -d ' \\n' | tr a-f A-F");
    ::unlink(path);
    // 256 bytes at two digits each; a command that failed stops the test here.
    ASSERT_EQ(expected.size(), 512u);
    EXPECT_EQ(hex.get(), expected);
    vesk::Buffer back;
    ASSERT_EQ(VeskBufferFromHex(hex.get(), back), 0u);
    EXPECT_TRUE(back == b);
}

// One row of the parse table: bytes is compared only when rc is 0, error only otherwise.
struct FromHexCase {
    const char* text;
    std::uint32_t rc;
    std::vector<std::uint8_t> bytes; // on success
    const char* error;               // on failure
};

TEST(Hex, FromHexParsesOrReportsTheOffendingInput) {
    // The prefix is optional, in either case, and accepted only at the start: in "0x0x" the second
    // x is an invalid digit.
    const FromHexCase cases[] = {
        {"0x0aFF", 0, {0x0A, 0xFF}, nullptr},
        {"0X0aFF", 0, {0x0A, 0xFF}, nullptr},
        {"DeadBeef", 0, {0xDE, 0xAD, 0xBE, 0xEF}, nullptr},
        {"", 0, {}, nullptr},
        {"0x", 0, {}, nullptr},
        {"abc", 509, {}, "HexToBuffer failed Odd number of HEX chars"},
        {"0g", 509, {}, "HexToBuffer failed Invalid HEX char"},
        {"g0", 509, {}, "HexToBuffer failed Invalid HEX char"},
        {"00 11", 509, {}, "HexToBuffer failed Invalid HEX char"},
        {"0x0x", 509, {}, "HexToBuffer failed Invalid HEX char"},
    };
    for (const auto& c : cases) {
        // Starts with eight old bytes, so a successful parse must replace them, and an empty
        // result must leave a null pointer.
        vesk::Buffer b = make({1, 2, 3, 4, 5, 6, 7, 8});
        EXPECT_EQ(VeskBufferFromHex(c.text, b), c.rc) << c.text;
        if (c.rc == 0) {
            ASSERT_EQ(b.size, c.bytes.size()) << c.text;
            if (c.bytes.empty()) {
                EXPECT_EQ(b.data, nullptr);
            }
            for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(b.data[i], c.bytes[i]) << c.text;
        } else {
            EXPECT_STREQ(VeskGetErrorDesc(), c.error) << c.text;
        }
    }
}

TEST(Hex, FailureKeepsTheBytesConvertedSoFar) {
    vesk::Buffer b;
    EXPECT_EQ(VeskBufferFromHex("A1B2C", b), 509u);
    // Five digits make 3 bytes, the odd one rounding up: A1 and B2 are converted, and the third
    // byte's value is left unchecked.
    ASSERT_EQ(b.size, 3u);
    EXPECT_EQ(b.data[0], 0xA1);
    EXPECT_EQ(b.data[1], 0xB2);
}

TTime t(int y, int mo, int d, int h, int mi, int s, int ms = 0, int diff = 0) {
    return TTime{y, mo, d, h, mi, s, ms, diff};
}

TEST(Times, CompareGoesFieldByFieldAndIgnoresMindiff) {
    EXPECT_EQ(VeskCompareTime(t(2024, 1, 1, 0, 0, 0, 1), t(2024, 1, 1, 0, 0, 0, 2)), -1);
    EXPECT_EQ(VeskCompareTime(t(2024, 1, 1, 0, 0, 0, 2), t(2024, 1, 1, 0, 0, 0, 1)), 1);
    // Offsets of 60 and -120 still compare equal: the field is not applied to the time.
    EXPECT_EQ(VeskCompareTime(t(2024, 1, 1, 0, 0, 0, 0, 60), t(2024, 1, 1, 0, 0, 0, 0, -120)), 0);
    // The year decides before the larger month and day are looked at.
    EXPECT_EQ(VeskCompareTime(t(2023, 12, 31, 23, 59, 59), t(2024, 1, 1, 0, 0, 0)), -1);
    EXPECT_EQ(VeskCompareTime(t(2024, 2, 1, 0, 0, 0), t(2024, 1, 31, 23, 59, 59)), 1);
    // Years compare as signed numbers; unsigned, -5 would come out above 5.
    EXPECT_EQ(VeskCompareTime(t(-5, 1, 1, 0, 0, 0), t(5, 1, 1, 0, 0, 0)), -1);
}

struct ParseCase {
    const char* text;
    bool ok;
    TTime expected;
};

TEST(Times, StringToTimeReadsSixNumbers) {
    // Fourteen digits are needed, four for the year and two for each other field; the Z is
    // optional and text after it is ignored.
    const ParseCase cases[] = {
        {"20240229123456Z", true, t(2024, 2, 29, 12, 34, 56)},
        {"20240229123456", true, t(2024, 2, 29, 12, 34, 56)},
        {"20241399996199Z", true, t(2024, 13, 99, 99, 61, 99)}, // no range checks
        {"20240101000000Zjunk", true, t(2024, 1, 1, 0, 0, 0)},
        {"2024-01-01", false, {}},
        {"2024010100", false, {}},
        {"", false, {}},
        {"Z", false, {}},
    };
    for (const auto& c : cases) {
        // Starts with 77 and 88 in the last two fields, so parsing must clear them itself.
        TTime out = t(1, 1, 1, 1, 1, 1, 77, 88);
        std::uint32_t rc = VeskStringToTime(c.text, out);
        if (c.ok) {
            ASSERT_EQ(rc, 0u) << c.text;
            EXPECT_EQ(VeskCompareTime(out, c.expected), 0) << c.text;
            EXPECT_EQ(out.millisec, 0);
            // VeskCompareTime skips this field, so it needs its own check.
            EXPECT_EQ(out.mindiff, 0);
        } else {
            EXPECT_EQ(rc, 510u) << c.text;
            EXPECT_STREQ(VeskGetErrorDesc(), "Failed to parse Time string ") << c.text;
        }
    }
    TTime out{};
    EXPECT_EQ(VeskStringToTime(nullptr, out), 510u);
}

TEST(Times, TimeToStringPrintsToTheSecondAndIgnoresMillisec) {
    char a[kVeskTimeTextSize], b[kVeskTimeTextSize];
    EXPECT_EQ(VeskTimeToString(t(2024, 3, 7, 5, 6, 9, 500), a, sizeof a), 0u);
    // One time has 500 ms and the other an offset of 30, yet both must print the same text.
    EXPECT_EQ(VeskTimeToString(t(2024, 3, 7, 5, 6, 9, 0, 30), b, sizeof b), 0u);
    EXPECT_STREQ(a, "20240307050609Z");
    EXPECT_STREQ(a, b);
    TTime back{};
    ASSERT_EQ(VeskStringToTime(a, back), 0u);
    EXPECT_EQ(VeskCompareTime(back, t(2024, 3, 7, 5, 6, 9)), 0);
}

TEST(Times, TimeToStringNeverWritesPastTheGivenSize) {
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    // The size includes the terminator, so 8 leaves seven characters. Truncation still returns 0,
    // so the return code does not reveal it.
    EXPECT_EQ(VeskTimeToString(t(2024, 3, 7, 5, 6, 9), buf, 8), 0u);
    EXPECT_STREQ(buf, "2024030");
    for (size_t i = 8; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#');
    // A wide year does not overrun a 16-byte destination either.
    std::memset(buf, '#', sizeof buf);
    // The full text would take 22 characters, 11 of them for the year, and is cut to 15 plus the
    // terminator.
    EXPECT_EQ(VeskTimeToString(t(-2000000000, 12, 31, 23, 59, 59), buf, 16), 0u);
    EXPECT_EQ(std::strlen(buf), 15u);
    EXPECT_EQ(buf[16], '#');
    // Size 0 and a null destination are accepted and also return 0.
    EXPECT_EQ(VeskTimeToString(t(2024, 1, 1, 0, 0, 0), buf, 0), 0u);
    EXPECT_EQ(VeskTimeToString(t(2024, 1, 1, 0, 0, 0), nullptr, 16), 0u);
}

TEST(Times, CurrentTimeIsUtcNow) {
    std::time_t before = std::time(nullptr);
    TTime now{};
    ASSERT_EQ(VeskGetCurrentTime(now), 0u);
    std::time_t after = std::time(nullptr);
    std::tm lo{}, hi{};
    gmtime_r(&before, &lo);
    gmtime_r(&after, &hi);
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted to match TTime.
    TTime tlo = t(lo.tm_year + 1900, lo.tm_mon + 1, lo.tm_mday, lo.tm_hour, lo.tm_min, lo.tm_sec);
    TTime thi = t(hi.tm_year + 1900, hi.tm_mon + 1, hi.tm_mday, hi.tm_hour, hi.tm_min, hi.tm_sec);
    // The clock may tick between calls, so now only has to lie between the two readings, ends
    // included.
    EXPECT_LE(VeskCompareTime(tlo, now), 0);
    EXPECT_GE(VeskCompareTime(thi, now), 0);
    EXPECT_EQ(now.millisec, 0);
    EXPECT_EQ(now.mindiff, 0);
    // Against date(1), the system's own UTC clock.
    char text[kVeskTimeTextSize];
    (void)VeskTimeToString(now, text, sizeof text);
    std::string date = run("date -u +%Y%m%d");
    // Compares the date alone, as the seconds may have moved on before date ran.
    EXPECT_EQ(std::string(text, 8), date.substr(0, 8));
}

} // namespace
