// The Diffie-Hellman object through the registry: agreement with OpenSSL's
// EVP_PKEY_derive on a published group and on a group of ours, generated
// groups checked by OpenSSL's prime test, refused peer values and
// parameters, and the call-order states.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/asn1/asn1.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "testing/json.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::from_hex;
using testing::to_hex;

// Wraps test octets in the Buffer the object interfaces take. The check is an EXPECT because
// gtest's ASSERT macros only work in functions returning void, so a failed assign is recorded and
// the caller carries on.
Buffer buf(const Bytes& b) {
    Buffer out;
    EXPECT_EQ(out.assign(b.data(), b.size()), 0u);
    return out;
}
Bytes bytes(const Buffer& b) { return Bytes(b.data, b.data + b.size); }
std::string error_text() { return VeskGetErrorDesc(); }

// RFC 3526 group 14 (2048-bit MODP), generator 2.
const char kGroup14[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

// Both numbers are big-endian octets, the order BN_bin2bn reads.
struct Group {
    Bytes p, g;
};

struct DHParameterRecord : Asn1Sequence<DHParameterRecord> {
    Asn1Integer<> m_prime, m_base, m_len;
    ASN1_SEQUENCE("DHParameter", ASN1_COMPONENT(m_prime), ASN1_COMPONENT(m_base), ASN1_OPTIONAL(m_len))
};

// DER DHParameter; an empty g or a negative length leaves the member out.
Bytes dh_parameter(const Bytes& p, const Bytes& g, long length = -1) {
    DHParameterRecord rec;
    // Brings a big-endian number into the minimal two's-complement form DER wants for a
    // non-negative INTEGER. {0, 0, 5} becomes 05, {0, 0x80} stays as it is because its zero is the
    // sign octet, and {0xFF} becomes 00 FF.
    auto set = [](Asn1Integer<>& m, Bytes v) {
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
        // The empty test must come first, since v[0] of an empty vector may not be read. An empty
        // number is encoded as a single zero octet.
        if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0);
        EXPECT_EQ(m.set_contents(v.data(), v.size()), 0u);
    };
    set(rec.m_prime, p);
    if (!g.empty()) set(rec.m_base, g);
    // Zero is a length that gets encoded; only negative values leave m_len absent.
    if (length >= 0) rec.m_len.set_ulong(static_cast<std::uint32_t>(length));
    Asn1DerStream s;
    std::uint64_t n = 0;
    EXPECT_EQ(rec.encode(s, &n, 0), 0u);
    return Bytes(s.view().begin(), s.view().end());
}

// Asks the registry for an agreement object over the given DER parameters. Tests of refused
// parameters pass the code they expect and get back whatever reference the failed call left, which
// they check to be empty.
Ref<IAlgKeyAgreement> dh(const Bytes& params, std::uint32_t expect = 0) {
    Ref<IAlgKeyAgreement> a;
    EXPECT_EQ(alg_from_name("dhKeyAgreement", AlgType::key_agreement, buf(params), a), expect) << error_text();
    return a;
}

// The group an object works in, read back from its parameters.
Group group_of(IAlgKeyAgreement& a) {
    Buffer der;
    EXPECT_EQ(a.get_parameters(der), 0u);
    DHParameterRecord rec;
    Asn1DerStream in(der);
    EXPECT_EQ(rec.decode(in), 0u);
    // The exported record carries no length, even for an object that was created with one, as in
    // the generated groups below. Encoding the result again therefore names a fixed group and does
    // not ask for a new one.
    EXPECT_FALSE(rec.m_len.present());
    // Drops the sign octet DER puts before a number whose top bit is set. A 512-bit prime has 65
    // contents octets; after this it has 64, so size() * 8 can be compared with the requested
    // bits.
    auto strip = [](std::span<const std::uint8_t> c) {
        Bytes v(c.begin(), c.end());
        while (!v.empty() && v[0] == 0) v.erase(v.begin());
        return v;
    };
    return {strip(rec.m_prime.contents()), strip(rec.m_base.contents())};
}

// Reading the public value is not neutral: it moves the object's state, as
// StateRecordsTheOrderOfTheCalls shows with 2 becoming 1.
Bytes public_value(IAlgKeyAgreement& a) {
    Buffer out;
    EXPECT_EQ(a.get_public_value(out), 0u) << error_text();
    return bytes(out);
}

