// RSA key generation, raw operations and PKCS#1 v1.5 key wrapping, against
// OpenSSL and the Wycheproof PKCS#1 decryption vectors.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <set>
#include <string>

#include "algorithms/crypto/prime.h"
#include "algorithms/crypto/rsa.h"
#include "algorithms/crypto/tests/rsa_test_util.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using testutil::openssl_crypt;
using testutil::padded;
using vesk::testing::from_hex;
using vesk::testing::Json;

std::vector<std::uint8_t> to_vec(const SecureBuffer& b) { return {b.begin(), b.end()}; }

// Holds one generated key per size for the whole suite, because key generation is slow. The tests
// share these keys through a const reference, so a test that needs to damage or prepare a key
// works on a copy.
class RsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (int bits : {1024, 2048}) {
            auto key = std::make_unique<RsaPrivateKey>();
            const char* why = nullptr;
            ASSERT_EQ(rsa_generate_key(bits, system_random_source(), *key, &why), 0u) << (why ? why : "");
            // The key enters the map only after generation has succeeded. key() looks it up with
            // at(), which throws for a size other than 1024 or 2048.
            keys_[bits] = std::move(key);
        }
    }
    static void TearDownTestSuite() { keys_.clear(); }
    static const RsaPrivateKey& key(int bits) { return *keys_.at(bits); }
    static RsaPublicKey public_of(const RsaPrivateKey& k) {
        RsaPublicKey p;
        EXPECT_EQ(rsa_public_of(p, k), 0u);
        return p;
    }

    static inline std::map<int, std::unique_ptr<RsaPrivateKey>> keys_;
    // The fixture is built anew for each test, so the operand source starts from the same state
    // whatever ran before.
    testutil::Operands ops{77};
};

// The first Wycheproof PKCS#1 key, from its hex fields.
RsaPrivateKey wycheproof_key(const Json& group) {
    const Json& k = group["privateKey"];
    std::vector<std::uint8_t> v[8] = {from_hex(k["modulus"].as_string()),   from_hex(k["publicExponent"].as_string()),
                                      from_hex(k["privateExponent"].as_string()), from_hex(k["prime1"].as_string()),
                                      from_hex(k["prime2"].as_string()),    from_hex(k["exponent1"].as_string()),
                                      from_hex(k["exponent2"].as_string()), from_hex(k["coefficient"].as_string())};
    // The order is the same as in the key structure's numbers: n, e, d, p, q, the two CRT
    // exponents and the coefficient. The spans only point into v, which must live until the key
    // has been built.
    const std::span<const std::uint8_t> s[8] = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    RsaPrivateKey key;
    EXPECT_EQ(rsa_private_key_from_bytes(key, s), 0u);
    return key;
}

TEST_F(RsaTest, GeneratedKeysPassOpenSslsKeyCheck) {
    for (int bits : {1024, 2048}) {
        const RsaPrivateKey& k = key(bits);
        EXPECT_EQ(bn_bit_length(k.modulus.get()), bits);
        EXPECT_TRUE(bn_is_word(k.public_exponent.get(), 65537));
        EXPECT_GT(bn_cmp(k.prime1.get(), k.prime2.get()), 0);
        // The modulus is split evenly, so for 2048 bits the larger prime has exactly 1024 bits.
        EXPECT_EQ(bn_bit_length(k.prime1.get()), bits / 2);
        testutil::Pkey pk = testutil::to_openssl(k);
        ASSERT_TRUE(pk);
        testutil::Pctx c(EVP_PKEY_CTX_new(pk.get(), nullptr));
        EXPECT_EQ(EVP_PKEY_check(c.get()), 1) << bits;
        // The pairwise check looks at the private and public halves together, in addition to the
        // general check of the numbers.
        EXPECT_EQ(EVP_PKEY_pairwise_check(c.get()), 1) << bits;
    }
}

TEST_F(RsaTest, SmallKeySizesStillGiveExactModulusLengths) {
    // Odd lengths such as 65 cannot be split into two primes of equal length, and the modulus must
    // still come out with exactly the requested bits.
    for (int bits : {64, 65, 127, 512, 1025}) {
        RsaPrivateKey k;
        ASSERT_EQ(rsa_generate_key(bits, system_random_source(), k), 0u) << bits;
        EXPECT_EQ(bn_bit_length(k.modulus.get()), bits);
        testutil::Pkey pk = testutil::to_openssl(k);
        testutil::Pctx c(EVP_PKEY_CTX_new(pk.get(), nullptr));
        EXPECT_EQ(EVP_PKEY_check(c.get()), 1) << bits;
    }
}

