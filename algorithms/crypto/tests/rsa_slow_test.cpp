// Key generation at the large sizes, checked by OpenSSL, and the private
// operation on OpenSSL's keys at every CRT size the fast kernels take.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <memory>

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/rsa.h"
#include "algorithms/crypto/tests/rsa_test_util.h"

namespace vesk::crypto {
namespace {

// The parameter is the modulus length in bits.
class RsaLargeKeyTest : public ::testing::TestWithParam<int> {};

TEST_P(RsaLargeKeyTest, GeneratedKeyPassesOpenSslsChecksAndItsOperationsAgree) {
    const int bits = GetParam();
    RsaPrivateKey key;
    const char* why = nullptr;
    ASSERT_EQ(rsa_generate_key(bits, system_random_source(), key, &why), 0u) << (why ? why : "");
    EXPECT_EQ(bn_bit_length(key.modulus.get()), bits);
    // The larger prime has to come first in a generated key.
    EXPECT_GT(bn_cmp(key.prime1.get(), key.prime2.get()), 0);
    testutil::Pkey pk = testutil::to_openssl(key);
    ASSERT_TRUE(pk);
    testutil::Pctx c(EVP_PKEY_CTX_new(pk.get(), nullptr));
    // OpenSSL checks the key's numbers against each other, so a wrong exponent or CRT value would
    // fail here even if the modulus were right.
    EXPECT_EQ(EVP_PKEY_check(c.get()), 1);

    const std::size_t k = std::size_t(bits) / 8;
    std::vector<std::uint8_t> in(k);
    for (std::size_t i = 0; i < k; ++i) in[i] = std::uint8_t(i * 29 + 3);
    // The modulus has exactly the requested bits, so its first octet is at least 0x80. A first
    // octet of 0x5a therefore keeps the input below the modulus at full length.
    in[0] = 0x5a;
    SecureBuffer ours;
    ASSERT_EQ(rsa_private_op(key, in, system_random_source(), ours), 0u);
    std::vector<std::uint8_t> theirs = testutil::openssl_crypt(pk.get(), false, RSA_NO_PADDING, in);
    // rsa_private_op drops leading zero octets while OpenSSL returns k octets, so our result is
    // padded before the comparison.
    EXPECT_EQ(testutil::padded(ours.data(), ours.size(), k), theirs);

    RsaPublicKey pub;
    ASSERT_EQ(rsa_public_of(pub, key), 0u);
    // The data ends in a zero octet on purpose: only the first zero after the padding string
    // separates it from the data, so this last one must survive.
    const std::uint8_t secret[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    std::vector<std::uint8_t> wrapped;
    ASSERT_EQ(rsa_pkcs1_wrap(pub, secret, system_random_source(), wrapped), 0u);
    EXPECT_EQ(testutil::openssl_crypt(pk.get(), false, RSA_PKCS1_PADDING, wrapped),
              std::vector<std::uint8_t>(secret, secret + sizeof secret));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaLargeKeyTest, ::testing::Values(3072, 4096));

// Our key from OpenSSL's numbers, prepared (so that the kernels are chosen)
// while `portable` holds or not.
RsaPrivateKey from_openssl(EVP_PKEY* pk, bool portable) {
    // The order must be the one rsa_private_key_from_bytes expects: n, e, d, p, q, the two CRT
    // exponents and the coefficient.
    const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::vector<std::uint8_t> bytes[8];
    std::span<const std::uint8_t> spans[8];
    for (int i = 0; i < 8; ++i) {
        BIGNUM* b = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pk, names[i], &b), 1) << names[i];
        bytes[i].resize(std::size_t(BN_num_bytes(b)));
        BN_bn2bin(b, bytes[i].data());
        BN_clear_free(b);
        // The span is taken after the vector has its final size, since resizing could move the
        // storage. The bytes array has to stay alive until the key has been built.
        spans[i] = bytes[i];
    }
    RsaPrivateKey key;
    EXPECT_EQ(rsa_private_key_from_bytes(key, spans), 0u);
    // The pointer lets the scope exist only on request and still last past the if statement, so
    // that it covers the rsa_prepare call.
    std::unique_ptr<ScopedPortableCpu> scope;
    if (portable) scope = std::make_unique<ScopedPortableCpu>();
    EXPECT_EQ(rsa_prepare(key), 0u);
    return key;
}

class RsaCrtSizeTest : public ::testing::TestWithParam<int> {};

TEST_P(RsaCrtSizeTest, PrivateOperationMatchesOpenSslOnBothKernelsForEdgeInputs) {
    const int bits = GetParam();
    testutil::Pkey pk(EVP_RSA_gen(unsigned(bits)));
    ASSERT_TRUE(pk);
    // Both keys hold the same numbers, so a difference between their results points to the kernels
    // chosen while preparing.
    RsaPrivateKey fast = from_openssl(pk.get(), false), portable = from_openssl(pk.get(), true);
    const std::size_t k = std::size_t(bits) / 8;
    // 0, 1, 2, n - 1, the primes themselves (one CRT half is 0) and random
    // values below n.
    BnPtr n1 = bn_make(), two = bn_make();
    ASSERT_TRUE(bn_sub(n1.get(), fast.modulus.get(), bn_one()) && bn_set(two.get(), 2));
    // The empty vector stands for 0, the minimal form without any octet.
    std::vector<std::vector<std::uint8_t>> inputs = {{}, {1}, bn_to_vector(two.get()), bn_to_vector(n1.get()),
                                                     bn_to_vector(fast.prime1.get()),
                                                     bn_to_vector(fast.prime2.get())};
    testutil::Operands ops{std::uint64_t(bits)};
    auto ctx = bn_context_new();
    for (int i = 0; i < 3; ++i) {
        // Eight bits more than the modulus has are asked for, so that the reduction spreads the
        // values over the range below n.
        BnPtr x = ops.make(bits + 8, i), r = bn_make();
        ASSERT_TRUE(bn_mod(r.get(), x.get(), fast.modulus.get(), ctx.get()));
        inputs.push_back(bn_to_vector(r.get()));
    }
    for (const auto& in : inputs) {
        // Without padding OpenSSL needs exactly k octets, whereas our function is given the short
        // form and has to accept it.
        std::vector<std::uint8_t> in_k = testutil::padded(in.data(), in.size(), k);
        std::vector<std::uint8_t> theirs = testutil::openssl_crypt(pk.get(), false, RSA_NO_PADDING, in_k);
        ASSERT_EQ(theirs.size(), k);
        for (const RsaPrivateKey* key : {&fast, &portable}) {
            SecureBuffer ours;
            ASSERT_EQ(rsa_private_op_fixed(*key, in, system_random_source(), ours), 0u);
            // The fixed variant must return all k octets, leading zeros included, so its result is
            // compared without padding; for input 0 that means k zero octets.
            EXPECT_EQ(std::vector<std::uint8_t>(ours.begin(), ours.end()), theirs)
                << bits << (key == &fast ? " fast" : " portable") << " input of " << in.size() << " octets";
        }
    }
}

// The two CRT halves work on half the modulus length, here 512, 1024, 1536 and 2048 bits.
INSTANTIATE_TEST_SUITE_P(Sizes, RsaCrtSizeTest, ::testing::Values(1024, 2048, 3072, 4096));

}  // namespace
}  // namespace vesk::crypto
