#pragma once
// The point arithmetic and the curve operations behind ec.h and ecdsa.h,
// written once over a curve description (p192.h, p256.h) and instantiated per
// curve. Private to algorithms/crypto (and its tests).
//
// Points are affine (x, y) or Jacobian (X, Y, Z) standing for (X/Z^2, Y/Z^3).
// The ladder keeps its two points on one shared Z (co-Z), which is never
// stored: each co-Z step multiplies it by a known factor.
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/ec.h"
#include "algorithms/crypto/ec_field.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

struct EccCurveOps {
    bool (*point_is_valid)(const std::uint8_t* xy);
    bool (*decompress)(const std::uint8_t* encoding, std::uint8_t* xy);
    bool (*multiply)(const std::uint8_t* xy, const std::uint8_t* scalar, std::uint8_t* out);
    bool (*public_from_private)(const std::uint8_t* scalar, std::uint8_t* xy);
    bool (*make_key_pair)(RandomSource& random, std::uint8_t* xy, std::uint8_t* scalar);
    bool (*verify_digest)(const std::uint8_t* xy, const std::uint8_t* digest, std::size_t digest_len,
                          const std::uint8_t* rs);
};

namespace ec {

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
        F::sqr(x2, u);
        F::sub(x2, x2, Bv);
        F::sub(x2, x2, Cv);  // x3 = (y2 - y1)^2 - B - C
        F::sub(t, Cv, Bv);
        F::mul(y1, y1, t);   // y1' = y1 (C - B)
        F::sub(t, Bv, x2);
        F::mul(t, u, t);
        F::sub(y2, t, y1);   // y3 = (y2 - y1)(B - x3) - y1'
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
        F::sqr(x2, u);
        F::sub(x2, x2, bc);  // x3 = (y2 - y1)^2 - (B + C)
        F::sub(t, Bv, x2);
        F::mul(t, u, t);
        F::sub(y2, t, H);    // y3 = (y2 - y1)(B - x3) - H
        F::sqr(x1, v);
        F::sub(x1, x1, bc);  // x3' = (y2 + y1)^2 - (B + C)
        F::sub(t, x1, Bv);
        F::mul(t, v, t);
        F::sub(y1, t, H);    // y3' = (y2 + y1)(x3' - B) - H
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
    // not be zero (see op_multiply).
    static void ladder(Affine& out, const Affine& p, const Limbs<kLadderLimbs>& k) {
        E x0, y0, x1 = p.x, y1 = p.y, z = F::one();
        // Initial doubling: R1 = 2P, R0 = P on R1's Z (which is y, as Z was 1).
        double_point(x1, y1, z);
        x0 = p.x;
        y0 = p.y;
        apply_z(x0, y0, z);
        for (int i = kLadderBits - 2; i >= 1; --i) {
            u64 m = mask_of(bit_at<kLadderLimbs>(k, i));
            // (A, B) = (R_b, R_1-b): B = A + B, A = A - B; then A = B + A.
            cswap<N>(m, x0, x1);
            cswap<N>(m, y0, y1);
            zaddc(x0, y0, x1, y1);
            zaddu(x1, y1, x0, y0);
            cswap<N>(m, x0, x1);
            cswap<N>(m, y0, y1);
        }
        u64 b = bit_at<kLadderLimbs>(k, 0);
        u64 m = mask_of(b);
        cswap<N>(m, x0, x1);
        cswap<N>(m, y0, y1);
        zaddc(x0, y0, x1, y1);
        // The inverse of the final Z from the known affine P: R_b is now +-P,
        // lambda = P.y X_b / ((X1 - X0) Y_b P.x), where X1 - X0 is B - A for
        // b = 0 and A - B for b = 1. Fermat inversion: constant time.
        E t, nt, lambda;
        F::sub(t, x1, x0);
        F::neg(nt, t);
        select<N>(t, m, nt, t);
        F::mul(lambda, t, y0);
        F::mul(lambda, lambda, p.x);
        F::inv(lambda, lambda);
        F::mul(lambda, lambda, p.y);
        F::mul(lambda, lambda, x0);
        zaddu(x1, y1, x0, y0);
        cswap<N>(m, x0, x1);
        cswap<N>(m, y0, y1);
        out.x = x0;
        out.y = y0;
        apply_z(out.x, out.y, lambda);
        wipe(x0), wipe(y0), wipe(x1), wipe(y1), wipe(z), wipe(t), wipe(nt), wipe(lambda), wipe(m), wipe(b);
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
        static const Affine g{C::Gx, C::Gy};
        return g;
    }
    static const Affine& generator_doubled() {
        static const Affine g2 = double_affine(generator());
        return g2;
    }

