/*
 * Decides whether a broker method may run by asking polkit, over the system bus, about the process
 * that called. The method's name becomes a polkit action, which is sent with the caller's pid,
 * start time and uid. A failure at any step ends as a refusal, so only an explicit yes gives
 * kAuthorized.
 */
#include "adminbroker/authority.h"

#include <systemd/sd-bus.h>

#include "core/runtime/os/trace.h"
#include "platform/dbus/bus_refs.h"

namespace vesk::adminbroker {

namespace {

constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthority = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;
// Room for the user to answer the authentication prompt.
constexpr std::uint64_t kPromptMicroseconds = 300ull * 1000 * 1000;

} // namespace

std::string action_of(const char* method) { return std::string("org.qorvel.adminbroker.") + (method ? method : ""); }

std::uint32_t CheckCallerAuthorization(const Caller& caller, const std::string& action) {
    using namespace vesk::dbus;
    // A default Caller fails here, so an identity that could not be read is refused before the bus
    // is opened. The start time is required because a pid alone may be reused by a later process.
    if (caller.pid == 0 || caller.start_time == 0 || caller.uid == 0xFFFFFFFFu) {
        VESK_TRACE(TRC_ERROR, "QOADMBRK: caller not known, %s refused\n", action.c_str());
        return kAccessDenied;
    }
    BusRef bus;
    if (int r = sd_bus_open_system(&bus.b); r < 0) {
        VESK_TRACE(TRC_ERROR, "QOADMBRK: no system bus <%d>, %s refused\n", -r, action.c_str());
        return kAccessDenied;
    }
    Message call;
    int r = sd_bus_message_new_method_call(bus.b, &call.m, kPolkit, kAuthorityPath, kAuthority, "CheckAuthorization");
    // The 3 counts the entries of the subject's dictionary and must follow any change to them; the
    // 0 is an empty details dictionary.
    if (r >= 0)
        r = sd_bus_message_append(call.m, "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u", caller.pid, "start-time",
                                  "t", caller.start_time, "uid", "i", std::int32_t(caller.uid), action.c_str(), 0,
                                  kAllowUserInteraction, "");
    BusError err;
    Message reply;
    // Each step runs only while r is not negative, so the first error reaches the single check
    // below.
    if (r >= 0) r = sd_bus_call(bus.b, call.m, kPromptMicroseconds, &err.e, &reply.m);
    int authorized = 0, challenge = 0;
    if (r >= 0) r = sd_bus_message_enter_container(reply.m, 'r', "bba{ss}");
    if (r >= 0) r = sd_bus_message_read(reply.m, "bb", &authorized, &challenge);
    if (r < 0) {
        VESK_TRACE(TRC_ERROR, "QOADMBRK: polkit not asked for %s <%d> %s\n", action.c_str(), -r,
                   err.e.name ? err.e.name : "");
        return kAccessDenied;
    }
    // A challenge without authorisation is still a refusal.
    return authorized ? kAuthorized : kAccessDenied;
}

} // namespace vesk::adminbroker
