#pragma once
// Small helpers of the algorithm-object tests: bytes handed to the interfaces
// without copying, bytes and hex taken back from them, and seeded random data.
#include <openssl/provider.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/base/strings.h"
#include "testing/json.h"

namespace vesk::alg_test {

using Bytes = std::vector<std::uint8_t>;

// A borrowed view of bytes in the interface's buffer type.
class View {
public:
    explicit View(const Bytes& b) : View(b.data(), b.size()) {}
    View(const std::uint8_t* p, std::size_t n) {
        b_.size = n;
        b_.data = n ? const_cast<std::uint8_t*>(p) : nullptr;
    }
    ~View() { (void)b_.release(); }
    operator const Buffer&() const { return b_; }

private:
    Buffer b_;
};

inline Bytes bytes_of(const Buffer& b) { return Bytes(b.begin(), b.end()); }
inline std::string hex(const Buffer& b) { return testing::to_hex(b.data, static_cast<std::size_t>(b.size)); }

inline Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// OpenSSL's default and legacy providers in the default library context, for
// the oracles of the old ciphers; legacy() tells whether the legacy one loaded.
class Providers {
public:
    Providers() : default_(OSSL_PROVIDER_load(nullptr, "default")), legacy_(OSSL_PROVIDER_load(nullptr, "legacy")) {}
    ~Providers() {
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
    }
    bool legacy() const { return legacy_ != nullptr; }

private:
    OSSL_PROVIDER* default_;
    OSSL_PROVIDER* legacy_;
};

} // namespace vesk::alg_test
