#include "cardserver/drivers/common/pin_caches.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vesk::drv {
namespace {

std::mutex g_lock;
std::vector<PinCache*>& caches() {
    static std::vector<PinCache*> list;
    return list;
}

} // namespace

CachedPin::CachedPin() {
    value_.reserve(kRoom);
    locked_ = ::mlock(value_.data(), kRoom) == 0;
}

CachedPin::~CachedPin() {
    value_.clear();
    if (locked_) (void)::munlock(value_.data(), kRoom);
}

bool CachedPin::set(std::span<const std::uint8_t> value) {
    value_.clear();
    if (value.size() > kRoom) return false;
    value_.assign(value.data(), value.size());
    return true;
}

void register_pin_cache(PinCache* cache) {
    std::lock_guard g(g_lock);
    caches().push_back(cache);
}

void unregister_pin_cache(PinCache* cache) {
    std::lock_guard g(g_lock);
    auto& list = caches();
    list.erase(std::remove(list.begin(), list.end(), cache), list.end());
}

void forget_all_pins() noexcept {
    std::lock_guard g(g_lock);
    for (PinCache* c : caches()) c->forget_pins();
}

} // namespace vesk::drv
