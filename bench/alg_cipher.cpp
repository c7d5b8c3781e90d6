// Cipher and MAC objects of the plug-in, reached through the registry as
// every user reaches them, beside OpenSSL's EVP on the same buffers:
// AES-128/256-CBC encryption and AES-128/256-GCM encryption of 16 KiB in one
// call, HMAC-SHA256 of 64 bytes and 16 KiB (init, update, final on a keyed
// object). MB/s; VESK_NO_CPU_EXT=1 measures our portable code.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/runtime/alg/registry.h"

namespace {

// Times each cipher or MAC object against OpenSSL on equal input and reports both as throughput.
// main loads the plug-in first, because the registry lookups in the helpers depend on it, then
// passes each helper a message and a call count. Keys and contexts are made outside the timed
// bodies. Each body stores a byte of its result in this volatile variable, so the compiler cannot
// discard the work. Failed setup of our objects aborts, as no meaningful figure could follow.
volatile std::uint8_t g_sink;

// The pattern is reproducible and wraps at 256: seed 7 gives 7, 138, then 269 - 256 = 13.
// Different seeds keep key, IV and message distinct.
vesk::Buffer filled(std::size_t n, unsigned seed) {
    vesk::Buffer b;
    if (b.resize(n)) std::abort();
    for (std::size_t i = 0; i < n; ++i) b.data[i] = static_cast<std::uint8_t>(i * 131 + seed);
    return b;
}

// Megabytes are decimal: 16,384 bytes in 8 microseconds give 2048 MB/s.
double mbps(std::size_t bytes, double seconds) { return double(bytes) / seconds / 1e6; }

// A fresh 12-byte nonce per call: a GCM key refuses the IV of the call before.
void bump(vesk::Buffer& iv) {
    // Counts up as a big-endian number: a byte that wraps to 0 carries into the one before it, so
    // 00 FF becomes 01 00. The first byte that is not 0 after the increment ends the loop.
    for (std::size_t i = iv.size; i-- > 0;)
        if (++iv.data[i]) break;
}

void cbc(const char* ours_name, const EVP_CIPHER* theirs, std::size_t key_size, const vesk::Buffer& msg, long iters) {
    vesk::Ref<vesk::IAlgCipher> c;
    vesk::Ref<vesk::IAlgCipherKey> k;
    const vesk::Buffer key = filled(key_size, 1), iv = filled(16, 2);
    // A non-zero return means failure, and the short circuit keeps create_key from being called on
    // an empty reference.
    if (vesk::alg_from_name(ours_name, vesk::AlgType::symmetric, c) || c->create_key("bench", key, k.put())) std::abort();
    vesk::Buffer out;
    const double ours = vesk::bench::seconds_per_call(
        [&] {
            (void)k->encrypt(iv, msg, out);
            g_sink = out.data[0];
        },
        iters);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // CBC padding adds a full block when the message is already a multiple of 16, so 16,384 bytes
    // become 16,400.
    std::string buf(msg.size + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(buf.data());
    const double anchor = vesk::bench::seconds_per_call(
        [&] {
            int n = 0, m = 0;
            // The final call closed the previous message, so the context is started again with key
            // and IV; that setup is part of OpenSSL's time.
            EVP_EncryptInit_ex(ctx, theirs, nullptr, key.data, iv.data);
            EVP_EncryptUpdate(ctx, o, &n, msg.data, static_cast<int>(msg.size));
            // The padding block goes directly behind the n bytes already written.
            EVP_EncryptFinal_ex(ctx, o + n, &m);
            g_sink = o[0];
        },
        iters);
    EVP_CIPHER_CTX_free(ctx);
    vesk::bench::report(std::string(ours_name) + " encrypt " + std::to_string(msg.size) + " B", mbps(msg.size, ours),
                        "MB/s", "openssl", mbps(msg.size, anchor), false);
}

void gcm(const char* ours_name, const EVP_CIPHER* theirs, std::size_t key_size, const vesk::Buffer& msg, long iters) {
    vesk::Ref<vesk::IAlgCipher> c;
    vesk::Ref<vesk::IAlgCipherKey> k;
    const vesk::Buffer key = filled(key_size, 3), aad = filled(16, 4);
    vesk::Buffer iv = filled(12, 5);
    if (vesk::alg_from_name(ours_name, vesk::AlgType::symmetric, c) || c->create_key("bench", key, k.put())) std::abort();
    // Encryption with additional data and a tag is on a separate interface of the same key object,
    // and a key without it cannot be measured here.
    vesk::Ref<vesk::IAlgAeadCipherKey> aead = k.query<vesk::IAlgAeadCipherKey>();
    if (!aead) std::abort();
    vesk::Buffer out, tag;
    const double ours = vesk::bench::seconds_per_call(
        [&] {
            bump(iv);
            // The result is checked inside the timed body because a refused call would return
            // early and look fast.
            if (aead->encrypt(iv, aad, msg, out, tag)) std::abort();
            g_sink = tag.data[0];
        },
        iters);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string buf(msg.size + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(buf.data());
    unsigned char t[16];
    const double anchor = vesk::bench::seconds_per_call(
        [&] {
            int n = 0, m = 0;
            // The same increment runs in both bodies, so its cost is in both figures. The nonce
            // carries on from where the first measurement left it.
            bump(iv);
            EVP_EncryptInit_ex(ctx, theirs, nullptr, key.data, iv.data);
            // A null output pointer marks the input as additional data, which must come before the
            // message. The n it sets is overwritten by the next call.
            EVP_EncryptUpdate(ctx, nullptr, &n, aad.data, static_cast<int>(aad.size));
            EVP_EncryptUpdate(ctx, o, &n, msg.data, static_cast<int>(msg.size));
            EVP_EncryptFinal_ex(ctx, o + n, &m);
            // The tag exists only once the final call has finished the message.
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, t);
            g_sink = t[0];
        },
        iters);
    EVP_CIPHER_CTX_free(ctx);
    vesk::bench::report(std::string(ours_name) + " encrypt " + std::to_string(msg.size) + " B", mbps(msg.size, ours),
                        "MB/s", "openssl", mbps(msg.size, anchor), false);
}

void hmac(const vesk::Buffer& msg, long iters) {
    vesk::Ref<vesk::IAlgMac> mac;
    vesk::Ref<vesk::IAlgMacKey> k;
    const vesk::Buffer key = filled(32, 6);
    if (vesk::alg_from_name("hmac-sha256", vesk::AlgType::mac, mac) || mac->create_key(key, k.put())) std::abort();
    vesk::Buffer out;
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
    char digest[] = "SHA256";
    // Length 0 makes OpenSSL take the length of the digest name from its terminating NUL.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // Key and digest are set once here; the timed calls then restart the keyed context, as init
    // does on our key object.
    EVP_MAC_init(ctx, key.data, key.size, params);
    unsigned char t[32];
    // Alternating repetitions: the two sides see the same load of the machine.
    const auto [ours, anchor] = vesk::bench::seconds_per_call_paired(
        [&] {
            (void)k->init();
            (void)k->update(msg);
            (void)k->final(out);
            g_sink = out.data[0];
        },
        [&] {
            std::size_t n = 0;
            EVP_MAC_init(ctx, nullptr, 0, nullptr);  // the key set above
            EVP_MAC_update(ctx, msg.data, msg.size);
            EVP_MAC_final(ctx, t, &n, sizeof t);
            g_sink = t[0];
        },
        iters);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(m);
    vesk::bench::report("hmac-sha256 " + std::to_string(msg.size) + " B", mbps(msg.size, ours), "MB/s", "openssl",
                        mbps(msg.size, anchor), false);
}

} // namespace

int main() {
    if (!vesk::bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    const vesk::Buffer big = filled(16 * 1024, 7), small = filled(64, 8);
    cbc("aes-128-cbc", EVP_aes_128_cbc(), 16, big, 4000);
    cbc("aes-256-cbc", EVP_aes_256_cbc(), 32, big, 4000);
    gcm("aes-128-gcm", EVP_aes_128_gcm(), 16, big, 4000);
    gcm("aes-256-gcm", EVP_aes_256_gcm(), 32, big, 4000);
    hmac(small, 4000);
    // Forty calls on 16 KiB cover 655,360 bytes and 4000 calls on 64 bytes cover 256,000, so the
    // long message needs far fewer calls for a comparable amount of data.
    hmac(big, 40);
    return 0;
}
