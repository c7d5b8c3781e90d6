#include "clientapi/broker_client/admin_broker_client.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "adminbroker/qoadmbrk_iface.h"
#include "clientapi/service/service.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"

namespace vesk::kvapi {

namespace {

constexpr const char* kBrokerUnit = "qoadmbrk";
// How long a started broker may take to publish itself.
constexpr auto kPublishWait = std::chrono::seconds(10);

std::u16string terminated(std::u16string_view s) { return std::u16string(s); }

Ref<IQOAdmBrk> try_connect() {
    static std::once_flag registered;
    std::call_once(registered, [] { register_admin_broker_interface(); });
    Ref<IQOAdmBrk> broker;
    if (sComConnect(kAdminBrokerName, &IQOAdmBrk::iid, broker.put_void()) != 0) broker.reset();
    return broker;
}

// The broker, asking the system manager to start it when it is not there;
// null when it cannot be had. A new connection for every operation: the
// broker decides each call on its own.
Ref<IQOAdmBrk> connect_broker() {
    if (Ref<IQOAdmBrk> b = try_connect()) return b;
    if (NtStartService(kBrokerUnit) != 0) return {};
    const auto until = std::chrono::steady_clock::now() + kPublishWait;
    while (std::chrono::steady_clock::now() < until) {
        if (Ref<IQOAdmBrk> b = try_connect()) return b;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

bool is_root() { return ::geteuid() == 0; }

// The configuration type of a registry type; nullopt for one it has not.
std::optional<std::uint32_t> cfg_type(std::uint32_t reg_type) {
    switch (reg_type) {
    case 1: return vyx::CfgTypeString;
    case 2: return vyx::CfgTypeExpandString;
    case 3: return vyx::CfgTypeBinary;
    case 4: return vyx::CfgTypeDword;
    default: return std::nullopt;
    }
}

// The key of a machine path ("SOFTWARE\\..."), as the configuration
// routines take it: below Software.
std::uint32_t open_directly(const std::string& path, std::uint32_t flags, vyx::CfgKeyPtr* out) {
    const std::size_t sep = path.find('\\');
    if (sep == std::string::npos) return kBrokerFail;
    vyx::CfgKey key = nullptr;
    if (std::uint32_t rc = vyx::CfgOpenKey(&key, nullptr, nullptr, path.c_str() + sep + 1, flags)) {
        (void)vyx::CfgCloseKey(key, 0);
        return rc;
    }
    out->reset(key);
    return 0;
}

std::uint32_t write_directly(std::u16string_view path, std::u16string_view var, std::uint32_t type,
                             std::span<const std::uint8_t> data) {
    auto p = vyx::WideToUtf8(path), v = vyx::WideToUtf8(var);
    auto t = cfg_type(type);
    if (!p || !v || !t) return kBrokerFail;
    vyx::CfgKeyPtr key;
    if (std::uint32_t rc = open_directly(*p, vyx::CfgFlagWrite | vyx::CfgFlagCreate, &key)) return rc;
    return vyx::CfgSetValue(key.get(), v->c_str(), *t, 0, 0, data.data(), std::uint32_t(data.size()));
}

std::uint32_t delete_directly(std::u16string_view path, std::u16string_view var) {
    auto p = vyx::WideToUtf8(path), v = vyx::WideToUtf8(var);
    if (!p || !v) return kBrokerFail;
    vyx::CfgKeyPtr key;
    if (std::uint32_t rc = open_directly(*p, vyx::CfgFlagWrite, &key)) return rc;
    // Deleting a missing value would take a subkey of that name instead.
    std::uint32_t type = 0, size = 0;
    if (vyx::CfgQueryValue(key.get(), v->c_str(), &type, nullptr, &size) != vyx::CfgOk || type == vyx::CfgTypeKey)
        return vyx::CfgNotFound;
    return vyx::CfgSetValue(key.get(), v->c_str(), type, 0, 0, nullptr, 0);
}

} // namespace

CAdmBrk& CAdmBrk::GetInstance() {
    static CAdmBrk holder;
    return holder;
}

std::uint32_t CAdmBrk::RequestElevation() {
    VESK_TRACE(TRC_FLOW, "CAdmBrk::RequestElevation: Trying to elevate.\n");
    const bool broker = static_cast<bool>(connect_broker());
    VESK_TRACE(TRC_FLOW, "CAdmBrk::RequestElevation: Elevation attempt returned without error. m_object state: %d\n",
               broker ? 1 : 0);
    return broker || is_root() ? 0 : kBrokerFail;
}

std::uint32_t CAdmBrk::StartQoAgent() {
    if (Ref<IQOAdmBrk> b = connect_broker()) {
        std::uint32_t rc = b->StartQoAgent();
        if (rc) VESK_TRACE(TRC_VERBOSE, "CAadmBrk:StartQoAgent failed (through the broker).\n");
        return rc;
    }
    std::uint32_t rc = NtStartService("kvagent");
    if (rc) VESK_TRACE(TRC_VERBOSE, "CAadmBrk:StartQoAgent failed (without a broker).\n");
    return rc;
}

std::uint32_t CAdmBrk::RgWriteValue(std::u16string_view path, std::u16string_view var, std::uint32_t type,
                                    std::span<const std::uint8_t> data) {
    if (Ref<IQOAdmBrk> b = connect_broker()) {
        const std::u16string p = terminated(path), v = terminated(var);
        return b->RgWriteValue(p.c_str(), v.c_str(), type, data.data(), std::uint32_t(data.size()));
    }
    if (!is_root()) return kBrokerAccessDenied;
    return write_directly(path, var, type, data);
}

std::uint32_t CAdmBrk::RgDeleteValue(std::u16string_view path, std::u16string_view var) {
    if (Ref<IQOAdmBrk> b = connect_broker()) {
        const std::u16string p = terminated(path), v = terminated(var);
        return b->RgDeleteValue(p.c_str(), v.c_str());
    }
    if (!is_root()) return kBrokerAccessDenied;
    return delete_directly(path, var);
}

std::uint32_t CAdmBrk::AddTrustedCertificate(std::u16string_view store, ICertCertificate* cert) {
    if (!cert) return kBrokerFail;
    if (Ref<IQOAdmBrk> b = connect_broker()) {
        Buffer der;
        if (std::uint32_t rc = cert->encode(der)) return rc;
        const std::u16string s = terminated(store);
        std::uint32_t rc = b->AddTrustedCertificate(s.c_str(), der.data, std::uint32_t(der.size));
        if (rc) VESK_TRACE(TRC_VERBOSE, "CAdmBrk::AddTrustedCertificate failed.(\n");
        return rc;
    }
    if (!is_root()) return kBrokerAccessDenied;
    auto name = vyx::WideToUtf8(store);
    if (!name) return kBrokerFail;
    Ref<ICertCertificateStore> s;
    if (std::uint32_t rc = VeskOpenCertificateStore(name->c_str(), s.put())) return rc;
    return s->add(cert, InfoAttrList{});
}

} // namespace vesk::kvapi
