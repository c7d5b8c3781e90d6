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

class BrokerDaemonTest : public vesk::testing::BrokerBusTest {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        share_root_with_every_user();
        start_bus({"kvagent.service"});
        if (HasFatalFailure()) return;
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LocalDirectory", vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        (void)vyx::CfgCloseKey(raw, 0);
        start_broker(VESK_BIN_DIR);
    }
    // The polkit actions allowed from now on ("1 org.qorvel.adminbroker.X", "0").
    void allow(const std::string& actions) {
        control(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "SetAllowed", "as " + actions);
    }
    std::string polkit_calls() { return calls(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath); }
    // How often polkit was asked about the action (its CheckAuthorization
    // calls, not the lists of SetAllowed).
    int asked(const std::string& action) {
        const std::string seen = polkit_calls(), needle = "s \"" + action + "\" a{ss}";
        int n = 0;
        for (std::size_t at = seen.find(needle); at != std::string::npos; at = seen.find(needle, at + 1)) ++n;
        return n;
    }
};

} // namespace vesk::kvapi::testing
