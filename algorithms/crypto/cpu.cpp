/*
 * Reads the x86 feature bits through cpuid once per process and hands them out through one gate.
 * cpu_features returns an all-false set while the environment override or this thread's portable
 * depth is in force, and otherwise the cached probe result. The cpu_has_ queries pass through that
 * gate on each call, so they follow a scope as it opens and closes.
 */
#include "algorithms/crypto/cpu.h"

#include <cpuid.h>
#include <cstdlib>
#include <cstring>

namespace vesk::crypto {
namespace {

// Call only when cpuid reports OSXSAVE; without it xgetbv raises an invalid-opcode fault.
std::uint64_t read_xcr0() noexcept {
    std::uint32_t lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t(hi) << 32) | lo;
}

// Features stay false when a cpuid leaf cannot be read.
CpuFeatures probe() noexcept {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
    unsigned max_leaf = a;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.pclmul = (c >> 1) & 1;
    f.ssse3 = (c >> 9) & 1;
    f.sse41 = (c >> 19) & 1;
    f.aesni = (c >> 25) & 1;
    // Kept in locals because the leaf 7 query overwrites c.
    bool osxsave = (c >> 27) & 1;
    bool avx = (c >> 28) & 1;
    const std::uint64_t xcr0 = osxsave ? read_xcr0() : 0;
    // XCR0 bits 1 and 2 stand for the SSE and AVX state, and both must be on: 0x7 passes, 0x3 does
    // not.
    bool ymm_saved = osxsave && avx && (xcr0 & 0x6) == 0x6;
    // Opmask, upper ZMM halves and ZMM16-31 as well.
    bool zmm_saved = ymm_saved && (xcr0 & 0xe0) == 0xe0;
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = ymm_saved && ((b >> 5) & 1);
        f.bmi2 = (b >> 8) & 1;
        f.adx = (b >> 19) & 1;
        f.sha_ni = (b >> 29) & 1;
        // Bit 16 is AVX512F, which each AVX-512 flag here requires besides its own bit.
        f.avx512ifma = zmm_saved && ((b >> 16) & 1) && ((b >> 21) & 1);
        f.avx512vl = zmm_saved && ((b >> 16) & 1) && ((b >> 31) & 1);
        f.avx512bw = zmm_saved && ((b >> 16) & 1) && ((b >> 30) & 1);
        f.avx512vbmi = zmm_saved && ((b >> 16) & 1) && ((c >> 1) & 1);
        f.avx512bitalg = zmm_saved && ((b >> 16) & 1) && ((c >> 12) & 1);
    }
    return f;
}

bool env_disabled() noexcept {
    const char* v = std::getenv("VESK_NO_CPU_EXT");
    return v && std::strcmp(v, "1") == 0;
}

// A depth rather than a flag, so that closing an inner scope leaves the outer one in force.
thread_local int t_portable_depth = 0;

} // namespace

const CpuFeatures& cpu_features_hardware() noexcept {
    // Initialised once, even when several threads make the first call together.
    static const CpuFeatures f = probe();
    return f;
}

bool cpu_extensions_disabled_by_env() noexcept {
    static const bool disabled = env_disabled();
    return disabled;
}

CpuFeatures cpu_features() noexcept {
    if (t_portable_depth > 0 || cpu_extensions_disabled_by_env()) return CpuFeatures{};
    return cpu_features_hardware();
}

bool cpu_has_aesni() noexcept { return cpu_features().aesni; }
bool cpu_has_pclmul() noexcept { return cpu_features().pclmul; }
bool cpu_has_sha_ni() noexcept { return cpu_features().sha_ni; }
bool cpu_has_ssse3() noexcept { return cpu_features().ssse3; }
bool cpu_has_sse41() noexcept { return cpu_features().sse41; }
bool cpu_has_avx2() noexcept { return cpu_features().avx2; }
bool cpu_has_adx() noexcept { return cpu_features().adx; }
bool cpu_has_bmi2() noexcept { return cpu_features().bmi2; }
bool cpu_has_avx512ifma() noexcept { return cpu_features().avx512ifma; }
bool cpu_has_avx512_bit_permutes() noexcept {
    const CpuFeatures f = cpu_features();
    return f.avx512bw && f.avx512vbmi && f.avx512bitalg;
}

ScopedPortableCpu::ScopedPortableCpu() noexcept { ++t_portable_depth; }
ScopedPortableCpu::~ScopedPortableCpu() { --t_portable_depth; }

} // namespace vesk::crypto
