// Hash objects of the plug-in, reached through the registry as every user
// reaches them (init, update, final on the interface), beside OpenSSL's EVP
// on the same buffers: MB/s for 64-byte and 16 KiB messages.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/runtime/alg/registry.h"

namespace {

volatile std::uint8_t g_sink;

// MB/s of our object and of OpenSSL's EVP on the same message, measured
// in alternating repetitions.
std::pair<double, double> mbps(vesk::IAlgHash& h, const EVP_MD* md, const vesk::Buffer& msg, long iters) {
    vesk::Buffer out;
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    std::uint8_t theirs[EVP_MAX_MD_SIZE];
    auto [ours_s, theirs_s] = vesk::bench::seconds_per_call_paired(
        [&] {
            (void)h.init();
            (void)h.update(msg);
            (void)h.final(out);
            g_sink = out.data[0];
        },
        [&] {
            EVP_DigestInit_ex(c, md, nullptr);
            EVP_DigestUpdate(c, msg.data, msg.size);
            EVP_DigestFinal_ex(c, theirs, nullptr);
            g_sink = theirs[0];
        },
        iters);
    EVP_MD_CTX_free(c);
    return {double(msg.size) / ours_s / 1e6, double(msg.size) / theirs_s / 1e6};
}

} // namespace

int main() {
    if (!vesk::bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    struct Figure {
        const char* name;
        const EVP_MD* md;
    };
    const Figure figures[] = {{"sha1", EVP_sha1()}, {"sha256", EVP_sha256()}, {"sha512", EVP_sha512()}};
    for (std::size_t size : {std::size_t(64), std::size_t(16 * 1024)}) {
        vesk::Buffer msg;
        if (msg.resize(size)) return 1;
        for (std::size_t i = 0; i < size; ++i) msg.data[i] = static_cast<std::uint8_t>(i * 131 + 7);
        long iters = size == 64 ? 4000 : 40;
        for (const Figure& f : figures) {
            vesk::Ref<vesk::IAlgHash> h;
            if (vesk::alg_from_name(f.name, vesk::AlgType::hash, h)) return 1;
            auto [ours, theirs] = mbps(*h, f.md, msg, iters);
            vesk::bench::report(std::string("hash object ") + f.name + " " + std::to_string(size) + " B", ours,
                                "MB/s", "openssl", theirs, false);
        }
    }
    return 0;
}
