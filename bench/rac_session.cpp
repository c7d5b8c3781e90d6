// A 60-second administration session on a manual clock: HELLO, an idle
// reply, one command, then idle replies. The server counts the requests
// and connections; the count is set beside the one the polling rule gives
// (5000 ms at the start, 500 ms for ten idle replies after a command, then
// 5000 ms; a command's result goes out at once with the next poll).
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent/rac/rac_session.h"
#include "bench/bench_util.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/model/host.h"
#include "testing/scripted_server.h"
#include "testing/tls_files.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

constexpr std::uint64_t kSessionMs = 60000;

bool set_value(const char* sub, const char* name, const std::string& v) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", sub, vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return false;
    vyx::CfgKeyPtr key(raw);
    return vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, v.c_str(), std::uint32_t(v.size() + 1)) == vyx::CfgOk;
}

// The user says yes to the session.
class YesHost final : public ui::IUiHost {
public:
    int run_modal(ui::Modal&) override { return ui::kIdCancel; }
    void post(const ui::Modal&, ui::CardEvent) override {}
    int message_box(const ui::MessageBoxRequest&) override { return ui::kIdYes; }
    int file_dialog(const ui::FileDialogRequest&, std::vector<std::string>*) override { return ui::kIdCancel; }
    void set_timer(ui::Page&, int, std::uint64_t) override {}
    void kill_timer(ui::Page&, int) override {}
    void begin_wait() override {}
    void end_wait() override {}
};

// An empty tree: the cadence does not depend on the readers.
class EmptyRoot final : public agent::rac::CRacObject {
public:
    const agent::rac::RacMember* get_member_table() const override {
        static const agent::rac::RacMember table[] = {{nullptr, nullptr, nullptr, nullptr}};
        return table;
    }
};

// The rule's count of requests for replies idle, one command, idle...:
// the HELLO, then one poll per step of the clock.
std::size_t rule_count() {
    std::size_t requests = 1; // HELLO
    std::uint64_t t = 0;
    std::uint32_t interval = 5000, countdown = 5;
    int reply = 0;
    while (t < kSessionMs) {
        ++requests;
        const bool command = reply++ == 1;
        if (command) {
            interval = 500, countdown = 10;
            continue; // the result goes out with the next poll at once
        }
        if (countdown > 0) --countdown;
        else interval = 5000;
        t += interval;
    }
    return requests;
}

} // namespace

int main() {
    char tmpl[] = "/tmp/bench_rac_session.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    ::setenv("VESK_ROOT", (dir / "root").c_str(), 1);
    if (VeskInitialize(0) != 0) return 1;
    std::string problem;
    if (!testing::make_server_certificates(dir, &problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    if (!set_value(nullptr, "CaFile", (dir / "ca.pem").string()) || !set_value(nullptr, "Version", "4.2.1") ||
        !set_value("AllowedAdminServers", "bench", "127.0.0.1"))
        return 1;
    int rc = 0;
    {
        testing::ScriptedServer server(
            dir, (dir / "server.pem").string(), (dir / "server.key").string(),
            {{"<r><VersionCheck>OK</VersionCheck></r>"}, {"<r><mode>idle</mode></r>"},
             {"<r><mode>run</mode><command>LIST</command><param1></param1></r>"}},
            {"<r><mode>idle</mode></r>"});
        if (server.port() == 0) return 1;
        YesHost host;
        ui::set_current_host(&host);
        std::uint64_t clock_ms = 0; // the session's clock: moved by its waits
        agent::rac::RacSession* self = nullptr;
        agent::rac::RacSession session(
            [&](std::uint32_t ms) {
                clock_ms += ms;
                if (clock_ms >= kSessionMs) self->stop();
            },
            [](agent::rac::IRacObject** out) {
                *out = new EmptyRoot;
                return 0u;
            });
        self = &session;
        session.HOST = u"127.0.0.1";
        session.PORT = std::uint32_t(server.port());
        session.LOCATION = u"rac";
        session.COOKIE = u"bench";
        if (session.run() != 0) rc = 1;
        ui::set_current_host(nullptr);
        const auto requests = server.requests();
        std::size_t bytes = 0;
        for (const auto& r : requests) bytes += r.body.size();
        bench::report("requests of a 60 s administration session", double(requests.size()), "requests",
                      "the polling rule", double(rule_count()), true);
        bench::report("bytes sent in a 60 s administration session", double(bytes), "bytes");
        bench::report("connections of one administration session", double(server.connections()), "connections");
    }
    VeskShutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
