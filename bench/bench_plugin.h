#pragma once
// Loading of the algorithm plug-in for the benchmarks that measure through
// it: the module stays loaded for the life of the process.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

namespace vesk::bench {

// Loads the module at path and runs its start-up; false (with a line on
// stderr) when either fails.
inline bool load_alg_module(const char* path) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto init = module ? reinterpret_cast<std::uint32_t (*)()>(dlsym(module, "VeskInitModule")) : nullptr;
    if (!init || init() != 0) {
        std::fprintf(stderr, "cannot load %s\n", path);
        return false;
    }
    return true;
}

} // namespace vesk::bench
