#pragma once
// What the broker's tests and its client's tests share: a private system bus
// with polkitd's mock (and systemd's, and the broker daemon, for a
// BrokerBusTest), the machine hive's DWORDs, and a certificate of the openssl
// CLI.
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adminbroker/qoadmbrk_iface.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/temp_root.h"

namespace vesk::testing {

inline constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
inline constexpr const char* kPolkitAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";

// A private system bus in `folder` with polkitd's mock on it (check ready()).
inline std::unique_ptr<PrivateSystemBus> polkit_bus(const std::filesystem::path& folder) {
    return std::make_unique<PrivateSystemBus>(
        folder, "polkitd",
        "call org.freedesktop.PolicyKit1 /org/freedesktop/PolicyKit1/Authority org.freedesktop.DBus.Properties Get "
        "ss org.freedesktop.PolicyKit1.Authority BackendName");
}

// The DWORD `name` at Software\<path> of the machine hive; -1 when there is none.
inline long long machine_dword(const char* path, const char* name) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, nullptr, nullptr, path, 0) != vyx::CfgOk) return -1;
    vyx::CfgKeyPtr hold(k);
    std::uint32_t v = 0, size = 4;
    if (vyx::CfgGetValue(k, name, vyx::CfgTypeDword, 0, &v, &size) != vyx::CfgOk) return -1;
    return v;
}

// The DER of a self-signed certificate made by the openssl CLI; empty on failure.
inline std::vector<std::uint8_t> openssl_certificate(const std::string& subject) {
    TempDir dir;
    int status = 0;
    (void)run_command("cd " + shell_quote(dir.path().string()) +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout k.pem -subj " +
                          shell_quote(subject) + " -outform DER -out c.der 2>&1",
                      &status);
    return status == 0 ? read_file(dir / "c.der") : std::vector<std::uint8_t>();
}

// A test on a private system bus with polkitd's mock and, when it names
// units, systemd's mock whose manager knows them; the library started after
// them. The broker daemon a test starts ends with SIGTERM, and must end
// cleanly, before the library stops and the bus goes.
class BrokerBusTest : public RootedTest {
protected:
    static constexpr const char* kSystemd = "org.freedesktop.systemd1";
    static constexpr const char* kManagerPath = "/org/freedesktop/systemd1";

    void start_bus(const std::vector<std::string>& units = {}) {
        bus_ = polkit_bus(root_.path());
        ASSERT_TRUE(bus_->ready()) << "no polkitd mock on the private bus";
        if (!units.empty()) {
            ASSERT_TRUE(bus_->add_mock("systemd", "call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
                                                  "org.freedesktop.DBus.Properties Get ss "
                                                  "org.freedesktop.systemd1.Manager Version"))
                << "no systemd mock";
            // The template has no LoadUnit: it answers with the unit's object.
            control(kSystemd, kManagerPath, "AddMethod",
                    "sssss org.freedesktop.systemd1.Manager LoadUnit s o " +
                        shell_quote("ret = self.units[args[0]]"));
            for (const std::string& unit : units) control(kSystemd, kManagerPath, "AddMockUnit", "s " + unit);
        }
        ASSERT_EQ(VeskInitialize(0), 0u);
        started_ = true;
    }
    // qoadmbrk of the folder `bin` started and published (as its
    // interface's callers see it).
    void start_broker(const std::string& bin) {
        register_admin_broker_interface();
        daemon_ = std::make_unique<ChildProcess>(bin + "/qoadmbrk");
        ASSERT_TRUE(PrivateSystemBus::eventually([&] {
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
    // The calls the mock of `service` saw on `path`.
    std::string calls(const char* service, const char* path) {
        int status = -1;
        return bus_->mock(service, path, "GetCalls", "", &status);
    }

    std::unique_ptr<PrivateSystemBus> bus_;
    std::unique_ptr<ChildProcess> daemon_;
    bool started_ = false;
};

} // namespace vesk::testing