// Needs an accepted peer value first; without one the object answers E_BAD_CALL_ORDER and the
// check here fails.
Bytes secret(IAlgKeyAgreement& a) {
    Buffer out;
    EXPECT_EQ(a.get_shared_secret(out), 0u) << error_text();
    return bytes(out);
}

// Brings OpenSSL's derived secret to minimal form, the form our objects return, so the comparison
// does not depend on padding. A value of only zeros becomes empty.
Bytes strip(Bytes v) {
    while (!v.empty() && v[0] == 0) v.erase(v.begin());
    return v;
}

// An OpenSSL DH key of a group (its own key pair when pub is empty).
EVP_PKEY* ossl_key(const Group& grp, const Bytes& pub = {}) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* p = BN_bin2bn(grp.p.data(), static_cast<int>(grp.p.size()), nullptr);
    BIGNUM* g = BN_bin2bn(grp.g.data(), static_cast<int>(grp.g.size()), nullptr);
    // A null y selects the second mode of this function: only p and g are loaded, and a fresh key
    // pair is generated over them.
    BIGNUM* y = pub.empty() ? nullptr : BN_bin2bn(pub.data(), static_cast<int>(pub.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    if (y) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
    // The builder keeps references to the pushed BIGNUMs and reads them only here, so p, g and y
    // must stay alive up to this call.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    // The selection has to match what was pushed: with a public value the result is a peer key,
    // without one it holds only the group.
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, y ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params), 1);
    EVP_PKEY_CTX_free(ctx);
    // The parameter-only key serves as the template for key generation. It is freed once the pair
    // exists, and the pair takes its place as the result, which the caller owns.
    if (!y && key) {
        EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        EVP_PKEY* pair = nullptr;
        EXPECT_EQ(EVP_PKEY_keygen_init(gen), 1);
        EXPECT_EQ(EVP_PKEY_keygen(gen, &pair), 1);
        EVP_PKEY_CTX_free(gen);
        EVP_PKEY_free(key);
        key = pair;
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(g);
    // BN_free ignores null, so the mode without a public value needs no test here.
    BN_free(y);
    return key;
}

Bytes ossl_public(EVP_PKEY* key) {
    BIGNUM* y = nullptr;
    // With y null on entry OpenSSL allocates the BIGNUM, which is why it is freed below.
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &y), 1);
    // BN_num_bytes counts only significant octets, so the result has no leading zeros and may be
    // shorter than p.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(y)));
    BN_bn2bin(y, out.data());
    BN_free(y);
    return out;
}

Bytes ossl_derive(EVP_PKEY* own, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
    std::size_t n = 0;
    // The first call only asks for the size of the buffer. The second call sets n to the octets
    // actually written, which can be fewer, hence the resize after it.
    EXPECT_EQ(EVP_PKEY_derive(ctx, nullptr, &n), 1);
    Bytes out(n);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &n), 1);
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

bool ossl_prime(const Bytes& v) {
    BIGNUM* a = BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
    BN_CTX* ctx = BN_CTX_new();
    int r = BN_check_prime(a, ctx, nullptr);
    BN_CTX_free(ctx);
    BN_free(a);
    // BN_check_prime returns 1 for a prime, 0 for a composite and a negative value on error;
    // comparing with 1 keeps an error from counting as prime.
    return r == 1;
}

// (p - 1) / 2 of a big-endian p.
Bytes half_less_one(const Bytes& p) {
    BIGNUM* a = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    EXPECT_EQ(BN_sub_word(a, 1), 1);
    // For an odd p the value is even after the subtraction, so the shift loses nothing: 23 gives
    // 22, then 11.
    EXPECT_EQ(BN_rshift1(a, a), 1);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(a)));
    BN_bn2bin(a, out.data());
    BN_free(a);
    return out;
}

// Horner's scheme over the octets, reducing at each step. {0x01, 0x0B} is 267: r becomes 1, then 1
// * 256 + 11 = 267, and 267 % 24 = 3. With m = 24 the intermediate value is at most 23 * 256 + 255
// = 6143, far from overflow. m must not be zero.
unsigned mod_small(const Bytes& v, unsigned m) {
    unsigned r = 0;
    for (std::uint8_t b : v) r = (r * 256 + b) % m;
    return r;
}

