// The RSA algorithm and key objects against OpenSSL: generated keys pass
// its key check, its keys load and export unchanged, the raw operations
// agree with unpadded RSA, and PKCS#1 v1.5 wrapping interoperates with
// `openssl pkeyutl` both ways. Also the algorithm object's answers, the key
// size each key keeps, and refusals of bad input.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "algorithms/plugin/tests/rsa_test_util.h"
#include "core/asn1/oid.h"
#include "core/asn1/stream.h"
#include "core/runtime/base/errors.h"
#include "testing/json.h"

namespace vesk {
namespace {

using namespace vesk::testing;
using testing::to_hex;

// Runs the RSA algorithm and key objects through their interfaces and compares the results with
// OpenSSL, used both as a library and as a command line. Keys travel between the two sides as DER:
// a test generates or loads a key, exports it or runs an operation, and checks the bytes against
// what OpenSSL gives for the same key. The command line tests exchange data through files in the
// fixture's folder, which must be written before the command runs. The remaining tests fix exact
// error codes and check that refused calls leave the output references empty.
class RsaKeyTest : public testing::PluginTest {
protected:
    std::filesystem::path file(const char* name) const { return root_.path() / name; }
};

Ref<IAlgRandom> random_object() {
    Ref<IAlgRandom> r;
    EXPECT_EQ(alg_from_name("random", AlgType::random, r), 0u);
    return r;
}

struct Pair {
    Ref<IAlgPublicKey> pub;
    Ref<IAlgPrivateKey> priv;
};

// The size is state of the algorithm object, so it must be set before the generation call that
// uses it, and it stays set afterwards. EXPECT is used because ASSERT works only in functions
// returning void; a caller has to check the two references itself.
Pair generate(IAlgAsymmetric& alg, std::uint32_t bits) {
    Pair p;
    EXPECT_EQ(alg.set_keysize(bits), 0u);
    Ref<IAlgRandom> r = random_object();
    EXPECT_EQ(alg.generate_key_pair(r.get(), p.pub.put(), p.priv.put()), 0u) << VeskGetErrorDesc();
    return p;
}

Bytes der_of(IAlgPrivateKey& k) {
    Buffer b;
    EXPECT_EQ(k.get_data(b), 0u);
    return bytes_of(b);
}

Bytes der_of(IAlgPublicKey& k) {
    Buffer b;
    EXPECT_EQ(k.get_data(b), 0u);
    return bytes_of(b);
}

// The k-octet big-endian form of a minimal result.
Bytes padded(const Buffer& b, std::size_t k) {
    // The min keeps the unsigned subtraction from wrapping. A 255-octet result with k = 256 gets
    // one zero in front; a result longer than k gets none and stays too long, so the comparison
    // fails.
    Bytes out(k - std::min<std::size_t>(k, b.size), 0);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST_F(RsaKeyTest, AlgorithmAnswersPerVariantAndTakesItsSizeFromParameters) {
    struct Case {
        const char* name;
        const ObjectIdentifierConst* oid;
    } cases[] = {{"pkcs-1-rsaEncryption", &oidRsaPkcs}, {"rsa", &oidRsaIso}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<IAlgAsymmetric> alg = rsa_algorithm(c.name);
        std::uint32_t bits = 0, kind = 0;
        // No parameters were given and no size was set, so this is the starting size.
        ASSERT_EQ(alg->get_keysize(bits), 0u);
        EXPECT_EQ(bits, 512u);
        ASSERT_EQ(alg->get_type(kind), 0u);
        EXPECT_EQ(kind, 1u);
        Buffer id, params;
        ASSERT_EQ(alg->get_id(id), 0u);
        EXPECT_EQ(to_hex(bytes_of(id)), to_hex(c.oid->data, c.oid->size));
        ASSERT_EQ(alg->get_parameters(params), 0u);
        EXPECT_EQ(to_hex(bytes_of(params)), "0500");
        char* name = nullptr;
        ASSERT_EQ(alg->get_name(&name), 0u);
        EXPECT_STREQ(name, c.name);
        // The name was allocated for the caller, who has to free it.
        VeskStringFree(name);
    }
    // Parameters are DER: 05 00 is NULL and leaves the size at 512, while 02 02 04 00 is an
    // INTEGER of 0x0400 = 1024 and 02 02 08 00 one of 0x0800 = 2048.
    struct Params {
        Bytes der;
        std::uint32_t bits;
    } params[] = {{{0x05, 0x00}, 512}, {{0x02, 0x02, 0x04, 0x00}, 1024}, {{0x02, 0x02, 0x08, 0x00}, 2048}};
    for (const Params& p : params) {
        Ref<IAlgAlgorithm> a;
        View v(p.der);
        ASSERT_EQ(VeskAlgFromName("rsa", AlgType::asymmetric, v, a.put()), 0u);
        auto asym = a.query<IAlgAsymmetric>();
        std::uint32_t bits = 0;
        ASSERT_EQ(asym->get_keysize(bits), 0u);
        EXPECT_EQ(bits, p.bits) << to_hex(p.der);
    }
    Ref<IAlgAlgorithm> a;
    // The same content octets as the 1024 case, but under the OCTET STRING tag 04 instead of
    // INTEGER 02.
    Bytes bad = {0x04, 0x02, 0x04, 0x00};
    View v(bad);
    EXPECT_EQ(VeskAlgFromName("rsa", AlgType::asymmetric, v, a.put()), kAsn1ErrBadTag);
    EXPECT_FALSE(a);
}

TEST_F(RsaKeyTest, GeneratedKeysPassOpenSslKeyCheck) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    // 1023 is no multiple of 8, so it shows that the requested bit count is met exactly and not
    // rounded to whole octets.
    for (std::uint32_t bits : {512u, 1023u, 2048u}) {
        SCOPED_TRACE(bits);
        Pair p = generate(*alg, bits);
        ASSERT_TRUE(p.priv && p.pub);
        std::uint32_t size = 0;
        ASSERT_EQ(p.priv->get_keysize(size), 0u);
        EXPECT_EQ(size, bits);
        write_file(file("key.der"), der_of(*p.priv));
        ASSERT_EQ(openssl_cli("pkey -inform DER -in '" + file("key.der").string() + "' -check -noout", file("log")), 0)
            << text_of(file("log"));
        // The printed verdict is checked as well as the exit status.
        EXPECT_NE(text_of(file("log")).find("Key is valid"), std::string::npos) << text_of(file("log"));
        // The public half is the one OpenSSL derives.
        OsslKey theirs = OsslKey::from_private_der(der_of(*p.priv));
        ASSERT_NE(theirs.pkey, nullptr);
        EXPECT_EQ(to_hex(der_of(*p.pub)), to_hex(theirs.public_der));
        EXPECT_EQ(EVP_PKEY_get_bits(theirs.pkey), static_cast<int>(bits));
        // Starting from null makes OpenSSL allocate the number, which is why it is freed below.
        BIGNUM* e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(theirs.pkey, "e", &e), 1);
        EXPECT_EQ(BN_get_word(e), 65537u);
        BN_free(e);
    }
}

TEST_F(RsaKeyTest, OpenSslKeysLoadAndExportUnchanged) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    // 1025 needs a 129th octet for a single bit and 2047 leaves the top bit of its 256 octets
    // clear; both must survive loading and export byte for byte.
    for (unsigned bits : {1024u, 1025u, 2047u}) {
        SCOPED_TRACE(bits);
        OsslKey k = OsslKey::generate(bits);
        Ref<IAlgPrivateKey> priv = load_private(*alg, k.private_der);
        Ref<IAlgPublicKey> pub = load_public(*alg, k.public_der);
        ASSERT_TRUE(priv && pub);
        EXPECT_EQ(to_hex(der_of(*priv)), to_hex(k.private_der));
        EXPECT_EQ(to_hex(der_of(*pub)), to_hex(k.public_der));
        std::uint32_t size = 0;
        ASSERT_EQ(pub->get_keysize(size), 0u);
        EXPECT_EQ(size, bits);
        // The public key taken out of the private one must encode just like the one OpenSSL
        // exported.
        Ref<IAlgPublicKey> derived;
        ASSERT_EQ(priv->get_public_key(derived.put()), 0u);
        EXPECT_EQ(to_hex(der_of(*derived)), to_hex(k.public_der));
    }
}

