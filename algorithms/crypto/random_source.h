#pragma once
// Where big-number randomness comes from: prime candidates, Miller-Rabin
// witnesses, RSA blinding factors and PKCS#1 padding. The plug-in adapts its
// random algorithm object to this interface; tests and tools use the kernel's
// generator through GetrandomSource.
#include <cstddef>
#include <cstdint>

namespace vesk::crypto {

class RandomSource {
public:
    // Fills out[0..n) with random octets; 0 on success, any other code on
    // failure (the buffer's contents then carry no meaning).
    [[nodiscard]] virtual std::uint32_t get_bytes(std::uint8_t* out, std::size_t n) noexcept = 0;

protected:
    ~RandomSource() = default;
};

// Octets from getrandom(2), blocking until the kernel pool is initialised.
class GetrandomSource final : public RandomSource {
public:
    [[nodiscard]] std::uint32_t get_bytes(std::uint8_t* out, std::size_t n) noexcept override;
};

// A process-wide GetrandomSource.
[[nodiscard]] RandomSource& system_random_source() noexcept;

} // namespace vesk::crypto