// Runs one exchange with OpenSSL as the other side, each side getting only the other's public
// value. The ASSERTs leave just this helper, so a calling test goes on after one fails.
void expect_agreement_with_openssl(IAlgKeyAgreement& ours, const Group& grp) {
    EVP_PKEY* theirs = ossl_key(grp);
    ASSERT_NE(theirs, nullptr);
    Bytes our_public = public_value(ours);
    ASSERT_EQ(ours.set_peer_value(buf(ossl_public(theirs))), 0u) << error_text();
    // OpenSSL takes a peer as a key object and not as raw octets, and it must lie in the same
    // group, so our public value is wrapped with the same p and g.
    EVP_PKEY* our_key = ossl_key(grp, our_public);
    ASSERT_NE(our_key, nullptr);
    EXPECT_EQ(to_hex(secret(ours)), to_hex(strip(ossl_derive(theirs, our_key))));
    EVP_PKEY_free(our_key);
    EVP_PKEY_free(theirs);
}

using DhTest = testing::PluginTest;

TEST_F(DhTest, AgreesWithOpenSslOnAPublishedGroup) {
    const Group grp{from_hex(kGroup14), {2}};
    // Each round creates a new object, so the exchange is repeated with fresh keys on both sides.
    for (int round = 0; round < 3; ++round) {
        Ref<IAlgKeyAgreement> ours = dh(dh_parameter(grp.p, grp.g));
        ASSERT_TRUE(ours);
        expect_agreement_with_openssl(*ours, grp);
    }
}

TEST_F(DhTest, GeneratedGroupIsSafeWithGeneratorTwoAndAgreesWithOpenSsl) {
    // OpenSSL takes no DH group below 512 bits.
    Ref<IAlgKeyAgreement> ours = dh(dh_parameter({0}, {0}, 512));
    ASSERT_TRUE(ours);
    Group grp = group_of(*ours);
    EXPECT_EQ(grp.p.size(), 64u);
    // With 64 octets and the top bit set, the prime has exactly the 512 bits asked for.
    EXPECT_TRUE(grp.p[0] & 0x80);
    // The request named base 0, yet the object works with generator 2.
    EXPECT_EQ(to_hex(grp.g), "02");
    // 11 mod 24 means p is 3 mod 8 and 2 mod 3. The first makes 2 a quadratic non-residue, so in a
    // safe-prime group it generates all p - 1 elements; the second keeps 3 from dividing p or (p -
    // 1) / 2. The smallest case is p = 11 with (p - 1) / 2 = 5, where the powers of 2 run through
    // all ten values.
    EXPECT_EQ(mod_small(grp.p, 24), 11u);
    EXPECT_TRUE(ossl_prime(grp.p));
    EXPECT_TRUE(ossl_prime(half_less_one(grp.p)));
    expect_agreement_with_openssl(*ours, grp);
}

TEST_F(DhTest, SmallGeneratedGroupsHoldTheSameForm) {
    for (long bits : {64L, 128L, 256L}) {
        SCOPED_TRACE(bits);
        Ref<IAlgKeyAgreement> a = dh(dh_parameter({0}, {2}, bits));
        ASSERT_TRUE(a);
        Group grp = group_of(*a);
        // group_of has removed leading zeros, so a prime with a zero top octet would come out
        // short here. 64 bits must give 8 octets.
        EXPECT_EQ(grp.p.size() * 8, static_cast<std::size_t>(bits));
        EXPECT_EQ(mod_small(grp.p, 24), 11u);
        EXPECT_TRUE(ossl_prime(grp.p));
        EXPECT_TRUE(ossl_prime(half_less_one(grp.p)));
    }
}

