// The protected-data store of the fuzz builds that link it but never reach
// a sealed value: nothing can be sealed or opened.
#include <cerrno>
#include <cstdint>

#include "platform/dpapi/dpapi.h"

namespace vesk::dpapi {
std::uint32_t protect(Scope, std::span<const std::uint8_t>, std::vector<std::uint8_t>&) { return EACCES; }
std::uint32_t unprotect(Scope, std::span<const std::uint8_t>, vesk::SecureBuffer&) { return EACCES; }
bool is_protected(Scope, std::span<const std::uint8_t>) noexcept { return false; }
} // namespace vesk::dpapi
