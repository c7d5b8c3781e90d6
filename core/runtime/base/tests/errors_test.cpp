// The error table, the per-thread record, chaining and the counters.
#include "core/runtime/base/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/os/trace.h"
#include "testing/temp_root.h"

namespace {

using vesk::testing::RootedTest;

std::string desc() { return VeskGetErrorDesc(); }

// Turns on error tracing to stderr for one test.
class TracedErrors : public RootedTest {
protected:
    void SetUp() override {
        ::setenv("VESK_TRACE_STDERR", "1", 1);
        saved_ = vyx::DbgTraceMask.load();
        vyx::DbgTraceMask.store(saved_ | vyx::TRC_ERROR.bits);
    }
    void TearDown() override {
        vyx::DbgTraceMask.store(saved_);
        ::unsetenv("VESK_TRACE_STDERR");
    }
    std::uint32_t saved_ = 0;
};

TEST(ErrorTable, HasEveryRowInOrderWithTerminator) {
    std::size_t n = 0;
    while (VeskErrorTable[n].symbol) ++n;
    EXPECT_EQ(n, kVeskErrorTableRows);
    EXPECT_EQ(VeskErrorTable[n].code, 0u);
    EXPECT_EQ(VeskErrorTable[n].text, nullptr);
    // Order as published: general first, the card rows before the
    // certificate rows, STAGE last.
    EXPECT_EQ(VeskErrorTable[0].code, 3u);
    EXPECT_EQ(VeskErrorTable[n - 1].code, 7101u);
    std::set<std::string> symbols;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(std::string(VeskErrorTable[i].symbol).rfind("E_", 0), 0u);
        symbols.insert(VeskErrorTable[i].symbol);
    }
    EXPECT_EQ(symbols.size(), n);
}

struct RowCase {
    std::uint32_t code;
    const char* symbol;
    const char* text;
};

TEST(ErrorTable, LooksUpTheFirstRowOfACode) {
    const RowCase cases[] = {
        {3, "E_NOT_FOUND", "Not Found"},
        {509, "E_HEX_TO_BUFFER_FAIL", "HexToBuffer failed"},
        {1001, "E_INVALID_KEY_SIZE", "Invalid key size"},
        {5640, "E_CARD_PCSC", "The PCSC module is not accessable/available"},
        {5009, "E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH",
         "Revocation status undetermined due to failure to verify CRL issuer or OCSP responder"},
        {7000, "E_STATE_ERROR", ""},
        {7007, "E_INVALID_MAC_ALG", "PFX is not MAC'ed with SHA.1"},
        {6910, "E_VHSM_KRAPI", "VHSM KrAPI error"},
        {7101, "E_STAGE_UNAUTHORIZED", "STAGE Unauthorized error"},
    };
    for (const auto& c : cases) {
        const VeskErrorEntry* e = vesk::find_error(c.code);
        ASSERT_NE(e, nullptr) << c.code;
        EXPECT_STREQ(e->symbol, c.symbol);
        EXPECT_STREQ(e->text, c.text);
    }
    EXPECT_EQ(vesk::find_error(0), nullptr);
    EXPECT_EQ(vesk::find_error(42), nullptr);
    EXPECT_EQ(vesk::find_error(1050), nullptr);
}

TEST(ErrorRecord, FreshThreadReportsEmptyTextNotNull) {
    std::thread([] {
        const char* d = VeskGetErrorDesc();
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, "");
    }).join();
}

struct ReportCase {
    std::uint32_t code;
    const char* detail;
    const char* expected;
};

TEST(ErrorRecord, ReportJoinsTableTextAndDetail) {
    const ReportCase cases[] = {
        {500, "Bad scope", "Invalid parameter Bad scope"},
        {1001, "x", "Invalid key size x"},
        {7000, "x", "x"},      // empty table text: no leading blank
        {42, "just me", "just me"},
        {511, "", "Failed to allocate memory "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VeskReportError(c.code, "%s", c.detail), c.code);
        EXPECT_EQ(desc(), c.expected) << c.code;
        EXPECT_EQ(vesk::thread_state(false)->last_error, c.code);
    }
}

TEST(ErrorRecord, ReportFormatsArgumentsLikePrintf) {
    (void)VeskReportError(504, "item %d of %s at %#x", 3, "list", 0x20);
    EXPECT_EQ(desc(), "Data error item 3 of list at 0x20");
}