// Over a 64-bit group a value with a zero top octet turns up often enough:
// both sides still agree, in minimal form.
TEST_F(DhTest, TwoObjectsOfOneGroupAgreeInMinimalForm) {
    Ref<IAlgKeyAgreement> first = dh(dh_parameter({0}, {2}, 64));
    ASSERT_TRUE(first);
    const Group grp = group_of(*first);
    // Built from the generated prime, so all objects below share one group; reusing the generation
    // request would give each its own.
    const Bytes params = dh_parameter(grp.p, grp.g);
    int shorter = 0;
    // 400 rounds with three values each give 1200 samples. The top octet is zero for a value below
    // 2^56, and p lies between 2^63 and 2^64, so evenly spread values are short between 1 time in
    // 256 and 1 in 128, or roughly 5 to 9 times in all.
    for (int round = 0; round < 400; ++round) {
        Ref<IAlgKeyAgreement> a = dh(params), b = dh(params);
        ASSERT_TRUE(a && b);
        Bytes pa = public_value(*a), pb = public_value(*b);
        ASSERT_EQ(a->set_peer_value(buf(pb)), 0u) << error_text();
        ASSERT_EQ(b->set_peer_value(buf(pa)), 0u) << error_text();
        Bytes sa = secret(*a);
        ASSERT_EQ(to_hex(sa), to_hex(secret(*b)));
        for (const Bytes* v : {&pa, &pb, &sa}) {
            ASSERT_FALSE(v->empty());
            EXPECT_NE((*v)[0], 0);
            EXPECT_LE(v->size(), grp.p.size());
            if (v->size() < grp.p.size()) ++shorter;
        }
    }
    // Unless at least one value was shorter than p, the checks of the minimal form would not have
    // met the case they are for.
    EXPECT_GT(shorter, 0);
}

TEST_F(DhTest, PeerValuesOutsideTwoToPMinusTwoAreRefusedAndLeaveNoSecret) {
    const Group grp{from_hex(kGroup14), {2}};
    Ref<IAlgKeyAgreement> a = dh(dh_parameter(grp.p, grp.g));
    ASSERT_TRUE(a);
    Ref<IAlgKeyAgreement> other = dh(dh_parameter(grp.p, grp.g));
    const Bytes good = public_value(*other);
    // A good value is accepted first, so that the refusals below also show that a refused value
    // discards what the earlier one had set up.
    ASSERT_EQ(a->set_peer_value(buf(good)), 0u);

    Bytes p_minus_1 = grp.p;
    // The prime ends in an FF octet, so subtracting 1 here, or 2 further down, needs no borrow.
    p_minus_1.back() -= 1;
    Bytes above = grp.p;  // p + 2^2048
    above.insert(above.begin(), 1);
    // Covers zero in both forms, 1 with and without padding, p - 1, p itself, and numbers wider
    // than p. The values 0, 1 and p - 1 would leave a secret of 0, 1 or p - 1 whatever the private
    // key is. The value above has p in its low 2048 bits, so its extra octet must be seen and not
    // cut off.
    const Bytes cases[] = {{}, {0}, {1}, {0, 0, 1}, p_minus_1, grp.p, above, Bytes(300, 0x11)};
    for (const Bytes& peer : cases) {
        SCOPED_TRACE(to_hex(peer));
        EXPECT_EQ(a->set_peer_value(buf(peer)), E_INVALID_KEY_SIZE);
        EXPECT_EQ(error_text(), "Invalid key size DH peer value out of range");
        Buffer out;
        EXPECT_EQ(a->get_shared_secret(out), E_BAD_CALL_ORDER);
        EXPECT_EQ(error_text(), "Bad call order DH");
    }
    // 2 and p - 2 are the ends of the range; padding to the length of p is fine.
    Bytes p_minus_2 = grp.p;
    p_minus_2.back() -= 2;
    // Pads to one octet more than p: a 256-octet value gets one zero and becomes 257 octets. It is
    // accepted because the number counts, not the length of its encoding.
    Bytes padded(grp.p.size() - good.size() + 1, 0);
    padded.insert(padded.end(), good.begin(), good.end());
    // The order matters: padded comes last so that a is left holding the value of other, which the
    // final comparison of secrets needs.
    for (const Bytes& peer : {Bytes{2}, p_minus_2, padded}) {
        EXPECT_EQ(a->set_peer_value(buf(peer)), 0u) << error_text();
    }
    // The last accepted value is the other side's, padded.
    ASSERT_EQ(other->set_peer_value(buf(public_value(*a))), 0u);
    EXPECT_EQ(to_hex(secret(*a)), to_hex(secret(*other)));
}

