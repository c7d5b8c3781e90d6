/*
 * Brings a systemd unit to the running state over the system bus. NtStartService checks the name,
 * has the manager load the unit to learn its object path, and reads ActiveState to decide whether
 * StartUnit is needed. It then polls that state until the unit is active or the time is up. Failed
 * bus calls pass through code_of, so callers see Windows codes. The clock is a parameter, which
 * lets the wait run without real time passing.
 */
#include "clientapi/service/service.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <systemd/sd-bus.h>
#include <thread>

#include "core/runtime/os/trace.h"
#include "platform/dbus/bus_refs.h"

namespace vesk::kvapi {

namespace {

constexpr const char* kManagerService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr std::uint64_t kWaitSeconds = 30;
constexpr std::uint32_t kPollMs = 1000;

using dbus::BusError;
using dbus::BusRef;
using dbus::BusText;
using dbus::Message;

// The characters systemd allows in a unit name, and a length it accepts.
bool unit_name_ok(std::string_view name) {
    // NtStartService adds the suffix before this check, so the 200 characters include ".service".
    if (name.empty() || name.size() > 200) return false;
    // std::isalnum is undefined for negative values other than EOF, which a plain char above 0x7F
    // can be; hence the cast.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr(":-_.\\@", c))) return false;
    // An empty name reaches this point as ".service" and is refused for its leading dot.
    return name.front() != '.' && name.front() != '-';
}

// The Windows code of a failed manager call.
std::uint32_t code_of(const sd_bus_error& e, int r) {
    if (sd_bus_error_has_name(&e, "org.freedesktop.systemd1.NoSuchUnit")) return kServiceDoesNotExist;
    // The tests of r catch a refusal that comes as a plain errno without one of these error names.
    // Whatever matches nothing here counts as an unavailable manager.
    if (sd_bus_error_has_name(&e, SD_BUS_ERROR_ACCESS_DENIED) ||
        sd_bus_error_has_name(&e, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) || r == -EACCES || r == -EPERM)
        return kServiceAccessDenied;
    return kServiceManagerUnavailable;
}

// The unit's ActiveState ("active", "activating", ...), or a code.
std::uint32_t active_state(sd_bus* bus, const char* path, std::string* state) {
    // `state` is written only on success, so after a nonzero code it still holds what it held
    // before.
    BusError err;
    BusText value;
    int r = sd_bus_get_property_string(bus, kManagerService, path, kUnit, "ActiveState", &err.e, &value.s);
    if (r < 0) return code_of(err.e, r);
    state->assign(value.s ? value.s : "");
    return 0;
}

} // namespace

ServiceClock real_service_clock() {
    // The steady clock does not follow changes of the system time, so setting the clock neither
    // cuts the wait short nor draws it out.
    return {[] {
                using namespace std::chrono;
                return std::uint64_t(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
            },
            [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

std::uint32_t NtStartService(const char* name) { return NtStartService(name, real_service_clock()); }

std::uint32_t NtStartService(const char* name, const ServiceClock& clock) {
    VESK_TRACE(TRC_DFLOW, "NtStartService: \"%s\"\n", name ? name : "");
    std::string unit = name ? name : "";
    // A dot anywhere counts as a suffix: "kvagent" becomes "kvagent.service", while "kv.agent" is
    // asked for as it stands.
    if (unit.find('.') == std::string::npos) unit += ".service";
    if (!unit_name_ok(unit)) {
        VESK_TRACE(TRC_ERROR, "NtStartService: OpenService error <%u>\n", kServiceInvalidName);
        return kServiceInvalidName;
    }
    BusRef bus;
    if (int r = sd_bus_open_system(&bus.b); r < 0) {
        VESK_TRACE(TRC_ERROR, "NtStartService: OpenSCManager error <%d>\n", -r);
        return kServiceManagerUnavailable;
    }
    // The unit's object, loaded when it was not (a unit the manager does
    // not know loads as "not-found").
    std::string path;
    {
        BusError err;
        Message reply;
        int r = sd_bus_call_method(bus.b, kManagerService, kManagerPath, kManager, "LoadUnit", &err.e, &reply.m, "s",
                                   unit.c_str());
        const char* p = nullptr;
        if (r >= 0) r = sd_bus_message_read(reply.m, "o", &p);
        if (r < 0 || !p) {
            std::uint32_t rc = code_of(err.e, r);
            VESK_TRACE(TRC_ERROR, "NtStartService: OpenService error <%u>\n", rc);
            return rc;
        }
        // `p` points into the reply message, so the path is copied before the reply goes out of
        // scope at the end of this block.
        path = p;
        BusError lerr;
        BusText load;
        // Only a LoadState that was read and says "not-found" ends the call here. If the property
        // cannot be read, the ActiveState query below decides.
        if (sd_bus_get_property_string(bus.b, kManagerService, path.c_str(), kUnit, "LoadState", &lerr.e, &load.s) >=
                0 &&
            load.s && std::strcmp(load.s, "not-found") == 0) {
            VESK_TRACE(TRC_ERROR, "NtStartService: OpenService error <%u>\n", kServiceDoesNotExist);
            return kServiceDoesNotExist;
        }
    }
    std::string state;
    if (std::uint32_t rc = active_state(bus.b, path.c_str(), &state)) {
        VESK_TRACE(TRC_ERROR, "NtStartService: QueryServiceStatus error <%u>\n", rc);
        return rc;
    }
    // A reloading unit is still up, so it needs neither a start nor a wait.
    if (state == "active" || state == "reloading") {
        VESK_TRACE(TRC_DFLOW, "NtStartService: Service already running\n");
        return 0;
    }
    if (state == "activating") {
        VESK_TRACE(TRC_DFLOW, "NtStartService: Service already starting\n");
    } else {
        // StartUnit answers once the job is queued, not once the unit is up, which is why the
        // polling follows. "replace" lets the job take the place of a conflicting one already
        // queued.
        BusError err;
        Message reply;
        int r = sd_bus_call_method(bus.b, kManagerService, kManagerPath, kManager, "StartUnit", &err.e, &reply.m, "ss",
                                   unit.c_str(), "replace");
        if (r < 0) {
            std::uint32_t rc = code_of(err.e, r);
            VESK_TRACE(TRC_ERROR, "NtStartService: Can't start service <%u>\n", rc);
            return rc;
        }
    }
    const std::uint64_t began = clock.now_seconds();
    // The state is looked at before the first pause, so a unit that is up at once costs no delay.
    // With pauses of exactly one second the looks fall at 0 to 29 seconds, and the thirtieth pause
    // ends the loop.
    do {
        if (std::uint32_t rc = active_state(bus.b, path.c_str(), &state)) {
            VESK_TRACE(TRC_ERROR, "NtStartService: QueryServiceStatus error <%u>\n", rc);
            return rc;
        }
        if (state == "active") {
            VESK_TRACE(TRC_DFLOW, "NtStartService: NtStartService done OK\n");
            return 0;
        }
        clock.sleep_ms(kPollMs);
    } while (clock.now_seconds() - began < kWaitSeconds);
    VESK_TRACE(TRC_ERROR, "NtStartService: timeout\n");
    return kServiceWaitTimeout;
}

} // namespace vesk::kvapi
