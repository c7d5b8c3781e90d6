// broker_client_helper <uid>: becomes that user (when it differs), connects
// to the broker by its published name and writes one value of the table
// (LocalCardLogon = 1); prints the call's result. Exit 0 when the call was
// made, 2 when the broker could not be reached, 64 on bad use.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "adminbroker/qoadmbrk_iface.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    const uid_t uid = uid_t(std::atoi(argv[1]));
    if (uid != ::getuid() && (::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0)) return 64;
    if (VeskInitialize(0)) return 2;
    register_admin_broker_interface();
    IQOAdmBrk* broker = nullptr;
    if (sComConnect(kAdminBrokerName, &IQOAdmBrk::iid, reinterpret_cast<void**>(&broker)) || !broker) return 2;
    const std::uint8_t one[4] = {1, 0, 0, 0};
    std::uint32_t rc = broker->RgWriteValue(u"SOFTWARE\\Policies\\Qorvel\\Logon", u"LocalCardLogon", 4, one, 4);
    broker->release();
    std::printf("%u\n", rc);
    std::fflush(stdout);
    VeskShutdown();
    return 0;
}
