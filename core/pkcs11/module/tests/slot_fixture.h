#pragma once
// The slot tests' fixture (test code only): a VESK_ROOT prepared as an
// installation, the session manager running in it (the card manager reaches
// the session's card server, which has no reader of its own here), and
// fake readers behind this process's in-process card server.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "core/card/manager/session_manager.h"
#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/fake_cards/fake_cards.h"
#include "testing/session_manager_process.h"
#include "testing/temp_root.h"

namespace vesk::pkcs11_test {

using namespace std::chrono_literals;
using fake_cards::CardKind;
using fake_cards::FakeReader;

inline const std::string kBin = VESK_BIN_DIR;

// One slot as C_GetSlotList and C_GetSlotInfo show it.
struct SlotView {
    CK_SLOT_ID id;
    std::string description; // trailing blanks cut
    bool operator==(const SlotView&) const = default;
};

inline void PrintTo(const SlotView& s, std::ostream* os) { *os << s.id << " \"" << s.description << "\""; }

inline std::string field(const unsigned char* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class Pkcs11SlotFixture : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run as root, as CI does";
        share_root_with_every_user();
        // No pcscd but a test's own is ever reached.
        ::setenv("PCSCLITE_CSOCK_NAME", (root_.path() / "no-pcscd.comm").c_str(), 1);
        int status = 0;
        const std::string out = vesk::testing::run_command(
            vesk::testing::shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " +
                vesk::testing::shell_quote(root_.path().string()) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
        // No prompt whatever terminal or desktop the test runs from; tests
        // that prompt set a scripted backend.
        set_machine_string("LogonHelper", "Backend", "none");
        CK_RV rv = C_GetFunctionList(&f_);
        ASSERT_EQ(rv, CKR_OK);
    }
    void TearDown() override {
        if (f_)
            while (f_->C_Finalize(nullptr) == CKR_OK) {}
        // A detected card's profile and its credentials hold each other
        // until the server lets the card go.
        for (auto& r : plan_.readers)
            if (r->card()) (void)r->remove_card();
        vesk::testing::stop_session_manager(sessman_);
    }

    static void set_machine_string(const char* path, const char* name, const std::string& value) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
                  vyx::CfgOk);
    }

    // The session manager, once it has published itself.
    void start_sessman() { vesk::testing::start_session_manager(kBin, sessman_); }

    // Readers of the plan, then the session manager and C_Initialize.
    FakeReader* reader(const std::string& name, std::uint32_t type = kReaderPcsc, CardKind kind = CardKind::test_card) {
        plan_.readers.push_back(fake_cards::make_reader(name, type, kind));
        return plan_.readers.back().get();
    }
    // A reader that arrives later, through add().
    sComMember<FakeReader> later(const std::string& name) { return fake_cards::make_reader(name); }
    void start() {
        plan_.install();
        start_sessman();
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    }

    std::vector<SlotView> slots(CK_BBOOL token_present = CK_FALSE) {
        CK_ULONG n = 0;
        EXPECT_EQ(f_->C_GetSlotList(token_present, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> ids(n);
        EXPECT_EQ(f_->C_GetSlotList(token_present, ids.data(), &n), CKR_OK);
        ids.resize(n);
        std::vector<SlotView> out;
        for (CK_SLOT_ID id : ids) {
            CK_SLOT_INFO info{};
            EXPECT_EQ(f_->C_GetSlotInfo(id, &info), CKR_OK) << id;
            out.push_back({id, field(info.slotDescription, sizeof info.slotDescription)});
        }
        return out;
    }
    CK_FLAGS flags(CK_SLOT_ID id) {
        CK_SLOT_INFO info{};
        EXPECT_EQ(f_->C_GetSlotInfo(id, &info), CKR_OK) << id;
        return info.flags;
    }
    // The slots C_WaitForSlotEvent reports without blocking, until none.
    std::vector<CK_SLOT_ID> events() {
        std::vector<CK_SLOT_ID> out;
        for (int i = 0; i < 100; ++i) {
            CK_SLOT_ID s = 0;
            CK_RV rv = f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr);
            if (rv == CKR_NO_EVENT) return out;
            EXPECT_EQ(rv, CKR_OK);
            out.push_back(s);
        }
        ADD_FAILURE() << "events without end";
        return out;
    }
    fake_cards::FakeDriver& driver() { return *plan_.driver.get(); }

    CK_FUNCTION_LIST* f_ = nullptr;
    fake_cards::FakeDriverPlan plan_;
    std::unique_ptr<vesk::testing::ChildProcess> sessman_;
};

} // namespace vesk::pkcs11_test
