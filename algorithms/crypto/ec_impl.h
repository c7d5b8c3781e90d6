#pragma once
// The point arithmetic and the curve operations behind ec.h and ecdsa.h,
// written once over a curve description (p192.h, p256.h) and instantiated per
// curve. Private to algorithms/crypto (and its tests).
//
// Points are affine (x, y), Jacobian (X, Y, Z) standing for (X/Z^2, Y/Z^3) or
// projective (X, Y, Z) standing for (X/Z, Y/Z); coordinates are in the field's
// form (ec_field.h) and meet integers only through read_point / write_point.
// The ladder keeps its two points on one shared Z (co-Z), which is never
// stored: each co-Z step multiplies it by a known factor. Multiples of G use a
// table of signed windows built once; the secret path reads it by full scans
// and adds by mixed Jacobian formulas, the one window where they could fail
// settled by selection.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/ec.h"
#include "algorithms/crypto/ec_field.h"
#include "core/runtime/os/secure_buffer.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::crypto {

struct EccCurveOps {
    bool (*point_is_valid)(const std::uint8_t* xy);
    bool (*decompress)(const std::uint8_t* encoding, std::uint8_t* xy);
    bool (*multiply)(const std::uint8_t* xy, const std::uint8_t* scalar, std::uint8_t* out);
    bool (*public_from_private)(const std::uint8_t* scalar, std::uint8_t* xy);
    bool (*make_key_pair)(RandomSource& random, std::uint8_t* xy, std::uint8_t* scalar);
    bool (*verify_digest)(const std::uint8_t* xy, const std::uint8_t* digest, std::size_t digest_len,
                          const std::uint8_t* rs);
    bool (*multiply_blinded)(const std::uint8_t* xy, const std::uint8_t* scalar, const std::uint8_t* z,
                             std::uint8_t* out);
    bool (*sign_digest)(const std::uint8_t* scalar, const std::uint8_t* digest, std::size_t digest_len,
                        const std::uint8_t* k, const std::uint8_t* t, std::uint8_t* rs);
};

