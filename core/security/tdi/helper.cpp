// The TDI helper's shared services and connection kinds.
#include "core/security/tdi/helper.h"

#include <mutex>

#include "core/security/tdi/config.h"
#include "core/security/tdi/process.h"
#include "core/security/tdi/ui_service.h"

namespace vesk::tdi {
namespace {

std::mutex g_lock; // guards the services and the kinds
sComMember<UiServiceImpl> g_ui;
std::shared_ptr<CConfig> g_config;
ConnectionFactory g_kinds[2] = {};

} // namespace

sComMember<UiServiceImpl> ui_service() {
    std::lock_guard g(g_lock);
    return g_ui;
}

std::shared_ptr<CConfig> config() {
    std::lock_guard g(g_lock);
    return g_config;
}

void set_ui_service(UiServiceImpl* service) {
    sComMember<UiServiceImpl> old;
    {
        std::lock_guard g(g_lock);
        old = std::move(g_ui);
        g_ui = service;
    }
}

void set_config(std::shared_ptr<CConfig> c) {
    std::shared_ptr<CConfig> old;
    {
        std::lock_guard g(g_lock);
        old = std::move(g_config);
        g_config = std::move(c);
    }
}

CProcMan& process_manager() {
    static CProcMan manager;
    return manager;
}

ConnectionFactory tdi_register_connection_kind(ConnectionKind kind, ConnectionFactory factory) {
    std::lock_guard g(g_lock);
    ConnectionFactory& slot = g_kinds[kind == ConnectionKind::tls_client ? 0 : 1];
    return std::exchange(slot, factory);
}

ConnectionFactory connection_kind(ConnectionKind kind) {
    std::lock_guard g(g_lock);
    return g_kinds[kind == ConnectionKind::tls_client ? 0 : 1];
}

} // namespace vesk::tdi
