#pragma once
// The administration broker daemon on a private system bus with dbusmock's
// polkitd and a systemd manager that knows the agent's unit, for the tests
// of what the client changes through the broker: the library started, the
// local directory's key made, the daemon published before a test starts.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "adminbroker/qoadmbrk_iface.h"
#include "adminbroker/tests/broker_test_util.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/private_bus.h"

namespace vesk::kvapi::testing {

class BrokerDaemonTest : public vesk::testing::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        share_root_with_every_user();
        bus_ = vesk::testing::polkit_bus(root_.path());
        ASSERT_TRUE(bus_->ready()) << "no polkitd mock on the private bus";
        ASSERT_TRUE(bus_->add_mock("systemd", "call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
                                              "org.freedesktop.DBus.Properties Get ss org.freedesktop.systemd1.Manager "
                                              "Version"))
            << "no systemd mock";
        control(kSystemd, kManagerPath, "AddMethod",
                "sssss org.freedesktop.systemd1.Manager LoadUnit s o " +
                    vesk::testing::shell_quote("ret = self.units[args[0]]"));
        control(kSystemd, kManagerPath, "AddMockUnit", "s kvagent.service");
        ASSERT_EQ(VeskInitialize(0), 0u);
        started_ = true;
        register_admin_broker_interface();
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LocalDirectory", vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        (void)vyx::CfgCloseKey(raw, 0);
        daemon_ = std::make_unique<vesk::testing::ChildProcess>(std::string(VESK_BIN_DIR) + "/qoadmbrk");
        ASSERT_TRUE(vesk::testing::PrivateSystemBus::eventually([&] {
            Ref<IQOAdmBrk> broker;
            return sComConnect(kAdminBrokerName, &IQOAdmBrk::iid, broker.put_void()) == 0 && broker;
        })) << "the broker did not publish itself";
    }
    void TearDown() override {
        if (daemon_) {
            ::kill(daemon_->pid(), SIGTERM);
            EXPECT_EQ(daemon_->wait(std::chrono::seconds(60)), 0);
            daemon_.reset();
        }
        if (started_) VeskShutdown();
        bus_.reset();
    }
    void control(const char* service, const char* path, const std::string& method, const std::string& args) {
        int status = -1;
        const std::string out = bus_->mock(service, path, method, args, &status);
        ASSERT_EQ(status, 0) << method << " " << args << ": " << out;
    }
    // The polkit actions allowed from now on ("1 org.qorvel.adminbroker.X", "0").
    void allow(const std::string& actions) {
        control(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "SetAllowed", "as " + actions);
    }
    std::string polkit_calls() {
        int status = -1;
        return bus_->mock(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "GetCalls", "", &status);
    }
    // How often polkit was asked about the action (its CheckAuthorization
    // calls, not the lists of SetAllowed).
    int asked(const std::string& action) {
        const std::string calls = polkit_calls(), needle = "s \"" + action + "\" a{ss}";
        int n = 0;
        for (std::size_t at = calls.find(needle); at != std::string::npos; at = calls.find(needle, at + 1)) ++n;
        return n;
    }

    static constexpr const char* kSystemd = "org.freedesktop.systemd1";
    static constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
    std::unique_ptr<vesk::testing::PrivateSystemBus> bus_;
    std::unique_ptr<vesk::testing::ChildProcess> daemon_;
    bool started_ = false;
};

} // namespace vesk::kvapi::testing