namespace ec {

#if defined(__x86_64__)
// Of `count` consecutive 64-byte table entries, entry magnitude - 1 (none for
// 0) into out, reading every entry under a vector compare: constant time.
__attribute__((target("avx2"))) inline void scan64_avx2(const void* entries, int count, std::uint64_t magnitude,
                                                        void* out) noexcept {
    const __m256i want = _mm256_set1_epi64x(static_cast<long long>(magnitude));
    const __m256i one = _mm256_set1_epi64x(1);
    __m256i index = one, lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    const auto* p = static_cast<const __m256i*>(entries);
    for (int j = 0; j < count; ++j) {
        const __m256i hit = _mm256_cmpeq_epi64(index, want);
        lo = _mm256_or_si256(lo, _mm256_and_si256(hit, _mm256_loadu_si256(p + 2 * j)));
        hi = _mm256_or_si256(hi, _mm256_and_si256(hit, _mm256_loadu_si256(p + 2 * j + 1)));
        index = _mm256_add_epi64(index, one);
    }
    _mm256_storeu_si256(static_cast<__m256i*>(out), lo);
    _mm256_storeu_si256(static_cast<__m256i*>(out) + 1, hi);
    lo = hi = _mm256_setzero_si256();
}
#endif

template <class T> inline void wipe(T& v) noexcept { secure_wipe(&v, sizeof v); }

template <class C> struct Curve {
    static constexpr int N = C::N;
    static constexpr int kFieldBytes = C::kFieldBytes;
    static constexpr int kOrderBits = C::kOrderBits;
    static constexpr int kOrderBytes = (kOrderBits + 7) / 8;
    // The order fills its limbs on both curves, so a regularised scalar of
    // kOrderBits + 1 bits needs exactly one more limb.
    static_assert(kOrderBits == 64 * N, "order must fill its limbs");
    static constexpr int kLadderLimbs = N + 1;
    static constexpr int kLadderBits = kOrderBits + 1;

    using F = Field<C>;
    using E = Limbs<N>;
    struct Affine {
        E x{}, y{};
    };
    static constexpr MontModulus<N> kMontN = make_mont<N>(C::Order);
    static constexpr E kUnit = F::unit();  // the integer 1 (a scalar)

    // --- point formulas ------------------------------------------------------

    // Jacobian doubling for a = -3 in the halved form (the result is the double
    // scaled by 1/2, the same point): T = Y^2, A = X T, T = T^2, Z3 = Y Z,
    // W = Z^2, U = (X + W)(X - W), B = 3U/2, X3 = B^2 - 2A, Y3 = B(A - X3) - T.
    static void double_point(E& X, E& Y, E& Z) {
        E T, A, W, U, Bv, t;
        F::sqr(W, Z);
        F::mul(Z, Y, Z);
        F::sqr(T, Y);
        F::mul(A, X, T);
        F::sqr(T, T);
        F::add(t, X, W);
        F::sub(U, X, W);
        F::mul(U, t, U);
        F::add(Bv, U, U);
        F::add(Bv, Bv, U);
        F::half(Bv, Bv);
        F::sqr(X, Bv);
        F::sub(X, X, A);
        F::sub(X, X, A);
        F::sub(t, A, X);
        F::mul(t, Bv, t);
        F::sub(Y, t, T);
    }

    // Co-Z addition of P = (x1, y1) and Q = (x2, y2): Q becomes P + Q and P
    // becomes the same point on the new Z, which is the old Z times x2 - x1.
    // Needs P != +-Q.
    static void zaddu(E& x1, E& y1, E& x2, E& y2) {
        E d, Bv, Cv, u, t;
        F::sub(d, x2, x1);
        F::sqr(d, d);
        F::mul(Bv, x1, d);
        F::mul(Cv, x2, d);
        F::sub(u, y2, y1);
        F::add(t, Bv, Cv);
        F::sqr_sub(x2, u, t);      // x3 = (y2 - y1)^2 - B - C
        F::sub(t, Cv, Bv);
        F::mul(y1, y1, t);         // y1' = y1 (C - B)
        F::sub(t, Bv, x2);
        F::mul_sub(y2, u, t, y1);  // y3 = (y2 - y1)(B - x3) - y1'
        x1 = Bv;
    }

    // Conjugate co-Z addition: Q becomes P + Q and P becomes P - Q, both on
    // one new Z (the old Z times x2 - x1). Needs P != +-Q.
    static void zaddc(E& x1, E& y1, E& x2, E& y2) {
        E d, Bv, Cv, H, u, v, bc, t;
        F::sub(d, x2, x1);
        F::sqr(d, d);
        F::mul(Bv, x1, d);
        F::mul(Cv, x2, d);
        F::sub(t, Cv, Bv);
        F::mul(H, y1, t);
        F::sub(u, y2, y1);
        F::add(v, y2, y1);
        F::add(bc, Bv, Cv);
        F::sqr_sub(x2, u, bc);    // x3 = (y2 - y1)^2 - (B + C)
        F::sub(t, Bv, x2);
        F::mul_sub(y2, u, t, H);  // y3 = (y2 - y1)(B - x3) - H
        F::sqr_sub(x1, v, bc);    // x3' = (y2 + y1)^2 - (B + C)
        F::sub(t, x1, Bv);
        F::mul_sub(y1, v, t, H);  // y3' = (y2 + y1)(x3' - B) - H
    }

    // One ladder step on A = (x0, y0) and B = (x1, y1): zaddc(A, B), then
    // zaddu(B, A), so that B becomes A + B and A becomes (A + B) + (A - B),
    // both on one new Z. Written as one piece to shorten the longest chain
    // of products: the squares of y1 - y0 and y1 + y0 start at once, the
    // second addition's x difference is (y1 + y0)^2 - (y1 - y0)^2 (B + C
    // cancels), and its y difference V - U needs no H (H cancels). The same
    // products as the two additions (9M + 5S), one subtraction fewer.
    static void ladder_step(E& x0, E& y0, E& x1, E& y1) {
        E d, D, u, v, u2, v2, Ba, Cb, bc, t, t2, H, xs, xd, U, V;
        F::sub(d, x1, x0);
        F::sub(u, y1, y0);
        F::add(v, y1, y0);
        F::sqr(D, d);
        F::sqr(u2, u);
        F::sqr(v2, v);
        F::sub(d, v2, u2);
        F::mul(Ba, x0, D);
        F::mul(Cb, x1, D);
        F::sqr(D, d);  // the second addition's (x2 - x1)^2
        F::add(bc, Ba, Cb);
        F::sub(t, Cb, Ba);
        F::sub(xs, u2, bc);  // A + B
        F::sub(xd, v2, bc);  // A - B
        F::mul(H, y0, t);
        F::sub(t, Ba, xs);
        F::sub(t2, xd, Ba);
        F::mul(U, u, t);
        F::mul(V, v, t2);
        // The second addition, of P = A + B and Q = A - B.
        F::mul(x1, xs, D);  // B = A + B on the new Z
        F::mul(Cb, xd, D);
        F::sub(u, V, U);    // y of A - B less y of A + B
        F::sub(U, U, H);    // y of A + B
        F::sqr(u2, u);
        F::add(bc, x1, Cb);
        F::sub(t, Cb, x1);
        F::sub(x0, u2, bc);
        F::mul(y1, U, t);
        F::sub(t, x1, x0);
        F::mul_sub(y0, u, t, y1);
    }

    // (x, y) moved onto Z: (x Z^2, y Z^3).
    static void apply_z(E& x, E& y, const E& z) {
        E z2, z3;
        F::sqr(z2, z);
        F::mul(z3, z2, z);
        F::mul(x, x, z2);
        F::mul(y, y, z3);
    }

    // --- scalars -------------------------------------------------------------

    // k + n when that carries past the order's width, else k + 2n: either way
    // exactly kLadderBits bits with the top bit set, so the ladder runs the
    // same number of steps for every k. Constant time.
    static Limbs<kLadderLimbs> regularise(const E& k) {
        E k0, k1;
        u64 c0 = add_n<N>(k0, k, C::Order);
        u64 c1 = add_n<N>(k1, k0, C::Order);
        Limbs<kLadderLimbs> r{};
        E lo;
        select<N>(lo, mask_of(c0), k0, k1);
        for (int i = 0; i < N; ++i) r[i] = lo[i];
        r[N] = c0 | c1;  // 1 in both cases
        wipe(k0), wipe(k1), wipe(lo);
        return r;
    }

    // 1 when 1 <= k < n. Constant time.
    static u64 scalar_in_range(const E& k) { return (1 ^ is_zero<N>(k)) & less_than<N>(k, C::Order); }

    static constexpr E order_minus(u64 v) {
        E r = C::Order;
        u64 b = 0;
        r[0] = sub_borrow(r[0], v, 0, b);
        for (int i = 1; i < N; ++i) r[i] = sub_borrow(r[i], 0, b, b);
        return r;
    }

    // --- the ladder ----------------------------------------------------------

    // k * P for an affine P and a regularised scalar. Every bit costs one
    // conjugate and one plain co-Z addition; the registers are exchanged by
    // masked swaps, never indexed by a bit. The co-Z formulas break down when
    // the two registers meet (+-); for regularised scalars that happens only
    // for k in {1, n-2, n-1}, which multiply() settles by selection. P.x must
    // not be zero (see op_multiply). 2P, which that selection needs, comes
    // out affine beside k * P, sharing the final inversion.
    // The ladder may start P on any Z (x z^2, y z^3, z): the final Z is
    // recovered from the affine P, whatever the start.
    static void ladder(Affine& out, Affine& twice, const Affine& p, const Limbs<kLadderLimbs>& k,
                       const E& z0 = F::one()) {
        E x0, y0, x1 = p.x, y1 = p.y, z = z0;
        apply_z(x1, y1, z);
        // Initial doubling: R1 = 2P, R0 = P moved onto R1's Z.
        double_point(x1, y1, z);
        E x2 = x1, y2 = y1;  // 2P on Z = z
        x0 = p.x;
        y0 = p.y;
        apply_z(x0, y0, z);
        // The registers stay exchanged from one step to the next when the
        // two bits agree: each step exchanges them by the xor of its bit
        // and the one before.
        u64 swapped = 0;
        for (int i = kLadderBits - 2; i >= 1; --i) {
            u64 m = mask_of(bit_at<kLadderLimbs>(k, i));
            // (A, B) = (R_b, R_1-b): B = A + B, A = A - B; then A = B + A.
            cswap<N>(m ^ swapped, x0, x1);
            cswap<N>(m ^ swapped, y0, y1);
            ladder_step(x0, y0, x1, y1);
            swapped = m;
        }
        u64 b = bit_at<kLadderLimbs>(k, 0);
        u64 m = mask_of(b);
        cswap<N>(m ^ swapped, x0, x1);
        cswap<N>(m ^ swapped, y0, y1);
        zaddc(x0, y0, x1, y1);
        // The inverse of the final Z from the known affine P: R_b is now +-P,
        // lambda = P.y X_b / ((X1 - X0) Y_b P.x), where X1 - X0 is B - A for
        // b = 0 and A - B for b = 1. Fermat inversion: constant time. One
        // inversion of the product with 2P's z gives both inverses, each
        // times the other factor; lambda's factor is 0 only for the
        // exceptional scalars, and 1 stands in for it then, so that 2P still
        // comes out (lambda is 0 then, as a lone inversion would leave it).
        E t, nt, lambda, both, zi;
        F::sub(t, x1, x0);
        F::neg(nt, t);
        select<N>(t, m, nt, t);
        F::mul(lambda, t, y0);
        F::mul(lambda, lambda, p.x);
        const u64 meet = mask_of(is_zero<N>(lambda));
        select<N>(lambda, meet, F::one(), lambda);
        F::mul(both, lambda, z);
        F::inv(both, both);
        F::mul(zi, both, lambda);
        F::mul(lambda, both, z);
        select<N>(lambda, meet, E{}, lambda);
        twice.x = x2;
        twice.y = y2;
        apply_z(twice.x, twice.y, zi);
        F::mul(lambda, lambda, p.y);
        F::mul(lambda, lambda, x0);
        zaddu(x1, y1, x0, y0);
        cswap<N>(m, x0, x1);
        cswap<N>(m, y0, y1);
        out.x = x0;
        out.y = y0;
        apply_z(out.x, out.y, lambda);
        wipe(x0), wipe(y0), wipe(x1), wipe(y1), wipe(z), wipe(t), wipe(nt), wipe(lambda), wipe(both), wipe(zi), wipe(m),
            wipe(b), wipe(swapped);
    }

    // 2P in affine form; P is public, so the inversion's data are too.
    static Affine double_affine(const Affine& p) {
        E X = p.x, Y = p.y, Z = F::one(), zi;
        double_point(X, Y, Z);
        F::inv(zi, Z);
        Affine r{X, Y};
        apply_z(r.x, r.y, zi);
        return r;
    }

    static const Affine& generator() {
        static constexpr Affine g{F::constant(C::Gx), F::constant(C::Gy)};
        return g;
    }

    // k * P for 1 <= k < n. The ladder's three exceptional scalars get their
    // known results (P, -P, -2P) by masked selection, so no branch depends on k.
    static void multiply(Affine& out, const Affine& p, const E& k, const E& z0 = F::one()) {
        static constexpr E kNm1 = order_minus(1);
        static constexpr E kNm2 = order_minus(2);
        Limbs<kLadderLimbs> kr = regularise(k);
        Affine r, p2;
        ladder(r, p2, p, kr, z0);
        u64 m1 = mask_of(equal<N>(k, kUnit));
        u64 m2 = mask_of(equal<N>(k, kNm1));
        u64 m3 = mask_of(equal<N>(k, kNm2));
        E neg_y, neg_2y;
        F::neg(neg_y, p.y);
        F::neg(neg_2y, p2.y);
        select<N>(r.x, m1 | m2, p.x, r.x);
        select<N>(r.y, m1, p.y, r.y);
        select<N>(r.y, m2, neg_y, r.y);
        select<N>(r.x, m3, p2.x, r.x);
        select<N>(r.y, m3, neg_2y, r.y);
        out = r;
        wipe(kr), wipe(r), wipe(m1), wipe(m2), wipe(m3);
    }

    // --- validation and decoding (public data) --------------------------------

    // y^2 = x^3 - 3x + b, and not the point at infinity (encoded as 0, 0).
    static bool on_curve(const Affine& a) {
        if (is_zero<N>(a.x) && is_zero<N>(a.y)) return false;
        E lhs, rhs;
        F::sqr(lhs, a.y);
        F::curve_rhs(rhs, a.x);
        return equal<N>(lhs, rhs) == 1;
    }

    // X || Y into the field's form; false when a coordinate is not below p.
    static bool read_point(const std::uint8_t* xy, Affine& a) {
        E x = from_be<N>(xy, kFieldBytes), y = from_be<N>(xy + kFieldBytes, kFieldBytes);
        if (!F::in_range(x) || !F::in_range(y)) return false;
        F::from_int(a.x, x);
        F::from_int(a.y, y);
        return true;
    }
    static bool read_valid_point(const std::uint8_t* xy, Affine& a) { return read_point(xy, a) && on_curve(a); }
    static void write_point(std::uint8_t* xy, const Affine& a) {
        E x, y;
        F::to_int(x, a.x);
        F::to_int(y, a.y);
        to_be<N>(xy, kFieldBytes, x);
        to_be<N>(xy + kFieldBytes, kFieldBytes, y);
        wipe(x), wipe(y);
    }

    static bool op_point_is_valid(const std::uint8_t* xy) {
        Affine a;
        return read_valid_point(xy, a);
    }

    // y = sqrt(x^3 - 3x + b), negated when its parity differs from the prefix.
    static bool op_decompress(const std::uint8_t* enc, std::uint8_t* xy) {
        if (enc[0] != 0x02 && enc[0] != 0x03) return false;
        E x = from_be<N>(enc + 1, kFieldBytes), y;
        if (!F::in_range(x)) return false;
        Affine a;
        F::from_int(a.x, x);
        E rhs;
        F::curve_rhs(rhs, a.x);
        if (!F::sqrt(a.y, rhs)) return false;  // x^3 - 3x + b is not a square
        F::to_int(y, a.y);
        if ((y[0] & 1) != (enc[0] & 1u)) F::neg(a.y, a.y);
        write_point(xy, a);
        return true;
    }

    // --- secret-scalar operations ---------------------------------------------

    // k / 2 mod n; constant time.
    static void half_mod_order(E& r, const E& k) { half_mod<N>(r, k, C::Order); }

    static bool op_multiply(const std::uint8_t* xy, const std::uint8_t* scalar, std::uint8_t* out) {
        return multiply_from(xy, scalar, F::one(), out);
    }

    // The same with the ladder started on the Z given as a big-endian
    // integer in [1, p-1], so that its intermediate values are randomised.
    static bool op_multiply_blinded(const std::uint8_t* xy, const std::uint8_t* scalar, const std::uint8_t* z,
                                    std::uint8_t* out) {
        E zi = from_be<N>(z, kFieldBytes), zf;
        const bool ok = !is_zero<N>(zi) && F::in_range(zi);
        F::from_int(zf, zi);
        const bool done = ok && multiply_from(xy, scalar, zf, out);
        wipe(zi), wipe(zf);
        return done;
    }

    static bool multiply_from(const std::uint8_t* xy, const std::uint8_t* scalar, const E& z0, std::uint8_t* out) {
        Affine p;
        if (!read_valid_point(xy, p)) return false;
        E k = from_be<N>(scalar, kOrderBytes);
        bool ok = scalar_in_range(k) == 1;
        if (ok) {
            Affine r;
            if (is_zero<N>(p.x)) {
                // The ladder's final Z recovery divides by P.x, so for the
                // points with x = 0 (a public fact) it runs on 2P with k / 2.
                half_mod_order(k, k);
                p = double_affine(p);
            }
            multiply(r, p, k, z0);
            write_point(out, r);
            wipe(r);
        }
        wipe(k);
        return ok;
    }

    // Public point of k; false for the point at infinity.
    static bool public_point(Affine& out, const E& k) {
        fixed_base_multiply(out, k);
        return !(is_zero<N>(out.x) & is_zero<N>(out.y));
    }

    static bool op_public_from_private(const std::uint8_t* scalar, std::uint8_t* xy) {
        E k = from_be<N>(scalar, kOrderBytes);
        bool ok = scalar_in_range(k) == 1;
        Affine q;
        if (ok) ok = public_point(q, k);
        if (ok) write_point(xy, q);
        wipe(k);
        return ok;
    }

    // A scalar in [1, n-1]: up to 64 draws of the order's width from the
    // source (read as a little-endian number), bits above the order's length
    // cleared, accepted when nonzero and below n (compared in constant time).
    static bool random_scalar(RandomSource& random, E& k) {
        for (int draw = 0; draw < 64; ++draw) {
            std::uint8_t buf[8 * N];
            if (random.get_bytes(buf, sizeof buf) != 0) {
                secure_wipe(buf, sizeof buf);
                return false;
            }
            for (int i = 0; i < N; ++i) {
                u64 w = 0;
                for (int j = 7; j >= 0; --j) w = (w << 8) | buf[8 * i + j];
                k[i] = w;
            }
            secure_wipe(buf, sizeof buf);
            if (scalar_in_range(k)) return true;
        }
        wipe(k);
        return false;
    }

    static bool op_make_key_pair(RandomSource& random, std::uint8_t* xy, std::uint8_t* scalar) {
        for (int attempt = 0; attempt < 64; ++attempt) {
            E k;
            if (!random_scalar(random, k)) return false;
            Affine q;
            bool ok = public_point(q, k);
            if (ok) {
                to_be<N>(scalar, kOrderBytes, k);
                write_point(xy, q);
            }
            wipe(k);
            if (ok) return true;
        }
        return false;
    }

    // --- Jacobian arithmetic on public points (variable time) -----------------

    struct Jacobian {
        E X{}, Y{}, Z{};
        bool infinity = true;
    };

    static void jacobian_double(Jacobian& a) {
        if (!a.infinity) double_point(a.X, a.Y, a.Z);  // no point of order 2: Y is never 0
    }

    // (x, y) brought to the Z of a Jacobian point: u = x Z^2, s = y Z^3.
    static void scaled_to(E& u, E& s, const E& Z, const E& x, const E& y) {
        E z2;
        F::sqr(z2, Z);
        F::mul(u, x, z2);
        F::mul(s, y, Z);
        F::mul(s, s, z2);
        wipe(z2);
    }

    // The sum of two points brought to one Z, (u1, s1) and (u2, s2), from
    // h = u2 - u1 != 0 and r = s2 - s1: X3 = r^2 - h^3 - 2 u1 h^2, Y3 =
    // r (u1 h^2 - X3) - s1 h^3, Z3 = Z1 Z2 h with zf = Z2 (null when it is 1).
    // X3 and Y3 must be none of the inputs; Z3 may be Z1.
    static void sum_of(E& X3, E& Y3, E& Z3, const E& u1, const E& s1, const E& h, const E& r, const E& Z1,
                       const E* zf) {
        E hh, hhh, v, t;
        F::sqr(hh, h);
        F::mul(hhh, h, hh);
        F::mul(v, u1, hh);
        F::sqr(X3, r);
        F::sub(X3, X3, hhh);
        F::sub(X3, X3, v);
        F::sub(X3, X3, v);
        F::sub(t, v, X3);
        F::mul(t, r, t);
        F::mul(Y3, s1, hhh);
        F::sub(Y3, t, Y3);
        if (zf) {
            F::mul(Z3, Z1, *zf);
            F::mul(Z3, Z3, h);
        } else {
            F::mul(Z3, Z1, h);
        }
        wipe(hh), wipe(hhh), wipe(v), wipe(t);
    }

    // acc += b, both brought to the Z of the sum's denominator: u1 = X1 Z2^2,
    // s1 = Y1 Z2^3, u2 = X2 Z1^2, s2 = Y2 Z1^3, and zf = Z2 (null when b is
    // affine, Z2 = 1). Equal points are doubled, opposite ones cancel.
    static void add_scaled(Jacobian& acc, const E& u1, const E& s1, const E& u2, const E& s2, const E* zf) {
        E h, r;
        F::sub(h, u2, u1);
        F::sub(r, s2, s1);
        if (is_zero<N>(h)) {
            if (is_zero<N>(r)) double_point(acc.X, acc.Y, acc.Z);
            else acc.infinity = true;
            return;
        }
        sum_of(acc.X, acc.Y, acc.Z, u1, s1, h, r, acc.Z, zf);
    }

    // acc += (x, y), an affine point (never the point at infinity).
    static void add_mixed(Jacobian& acc, const E& x, const E& y) {
        if (acc.infinity) {
            acc = Jacobian{x, y, F::one(), false};
            return;
        }
        E u2, s2;
        scaled_to(u2, s2, acc.Z, x, y);
        const E u1 = acc.X, s1 = acc.Y;
        add_scaled(acc, u1, s1, u2, s2, nullptr);
    }

    static void add_jacobian(Jacobian& acc, const Jacobian& b) {
        if (b.infinity) return;
        if (acc.infinity) {
            acc = b;
            return;
        }
        E z1z1, z2z2, u1, u2, s1, s2;
        F::sqr(z1z1, acc.Z);
        F::sqr(z2z2, b.Z);
        F::mul(u1, acc.X, z2z2);
        F::mul(u2, b.X, z1z1);
        F::mul(s1, acc.Y, b.Z);
        F::mul(s1, s1, z2z2);
        F::mul(s2, b.Y, acc.Z);
        F::mul(s2, s2, z1z1);
        add_scaled(acc, u1, s1, u2, s2, &b.Z);
    }

    // --- the table of multiples of G --------------------------------------------
    //
    // With w = kWindowBits, k = sum d_i 2^(w i) over kWindows signed digits
    // d_i in [-2^(w-1), 2^(w-1)], digit i read from bits w i - 1 .. w i + w - 1
    // of k (bit -1 being zero): the bit below the window counts once, the
    // window's bits by their weights, its top bit negatively (-2^(w-1)); the
    // top window's sign bit lies above the order's length, so it is never
    // negative. Entry [i][j] is (j + 1) 2^(w i) G, so k G is one addition per
    // window and no doubling. w = 6 (32 entries of a window, 88 KB for
    // P-256) balances the scans of the secret path against the additions.
    static constexpr int kWindowBits = 6;
    static constexpr int kWindows = kOrderBits / kWindowBits + 1;
    static constexpr int kEntries = 1 << (kWindowBits - 1);
    static constexpr u64 kWindowMask = (u64{1} << (kWindowBits + 1)) - 1;

    struct CombTable {
        Affine entry[kWindows][kEntries];

        // Built once on first use, from public data, with one inversion.
        CombTable() {
            std::vector<Jacobian> pts(kWindows * kEntries);
            Jacobian base{generator().x, generator().y, F::one(), false};
            for (int i = 0; i < kWindows; ++i) {
                Jacobian* w = &pts[static_cast<std::size_t>(i * kEntries)];
                w[0] = base;
                w[1] = base;
                jacobian_double(w[1]);
                for (int j = 2; j < kEntries; ++j) {
                    w[j] = w[j - 1];
                    add_jacobian(w[j], base);
                }
                base = w[kEntries - 1];
                jacobian_double(base);  // 2^w times the window's base
            }
            // Batch inversion of every Z: prefix products, one inversion, and
            // back again.
            std::vector<E> prefix(pts.size());
            E run = F::one();
            for (std::size_t i = 0; i < pts.size(); ++i) {
                prefix[i] = run;
                F::mul(run, run, pts[i].Z);
            }
            E inv;
            F::inv(inv, run);
            for (std::size_t i = pts.size(); i-- > 0;) {
                E zi;
                F::mul(zi, inv, prefix[i]);
                F::mul(inv, inv, pts[i].Z);
                Affine& a = entry[i / kEntries][i % kEntries];
                a.x = pts[i].X;
                a.y = pts[i].Y;
                apply_z(a.x, a.y, zi);
            }
        }
    };

    static const CombTable& comb_table() {
        static const CombTable table;  // thread-safe first-use initialisation
        return table;
    }

    // The w + 1 bits of window i, bits w i - 1 .. w i + w - 1 of k. The shifts
    // depend on i only, never on k.
    static u64 window_of(const E& k, int i) {
        const int lo = kWindowBits * i - 1;
        if (lo < 0) return (k[0] << 1) & kWindowMask;
        const int limb = lo / 64, off = lo % 64;
        u64 v = k[limb] >> off;
        if (off > 64 - (kWindowBits + 1) && limb + 1 < N) v |= k[limb + 1] << (64 - off);
        return v & kWindowMask;
    }

    // A window's digit as magnitude 0 .. 2^(w-1) and sign (1 for negative), by
    // arithmetic alone.
    static void window_digit(u64 v, u64& magnitude, u64& negative) {
        const u64 sign = v >> kWindowBits;
        const u64 u = (v >> 1) + (v & 1);  // the digit plus 2^w when sign is set
        const u64 m = mask_of(sign);
        magnitude = (u & ~m) | (((u64{1} << kWindowBits) - u) & m);
        negative = sign;
    }

    // --- mixed addition for the secret path ---------------------------------------

    // (X, Y, Z) + (x, y) for an affine point (x, y) on the curve, by the
    // Jacobian formulas with Z2 = 1 (8M + 3S), the same operations for every
    // input: Z1Z1 = Z1^2, H = x Z1Z1 - X1, R = y Z1 Z1Z1 - Y1, X3 = R^2 - H^3 -
    // 2 X1 H^2, Y3 = R (X1 H^2 - X3) - Y1 H^3, Z3 = Z1 H. They fail when the
    // two points are equal or opposite (H = 0), which the caller rules out or
    // settles by selection; H and R are left for that.
    static void add_affine_ct(E& X3, E& Y3, E& Z3, const E& X1, const E& Y1, const E& Z1, const E& x, const E& y,
                              E& h, E& r) {
        E u2, s2;
        scaled_to(u2, s2, Z1, x, y);
        F::sub(h, u2, X1);
        F::sub(r, s2, Y1);
        sum_of(X3, Y3, Z3, X1, Y1, h, r, Z1, nullptr);
        wipe(u2), wipe(s2);
    }

    // sel = row[magnitude - 1], or zeros for magnitude 0, by a masked scan of
    // the whole row: at most one entry matches, so or-ing every entry under
    // its mask selects it.
    static void select_entry(Affine& sel, const Affine* row, u64 magnitude, bool wide_scan) {
#if defined(__x86_64__)
        if constexpr (sizeof(Affine) == 64) {
            if (wide_scan) {
                scan64_avx2(row, kEntries, magnitude, &sel);
                return;
            }
        }
#endif
        (void)wide_scan;
        sel = Affine{};
        for (int j = 0; j < kEntries; ++j) {
            const u64 hit = mask_of(is_zero_word(magnitude ^ static_cast<u64>(j + 1)));
            for (int l = 0; l < N; ++l) {
                sel.x[l] |= row[j].x[l] & hit;
                sel.y[l] |= row[j].y[l] & hit;
            }
        }
    }

    // Windows below the last cannot meet the sum so far: after windows 0 .. i-1
    // the sum is A G with |A| < 2^(w i) / 1.96, and window i adds d 2^(w i) G
    // with 1 <= |d| <= 2^(w-1), so A +- d 2^(w i) is a nonzero integer below
    // 2^(w i + w - 0.97) and thus below n for every i < kWindows - 1. Only
    // the last window may, in principle, double or cancel; there the double
    // of its entry is at hand and taken by selection.
    static_assert(kWindowBits * (kWindows - 1) <= kOrderBits, "windows below the last stay below n");

    // out = k G for a secret k below n, constant time in k: each window's
    // entry is taken by a masked scan of all its entries, negated by a masked
    // selection, added by the mixed formulas and kept or dropped (digit zero)
    // by a masked selection. k = 0 gives the point at infinity, written as
    // (0, 0).
    static void fixed_base_multiply(Affine& out, const E& k) {
        const CombTable& table = comb_table();
        const bool wide_scan = cpu_has_avx2();
        // The sum so far and whether it is still the point at infinity (a
        // mask); its coordinates mean nothing until the first nonzero digit.
        E X{}, Y = F::one(), Z{}, X3, Y3, Z3, h, r, neg_y;
        u64 none = ~u64{0};
        Affine sel;
        u64 magnitude = 0, negative = 0, v = 0;
        for (int i = 0; i < kWindows; ++i) {
            v = window_of(k, i);
            window_digit(v, magnitude, negative);
            select_entry(sel, table.entry[i], magnitude, wide_scan);
            F::neg(neg_y, sel.y);
            select<N>(sel.y, mask_of(negative), neg_y, sel.y);
            add_affine_ct(X3, Y3, Z3, X, Y, Z, sel.x, sel.y, h, r);
            if (i == kWindows - 1) {
                E Xd = sel.x, Yd = sel.y, Zd = F::one();
                double_point(Xd, Yd, Zd);
                const u64 meet = is_zero<N>(h) & ~none & 1;
                const u64 twice = mask_of(meet & is_zero<N>(r));
                select<N>(X3, twice, Xd, X3);
                select<N>(Y3, twice, Yd, Y3);
                select<N>(Z3, twice, Zd, Z3);
                // Opposite points: the sum is the point at infinity, Z = 0.
                select<N>(Z3, mask_of(meet & (1 ^ is_zero<N>(r))), E{}, Z3);
                wipe(Xd), wipe(Yd), wipe(Zd);
            }
            // From the point at infinity the sum is the entry itself.
            select<N>(X3, none, sel.x, X3);
            select<N>(Y3, none, sel.y, Y3);
            select<N>(Z3, none, F::one(), Z3);
            const u64 keep = mask_of(1 ^ is_zero_word(magnitude));
            select<N>(X, keep, X3, X);
            select<N>(Y, keep, Y3, Y);
            select<N>(Z, keep, Z3, Z);
            none &= ~keep;
        }
        select<N>(Z, none, E{}, Z);
        E zi;
        F::inv(zi, Z);  // 0 for the point at infinity, which then reads (0, 0)
        out.x = X;
        out.y = Y;
        apply_z(out.x, out.y, zi);
        wipe(X), wipe(Y), wipe(Z), wipe(X3), wipe(Y3), wipe(Z3), wipe(h), wipe(r), wipe(sel), wipe(neg_y), wipe(zi),
            wipe(magnitude), wipe(negative), wipe(v), wipe(none);
    }

    // --- ECDSA verification (public data, variable time) -----------------------

    // u G from the table: one mixed addition per nonzero digit.
    static void add_multiple_of_g(Jacobian& acc, const E& u) {
        const CombTable& table = comb_table();
        for (int i = 0; i < kWindows; ++i) {
            u64 magnitude, negative;
            window_digit(window_of(u, i), magnitude, negative);
            if (!magnitude) continue;
            const Affine& a = table.entry[i][magnitude - 1];
            if (negative) {
                E ny;
                F::neg(ny, a.y);
                add_mixed(acc, a.x, ny);
            } else {
                add_mixed(acc, a.x, a.y);
            }
        }
    }

    // The width-5 NAF of u (u < n, which lies more than 16 below 2^(64N)):
    // digits in {0, +-1, +-3, ..., +-15}, least significant first, no two
    // nonzero digits within five places. Returns the number of digits.
    static int wnaf5(signed char (&digits)[kOrderBits + 1], const E& u) {
        E k = u;
        int len = 0;
        while (!is_zero<N>(k)) {
            int d = 0;
            if (k[0] & 1) {
                d = static_cast<int>(k[0] & 31);
                if (d >= 16) d -= 32;
                E dv{};
                dv[0] = static_cast<u64>(d < 0 ? -d : d);
                if (d > 0) sub_n<N>(k, k, dv);
                else add_n<N>(k, k, dv);
            }
            digits[len++] = static_cast<signed char>(d);
            shift_right1(k);
        }
        return len;
    }

    // acc = u Q by the width-5 NAF over Q, 3Q, ..., 15Q.
    static void multiple_of_point(Jacobian& acc, const Affine& q, const E& u) {
        Jacobian odd[8], twice{q.x, q.y, F::one(), false};
        odd[0] = twice;
        jacobian_double(twice);
        for (int j = 1; j < 8; ++j) {
            odd[j] = odd[j - 1];
            add_jacobian(odd[j], twice);
        }
        signed char digits[kOrderBits + 1];
        int len = wnaf5(digits, u);
        acc = Jacobian{};
        for (int i = len - 1; i >= 0; --i) {
            jacobian_double(acc);
            int d = digits[i];
            if (d > 0) {
                add_jacobian(acc, odd[d / 2]);
            } else if (d < 0) {
                Jacobian m = odd[-d / 2];
                F::neg(m.Y, m.Y);
                add_jacobian(acc, m);
            }
        }
    }

    // a^-1 mod n for 1 <= a < n by the binary extended Euclidean algorithm,
    // keeping x1 a = u and x2 a = v (mod n) while u and v shrink to their gcd,
    // which is 1 as n is prime. Variable time: for public values (the s of a
    // signature).
    static void inverse_mod_order(E& r, const E& a) {
        E u = a, v = C::Order, x1 = kUnit, x2{};
        while (!equal<N>(u, kUnit) && !equal<N>(v, kUnit)) {
            for (; !(u[0] & 1) && !is_zero<N>(u); half_mod<N>(x1, x1, C::Order)) shift_right1(u);
            for (; !(v[0] & 1) && !is_zero<N>(v); half_mod<N>(x2, x2, C::Order)) shift_right1(v);
            if (is_zero<N>(u) || is_zero<N>(v)) break;  // only for a = 0, which callers refuse
            if (!less_than<N>(u, v)) {
                sub_n<N>(u, u, v);
                sub_mod<N>(x1, x1, x2, C::Order);
            } else {
                sub_n<N>(v, v, u);
                sub_mod<N>(x2, x2, x1, C::Order);
            }
        }
        r = equal<N>(u, kUnit) ? x1 : x2;
    }

    static void shift_right1(E& a) {
        for (int i = 0; i < N - 1; ++i) a[i] = (a[i] >> 1) | (a[i + 1] << 63);
        a[N - 1] >>= 1;
    }

    // The leftmost min(len, order bytes) digest bytes as a number, shifted
    // right by the bits beyond the order's length, reduced below n.
    static E digest_to_integer(const std::uint8_t* digest, std::size_t len) {
        std::size_t take = len < static_cast<std::size_t>(kOrderBytes) ? len : kOrderBytes;
        E e = from_be<N>(digest, take);
        if (take * 8 > static_cast<std::size_t>(kOrderBits)) {
            int shift = static_cast<int>(take * 8) - kOrderBits;
            for (int i = 0; i < N; ++i) e[i] = (e[i] >> shift) | (i + 1 < N ? e[i + 1] << (64 - shift) : 0);
        }
        reduce_once<N>(e, e, C::Order);
        return e;
    }

    // SEC 1 4.1.4: with w = s^-1, u1 = e w and u2 = r w mod n, the signature
    // is valid when the x of u1 G + u2 Q, reduced mod n, equals r. Q must be a
    // valid point and r, s must lie in [1, n-1]. The x is compared without an
    // inversion: x mod n = r means x = r or x = r + n (x < p < 2n), and
    // x = X / Z^2 is checked as X = x' Z^2 for each such x' below p.
    static bool op_verify_digest(const std::uint8_t* xy, const std::uint8_t* digest, std::size_t len,
                                 const std::uint8_t* rs) {
        Affine q;
        if (!read_valid_point(xy, q)) return false;
        E r = from_be<N>(rs, kFieldBytes);
        E s = from_be<N>(rs + kFieldBytes, kFieldBytes);
        if (!scalar_in_range(r) || !scalar_in_range(s)) return false;

        E e = digest_to_integer(digest, len), w, wm, u1, u2;
        inverse_mod_order(w, s);
        mont_mul<N>(wm, w, kMontN.r2, kMontN);  // s^-1 R
        mont_mul<N>(u1, e, wm, kMontN);         // e s^-1
        mont_mul<N>(u2, r, wm, kMontN);         // r s^-1

        Jacobian acc;
        multiple_of_point(acc, q, u2);
        add_multiple_of_g(acc, u1);
        if (acc.infinity) return false;

        E z2;
        F::sqr(z2, acc.Z);
        auto is_x = [&](const E& v) {
            E x, cand;
            F::from_int(x, v);
            F::mul(cand, x, z2);
            return equal<N>(cand, acc.X) == 1;
        };
        if (is_x(r)) return true;
        E rn;
        return add_n<N>(rn, r, C::Order) == 0 && F::in_range(rn) && is_x(rn);
    }

    // a b mod n for a, b below n.
    static void mul_mod_order(E& r, const E& a, const E& b) {
        E t;
        mont_mul<N>(t, a, b, kMontN);      // a b / R
        mont_mul<N>(r, t, kMontN.r2, kMontN);  // a b
        wipe(t);
    }

    // SEC 1 4.1.3 with a given k and blinding factor t, both in [1, n-1]:
    // R = k G by the ladder, r = R.x mod n, s = (e + r d) / k mod n, where
    // 1 / k = t / (k t): the variable-time inversion sees k t only. False
    // when d, k or t is out of range or r or s comes out 0.
    static bool op_sign_digest(const std::uint8_t* scalar, const std::uint8_t* digest, std::size_t len,
                               const std::uint8_t* kb, const std::uint8_t* tb, std::uint8_t* rs) {
        E d = from_be<N>(scalar, kOrderBytes), k = from_be<N>(kb, kOrderBytes), t = from_be<N>(tb, kOrderBytes);
        E kt, kinv, r, s, e, rd;
        Affine R;
        bool ok = (scalar_in_range(d) & scalar_in_range(k) & scalar_in_range(t)) == 1;
        if (ok) {
            multiply(R, generator(), k);
            F::to_int(r, R.x);
            reduce_once<N>(r, r, C::Order);
            ok = !is_zero<N>(r);
        }
        if (ok) {
            mul_mod_order(kt, k, t);
            inverse_mod_order(kinv, kt);
            mul_mod_order(kinv, kinv, t);
            e = digest_to_integer(digest, len);
            mul_mod_order(rd, r, d);
            E sum;
            const u64 carry = add_n<N>(sum, e, rd);
            E less;
            const u64 borrow = sub_n<N>(less, sum, C::Order);
            select<N>(sum, mask_of(carry | (borrow ^ 1)), less, sum);
            mul_mod_order(s, sum, kinv);
            ok = !is_zero<N>(s);
            wipe(sum), wipe(less);
        }
        if (ok) {
            to_be<N>(rs, kFieldBytes, r);
            to_be<N>(rs + kFieldBytes, kFieldBytes, s);
        }
        wipe(d), wipe(k), wipe(t), wipe(kt), wipe(kinv), wipe(s), wipe(rd), wipe(R);
        return ok;
    }

    static constexpr EccCurveOps ops() {
        return EccCurveOps{&op_point_is_valid,      &op_decompress,    &op_multiply,
                           &op_public_from_private, &op_make_key_pair, &op_verify_digest,
                           &op_multiply_blinded,    &op_sign_digest};
    }
};

}  // namespace ec
}  // namespace vesk::crypto