TEST(ErrorRecord, ReportMayQuoteThePreviousText) {
    (void)VeskReportError(503, "inner");
    (void)VeskReportError(502, "after %s", VeskGetErrorDesc());
    EXPECT_EQ(desc(), "Internal error after Not supported inner");
}

TEST(ErrorRecord, ChainAppendsPreviousCodeAndText) {
    std::thread([] {
        // Nothing recorded yet: no suffix, but the blank after the table text.
        (void)VeskChainError(7000, "x");
        EXPECT_EQ(desc(), " x");
        (void)VeskReportError(1005, "inner %d", 1);
        (void)VeskChainError(504, "outer");
        EXPECT_EQ(desc(), "Data error outer [ 1005 : Wrong key inner 1]");
        (void)VeskChainError(7000, "top");
        EXPECT_EQ(desc(), " top [ 504 : Data error outer [ 1005 : Wrong key inner 1]]");
        EXPECT_EQ(vesk::thread_state(false)->last_error, 7000u);
    }).join();
}

TEST(ErrorRecord, ChainPrintsPreviousCodeSigned) {
    (void)VeskReportError(0xFFFFFFFFu, "minus one");
    (void)VeskChainError(42, "y");
    EXPECT_EQ(desc(), " y [ -1 : minus one]");
}

TEST(ErrorRecord, LongDetailIsCutAt2047Characters) {
    std::string big(5000, 'a');
    (void)VeskReportError(42, "%s", big.c_str());
    EXPECT_EQ(desc().size(), 2047u);
    (void)VeskReportError(7000, "%s", big.c_str());
    (void)VeskChainError(42, "%s", big.c_str());
    // " " + 2047 + suffix cut at 2047.
    EXPECT_EQ(desc().size(), 1u + 2047u + 2047u);
    EXPECT_EQ(desc().substr(1 + 2047, 9), " [ 7000 :");
}

TEST(ErrorRecord, RecordsAreKeptPerThread) {
    (void)VeskReportError(501, "main");
    std::thread([] {
        EXPECT_STREQ(VeskGetErrorDesc(), "");
        (void)VeskReportError(502, "worker");
        EXPECT_EQ(desc(), "Internal error worker");
    }).join();
    EXPECT_EQ(desc(), "Access denied main");
}

TEST_F(TracedErrors, TracesCodeSymbolAndMessage) {
    ::testing::internal::CaptureStderr();
    (void)VeskReportError(1001, "len %d", 7);
    (void)VeskReportError(42, "odd one");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VESK: Error 1001 E_INVALID_KEY_SIZE Invalid key size len 7\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("E_INVALID_KEY "), std::string::npos) << err;
    EXPECT_NE(err.find("VESK: Error 42 UNKNOWN odd one\n"), std::string::npos) << err;
}

TEST(Statistics, BadScopeIsReportedAs500) {
    VeskStatisticList list;
    for (std::int32_t scope : {0, 3, -1}) {
        EXPECT_EQ(VeskStatisticAdd(scope, "n", 1), 500u);
        EXPECT_EQ(desc(), "Invalid parameter Bad scope");
        (void)VeskReportError(42, "reset");
        EXPECT_EQ(VeskStatisticClear(scope), 500u);
        EXPECT_EQ(VeskStatisticGet(scope, list), 500u);
    }
}

TEST(Statistics, ThreadCountersListInByteOrderAndReplaceTheList) {
    std::thread([] {
        VeskStatisticList list;
        ASSERT_EQ(VeskStatisticGet(2, list), 0u);
        EXPECT_TRUE(list.empty());
        list.emplace_back("stale", 9);
        ASSERT_EQ(VeskStatisticAdd(2, "b", 2), 0u);
        ASSERT_EQ(VeskStatisticAdd(2, "B", 1), 0u);
        ASSERT_EQ(VeskStatisticAdd(2, "\xC3\xA9", 1), 0u); // above every ASCII name
        ASSERT_EQ(VeskStatisticAdd(2, "a", 5), 0u);
        ASSERT_EQ(VeskStatisticAdd(2, "b", 3), 0u);
        ASSERT_EQ(VeskStatisticGet(2, list), 0u);
        ASSERT_EQ(list.size(), 4u);
        EXPECT_STREQ(list[0].name, "B");
        EXPECT_STREQ(list[1].name, "a");
        EXPECT_EQ(list[1].value, 5u);
        EXPECT_STREQ(list[2].name, "b");
        EXPECT_EQ(list[2].value, 5u);
        EXPECT_STREQ(list[3].name, "\xC3\xA9");
        ASSERT_EQ(VeskStatisticClear(2), 0u);
        ASSERT_EQ(VeskStatisticGet(2, list), 0u);
        EXPECT_TRUE(list.empty());
    }).join();
}