TEST_F(RsaKeyTest, EachKeyKeepsItsOwnSizeWhileTheAlgorithmTakesTheLastLoaded) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    Ref<IAlgPublicKey> big = load_public(*alg, shared_key_2048().public_der);
    OsslKey small = OsslKey::generate(1025);
    std::uint32_t bits = 0;
    ASSERT_EQ(alg->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 2048u);
    // Loading changes the algorithm's size: 1025 bits occupy 129 octets, so it reports 129 * 8 =
    // 1032, while the key itself keeps 1025.
    Ref<IAlgPublicKey> other = load_public(*alg, small.public_der);
    ASSERT_EQ(alg->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 1032u);  // whole octets of the modulus
    ASSERT_EQ(big->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 2048u);
    ASSERT_EQ(other->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 1025u);
    // A later size change on the algorithm must not reach keys that already exist.
    ASSERT_EQ(alg->set_keysize(4096), 0u);
    ASSERT_EQ(big->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 2048u);
}

// `openssl pkeyutl -pkeyopt rsa_padding_mode:none` as the oracle of both
// raw operations, on inputs with leading zero octets among them.
TEST_F(RsaKeyTest, RawOperationsAgreeWithUnpaddedOpenSsl) {
    const OsslKey& k = shared_key_2048();
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    Ref<IAlgPrivateKey> priv = load_private(*alg, k.private_der);
    Ref<IAlgPublicKey> pub = load_public(*alg, k.public_der);
    write_file(file("key.der"), k.private_der);
    const std::string key = " -keyform DER -inkey '" + file("key.der").string() + "'";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The seed depends on i, so each round has its own input and every run repeats the same
        // ones.
        Bytes in = random_bytes(256, 40 + i);
        in[0] = i == 0 ? 0x00 : 0x3F;  // below the modulus (its top octet is 0x80 or more)
        // Round 0 has two leading zero octets, so the number itself fits in 254 octets.
        if (i == 0) in[1] = 0x00;
        write_file(file("in"), in);
        const std::string io = " -in '" + file("in").string() + "' -out '" + file("out").string() + "'";
        // Private: pkeyutl -decrypt without padding.
        ASSERT_EQ(openssl_cli("pkeyutl -decrypt -pkeyopt rsa_padding_mode:none" + key + io, file("log")), 0)
            << text_of(file("log"));
        Buffer ours;
        // The private key's encrypt is the bare private operation, which the command line calls
        // decrypting; hence the crossed names here and in the public half.
        ASSERT_EQ(priv->encrypt(View(in), ours), 0u) << VeskGetErrorDesc();
        ASSERT_LE(ours.size, 256u);
        if (ours.size) { EXPECT_NE(ours.data[0], 0) << "results come in minimal form"; }
        // Our result drops leading zeros and OpenSSL's file keeps all 256 octets, so ours is
        // padded before comparing.
        EXPECT_EQ(to_hex(padded(ours, 256)), to_hex(read_file(file("out"))));
        // Public: pkeyutl -encrypt without padding.
        ASSERT_EQ(openssl_cli("pkeyutl -encrypt -pkeyopt rsa_padding_mode:none" + key + io, file("log")), 0)
            << text_of(file("log"));
        Buffer back;
        ASSERT_EQ(pub->decrypt(View(in), back), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(to_hex(padded(back, 256)), to_hex(read_file(file("out"))));
        // And the two undo each other.
        Buffer again;
        // The result is passed on in its minimal form, which may be shorter than the modulus and
        // must still be accepted.
        ASSERT_EQ(pub->decrypt(ours, again), 0u);
        EXPECT_EQ(to_hex(padded(again, 256)), to_hex(in));
    }
}

