#include "core/card/providers/registration_name.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace vesk {
namespace {
std::atomic<std::uint32_t> g_provider_number{0};
} // namespace

std::string provider_registration_name(const char* prefix) {
    char number[16];
    std::snprintf(number, sizeof number, "%x", g_provider_number.fetch_add(1, std::memory_order_relaxed) + 1);
    return std::string(prefix ? prefix : "") + number;
}

} // namespace vesk
