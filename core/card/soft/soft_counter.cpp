/*
 * Keeps the PIN try counter in the user's configuration and serialises changes to it across
 * processes with a named lock. The soft EID's name selects both the configuration key and the
 * lock. Reading and writing take no lock themselves, so a read-modify-write belongs inside one
 * step passed to soft_counter_locked.
 */
#include "core/card/soft/soft_counter.h"

#include <unistd.h>

#include <cstdio>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"

namespace vesk::soft {
namespace {

constexpr const char* kVendor = "Brovanta";
constexpr const char* kProduct = "Kelvaro";

class NamedLockScope {
public:
    // If opening fails, the handle is null and the destructor does nothing. If only the wait
    // fails, the handle is still closed but not released.
    explicit NamedLockScope(const std::string& name) {
        if (vyx::ThOpenUserLock(&lock_, name.c_str()) != 0) {
            lock_ = nullptr;
            return;
        }
        held_ = vyx::ThWaitNamedLock(lock_, vyx::kThInfinite) == 0;
    }
    ~NamedLockScope() {
        if (held_) (void)vyx::ThReleaseNamedLock(lock_);
        if (lock_) (void)vyx::ThCloseNamedLock(lock_);
    }
    // A copy would release and close the same handle twice.
    NamedLockScope(const NamedLockScope&) = delete;
    NamedLockScope& operator=(const NamedLockScope&) = delete;
    bool held() const noexcept { return held_; }

private:
    vyx::ThNamedLock lock_ = nullptr;
    bool held_ = false;
};

} // namespace

std::string soft_counter_path(std::string_view name) { return "Kelvacard\\" + std::string(name); }

// Only the user's own processes take it, so it lives where no other user
// can open it and hold it; the hash gives any name a short, safe lock name.
std::string soft_counter_lock_name(std::string_view name) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) {
        // The unsigned product wraps modulo 2^64, so a name of any length gives one 64-bit value.
        h ^= c;
        h *= 1099511628211ull;
    }
    // The longest text fits: 14 characters of prefix, up to 10 digits of a 32-bit user id, a dot,
    // 16 hex digits and the terminator make 42.
    char text[64];
    std::snprintf(text, sizeof text, "vesk.soft-eid.%u.%016llx", static_cast<unsigned>(::getuid()),
                  static_cast<unsigned long long>(h));
    return text;
}

void soft_counter_locked(std::string_view name, const std::function<void()>& step) {
    // Held until the step returns or throws.
    NamedLockScope lock(soft_counter_lock_name(name));
    if (!lock.held()) VESK_TRACE(TRC_ERROR, "softcard: the PIN counter lock could not be taken\n");
    step();
}

bool soft_counter_read(std::string_view name, std::uint32_t& value) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, kVendor, kProduct, soft_counter_path(name).c_str(), vyx::CfgFlagUser) != vyx::CfgOk)
        return false;
    vyx::CfgKeyPtr key(raw);
    std::uint32_t v = 0, size = sizeof v;
    if (vyx::CfgGetValue(raw, "PinCounter", vyx::CfgTypeDword, 0, &v, &size) != vyx::CfgOk) return false;
    // Assigned only after a successful read, so on failure the caller's value is untouched.
    value = v;
    return true;
}

bool soft_counter_write(std::string_view name, std::uint32_t value) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, kVendor, kProduct, soft_counter_path(name).c_str(),
                        vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return false;
    vyx::CfgKeyPtr key(raw);
    return vyx::CfgSetValue(raw, "PinCounter", vyx::CfgTypeDword, 0, 0, &value, sizeof value) == vyx::CfgOk;
}

} // namespace vesk::soft