TEST(Statistics, CountersWrapAt32Bits) {
    std::thread([] {
        ASSERT_EQ(VeskStatisticAdd(2, "w", 0xFFFFFFFFu), 0u);
        ASSERT_EQ(VeskStatisticAdd(2, "w", 3), 0u);
        VeskStatisticList list;
        ASSERT_EQ(VeskStatisticGet(2, list), 0u);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].value, 2u);
    }).join();
}

TEST(Statistics, ProcessCountersSumAcrossThreads) {
    ASSERT_EQ(VeskStatisticClear(1), 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) {
                (void)VeskStatisticAdd(1, "hits", 1);
                if (i % 100 == 0) {
                    VeskStatisticList l;
                    (void)VeskStatisticGet(1, l);
                }
            }
        });
    for (auto& t : threads) t.join();
    VeskStatisticList list;
    ASSERT_EQ(VeskStatisticGet(1, list), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].value, 80000u);
    // Process counters are not the thread's.
    VeskStatisticList mine;
    ASSERT_EQ(VeskStatisticGet(2, mine), 0u);
    EXPECT_TRUE(mine.empty());
}

TEST(Statistics, EntriesCopyTheirNames) {
    VeskStatisticEntry a("name", 4);
    VeskStatisticEntry b = a;
    ASSERT_NE(a.name, b.name);
    EXPECT_STREQ(b.name, "name");
    VeskStatisticEntry c;
    c = std::move(b);
    EXPECT_EQ(b.name, nullptr);
    EXPECT_STREQ(c.name, "name");
}

// Counts releases so that the thread-end clean-up can be observed.
class Counted final : public IBase {
public:
    std::uint32_t query_interface(const IID&, void**) override { return vesk::kSComNoInterface; }
    std::uint32_t add_ref() override { return ++refs; }
    std::uint32_t release() override { return --refs; }
    std::atomic<std::uint32_t> refs{0};
};

TEST(ThreadRecord, ThreadEndReleasesHeldCredentials) {
    Counted current, earlier;
    std::thread([&] {
        VeskThreadState* ts = vesk::thread_state(true);
        ASSERT_NE(ts, nullptr);
        ts->impersonated = &current;
        ts->saved_impersonations.emplace_back(&earlier);
        ts->saved_impersonations.emplace_back(&earlier);
        (void)VeskReportError(42, "bye");
        EXPECT_EQ(current.refs.load(), 1u);
        EXPECT_EQ(earlier.refs.load(), 2u);
    }).join();
    EXPECT_EQ(current.refs.load(), 0u);
    EXPECT_EQ(earlier.refs.load(), 0u);
}

TEST(ThreadRecord, OnlyCreatedOnDemand) {
    std::thread([] {
        EXPECT_EQ(vesk::thread_state(false), nullptr);
        (void)VeskGetErrorDesc();
        EXPECT_EQ(vesk::thread_state(false), nullptr);
        VeskThreadState* ts = vesk::thread_state(true);
        ASSERT_NE(ts, nullptr);
        EXPECT_EQ(ts->last_error, 0u);
        EXPECT_EQ(ts->last_error_text, nullptr);
        EXPECT_EQ(vesk::thread_state(false), ts);
    }).join();
}

} // namespace

namespace {

std::uint32_t forwarded(std::uint32_t code, bool chain, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::uint32_t rc = chain ? vesk::chain_error_v(code, format, args) : vesk::report_error_v(code, format, args);
    va_end(args);
    return rc;
}

TEST(ErrorRecord, VaListFormsAndAReplacedRecordBehaveAlike) {
    std::thread([] {
        EXPECT_EQ(forwarded(1003, false, "n=%d", 4), 1003u);
        EXPECT_EQ(desc(), "Digest error n=4");
        EXPECT_EQ(forwarded(42, true, "%s", "up"), 42u);
        EXPECT_EQ(desc(), " up [ 1003 : Digest error n=4]");
        vesk::set_thread_error(7, "from the serving thread");
        EXPECT_EQ(desc(), "from the serving thread");
        EXPECT_EQ(vesk::thread_state(false)->last_error, 7u);
        vesk::set_thread_error(0, nullptr);
        EXPECT_EQ(desc(), "");
    }).join();
}

} // namespace
