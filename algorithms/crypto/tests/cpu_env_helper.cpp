// Run by cpu_env_ipc_test with VESK_NO_CPU_EXT=1 in its environment. Exit code:
// 0 when every feature reads as absent, keys pick the portable code and that
// code gives the known GCM tag; 1 otherwise.
#include <cstdint>
#include <cstring>

#include "algorithms/crypto/aes.h"
#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/gcm.h"

using namespace vesk::crypto;

int main() {
    CpuFeatures f = cpu_features();
    if (f.aesni || f.pclmul || f.sha_ni || f.ssse3 || f.sse41 || f.avx2 || f.adx || f.bmi2) return 1;
    if (!cpu_extensions_disabled_by_env()) return 1;
    std::uint8_t key[16] = {}, iv[12] = {}, tag[16];
    AesGcm g;
    if (g.set_key(key) != 0 || g.aes_accelerated() || g.ghash_accelerated()) return 1;
    if (g.encrypt(iv, {}, {}, nullptr, tag) != 0) return 1;
    // E(0^128, J0) for the zero key and IV: the first test case of the GCM specification.
    const std::uint8_t expect[16] = {0x58, 0xe2, 0xfc, 0xce, 0xfa, 0x7e, 0x30, 0x61,
                                     0x36, 0x7f, 0x1d, 0x57, 0xa4, 0xe7, 0x45, 0x5a};
    return std::memcmp(tag, expect, 16) == 0 ? 0 : 1;
}
