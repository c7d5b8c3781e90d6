#include "core/pkcs11/install/nss_library.h"

#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::pkcs11_install {

namespace {

// NSS_INIT_OPTIMIZESPACE: read-write, databases made when missing.
constexpr std::uint32_t kNssInitFlags = 0x20;

// Where distributions put the library (64-bit only).
constexpr const char* kSystemLocations[] = {
    "/usr/lib/x86_64-linux-gnu/libnss3.so",
    "/usr/lib64/libnss3.so",
    "/usr/lib/libnss3.so",
};

bool regular_file(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

template <typename Fn>
bool look_up(void* handle, const char* name, Fn& out) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) return false;
    out = reinterpret_cast<Fn>(symbol);
    return true;
}

} // namespace

std::string nss_library_path() {
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, "Qorvel", "Vesk", nullptr, 0) == vyx::CfgOk) {
        vyx::CfgKeyPtr holder(key);
        char buf[4097] = {};
        std::uint32_t n = sizeof buf - 1;
        std::uint32_t rc = vyx::CfgGetValue(key, "NssLibrary", vyx::CfgTypeString, 0, buf, &n);
        if (rc != vyx::CfgNotFound) {
            if (rc != vyx::CfgOk || buf[0] != '/') {
                VESK_TRACE(TRC_ERROR, "VESK_CORE:: NssLibrary setting refused: not an absolute path string\n");
                return "";
            }
            return std::string(buf, strnlen(buf, n));
        }
    }
    for (const char* candidate : kSystemLocations)
        if (regular_file(candidate)) return candidate;
    return "";
}

void NssLibrary::Closer::operator()(void* handle) const noexcept { ::dlclose(handle); }

std::uint32_t NssLibrary::load() {
    unload();
    std::string path = nss_library_path();
    if (!path.empty()) handle_.reset(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle_) return VeskReportError(E_NOT_INSTALLED, "Failed to load nss3.dll");
    void* h = handle_.get();
    if (!look_up(h, "NSS_Initialize", fns_.initialize) || !look_up(h, "NSS_Shutdown", fns_.shutdown) ||
        !look_up(h, "SECMOD_FindModule", fns_.find_module) ||
        !look_up(h, "SECMOD_AddNewModule", fns_.add_new_module) ||
        !look_up(h, "SECMOD_DestroyModule", fns_.destroy_module)) {
        unload();
        return VeskReportError(E_NOT_INSTALLED, "Failed to use nss3.dll");
    }
    return 0;
}

void NssLibrary::unload() {
    fns_ = NssFunctions{};
    handle_.reset();
}

NssSession::~NssSession() {
    if (open_ && nss_.functions().shutdown() != 0) nss_.set_stuck();
}

std::uint32_t NssSession::open(const std::string& profile) {
    std::string config = "sql:" + profile;
    if (nss_.functions().initialize(config.c_str(), "", "", "secmod.db", kNssInitFlags) != 0)
        return VeskReportError(E_NOT_INSTALLED, "Failed to init nss3.dll");
    open_ = true;
    return 0;
}

std::uint32_t NssSession::close() {
    if (!open_) return 0;
    open_ = false;
    if (nss_.functions().shutdown() != 0) {
        nss_.set_stuck();
        return VeskReportError(E_NOT_INSTALLED, "Failed to shutdown nss3.dll");
    }
    return 0;
}

} // namespace vesk::pkcs11_install
