// Loading veskgss for the IDUP functions.
#include "core/security/idup/gss_binding.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::idup {
namespace {

std::mutex g_bind_lock;
// Written once under g_bind_lock and never freed: the module stays loaded
// for the life of the process, so readers need no lock.
std::atomic<const GssFunctions*> g_functions{nullptr};

std::string machine_value(const char* sub, const char* name) {
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, "Qorvel", "Vesk", sub, 0) != vyx::CfgOk) return {};
    vyx::CfgKeyPtr holder(key);
    char buf[4097] = {};
    std::uint32_t n = sizeof buf - 1;
    if (vyx::CfgGetValue(key, name, vyx::CfgTypeString, 0, buf, &n) != vyx::CfgOk) return {};
    return std::string(buf, strnlen(buf, n));
}

// An absolute Module is taken as it is; a bare name is looked for in the
// install folder and may not leave it: as <name>.so, else under the file
// name of the suite's versioned libraries, lib<name>.so.1 (the default
// "veskgss" is libveskgss.so.1).
bool module_path(const std::string& name, std::string& path) {
    if (!name.empty() && name[0] == '/') {
        path = name;
        return name.find("..") == std::string::npos;
    }
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return false;
    std::string dir = machine_value(nullptr, "InstallDir");
    if (dir.empty() || dir[0] != '/') return false;
    path = dir + "/" + name + ".so";
    if (::access(path.c_str(), F_OK) != 0) {
        std::string versioned = dir + "/lib" + name + ".so.1";
        if (::access(versioned.c_str(), F_OK) == 0) path = std::move(versioned);
    }
    return true;
}

template <typename Fn>
bool look_up(void* module, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(::dlsym(module, name));
    if (out) return true;
    VESK_TRACE(TRC_ERROR, "VESK: Failed to locate VESKGSS function %s\n", name);
    return false;
}

} // namespace

const GssFunctions* gss_functions() noexcept { return g_functions.load(std::memory_order_acquire); }

std::uint32_t gss_bind() {
    if (gss_functions()) return 0;
    std::lock_guard<std::mutex> hold(g_bind_lock);
    if (gss_functions()) return 0;
    std::string name = machine_value("VESKGSS", "Module");
    if (name.empty()) name = "veskgss";
    std::string path;
    if (!module_path(name, path)) return VeskReportError(E_NOT_FOUND, "Failed to load %s", name.c_str());
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return VeskReportError(E_NOT_FOUND, "Failed to load %s", name.c_str());
    auto* f = new (std::nothrow) GssFunctions;
    if (!f) {
        ::dlclose(module);
        return VeskReportError(E_NO_MEMORY, "Failed to load %s", name.c_str());
    }
    f->module = module;
    if (!look_up(module, "gss_create_empty_oid_set", f->create_empty_oid_set) ||
        !look_up(module, "gss_add_oid_set_member", f->add_oid_set_member) ||
        !look_up(module, "gss_release_name", f->release_name) ||
        !look_up(module, "gss_release_buffer", f->release_buffer) ||
        !look_up(module, "gss_release_oid", f->release_oid) ||
        !look_up(module, "gss_export_name", f->export_name) ||
        !look_up(module, "gss_display_name", f->display_name)) {
        delete f;
        ::dlclose(module);
        return VeskReportError(E_NOT_FOUND, "Failed to use %s", name.c_str());
    }
    g_functions.store(f, std::memory_order_release);
    return 0;
}

} // namespace vesk::idup
