// The logon verification with the legacy logon provider of the library on
// soft EIDs an openssl CA issued, the root trusting the CA: this process
// publishes a session manager of its own whose card server is its local one
// (the soft readers), the machine's logon rules bind each EID's name to an
// account, and an accounts layer of the test's own knows those accounts.
#include <gtest/gtest.h>

#include "clientapi/card/card_handle.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/frame/frame.h"
#include "clientapi/logon/qoapi_logon.h"
#include "clientapi/system/tests/fake_accounts.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "core/security/tests/issued_eid_fixture.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/rig_session_manager.h"

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;

class KvapiLogonVerify : public token_test::IssuedEidTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        prepare_ca();
        ASSERT_EQ(VeskInitialize(0), 0u);
        initialised_ = true;
        bind_card_proxy_types();
        register_session_manager_descriptor();
        accounts_.add("vesktest", kUserPrivAdmin);
        accounts_.add("plain", kUserPrivUser);
    }
    void TearDown() override {
        set_current_host(nullptr);
        (void)TakeLastApiError();
        VeskExitCardServer();
        if (manager_) (void)sComUnpublish(kSessionManagerName, manager_.get());
        manager_.reset();
        if (initialised_) VeskShutdown();
        IssuedEidTest::TearDown();
    }

    // The session's card server: this process's local one, after the EIDs
    // were made.
    void publish_card_server() {
        LibString text;
        ASSERT_EQ(sComObjectToString(static_cast<IBase*>(static_cast<ICardCardServer*>(server())),
                                     &ICardCardServer::iid, text.put()),
                  0u);
        manager_.attach(new vesk::testing::RigSessionManager(text.c_str()));
        ASSERT_EQ(sComPublish(kSessionManagerName, kSComScopeMachine, &IVeskSessionManager::iid, manager_.get()), 0u);
    }

    // The logon rule that opens `account` for a card whose certificate has
    // the common name `cn`.
    static void rule(const std::string& name, const std::string& cn, const std::string& account) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Holtrane", ("Rules\\" + name).c_str(),
                                  vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        const std::uint8_t oid[] = {0x55, 0x04, 0x03};
        ASSERT_EQ(vyx::CfgSetValue(k, "Oid", vyx::CfgTypeBinary, 0, 0, oid, sizeof oid), vyx::CfgOk);
        for (auto [value, text] : {std::pair{"Match", cn}, std::pair{"Account", account},
                                   std::pair{"Description", std::string("verify test")}})
            ASSERT_EQ(vyx::CfgSetValue(k, value, vyx::CfgTypeString, 0, 0, text.c_str(),
                                       std::uint32_t(text.size() + 1)),
                      vyx::CfgOk);
    }

    testing::FakeAccounts accounts_;
    Ref<vesk::testing::RigSessionManager> manager_;
    bool initialised_ = false;
};

TEST_F(KvapiLogonVerify, EachBoundAccountThatMayLogOnIsInTheResult) {
    struct Case {
        const char* eid;
        const char* account;
        std::uint32_t result;
        const char* verdict;
        int admin;
    };
    const Case cases[] = {
        {"alice", "vesktest", 0, "_u:vesktest_a:1", 1},
        {"bob", "plain", 0, "_u:plain_a:0", 0},
        // An account the computer does not know is no bound account.
        {"carol", "ghost", kQoapiNoBoundAccount, "", 0},
    };
    std::vector<Eid> eids;
    for (const Case& c : cases) {
        set_counter(c.eid, 3);
        eids.push_back(eid(c.eid, false));
        rule(std::string("r_") + c.eid, c.eid, c.account);
    }
    publish_card_server();
    ScopedAccountsLayer layer(&accounts_);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.eid);
        QoapiCardHandle handle;
        handle.card = eids[i].card;
        handle.reader_name.reset(VeskStringDup(c.eid));
        int admin = 7;
        char* result = nullptr;
        char* subject = nullptr;
        ScriptedUiHost host({type(kIdcPin, "12345"), ok(), expect_end(kIdOk)});
        set_current_host(&host);
        const std::uint32_t rc = QOAPI_VerifyLogon(&handle, &admin, &result, &subject);
        set_current_host(nullptr);
        const LibString owned_result(result), owned_subject(subject);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(rc, c.result) << VeskGetErrorDesc();
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, c.verdict);
        EXPECT_EQ(admin, c.admin);
        // The subject of the EID's authentication certificate.
        ASSERT_NE(subject, nullptr);
        EXPECT_NE(std::string(subject).find(c.eid), std::string::npos) << subject;
    }
}

} // namespace
} // namespace vesk::kvapi
