// qoadmbrk: the administration broker daemon (root). Publishes the broker
// object under "QoAdmBrk" in the machine scope, serves it to every user and
// runs until SIGTERM or SIGINT; with --foreground it is the same (systemd
// keeps it in the foreground either way).
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <syslog.h>

#include "adminbroker/server.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;

int main() {
    // The signals that end the daemon are taken by sigwait below, in every
    // thread the library starts from here on.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::openlog("qoadmbrk", LOG_PID, LOG_AUTHPRIV);
    if (std::uint32_t rc = VeskInitialize(0)) {
        std::fprintf(stderr, "qoadmbrk: the core library did not start <%u>\n", rc);
        return 1;
    }
    register_admin_broker_interface();
    auto broker = Ref<adminbroker::CQOAdmBrk>::adopt(new adminbroker::CQOAdmBrk());
    IBase* object = static_cast<IQOAdmBrk*>(broker.get());
    if (std::uint32_t rc = sComPublish(kAdminBrokerName, kSComScopeMachine, &IQOAdmBrk::iid, object)) {
        std::fprintf(stderr, "qoadmbrk: cannot publish <%u> %s\n", rc, VeskGetErrorDesc());
        VeskShutdown();
        return 2;
    }
    if (std::uint32_t rc = sComAllowUser(object, kSComEveryone)) {
        std::fprintf(stderr, "qoadmbrk: cannot serve every user <%u>\n", rc);
        (void)sComUnpublish(kAdminBrokerName, object);
        VeskShutdown();
        return 3;
    }
    syslog(LOG_NOTICE, "qoadmbrk: serving");
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    (void)sComUnpublish(kAdminBrokerName, object);
    VeskShutdown();
    return 0;
}
