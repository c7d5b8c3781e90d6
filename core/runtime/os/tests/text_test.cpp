/*
 * Checks the text conversions (UTF-8, UTF-16, the locale's code set, Base64), the folder listing
 * and a few system queries of the vyx runtime. Tables pin exact bytes, return values and byte
 * counts at the edges of each format, seeded random data checks round trips, and the iconv and
 * base64 tools serve as a second opinion through run_tool. Failures are mostly printed through
 * hex, since the bytes involved are often no valid text. The code set override and LC_ALL belong
 * to the whole process, so the tests that change them put them back for those that follow.
 */
#include "core/runtime/os/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text_internal.h"
#include "testing/temp_root.h"
#include "testing/temp_root.h"

namespace vyx {
namespace {

// Two upper-case digits per byte, so "\xC3\xA9" becomes "C3A9". The loop variable must be
// unsigned: a negative char would be widened to an int and print as FFFFFFC3, cut off by the small
// buffer.
std::string hex(std::string_view s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// Output of a shell command run on `input` (written to a file first).
std::string run_tool(const std::string& cmd, std::string_view input, int* status = nullptr) {
    // Going through a file leaves only one pipe to serve, so a large input cannot block against
    // unread output.
    vesk::testing::TempRoot tmp;
    auto in = tmp.path() / "in";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(in, std::ios::binary).write(input.data(), std::streamsize(input.size()));
    FILE* p = popen((cmd + " < '" + in.string() + "' 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // This is the wait status, not the bare exit code; callers only compare it with 0.
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

// The table holds both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
// 0x10000. For 0x20AC the bits split into 0010, 000010 and 101100, giving E2 82 AC. Surrogates and
// values above 0x10FFFF give no bytes.
TEST(Utf8, EncodesScalarValuesAndRefusesOthers) {
    struct Case {
        std::uint32_t cp;
        const char* hex;
    } cases[] = {
        {0x41, "41"}, {0x7F, "7F"}, {0x80, "C280"}, {0x7FF, "DFBF"}, {0x800, "E0A080"},
        {0x20AC, "E282AC"}, {0xFFFF, "EFBFBF"}, {0x10000, "F0908080"}, {0x10FFFF, "F48FBFBF"},
        {0xD800, ""}, {0xDFFF, ""}, {0x110000, ""}, {0x7FFFFFFF, ""}, {0x80000000u, ""},
    };
    for (const auto& c : cases) {
        char buf[8];
        // A non-zero fill, so that the terminator checked below must have been written by the
        // encoder.
        std::memset(buf, 0x55, sizeof buf);
        // The result points just past the last byte. For a refused value it equals buf, which
        // makes the text empty, and the terminator then stands in buf[0].
        char* end = Utf8Encode(c.cp, buf);
        EXPECT_EQ(hex(std::string_view(buf, std::size_t(end - buf))), c.hex) << std::hex << c.cp;
        EXPECT_EQ(*end, 0);
    }
    EXPECT_EQ(Utf8Encode(0x41, nullptr), nullptr);
}

// On failure the count tells how many bytes it took to decide. C0 can never start a sequence, so
// it counts 1; E0 can, but needs A0 or more next, so E0 80 AF fails at its second byte and counts
// 2. A text that ends inside a sequence is reported as truncated, with the bytes that were there.
TEST(Utf8, DecodesStrictlyAndCountsTheBytes) {
    struct Case {
        std::string bytes;
        std::uint32_t cp;
        std::size_t count;
    } cases[] = {
        {"A", 0x41, 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xC3\x28", kUtf8Invalid, 2},          // bad continuation, counted
        {"\xE2\x82", kUtf8Truncated, 2},        // text ends inside
        {"", kUtf8Truncated, 0},
        {"\xC0\x80", kUtf8Invalid, 1},          // overlong NUL
        {"\xC1\xBF", kUtf8Invalid, 1},          // overlong
        {"\xE0\x80\xAF", kUtf8Invalid, 2},      // overlong slash
        {"\xF0\x8F\xBF\xBF", kUtf8Invalid, 2},  // overlong
        {"\xED\xA0\x80", kUtf8Invalid, 2},      // surrogate D800 (CESU-8)
        {"\xF4\x90\x80\x80", kUtf8Invalid, 2},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", kUtf8Invalid, 1}, // 5-byte form
        {"\xFC\x84\x80\x80\x80\x80", kUtf8Invalid, 1}, // 6-byte form
        {"\xFD\xBF\xBF\xBF\xBF\xBF", kUtf8Invalid, 1},
        {"\x80", kUtf8Invalid, 1},
        {"\xFF", kUtf8Invalid, 1},
    };
    for (const auto& c : cases) {
        // No case expects 99, so a count that was never written shows up.
        std::size_t n = 99;
        // This overload finds the end by the NUL. For "\xE2\x82" the NUL is the third byte read,
        // yet the result must be truncated with count 2, not invalid with 3.
        EXPECT_EQ(Utf8Decode(c.bytes.c_str(), &n), c.cp) << hex(c.bytes);
        EXPECT_EQ(n, c.count) << hex(c.bytes);
        std::size_t m = 99;
        EXPECT_EQ(Utf8Decode(std::string_view(c.bytes), &m), c.cp) << hex(c.bytes);
    }
    // A null text reads like an empty one, and the count pointer may be null too.
    EXPECT_EQ(Utf8Decode(static_cast<const char*>(nullptr), nullptr), kUtf8Truncated);
}

TEST(Utf8, WideConversionsPairSurrogatesAndRejectBrokenText) {
    // The pair D83D DE00 stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(WideToUtf8(u"\xD83D\xDE00"), std::optional<std::string>("\xF0\x9F\x98\x80"));
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), std::optional<std::u16string>(u"\xD83D\xDE00"));
    EXPECT_EQ(Utf8ToWide("a\xC3\xA9\xE2\x82\xAC"), std::optional<std::u16string>(u"a\u00E9\u20AC"));
    // The explicit length 3 keeps the zero inside the text; conversion must not stop there.
    EXPECT_EQ(Utf8ToWide(std::string_view("a\0b", 3)), std::optional<std::u16string>(std::u16string(u"a\0b", 3)));
    // A high surrogate at the end, a low one with nothing before it, and a high one followed by an
    // ordinary character.
    for (std::u16string bad : {std::u16string(u"\xD83D"), std::u16string(u"\xDE00x"), std::u16string(u"\xD83Dx")})
        EXPECT_FALSE(WideToUtf8(bad)) << bad.size();
    // The first text is the valid pair D83D DE00 with each half encoded as three bytes; it is
    // refused although the halves would fit together.
    for (std::string bad : {"\xED\xA0\xBD\xED\xB8\x80", "\xC0\x80", "abc\xE2\x82", "\xF8\x88\x80\x80\x80"})
        EXPECT_FALSE(Utf8ToWide(bad)) << hex(bad);
    // Every scalar value round-trips.
    for (std::uint32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
        // Utf8Encode writes nothing for surrogates, so an empty string would be compared with
        // itself.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char buf[8];
        // The encoder runs while the constructor's arguments are evaluated, so buf is filled
        // before the string copies from it.
        std::string s(buf, std::size_t(Utf8Encode(cp, buf) - buf));
        auto w = Utf8ToWide(s);
        ASSERT_TRUE(w) << cp;
        ASSERT_EQ(WideToUtf8(*w), s) << cp;
    }
}

// Text of every width, zeros and pairs among long runs of ASCII, converts
// both ways; a broken pair anywhere in it fails the whole text.
TEST(Utf8, LongMixedWideTextConvertsBothWays) {
    // The zero needs its explicit length, or the literal would count as empty. D7FF and E000 are
    // the neighbours of the surrogate range, and DBFF DFFF is the highest pair, U+10FFFF.
    const std::u16string pieces[] = {u"plain ascii text ", std::u16string(u"\0", 1), u"\u00E9\u07FF",
                                     u"\u0800\uFFFD\uD7FF\uE000", u"\xD83D\xDE00\xDBFF\xDFFF"};
    std::mt19937 rng(5);
    std::u16string wide;
    for (int i = 0; i < 5000; ++i) wide += pieces[rng() % std::size(pieces)];
    auto narrow = WideToUtf8(wide);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(Utf8ToWide(*narrow), std::optional<std::u16string>(wide));
    // DC00 is refused unless a high surrogate stands right before it. The fixed seed keeps the
    // units before these positions the same in each run; another seed or piece list can put a high
    // surrogate there.
    for (std::size_t at : {std::size_t(0), wide.size() / 2, wide.size() - 1}) {
        std::u16string bad = wide;
        bad[at] = u'\xDC00';
        EXPECT_FALSE(WideToUtf8(bad)) << at;
    }
}

TEST(Ansi, AgreesWithIconvInTheLocaleCodeSet) {
    set_ansi_codeset_for_testing("ISO-8859-1");
    // The literal is split before the "e" because a hex escape takes all hex digits that follow,
    // and \x9Fe would be one escape.
    std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA9t\xC3\xA9 \xC2\xA9";
    int st = 0;
    std::string want = run_tool("iconv -f UTF-8 -t ISO-8859-1", utf8, &st);
    // Without this check a failed iconv would leave an empty or partial text to compare with.
    ASSERT_EQ(st, 0);
    EXPECT_EQ(Utf8ToAnsi(utf8), std::optional<std::string>(want));
    EXPECT_EQ(AnsiToUtf8(want), std::optional<std::string>(run_tool("iconv -f ISO-8859-1 -t UTF-8", want)));
    // Not representable: iconv refuses, so do we.
    std::string euro = "\xE2\x82\xAC";
    run_tool("iconv -f UTF-8 -t ISO-8859-1", euro, &st);
    EXPECT_NE(st, 0);
    EXPECT_FALSE(Utf8ToAnsi(euro));
    EXPECT_FALSE(Utf8ToAnsi("\xC0\x80"));
    EXPECT_EQ(Utf8ToAnsi(""), std::optional<std::string>(""));
    EXPECT_EQ(AnsiToUtf8(""), std::optional<std::string>(""));
    // The next test expects the code set to follow LC_ALL, so the override must not outlive this
    // one.
    set_ansi_codeset_for_testing("");
}

TEST(Ansi, CodeSetComesFromTheUserLocale) {
    const char* saved = std::getenv("LC_ALL");
    // A copy is needed: setenv may invalidate the pointer that getenv returned.
    std::string keep = saved ? saved : "";
    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(AnsiCodeSet(), "UTF-8");
    EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC"), std::optional<std::string>("\xE2\x82\xAC"));
    // The second change within one process shows that the locale is looked up again and not
    // remembered from the first call. The expected name is what glibc calls plain ASCII, which has
    // no form for U+00E9.
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(AnsiCodeSet(), "ANSI_X3.4-1968");
    EXPECT_FALSE(Utf8ToAnsi("\xC3\xA9"));
    if (saved) setenv("LC_ALL", keep.c_str(), 1);
    else unsetenv("LC_ALL");
}

TEST(Base64, AgreesWithTheBase64Tool) {
    std::mt19937 rng(7);
    // 48 bytes fill one line of 64 characters, so the sizes lie just below, at and just above one
    // and two full lines, besides the short groups of 1 and 2 bytes.
    for (std::size_t n : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 200, 1000}) {
        std::vector<std::uint8_t> data(n);
        for (auto& b : data) b = std::uint8_t(rng());
        std::string raw(data.begin(), data.end());
        std::string tool = run_tool("base64 -w 64", raw);
        std::string ours = Base64Encode(data, true);
        std::string lf;
        for (char c : ours)
            if (c != '\r') lf += c;
        // Ours ends every text with one more CR LF: after a full last line
        // that is an empty line, and an empty input is one line break.
        std::string want = tool + ((tool.size() % 65 == 0) ? "\n" : "");
        // A full line from the tool is 65 characters with its LF. 48 bytes give 65, so one more LF
        // is expected; 49 bytes give 65 + 5 = 70, which leaves 5 over and adds none.
        EXPECT_EQ(lf, want) << n;
        // The first LF must come right after the first CR.
        EXPECT_EQ(ours.find("\n"), ours.empty() ? std::string::npos : ours.find("\r\n") + 1) << n;
        std::string flat = run_tool("base64 -w 0", raw);
        EXPECT_EQ(Base64Encode(data, false), flat) << n;
        EXPECT_EQ(Base64Decode(tool), std::optional<std::vector<std::uint8_t>>(data)) << n;
    }
    std::vector<std::uint8_t> d48(48, 'x');
    std::string s = Base64Encode(d48, true);
    // 64 characters and two CR LF pairs make 68.
    EXPECT_EQ(s.size(), 68u);
    EXPECT_EQ(s.substr(64), "\r\n\r\n");
}

// A text and what a Base64 reader makes of it (nothing: refused).
using V = std::vector<std::uint8_t>;
struct DecodeCase {
    const char* text;
    std::optional<V> want;
};

// Each character carries 6 bits. "YQ" has 12, enough for one byte with or without padding, but a
// lone "Y" has only 6 and is refused, also after a complete group as in "YWJjZ". "====" holds no
// data and gives an empty result, which is not the same as a refusal.
TEST(Base64, DecodeSkipsForeignCharactersAndRefusesALoneLeftover) {
    const DecodeCase cases[] = {
        {"YWJj", V{'a', 'b', 'c'}},
        {"YW Jj\r\n", V{'a', 'b', 'c'}},
        {"YQ", V{'a'}},
        {"YQ==", V{'a'}},
        {"YWI=", V{'a', 'b'}},
        {"", V{}},
        {"====", V{}},
        {"Y", std::nullopt},
        {"YWJjZ", std::nullopt},
        {"Y===", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.want) << c.text;
}

// The strict reader takes only the canonical text, blanks and line breaks
// aside, wherever they fall in a group.
TEST(Base64, StrictDecodeTakesOnlyCanonicalText) {
    // In "YQ==" the Q is 010000: two bits finish the byte 'a' and the other four are zero. R is
    // 010001, so "YR==" would decode to the same byte with a pad bit set, and is refused to keep
    // one text per value.
    const DecodeCase cases[] = {
        {"YWJj", V{'a', 'b', 'c'}},
        {"YW\r\nJj\n", V{'a', 'b', 'c'}},
        {" Y W J j YQ== ", V{'a', 'b', 'c', 'a'}},
        {"YWI=", V{'a', 'b'}},
        {"YW I =", V{'a', 'b'}},
        {"", V{}},
        {"YQ", std::nullopt},      // unpadded
        {"YR==", std::nullopt},    // pad bits not zero
        {"YWJ=", std::nullopt},    // pad bits not zero
        {"YQ==YWJj", std::nullopt}, // text after the padding
        {"YQ== YWJj", std::nullopt},
        {"YQ=a", std::nullopt},    // a character after "="
        {"Y===", std::nullopt},
        {"====", std::nullopt},
        {"YW-j", std::nullopt},    // foreign character inside a group
        {"YWJjYW\x80j", std::nullopt},
        {"YWJjY", std::nullopt},   // a group cut short
    };
    for (const auto& c : cases) EXPECT_EQ(Base64DecodeStrict(c.text), c.want) << c.text;
}

// Long texts, with line breaks and with blanks put in at odd places, read
// back to the bytes they were made of, by both readers.
TEST(Base64, LongTextsReadBackWithBlanksAnywhere) {
    std::mt19937 rng(11);
    // Divided by 3 the first three sizes leave 0, 1 and 2, so the texts end with no, two and one
    // "=".
    for (std::size_t n : {4095, 4096, 4097, 100000}) {
        std::vector<std::uint8_t> data(n);
        for (auto& b : data) b = std::uint8_t(rng());
        const std::string broken = Base64Encode(data, true), flat = Base64Encode(data, false);
        std::string blanked;
        for (std::size_t i = 0; i < flat.size(); ++i) {
            // A blank can land before any character, the padding included.
            if (rng() % 7 == 0) blanked += " \t\r\n"[rng() % 4];
            blanked += flat[i];
        }
        for (const std::string& text : {broken, flat, blanked}) {
            EXPECT_EQ(Base64DecodeStrict(text), std::optional<std::vector<std::uint8_t>>(data)) << n;
            EXPECT_EQ(Base64Decode(text), std::optional<std::vector<std::uint8_t>>(data)) << n;
        }
        std::string tail_broken = flat;
        // One foreign character in the middle must fail the strict reader however long the text
        // is.
        tail_broken[tail_broken.size() / 2] = '*';
        EXPECT_FALSE(Base64DecodeStrict(tail_broken)) << n;
    }
}

class DirTest : public vesk::testing::RootedTest {};

TEST_F(DirTest, ListsEntriesWithAttributesAndSizes) {
    auto d = root_.path();
    // The stream closes at once, so the five bytes are in the file before the folder is listed.
    std::ofstream(d / "plain") << "12345";
    std::filesystem::create_directory(d / "sub");
    std::ofstream(d / ".hidden") << "";
    // A folder is read in no particular order, so the names are gathered in a set and compared at
    // the end.
    std::set<std::string> names;
    DirPtr l(DirOpen(d.c_str()));
    ASSERT_TRUE(l);
    for (DirListing* e = DirRead(l.get()); e; e = DirRead(l.get())) {
        const DirEntry& ent = DirCurrent(e);
        names.insert(ent.name);
        if (ent.name == "plain") {
            EXPECT_EQ(ent.attributes, 0u);
            EXPECT_EQ(ent.size, 5u);
        }
        if (ent.name == "sub") {
            EXPECT_EQ(ent.attributes, DirAttrDirectory);
        }
        if (ent.name == ".hidden") {
            EXPECT_EQ(ent.attributes, DirAttrHidden);
        }
    }
    // The null that ended the loop means the end of the listing only together with ENOENT. Check
    // it before other calls can change errno.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", ".hidden", "plain", "sub"}));
}

TEST_F(DirTest, MissingFolderGivesEnoent) {
    errno = 0;
    EXPECT_EQ(DirOpen((root_.path() / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::ofstream(root_.path() / "file") << "x";
    // A plain file is reported like a missing folder, where opendir itself would set ENOTDIR.
    EXPECT_EQ(DirOpen((root_.path() / "file").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(DirClose(nullptr), 1);
}

TEST(SystemQueries, SessionIdIsTheAuditSession) {
    std::uint32_t id = 77;
    ASSERT_EQ(OsGetSessionId(std::uint32_t(getpid()), &id), 0);
    std::ifstream in("/proc/self/sessionid");
    unsigned long long raw = 0;
    std::uint32_t want = 0;
    // The kernel shows 4294967295, which is -1 in 32 bits, for a process without an audit session;
    // that maps to 0, as does a file that cannot be read.
    if (in >> raw) want = raw == 4294967295ull ? 0u : std::uint32_t(raw);
    EXPECT_EQ(id, want);
    // This process id is far above the largest Linux hands out. The return value then depends on
    // the host, but the id must be set to 0 either way.
    EXPECT_EQ(OsGetSessionId(0x7FFFFFF0u, &id), OsIsTerminalServices() ? 1 : 0);
    EXPECT_EQ(id, 0u);
}

TEST(SystemQueries, MachineTypeIsStandaloneOrMemberLocallyAndUndeterminedRemotely) {
    char domain[64] = {};
    int t = NtGetLocalMachineType();
    // The answer depends on the host running the test, so both local roles are accepted.
    EXPECT_TRUE(t == kMachineStandalone || t == kMachineMember) << t;
    EXPECT_EQ(NtGetMachineType("otherhost", domain, sizeof domain), kMachineUndetermined);
    EXPECT_EQ(SocketInit(), 0);
}

// The machine hive's value comes first, so that sites and tests without a
// realm can set the role; values out of range are not taken.
TEST(SystemQueries, MachineTypeFromTheMachineHive) {
    vesk::testing::TempRoot root;
    // Taken before the hive holds a value. The cases 0 and 5 must give this answer again, and not
    // the type stored in the round before.
    const int asked = NtGetMachineType(nullptr, nullptr, 0);
    const struct {
        std::uint32_t value;
        int type;
    } cases[] = {{2, kMachineMember}, {4, 4}, {1, kMachineStandalone}, {0, asked}, {5, asked}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        CfgKey k = nullptr;
        // The first round creates the key and later ones open it again, so each value replaces the
        // last.
        ASSERT_EQ(CfgOpenKey(&k, "Qorvel", "Logon", nullptr, CfgFlagWrite | CfgFlagCreate), CfgOk);
        CfgKeyPtr key(k);
        ASSERT_EQ(CfgSetValue(k, "MachineType", CfgTypeDword, 0, 0, &c.value, sizeof c.value), CfgOk);
        EXPECT_EQ(NtGetLocalMachineType(), c.type);
    }
}

} // namespace
} // namespace vyx