TEST_F(RsaTest, GenerationFailsWithClearCodes) {
    testutil::CountingSource broken(1);
    broken.set_fail(true);
    RsaPrivateKey k;
    const char* why = nullptr;
    EXPECT_EQ(rsa_generate_key(1024, broken, k, &why), kRsaErrCreateKey);
    // The first random numbers are needed for the prime p, so the reported reason names that step.
    EXPECT_STREQ(why, "Failed to generate prime p");
    // Both limits are refused by the size check with its own code, even though the random source
    // here works.
    EXPECT_EQ(rsa_generate_key(8, system_random_source(), k), kRsaErrInvalidKeySize);
    EXPECT_EQ(rsa_generate_key(kRsaMaxBits + 1, system_random_source(), k), kRsaErrInvalidKeySize);
}

TEST_F(RsaTest, RawOperationsMatchOpenSslWithoutPadding) {
    Json file = Json::load_file(vesk::testing::wycheproof_path("rsa_pkcs1_2048_test.json"));
    RsaPrivateKey wk = wycheproof_key(file["testGroups"][0]);
    // The third key was not made by our generator, so the operations are also run on numbers from
    // elsewhere.
    const RsaPrivateKey* keys[] = {&key(1024), &key(2048), &wk};
    for (const RsaPrivateKey* k : keys) {
        testutil::Pkey pk = testutil::to_openssl(*k);
        RsaPublicKey pub = public_of(*k);
        const std::size_t len = bn_byte_length(k->modulus.get());
        for (int i = 0; i < 12; ++i) {
            // Values of every length up to the modulus, reduced below it.
            BnPtr x = ops.make(ops.pick(1, int(len * 8)), i);
            BnPtr rem = bn_make();
            auto ctx = bn_context_new();
            ASSERT_TRUE(bn_mod(rem.get(), x.get(), k->modulus.get(), ctx.get()));
            std::vector<std::uint8_t> in = bn_to_vector(rem.get());
            // OpenSSL wants an input as long as the modulus when there is no padding; our
            // functions are given the minimal form in the calls below.
            std::vector<std::uint8_t> in_k = padded(in.data(), in.size(), len);

            std::vector<std::uint8_t> ours;
            ASSERT_EQ(rsa_public_op(pub, in, ours), 0u);
            // An empty result is the minimal form of 0, so it has to be allowed before the first
            // octet is looked at.
            ASSERT_TRUE(ours.empty() || ours[0] != 0);  // minimal form
            EXPECT_EQ(padded(ours.data(), ours.size(), len), openssl_crypt(pk.get(), true, RSA_NO_PADDING, in_k));

            SecureBuffer priv;
            ASSERT_EQ(rsa_private_op(*k, in, system_random_source(), priv), 0u);
            ASSERT_TRUE(priv.empty() || priv[0] != 0);
            std::vector<std::uint8_t> theirs = openssl_crypt(pk.get(), false, RSA_NO_PADDING, in_k);
            EXPECT_EQ(padded(priv.data(), priv.size(), len), theirs);
            // priv still holds the previous result, so this call must replace the contents and not
            // add to them. The fixed form equals OpenSSL's output without any padding on our side.
            ASSERT_EQ(rsa_private_op_fixed(*k, in, system_random_source(), priv), 0u);
            EXPECT_EQ(to_vec(priv), theirs);
        }
    }
}

TEST_F(RsaTest, RawOperationsRefuseValuesNotBelowTheModulusAndKeepSmallResultsShort) {
    const RsaPrivateKey& k = key(1024);
    RsaPublicKey pub = public_of(k);
    // The modulus itself is the smallest value that must be refused.
    std::vector<std::uint8_t> n = bn_to_vector(k.modulus.get());
    std::vector<std::uint8_t> out;
    SecureBuffer priv;
    const char* why = nullptr;
    EXPECT_EQ(rsa_public_op(pub, n, out, &why), kRsaErrPublicOp);
    EXPECT_STREQ(why, "Input not below the modulus");
    EXPECT_EQ(rsa_private_op(k, n, system_random_source(), priv, &why), kRsaErrPrivateOp);
    std::vector<std::uint8_t> n_plus(n);
    // A leading 1 makes the value n + 2^1024 and the input 129 octets long, so it is also longer
    // than the modulus.
    n_plus.insert(n_plus.begin(), 1);
    EXPECT_EQ(rsa_public_op(pub, n_plus, out), kRsaErrPublicOp);
    // 0 and 1 are fixed points: no octets for 0, one octet for 1, also with
    // leading zero octets in the input.
    const std::uint8_t zero[] = {0, 0}, one[] = {0, 0, 1};
    ASSERT_EQ(rsa_public_op(pub, zero, out), 0u);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(rsa_private_op(k, one, system_random_source(), priv), 0u);
    EXPECT_EQ(to_vec(priv), std::vector<std::uint8_t>{1});
    // Private then public gives the input back, whatever its length.
    for (int bits : {8, 100, 1000, 1016}) {
        BnPtr x = ops.make(bits, bits);
        std::vector<std::uint8_t> in = bn_to_vector(x.get());
        ASSERT_EQ(rsa_private_op(k, in, system_random_source(), priv), 0u);
        ASSERT_EQ(rsa_public_op(pub, priv.span(), out), 0u);
        EXPECT_EQ(out, in);
    }
}

