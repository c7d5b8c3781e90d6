#pragma once
// Loads veskalg.so once per test process and runs its VeskInitModule, as the
// library's start-up will. The module stays loaded (no dlclose, so that the
// sanitizers can name its frames).
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace vesk::testing {

// 0 when the module loaded and registered; else a description of the failure.
inline const std::string& load_alg_plugin() {
    static const std::string failure = []() -> std::string {
        void* module = dlopen(VESK_ALG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!module) return std::string("dlopen: ") + dlerror();
        auto init = reinterpret_cast<std::uint32_t (*)()>(dlsym(module, "VeskInitModule"));
        if (!init) return "no VeskInitModule";
        if (std::uint32_t rc = init()) return "VeskInitModule returned " + std::to_string(rc);
        return "";
    }();
    return failure;
}

class PluginTest : public RootedTest {
protected:
    void SetUp() override { ASSERT_EQ(load_alg_plugin(), ""); }
};

} // namespace vesk::testing