TEST_F(RsaKeyTest, InputsNotBelowTheModulusAreRefused) {
    const OsslKey& k = shared_key_2048();
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    Ref<IAlgPrivateKey> priv = load_private(*alg, k.private_der);
    Ref<IAlgPublicKey> pub = load_public(*alg, k.public_der);
    Buffer n;
    ASSERT_EQ(pub->get_info("modulus", n), 0u);
    Bytes modulus = bytes_of(n);
    // The modulus itself is the exact boundary, since only smaller values are allowed. The
    // all-ones block has the same length but is larger, and the third input is one octet too long.
    Bytes all_ones(256, 0xFF);
    Bytes longer(257, 0x01);
    for (const Bytes* in : {&modulus, &all_ones, &longer}) {
        Buffer out;
        // The two directions report the same refusal under different codes: 6000 from the public
        // key, 6001 from the private one.
        EXPECT_EQ(pub->decrypt(View(*in), out), 6000u);
        EXPECT_EQ(priv->encrypt(View(*in), out), 6001u);
    }
}

TEST_F(RsaKeyTest, WrappingInteroperatesWithOpenSslBothWays) {
    const OsslKey& k = shared_key_2048();
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    Ref<IAlgPrivateKey> priv = load_private(*alg, k.private_der);
    Ref<IAlgPublicKey> pub = load_public(*alg, k.public_der);
    write_file(file("key.der"), k.private_der);
    const std::string key = " -keyform DER -inkey '" + file("key.der").string() + "'";
    // 245 is the most a 256-octet modulus can carry, as the padding takes at least 11 octets; 0
    // covers an empty payload.
    for (std::size_t n : {0u, 1u, 16u, 32u, 245u}) {
        SCOPED_TRACE(n);
        Bytes data = random_bytes(n, static_cast<std::uint32_t>(n) + 7);
        // Ours wraps, OpenSSL unwraps.
        Buffer wrapped;
        ASSERT_EQ(pub->wrap(View(data), wrapped), 0u) << VeskGetErrorDesc();
        // Unlike the raw operations, wrapping must give the full modulus length, whatever the size
        // of the data.
        EXPECT_EQ(wrapped.size, 256u);
        write_file(file("wrapped"), bytes_of(wrapped));
        ASSERT_EQ(openssl_cli("pkeyutl -decrypt" + key + " -in '" + file("wrapped").string() + "' -out '" +
                                  file("plain").string() + "'",
                              file("log")),
                  0)
            << text_of(file("log"));
        EXPECT_EQ(to_hex(read_file(file("plain"))), to_hex(data));
        // OpenSSL wraps, ours unwraps.
        write_file(file("plain"), data);
        ASSERT_EQ(openssl_cli("pkeyutl -encrypt" + key + " -in '" + file("plain").string() + "' -out '" +
                                  file("wrapped").string() + "'",
                              file("log")),
                  0)
            << text_of(file("log"));
        Buffer value;
        // The temporary vector lives until the end of this full expression, so the view stays
        // valid during the call.
        ASSERT_EQ(priv->unwrap(View(read_file(file("wrapped"))), value), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(to_hex(bytes_of(value)), to_hex(data));
    }
}

TEST_F(RsaKeyTest, WrapTakesAtMostModulusOctetsLessElevenAndUnwrapRefusesBadBlocks) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    OsslKey k = OsslKey::generate(1024);
    Ref<IAlgPrivateKey> priv = load_private(*alg, k.private_der);
    Ref<IAlgPublicKey> pub = load_public(*alg, k.public_der);
    Buffer wrapped;
    // 1024 bits are 128 octets, and 128 - 11 = 117 is accepted while 118 is refused.
    EXPECT_EQ(pub->wrap(View(Bytes(117, 0xAB)), wrapped), 0u);
    EXPECT_EQ(pub->wrap(View(Bytes(118, 0xAB)), wrapped), 1014u);
    // Blocks of type 1, with no separator, or with a short filler: one code,
    // one text.
    Bytes type1(128, 0xFF), no_zero(128, 0x11), short_ps(128, 0x11);
    // Starts 00 01 and has a separator at index 100, so only the block type is wrong; unwrapping
    // wants type 2.
    type1[0] = 0;
    type1[1] = 1;
    type1[100] = 0;
    // The type is right, but the 0x11 filler runs to the end and no zero octet marks where the
    // data begins.
    no_zero[0] = 0;
    no_zero[1] = 2;
    short_ps[0] = 0;
    short_ps[1] = 2;
    // The separator at index 5 leaves a filler of three octets, indexes 2 to 4, where PKCS#1 v1.5
    // demands at least eight.
    short_ps[5] = 0;
    std::string text;
    for (const Bytes* block : {&type1, &no_zero, &short_ps}) {
        Buffer c, value;
        // The bare public operation turns the hand-made block into a ciphertext, so that unwrap
        // recovers exactly this block. The leading zero octet keeps it below the modulus.
        ASSERT_EQ(pub->decrypt(View(*block), c), 0u);
        EXPECT_EQ(priv->unwrap(c, value), 1015u);
        // The first text is kept and the later ones are compared with it, so a caller cannot tell
        // from code or text which check failed.
        if (text.empty()) text = VeskGetErrorDesc();
        EXPECT_EQ(text, VeskGetErrorDesc());
    }
}

