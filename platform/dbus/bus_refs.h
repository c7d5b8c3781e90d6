#pragma once
// Owners of the sd-bus objects a caller of the system bus holds: each frees
// what it holds when it goes away.
#include <cstdlib>
#include <systemd/sd-bus.h>

namespace vesk::dbus {

struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&e); }
};
struct Message {
    sd_bus_message* m = nullptr;
    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { sd_bus_message_unref(m); }
};
struct BusRef {
    sd_bus* b = nullptr;
    BusRef() = default;
    BusRef(const BusRef&) = delete;
    BusRef& operator=(const BusRef&) = delete;
    ~BusRef() { sd_bus_flush_close_unref(b); }
};
// A string sd-bus handed out with malloc.
struct BusText {
    char* s = nullptr;
    BusText() = default;
    BusText(const BusText&) = delete;
    BusText& operator=(const BusText&) = delete;
    ~BusText() { std::free(s); }
};

} // namespace vesk::dbus