// The private operation verifies its CRT result before handing it out. The test damages numbers in
// a copy of a good key and expects either the right value, through the plain exponent, or an
// error, and then watches how much randomness the blinding takes.
TEST_F(RsaTest, PrivateOperationSurvivesBrokenCrtNumbersAndNeverReturnsAnUncheckedResult) {
    const RsaPrivateKey& good = key(1024);
    RsaPublicKey pub = public_of(good);
    // 900 bits keep the input below the 1024-bit modulus.
    BnPtr x = ops.make(900, 0);
    std::vector<std::uint8_t> in = bn_to_vector(x.get());
    SecureBuffer want;
    ASSERT_EQ(rsa_private_op(good, in, system_random_source(), want), 0u);

    // Each CRT number damaged in turn: the result is still right (the plain
    // exponent takes over after the check fails).
    BnPtr RsaPrivateKey::*fields[] = {&RsaPrivateKey::exponent1, &RsaPrivateKey::exponent2,
                                      &RsaPrivateKey::coefficient, &RsaPrivateKey::prime1, &RsaPrivateKey::prime2};
    for (auto field : fields) {
        RsaPrivateKey bad;
        ASSERT_EQ(rsa_copy(bad, good), 0u);
        // Adding 2 changes the number but keeps its parity, so a damaged prime is still odd.
        ASSERT_TRUE(bn_add_small((bad.*field).get(), 2));
        // Precomputed values may stem from the undamaged numbers. Dropping them makes the
        // operation use the changed field.
        bad.precomputed.reset();
        SecureBuffer got;
        ASSERT_EQ(rsa_private_op(bad, in, system_random_source(), got), 0u);
        EXPECT_EQ(to_vec(got), to_vec(want));
        // The same is repeated with a prepared key, because the preparation now derives its values
        // from the damaged number and the fallback must work there too.
        ASSERT_EQ(rsa_prepare(bad), 0u);
        ASSERT_EQ(rsa_private_op(bad, in, system_random_source(), got), 0u);
        EXPECT_EQ(to_vec(got), to_vec(want));
    }
    // With d damaged too nothing checks out: an error, not a wrong value.
    RsaPrivateKey bad;
    ASSERT_EQ(rsa_copy(bad, good), 0u);
    ASSERT_TRUE(bn_add_small(bad.exponent1.get(), 2));
    // The fallback uses the private exponent, so damaging it as well removes the last way to a
    // result that passes the check.
    ASSERT_TRUE(bn_add_small(bad.private_exponent.get(), 2));
    bad.precomputed.reset();
    SecureBuffer got;
    const char* why = nullptr;
    EXPECT_EQ(rsa_private_op(bad, in, system_random_source(), got, &why), kRsaErrPrivateOp);
    EXPECT_STREQ(why, "BN modexp failed");
    // The blinding source failing is an error too (a key without a kept
    // blinding pair needs it at once).
    testutil::CountingSource broken(3);
    broken.set_fail(true);
    RsaPrivateKey fresh;
    ASSERT_EQ(rsa_copy(fresh, good), 0u);
    // A blinding pair carried over from the good key could hide the failing source, so the
    // precomputed part is dropped first.
    fresh.precomputed.reset();
    EXPECT_EQ(rsa_private_op(fresh, in, broken, got), kRsaErrPrivateOp);
    // A kept pair is squared at each use and drawn again after 32 uses.
    ASSERT_EQ(rsa_prepare(fresh), 0u);
    testutil::CountingSource counting(4);
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(rsa_private_op(fresh, in, counting, got), 0u);
        ASSERT_EQ(to_vec(got), to_vec(want));
    }
    const std::size_t per_pair = 2 * 128;  // r and u of 16 words each
    // One pair takes 256 bytes, so three draws need at least 768. The upper limit of 3072 leaves
    // room for rejected values but would be far exceeded by a fresh pair at each of the 70 uses,
    // which takes 17920.
    EXPECT_GE(counting.bytes(), 3 * per_pair);   // drawn at uses 1, 34 and 67
    EXPECT_LT(counting.bytes(), 12 * per_pair);  // a few redraws of values >= n
}

