// Loads libkvapi.so (argv[1]) as a program would, asks it for a text, closes
// it and ends; prints the text. Exit 2 when the library or its export is
// missing.
#include <cstdio>
#include <dlfcn.h>

#include "clientapi/qoapi.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto get_text = reinterpret_cast<decltype(&QOAPI_GetErrorText)>(dlsym(lib, "QOAPI_GetErrorText"));
    auto free_string = reinterpret_cast<decltype(&QOAPI_FreeString)>(dlsym(lib, "QOAPI_FreeString"));
    if (!get_text || !free_string) return 2;
    char* text = nullptr;
    if (get_text(0xE200000D, &text) != 0 || !text) return 3;
    std::printf("%s\n", text);
    (void)free_string(text);
    std::fflush(stdout);
    return dlclose(lib) == 0 ? 0 : 4;
}
