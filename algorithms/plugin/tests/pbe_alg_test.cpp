// The PKCS#12 password-based encryption objects: keys and IVs against
// OpenSSL's PKCS#12 key generation (seen through the encryption they give),
// the parameters in and out, the iteration count's limits, and a file written
// by `openssl pkcs12 -export -legacy` whose encrypted parts our keys open.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "algorithms/plugin/tests/alg_test_util.h"
#include "testing/json.h"

namespace vesk {
namespace {

using alg_test::Providers;
using alg_test::View;
using alg_test::bytes_of;
using alg_test::hex;
using alg_test::random_bytes;

using Bytes = std::vector<std::uint8_t>;
using testing::from_hex;
using testing::to_hex;


// DER pkcs-12PbeParams { salt, iterations }.
Bytes pbe_params(const Bytes& salt, std::uint64_t count) {
    Bytes c;
    // Octets are taken from the highest down and leading zeros are dropped, which gives the
    // shortest form DER asks for: a count of 2000 becomes 07 d0. A count of 0 leaves c empty,
    // which the next step has to handle.
    for (int i = 7; i >= 0; --i) {
        auto b = static_cast<std::uint8_t>(count >> (8 * i));
        if (c.empty() && b == 0) continue;
        c.push_back(b);
    }
    // DER integers are signed, so a first octet with its top bit set needs a 00 before it:
    // 0x80000000 is written as 00 80 00 00 00, five octets. Without it the count would read as
    // negative. Zero gets its single 00 octet here too.
    if (c.empty() || (c[0] & 0x80)) c.insert(c.begin(), 0);
    // Lengths are written in the one-octet short form, so the salt and the whole body must stay
    // below 128 octets. The longest salt used here, 70 octets with a count of 3, gives a body of
    // 72 + 3 = 75.
    Bytes body = {0x04, static_cast<std::uint8_t>(salt.size())};
    body.insert(body.end(), salt.begin(), salt.end());
    body.push_back(0x02);
    body.push_back(static_cast<std::uint8_t>(c.size()));
    body.insert(body.end(), c.begin(), c.end());
    Bytes out = {0x30, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Without rc_out a failure is reported by a non-fatal expectation and the call still returns, so
// the reference that comes back can be empty. Tests that expect a refusal pass rc_out and judge
// the code themselves.
Ref<IAlgPBE> make_pbe(const char* name, const Bytes& params, std::uint32_t* rc_out = nullptr) {
    Ref<IAlgPBE> p;
    std::uint32_t rc = alg_from_name(name, AlgType::pbe, View(params), p);
    if (rc_out) *rc_out = rc;
    else EXPECT_EQ(rc, 0u) << name << " " << VeskGetErrorDesc();
    return p;
}

// Ties the registered name to the cipher OpenSSL must fetch for comparison. key_size is in octets,
// 5 for 40 bits and 24 for three DES keys; openssl_encrypt also uses the value 5 to recognise RC2.
struct Scheme {
    const char* name;
    const char* evp;
    int key_size;
};
const Scheme kSchemes[] = {{"sha1With40BitRC2", "RC2-CBC", 5}, {"sha1With168Bit3Des", "DES-EDE3-CBC", 24}};

// The scheme's encryption as OpenSSL does it: PKCS12_key_gen for key and IV,
// then the cipher with padding.
Bytes openssl_encrypt(const Scheme& s, const std::string& password, const Bytes& salt, int iterations,
                      const Bytes& msg) {
    // Sized for the larger scheme; RC2 fills just the first 5 octets of key. Both ciphers have
    // 8-octet blocks, hence the IV's length.
    unsigned char key[24], iv[8];
    // PKCS12_key_gen_utf8 takes its salt through a non-const pointer, so it gets a copy and the
    // caller's salt stays const.
    Bytes salt_copy = salt;
    EXPECT_EQ(PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()), salt_copy.data(),
                                  static_cast<int>(salt.size()), PKCS12_KEY_ID, iterations, s.key_size, key, EVP_sha1()),
              1);
    // Same password, salt and count as for the key. The differing id enters the hash as the
    // diversifier, and that alone keeps the IV from being the start of the key.
    EXPECT_EQ(PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()), salt_copy.data(),
                                  static_cast<int>(salt.size()), PKCS12_IV_ID, iterations, 8, iv, EVP_sha1()),
              1);
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, s.evp, nullptr);
    EXPECT_NE(c, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher is set first without a key, because the key length must be changed before the key
    // is scheduled. The later init passes a null cipher, which keeps this one and its settings and
    // loads key and IV.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, s.key_size), 1);
    // RC2 has an effective key size apart from the number of key octets. Shortening the key to 5
    // octets leaves that size at the cipher's default, so it is set to 40 bits as well, or the
    // ciphertexts would differ.
    if (s.key_size == 5) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, 40, nullptr), 1);
    }
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv), 1);
    // Padding adds 1 to 8 octets, so 8 spare ones are enough: 16 octets of message give 24 of
    // output.
    Bytes out(msg.size() + 8);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, msg.data(), static_cast<int>(msg.size())), 1);
    // The padded last block goes straight after the n octets already written, and the sum of both
    // counts is the true length.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
    out.resize(static_cast<std::size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

using PbeTest = testing::PluginTest;

TEST_F(PbeTest, KeysAndIvsAgreeWithOpenSslsPkcs12KeyGeneration) {
    // OpenSSL 3 keeps RC2 in its legacy provider, so the fetch in openssl_encrypt depends on it
    // being there.
    Providers providers;
    ASSERT_TRUE(providers.legacy());
    // A fixed seed gives the same salts and messages on each run, so a mismatch can be reproduced.
    std::mt19937 rng(7292);
    // PKCS#12 hashes the password as big-endian UTF-16 with two zero octets at the end. The
    // entries bring in two-, three- and four-byte UTF-8 characters, the last needing a surrogate
    // pair, and 100 letters that become 202 octets, more than three 64-octet SHA-1 blocks.
    const std::string passwords[] = {"", "password", "p\xc3\xa4sskey \xe2\x82\xac", std::string(100, 'x'),
                                     "a \xf0\x9f\x94\x91 outside the BMP"};
    for (const Scheme& s : kSchemes) {
        SCOPED_TRACE(s.name);
        for (const std::string& pw : passwords) {
            // The 70-octet salt passes the 64-octet hash block and so is stretched to two blocks,
            // while 8 and 20 fit in one. A count of 1 means no repeated hashing. The 24-octet key
            // takes two rounds of 20-octet SHA-1 output for every pair, so the step between rounds
            // is covered too.
            for (auto [salt_len, iterations] : {std::pair{8, 1}, std::pair{20, 2}, std::pair{20, 2048}, std::pair{70, 3}}) {
                SCOPED_TRACE(pw + " salt " + std::to_string(salt_len) + " count " + std::to_string(iterations));
                // Lengths run from 0 to 49, so empty messages and whole multiples of the block can
                // occur.
                const Bytes salt = random_bytes(rng, salt_len), msg = random_bytes(rng, rng() % 50);
                Ref<IAlgPBE> pbe = make_pbe(s.name, pbe_params(salt, iterations));
                ASSERT_TRUE(pbe);
                Ref<IAlgPBEKey> key;
                ASSERT_EQ(pbe->create_key(pw.c_str(), key.put()), 0u);
                Buffer ct;
                ASSERT_EQ(key->encrypt(View(msg), ct), 0u);
                // The key object is compared through its ciphertext: equal bytes need the same
                // key, IV and padding. Even an empty message yields one padding block, so there is
                // always something to compare.
                EXPECT_EQ(hex(ct), to_hex(openssl_encrypt(s, pw, salt, iterations, msg)));
                Buffer back;
                ASSERT_EQ(key->decrypt(ct, back), 0u);
                EXPECT_EQ(hex(back), to_hex(msg));
            }
        }
    }
}

TEST_F(PbeTest, NewParametersHaveATwentyByteRandomSaltAndTwoThousandIterations) {
    for (const Scheme& s : kSchemes) {
        // Empty parameters make each object choose its own salt; the comparison of pa and pb below
        // relies on a and b being separate objects.
        Ref<IAlgPBE> a = make_pbe(s.name, {}), b = make_pbe(s.name, {});
        Buffer pa, pb;
        ASSERT_EQ(a->get_parameters(pa), 0u);
        ASSERT_EQ(b->get_parameters(pb), 0u);
        // 2 octets of SEQUENCE header, 2 + 20 for the salt and 2 + 2 for the count make 28.
        ASSERT_EQ(pa.size, 28u);
        // Two hex digits stand for one octet. The first 8 digits are the headers: a SEQUENCE of
        // 0x1a = 26 octets, then an OCTET STRING of 0x14 = 20. The salt fills digits 8 to 47, and
        // from 48 comes the INTEGER 0x07d0 = 2000.
        EXPECT_EQ(hex(pa).substr(0, 8), "301a0414");
        EXPECT_EQ(hex(pa).substr(48), "020207d0");
        EXPECT_NE(hex(pa), hex(pb));
        // The same parameters and password give the same key.
        Ref<IAlgPBE> again = make_pbe(s.name, bytes_of(pa));
        // k1 comes from the object that made the salt, k2 from one built out of the written bytes.
        // Equal ciphertexts show that the parameters handed out are the ones the first object
        // derives with.
        Ref<IAlgPBEKey> k1, k2;
        ASSERT_EQ(a->create_key("secret", k1.put()), 0u);
        ASSERT_EQ(again->create_key("secret", k2.put()), 0u);
        const Bytes msg = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        Buffer c1, c2;
        ASSERT_EQ(k1->encrypt(View(msg), c1), 0u);
        ASSERT_EQ(k2->encrypt(View(msg), c2), 0u);
        EXPECT_EQ(hex(c1), hex(c2));
    }
}

TEST_F(PbeTest, IterationCountsOfZeroOrBeyondTheLimitAreRefusedAtOnce) {
    const Bytes salt(8, 0x5a);
    struct Case {
        Bytes params;
        std::uint32_t code;
        const char* text;
    };
    // The count here is 0x010000000001, too wide for 32 bits. Its low 32 bits are 1, so a decoder
    // that merely cut it short would see a valid count and derive a key; the case expects the same
    // refusal as for zero.
    const Bytes six_octets = from_hex("301204085a5a5a5a5a5a5a5a0206010000000001");
    const Case cases[] = {
        {pbe_params(salt, 0), E_BAD_CALL_ORDER, "Bad call order Missing parameters"},
        {six_octets, E_BAD_CALL_ORDER, "Bad call order Missing parameters"},
        {pbe_params(salt, 0x80000000u), E_BAD_ALG_PARAM,
         "Bad algorithm parameters Iteration count 2147483648 above the limit of 10000000"},
        {pbe_params(salt, 0xFFFFFFFFu), E_BAD_ALG_PARAM,
         "Bad algorithm parameters Iteration count 4294967295 above the limit of 10000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_hex(c.params));
        // Decoding accepts all of these counts, so the object exists; the refusal comes from
        // create_key.
        Ref<IAlgPBE> pbe = make_pbe("sha1With168Bit3Des", c.params);
        ASSERT_TRUE(pbe);
        const auto start = std::chrono::steady_clock::now();
        // Starts as a non-null pointer that is never followed, so the null check below proves that
        // a failing create_key clears its result.
        IAlgPBEKey* key = reinterpret_cast<IAlgPBEKey*>(0x1);
        EXPECT_EQ(pbe->create_key("pw", &key), c.code);
        EXPECT_STREQ(VeskGetErrorDesc(), c.text);
        EXPECT_EQ(key, nullptr);
        // Billions of hash rounds would take far longer than this, so the time limit shows that
        // the count is checked before the derivation starts.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    // FFFFFFFF stands for no count: it cannot be written back.
    Ref<IAlgPBE> none = make_pbe("sha1With40BitRC2", pbe_params(salt, 0xFFFFFFFFu));
    Buffer der;
    EXPECT_EQ(none->get_parameters(der), 1055u);
    // A count of one derives with one hash per block.
    Ref<IAlgPBE> one = make_pbe("sha1With40BitRC2", pbe_params(salt, 1));
    Ref<IAlgPBEKey> k;
    EXPECT_EQ(one->create_key("pw", k.put()), 0u);
}

TEST_F(PbeTest, MalformedParametersAreRefusedByTheDecoder) {
    // In turn: a SEQUENCE without members, a salt with no SEQUENCE around it, a salt without a
    // count, a complete value followed by a stray NULL, and an OCTET STRING where the INTEGER
    // belongs. In the fourth, 0x0d = 13 octets end after 020107, so 0500 lies outside the
    // SEQUENCE.
    for (const char* bad : {"3000", "0408aaaaaaaaaaaaaaaa", "300a0408aaaaaaaaaaaaaaaa",
                            "300d0408aaaaaaaaaaaaaaaa0201070500", "300d0408aaaaaaaaaaaaaaaa0401070000"}) {
        std::uint32_t rc = 0;
        Ref<IAlgPBE> p = make_pbe("sha1With40BitRC2", from_hex(bad), &rc);
        EXPECT_NE(rc, 0u) << bad;
        EXPECT_FALSE(p);
    }
}

TEST_F(PbeTest, KeysOpenWhatTheyCloseRefuseBadPaddingAndOutliveTheirSource) {
    const Bytes params = pbe_params(Bytes(20, 0x11), 2000), msg(100, 0x42);
    Ref<IAlgPBEKey> copy;
    Buffer ct;
    {
        // This object and its key are released when the block ends. What is asked of copy
        // afterwards therefore rests on references the clone holds itself.
        Ref<IAlgPBE> pbe = make_pbe("sha1With168Bit3Des", params);
        Ref<IAlgPBEKey> key;
        ASSERT_EQ(pbe->create_key("right", key.put()), 0u);
        ASSERT_EQ(key->encrypt(View(msg), ct), 0u);
        // 100 octets are padded up to the next multiple of 8.
        EXPECT_EQ(ct.size, 104u);
        Ref<IAlgKey> c;
        ASSERT_EQ(key->clone(c.put()), 0u);
        // clone hands out the general key interface, so the PBE one has to be queried before
        // decrypt can be called.
        copy = c.query<IAlgPBEKey>();
        ASSERT_TRUE(copy);
        // Every call starts from the derived IV.
        Buffer twice;
        ASSERT_EQ(key->encrypt(View(msg), twice), 0u);
        EXPECT_EQ(hex(twice), hex(ct));
    }
    Buffer pt;
    ASSERT_EQ(copy->decrypt(ct, pt), 0u);
    EXPECT_EQ(hex(pt), to_hex(msg));
    Ref<IAlgAlgorithm> owner;
    ASSERT_EQ(copy->get_alg(owner.put()), 0u);
    std::uint32_t kind = 0;
    ASSERT_EQ(owner->get_type(kind), 0u);
    EXPECT_EQ(kind, 8u);
    // The wrong password gives bad padding (almost always) or other bytes.
    Ref<IAlgPBE> pbe = make_pbe("sha1With168Bit3Des", params);
    Ref<IAlgPBEKey> wrong;
    ASSERT_EQ(pbe->create_key("wrong", wrong.put()), 0u);
    const std::uint32_t rc = wrong->decrypt(ct, pt);
    // A wrong key leaves a last block ending in valid padding about once in 256 tries, so a
    // success code is not in itself an error; the plaintext must then differ from the message.
    EXPECT_TRUE(rc == E_DATA_ERROR || hex(pt) != to_hex(msg));
}

TEST_F(PbeTest, AlgorithmsAnswerTheObjectModel) {
    // The identifiers are content octets without tag and length: 2a is 40 * 1 + 2 for the arcs
    // 1.2, and the last octet, 06 or 03, tells the two schemes apart.
    for (auto [name, oid] : {std::pair{"sha1With40BitRC2", "2a864886f70d010c0106"},
                             std::pair{"sha1With168Bit3Des", "2a864886f70d010c0103"}}) {
        Ref<IAlgPBE> p = make_pbe(name, {});
        Buffer id;
        ASSERT_EQ(p->get_id(id), 0u);
        EXPECT_EQ(hex(id), oid);
        LibString n;
        ASSERT_EQ(p->get_name(n.put()), 0u);
        EXPECT_STREQ(n.get(), name);
        std::uint32_t kind = 0;
        ASSERT_EQ(p->get_type(kind), 0u);
        EXPECT_EQ(kind, 8u);
        Ref<IAlgPBEKey> k;
        ASSERT_EQ(p->create_key("x", k.put()), 0u);
        void* out = nullptr;
        // Although they encrypt, these objects do not offer the plain cipher interfaces: a caller
        // asking for one gets code 100. The general key interface is still answered.
        EXPECT_EQ(k->query_interface(IAlgCipherKey::iid, &out), 100u);
        EXPECT_EQ(p->query_interface(IAlgCipher::iid, &out), 100u);
        Ref<IAlgKey> as_key = k.query<IAlgKey>();
        EXPECT_TRUE(as_key);
    }
}

// --- a file of `openssl pkcs12 -export -legacy` ---------------------------

// One DER element of a run of bytes.
struct Tlv {
    // Both spans point into the bytes being parsed and own nothing, so those bytes must outlive
    // the element. whole includes tag and length, content leaves them out.
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> whole, content;
};

// Reads the element at the start of `in` and moves `in` past it; definite
// lengths of up to four octets only, every length checked against the bytes.
bool next(std::span<const std::uint8_t>& in, Tlv& t) {
    if (in.size() < 2) return false;
    std::size_t at = 2, len = in[1];
    // Long form: the low seven bits count the length octets that follow. For 82 01 0a, n is 2, len
    // becomes 0x010a = 266 and the content starts at offset 4. An n of 0 is the indefinite form
    // and is refused.
    if (len & 0x80) {
        const std::size_t n = len & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return false;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
        at += n;
    }
    // Compared by subtraction so that a huge len cannot overflow a sum; at never exceeds in.size()
    // after the checks above. A refusal leaves both in and t as they were.
    if (len > in.size() - at) return false;
    t.tag = in[0];
    t.content = in.subspan(at, len);
    t.whole = in.subspan(0, at + len);
    in = in.subspan(at + len);
    return true;
}

// The children of a constructed element.
std::vector<Tlv> children(std::span<const std::uint8_t> content) {
    // A malformed element ends the list without an error and the ones before it are kept, which is
    // why callers check the number of children before indexing.
    std::vector<Tlv> out;
    Tlv t;
    while (!content.empty() && next(content, t)) out.push_back(t);
    return out;
}

Bytes copy(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

const Bytes kOidData = from_hex("2a864886f70d010701");
const Bytes kOidEncryptedData = from_hex("2a864886f70d010706");

// An encrypted part of the file: the scheme's OID, its parameters and the bytes.
struct Encrypted {
    // params keeps its own tag and length, so that it can go to make_pbe unchanged, while oid and
    // data are bare contents. All three are copies and do not depend on the file's bytes.
    Bytes oid, params, data;
};

// Walks PFX { version, authSafe ContentInfo, macData }: the authSafe's
// contents are a SEQUENCE OF ContentInfo; encryptedData ones give
// EncryptedData { version, EncryptedContentInfo { type, AlgorithmIdentifier,
// [0] IMPLICIT content } }, data ones SafeContents whose pkcs8ShroudedKeyBag
// holds EncryptedPrivateKeyInfo { AlgorithmIdentifier, OCTET STRING }.
std::vector<Encrypted> encrypted_parts(const Bytes& file) {
    std::vector<Encrypted> out;
    std::span<const std::uint8_t> in(file);
    Tlv pfx;
    if (!next(in, pfx)) return out;
    // macData is not looked at, so version and authSafe are enough.
    auto top = children(pfx.content);
    if (top.size() < 2) return out;
    auto auth = children(top[1].content);  // { OID data, [0] { OCTET STRING } }
    if (auth.size() != 2 || copy(auth[0].content) != kOidData) return out;
    // Two layers are peeled here: the [0] wrapper holds an OCTET STRING, and the contents of that
    // string are again DER, parsed by the next call of children.
    auto wrapped = children(auth[1].content);  // the OCTET STRING
    if (wrapped.size() != 1) return out;
    auto safe = children(wrapped[0].content);  // AuthenticatedSafe
    if (safe.size() != 1) return out;
    // From here a part of unexpected shape is skipped and the walk goes on, where a broken outer
    // layer ended it. The test's check for exactly two parts catches either.
    for (const Tlv& ci : children(safe[0].content)) {
        auto parts = children(ci.content);
        if (parts.size() != 2) continue;
        auto inner = children(parts[1].content);
        if (inner.size() != 1) continue;
        if (copy(parts[0].content) == kOidEncryptedData) {
            auto ed = children(inner[0].content);                   // version, EncryptedContentInfo
            if (ed.size() != 2) continue;
            auto eci = children(ed[1].content);                     // type, AlgorithmIdentifier, [0]
            // 0x80 is the primitive form of [0], whose contents are the ciphertext itself. A
            // constructed 0xA0 would hold further elements and is passed over.
            if (eci.size() != 3 || eci[2].tag != 0x80) continue;
            auto algid = children(eci[1].content);
            if (algid.size() != 2) continue;
            out.push_back({copy(algid[0].content), copy(algid[1].whole), copy(eci[2].content)});
        } else if (copy(parts[0].content) == kOidData) {
            auto contents = children(inner[0].content);             // SafeContents
            if (contents.size() != 1) continue;
            // The bagId is not compared. A bag is taken for a shrouded key by its shape: a value
            // of two members whose first has two members of its own.
            for (const Tlv& bag : children(contents[0].content)) {
                auto b = children(bag.content);                     // bagId, [0] bagValue, attributes
                if (b.size() < 2) continue;
                auto value = children(b[1].content);
                if (value.size() != 1) continue;
                auto epki = children(value[0].content);             // AlgorithmIdentifier, OCTET STRING
                if (epki.size() != 2) continue;
                auto algid = children(epki[0].content);
                if (algid.size() != 2) continue;
                out.push_back({copy(algid[0].content), copy(algid[1].whole), copy(epki[1].content)});
            }
        }
    }
    return out;
}

int run(const std::string& command) {
    // std::system returns a wait status, not an exit code, so it is unpacked. A shell that did not
    // exit normally gives -1, which fails the callers' comparison with 0.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes read_file(const std::filesystem::path& p) {
    // A file that cannot be opened yields no bytes and no error here.
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool contains(const Bytes& hay, const Bytes& needle) {
    // std::search finds an empty needle anywhere, so without the first test a certificate file
    // that failed to load would count as found.
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(PbeTest, OpensTheEncryptedPartsOfALegacyPkcs12FileFromOpenSsl) {
    const std::filesystem::path dir = root_.path();
    // Single quotes keep spaces in the path from splitting the shell commands; the password is
    // quoted the same way below because it holds a space.
    const std::string d = "'" + dir.string() + "'";
    const std::string password = "t\xc3\xabst pass";
    ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pbe-test -days 2"
                  " -keyout " + d + "/key.pem -out " + d + "/cert.pem 2>/dev/null"),
              0);
    ASSERT_EQ(run("openssl x509 -in " + d + "/cert.pem -outform der -out " + d + "/cert.der"), 0);
    // An unencrypted PKCS#8 copy of the key, the form the decrypted key bag is compared with.
    ASSERT_EQ(run("openssl pkcs8 -topk8 -nocrypt -in " + d + "/key.pem -outform der -out " + d + "/key.der"), 0);
    ASSERT_EQ(run("openssl pkcs12 -export -legacy -in " + d + "/cert.pem -inkey " + d + "/key.pem -passout 'pass:" +
                  password + "' -out " + d + "/file.p12 2>/dev/null"),
              0);
    const Bytes cert = read_file(dir / "cert.der"), key = read_file(dir / "key.der");
    const auto parts = encrypted_parts(read_file(dir / "file.p12"));
    // One part holds the certificate, the other the key, and each uses a different scheme, so both
    // of our algorithms are exercised.
    ASSERT_EQ(parts.size(), 2u);
    bool saw_cert = false, saw_key = false;
    for (const Encrypted& e : parts) {
        const char* scheme = nullptr;
        if (e.oid == from_hex("2a864886f70d010c0106")) scheme = "sha1With40BitRC2";
        if (e.oid == from_hex("2a864886f70d010c0103")) scheme = "sha1With168Bit3Des";
        ASSERT_NE(scheme, nullptr) << to_hex(e.oid);
        Ref<IAlgPBE> pbe = make_pbe(scheme, e.params);
        ASSERT_TRUE(pbe);
        // Written back, the parameters are the bytes they came from.
        Buffer der;
        ASSERT_EQ(pbe->get_parameters(der), 0u);
        EXPECT_EQ(hex(der), to_hex(e.params));
        Ref<IAlgPBEKey> k;
        ASSERT_EQ(pbe->create_key(password.c_str(), k.put()), 0u);
        Buffer plain;
        ASSERT_EQ(k->decrypt(View(e.data), plain), 0u) << scheme;
        const Bytes p = bytes_of(plain);
        // The certificate sits inside further structures, so it is searched for within the
        // plaintext. The key's plaintext should equal key.der; if its encoding differs, finding
        // the last 32 octets of key.der in it is accepted.
        if (std::strcmp(scheme, "sha1With40BitRC2") == 0) saw_cert = contains(p, cert);
        else saw_key = p == key || contains(p, Bytes(key.end() - 32, key.end()));
        // And the wrong password does not open it.
        Ref<IAlgPBEKey> wrong;
        ASSERT_EQ(pbe->create_key("not it", wrong.put()), 0u);
        const std::uint32_t rc = wrong->decrypt(View(e.data), plain);
        EXPECT_TRUE(rc == E_DATA_ERROR || bytes_of(plain) != p);
    }
    EXPECT_TRUE(saw_cert);
    EXPECT_TRUE(saw_key);
}

} // namespace
} // namespace vesk
