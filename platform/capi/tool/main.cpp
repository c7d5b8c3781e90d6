// vesk-capi: the provider entries of the machine hive.
//
//   vesk-capi register-defaults [capi_soft.so]   both software-provider names
//   vesk-capi register <module>                  the module's DllRegisterServer
//   vesk-capi unregister <module>                the module's DllUnregisterServer
//   vesk-capi list                               name, type and image of each
//
// Writing needs root (the entries are in the machine hive). A module is
// loaded only from an absolute path that no one but root can change, since
// loading it runs its code.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <dlfcn.h>
#include <unistd.h>

#include "core/runtime/os/paths.h"
#include "platform/capi/host/provider.h"
#include "platform/capi/host/registration.h"

using namespace vesk::capi;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vesk-capi register-defaults [capi_soft.so]\n"
                 "       vesk-capi register <module>\n"
                 "       vesk-capi unregister <module>\n"
                 "       vesk-capi list\n");
    return 2;
}

bool root_only() {
    if (::geteuid() == 0) return true;
    std::fprintf(stderr, "vesk-capi: the provider entries are in the machine hive; run as root\n");
    return false;
}

bool trusted(const char* module) {
    if (module[0] != '/') {
        std::fprintf(stderr, "vesk-capi: %s: the module must be named by an absolute path\n", module);
        return false;
    }
    if (!vesk::paths::trusted_module_path(module)) {
        std::fprintf(stderr, "vesk-capi: %s: refused: not a regular file that only root can change\n", module);
        return false;
    }
    return true;
}

int call_entry(const char* module, const char* entry) {
    if (!root_only() || !trusted(module)) return 1;
    void* dl = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        std::fprintf(stderr, "vesk-capi: %s: %s\n", module, ::dlerror());
        return 1;
    }
    auto fn = reinterpret_cast<DllRegisterServer_fn>(::dlsym(dl, entry));
    if (!fn) {
        std::fprintf(stderr, "vesk-capi: %s has no %s\n", module, entry);
        return 1;
    }
    HRESULT hr = fn();
    // The module stays loaded: its unload may still need the host.
    if (hr != S_OK) {
        std::fprintf(stderr, "vesk-capi: %s: %s failed: 0x%08X\n", module, entry, unsigned(hr));
        return 1;
    }
    return 0;
}

int register_defaults(const char* module) {
    if (!root_only() || !trusted(module)) return 1;
    struct {
        const char* name;
        DWORD type;
    } const defaults[] = {{kEnhancedAesProvider, PROV_RSA_AES}, {kEnhancedProvider, PROV_RSA_FULL}};
    for (const auto& d : defaults) {
        DWORD e = register_provider(d.name, module, d.type, false);
        if (!e) e = set_default_provider(d.type, d.name);
        if (e) {
            std::fprintf(stderr, "vesk-capi: cannot register %s: error %u\n", d.name, unsigned(e));
            for (const auto& u : defaults) (void)unregister_provider(u.name);
            return 1;
        }
    }
    return 0;
}

int list() {
    std::vector<ProviderEntry> entries;
    if (DWORD e = list_providers(&entries)) {
        std::fprintf(stderr, "vesk-capi: cannot read the provider entries: error %u\n", unsigned(e));
        return 1;
    }
    for (const auto& p : entries) std::printf("%s\t%u\t%s\n", p.name.c_str(), unsigned(p.type), p.image.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "register-defaults" && argc <= 3) return register_defaults(argc == 3 ? argv[2] : VESK_CAPI_SOFT_DEFAULT);
    if (cmd == "register" && argc == 3) return call_entry(argv[2], "DllRegisterServer");
    if (cmd == "unregister" && argc == 3) return call_entry(argv[2], "DllUnregisterServer");
    if (cmd == "list" && argc == 2) return list();
    return usage();
}
