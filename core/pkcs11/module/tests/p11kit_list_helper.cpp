// p11kit_list_helper: what `p11-kit list-modules` shows of each module,
// through p11-kit's own module loader (the user's and the system's module
// files). p11-kit's program deadlocks on glibc's locale lock when the
// sanitizer runtime is preloaded into it, so the sanitizer build of the
// library is loaded into this program, which carries the runtime itself.
#include <cstdio>
#include <cstdlib>

#include <p11-kit/p11-kit.h>

int main() {
    CK_FUNCTION_LIST** modules = p11_kit_modules_load_and_initialize(0);
    if (!modules) {
        std::printf("no modules: %s\n", p11_kit_message());
        return 1;
    }
    for (int i = 0; modules[i]; ++i) {
        char* name = p11_kit_module_get_name(modules[i]);
        CK_INFO info{};
        const CK_RV rv = modules[i]->C_GetInfo(&info);
        std::printf("module: %s\n", name ? name : "?");
        if (rv == CKR_OK) {
            std::printf("    library-description: %.32s\n    library-manufacturer: %.32s\n    library-version: %u.%u\n",
                        reinterpret_cast<const char*>(info.libraryDescription),
                        reinterpret_cast<const char*>(info.manufacturerID), unsigned(info.libraryVersion.major),
                        unsigned(info.libraryVersion.minor));
        }
        CK_ULONG n = 0;
        if (modules[i]->C_GetSlotList(CK_FALSE, nullptr, &n) == CKR_OK) std::printf("    slots: %lu\n", n);
        std::free(name);
    }
    p11_kit_modules_finalize_and_release(modules);
    return 0;
}
