// The other processes of the card server program's tests:
//   qocard_peer_helper fake-cardserver
//       what the session manager starts in place of qocard (the machine
//       value "CardServer" names it): reads the one-time value from its pipe
//       as qocard does, registers with a value one digit off, and writes to
//       $QOCARD_FAKE_OUT whether its command line or environment hold the
//       value and what the registration answered.
//   qocard_peer_helper hang-sessman <ready file>
//       publishes a session manager whose start_cardserver never answers.
//   qocard_peer_helper [--nobody] call-server <ior> <result file>
//       get_reader_count on the card server: "<connect> <call>" codes.
//   qocard_peer_helper [--nobody] register <session manager ior> <result file>
//       register_cardserver with a made-up value: its code.
//   qocard_peer_helper [--nobody] own-server <session manager ior> <other ior> <result file>
//       start_cardserver for the caller's session, then the reader calls on
//       the other card server and on the own one: "<start> <same reference>
//       <other count> <other list> <other open> <own count>" codes.
//   qocard_peer_helper list-and-leave <result file>
//       lists the readers through the card manager (which keeps the card
//       server's reference) and ends without shutting the library down.
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/card/manager/session_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path + ".tmp") << text;
    std::rename((path + ".tmp").c_str(), path.c_str());
}

int fake_cardserver() {
    const char* out = std::getenv("QOCARD_FAKE_OUT");
    const char* fd_text = std::getenv("VESK_CARDSERVER_FD");
    if (!out || !fd_text) return 3;
    std::string message;
    char buf[64];
    ssize_t n;
    while ((n = ::read(std::atoi(fd_text), buf, sizeof buf)) > 0) message.append(buf, std::size_t(n));
    if (message.size() < 13) return 4;
    const std::string magic = message.substr(0, 12);
    const std::string cmdline = slurp("/proc/self/cmdline"), environ_text = slurp("/proc/self/environ");
    std::string wrong = magic;
    wrong[11] = wrong[11] == '0' ? '1' : '0';
    std::string report = "magic_length=" + std::to_string(magic.size()) + "\n";
    report += "in_cmdline=" + std::to_string(cmdline.find(magic) != std::string::npos) + "\n";
    report += "in_environ=" + std::to_string(environ_text.find(magic) != std::string::npos) + "\n";
    if (VeskInitialize(0)) return 5;
    register_session_manager_descriptor();
    sComMember<IVeskSessionManager> sm;
    std::uint32_t rc = sComConnect(kSessionManagerName, &IVeskSessionManager::iid, sm.put_void());
    if (rc == 0) rc = sm->register_cardserver(wrong.c_str(), "IOR:0100000000000000000000000000000000000000");
    report += "register_wrong=" + std::to_string(rc) + "\n";
    // Appended: each start attempt adds its report.
    std::ofstream(out, std::ios::app) << report;
    VeskShutdown();
    return 0;
}

class SilentSessionManager final : public IVeskSessionManager, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IVeskSessionManager>(this, id, out);
    }
    std::uint32_t create_session(const char*, const char*, char**) override { return E_NOT_IMPLEMENTED; }
    std::uint32_t get_session(char**) override { return E_NOT_IMPLEMENTED; }
    std::uint32_t start_cardserver(std::uint32_t, char**) override {
        for (;;) pause();
    }
    std::uint32_t register_cardserver(const char*, const char*) override { return E_ACCESS_DENIED; }

private:
    ~SilentSessionManager() override = default;
};

int hang_sessman(const std::string& ready) {
    if (VeskInitialize(0)) return 5;
    register_session_manager_descriptor();
    auto* sm = new SilentSessionManager;
    if (sComPublish(kSessionManagerName, kSComScopeMachine, &IVeskSessionManager::iid, sm)) return 6;
    write_file(ready, "ready\n");
    for (;;) pause();
}

int call_server(const std::string& ior, const std::string& result) {
    if (VeskInitialize(0)) return 5;
    bind_card_proxy_types();
    sComMember<ICardCardServer> server;
    std::uint32_t connect = sComConnect(ior.c_str(), &ICardCardServer::iid, server.put_void());
    std::uint16_t count = 0;
    std::uint32_t call = connect ? 0 : server->get_reader_count(count);
    write_file(result, std::to_string(connect) + " " + std::to_string(call) + "\n");
    server.reset();
    VeskShutdown();
    return 0;
}

int register_made_up(const std::string& ior, const std::string& result) {
    if (VeskInitialize(0)) return 5;
    register_session_manager_descriptor();
    sComMember<IVeskSessionManager> sm;
    std::uint32_t rc = sComConnect(ior.c_str(), &IVeskSessionManager::iid, sm.put_void());
    if (rc == 0) rc = sm->register_cardserver("0123456789AB", "IOR:0100000000000000000000000000000000000000");
    write_file(result, std::to_string(rc) + "\n");
    sm.reset();
    VeskShutdown();
    return 0;
}

int own_server(const std::string& sm_ior, const std::string& other_ior, const std::string& result) {
    if (VeskInitialize(0)) return 5;
    bind_card_proxy_types();
    register_session_manager_descriptor();
    std::string out;
    {
        sComMember<IVeskSessionManager> sm;
        std::uint32_t rc = sComConnect(sm_ior.c_str(), &IVeskSessionManager::iid, sm.put_void());
        LibString own;
        if (rc == 0) rc = sm->start_cardserver(0, own.put());
        out = std::to_string(rc) + " " + std::to_string(rc == 0 && other_ior == own.c_str());
        sComMember<ICardCardServer> other, mine;
        std::uint16_t count = 0;
        rc = sComConnect(other_ior.c_str(), &ICardCardServer::iid, other.put_void());
        out += " " + std::to_string(rc ? rc : other->get_reader_count(count));
        IBase* it = nullptr;
        std::uint32_t type = 0;
        LibString name;
        out += " " + std::to_string(rc ? rc : other->list_readers(&it, type, name.put()));
        if (it) it->release();
        sComMember<ICardReader> reader;
        out += " " + std::to_string(rc ? rc : other->open_reader("Soft A", 1, reader.put()));
        rc = own.c_str() && *own.c_str() ? sComConnect(own.c_str(), &ICardCardServer::iid, mine.put_void()) : 1;
        out += " " + std::to_string(rc ? rc : mine->get_reader_count(count)) + "\n";
    }
    write_file(result, out);
    VeskShutdown();
    return 0;
}

bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

// Lists the readers once and returns from main without VeskShutdown, as a
// program that forgets it would.
int list_and_leave(const char* result) {
    if (std::uint32_t rc = VeskInitialize(0)) return int(rc % 200) + 1;
    IBase* it = nullptr;
    std::uint32_t rc = 0;
    for (;;) {
        std::uint32_t type = 0;
        LibString name;
        rc = VeskListReaders(&it, &type, name.put());
        if (rc) break;
    }
    if (it) it->release();
    write_file(result, std::to_string(rc == 2 ? 0 : rc) + "\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--nobody") == 0) {
        if (!become_nobody()) return 65;
        --argc;
        ++argv;
    }
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "fake-cardserver") return fake_cardserver();
    if (mode == "hang-sessman" && argc == 3) return hang_sessman(argv[2]);
    if (mode == "call-server" && argc == 4) return call_server(argv[2], argv[3]);
    if (mode == "register" && argc == 4) return register_made_up(argv[2], argv[3]);
    if (mode == "own-server" && argc == 5) return own_server(argv[2], argv[3], argv[4]);
    if (mode == "list-and-leave" && argc == 3) return list_and_leave(argv[2]);
    return 64;
}
