// libstdc++'s <regex> trips GCC's uninitialised-use analysis in its own
// std::function members under the sanitizers; nothing of ours is involved.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "core/runtime/os/trace.h"
#include "core/runtime/os/trace_quiet.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "testing/temp_root.h"

namespace vyx {
namespace {

// File name of the running executable. readlink writes no terminating zero, so the string is built
// from the returned length.
std::string program() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    std::string p(buf, std::size_t(n));
    return p.substr(p.rfind('/') + 1);
}

// A file that cannot be opened reads as empty text. A test that expects a line to be absent
// therefore also needs one that must be present, or it would pass with no log at all.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fixture whose tests write registry values first and then call DbgReset or DbgInit to make the
// trace code take them up. log_ is just a path until to_file() stores it as DbgTraceFile.
class TraceTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override { log_ = root_.path() / "trace.log"; }
    void TearDown() override {
        // The disabled flag belongs to the thread, and tests run on the same one, so a flag left
        // set would mute the tests that follow.
        DbgSetThreadDisabled(false);
        DbgReset();
    }
    // Stores raw bytes, so the caller decides about a terminating zero: put_string includes it,
    // put_flags passes the four bytes of the integer. A null path stores the value directly at the
    // product's level.
    void put(const char* product, const char* path, const char* name, std::uint32_t type,
             std::string_view data) {
        CfgKey k = nullptr;
        ASSERT_EQ(CfgOpenKey(&k, "Qorvel", product, path, CfgFlagWrite | CfgFlagCreate), CfgOk);
        CfgKeyPtr hold(k);
        ASSERT_EQ(CfgSetValue(k, name, type, 0, 0, data.data(), std::uint32_t(data.size())), CfgOk);
    }
    void put_flags(const char* module, std::uint32_t v) {
        put("Debug", module, "DebugFlags", CfgTypeDword,
            std::string_view(reinterpret_cast<const char*>(&v), 4));
    }
    void put_string(const char* product, const char* name, const std::string& s) {
        put(product, nullptr, name, CfgTypeString, std::string_view(s.c_str(), s.size() + 1));
    }
    // Sends the lines to log_ (DbgTraceFile lives under Software\Qorvel).
    void to_file() {
        // The path is stored before the DbgReset below, so that the next trace call works with the
        // new value.
        CfgKey k = nullptr;
        ASSERT_EQ(CfgOpenKey(&k, "Qorvel", nullptr, nullptr, CfgFlagWrite | CfgFlagCreate), CfgOk);
        CfgKeyPtr hold(k);
        std::string s = log_.string();
        ASSERT_EQ(CfgSetValue(k, "DbgTraceFile", CfgTypeString, 0, 0, s.c_str(), std::uint32_t(s.size() + 1)), CfgOk);
        DbgReset();
    }
    std::filesystem::path log_;
};

// The mask is the global value's low byte combined with the module value shifted left by eight, in
// 32 bits. Global 0x02 and module 0x01 give 0x02 | 0x100 = 0x102, while 0x7F000000 is shifted out
// entirely.
TEST_F(TraceTest, MaskCombinesGlobalLowByteWithModuleBitsShifted) {
    struct Case {
        // 64 bits wide, so that -1 can mean "not set" beside the full range of 32-bit flag values.
        std::int64_t global, module; // -1: not set
        std::uint32_t mask;
    } cases[] = {
        {-1, -1, 0},
        {0x1F, -1, 0x1F},
        {0x200, -1, 0},          // only the low byte of the global value counts
        {-1, 0x300, 0x30000},    // DFLOW and VERBOSE of this module only
        {0x02, 0x01, 0x102},
        {-1, 0x7F000000, 0},     // bits 24-31 of the module value are lost
    };
    std::string module = program();
    for (const auto& c : cases) {
        CfgKey k = nullptr;
        // Removes the keys of the previous case; otherwise a -1 would still find the value stored
        // there.
        if (CfgOpenKey(&k, "Qorvel", "Debug", nullptr, CfgFlagWrite | CfgFlagCreate) == CfgOk) {
            (void)CfgDeleteTree(k, "*");
            (void)CfgDeleteTree(k, module.c_str());
            CfgCloseKey(k, 0);
        }
        if (c.global >= 0) put_flags("*", std::uint32_t(c.global));
        if (c.module >= 0) put_flags(module.c_str(), std::uint32_t(c.module));
        DbgInit();
        EXPECT_EQ(DbgTraceMask.load(), c.mask) << std::hex << c.global << " " << c.module;
    }
    // A value of the wrong size counts as 0.
    put("Debug", "*", "DebugFlags", CfgTypeBinary, std::string_view("\xff\xff\xff\xff\xff", 5));
    DbgInit();
    // The low byte is the global value's share of the mask. Had the five 0xFF bytes been accepted,
    // it would be 0xFF.
    EXPECT_EQ(DbgTraceMask.load() & 0xFF, 0u);
}