TEST_F(RsaKeyTest, KeyInfoNamesTheNumbersOfThePublicKeyOnly) {
    const OsslKey& k = shared_key_2048();
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    Ref<IAlgPublicKey> pub = load_public(*alg, k.public_der);
    Ref<IAlgPrivateKey> priv = load_private(*alg, k.private_der);
    Buffer v;
    ASSERT_EQ(pub->get_info("exponent", v), 0u);
    // 65537 is 0x010001, given in minimal form without a sign octet.
    EXPECT_EQ(to_hex(bytes_of(v)), "010001");
    ASSERT_EQ(pub->get_info("modulus", v), 0u);
    EXPECT_EQ(v.size, 256u);
    // Names are case-sensitive, and the error text has to contain the name that was asked for.
    EXPECT_EQ(pub->get_info("Modulus", v), 503u);
    EXPECT_NE(std::strstr(VeskGetErrorDesc(), "Modulus"), nullptr);
    EXPECT_EQ(pub->set_info("modulus", v), 503u);
    // The private key refuses even the name that its public counterpart answers.
    EXPECT_EQ(priv->get_info("modulus", v), 503u);
    EXPECT_EQ(priv->set_info("x", v), 503u);
}

TEST_F(RsaKeyTest, ClonesAreIndependentAndKeysKeepTheirAlgorithm) {
    const OsslKey& k = shared_key_2048();
    Ref<IAlgAsymmetric> alg = rsa_algorithm("rsa");
    Ref<IAlgPrivateKey> priv = load_private(*alg, k.private_der);
    Ref<IAlgKey> copy;
    ASSERT_EQ(priv->clone(copy.put()), 0u);
    auto copy_priv = copy.query<IAlgPrivateKey>();
    ASSERT_TRUE(copy_priv);
    // With the original key and the caller's algorithm reference gone, the copy must still export
    // its bytes and reach its algorithm.
    priv.reset();
    alg.reset();
    EXPECT_EQ(to_hex(der_of(*copy_priv)), to_hex(k.private_der));
    Ref<IAlgAlgorithm> owner;
    ASSERT_EQ(copy_priv->get_alg(owner.put()), 0u);
    char* name = nullptr;
    ASSERT_EQ(owner->get_name(&name), 0u);
    // The variant name the key was loaded under is kept, not the default one of the test helper.
    EXPECT_STREQ(name, "rsa");
    VeskStringFree(name);
    // A copy of a private key offers no public key interface; that half comes from get_public_key.
    EXPECT_FALSE(copy.query<IAlgPublicKey>());
}

