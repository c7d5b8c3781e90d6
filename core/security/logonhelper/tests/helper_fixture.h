#pragma once
// The logon helper tests' fixture (test code only): a VESK_ROOT prepared as
// an installation by vesk-testroot, the simulator's MyEID card in a fake
// reader behind this process's in-process card server, the real card
// driver and PKCS#15 profile between the helper and the card, and the
// scripted backend serving every prompt.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/ui/backend.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/fake_cards/fake_cards.h"
#include "testing/temp_root.h"

namespace vesk::logonhelper_test {

using fake_cards::CardKind;
using fake_cards::FakeReader;
using Scripted = ui::ScriptedBackend;

inline constexpr const char* kReader = "MyEID Reader";

// A value of the machine (or with CfgFlagUser the user's) hive, its key
// created.
inline void set_string(const char* vendor, const char* product, const char* path, const char* name,
                       const std::string& value, std::uint32_t hive = 0) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, vendor, product, path, vyx::CfgFlagWrite | vyx::CfgFlagCreate | hive), vyx::CfgOk);
    vyx::CfgKeyPtr hold(k);
    ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
              vyx::CfgOk);
}

// Prepares the current VESK_ROOT as an installation.
inline void prepare_root(const std::filesystem::path& root) {
    int status = 0;
    const std::string out = vesk::testing::run_command(
        vesk::testing::shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " +
            vesk::testing::shell_quote(root.string()) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
}

// A credentials callback that records its one call.
class RecordingCallback final : public ICredCallback, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICredCallback>(this, id, out);
    }
    std::uint32_t on_cred_callback(ISecCredentials* credentials, std::uint32_t status) override {
        std::lock_guard g(lock_);
        ++calls_;
        status_ = status;
        credentials_ = credentials;
        done_.notify_all();
        return 0;
    }
    // Waits for the first call; false after the time-out.
    bool wait(int timeout_s = 60) {
        std::unique_lock g(lock_);
        return done_.wait_for(g, std::chrono::seconds(timeout_s), [&] { return calls_ > 0; });
    }
    int calls() {
        std::lock_guard g(lock_);
        return calls_;
    }
    std::uint32_t status() {
        std::lock_guard g(lock_);
        return status_;
    }
    Ref<ISecCredentials> credentials() {
        std::lock_guard g(lock_);
        return credentials_;
    }

private:
    ~RecordingCallback() override = default;
    std::mutex lock_;
    std::condition_variable done_;
    int calls_ = 0;
    std::uint32_t status_ = 0;
    Ref<ISecCredentials> credentials_;
};

class LogonHelperFixture : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        prepare_root(root_.path());
        reader_ = plan_.readers.emplace_back(fake_cards::make_reader(kReader, kReaderPcsc, CardKind::detected)).get();
        card_model_ = fake_cards::myeid_pkcs15_card();
        ASSERT_EQ(reader_->insert(card_model_), 0u);
    }
    void start() {
        plan_.install();
        ASSERT_EQ(VeskInitialize(0), 0u) << VeskGetErrorDesc();
        started_ = true;
        backend_ = std::make_shared<Scripted>();
        logon_helper_set_backend(backend_);
        ASSERT_EQ(VeskGetLogonHelper(helper_.put()), 0u);
    }
    void TearDown() override {
        logon_helper_set_backend(nullptr);
        helper_ = nullptr;
        // A detected card's profile and its credentials hold each other
        // until the server lets the card go.
        for (auto& r : plan_.readers)
            if (r->card()) (void)r->remove_card();
        if (started_) VeskShutdown();
    }

    sComMember<ICardCard> card() {
        sComMember<ICardReader> r;
        EXPECT_EQ(VeskOpenReader(kReader, r.put()), 0u) << VeskGetErrorDesc();
        sComMember<ICardCard> c;
        if (r) {
            EXPECT_EQ(r->open_card(c.put()), 0u) << VeskGetErrorDesc();
        }
        return c;
    }
    sComMember<ISecCredentials> credentials() {
        sComMember<ICardCard> c = card();
        sComMember<ISecCredentials> cred;
        if (c) {
            EXPECT_EQ(c->identify(cred.put()), 0u) << VeskGetErrorDesc();
        }
        return cred;
    }
    int tries(std::uint8_t pin) { return card_model_->pin(pin)->tries_left(); }

    fake_cards::FakeDriverPlan plan_;
    FakeReader* reader_ = nullptr;
    std::shared_ptr<cardsim::KeyCardModel> card_model_;
    std::shared_ptr<Scripted> backend_;
    sComMember<IUiLogonHelper> helper_;
    bool started_ = false;
};

} // namespace vesk::logonhelper_test
