#pragma once
// A D-Bus system bus of a test's own: dbus-daemon listening on a socket in a
// folder of the test, with one python-dbusmock template on it. While it
// lives, DBUS_SYSTEM_BUS_ADDRESS names it, so the test's processes and the
// programs they start find it instead of the machine's bus.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/command.h"

namespace vesk::testing {

class PrivateSystemBus {
public:
    // Starts the bus in `folder` and `tmpl`'s mock; ready() once the mock
    // answers `probe` (busctl arguments of a call that succeeds then).
    PrivateSystemBus(const std::filesystem::path& folder, const std::string& tmpl, const std::string& probe) {
        const std::filesystem::path socket = folder / "system_bus_socket";
        const std::filesystem::path conf = folder / "system-bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>system</type><listen>unix:path="
                            << socket.string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                               "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                               "</policy></busconfig>\n";
        bus_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon",
                                              std::vector<std::string>{"--nofork", "--config-file=" + conf.string()});
        address_ = "unix:path=" + socket.string();
        if (!eventually([&] { return std::filesystem::exists(socket); })) return;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        mock_ = std::make_unique<ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--system", "--template", tmpl});
        ready_ = eventually([&] {
            int status = -1;
            (void)busctl(probe, &status);
            return status == 0;
        });
    }
    // Another template's mock on the same bus, ready once `probe` succeeds.
    bool add_mock(const std::string& tmpl, const std::string& probe) {
        more_.push_back(std::make_unique<ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--system", "--template", tmpl}));
        return eventually([&] {
            int status = -1;
            (void)busctl(probe, &status);
            return status == 0;
        });
    }
    ~PrivateSystemBus() {
        more_.clear();
        mock_.reset();
        bus_.reset();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // busctl on this bus; its output with the errors.
    std::string busctl(const std::string& args, int* status = nullptr) const {
        return run_command("busctl --address=" + shell_quote(address_) + " " + args + " 2>&1", status);
    }
    // A method of the mock's control interface on an object of `service`.
    std::string mock(const std::string& service, const std::string& path, const std::string& method,
                     const std::string& args, int* status = nullptr) const {
        return busctl("call " + service + " " + path + " org.freedesktop.DBus.Mock " + method + " " + args, status);
    }

    // Bounded wait for a condition that another process makes true.
    template <class F>
    static bool eventually(F&& f, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }

private:
    std::unique_ptr<ChildProcess> bus_, mock_;
    std::vector<std::unique_ptr<ChildProcess>> more_;
    std::string address_;
    bool ready_ = false;
};

} // namespace vesk::testing
