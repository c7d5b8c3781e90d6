#pragma once
// Another PKCS#11 module beside ours in the benchmark's process.
#include <dlfcn.h>

#include <p11-kit/pkcs11.h>

namespace vesk::bench {

// The function list of the module at path; null when it does not load. The
// module binds its own symbols first: its table names its exported C_*
// functions, which would otherwise resolve to libvesk's of the same names
// in this process, so that both sides of a figure would be ours.
inline CK_FUNCTION_LIST* other_module(const char* path) {
    void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    auto get = module ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* list = nullptr;
    return get && get(&list) == CKR_OK ? list : nullptr;
}

} // namespace vesk::bench