TEST_F(RsaKeyTest, MalformedKeysAreRefusedWithTheirCodes) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    const Bytes& der = shared_key_2048().public_der;
    // One octet short, so the outer length promises more than is there; the next case instead
    // leaves one octet over after a complete key.
    Bytes truncated(der.begin(), der.end() - 1);
    Bytes trailing = der;
    trailing.push_back(0);
    // SEQUENCE { INTEGER -3 (FD), INTEGER 3 }
    Bytes negative = {0x30, 0x06, 0x02, 0x01, 0xFD, 0x02, 0x01, 0x03};
    // SEQUENCE { INTEGER 0x0100 (even), INTEGER 3 }
    Bytes even = {0x30, 0x07, 0x02, 0x02, 0x01, 0x00, 0x02, 0x01, 0x03};
    // SEQUENCE { INTEGER 0xC1..., INTEGER 1 }
    Bytes exponent_one = {0x30, 0x08, 0x02, 0x03, 0x00, 0xC1, 0x01, 0x02, 0x01, 0x01};
    // A well-formed SEQUENCE holding only INTEGER 3, so the second number is absent.
    Bytes one_member = {0x30, 0x03, 0x02, 0x01, 0x03};
    struct Case {
        const Bytes* der;
        std::uint32_t code;
    } cases[] = {{&truncated, kAsn1ErrMalformed}, {&trailing, 1008}, {&negative, 1008},
                 {&even, 1008},                   {&exponent_one, 1008}, {&one_member, kAsn1ErrMissing}};
    for (const Case& c : cases) {
        Ref<IAlgPublicKey> k;
        EXPECT_EQ(alg->load_public_key(View(*c.der), k.put()), c.code) << to_hex(*c.der);
        EXPECT_FALSE(k);
        Ref<IAlgPrivateKey> s;
        // The private loader gets the same bytes, but here only a refusal is required, not a
        // particular code.
        EXPECT_NE(alg->load_private_key(View(*c.der), s.put()), 0u);
        EXPECT_FALSE(s);
    }
    const Bytes& pder = shared_key_2048().private_der;
    // The outer header still announces the full key, so cutting after 100 octets must be reported
    // as malformed.
    Bytes cut(pder.begin(), pder.begin() + 100);
    Ref<IAlgPrivateKey> s;
    EXPECT_EQ(alg->load_private_key(View(cut), s.put()), kAsn1ErrMalformed);
}