TEST_F(DhTest, ParametersThatGiveNoUsableGroupAreRefused) {
    const Bytes p = from_hex(kGroup14);
    Bytes p_minus_1 = p;
    p_minus_1.back() -= 1;
    Bytes even = p;
    // The last octet FF becomes FE, which makes the number even.
    even.back() ^= 1;
    struct Case {
        const char* what;
        Bytes params;
        std::uint32_t rc;
        // Null means that only the return code is checked.
        const char* text;
    };
    // A prime of 0 asks for generation, so the first two cases fail in the generator and the
    // others while the given values are read or checked. The negative prime is written out as
    // octets because dh_parameter would put a zero before the set top bit and so make it positive.
    const Case cases[] = {
        {"generation without a length", dh_parameter({0}, {2}), E_CREATE_KEY_ERROR,
         "Failed to create RSA key Missing key-size in parameters"},
        {"generation below 16 bits", dh_parameter({0}, {2}, 8), E_CREATE_KEY_ERROR,
         "Failed to create RSA key Failed to rand DH prime"},
        {"even prime", dh_parameter(even, {2}), E_BAD_ALG_PARAM, nullptr},
        {"base 1", dh_parameter(p, {1}), E_BAD_ALG_PARAM, nullptr},
        {"base p - 1", dh_parameter(p, p_minus_1), E_BAD_ALG_PARAM, nullptr},
        {"negative prime", from_hex("300702028101020102"), E_BAD_ALG_PARAM, nullptr},
        {"no base", from_hex("3004020200FF"), 1055, nullptr},
        {"data after the record", [&] { Bytes b = dh_parameter(p, {2}); b.push_back(0); return b; }(), 1052, nullptr},
        {"not DER", from_hex("3080020105020102" "0000"), 1052, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IAlgKeyAgreement> a = dh(c.params, c.rc);
        EXPECT_FALSE(a);
        if (c.text) {
            EXPECT_EQ(error_text(), c.text);
        }
    }
}

TEST_F(DhTest, StateRecordsTheOrderOfTheCalls) {
    const Group grp{from_hex(kGroup14), {2}};
    Ref<IAlgKeyAgreement> peer = dh(dh_parameter(grp.p, grp.g));
    const Bytes value = public_value(*peer);
    auto state = [](IAlgKeyAgreement& a) {
        // 99 is none of the states expected below, so a get_state that wrote nothing would be
        // noticed.
        std::uint32_t s = 99;
        EXPECT_EQ(a.get_state(s), 0u);
        return s;
    };

    Ref<IAlgKeyAgreement> a = dh(dh_parameter(grp.p, grp.g));
    EXPECT_EQ(state(*a), 2u);
    Buffer out;
    EXPECT_EQ(a->get_shared_secret(out), E_BAD_CALL_ORDER);
    // Called twice to show that a repeated read leaves the state where the first one put it.
    public_value(*a);
    public_value(*a);
    EXPECT_EQ(state(*a), 1u);
    EXPECT_EQ(a->set_peer_value(buf({1})), E_INVALID_KEY_SIZE);
    // A refused peer value does not undo the step already taken: the state stays at 1.
    EXPECT_EQ(state(*a), 1u);
    ASSERT_EQ(a->set_peer_value(buf(value)), 0u);
    EXPECT_EQ(state(*a), 3u);

    Ref<IAlgKeyAgreement> b = dh(dh_parameter(grp.p, grp.g));
    ASSERT_EQ(b->set_peer_value(buf(value)), 0u);
    // The other order passes through its own state: 0 with only the peer value set, where a showed
    // 1 with only its public value read. Both orders end in 3.
    EXPECT_EQ(state(*b), 0u);
    public_value(*b);
    EXPECT_EQ(state(*b), 3u);

    char* name = nullptr;
    ASSERT_EQ(b->get_name(&name), 0u);
    EXPECT_STREQ(name, "dhKeyAgreement");
    // The name is a string handed over to the caller, who frees it with the library's own
    // function.
    VeskStringFree(name);
    Buffer id;
    ASSERT_EQ(b->get_id(id), 0u);
    // The identifier comes back as bare contents octets, without the DER tag and length.
    EXPECT_EQ(to_hex(bytes(id)), to_hex(from_hex("2A864886F70D010301")));
    std::uint32_t kind = 0;
    ASSERT_EQ(b->get_type(kind), 0u);
    EXPECT_EQ(kind, 9u);
}

} // namespace
} // namespace vesk
