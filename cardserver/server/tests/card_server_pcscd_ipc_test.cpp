// The card server across processes: a host process serves it over sCom with
// the PC/SC driver of a private pcscd, whose vsmartcard-vpcd reader holds a
// simulator card served from this process; sinks live in other processes.
// Events reach every sink once and in queue order, a sink that blocks is cut
// off after the time-out, a removed card's objects answer as invalidated in
// the client, and open_reader refreshes whatever the quiet flag says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/config_object.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "testing/cardsim/vicc.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using cardsim::PrivatePcscd;
using cardsim::ViccCard;
using Log = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

Log lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    Log out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Polls (generously) until the file holds the line; false when it never came.
bool wait_for(const std::filesystem::path& file, const std::string& line, std::chrono::seconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        for (const auto& l : lines_of(file))
            if (l == line) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::shared_ptr<cardsim::IsoModel> iso_card() {
    auto card = std::make_shared<cardsim::IsoModel>();
    card->add_pin(1, cardsim::Pin("1234", 3, "87654321", 3));
    card->add_key(1, cardsim::RsaKeySlot::generate(1024), 1);
    return card;
}

class CardServerIpcTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        pcscd_ = std::make_unique<PrivatePcscd>(root_.path() / "pcscd");
        ASSERT_EQ(pcscd_->start(), "");
        reader_ = PrivatePcscd::reader_name(0);
    }
    void TearDown() override {
        server_.reset();
        sinks_.clear();
        host_.reset();
        if (initialized_) VeskShutdown();
        pcscd_.reset();
    }
    // Starts the host (after the test's registry values) and connects to it.
    void start_host() {
        ASSERT_EQ(VeskInitialize(0), 0u);
        initialized_ = true;
        bind_card_proxy_types();
        scom_bind_interface<IAlgPrivateKey>();
        ior_ = root_.path() / "server.ior";
        host_ = std::make_unique<vesk::testing::ChildProcess>("card_server_ipc_helper",
                                                              std::vector<std::string>{"host", ior_.string()});
        const std::string text = vesk::testing::wait_for_line(ior_, 60s);
        ASSERT_FALSE(text.empty()) << "the host published nothing";
        ASSERT_EQ(sComConnect(text.c_str(), &ICardCardServer::iid, server_.put_void()), 0u) << text;
    }
    // A process with the sinks, connected in order; their logs are in the
    // folder it returns.
    std::filesystem::path start_sinks(const std::string& folder, const std::vector<std::string>& sinks) {
        const auto dir = root_.path() / folder;
        std::filesystem::create_directories(dir);
        std::vector<std::string> args{"sinks", ior_.string(), dir.string()};
        args.insert(args.end(), sinks.begin(), sinks.end());
        sinks_.push_back(std::make_unique<vesk::testing::ChildProcess>("card_server_ipc_helper", args));
        EXPECT_EQ(vesk::testing::wait_for_line(dir / "connected", 60s), "connected");
        return dir;
    }
    static void set_sink_timeout(std::uint32_t ms) {
        vyx::config_object key;
        key.open("Qorvel\\Vesk\\CardServer", vyx::CfgFlagWrite | vyx::CfgFlagCreate);
        key.set_attribute(vyx::config_attribute::from_dword("SinkTimeout", ms));
    }

    std::unique_ptr<PrivatePcscd> pcscd_;
    std::string reader_;
    std::filesystem::path ior_;
    bool initialized_ = false;
    std::unique_ptr<vesk::testing::ChildProcess> host_;
    std::vector<std::unique_ptr<vesk::testing::ChildProcess>> sinks_;
    sComMember<ICardCardServer> server_;
};

TEST_F(CardServerIpcTest, ThreeSinksInTwoProcessesGetEveryEventOnceAndInQueueOrder) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    // "a" connected twice: it still gets each event once.
    const auto one = start_sinks("one", {"a", "b", "a"});
    const auto two = start_sinks("two", {"c"});
    const std::vector<std::filesystem::path> logs{one / "a.log", one / "b.log", two / "c.log"};

    auto card = std::make_unique<ViccCard>(iso_card(), pcscd_->port());
    for (const auto& l : logs) ASSERT_TRUE(wait_for(l, "card_in " + reader_)) << l;
    card->remove();
    for (const auto& l : logs) ASSERT_TRUE(wait_for(l, "card_out " + reader_)) << l;
    ASSERT_EQ(server_->refresh_readers(0), 0u) << VeskGetErrorDesc();
    for (const auto& l : logs) ASSERT_TRUE(wait_for(l, "reader_event  5")) << l;
    std::this_thread::sleep_for(300ms); // room for a duplicate to show
    const Log want{"card_in " + reader_, "card_out " + reader_, "reader_event  5"};
    for (const auto& l : logs) EXPECT_EQ(lines_of(l), want) << l;
}

