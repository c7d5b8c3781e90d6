// Stand-ins for what the PKCS#12 fuzz build reaches but does not need: the
// random pool gives a fixed pattern (salts of a write), prime generation
// fails (no key is generated), and sCom's by-value class table is absent.
#include <cstdint>
#include <cstring>

#include "algorithms/crypto/prime.h"
#include "core/runtime/base/random.h"
#include "core/runtime/scom/scom.h"

namespace vyx {
std::uint32_t RndAddSeed(const void*, std::size_t) { return 0; }
std::uint32_t RndGetBytes(void* out, std::size_t length) {
    std::memset(out, 0x5A, length);
    return 0;
}
} // namespace vyx

namespace vesk {
std::uint32_t sComRegisterMarshalClasses(const sComMarshalClass*) { return 120; }
namespace crypto {
bool bn_random(BigNum*, int, int, int, RandomSource&) noexcept { return false; }
BigNum* bn_generate_prime(int, int, const BigNum*, const BigNum*, RandomSource&) noexcept { return nullptr; }
} // namespace crypto
} // namespace vesk
