#pragma once
// Shared pieces of the big-number, prime and RSA tests: conversion to and
// from OpenSSL's BIGNUM (the oracle) and reproducible operands that stress
// carries and word boundaries.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/random_source.h"

namespace vesk::crypto::testutil {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using OsslBn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using OsslCtx = std::unique_ptr<BN_CTX, CtxFree>;

inline OsslBn to_ossl(const BigNum* a) {
    std::vector<std::uint8_t> bytes = bn_to_vector(a);
    OsslBn r(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
    BN_set_negative(r.get(), a->negative);
    return r;
}

inline BnPtr from_ossl(const BIGNUM* a) {
    std::vector<std::uint8_t> bytes(std::size_t(BN_num_bytes(a)));
    BN_bn2bin(a, bytes.data());
    BnPtr r(bn_from_bytes(bytes.data(), bytes.size(), nullptr));
    bn_set_negative(r.get(), BN_is_negative(a));
    return r;
}

inline std::string hex_of(const BIGNUM* a) {
    char* s = BN_bn2hex(a);
    std::string out(s);
    OPENSSL_free(s);
    return out;
}

inline std::string hex_of(const BigNum* a) { return hex_of(to_ossl(a).get()); }

// Our number equals OpenSSL's, sign included, and is normalised.
inline ::testing::AssertionResult same(const BigNum* ours, const BIGNUM* theirs) {
    if (ours->top > 0 && ours->words[ours->top - 1] == 0)
        return ::testing::AssertionFailure() << "not normalised: " << hex_of(ours);
    if (ours->top == 0 && ours->negative) return ::testing::AssertionFailure() << "negative zero";
    OsslBn o = to_ossl(ours);
    if (BN_cmp(o.get(), theirs) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ours " << hex_of(o.get()) << " expected " << hex_of(theirs);
}

// Operands of `bits` bits in several shapes: random, all ones, a single top
// bit, sparse words, words of all ones next to zero words.
class Operands {
public:
    explicit Operands(std::uint64_t seed) : rng_(seed) {}

    BnPtr make(int bits, int shape) {
        BnPtr r = bn_make();
        if (bits <= 0) return r;
        int nbytes = (bits + 7) / 8;
        std::vector<std::uint8_t> b(static_cast<std::size_t>(nbytes));
        for (auto& x : b) x = std::uint8_t(rng_());
        switch (shape % 5) {
            case 1:
                std::fill(b.begin(), b.end(), 0xff);
                break;
            case 2:
                std::fill(b.begin(), b.end(), 0);
                break;
            case 3:
                for (std::size_t i = 0; i < b.size(); ++i)
                    if ((i / 8) % 2) b[i] = 0;
                break;
            case 4:
                for (std::size_t i = 0; i < b.size(); ++i) b[i] = ((i / 8) % 2) ? 0xff : 0;
                break;
            default:
                break;
        }
        int extra = nbytes * 8 - bits;
        b[0] &= std::uint8_t(0xff >> extra);
        b[0] |= std::uint8_t(0x80 >> extra);  // exactly `bits` bits
        EXPECT_NE(bn_from_bytes(b.data(), b.size(), r.get()), nullptr);
        return r;
    }
    BnPtr signed_make(int bits, int shape) {
        BnPtr r = make(bits, shape);
        bn_set_negative(r.get(), rng_() & 1);
        return r;
    }
    int pick(int lo, int hi) { return int(std::uniform_int_distribution<int>(lo, hi)(rng_)); }

private:
    std::mt19937_64 rng_;
};

// Sizes around the word boundaries and the RSA sizes.
inline const std::vector<int>& interesting_bits() {
    static const std::vector<int> v = {0,   1,   2,   31,  32,  33,  63,  64,   65,   127,  128,
                                       129, 191, 192, 255, 256, 257, 511, 512,  513,  1023, 1024,
                                       1025, 1536, 2047, 2048, 2049, 3072, 4096};
    return v;
}

// A deterministic random source for reproducible tests (not for keys).
class CountingSource final : public RandomSource {
public:
    explicit CountingSource(std::uint64_t seed) : rng_(seed) {}
    std::uint32_t get_bytes(std::uint8_t* out, std::size_t n) noexcept override {
        if (fail_) return 1;
        for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(rng_());
        bytes_ += n;
        return 0;
    }
    void set_fail(bool f) { fail_ = f; }
    std::size_t bytes() const { return bytes_; }

private:
    std::mt19937_64 rng_;
    bool fail_ = false;
    std::size_t bytes_ = 0;
};

} // namespace vesk::crypto::testutil
