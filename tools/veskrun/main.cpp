// veskrun <absolute library path> <entry> [argument...]
//
// Loads the library and calls
//   void entry(void* window, void* instance, const char* command_line, int show)
// with no window or instance, the remaining arguments joined by blanks as the
// command line, and show flag 1. The library must be named by an absolute
// path, so that nothing on the search path is loaded in its place.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <dlfcn.h>

namespace {

using Entry = void (*)(void* window, void* instance, const char* command_line, int show);

struct LibraryCloser {
    void operator()(void* handle) const noexcept { ::dlclose(handle); }
};
using LibraryPtr = std::unique_ptr<void, LibraryCloser>;

constexpr int kShowNormal = 1;

int usage() {
    std::fprintf(stderr, "usage: veskrun <absolute library path> <entry> [argument...]\n");
    return 2;
}

bool valid_entry_name(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                  (p != name && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const char* library = argv[1];
    const char* entry_name = argv[2];
    if (library[0] != '/') {
        std::fprintf(stderr, "veskrun: the library must be named by an absolute path: %s\n", library);
        return 2;
    }
    if (!valid_entry_name(entry_name)) {
        std::fprintf(stderr, "veskrun: not an entry name: %s\n", entry_name);
        return 2;
    }
    std::string command_line;
    for (int i = 3; i < argc; ++i) {
        if (i > 3) command_line += ' ';
        command_line += argv[i];
    }

    LibraryPtr handle(::dlopen(library, RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "veskrun: cannot load %s: %s\n", library, why ? why : "unknown error");
        return 1;
    }
    ::dlerror();
    void* symbol = ::dlsym(handle.get(), entry_name);
    if (!symbol) {
        std::fprintf(stderr, "veskrun: %s has no entry %s\n", library, entry_name);
        return 1;
    }
    auto entry = reinterpret_cast<Entry>(symbol);
    entry(nullptr, nullptr, command_line.c_str(), kShowNormal);
    return 0;
}
