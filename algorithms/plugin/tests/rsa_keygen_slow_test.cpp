// Key generation through the algorithm object at the large sizes: the
// exported keys pass OpenSSL's key check and sign what OpenSSL verifies.
#include <string>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "algorithms/plugin/tests/rsa_test_util.h"

namespace vesk {
namespace {

using namespace vesk::testing;

using RsaKeygenSlowTest = testing::PluginTest;

// Generates 3072 and 4096-bit keys with one algorithm object and one random object, then exports
// each private key as DER. The DER goes to the openssl command for its key check and back into
// OpenSSL as a key, which verifies signatures made by our own key object. The size has to be set
// before each generation.
TEST_F(RsaKeygenSlowTest, LargeGeneratedKeysPassOpenSslKeyCheckAndSign) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    Ref<IAlgRandom> random;
    ASSERT_EQ(alg_from_name("random", AlgType::random, random), 0u);
    for (std::uint32_t bits : {3072u, 4096u}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(alg->set_keysize(bits), 0u);
        Ref<IAlgPublicKey> pub;
        Ref<IAlgPrivateKey> priv;
        ASSERT_EQ(alg->generate_key_pair(random.get(), pub.put(), priv.put()), 0u) << VeskGetErrorDesc();
        Buffer der;
        ASSERT_EQ(priv->get_data(der), 0u);
        const auto key = root_.path() / "key.der", log = root_.path() / "log";
        write_file(key, bytes_of(der));
        ASSERT_EQ(openssl_cli("pkey -inform DER -in '" + key.string() + "' -check -noout", log), 0) << text_of(log);
        OsslKey theirs = OsslKey::from_private_der(bytes_of(der));
        ASSERT_NE(theirs.pkey, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(theirs.pkey), static_cast<int>(bits));
        // Seeded with the key size, so each size signs its own repeatable message.
        Bytes m = random_bytes(64, bits), sig;
        // 05 00 is the DER NULL passed as the parameters of the PKCS#1 v1.5 identifier.
        ASSERT_EQ(sign_with(*priv, oidSha256Rsa, {0x05, 0x00}, m, sig), 0u) << VeskGetErrorDesc();
        EXPECT_TRUE(ossl_verify(theirs.pkey, {EVP_sha256()}, m, sig));
        // Empty parameters must mean SHA-256 for both digest and MGF1 with a 20-octet salt, since
        // OpenSSL verifies with exactly these.
        ASSERT_EQ(sign_with(*priv, oidRsaPSS, {}, m, sig), 0u) << VeskGetErrorDesc();
        EXPECT_TRUE(ossl_verify(theirs.pkey, {EVP_sha256(), true, 20}, m, sig));
    }
}

} // namespace
} // namespace vesk
