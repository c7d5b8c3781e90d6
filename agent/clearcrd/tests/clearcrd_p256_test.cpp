// P-256 of the worker cards against OpenSSL's command line and the
// Wycheproof Diffie-Hellman vectors.
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/clearcrd/p256.h"
#include "testing/command.h"
#include "testing/json.h"
#include "testing/temp_root.h"

namespace vesk::clearcrd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next openssl command opens the file.
void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// ECPrivateKey (SEC 1) on prime256v1 without its public key: openssl
// computes that itself.
Bytes ec_private_key_der(const std::uint8_t d[32]) {
    // The outer length 0x31 is 49: 3 bytes of version, 34 of OCTET STRING (04 20 and the 32 key
    // bytes) and 12 of curve parameters. It is fixed, so d has to come in as exactly 32 bytes,
    // leading zeros included.
    Bytes der = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
    der.insert(der.end(), d, d + 32);
    // Context tag [0] around the object identifier 1.2.840.10045.3.1.7, which is prime256v1.
    // Without it openssl could not tell which curve the bare number belongs to.
    const Bytes curve = {0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    der.insert(der.end(), curve.begin(), curve.end());
    return der;
}

// The x || y of a SubjectPublicKeyInfo of an uncompressed point.
Bytes point_of_spki(const Bytes& der) { return der.size() >= 64 ? Bytes(der.end() - 64, der.end()) : Bytes{}; }

// A DER INTEGER of a 32-byte magnitude.
Bytes der_integer(const std::uint8_t* v) {
    // DER wants the shortest form, so leading zero bytes go. The scan stops at index 31, which
    // leaves a magnitude of zero with one byte: 02 01 00.
    std::size_t skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    Bytes out = {0x02, 0};
    // A DER INTEGER is signed. A first byte of 0x80 or more would read as negative, so 00 goes in
    // front and a full 32-byte value then has length 33.
    if (v[skip] & 0x80) out.push_back(0x00);
    out.insert(out.end(), v + skip, v + 32);
    // The length is filled in last, when the content is known. It is at most 33 and so fits the
    // one-byte form.
    out[1] = static_cast<std::uint8_t>(out.size() - 2);
    return out;
}

// Turns the raw r || s into the SEQUENCE of two INTEGERs that openssl reads. Each INTEGER takes at
// most 35 bytes, so the content is at most 70 and one length byte below 0x80 is enough.
Bytes der_signature(const std::uint8_t rs[64]) {
    Bytes r = der_integer(rs), s = der_integer(rs + 32);
    Bytes out = {0x30, static_cast<std::uint8_t>(r.size() + s.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Each test gets its own temporary directory for the files passed to and from openssl.
// openssl_public leaves name.der and name-pub.der there, and the signature test goes on to use the
// second one.
class ClearcrdP256 : public ::testing::Test {
protected:
    // openssl's public key of our private key.
    Bytes openssl_public(const std::uint8_t d[32], const std::string& name) {
        write(dir_ / (name + ".der"), ec_private_key_der(d));
        int status = -1;
        const std::string out =
            run_command("openssl ec -inform DER -in " + shell_quote((dir_ / (name + ".der")).string()) +
                            " -pubout -outform DER -out " + shell_quote((dir_ / (name + "-pub.der")).string()) + " 2>&1",
                        &status);
        // A non-fatal check, because the fatal ASSERT macros return without a value and cannot
        // stand in a function that returns Bytes.
        EXPECT_EQ(status, 0) << out;
        return point_of_spki(vesk::testing::read_file(dir_ / (name + "-pub.der")));
    }
    vesk::testing::TempDir dir_;
};

TEST_F(ClearcrdP256, PublicKeyIsWhatOpensslDerivesFromThePrivateKey) {
    // Four fresh pairs. Only d goes to openssl, so q is compared with a point computed
    // independently of it. The number in the name keeps the files of the rounds apart.
    for (int i = 0; i < 4; ++i) {
        std::uint8_t q[64], d[32];
        ASSERT_EQ(P256MakeKey(q, d, P256Curve()), 1);
        EXPECT_EQ(openssl_public(d, "key" + std::to_string(i)), Bytes(q, q + 64)) << i;
    }
}

TEST_F(ClearcrdP256, SharedSecretIsOpensslsDerivationWhateverTheStartingZ) {
    int status = -1;
    const auto peer = dir_ / "peer.pem";
    // The comma operator runs the command first and then yields the status it stored. The extra
    // parentheses keep the macro from taking that comma as an argument separator.
    ASSERT_EQ((run_command("openssl ecparam -name prime256v1 -genkey -noout -out " + shell_quote(peer.string()) +
                               " 2>&1",
                           &status),
               status),
              0);
    // The peer key is needed twice: as DER, whose last 64 bytes are the raw point for our side,
    // and as PEM for pkeyutl. status is overwritten in each pass, so the check below speaks for
    // the PEM run, and the point's size covers the DER one.
    for (const char* form : {"DER", "PEM"})
        run_command("openssl ec -in " + shell_quote(peer.string()) + " -pubout -outform " + form + " -out " +
                        shell_quote((dir_ / (std::string("peer-pub.") + form)).string()) + " 2>&1",
                    &status);
    ASSERT_EQ(status, 0);
    const Bytes peer_point = point_of_spki(vesk::testing::read_file(dir_ / "peer-pub.DER"));
    ASSERT_EQ(peer_point.size(), 64u);

    std::uint8_t q[64], d[32];
    ASSERT_EQ(P256MakeKey(q, d, P256Curve()), 1);
    write(dir_ / "ours.der", ec_private_key_der(d));
    // openssl reads the bare private key, adds the public half and writes the PEM that the
    // derivation below takes as its own key.
    run_command("openssl ec -inform DER -in " + shell_quote((dir_ / "ours.der").string()) + " -out " +
                    shell_quote((dir_ / "ours.pem").string()) + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    // openssl's side of the agreement: our private key with the peer's public one. The output is
    // the raw x coordinate of the shared point, with no key derivation applied, so it can be
    // compared byte for byte.
    const std::string derived =
        run_command("openssl pkeyutl -derive -inkey " + shell_quote((dir_ / "ours.pem").string()) + " -peerkey " +
                        shell_quote((dir_ / "peer-pub.PEM").string()) + " -out " + shell_quote((dir_ / "z.bin").string()) +
                        " 2>&1",
                    &status);
    ASSERT_EQ(status, 0) << derived;
    const Bytes expected = vesk::testing::read_file(dir_ / "z.bin");

    // Neither buffer is initialised. Both calls get the same inputs, and each has to give
    // openssl's 32 bytes.
    std::uint8_t z1[32], z2[32];
    ASSERT_EQ(P256SharedSecret(peer_point.data(), d, z1, P256Curve()), 1);
    ASSERT_EQ(P256SharedSecret(peer_point.data(), d, z2, P256Curve()), 1);
    EXPECT_EQ(Bytes(z1, z1 + 32), expected);
    EXPECT_EQ(Bytes(z2, z2 + 32), expected);
}

TEST_F(ClearcrdP256, SignaturesVerifyWithOpenssl) {
    std::uint8_t q[64], d[32];
    ASSERT_EQ(P256MakeKey(q, d, P256Curve()), 1);
    (void)openssl_public(d, "signer");
    // Written by the openssl_public call above, which is made for this file and not for its return
    // value. It is turned into PEM for the verifying commands.
    const auto pub = dir_ / "signer-pub.der";
    int status = -1;
    run_command("openssl ec -pubin -inform DER -in " + shell_quote(pub.string()) + " -out " +
                    shell_quote((dir_ / "signer-pub.pem").string()) + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);

    // SHA-256 of a message, verified by dgst over the message itself.
    const std::string text = "the terminal authenticates itself";
    write(dir_ / "message.bin", Bytes(text.begin(), text.end()));
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    // Our side signs this digest while dgst hashes message.bin itself, so both must come from the
    // same text or no signature would verify.
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    for (int i = 0; i < 3; ++i) {
        std::uint8_t rs[64];
        ASSERT_EQ(P256Sign(d, digest, sizeof digest, rs, P256Curve()), 1);
        write(dir_ / "sig.der", der_signature(rs));
        const std::string out = run_command("openssl dgst -sha256 -verify " + shell_quote((dir_ / "signer-pub.pem").string()) +
                                                " -signature " + shell_quote((dir_ / "sig.der").string()) + " " +
                                                shell_quote((dir_ / "message.bin").string()) + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    }

    // Hashes of other lengths: a 20-byte one is a 160-bit number, of a
    // 48-byte one only the first 32 bytes count (as OpenSSL takes them).
    for (std::size_t length : {20u, 48u}) {
        SCOPED_TRACE(length);
        Bytes hash(length);
        // A fixed pattern, so a failure can be repeated: the first bytes are A5 and A8 (A5 xor
        // 0D). The cast keeps the low eight bits once i * 13 exceeds 255.
        for (std::size_t i = 0; i < length; ++i) hash[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 13));
        std::uint8_t rs[64];
        ASSERT_EQ(P256Sign(d, hash.data(), hash.size(), rs, P256Curve()), 1);
        write(dir_ / "hash.bin", hash);
        write(dir_ / "sig.der", der_signature(rs));
        // Unlike dgst, pkeyutl takes the input as the finished hash and does not hash it again,
        // which is what lets hashes of 20 and 48 bytes be checked.
        const std::string out = run_command("openssl pkeyutl -verify -pubin -inkey " +
                                                shell_quote((dir_ / "signer-pub.pem").string()) + " -in " +
                                                shell_quote((dir_ / "hash.bin").string()) + " -sigfile " +
                                                shell_quote((dir_ / "sig.der").string()) + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
    }
}

TEST_F(ClearcrdP256, SignWithKRefusesZeroAndTheOrder) {
    std::uint8_t q[64], d[32], rs[64];
    ASSERT_EQ(P256MakeKey(q, d, P256Curve()), 1);
    const std::uint8_t hash[32] = {1, 2, 3};
    std::uint8_t zero[32] = {};
    EXPECT_EQ(P256SignWithK(d, hash, sizeof hash, zero, rs, P256Curve()), 0);
    // A nonce has to lie in 1 to n - 1. Zero and n are the values just outside either end, and
    // both have to give 0.
    EXPECT_EQ(P256SignWithK(d, hash, sizeof hash, P256Curve().n, rs, P256Curve()), 0);
    std::uint8_t one[32] = {};
    // Scalars are big-endian, so setting the last byte makes the number 1, the smallest nonce
    // allowed.
    one[31] = 1;
    EXPECT_EQ(P256SignWithK(d, hash, sizeof hash, one, rs, P256Curve()), 1);
    // With k = 1, r is the x of G.
    EXPECT_EQ(Bytes(rs, rs + 32), Bytes(P256Curve().gx, P256Curve().gx + 32));
}

TEST_F(ClearcrdP256, OffCurvePointsAndInfinityAreRefused) {
    std::uint8_t q[64], d[32], z[32];
    ASSERT_EQ(P256MakeKey(q, d, P256Curve()), 1);
    std::uint8_t bad[64];
    std::memcpy(bad, q, 64);
    // Changes y by one and leaves x valid. For a given x only y and p - y lie on the curve, so
    // this reaches the curve equation check and not a range check.
    bad[63] ^= 0x01;
    EXPECT_EQ(P256SharedSecret(bad, d, z, P256Curve()), 0);
    // P-256's constant b is not zero, so x = 0, y = 0 does not satisfy the curve equation and
    // cannot be taken for a real point.
    const std::uint8_t infinity[64] = {};
    EXPECT_EQ(P256SharedSecret(infinity, d, z, P256Curve()), 0);
    std::uint8_t x_too_big[64];
    // Coordinates run from 0 to p - 1, so x = p is the first value out of range. Reduced modulo p
    // it would pass for 0, a second encoding of the same coordinate.
    std::memcpy(x_too_big, P256Curve().p, 32);
    std::memcpy(x_too_big + 32, q + 32, 32);
    EXPECT_EQ(P256SharedSecret(x_too_big, d, z, P256Curve()), 0);
    // A private key out of range.
    EXPECT_EQ(P256SharedSecret(q, P256Curve().n, z, P256Curve()), 0);
}

TEST_F(ClearcrdP256, RandomScalarsStayBelowTheirBound) {
    std::uint8_t bound[32] = {};
    bound[31] = 0x05;
    // With a bound of 5 the results may only be 1 to 4. Over 200 draws, a generator that also gave
    // 0 or 5 would almost surely show it.
    for (int i = 0; i < 200; ++i) {
        std::uint8_t v[32];
        ASSERT_EQ(P256RandomScalar(v, bound), 1);
        EXPECT_TRUE(v[31] >= 1 && v[31] <= 4) << int(v[31]);
        EXPECT_TRUE(std::all_of(v, v + 31, [](std::uint8_t b) { return b == 0; }));
    }
    // No scalar lies between 1 and a bound of zero, so the call has to report failure and not go
    // on drawing.
    const std::uint8_t nothing[32] = {};
    std::uint8_t v[32];
    EXPECT_EQ(P256RandomScalar(v, nothing), 0);
}

// The vectors whose public key is an uncompressed point go in without their
// 04: valid ones give the expected secret, invalid ones are refused. The
// other encodings (compressed, broken) are the caller's to refuse by their
// form.
TEST(ClearcrdP256Wycheproof, EcdhVectorsPassAsOneTable) {
    auto doc = vesk::testing::Json::load_file(vesk::testing::wycheproof_path("ecdh_secp256r1_ecpoint_test.json"));
    int valid = 0, refused = 0;
    for (const auto& group : doc["testGroups"].as_array()) {
        for (const auto& t : group["tests"].as_array()) {
            SCOPED_TRACE("tcId " + t["tcId"].as_string() + ": " + t["comment"].as_string());
            const std::string& result = t["result"].as_string();
            const Bytes pub = vesk::testing::from_hex(t["public"].as_string());
            // An uncompressed point is 04, x and y: 1 + 32 + 32 = 65 bytes. Vectors in another
            // form are skipped, but none of them may be marked valid, or a case that ought to work
            // would go untested.
            if (pub.size() != 65 || pub[0] != 0x04) {
                EXPECT_NE(result, "valid");
                continue;
            }
            // The vectors give the private key as an integer of varying length. A 33-byte value
            // with a leading 00 loses that byte, and a 31-byte one gets a zero in front, so the
            // call always sees 32 bytes.
            Bytes d = vesk::testing::from_hex(t["private"].as_string());
            while (d.size() > 32 && d[0] == 0) d.erase(d.begin());
            ASSERT_LE(d.size(), 32u);
            d.insert(d.begin(), 32 - d.size(), 0);
            std::uint8_t z[32];
            // The + 1 steps over the 04, leaving x || y.
            const int ok = P256SharedSecret(pub.data() + 1, d.data(), z, P256Curve());
            if (result == "valid") {
                ASSERT_EQ(ok, 1);
                EXPECT_EQ(vesk::testing::to_hex(z, 32), t["shared"].as_string());
                ++valid;
            } else if (result == "invalid") {
                EXPECT_EQ(ok, 0);
                ++refused;
            }
        }
    }
    // The exact counts keep the test from passing on an empty table or one whose vectors were all
    // skipped. A different vector file needs new numbers here.
    EXPECT_EQ(valid, 330);
    EXPECT_EQ(refused, 16);
}

} // namespace
} // namespace vesk::clearcrd
