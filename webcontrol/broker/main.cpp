// kvbroker <absolute module path> <event folder>
//
// The signing control's broker for a sandboxed host: loads the control's
// module and calls its ExeCall export, which serves one SignInternal
// object for the control that started this program and returns once the
// control has released it. The module must be named by an absolute path,
// so that nothing on the search path is loaded in its place.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

using ExeCallFn = std::uint32_t (*)(void* window, void* instance, const char* command_line, int show);

struct LibraryCloser {
    void operator()(void* handle) const noexcept { ::dlclose(handle); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: kvbroker <absolute module path> <event folder>\n");
        return 2;
    }
    std::unique_ptr<void, LibraryCloser> module(::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL));
    if (!module) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "kvbroker: cannot load %s: %s\n", argv[1], why ? why : "unknown error");
        return 1;
    }
    auto entry = reinterpret_cast<ExeCallFn>(::dlsym(module.get(), "ExeCall"));
    if (!entry) {
        std::fprintf(stderr, "kvbroker: %s has no entry ExeCall\n", argv[1]);
        return 1;
    }
    const std::uint32_t rc = entry(nullptr, nullptr, argv[2], 1);
    if (rc) std::fprintf(stderr, "kvbroker: ExeCall ended with %u\n", rc);
    return rc ? 1 : 0;
}