    // k * P for 1 <= k < n. The ladder's three exceptional scalars get their
    // known results (P, -P, -2P) by masked selection, so no branch depends on k.
    static void multiply(Affine& out, const Affine& p, const Affine& p2, const E& k) {
        static constexpr E kOne = F::one();
        static constexpr E kNm1 = order_minus(1);
        static constexpr E kNm2 = order_minus(2);
        Limbs<kLadderLimbs> kr = regularise(k);
        Affine r;
        ladder(r, p, kr);
        u64 m1 = mask_of(equal<N>(k, kOne));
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

    static bool on_curve(const Affine& a) {
        if (!F::in_range(a.x) || !F::in_range(a.y)) return false;
        if (is_zero<N>(a.x) && is_zero<N>(a.y)) return false;  // the point at infinity
        E lhs, rhs;
        F::sqr(lhs, a.y);
        F::curve_rhs(rhs, a.x);
        return equal<N>(lhs, rhs) == 1;
    }

    static Affine read_point(const std::uint8_t* xy) {
        return Affine{from_be<N>(xy, kFieldBytes), from_be<N>(xy + kFieldBytes, kFieldBytes)};
    }
    static void write_point(std::uint8_t* xy, const Affine& a) {
        to_be<N>(xy, kFieldBytes, a.x);
        to_be<N>(xy + kFieldBytes, kFieldBytes, a.y);
    }

    static bool op_point_is_valid(const std::uint8_t* xy) { return on_curve(read_point(xy)); }

    // y = sqrt(x^3 - 3x + b), negated when its parity differs from the prefix.
    static bool op_decompress(const std::uint8_t* enc, std::uint8_t* xy) {
        if (enc[0] != 0x02 && enc[0] != 0x03) return false;
        Affine a;
        a.x = from_be<N>(enc + 1, kFieldBytes);
        if (!F::in_range(a.x)) return false;
        E rhs;
        F::curve_rhs(rhs, a.x);
        if (!F::sqrt(a.y, rhs)) return false;  // x^3 - 3x + b is not a square
        if ((a.y[0] & 1) != (enc[0] & 1u)) F::neg(a.y, a.y);
        write_point(xy, a);
        return true;
    }

    // --- secret-scalar operations ---------------------------------------------

    // k / 2 mod n: add n when k is odd, then shift; constant time.
    static void half_mod_order(E& r, const E& k) {
        E m, s;
        u64 mk = mask_of(k[0]);
        for (int i = 0; i < N; ++i) m[i] = C::Order[i] & mk;
        u64 c = add_n<N>(s, k, m);
        for (int i = 0; i < N - 1; ++i) r[i] = (s[i] >> 1) | (s[i + 1] << 63);
        r[N - 1] = (s[N - 1] >> 1) | (c << 63);
        wipe(m), wipe(s), wipe(mk), wipe(c);
    }

    static bool op_multiply(const std::uint8_t* xy, const std::uint8_t* scalar, std::uint8_t* out) {
        Affine p = read_point(xy);
        if (!on_curve(p)) return false;
        E k = from_be<N>(scalar, kOrderBytes);
        bool ok = scalar_in_range(k) == 1;
        if (ok) {
            Affine r, p2 = double_affine(p);
            if (is_zero<N>(p.x)) {
                // The ladder's final Z recovery divides by P.x, so for the
                // points with x = 0 (a public fact) it runs on 2P with k / 2.
                half_mod_order(k, k);
                p = p2;
                p2 = double_affine(p);
            }
            multiply(r, p, p2, k);
            write_point(out, r);
            wipe(r);
        }
        wipe(k);
        return ok;
    }

    // Public point of k; false for the point at infinity.
    static bool public_point(Affine& out, const E& k) {
        multiply(out, generator(), generator_doubled(), k);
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

    // --- ECDSA verification (public data, variable time) -----------------------

    struct Jacobian {
        E X{}, Y{}, Z{};
        bool infinity = true;
    };

    // acc += a, for an affine a that may be the point at infinity: a is moved
    // onto acc's Z and added co-Z; equal points are doubled, opposite ones
    // cancel.
    static void add_affine(Jacobian& acc, const Affine& a, bool a_infinity) {
        if (a_infinity) return;
        if (acc.infinity) {
            acc.X = a.x;
            acc.Y = a.y;
            acc.Z = F::one();
            acc.infinity = false;
            return;
        }
        E x1 = a.x, y1 = a.y, diff;
        apply_z(x1, y1, acc.Z);
        if (equal<N>(x1, acc.X)) {
            if (equal<N>(y1, acc.Y)) double_point(acc.X, acc.Y, acc.Z);
            else acc.infinity = true;
            return;
        }
        F::sub(diff, acc.X, x1);
        zaddu(x1, y1, acc.X, acc.Y);
        F::mul(acc.Z, acc.Z, diff);
    }

    static void to_affine(Affine& out, const Jacobian& j) {
        E zi;
        F::inv(zi, j.Z);
        out.x = j.X;
        out.y = j.Y;
        apply_z(out.x, out.y, zi);
    }

    // a^(n-2) mod n in Montgomery form, from a in Montgomery form.
    static void mont_inverse(E& r, const E& a) {
        static constexpr E kExp = order_minus(2);
        E table[16];
        table[0] = kMontN.r_mod;
        table[1] = a;
        for (int i = 2; i < 16; ++i) mont_mul<N>(table[i], table[i - 1], a, kMontN);
        E acc = kMontN.r_mod;
        for (int i = 16 * N - 1; i >= 0; --i) {
            for (int s = 0; s < 4; ++s) mont_mul<N>(acc, acc, acc, kMontN);
            unsigned w = static_cast<unsigned>((kExp[i / 16] >> (4 * (i % 16))) & 15);
            if (w) mont_mul<N>(acc, acc, table[w], kMontN);
        }
        r = acc;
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
    // valid point and r, s must lie in [1, n-1].
    static bool op_verify_digest(const std::uint8_t* xy, const std::uint8_t* digest, std::size_t len,
                                 const std::uint8_t* rs) {
        Affine q = read_point(xy);
        if (!on_curve(q)) return false;
        E r = from_be<N>(rs, kFieldBytes);
        E s = from_be<N>(rs + kFieldBytes, kFieldBytes);
        if (!scalar_in_range(r) || !scalar_in_range(s)) return false;

        E e = digest_to_integer(digest, len), sm, w, u1, u2;
        mont_mul<N>(sm, s, kMontN.r2, kMontN);
        mont_inverse(w, sm);            // s^-1 R
        mont_mul<N>(u1, e, w, kMontN);  // e s^-1
        mont_mul<N>(u2, r, w, kMontN);  // r s^-1

        // The table {none, G, Q, G + Q}, indexed by bit of u1 + 2 * bit of u2.
        const Affine& g = generator();
        Affine table[4] = {{}, g, q, {}};
        bool table_infinity[4] = {true, false, false, false};
        if (equal<N>(g.x, q.x)) {
            if (equal<N>(g.y, q.y)) table[3] = generator_doubled();
            else table_infinity[3] = true;  // Q = -G
        } else {
            E x1 = g.x, y1 = g.y, x2 = q.x, y2 = q.y, diff, zi;
            F::sub(diff, x2, x1);
            zaddu(x1, y1, x2, y2);
            F::inv(zi, diff);
            table[3] = Affine{x2, y2};
            apply_z(table[3].x, table[3].y, zi);
        }

        int m = bit_length<N>(u1) > bit_length<N>(u2) ? bit_length<N>(u1) : bit_length<N>(u2);
        Jacobian acc;
        for (int i = m - 1; i >= 0; --i) {
            if (!acc.infinity) double_point(acc.X, acc.Y, acc.Z);
            unsigned idx = static_cast<unsigned>(bit_at<N>(u1, i) | (bit_at<N>(u2, i) << 1));
            if (idx) add_affine(acc, table[idx], table_infinity[idx]);
        }
        if (acc.infinity) return false;
        Affine res;
        to_affine(res, acc);
        reduce_once<N>(res.x, res.x, C::Order);  // x < p < 2n
        return equal<N>(res.x, r) == 1;
    }

    static constexpr EccCurveOps ops() {
        return EccCurveOps{&op_point_is_valid, &op_decompress,    &op_multiply,
                           &op_public_from_private, &op_make_key_pair, &op_verify_digest};
    }
};

}  // namespace ec
}  // namespace vesk::crypto
