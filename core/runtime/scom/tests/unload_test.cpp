// The library can go right after shutdown: sComShutdown waits until the
// threads sCom started are gone (not only done with their work), so no code
// of the library runs on any of them once it returns.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VESK_LSAN_DISABLE() __lsan_disable()
#define VESK_LSAN_ENABLE() __lsan_enable()
#else
#define VESK_LSAN_DISABLE()
#define VESK_LSAN_ENABLE()
#endif

namespace vesk::testing {
namespace {

std::set<std::string> threads() {
    std::set<std::string> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        ::closedir(d);
    }
    return ids;
}

class Unload : public RootedTest {};

TEST_F(Unload, NoThreadOfTheLibraryOutlivesShutdown) {
    // What the library allocates for the life of the process is gone with
    // it, which the leak checker would count.
    VESK_LSAN_DISABLE();
    auto before = threads();
    void* lib = ::dlopen(VESK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    using Fn0 = std::uint32_t (*)();
    using Fn1 = std::uint32_t (*)(int);
    auto init = reinterpret_cast<Fn0>(::dlsym(lib, "sComInitialize"));
    auto listen = reinterpret_cast<Fn1>(::dlsym(lib, "sComListen"));
    auto shutdown = reinterpret_cast<Fn0>(::dlsym(lib, "sComShutdown"));
    ASSERT_TRUE(init && listen && shutdown);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(init(), 0u);
        ASSERT_EQ(listen(1), 0u);
        EXPECT_GT(threads().size(), before.size()) << "round " << round;
        EXPECT_EQ(shutdown(), 0u);
        // Gone already, not just asked to go.
        EXPECT_EQ(threads(), before) << "round " << round;
    }
    EXPECT_EQ(::dlclose(lib), 0);
    VESK_LSAN_ENABLE();
}

} // namespace
} // namespace vesk::testing
