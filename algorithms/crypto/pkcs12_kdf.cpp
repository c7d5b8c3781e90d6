/*
 * Derives key material from a password and salt with the PKCS #12 scheme. A UTF-8 password first
 * becomes big-endian UTF-16 with a two-byte terminator; the derivation then hashes an identifier
 * block followed by the repeated salt and password, and alters that input between output chunks.
 * The output buffer is cleared on entry, so password and salt must not be views into it. Failures
 * come back as codes, with allocation failure caught because the entry points are noexcept.
 */
#include "algorithms/crypto/pkcs12_kdf.h"

#include <cstring>
#include <new>

namespace vesk::crypto {
namespace {

// Keeps the size sums below from wrapping even with a 32-bit size_t: 2 * 2^30 + 2 still fits.
constexpr std::size_t kMaxInput = std::size_t{1} << 30;

// Reads one code point of strict UTF-8 (RFC 3629) at s[i], advancing i;
// returns false for a malformed or cut-short sequence.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return false;
    }
    // The caller guarantees i < s.size(), so the subtraction cannot wrap; i moves only on success.
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and gives 3 * 64 + 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return true;
}

// Stores the high byte first and checks no bounds; the caller sizes the buffer beforehand.
void put_unit(SecureBuffer& out, std::size_t& at, std::uint32_t unit) {
    out[at++] = static_cast<std::uint8_t>(unit >> 8);
    out[at++] = static_cast<std::uint8_t>(unit);
}

// Fills dst (len bytes) with src repeated; src must not be empty.
void repeat_into(std::uint8_t* dst, std::size_t len, std::span<const std::uint8_t> src) {
    for (std::size_t at = 0; at < len; at += src.size())
        std::memcpy(dst + at, src.data(), len - at < src.size() ? len - at : src.size());
}

} // namespace

std::uint32_t pkcs12_password_bmp(std::string_view utf8, SecureBuffer& out) noexcept {
    out.clear();
    if (utf8.size() > kMaxInput) return kHashErrBadArgument;
    try {
        // Every byte gives at most one 16-bit unit (a 4-byte sequence gives two).
        out.resize(2 * utf8.size() + 2);
    } catch (const std::bad_alloc&) {
        return kHashErrNoMemory;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t cp;
        if (!next_code_point(utf8, i, cp)) {
            out.clear();
            return kHashErrBadArgument;
        }
        if (cp > 0xFFFF) {
            // Surrogate pair: U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            put_unit(out, at, 0xD800 | (cp >> 10));
            put_unit(out, at, 0xDC00 | (cp & 0x3FF));
        } else {
            put_unit(out, at, cp);
        }
    }
    // The terminator is part of the password, so an empty string yields two zero bytes, not an
    // empty buffer.
    put_unit(out, at, 0);
    out.resize(at);
    return kHashOk;
}

std::uint32_t pkcs12_kdf(HashKind hash, std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                         std::uint32_t iterations, Pkcs12KeyId id, std::size_t n, SecureBuffer& out) noexcept {
    out.clear();
    HashContext h;
    if (hash == HashKind::md5_sha1 || h.select(hash) != kHashOk) return kHashErrBadKind;
    const auto id_byte = static_cast<std::uint8_t>(id);
    if (iterations == 0 || id_byte < 1 || id_byte > 3) return kHashErrBadArgument;
    if (password.size() > kMaxInput || salt.size() > kMaxInput || n > kMaxInput) return kHashErrBadArgument;
    if ((!password.data() && !password.empty()) || (!salt.data() && !salt.empty())) return kHashErrBadArgument;

    const std::size_t u = h.digest_size();
    const std::size_t v = h.block_size() > 64 ? h.block_size() : 64;
    // Rounds up to whole v-byte blocks: 8 salt bytes with v = 64 give 64, while an empty salt
    // gives 0 and adds nothing.
    const std::size_t s_len = (salt.size() + v - 1) / v * v;
    const std::size_t p_len = (password.size() + v - 1) / v * v;
    SecureBuffer i_buf;
    try {
        i_buf.resize(s_len + p_len);
        out.resize(n);
    } catch (const std::bad_alloc&) {
        out.clear();
        return kHashErrNoMemory;
    }
    // The guards matter: with an empty source repeat_into would never advance.
    if (s_len) repeat_into(i_buf.data(), s_len, salt);
    if (p_len) repeat_into(i_buf.data() + s_len, p_len, password);

    std::uint8_t d[kMaxHashBlockSize], a[kMaxDigestSize], b[kMaxHashBlockSize];
    std::memset(d, id_byte, v);
    for (std::size_t done = 0; done < n;) {
        h.init();
        h.update(d, v);
        h.update(i_buf.data(), i_buf.size());
        h.final(a);
        // Starts at 1 because the hash above already counts as the first iteration.
        for (std::uint32_t r = 1; r < iterations; ++r) {
            h.init();
            h.update(a, u);
            h.final(a);
        }
        // The last chunk may be partial: n = 24 with a 20-byte digest takes 20, then 4. With n = 0
        // the loop is skipped and the result is empty.
        const std::size_t take = n - done < u ? n - done : u;
        std::memcpy(out.data() + done, a, take);
        done += take;
        if (done == n) break;
        // Every v-byte block of I becomes (I_j + B + 1) mod 2^(8v).
        repeat_into(b, v, {a, u});
        for (std::size_t j = 0; j < i_buf.size(); j += v) {
            std::uint8_t* ij = i_buf.data() + j;
            // Starting at 1 supplies the + 1. Bytes are added from the last to the first, as a
            // big-endian number; a sum is at most 255 + 255 + 1 = 511, so the carry stays 0 or 1,
            // and the one out of the top byte is dropped.
            unsigned carry = 1;
            for (std::size_t k = v; k-- > 0;) {
                carry += static_cast<unsigned>(ij[k]) + b[k];
                ij[k] = static_cast<std::uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    h.wipe();
    secure_wipe(a, sizeof a);
    secure_wipe(b, sizeof b);
    return kHashOk;
}

std::uint32_t pkcs12_kdf_utf8(HashKind hash, std::string_view password, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations, Pkcs12KeyId id, std::size_t n, SecureBuffer& out) noexcept {
    out.clear();
    SecureBuffer bmp;
    // The terminator counts towards the input, so an empty password here derives a different key
    // from an empty span given to pkcs12_kdf.
    if (std::uint32_t rc = pkcs12_password_bmp(password, bmp)) return rc;
    return pkcs12_kdf(hash, bmp.span(), salt, iterations, id, n, out);
}

} // namespace vesk::crypto
