// Stand-ins for what the profile reaches beyond the card and the registry
// (testing/fuzz/empty_registry.cpp): no algorithms, no credentials object and
// no key unwrapping (the fake card refuses to decrypt).
#include <cstdint>
#include <span>

#include "algorithms/crypto/rsa.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

extern "C" std::uint32_t VeskAlgFromName(const char*, vesk::AlgType, const vesk::Buffer&, vesk::IAlgAlgorithm** out) {
    *out = nullptr;
    return 1000;
}

extern "C" std::uint32_t VeskCreateCredentials(const char*, std::uint32_t, std::int32_t, vesk::ISecCredentials** out) {
    *out = nullptr;
    return vesk::E_NOT_SUPPORTED;
}

namespace vesk::crypto {
std::uint32_t pkcs1_type2_message(std::span<const std::uint8_t>, std::size_t*) noexcept { return 1; }
} // namespace vesk::crypto
