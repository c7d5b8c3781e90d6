// VeskInitialize / VeskShutdown: the counted start-up of the library and the
// loading of the plug-in modules named in the machine hive.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/random.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/context.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"

namespace vesk {
namespace {

constexpr std::uint32_t kMaxValue = 260;

// Serialises start-up and shutdown work (not the count's fast path): a
// second thread's first VeskInitialize waits until the first one is done.
std::mutex g_start_lock;
// The start count; changed under g_start_lock, read without it.
std::atomic<std::int32_t> g_count{0};

// A registry string value (plain, multi or expandable; NULs of a
// multi-string become commas); empty when missing or unreadable.
std::string read_value(vyx::CfgKey key, const char* name) {
    char buf[kMaxValue + 1] = {};
    std::uint32_t type = 0, size = kMaxValue;
    if (vyx::CfgQueryValue(key, name, &type, buf, &size) != vyx::CfgOk) return {};
    if (type != vyx::CfgTypeString && type != vyx::CfgTypeExpandString) return {};
    if (size > kMaxValue) size = kMaxValue;
    while (size > 0 && buf[size - 1] == '\0') --size;
    std::string v(buf, size);
    for (char& ch : v)
        if (ch == '\0') ch = ',';
    return v;
}

// Module names are plain file names: nothing that walks out of the folder.
bool plain_module_name(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

void load_module(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name + ".so";
    if (!plain_module_name(name) || dir.empty() || dir[0] != '/') {
        VESK_TRACE(TRC_ERROR, "VESK: VeskInitialize: Failed to load module %s\n", path.c_str());
        return;
    }
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        VESK_TRACE(TRC_ERROR, "VESK: VeskInitialize: Failed to load module %s\n", path.c_str());
        return;
    }
    using InitFn = std::int32_t (*)();
    auto init = reinterpret_cast<InitFn>(::dlsym(module, "VeskInitModule"));
    if (!init) {
        // Left loaded, as a module that cannot be started is not unloaded.
        VESK_TRACE(TRC_ERROR, "VESK: Failed to use module %s\n", path.c_str());
        return;
    }
    if (init() != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to init module %s\n", path.c_str());
        ::dlclose(module);
    }
}

void load_modules() {
    std::string dir, list;
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, "Qorvel", "Vesk", nullptr, 0) == vyx::CfgOk) {
        vyx::CfgKeyPtr k(key);
        dir = read_value(key, "InstallDir");
        list = read_value(key, "Modules");
    }
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find_first_of(", ", at);
        if (end == std::string::npos) end = list.size();
        if (end > at) load_module(dir, list.substr(at, end - at));
        at = end + 1;
    }
}

// A process that ends without its last VeskShutdown still has the listen
// thread serving calls; it is joined here, before the library's static
// objects are destroyed (handlers run in reverse order of registration, and
// this one is registered after the load-time objects exist).
void stop_scom_at_exit() {
    if (scom_context()) (void)sComShutdown();
}

std::uint32_t start(std::int32_t flags) {
    std::uint32_t scom_flags = 0;
    if (flags & kVeskInitThreadBoundStubs) scom_flags |= sComGlobalContext::kFlagThreadBoundStubs;
    if (flags & kVeskInitNoNesting) scom_flags |= sComGlobalContext::kFlagNoNesting;
    if (flags & kVeskInitServingThreads) scom_flags |= sComGlobalContext::kFlagListenQueues;
    if (std::uint32_t rc = sComInitializeWithFlags(scom_flags)) return rc;
    // sComConnect steps out of the caller's impersonation to retry a name.
    scom_set_impersonation_hooks(&kISecCredentialsIid, &VeskGetCurrentImpersonate, &VeskRevertToSelf,
                                 &VeskImpersonate);
    if (!(flags & kVeskInitNoListener)) {
        if (std::uint32_t rc = sComListen(1)) return rc;
    }
    if (std::uint32_t rc = sComRegisterContext(kVeskErrorContextType, error_context())) return rc;
    if (flags & kVeskInitSecurityContext) {
        if (std::uint32_t rc = sComRegisterContext(kVeskSecurityContextType, security_context())) return rc;
    }
    load_modules();
    return 0;
}

} // namespace

std::int32_t start_count() noexcept { return g_count.load(); }

} // namespace vesk

using namespace vesk;

std::uint32_t VeskInitialize(std::int32_t flags) {
    std::lock_guard g(g_start_lock);
    if (g_count.load() > 0) {
        g_count.fetch_add(1);
        return 0;
    }
    std::uint32_t rc = start(flags);
    // A failed first start is not counted, so the next call tries again;
    // its half-done work is not undone.
    if (rc == 0) g_count.store(1);
    static const bool exit_handler = std::atexit(stop_scom_at_exit) == 0;
    (void)exit_handler;
    return rc;
}

void VeskShutdown() {
    std::lock_guard g(g_start_lock);
    // A shutdown without a start does nothing; it must not swallow a later
    // start.
    if (g_count.load() <= 0) return;
    if (g_count.fetch_sub(1) != 1) return;
    VeskExitCardServer();
    (void)sComShutdown();
    scom_set_impersonation_hooks(nullptr, nullptr, nullptr, nullptr);
    (void)sComUnregisterContext(kVeskErrorContextType);
    (void)sComUnregisterContext(kVeskSecurityContextType);
    // A process that never used the pool has nothing of its own to fold
    // back; its save would be a synced registry write, which also drops
    // every other process's registry cache.
    if (vyx::RndPoolLoaded()) (void)vyx::RndSaveState(nullptr);
}
