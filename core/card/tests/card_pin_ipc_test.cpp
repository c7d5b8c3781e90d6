// PINs, old and new PINs and unblocking codes cross sCom as plain strings:
// with every trace level of both processes on, none of them reaches the
// trace log in text or in hex, and the serving side's copy of each is wiped
// by the time sCom frees it after the call.
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

std::string hex_of(const std::string& s, bool upper) {
    std::string out;
    char two[3];
    for (unsigned char c : s) {
        std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", c);
        out += two;
    }
    return out;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CardPinTest : public vesk::testing::RootedTest {
protected:
    static void set(const char* product, const char* path, const char* name, std::uint32_t type, const void* data,
                    std::uint32_t size) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, product, path, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, type, 0, 0, data, size), vyx::CfgOk);
    }
};

TEST_F(CardPinTest, PinsAreNeitherTracedNorLeftInTheServingProcess) {
    const auto log = root_.path() / "trace.log";
    const std::string log_path = log.string();
    set("Qorvel", nullptr, "DbgTraceFile", vyx::CfgTypeString, log_path.c_str(), std::uint32_t(log_path.size() + 1));
    const std::uint32_t all = 0xFFFFFFFF;
    for (const char* module : {"Debug\\*", "Debug\\vesk", "Debug\\card_peer_helper"}) {
        std::string path = module;
        set("Qorvel", path.c_str(), "DebugFlags", vyx::CfgTypeDword, &all, sizeof all);
    }
    const auto ior = root_.path() / "card.ior";
    const auto result = root_.path() / "result.txt";
    vesk::testing::ChildProcess server("card_peer_helper", {"serve", ior.string()});
    vesk::testing::ChildProcess client("card_peer_helper", {"call", ior.string(), result.string()});
    ASSERT_EQ(client.wait(std::chrono::seconds(60)), 0);

    std::istringstream answer(read_text(result));
    std::string codes, report;
    std::getline(answer, codes);
    std::getline(answer, report);
    EXPECT_EQ(codes, "0 0 0 5510");
    EXPECT_EQ(report, "verify_pin:wiped change_pin:wiped,wiped unblock_pin:wiped,wiped verify_pin:wiped");

    const std::string trace = read_text(log);
    // The levels were on: both processes traced the calls' messages.
    for (pid_t pid : {server.pid(), client.pid()}) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%05d.", int(pid));
        EXPECT_NE(trace.find(std::string("\n") + prefix), std::string::npos) << prefix;
    }
    EXPECT_NE(trace.find("sCom: IPC send"), std::string::npos);
    for (const std::string secret : {"pin-314159", "new-271828", "puk-161803", "pin-000000"}) {
        SCOPED_TRACE(secret);
        for (const std::string& form : {secret, hex_of(secret, true), hex_of(secret, false)})
            EXPECT_EQ(trace.find(form), std::string::npos) << form;
        // The digits alone, as a PIN pad would send them.
        const std::string digits = secret.substr(4);
        EXPECT_EQ(trace.find(digits), std::string::npos);
    }
}

} // namespace
} // namespace vesk
