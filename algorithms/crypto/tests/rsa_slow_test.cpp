// Key generation at the large sizes, checked by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "algorithms/crypto/rsa.h"
#include "algorithms/crypto/tests/rsa_test_util.h"

namespace vesk::crypto {
namespace {

class RsaLargeKeyTest : public ::testing::TestWithParam<int> {};

TEST_P(RsaLargeKeyTest, GeneratedKeyPassesOpenSslsChecksAndItsOperationsAgree) {
    const int bits = GetParam();
    RsaPrivateKey key;
    const char* why = nullptr;
    ASSERT_EQ(rsa_generate_key(bits, system_random_source(), key, &why), 0u) << (why ? why : "");
    EXPECT_EQ(bn_bit_length(key.modulus.get()), bits);
    EXPECT_GT(bn_cmp(key.prime1.get(), key.prime2.get()), 0);
    testutil::Pkey pk = testutil::to_openssl(key);
    ASSERT_TRUE(pk);
    testutil::Pctx c(EVP_PKEY_CTX_new(pk.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_check(c.get()), 1);

    const std::size_t k = std::size_t(bits) / 8;
    std::vector<std::uint8_t> in(k);
    for (std::size_t i = 0; i < k; ++i) in[i] = std::uint8_t(i * 29 + 3);
    in[0] = 0x5a;
    SecureBuffer ours;
    ASSERT_EQ(rsa_private_op(key, in, system_random_source(), ours), 0u);
    std::vector<std::uint8_t> theirs = testutil::openssl_crypt(pk.get(), false, RSA_NO_PADDING, in);
    EXPECT_EQ(testutil::padded(ours.data(), ours.size(), k), theirs);

    RsaPublicKey pub;
    ASSERT_EQ(rsa_public_of(pub, key), 0u);
    const std::uint8_t secret[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    std::vector<std::uint8_t> wrapped;
    ASSERT_EQ(rsa_pkcs1_wrap(pub, secret, system_random_source(), wrapped), 0u);
    EXPECT_EQ(testutil::openssl_crypt(pk.get(), false, RSA_PKCS1_PADDING, wrapped),
              std::vector<std::uint8_t>(secret, secret + sizeof secret));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaLargeKeyTest, ::testing::Values(3072, 4096));

}  // namespace
}  // namespace vesk::crypto
