// Cipher throughput beside OpenSSL's EVP on the same inputs: MB/s over 16 KiB
// of AES-128-CBC encryption and AES-256-GCM encryption and decryption.
// Figures marked "portable" force our portable code (OpenSSL keeps its own
// choice), with the ratio against the same OpenSSL figure.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "algorithms/crypto/aes.h"
#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/cipher_mode.h"
#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/gcm.h"
#include "bench/bench_util.h"

using namespace vesk::crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A multiple of the 16-byte AES block, so CBC without padding yields exactly as many bytes as it
// takes in.
constexpr std::size_t kBuf = 16 * 1024;
// Volatile, so the stores in the timed lambdas count as side effects and the optimizer cannot drop
// the work that feeds them.
volatile std::uint8_t g_sink;

// Repeatable test bytes: i * mul + 1 cut to eight bits. With mul 7, byte 1 is 8 and byte 37 is
// 260, stored as 4. Both sides use the same multipliers, hence the same keys and inputs.
Bytes pattern(std::size_t n, int mul) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * mul + 1);
    return b;
}

// Takes the seconds of one call over kBuf bytes: 4 microseconds gives 16384 / 4e-6 / 1e6 = 4096
// MB/s.
double mbps(double seconds) { return kBuf / seconds / 1e6; }

// Next 12-byte IV: GCM refuses to encrypt twice under one nonce.
void bump(std::uint8_t iv[12]) {
    // Counts up as a big-endian number from the last byte. The loop moves left only when a byte
    // wraps to zero, so an ending of 11, 255 becomes 12, 0 and the other bytes stay.
    for (int i = 11; i >= 0 && ++iv[i] == 0; --i) {
    }
}

double ours_cbc(bool portable, long iters) {
    // Emplaced before the key is set and destroyed on return, so it spans key setup and every
    // timed call but not the next measurement.
    std::optional<ScopedPortableCpu> p;
    if (portable) p.emplace();
    const Bytes key = pattern(16, 3), iv = pattern(16, 5), in = pattern(kBuf, 7);
    Aes aes;
    if (aes.set_key(key) != kCipherOk) return 0;
    Bytes out(kBuf + 16);
    return mbps(vesk::bench::seconds_per_call(
        [&] {
            std::size_t n = 0;
            (void)block_encrypt(aes, CipherMode::Cbc, BlockPadding::None, iv, in, out.data(), out.size(), &n);
            // Each CBC block depends on the one before, so the last byte stands for the whole
            // buffer.
            g_sink = out[n - 1];
        },
        iters));
}

double openssl_cbc() {
    const Bytes key = pattern(16, 3), iv = pattern(16, 5), in = pattern(kBuf, 7);
    Bytes out(kBuf + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    double s = vesk::bench::seconds_per_call(
        [&] {
            int n = 0;
            // Initialising on each call restarts the chaining from iv; otherwise a call would
            // carry on from the last block of the previous one.
            EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
            EVP_CIPHER_CTX_set_padding(c, 0);
            // The input is whole blocks, so this call already writes all 16384 bytes and no final
            // call is needed.
            EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size()));
            g_sink = out[std::size_t(n) - 1];
        },
        2000);
    EVP_CIPHER_CTX_free(c);
    return mbps(s);
}

double ours_gcm(bool portable, bool decrypt, long iters) {
    std::optional<ScopedPortableCpu> p;
    if (portable) p.emplace();
    const Bytes key = pattern(32, 3), aad = pattern(16, 11), in = pattern(kBuf, 7);
    std::uint8_t iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    AesGcm g;
    if (g.set_key(key) != kCipherOk) return 0;
    Bytes ct(kBuf), out(kBuf), tag(16);
    // Supplies the ciphertext and tag that the decrypt branch works on. It also uses up the
    // starting IV, which is why the encrypt loop bumps before its first call.
    if (g.encrypt({iv, 12}, aad, in, ct.data(), tag) != kCipherOk) return 0;
    if (decrypt) {
        // The IV stays put here: ciphertext and tag belong to that one nonce, and decrypting
        // repeatedly under it is allowed.
        return mbps(vesk::bench::seconds_per_call(
            [&] {
                (void)g.decrypt({iv, 12}, aad, ct, tag, out.data());
                g_sink = out[kBuf - 1];
            },
            iters));
    }
    return mbps(vesk::bench::seconds_per_call(
        [&] {
            bump(iv);
            (void)g.encrypt({iv, 12}, aad, in, out.data(), tag);
            // The tag is computed over the additional data and the whole ciphertext, so one byte
            // of it depends on all the work.
            g_sink = tag[0];
        },
        iters));
}

double openssl_gcm(bool decrypt) {
    const Bytes key = pattern(32, 3), aad = pattern(16, 11), in = pattern(kBuf, 7);
    std::uint8_t iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Bytes ct(kBuf), out(kBuf), tag(16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    // No IV length is set, as 12 bytes is the EVP default for GCM.
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv);
    // A null output pointer marks the input as additional data, which has to go in before any
    // plaintext.
    EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size()));
    EVP_EncryptUpdate(c, ct.data(), &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(c, ct.data() + n, &n);
    // The tag can be read only once the final call has completed the encryption.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    double s;
    if (decrypt) {
        s = vesk::bench::seconds_per_call(
            [&] {
                int m = 0;
                EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv);
                EVP_DecryptUpdate(c, nullptr, &m, aad.data(), int(aad.size()));
                EVP_DecryptUpdate(c, out.data(), &m, ct.data(), int(ct.size()));
                // The expected tag must be in place before the final call, which compares it and
                // returns 1 only on a match.
                EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
                if (EVP_DecryptFinal_ex(c, out.data() + m, &m) != 1) std::abort();
                g_sink = out[kBuf - 1];
            },
            2000);
    } else {
        s = vesk::bench::seconds_per_call(
            [&] {
                int m = 0;
                // Same step as in ours_gcm, so both sides encrypt under a new nonce each time.
                bump(iv);
                EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv);
                EVP_EncryptUpdate(c, nullptr, &m, aad.data(), int(aad.size()));
                EVP_EncryptUpdate(c, out.data(), &m, in.data(), int(in.size()));
                EVP_EncryptFinal_ex(c, out.data() + m, &m);
                EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
                g_sink = tag[0];
            },
            2000);
    }
    EVP_CIPHER_CTX_free(c);
    return mbps(s);
}

} // namespace

int main() {
    using vesk::bench::report;
    // Each OpenSSL figure is measured once and serves as the reference for both the native and the
    // portable line.
    const double cbc = openssl_cbc();
    report("aes-128-cbc-encrypt-16k", ours_cbc(false, 2000), "MB/s", "openssl", cbc, false);
    const double genc = openssl_gcm(false);
    report("aes-256-gcm-encrypt-16k", ours_gcm(false, false, 2000), "MB/s", "openssl", genc, false);
    const double gdec = openssl_gcm(true);
    report("aes-256-gcm-decrypt-16k", ours_gcm(false, true, 2000), "MB/s", "openssl", gdec, false);
    // The portable runs make 40 calls instead of 2000; the figures stay comparable because they
    // are per call.
    report("aes-128-cbc-encrypt-16k-portable", ours_cbc(true, 40), "MB/s", "openssl", cbc, false);
    report("aes-256-gcm-encrypt-16k-portable", ours_gcm(true, false, 40), "MB/s", "openssl", genc, false);
    report("aes-256-gcm-decrypt-16k-portable", ours_gcm(true, true, 40), "MB/s", "openssl", gdec, false);
    return 0;
}
