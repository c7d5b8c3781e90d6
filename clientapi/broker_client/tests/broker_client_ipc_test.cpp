// The broker's client: with the broker daemon running its operations go
// through it (and through polkit); without one it asks the system manager to
// start the broker, then a root caller does the work itself. dbusmock's
// polkitd and systemd share a private system bus.
#include <csignal>
#include <gtest/gtest.h>
#include <string>

#include "adminbroker/tests/broker_test_util.h"
#include "clientapi/broker_client/admin_broker_client.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "core/store/certdb/store.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using vesk::testing::ChildProcess;
using vesk::testing::PrivateSystemBus;

constexpr const char16_t* kLogon = u"SOFTWARE\\Policies\\Qorvel\\Logon";

class BrokerClient : public vesk::testing::BrokerBusTest {
protected:
    // Units the manager knows: the broker's and the agent's.
    void SetUp() override { start_bus({"qoadmbrk.service", "kvagent.service"}); }
    static long long local_card_logon() { return vesk::testing::machine_dword("Policies\\Qorvel\\Logon", "LocalCardLogon"); }
};

TEST_F(BrokerClient, WithTheDaemonTheWriteGoesThroughTheBroker) {
    daemon_ = std::make_unique<ChildProcess>(std::string(VESK_BIN_DIR) + "/qoadmbrk");
    control(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "SetAllowed", "as 1 org.qorvel.adminbroker.RgWriteValue");
    const std::uint8_t one[4] = {1, 0, 0, 0};
    std::uint32_t rc = 1;
    ASSERT_TRUE(PrivateSystemBus::eventually([&] {
        rc = CAdmBrk::GetInstance().RgWriteValue(kLogon, u"LocalCardLogon", 4, one);
        return calls(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath).find("CheckAuthorization") != std::string::npos;
    })) << "the write never reached the broker";
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(local_card_logon(), 1);
    // A refusal of the broker reaches the caller unchanged.
    control(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "SetAllowed", "as 0");
    EXPECT_EQ(CAdmBrk::GetInstance().RgWriteValue(kLogon, u"LocalCardLogon", 4, one), kBrokerAccessDenied);
    EXPECT_EQ(CAdmBrk::GetInstance().RgWriteValue(u"SOFTWARE\\Qorvel2", u"x", 4, one), kBrokerAccessDenied);
}

TEST_F(BrokerClient, WithoutADaemonTheBrokerIsStartedThenRootWritesItself) {
    const std::uint8_t one[4] = {1, 0, 0, 0};
    EXPECT_EQ(CAdmBrk::GetInstance().RgWriteValue(kLogon, u"LocalCardLogon", 4, one), 0u);
    EXPECT_EQ(local_card_logon(), 1);
    const std::string systemd = calls(kSystemd, kManagerPath);
    EXPECT_NE(systemd.find("\"StartUnit\" 2 s \"qoadmbrk.service\""), std::string::npos) << systemd;
    EXPECT_EQ(calls(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath).find("CheckAuthorization"), std::string::npos);
    EXPECT_EQ(CAdmBrk::GetInstance().RequestElevation(), 0u);
}

TEST_F(BrokerClient, WithoutADaemonRootDeletesAValueItself) {
    const std::uint8_t one[4] = {1, 0, 0, 0};
    ASSERT_EQ(CAdmBrk::GetInstance().RgWriteValue(kLogon, u"LocalCardLogon", 4, one), 0u);
    EXPECT_EQ(CAdmBrk::GetInstance().RgDeleteValue(kLogon, u"LocalCardLogon"), 0u);
    EXPECT_EQ(local_card_logon(), -1);
    // A missing value is not there to delete (and no subkey of its name goes).
    EXPECT_EQ(CAdmBrk::GetInstance().RgDeleteValue(kLogon, u"LocalCardLogon"), vyx::CfgNotFound);
}

TEST_F(BrokerClient, WithoutADaemonTheAgentIsStartedThroughTheManager) {
    EXPECT_EQ(CAdmBrk::GetInstance().StartQoAgent(), 0u);
    const std::string systemd = calls(kSystemd, kManagerPath);
    EXPECT_NE(systemd.find("\"StartUnit\" 2 s \"kvagent.service\""), std::string::npos) << systemd;
}

TEST_F(BrokerClient, WithoutADaemonRootTrustsACertificateItself) {
    const std::vector<std::uint8_t> der = vesk::testing::openssl_certificate("/CN=Trusted");
    ASSERT_FALSE(der.empty());
    Buffer b;
    ASSERT_EQ(b.assign(der.data(), der.size()), 0u);
    Ref<ICertCertificate> cert;
    ASSERT_EQ(VeskLoadCertificate(&b, cert.put()), 0u);
    // The installation makes the store.
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "TrustedCertificates", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    (void)vyx::CfgCloseKey(k, 0);
    EXPECT_EQ(CAdmBrk::GetInstance().AddTrustedCertificate(u"TrustedCertificates", cert.get()), 0u)
        << VeskGetErrorDesc();
    Ref<ICertCertificateStore> s;
    ASSERT_EQ(VeskOpenCertificateStore("TrustedCertificates", s.put()), 0u);
    IBase* it = nullptr;
    Ref<IBase> first;
    EXPECT_EQ(s->list(&it, first.put()), 0u);
    if (it) it->release();
}

} // namespace
} // namespace vesk::kvapi
