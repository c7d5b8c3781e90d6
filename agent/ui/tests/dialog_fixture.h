#pragma once
// What the agent dialog tests share: soft EIDs of an openssl CA in this
// process's soft readers, a card manager over those readers in which a
// test inserts and removes cards, their certificates in "MY" as the mover
// puts them, and a fake card for PIN dialog cases no real card gives.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/challenge/tests/response_signature_test_util.h"
#include "agent/ui/agent_strings.h"
#include "agent/ui/cert_select.h"
#include "agent/ui/pin_dialog.h"
#include "agent/ui/tests/soft_cards.h"
#include "core/security/tests/issued_eid_fixture.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/fake_logon_card.h"

namespace vesk::agent::dialogs::testing {

using namespace vesk::ui::step;
using vesk::ui::ScriptedUiHost;
using vesk::ui::Step;
using Bytes = std::vector<std::uint8_t>;

// Card events on a thread of their own, as the card manager sends them,
// once the dialog listens; the thread's id is kept.
class EventThread {
public:
    template <class F>
    EventThread(CCertAndData& dialog, F&& events)
        : thread_([this, &dialog, events = std::forward<F>(events)] {
              id_ = std::this_thread::get_id();
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              while (!dialog.listening() && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              events(*dialog.callback());
          }) {}
    ~EventThread() { (void)join(); }
    // The thread's id once it is done.
    std::thread::id join() {
        if (thread_.joinable()) thread_.join();
        return id_;
    }

private:
    std::thread::id id_;
    std::thread thread_;
};

class AgentDialogTest : public token_test::IssuedEidTest {
protected:
    void SetUp() override {
        IssuedEidTest::SetUp();
        if (HasFatalFailure()) return;
        prepare_ca();
    }
    // The pair's certificate in "MY" bound to the CSP under its thumbprint.
    void put_in_my(const Bytes& der, std::uint32_t key_spec) {
        certchoice::CCertStore scratch(u"", u"", false);
        challenge::testing::choose(der, key_spec, scratch);
    }
    Bytes cert_der(const std::string& eid, const char* pair) const {
        return vesk::testing::read_file(root() / eid / (std::string(pair) + ".crt"));
    }
    Path cert_file(const std::string& eid, const char* pair) const {
        return root() / eid / (std::string(pair) + ".crt");
    }
    SoftCards& cards() {
        if (!cards_) cards_ = std::make_unique<SoftCards>(server());
        return *cards_;
    }
    std::unique_ptr<SoftCards> cards_;
};

} // namespace vesk::agent::dialogs::testing