TEST_F(RsaTest, PreparedAndUnpreparedKeysAgree) {
    RsaPrivateKey plain;
    ASSERT_EQ(rsa_copy(plain, key(2048)), 0u);
    // Without its precomputed part the private key has to do with its bare numbers; the result
    // must not depend on that.
    plain.precomputed.reset();
    RsaPublicKey pub = public_of(plain), pub_prepared = public_of(plain);
    ASSERT_EQ(rsa_prepare(pub_prepared), 0u);
    // 2000 bits are below the 2048-bit modulus.
    BnPtr x = ops.make(2000, 1);
    std::vector<std::uint8_t> in = bn_to_vector(x.get()), a, b;
    SecureBuffer s1, s2;
    ASSERT_EQ(rsa_private_op(plain, in, system_random_source(), s1), 0u);
    ASSERT_EQ(rsa_private_op(key(2048), in, system_random_source(), s2), 0u);
    EXPECT_EQ(to_vec(s1), to_vec(s2));
    ASSERT_EQ(rsa_public_op(pub, in, a), 0u);
    ASSERT_EQ(rsa_public_op(pub_prepared, in, b), 0u);
    EXPECT_EQ(a, b);
}

TEST_F(RsaTest, WrapRoundTripsAndInteroperatesWithOpenSsl) {
    for (int bits : {1024, 2048}) {
        const RsaPrivateKey& k = key(bits);
        RsaPublicKey pub = public_of(k);
        testutil::Pkey pk = testutil::to_openssl(k);
        const std::size_t len = std::size_t(bits / 8);
        // The block spends 11 octets on two leading octets, at least eight of padding and a zero
        // separator. len - 11 is therefore the longest data that fits, 117 octets for the 1024-bit
        // key.
        for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(16), std::size_t(32), len - 11}) {
            std::vector<std::uint8_t> data(n);
            // For n = 117, data[93] is 651 + 117 = 768, which is cut to 0. A zero octet inside the
            // data must not be taken for the separator.
            for (std::size_t i = 0; i < n; ++i) data[i] = std::uint8_t(i * 7 + n);  // zeros included
            std::vector<std::uint8_t> wrapped;
            ASSERT_EQ(rsa_pkcs1_wrap(pub, data, system_random_source(), wrapped), 0u);
            // The wrapped value has the full length of the modulus, also when its first octets are
            // zero.
            EXPECT_EQ(wrapped.size(), len);
            SecureBuffer back;
            ASSERT_EQ(rsa_pkcs1_unwrap(k, wrapped, system_random_source(), back), 0u);
            EXPECT_EQ(to_vec(back), data);
            // For n = 0 the expected data is empty, so the flag is what shows that OpenSSL
            // accepted the block.
            bool ok = false;
            EXPECT_EQ(openssl_crypt(pk.get(), false, RSA_PKCS1_PADDING, wrapped, &ok), data);
            EXPECT_TRUE(ok);
            if (n > 0) {
                std::vector<std::uint8_t> theirs = openssl_crypt(pk.get(), true, RSA_PKCS1_PADDING, data);
                ASSERT_EQ(rsa_pkcs1_unwrap(k, theirs, system_random_source(), back), 0u);
                EXPECT_EQ(to_vec(back), data);
            }
            // The padding string has no zero octet.
            std::vector<std::uint8_t> block;
            ASSERT_EQ(rsa_private_op(k, wrapped, system_random_source(), back), 0u);
            // The block starts with the octets 0 and 2, and the raw operation drops the leading
            // zero. What remains is one octet shorter and starts with 2.
            ASSERT_EQ(back.size(), len - 1);
            EXPECT_EQ(back[0], 2);
            // The padding fills the places from 1 to len - 3 - n, followed by the separator. With
            // len = 128 and n = 117 these are the eight octets 1 to 8, the shortest padding
            // allowed.
            for (std::size_t i = 1; i < len - 2 - n; ++i) EXPECT_NE(back[i], 0) << i;
        }
        // len - 10 is one octet more than fits.
        std::vector<std::uint8_t> too_long(len - 10), wrapped;
        EXPECT_EQ(rsa_pkcs1_wrap(pub, too_long, system_random_source(), wrapped), kRsaErrWrapTooLong);
    }
}