TEST_F(CardServerIpcTest, BlockedSinkDelaysTheOthersAtMostTheTimeoutAndIsGoneAfterwards) {
    set_sink_timeout(3000);
    ASSERT_NO_FATAL_FAILURE(start_host());
    // The blocked sink comes first, so every event waits for it.
    const auto blocked = start_sinks("blocked", {"blocked:card_in"}) / "blocked.log";
    const auto answering = start_sinks("answering", {"a"}) / "a.log";

    const auto inserted = Clock::now();
    auto card = std::make_unique<ViccCard>(iso_card(), pcscd_->port());
    ASSERT_TRUE(wait_for(blocked, "card_in " + reader_));
    ASSERT_TRUE(wait_for(answering, "card_in " + reader_, 50s));
    const auto delay = Clock::now() - inserted;
    EXPECT_GE(delay, 3s) << "a got card_in before the blocked sink's time-out";
    EXPECT_LT(delay, 40s) << "a waited for the blocked sink's 60 s";
    card->remove();
    ASSERT_TRUE(wait_for(answering, "card_out " + reader_));
    ASSERT_EQ(server_->refresh_readers(0), 0u);
    ASSERT_TRUE(wait_for(answering, "reader_event  5"));
    EXPECT_EQ(lines_of(answering), (Log{"card_in " + reader_, "card_out " + reader_, "reader_event  5"}));
    EXPECT_EQ(lines_of(blocked), Log{"card_in " + reader_}) << "the blocked sink is disconnected";
}

TEST_F(CardServerIpcTest, AfterCardOutTheClientsKeyProxyAndCardAnswerInvalidated) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    auto card = std::make_unique<ViccCard>(iso_card(), pcscd_->port());
    sComMember<ICardReader> reader;
    ASSERT_EQ(server_->open_reader(reader_.c_str(), 0, reader.put()), 0u) << VeskGetErrorDesc();
    std::uint32_t present = 0;
    for (auto end = Clock::now() + 30s; !present && Clock::now() < end; std::this_thread::sleep_for(20ms))
        ASSERT_EQ(reader->card_present(present), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(present, 1u);
    sComMember<ICardCard> opened;
    ASSERT_EQ(reader->open_card(opened.put()), 0u) << VeskGetErrorDesc();
    sComMember<ISecCredentials> cred;
    ASSERT_EQ(opened->identify(cred.put()), 0u) << VeskGetErrorDesc();
    sComMember<IBase> o;
    ASSERT_EQ(cred->lookup("auth", kCredPrivateKey, o.put()), 0u) << VeskGetErrorDesc();
    sComMember<IAlgPrivateKey> key;
    ASSERT_EQ(o->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put())), 0u);

    // The live key signs on the card behind pcscd once its PIN is verified.
    ASSERT_EQ(opened->verify_pin("1234", kPinAuth), 0u) << VeskGetErrorDesc();
    Buffer block, signature;
    ASSERT_EQ(block.resize(128), 0u);
    block.data[1] = 0x01;
    for (std::size_t i = 2; i < 100; ++i) block.data[i] = 0xFF;
    ASSERT_EQ(key->encrypt(block, signature), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(signature.size, 128u);

    card->remove();
    std::uint32_t bits = 0, rc = 0;
    for (auto end = Clock::now() + 30s; rc != E_INVALID_KEY_SIZE && Clock::now() < end;
         std::this_thread::sleep_for(20ms))
        rc = key->encrypt(block, signature);
    EXPECT_EQ(rc, E_INVALID_KEY_SIZE);
    EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith("Keyproxy has been invalidated."));
    EXPECT_EQ(key->get_keysize(bits), E_INVALID_KEY_SIZE);
    char* name = nullptr;
    EXPECT_EQ(opened->get_card_name(&name), E_CARD_NO_CARD);
    EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith("Card has been removed"));
    VeskStringFree(name);
}

TEST_F(CardServerIpcTest, OpenReaderWithTheQuietFlagStillRefreshesAndFails) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    const struct {
        std::string name;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"No Such Reader", E_READER_NOT_FOUND, "No reader by this name"},
        {reader_, 0, ""},
    };
    for (const auto& c : cases) {
        sComMember<ICardReader> reader;
        EXPECT_EQ(server_->open_reader(c.name.c_str(), 1, reader.put()), c.rc) << c.name;
        if (c.rc) {
            EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith(c.text));
        }
        EXPECT_EQ(bool(reader), c.rc == 0) << c.name;
    }
}

} // namespace
} // namespace vesk
