/*
 * Wraps OpenSSL bignums, groups and points in owning pointers and builds on them a Curve that
 * takes and returns plain byte strings, so a test can compare results without handling OpenSSL
 * objects. Points enter through point_from and leave through point_bytes, as X followed by Y;
 * signing goes through the same pair to derive its public key. The methods of a Curve share one
 * BN_CTX, so an object must not be used by two threads at once.
 */
#pragma once
// OpenSSL as the oracle of the elliptic-curve tests: the named groups, scalar
// multiplication and affine coordinates as fixed-length big-endian bytes, and
// ECDSA signing through the deprecated EC_KEY calls (include this header
// before any other OpenSSL header).
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algorithms/crypto/ec.h"

namespace vesk::crypto::oracle {

using Bytes = std::vector<std::uint8_t>;

// A deleter type, unlike a function pointer, lets unique_ptr be built from the raw pointer alone.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

inline Bn bn() { return Bn(BN_new()); }
inline Bn bn_from(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
// Pads with zeros on the left, so 5 in 4 bytes is 00 00 00 05. The value must fit in len bytes.
inline Bytes bn_bytes(const BIGNUM* b, std::size_t len) {
    Bytes out(len);
    BN_bn2binpad(b, out.data(), static_cast<int>(len));
    return out;
}

inline Bytes sha256(const Bytes& m) {
    Bytes out(32);
    unsigned len = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// One named curve on the OpenSSL side, with its prime and order.
struct Curve {
    Group group;
    Bn p, n;
    BnCtx ctx{BN_CTX_new()};
    std::size_t fb = 0;

    explicit Curve(const EccCurveParams& c) {
        // A field of 24 bytes selects P-192, and any other size is taken as P-256.
        int nid = c.field_bytes == 24 ? NID_X9_62_prime192v1 : NID_X9_62_prime256v1;
        group.reset(EC_GROUP_new_by_curve_name(nid));
        p = bn();
        n = bn();
        EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get());
        EC_GROUP_get_order(group.get(), n.get(), ctx.get());
        fb = static_cast<std::size_t>(c.field_bytes);
    }

    Bytes point_bytes(const EC_POINT* pt) {
        Bn x = bn(), y = bn();
        // The point at infinity has no affine coordinates, so pt must be a finite point.
        EC_POINT_get_affine_coordinates(group.get(), pt, x.get(), y.get(), ctx.get());
        Bytes out = bn_bytes(x.get(), fb), yb = bn_bytes(y.get(), fb);
        out.insert(out.end(), yb.begin(), yb.end());
        return out;
    }
    Point point_from(const Bytes& xy) {
        Point pt(EC_POINT_new(group.get()));
        // The split is at fb and Y takes all the rest, so xy must hold exactly 2 * fb bytes.
        Bn x = bn_from(Bytes(xy.begin(), xy.begin() + static_cast<long>(fb)));
        Bn y = bn_from(Bytes(xy.begin() + static_cast<long>(fb), xy.end()));
        EC_POINT_set_affine_coordinates(group.get(), pt.get(), x.get(), y.get(), ctx.get());
        return pt;
    }
    // k * G as X || Y.
    Bytes mul_g(const Bytes& k) {
        Point r(EC_POINT_new(group.get()));
        Bn kb = bn_from(k);
        // The third argument multiplies the generator and the last two are a point with its
        // scalar. Here the point is null; mul leaves the generator's scalar null instead.
        EC_POINT_mul(group.get(), r.get(), kb.get(), nullptr, nullptr, ctx.get());
        return point_bytes(r.get());
    }
    // k * P as X || Y.
    Bytes mul(const Bytes& xy, const Bytes& k) {
        Point pt = point_from(xy);
        Point r(EC_POINT_new(group.get()));
        Bn kb = bn_from(k);
        EC_POINT_mul(group.get(), r.get(), nullptr, pt.get(), kb.get(), ctx.get());
        return point_bytes(r.get());
    }
    // A random scalar in [1, n-1] as fb bytes.
    Bytes random_scalar() {
        Bn k = bn();
        // BN_rand_range can return 0, which is not a valid scalar, so it draws again.
        do BN_rand_range(k.get(), n.get());
        while (BN_is_zero(k.get()));
        return bn_bytes(k.get(), fb);
    }
    // n + delta (delta may be negative) as fb bytes.
    Bytes order_plus(long delta) {
        Bn v(BN_dup(n.get()));
        // The word calls take an unsigned magnitude, so the sign selects the call: -1 subtracts 1
        // and gives n-1.
        if (delta >= 0) BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
        else BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
        return bn_bytes(v.get(), fb);
    }
    Bytes prime_plus(long delta) {
        Bn v(BN_dup(p.get()));
        if (delta >= 0) BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
        else BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
        return bn_bytes(v.get(), fb);
    }
};

struct KeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};

// An ECDSA signature (r || s, fb bytes each) of digest under private key d.
inline Bytes sign(Curve& c, const Bytes& d, const Bytes& digest) {
    std::unique_ptr<EC_KEY, KeyFree> key(EC_KEY_new());
    // The group comes first, because the private and public keys are interpreted on it.
    EC_KEY_set_group(key.get(), c.group.get());
    Bn bd = bn_from(d);
    EC_KEY_set_private_key(key.get(), bd.get());
    Point pub = c.point_from(c.mul_g(d));
    EC_KEY_set_public_key(key.get(), pub.get());
    // The digest is signed as given, with no hashing here. The nonce is random, so two signatures
    // of one digest differ and must be verified, not compared.
    ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), key.get());
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // r and s still belong to sig, so their bytes are copied out before it is freed.
    Bytes out = bn_bytes(r, c.fb), sb = bn_bytes(s, c.fb);
    out.insert(out.end(), sb.begin(), sb.end());
    ECDSA_SIG_free(sig);
    return out;
}

inline Bytes small_scalar(std::size_t len, unsigned v) {
    Bytes b(len, 0);
    // Writes the lowest byte last: 0x0102 in 24 bytes puts 02 at index 23 and 01 at 22. If len is
    // under 4, the high bytes of v are dropped.
    for (std::size_t i = 0; i < sizeof v && i < len; ++i) b[len - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

}  // namespace vesk::crypto::oracle