TEST_F(RsaTest, UnwrapAcceptsShortWrappedValuesButNotLongOnes) {
    const RsaPrivateKey& k = key(1024);
    RsaPublicKey pub = public_of(k);
    const std::uint8_t data[] = {1, 2, 3};
    // Find a wrap whose value starts with a zero octet (1 in 256).
    for (int i = 0; i < 4000; ++i) {
        std::vector<std::uint8_t> wrapped;
        ASSERT_EQ(rsa_pkcs1_wrap(pub, data, system_random_source(), wrapped), 0u);
        if (wrapped[0] != 0) continue;
        SecureBuffer back;
        // Removing the zero octet leaves the number unchanged, as happens when a wrapped key was
        // stored as an integer in minimal form.
        std::vector<std::uint8_t> shorter(wrapped.begin() + 1, wrapped.end());
        ASSERT_EQ(rsa_pkcs1_unwrap(k, shorter, system_random_source(), back), 0u);
        EXPECT_EQ(to_vec(back), std::vector<std::uint8_t>(data, data + 3));
        std::vector<std::uint8_t> longer(wrapped);
        // This also keeps the number, but the input is now longer than the modulus and must be
        // refused for its length alone.
        longer.insert(longer.begin(), 0);
        EXPECT_EQ(rsa_pkcs1_unwrap(k, longer, system_random_source(), back), kRsaErrUnwrap);
        return;
    }
    ADD_FAILURE() << "no wrap with a leading zero octet";
}

TEST_F(RsaTest, UnwrapMatchesWycheproofVectorsWithOneErrorForEveryBadBlock) {
    // Collects the distinct reasons given for refused blocks, so that two different texts show up
    // as a second entry.
    std::set<std::string> messages;
    int valid = 0, invalid = 0;
    for (const char* name : {"rsa_pkcs1_2048_test.json", "rsa_pkcs1_3072_test.json"}) {
        const Json file = Json::load_file(vesk::testing::wycheproof_path(name));
        for (const Json& group : file["testGroups"].as_array()) {
            RsaPrivateKey k = wycheproof_key(group);
            // One preparation serves all vectors of the group, since they share the key.
            ASSERT_EQ(rsa_prepare(k), 0u);
            for (const Json& t : group["tests"].as_array()) {
                std::vector<std::uint8_t> ct = from_hex(t["ct"].as_string());
                std::vector<std::uint8_t> msg = from_hex(t["msg"].as_string());
                SecureBuffer out;
                const char* why = nullptr;
                std::uint32_t code = rsa_pkcs1_unwrap(k, ct, system_random_source(), out, &why);
                const std::string& result = t["result"].as_string();
                if (result == "valid") {
                    ++valid;
                    EXPECT_EQ(code, 0u) << name << " tcId " << t["tcId"].as_int();
                    EXPECT_EQ(to_vec(out), msg) << name << " tcId " << t["tcId"].as_int();
                } else {
                    ++invalid;
                    EXPECT_EQ(code, kRsaErrUnwrap) << name << " tcId " << t["tcId"].as_int();
                    // A missing reason is recorded as an empty text, so it would count as
                    // different from a real one.
                    messages.insert(why ? why : "");
                }
            }
        }
    }
    // The lower limits make sure that the vectors were really read and that both kinds occurred.
    EXPECT_GT(valid, 60);
    EXPECT_GT(invalid, 40);
    EXPECT_EQ(messages.size(), 1u);  // no padding oracle in the texts
}

TEST_F(RsaTest, CopiesAreIndependentAndPublicPartMatches) {
    RsaPrivateKey c;
    ASSERT_EQ(rsa_copy(c, key(1024)), 0u);
    // If the copy shared its numbers with the original, this would also change the fixture's key,
    // and the comparison below would find them equal.
    ASSERT_TRUE(bn_add_small(c.private_exponent.get(), 1));
    EXPECT_NE(bn_cmp(c.private_exponent.get(), key(1024).private_exponent.get()), 0);
    RsaPublicKey p = public_of(key(1024));
    EXPECT_EQ(bn_cmp(p.modulus.get(), key(1024).modulus.get()), 0);
    EXPECT_EQ(bn_cmp(p.public_exponent.get(), key(1024).public_exponent.get()), 0);
    // A key that has not been given any numbers must lead to an error code and not to an access
    // through an empty pointer.
    RsaPublicKey empty;
    std::vector<std::uint8_t> out;
    const std::uint8_t one[] = {1};
    EXPECT_EQ(rsa_public_op(empty, one, out), kRsaErrPublicOp);
}

