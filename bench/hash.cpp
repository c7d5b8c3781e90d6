// Hash and HMAC throughput beside OpenSSL's EVP on the same inputs: MB/s over
// 16 KiB buffers, HMAC-SHA256 of 64-byte messages per second. Figures marked
// "portable" force our portable code (OpenSSL keeps its own choice).
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/hash.h"
#include "algorithms/crypto/hmac.h"
#include "bench/bench_util.h"

using namespace vesk::crypto;

namespace {

constexpr std::size_t kBuf = 16 * 1024;
volatile std::uint8_t g_sink;

// MB/s of our context and of OpenSSL's EVP on the same buffer, measured in
// alternating repetitions; `portable` forces our portable code.
std::pair<double, double> mbps(HashKind k, const EVP_MD* md, const std::vector<std::uint8_t>& buf, bool portable) {
    HashContext h;
    (void)h.select(k);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    std::uint8_t ours[kMaxDigestSize], theirs[EVP_MAX_MD_SIZE];
    // Contexts pick their path at init, so the override only has to be
    // active on this thread while ours runs.
    auto [ours_s, theirs_s] = vesk::bench::seconds_per_call_paired(
        [&] {
            if (portable) {
                ScopedPortableCpu p;
                h.init();
            } else {
                h.init();
            }
            h.update(buf.data(), buf.size());
            h.final(ours);
            g_sink = ours[0];
        },
        [&] {
            EVP_DigestInit_ex(c, md, nullptr);
            EVP_DigestUpdate(c, buf.data(), buf.size());
            EVP_DigestFinal_ex(c, theirs, nullptr);
            g_sink = theirs[0];
        },
        40);
    EVP_MD_CTX_free(c);
    return {buf.size() / ours_s / 1e6, buf.size() / theirs_s / 1e6};
}

void hmac_figure(const char* figure) {
    std::uint8_t key[32], msg[64], ours[32], theirs[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<std::uint8_t>(i);

    HmacKey k;
    if (k.set_key(HashKind::sha256, key, sizeof key) != kHashOk) return;
    double s_ours = vesk::bench::seconds_per_call(
        [&] {
            k.init();
            k.update(msg, sizeof msg);
            k.final(ours);
            g_sink = ours[0];
        },
        200000);

    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    EVP_MAC_init(c, key, sizeof key, params);
    double s_theirs = vesk::bench::seconds_per_call(
        [&] {
            std::size_t len = 0;
            EVP_MAC_init(c, nullptr, 0, nullptr);  // same key again
            EVP_MAC_update(c, msg, sizeof msg);
            EVP_MAC_final(c, theirs, &len, sizeof theirs);
            g_sink = theirs[0];
        },
        200000);
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    if (std::memcmp(ours, theirs, 32) != 0) std::printf("%s: MISMATCH with OpenSSL\n", figure);
    vesk::bench::report(figure, 1.0 / s_ours, "op/s", "openssl", 1.0 / s_theirs, false);
}

} // namespace

int main() {
    std::vector<std::uint8_t> buf(kBuf);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + 7);

    struct Row {
        const char* figure;
        HashKind k;
        const EVP_MD* md;
        bool portable;
    } rows[] = {
        {"sha1 16KiB", HashKind::sha1, EVP_sha1(), false},
        {"sha1 16KiB portable", HashKind::sha1, EVP_sha1(), true},
        {"sha256 16KiB", HashKind::sha256, EVP_sha256(), false},
        {"sha256 16KiB portable", HashKind::sha256, EVP_sha256(), true},
        {"sha512 16KiB", HashKind::sha512, EVP_sha512(), false},
        {"md5 16KiB", HashKind::md5, EVP_md5(), false},
    };
    for (const Row& r : rows) {
        auto [ours, theirs] = mbps(r.k, r.md, buf, r.portable);
        vesk::bench::report(r.figure, ours, "MB/s", "openssl", theirs, false);
    }
    hmac_figure("hmac-sha256 64B");
    return 0;
}
