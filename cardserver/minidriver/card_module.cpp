// Minidriver modules are plain shared objects; their CardAcquireContext is
// the only symbol looked up.
#include "cardserver/minidriver/card_module.h"

#include <dlfcn.h>

#include <cstdlib>

#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"

namespace vesk::md {

std::uint32_t CardModule::load(const std::string& path, std::shared_ptr<CardModule>& out) {
    out.reset();
    if (path.empty()) return ERROR_FILE_NOT_FOUND;
    if (!paths::trusted_module_path(path.c_str())) {
        VESK_TRACE(TRC_ERROR, "VESK: Card module %s is not loaded: not an absolute path that only root can change\n",
                   path.c_str());
        return ERROR_ACCESS_DENIED;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return ERROR_MOD_NOT_FOUND;
    out.reset(new CardModule(handle, path));
    return 0;
}

CardModule::~CardModule() {
    if (handle_) ::dlclose(handle_);
}

CardAcquireContextFn CardModule::acquire_function() const {
    return reinterpret_cast<CardAcquireContextFn>(::dlsym(handle_, kCardAcquireContextName));
}

std::uint32_t MinidriverContext::acquire(std::shared_ptr<CardModule> module, CardData data, std::uint32_t flags) {
    reset();
    if (!module) return ERROR_MOD_NOT_FOUND;
    CardAcquireContextFn fn = module->acquire_function();
    if (!fn) return ERROR_PROC_NOT_FOUND;
    data.functions = nullptr;
    data_ = std::move(data);
    const std::uint32_t rc = fn(&data_, flags);
    if (rc || !data_.functions) {
        data_.functions = nullptr;
        return rc ? rc : ERROR_PROC_NOT_FOUND;
    }
    module_ = std::move(module);
    return 0;
}

void MinidriverContext::reset() {
    if (data_.functions) (void)data_.functions->CardDeleteContext();
    data_.functions = nullptr;
    module_.reset();
}

void* heap_alloc(std::size_t n) { return std::malloc(n); }
void* heap_realloc(void* p, std::size_t n) { return std::realloc(p, n); }
void heap_free(void* p) { std::free(p); }

} // namespace vesk::md
