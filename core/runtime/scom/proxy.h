#pragma once
// The generic proxy: one object class for every remote interface. Its table
// has 1024 slots: query_interface, add_ref, release, then entry points for
// slots 3 to 1023 (generated in one assembler loop, 16 bytes apart) that hand
// their slot number and argument registers to sComProxy::invoke, which
// marshals by the interface descriptor. An interface with more than 1021
// methods gets no proxy.
#include <cstdint>

#include "core/runtime/scom/scom.h"

namespace vesk {

class sComIpcProto;
struct sComProxy;

inline constexpr unsigned kSComProxySlots = 1024;

// Made with count 1 over the connection (which it holds, counted); 104 for
// an interface with more methods than the table has slots.
[[nodiscard]] std::uint32_t scom_proxy_create(sComIpcProto* conn, const sComObjectRef& ref,
                                              const sComInterfaceDesc* desc, sComProxy** out);
// Destroys a proxy that was never handed out (no remote release).
void scom_proxy_destroy_unused(sComProxy* proxy);
IBase* scom_proxy_interface(sComProxy* proxy);
std::uint32_t* scom_proxy_counter(sComProxy* proxy);
void scom_proxy_add_ref(sComProxy* proxy);
// Under the connection's lock.
void scom_proxy_set_cookie(sComProxy* proxy, std::uint32_t cookie);
const sComInterfaceDesc* scom_proxy_descriptor(sComProxy* proxy);
// Takes desc when the proxy's interface is one of its bases.
void scom_proxy_upgrade(sComProxy* proxy, const sComInterfaceDesc* desc);
// Remote add_ref with the proxy's cookie: a failure to send, to read the
// reply, or the exporter's refusal.
[[nodiscard]] std::uint32_t scom_proxy_remote_add_ref(sComProxy* proxy);
// {5, id}, not waited for.
[[nodiscard]] std::uint32_t scom_proxy_send_ack(sComIpcProto* conn, std::uint32_t request_id);

} // namespace vesk