TEST_F(RsaKeyTest, GenerationNeedsARandomSourceAndASizeItCanMake) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    Ref<IAlgPublicKey> pub;
    Ref<IAlgPrivateKey> priv;
    // Without a random source the first prime search already fails, and the error text names that
    // step.
    EXPECT_EQ(alg->generate_key_pair(nullptr, pub.put(), priv.put()), 1007u);
    EXPECT_NE(std::strstr(VeskGetErrorDesc(), "Failed to generate prime p"), nullptr);
    Ref<IAlgRandom> r = random_object();
    // The setter takes 8 without complaint; the refusal comes only from generation.
    ASSERT_EQ(alg->set_keysize(8), 0u);
    EXPECT_EQ(alg->generate_key_pair(r.get(), pub.put(), priv.put()), 1001u);
    // Covers both failed calls: neither may leave a key behind.
    EXPECT_FALSE(pub || priv);
}

TEST_F(RsaKeyTest, SignWithAnIdentifierThatIsNoSignatureGivesAlgorithmNotFound) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    Ref<IAlgPrivateKey> priv = load_private(*alg, shared_key_2048().private_der);
    Ref<IAlgPublicKey> pub = load_public(*alg, shared_key_2048().public_der);
    // The identifier of a bare hash, which names no signature scheme. Both signing and verifying
    // must refuse it with the same code and create no object.
    View sha1(oidSha1.data, oidSha1.size);
    Ref<IAlgSign> s;
    EXPECT_EQ(priv->sign(sha1, Buffer{}, s.put()), 1000u);
    EXPECT_FALSE(s);
    EXPECT_EQ(pub->verify(sha1, Buffer{}, s.put()), 1000u);
    EXPECT_FALSE(s);
}

} // namespace
} // namespace vesk