TEST_F(TraceTest, LineHasTheSpecifiedLayout) {
    to_file();
    DbgTrace("TRC_ERROR", "VESK: hello %d\n", 42);
    std::string line = slurp(log_);
    std::string prog = program().substr(0, 8);
    // The name column is eight wide: a longer name keeps its first eight characters, a shorter one
    // gets spaces on the left.
    prog = std::string(8 - prog.size(), ' ') + prog;
    // regex_match has to cover the whole file, so this also proves that exactly one line was
    // written. The first two numbers are checked against process and thread id below; of the third
    // just the minimum width is checked.
    std::regex layout(R"(^(\d{5,})\.(\d{5,})\.(\d{2,}) \d{2}:\d{2}:\d{2}\.\d{3} \[(.{8})\]\[ERRO\]VESK: hello 42\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
    EXPECT_EQ(std::stol(m[1]), getpid());
    EXPECT_EQ(std::stol(m[2]), syscall(SYS_gettid));
    EXPECT_EQ(m[4].str(), prog);
}

// Long constants print their fifth to eighth characters: "TRC_MINOR_ERROR" gives "MINO". The
// five-character "TRC_X" gives its last four, "RC_X", and the three-character "ABC" falls back to
// "UNKN".
TEST_F(TraceTest, LevelTextComesFromTheConstant) {
    to_file();
    struct Case {
        const char* level;
        const char* printed;
    } cases[] = {
        {"TRC_FATAL", "FATA"}, {"TRC_ERROR", "ERRO"}, {"TRC_LOGIC", "LOGI"},
        {"TRC_MINOR_ERROR", "MINO"}, {"TRC_WARNING", "WARN"}, {"TRC_FLOW", "FLOW"},
        {"TRC_INFO", "INFO"}, {"TRC_DFLOW", "DFLO"}, {"TRC_VERBOSE", "VERB"}, {"TRC_DUMP", "DUMP"},
        {"TRC_X", "RC_X"}, {"ABC", "UNKN"}, {"TRC_ABCDEF", "ABCD"},
    };
    for (const auto& c : cases) {
        // Starts each case with a fresh file, so the first "][" found belongs to the line just
        // written.
        std::filesystem::remove(log_);
        DbgTrace(c.level, "x\n");
        std::string line = slurp(log_);
        auto p = line.find("][");
        ASSERT_NE(p, std::string::npos) << c.level;
        EXPECT_EQ(line.substr(p + 2, 4), c.printed) << c.level;
    }
}

// The cut has to hold both for one oversized argument of 9000 characters and for ten of them,
// 90000 in total. In both cases the line feed must survive as the last character and be the sole
// one.
TEST_F(TraceTest, LongTextIsCutAtTheLineLimitWithALineFeed) {
    to_file();
    std::string big(9000, 'a');
    struct Case {
        const char* fmt;
        const char* arg;
    } cases[] = {{"%s\n", big.c_str()}, {"%s%s%s%s%s%s%s%s%s%s\n", big.c_str()}};
    for (const auto& c : cases) {
        std::filesystem::remove(log_);
        // Ten arguments serve both formats; printf-style formatting ignores those that the format
        // does not use.
        DbgTrace("TRC_INFO", c.fmt, c.arg, c.arg, c.arg, c.arg, c.arg, c.arg, c.arg, c.arg, c.arg, c.arg);
        std::string line = slurp(log_);
        EXPECT_EQ(line.size(), kTraceLineMax - 1);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
    // A format longer than any prefix buffer still gets through whole.
    std::string fmt(700, 'f');
    std::filesystem::remove(log_);
    DbgTrace("TRC_INFO", "%s\n", fmt.c_str());
    EXPECT_NE(slurp(log_).find(fmt + "\n"), std::string::npos);
}

// The level text printed here is "%s%n", the fifth to eighth characters of the constant. If it
// were pasted into the format string, those conversions would consume arguments that were not
// passed, and %n would write through one.
TEST_F(TraceTest, ProgramNameAndLevelAreNeverReadAsFormat) {
    to_file();
    DbgTrace("TRC_%s%n%s", "ok\n");
    EXPECT_NE(slurp(log_).find("][%s%n]ok\n"), std::string::npos);
}

// %m prints the text of the current errno. The value must therefore still be intact when the
// message is formatted, and again after the file work is done and the call returns.
TEST_F(TraceTest, TracingKeepsErrno) {
    to_file();
    errno = ENOTSUP;
    DbgTrace("TRC_ERROR", "x %m\n");
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_NE(slurp(log_).find(strerror(ENOTSUP)), std::string::npos);
}

TEST_F(TraceTest, DisabledThreadWritesNoFileLine) {
    to_file();
    DbgSetThreadDisabled(true);
    DbgTrace("TRC_ERROR", "hidden\n");
    DbgSetThreadDisabled(false);
    // This line proves that the log works, so that the absence of "hidden" means something.
    std::thread([] { DbgTrace("TRC_ERROR", "other thread\n"); }).join();
    std::string all = slurp(log_);
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    EXPECT_NE(all.find("other thread"), std::string::npos);
}

// Quiet scopes nest: when the inner one ends the thread stays silent, so "outer" is dropped too,
// and output returns with the end of the outer scope. The other thread writes while the outer
// scope is still alive, which shows that the silence is per thread.
TEST_F(TraceTest, QuietScopeSilencesItsThreadEverywhereUntilTheLastScopeEnds) {
    to_file();
    {
        DbgQuietScope outer;
        {
            DbgQuietScope inner;
            DbgTrace("TRC_ERROR", "inner\n");
        }
        DbgTrace("TRC_ERROR", "outer\n");
        std::thread([] { DbgTrace("TRC_ERROR", "other thread\n"); }).join();
    }
    DbgTrace("TRC_ERROR", "after\n");
    std::string all = slurp(log_);
    EXPECT_EQ(all.find("inner"), std::string::npos);
    EXPECT_EQ(all.find("outer"), std::string::npos);
    EXPECT_NE(all.find("other thread"), std::string::npos);
    EXPECT_NE(all.find("after"), std::string::npos);
}

// The macro must test the mask before it touches its arguments. With mask 0 neither call runs
// arg(); with 0x02 the error level is on and the info level off, so the count ends at exactly 1.
TEST_F(TraceTest, DisabledLevelDoesNotEvaluateArguments) {
    DbgReset();
    ASSERT_EQ(DbgTraceMask.load(), 0u);
    int calls = 0;
    auto arg = [&] { return ++calls; };
    VESK_TRACE(TRC_ERROR, "%d\n", arg());
    VESK_TRACE(vyx::TRC_DUMP, "%d\n", arg());
    EXPECT_EQ(calls, 0);
    put_flags("*", 0x02);
    DbgInit();
    VESK_TRACE(TRC_ERROR, "%d\n", arg());
    VESK_TRACE(TRC_INFO, "%d\n", arg());
    EXPECT_EQ(calls, 1);
}

// A non-empty DbgTraceFile is taken as it stands. Otherwise the folder is DbgLogDir or the
// default, and the name is DbgLogFile without its folder and extension, or else the program's
// name, with ".log" added: "sub/name.txt" becomes "name.log". An empty DbgTraceFile counts as not
// set, and a trailing slash on the folder is not doubled.
TEST_F(TraceTest, LogPathFollowsTheRegistryRules) {
    std::string dir = (root_.path() / "logs").string();
    std::string prog = program();
    // The program's name up to its last dot, or all of it when there is none.
    std::string base = prog.substr(0, prog.rfind('.') == std::string::npos ? prog.size() : prog.rfind('.'));
    using S = std::optional<std::string>; // nullopt: not set
    struct Case {
        S trace_file, log_dir, log_file;
        std::string want;
    } cases[] = {
        {"/x/y.txt", dir, "n", "/x/y.txt"},
        {"", dir, "sub/name.txt", dir + "/name.log"},
        {{}, dir + "/", {}, dir + "/" + base + ".log"},
        {{}, {}, "other", vesk::paths::log_dir().string() + "/other.log"},
        {{}, {}, {}, vesk::paths::log_dir().string() + "/" + base + ".log"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case stored; the fourth case expects the default folder
        // although the third one set DbgLogDir.
        CfgKey k = nullptr;
        ASSERT_EQ(CfgOpenKey(&k, "Qorvel", nullptr, nullptr, CfgFlagWrite | CfgFlagCreate), CfgOk);
        (void)CfgSetValue(k, "DbgTraceFile", CfgTypeString, 0, 0, nullptr, 0);
        (void)CfgSetValue(k, "DbgLogDir", CfgTypeString, 0, 0, nullptr, 0);
        (void)CfgDeleteTree(k, "Debug");
        CfgCloseKey(k, 0);
        if (c.trace_file) put_string(nullptr, "DbgTraceFile", *c.trace_file);
        if (c.log_dir) put_string(nullptr, "DbgLogDir", *c.log_dir);
        if (c.log_file) {
            CfgKey d = nullptr;
            ASSERT_EQ(CfgOpenKey(&d, "Qorvel", "Debug", nullptr, CfgFlagWrite | CfgFlagCreate), CfgOk);
            std::string s = *c.log_file;
            ASSERT_EQ(CfgSetValue(d, "DbgLogFile", CfgTypeString, 0, 0, s.c_str(), std::uint32_t(s.size() + 1)), CfgOk);
            CfgCloseKey(d, 0);
        }
        DbgReset();
        EXPECT_EQ(std::string(DbgLogPath()), c.want);
    }
}

// The parent folder of an explicit DbgTraceFile is not created, unlike the log folder in the next
// test, and the trace call still returns normally.
TEST_F(TraceTest, MissingFolderOnlySkipsTheFileLine) {
    put_string(nullptr, "DbgTraceFile", (root_.path() / "nowhere" / "t.log").string());
    DbgReset();
    DbgTrace("TRC_ERROR", "x\n");
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "nowhere"));
}

TEST_F(TraceTest, MissingLogFolderIsMadeOwnerOnly) {
    // The default folder and one named by DbgLogDir, with missing parents.
    for (const char* dir : {"", "logs/deeper/debug"}) {
        std::filesystem::path folder = *dir ? root_.path() / dir : vesk::paths::log_dir();
        if (*dir) put_string(nullptr, "DbgLogDir", folder.string());
        DbgReset();
        // Checked after DbgReset, so it must be the trace call itself that makes the folder.
        ASSERT_FALSE(std::filesystem::exists(folder)) << folder;
        DbgTrace("TRC_ERROR", "made %s\n", dir);
        EXPECT_NE(slurp(DbgLogPath()).find("made " + std::string(dir)), std::string::npos) << folder;
        // Walks up from the log folder to the test root, so that parents created on the way must
        // be 0700 as well. The loop relies on both folders lying below root_.
        for (auto p = folder; p != root_.path(); p = p.parent_path()) {
            struct stat st{};
            ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
        }
    }
}

// Just the value "1" opens the channel; "0" and an empty value do not. There is no DbgReset
// between the rounds, so a changed variable has to take effect by itself.
TEST_F(TraceTest, StderrChannelOnlyWhenAskedFor) {
    for (const char* v : {"1", "0", ""}) {
        setenv("VESK_TRACE_STDERR", v, 1);
        ::testing::internal::CaptureStderr();
        DbgTrace("TRC_ERROR", "to stderr\n");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[ERRO]to stderr\n") != std::string::npos, std::string(v) == "1") << v;
    }
    unsetenv("VESK_TRACE_STDERR");
}

// The line is written first and the size looked at afterwards, so the line that crosses the limit
// ends up in trace.1. The older files move up by one: trace.2 then holds "old1", trace.9 holds
// "old8", and "old9" is gone.
TEST_F(TraceTest, FileOverTheLimitRotatesIntoNumberedOlderFiles) {
    to_file();
    auto older = [&](int n) { return root_.path() / ("trace." + std::to_string(n)); };
    {
        // Leaves 20 bytes to the limit, less than one line's prefix takes. The block closes the
        // stream, so the full size is on disk before tracing starts.
        std::ofstream f(log_, std::ios::binary);
        f << std::string(kTraceRotateSize - 20, 'o');
    }
    for (int n = 1; n <= 9; ++n) std::ofstream(older(n)) << "old" << n;
    DbgTrace("TRC_ERROR", "tips it over\n");
    EXPECT_EQ(std::filesystem::file_size(log_), 0u);
    std::string one = slurp(older(1));
    EXPECT_GT(one.size(), kTraceRotateSize);
    EXPECT_NE(one.find("tips it over\n"), std::string::npos);
    for (int n = 2; n <= 9; ++n) EXPECT_EQ(slurp(older(n)), "old" + std::to_string(n - 1));
    // The number replaces the extension instead of being appended to it.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "trace.log.1"));
    EXPECT_EQ(std::filesystem::status(log_).permissions(), std::filesystem::perms(0640));
    // At the limit exactly nothing rotates.
    DbgTrace("TRC_ERROR", "next\n");
    EXPECT_NE(slurp(log_).find("next\n"), std::string::npos);
}

// The link exists before the first trace call opens the log. If it were followed, the line would
// be appended to "target" after "keep".
TEST_F(TraceTest, RefusesToFollowASymlinkAsLogFile) {
    auto target = root_.path() / "target";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, log_);
    to_file();
    DbgTrace("TRC_ERROR", "x\n");
    EXPECT_EQ(slurp(target), "keep");
}

} // namespace
} // namespace vyx
