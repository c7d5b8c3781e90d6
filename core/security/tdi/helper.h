#pragma once
// What the parts of the TDI helper share while it runs: the UI service and
// the configuration (set by the run loop, or by tests), the process watcher,
// and the connection kinds that the TLS and remote-logon components add.
#include <cstdint>
#include <memory>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

namespace vesk::tdi {

class UiServiceImpl;
class CConfig;
class CProcMan;
class TConnection;
class ITdiDevice;

// The services in use, each with a reference of the caller's (null or
// empty when the helper does not run).
sComMember<UiServiceImpl> ui_service();
std::shared_ptr<CConfig> config();
VESK_EXPORT void set_ui_service(UiServiceImpl* service);
VESK_EXPORT void set_config(std::shared_ptr<CConfig> config);

// The one process watcher of the library.
CProcMan& process_manager();

// What a connection is made from (the fields of its creation event).
struct ConnectionArgs {
    ITdiDevice* device = nullptr;
    std::uint32_t protocol = 0;
    std::uint32_t context = 0;
    std::uint32_t session = 0;
    std::uint32_t pid = 0;
    std::uint32_t thread_id = 0;
    std::uint32_t address = 0; // first octet most significant
    std::uint16_t port = 0;
    std::uint32_t outgoing = 0;
};

// The connection kinds: an outgoing TLS client and the remote-logon
// protocol (both directions). A factory returns a new connection with one
// reference, or null; a kind without a factory makes no connection.
enum class ConnectionKind { tls_client, remote_logon };
using ConnectionFactory = TConnection* (*)(const ConnectionArgs& args);
// Sets (null: removes) the factory of a kind; the previous one.
VESK_EXPORT ConnectionFactory tdi_register_connection_kind(ConnectionKind kind, ConnectionFactory factory);
ConnectionFactory connection_kind(ConnectionKind kind);

} // namespace vesk::tdi
