// The password-to-key derivation of RFC 7292 appendix B and the random
// bytes of the MAC salt, both over the algorithm registry.
#include <cstring>
#include <string_view>

#include "core/messages/pkcs12/pkcs12_types.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk {

std::uint32_t pkcs12_no_memory() { return VeskReportError(E_NO_MEMORY, "%s", "- PKCS#12"); }

// The order matters: after clear the buffer no longer leads to the memory that has to be
// overwritten.
void wipe_buffer(Buffer& b) noexcept {
    secure_wipe(b.data, static_cast<std::size_t>(b.size));
    b.clear();
}

std::uint32_t put_type(std::uint32_t* type, std::uint32_t code) {
    if (!type) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the type");
    *type = code;
    return 0;
}

// Produces n bytes, one hash output at a time, from the purpose byte, salt and password. The
// result is moved out only at the end, so a failure leaves the caller's key untouched.
std::uint32_t pkcs12_derive_key(const char* password, const Buffer& salt, std::uint32_t iterations,
                                const Buffer& hash_oid, std::uint8_t id, std::uint32_t n, SecureBuffer& out) {
    Ref<IAlgHash> hash;
    if (std::uint32_t rc = alg_from_id(hash_oid, AlgType::hash, Buffer{}, hash)) return rc;
    std::uint32_t u = 0;
    if (std::uint32_t rc = hash->get_size(u)) return rc;
    if (u == 0) return VeskReportError(E_INVALID_PARAMETER, "%s", "A hash without output");
    // The hash's block: 128 bytes for SHA-384 and SHA-512, 64 for the others.
    const std::size_t v = u > 32 ? 128 : 64;
    try {
        // The password as UTF-16 big-endian with its two terminating zeros.
        SecureBuffer bmp;
        // A null password counts as an empty one, which still gives the two terminating zero
        // bytes.
        const std::string_view text = password ? password : "";
        bmp.reserve(4 * (text.size() + 1));
        for_each_utf16_unit(text, [&](std::uint16_t unit) {
            const std::size_t at = bmp.size();
            bmp.resize(at + 2);
            bmp[at] = static_cast<std::uint8_t>(unit >> 8);
            bmp[at + 1] = static_cast<std::uint8_t>(unit);
        });
        // For example, "ab" becomes 00 61 00 62 00 00, six bytes.
        bmp.resize(bmp.size() + 2);

        // I = S || P, each repeated to a whole number of blocks.
        auto blocks = [v](std::size_t len) { return (len + v - 1) / v * v; };
        // With 64-byte blocks a 20-byte salt fills 64 bytes and a 65-byte one 128. An empty salt
        // gives length 0, so the loop below does not run and never divides by zero. The password
        // part always has at least its two zeros.
        const std::size_t s_len = blocks(salt.size), p_len = blocks(bmp.size());
        SecureBuffer i_buf(s_len + p_len);
        for (std::size_t k = 0; k < s_len; ++k) i_buf[k] = salt.data[k % salt.size];
        for (std::size_t k = 0; k < p_len; ++k) i_buf[s_len + k] = bmp[k % bmp.size()];
        SecureBuffer d(v);
        std::memset(d.data(), id, v);

        SecureBuffer result(n);
        std::size_t written = 0;
        Buffer a;
        auto wipe_a = [&a] { wipe_buffer(a); };
        // For 32 bytes from SHA-1 this runs twice, taking 20 bytes and then 12.
        while (written < n) {
            std::uint32_t rc = hash->init();
            if (!rc) rc = hash->update(BufferView(d.span()).get());
            if (!rc) rc = hash->update(BufferView(i_buf.span()).get());
            if (!rc) rc = hash->final(a);
            // Starts at 1 because the hash above was the first round, so counts of 0 and 1 both
            // mean a single hash.
            for (std::uint32_t round = 1; !rc && round < iterations; ++round) {
                Buffer next;
                rc = hash->init();
                if (!rc) rc = hash->update(a);
                if (!rc) rc = hash->final(next);
                wipe_a();
                a = std::move(next);
            }
            if (rc) {
                wipe_a();
                return rc;
            }
            const std::size_t take = std::min<std::size_t>(a.size, n - written);
            std::memcpy(result.data() + written, a.data, take);
            written += take;
            // Leaves before the update of I, which only a further output block would need.
            if (written == n || a.size == 0) break;
            // Each block of I becomes (block + B + 1) mod 2^(8v), B being A
            // repeated to v bytes.
            SecureBuffer b(v);
            for (std::size_t j = 0; j < v; ++j) b[j] = a.data[j % a.size];
            for (std::size_t off = 0; off < i_buf.size(); off += v) {
                // Starting the carry at 1 supplies the +1. Bytes are added from the last to the
                // first, as the block is one big-endian number: FF + 01 + 1 is 257, which stores
                // 01 and carries 1. The carry left after the first byte is dropped, which gives
                // the modulus.
                unsigned carry = 1;
                for (std::size_t j = v; j-- > 0;) {
                    carry += i_buf[off + j] + b[j];
                    i_buf[off + j] = static_cast<std::uint8_t>(carry);
                    carry >>= 8;
                }
            }
        }
        wipe_a();
        out = std::move(result);
        return 0;
    } catch (const std::bad_alloc&) {
        return VeskReportError(107, "%s", "Failed to allocate memory");
    }
}

// Looks the generator up on each call, so no state is kept between calls. A failed lookup or draw
// is returned to the caller, and encode then stops instead of writing a MAC without a fresh salt.
std::uint32_t pkcs12_random_bytes(Buffer& out, std::uint32_t count) {
    Ref<IAlgRandom> random;
    if (std::uint32_t rc = alg_from_name("random", AlgType::random, Buffer{}, random)) return rc;
    return random->get_bytes(count, out);
}

} // namespace vesk
