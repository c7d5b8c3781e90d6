#pragma once
// The individual compression paths of SHA-1 and SHA-2, so that tests can run
// each one the CPU supports (private to algorithms/crypto).
#include <cstddef>
#include <cstdint>

namespace vesk::crypto::detail {

void sha1_compress_portable(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept;
// Need AVX2 with BMI2, and SHA-NI with SSE4.1 and SSSE3, respectively.
void sha1_compress_avx2(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept;
void sha1_compress_shani(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept;

void sha256_compress_portable(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept;
// Need BMI2, AVX2 with BMI2, and SHA-NI with SSE4.1 and SSSE3, respectively.
void sha256_compress_bmi2(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept;
void sha256_compress_avx2(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept;
void sha256_compress_shani(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept;

void sha512_compress_portable(std::uint64_t* st, const std::uint8_t* p, std::size_t n) noexcept;
// Need BMI2, AVX2 with BMI2, and that with AVX-512VL, respectively.
void sha512_compress_bmi2(std::uint64_t* st, const std::uint8_t* p, std::size_t n) noexcept;
void sha512_compress_avx2(std::uint64_t* st, const std::uint8_t* p, std::size_t n) noexcept;
void sha512_compress_avx512vl(std::uint64_t* st, const std::uint8_t* p, std::size_t n) noexcept;

} // namespace vesk::crypto::detail