TEST_F(RsaTest, CrtHandlesUnbalancedPrimesInEitherOrder) {
    // p and q of different word counts, given larger-first and smaller-first.
    // d is wrong on purpose: only a working CRT can produce the checked result.
    auto ctx = bn_context_new();
    testutil::OsslCtx octx(BN_CTX_new());
    // With 64-bit words the primes take 10 and 6 words, 6 and 10, 9 and 8, then 18 and 15. The bit
    // lengths add up to 1024 or 2048.
    for (auto [pb, qb] : {std::pair{640, 384}, std::pair{384, 640}, std::pair{520, 504}, std::pair{1100, 948}}) {
        BnPtr p, q;
        BnPtr e = bn_make(), pm1 = bn_make(), qm1 = bn_make(), phi = bn_make();
        ASSERT_TRUE(bn_set(e.get(), 65537));
        for (;;) {
            p.reset(bn_generate_prime(pb, 0, nullptr, nullptr, system_random_source()));
            q.reset(bn_generate_prime(qb, 0, nullptr, nullptr, system_random_source()));
            ASSERT_TRUE(bn_sub(pm1.get(), p.get(), bn_one()) && bn_sub(qm1.get(), q.get(), bn_one()));
            ASSERT_TRUE(bn_mul(phi.get(), pm1.get(), qm1.get()));
            // The public exponent has an inverse only if it divides neither p - 1 nor q - 1. 65537
            // is above the small prime table, so the generator does not rule this out and a new
            // pair is drawn when it happens.
            if (BnPtr(bn_inverse(e.get(), phi.get(), ctx.get()))) break;
        }
        RsaPrivateKey k;
        k.modulus = bn_make();
        ASSERT_TRUE(bn_mul(k.modulus.get(), p.get(), q.get()));
        k.public_exponent.reset(bn_dup(e.get()));
        BnPtr d(bn_inverse(e.get(), phi.get(), ctx.get()));
        k.exponent1 = bn_make();
        k.exponent2 = bn_make();
        ASSERT_TRUE(bn_mod(k.exponent1.get(), d.get(), pm1.get(), ctx.get()));
        ASSERT_TRUE(bn_mod(k.exponent2.get(), d.get(), qm1.get(), ctx.get()));
        // The coefficient is the inverse of q modulo p in either order. When p is the shorter
        // prime, q and the half result modulo q can be much larger than p, so the recombination
        // has to reduce them.
        k.coefficient.reset(bn_inverse(q.get(), p.get(), ctx.get()));
        k.prime1 = std::move(p);
        k.prime2 = std::move(q);
        k.private_exponent = bn_make();
        // If the CRT result failed its check, falling back to the exponent 3 would not pass
        // either, and the operation would report an error instead of hiding the fault.
        ASSERT_TRUE(bn_set(k.private_exponent.get(), 3));
        ASSERT_EQ(rsa_prepare(k), 0u);
        for (int i = 0; i < 3; ++i) {
            // Both primes have their two top bits set, so the modulus has exactly pb + qb bits,
            // and a value two bits shorter is below it.
            BnPtr x = ops.make(pb + qb - 2, i);
            std::vector<std::uint8_t> in = bn_to_vector(x.get());
            SecureBuffer got;
            ASSERT_EQ(rsa_private_op(k, in, system_random_source(), got), 0u) << pb << " " << qb;
            testutil::OsslBn ox = testutil::to_ossl(x.get()), od = testutil::to_ossl(d.get()),
                             on = testutil::to_ossl(k.modulus.get()), want(BN_new());
            // The expected value is computed with the true exponent d, which the key itself does
            // not hold.
            BN_mod_exp(want.get(), ox.get(), od.get(), on.get(), octx.get());
            std::vector<std::uint8_t> w(std::size_t(BN_num_bytes(want.get())));
            BN_bn2bin(want.get(), w.data());
            // BN_bn2bin writes no leading zeros, which matches the minimal form returned by
            // rsa_private_op.
            EXPECT_EQ(to_vec(got), w) << pb << " " << qb;
        }
    }
}

}  // namespace
}  // namespace vesk::crypto
