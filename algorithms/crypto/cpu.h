#pragma once
// Run-time CPU feature queries for choosing between the hardware paths
// (AES-NI, PCLMULQDQ, SHA-NI, SSSE3/AVX2, ADX/BMI2, AVX-512 IFMA, VBMI and BITALG) and the portable code.
//
// Every feature reads as absent when the environment variable
// VESK_NO_CPU_EXT=1 is set (read once, at the first query), and while a
// ScopedPortableCpu lives on the calling thread, so that tests run both paths
// in one process. Objects that pick a path (key schedules, GHASH keys) pick it
// when they are set up and keep it, so an override only affects objects made
// while it is active.
#include <cstdint>

namespace vesk::crypto {

struct CpuFeatures {
    bool aesni = false;
    bool pclmul = false;
    bool sha_ni = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool avx2 = false;     // with the OS saving the YMM state
    bool adx = false;
    bool bmi2 = false;
    bool avx512ifma = false;  // with AVX512F and the OS saving the ZMM state
    bool avx512vl = false;    // likewise
    bool avx512bw = false;    // likewise
    bool avx512vbmi = false;  // likewise
    bool avx512bitalg = false;  // likewise
};

// What the processor offers, as cpuid reports it, without any override.
[[nodiscard]] const CpuFeatures& cpu_features_hardware() noexcept;

// What code may use now: the hardware features, or none at all when
// VESK_NO_CPU_EXT=1 is set or a ScopedPortableCpu is active on this thread.
[[nodiscard]] CpuFeatures cpu_features() noexcept;

[[nodiscard]] bool cpu_has_aesni() noexcept;
[[nodiscard]] bool cpu_has_pclmul() noexcept;
[[nodiscard]] bool cpu_has_sha_ni() noexcept;
[[nodiscard]] bool cpu_has_ssse3() noexcept;
[[nodiscard]] bool cpu_has_sse41() noexcept;
[[nodiscard]] bool cpu_has_avx2() noexcept;
[[nodiscard]] bool cpu_has_adx() noexcept;
[[nodiscard]] bool cpu_has_bmi2() noexcept;
[[nodiscard]] bool cpu_has_avx512ifma() noexcept;
// AVX-512 with byte permutes from a register table (VBMI) and bit gathers
// (BITALG), and the BW mask moves they come with.
[[nodiscard]] bool cpu_has_avx512_bit_permutes() noexcept;

// True when VESK_NO_CPU_EXT=1 was set at the first query.
[[nodiscard]] bool cpu_extensions_disabled_by_env() noexcept;

// While alive, every feature reads as absent on the constructing thread.
// Nests; not to be moved between threads.
class ScopedPortableCpu {
public:
    ScopedPortableCpu() noexcept;
    ~ScopedPortableCpu();
    ScopedPortableCpu(const ScopedPortableCpu&) = delete;
    ScopedPortableCpu& operator=(const ScopedPortableCpu&) = delete;
};

} // namespace vesk::crypto
