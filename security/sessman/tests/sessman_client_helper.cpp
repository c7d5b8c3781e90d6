// A client of vesksm for the session tests, run as another user or in
// another audit session: "create <sessman>" asks for a session with a logon
// manager of its own, "get <sessman>" asks for the session of its session
// and, when it gets one, calls pin_remain on it. Prints "rc=<code>
// text=<reference>" and, after a call, "pin=<code> remain=<count>".
// "fake-cardserver <out file>" is started in place of the card server: it
// registers with its one-time value in lower case and appends
// "register_lower=<code>" to the file ("no_letter" when the value has no
// letter to change).
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>

#include "core/card/manager/session_manager.h"
#include "core/card/session/session.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"

namespace {

using namespace vesk;

class QuietLogonManager final : public ISecLogonManager, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecLogonManager>(this, id, out);
    }
    std::uint32_t status_update(std::int32_t) override { return 0; }
    std::uint32_t lock_request() override { return 0; }
    std::uint32_t unlock_request() override { return 0; }
    std::uint32_t logoff_request() override { return 0; }
    std::uint32_t cancel_request() override { return 0; }
    std::uint32_t status_callback(const char*) override { return 0; }

private:
    ~QuietLogonManager() override = default;
};

int fake_cardserver(const char* out) {
    const char* fd_text = std::getenv("VESK_CARDSERVER_FD");
    if (!fd_text) return 3;
    std::string message;
    char buf[64];
    ssize_t n;
    while ((n = ::read(std::atoi(fd_text), buf, sizeof buf)) > 0) message.append(buf, std::size_t(n));
    if (message.size() < 12) return 4;
    std::string magic = message.substr(0, 12);
    std::string lower = magic;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string report;
    if (lower == magic) {
        report = "register_lower=no_letter\n";
    } else {
        if (VeskInitialize(0)) return 5;
        register_session_manager_descriptor();
        Ref<IVeskSessionManager> sm;
        std::uint32_t rc = sComConnect(kSessionManagerName, &IVeskSessionManager::iid, sm.put_void());
        if (rc == 0) rc = sm->register_cardserver(lower.c_str(), "IOR:0100000000000000000000000000000000000000");
        report = "register_lower=" + std::to_string(rc) + "\n";
        sm.reset();
        VeskShutdown();
    }
    if (FILE* f = std::fopen(out, "a")) {
        std::fputs(report.c_str(), f);
        std::fclose(f);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (std::strcmp(argv[1], "fake-cardserver") == 0) return fake_cardserver(argv[2]);
    if (VeskInitialize(0) != 0) return 3;
    register_session_manager_descriptor();
    scom_bind_interface<ISecSession>();
    Ref<IVeskSessionManager> sm;
    if (std::uint32_t rc = sComConnect(argv[2], &IVeskSessionManager::iid, sm.put_void())) {
        std::printf("connect=%u\n", rc);
        return 4;
    }
    LibString text;
    std::uint32_t rc = 0;
    if (std::strcmp(argv[1], "create") == 0) {
        auto manager = Ref<ISecLogonManager>::adopt(new QuietLogonManager);
        LibString manager_text;
        if (sComObjectToString(manager.get(), &ISecLogonManager::iid, manager_text.put()) != 0) return 5;
        rc = sm->create_session(manager_text.c_str(), "logon2", text.put());
    } else {
        rc = sm->get_session(text.put());
    }
    std::printf("rc=%u text=%s\n", rc, text.c_str() ? text.c_str() : "(null)");
    if (rc == 0 && text.c_str() && *text.c_str()) {
        Ref<ISecSession> session;
        if (std::uint32_t c = sComConnect(text.c_str(), &ISecSession::iid, session.put_void())) {
            std::printf("session=%u\n", c);
        } else {
            std::uint16_t remain = 0;
            std::uint32_t pin = session->pin_remain(1, remain);
            std::printf("pin=%u remain=%u\n", pin, unsigned(remain));
        }
    }
    std::fflush(stdout);
    sm.reset();
    VeskShutdown();
    return 0;
}
