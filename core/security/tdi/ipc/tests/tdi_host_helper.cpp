// tdi_host_helper
// The host service of the TDI helper for the tests: registers the libssl
// engine and a connection kind that reports every error event of its
// connection (standing in for the TLS kind), runs VeskTdiHelpRun, and calls
// VeskTdiHelpStop on SIGTERM. Its exit code is VeskTdiHelpRun's result.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/security/tdi/connection.h"
#include "core/security/tdi/run.h"
#include "core/security/tls/ssl_facade.h"
#include "platform/sslengine/openssl_engine.h"

namespace {

using namespace vesk;
using namespace vesk::tdi;

class ReportingConnection final : public TConnection {
public:
    explicit ReportingConnection(const ConnectionArgs& a) : TConnection(a) {}
    static TConnection* make(const ConnectionArgs& a) { return new ReportingConnection(a); }
    std::uint32_t on_cred_callback(ISecCredentials*, std::uint32_t) override { return 0; }
    void card_in_notify(const std::string&) override {}
    void card_out_notify() override {}
    void process_event(IEvent* event) override {
        if (event->get_error_code() != 0 || !event->get_error_message().empty()) (void)report_error(event);
        if (event->get_type() == kEvClose) close();
    }

private:
    ~ReportingConnection() override {}
};

} // namespace

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) (void)VeskTdiHelpStop();
    }).detach();
    ISslEngine* engine = nullptr;
    if (VeskCreateOpenSslEngine(&engine) != 0) return 90;
    (void)VeskRegisterSSLEngine(engine);
    engine->release();
    (void)tdi_register_connection_kind(ConnectionKind::tls_client, &ReportingConnection::make);
    const std::int32_t rc = VeskTdiHelpRun();
    std::fprintf(stderr, "tdi_host_helper: VeskTdiHelpRun returned %d\n", int(rc));
    std::fflush(stderr);
    ::_exit(rc > 255 ? 254 : int(rc));
}
