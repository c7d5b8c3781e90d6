// On-card key generation: clearcrd::generate_keys on the IP10 worker-card
// model (terminal authentication, secure messaging, two 2048-bit keys, the
// directory and free-space updates) behind a private pcscd and its vpcd
// reader, as APDUs per second, beside the same count of plain SELECTs sent
// by opensc-tool -s from a shell script on the same reader and card. The
// model's own RSA key generation is part of the card's time.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "agent/clearcrd/clearcrd.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "bench/bench_worker_card.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<bool()>& fn, bool& ok) {
    const auto t0 = Clock::now();
    ok = fn() && ok;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main() {
    // SHA-1, SHA-256 and AES of the channel and the key identifiers.
    if (!vesk::bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    char tmpl[] = "/tmp/bench-clearcrd-keygen-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path root(tmpl);
    ::setenv("VESK_ROOT", tmpl, 1);
    int status = 0;
    {
        vesk::bench::WorkerCardBehindPcscd rig;
        if (std::string why = rig.start(root); !why.empty()) {
            std::fprintf(stderr, "bench_clearcrd_keygen: %s\n", why.c_str());
            return 1;
        }
        const std::string& reader = rig.reader;
        const auto& options = rig.options;
        const auto& card = rig.card;
        // The progress lines are part of the work, not of the figures.
        vesk::bench::QuietStdout quiet;
        if (!quiet.ok()) return 1;
        auto failed = [&](const char* what) {
            quiet.restore();
            std::fprintf(stderr, "bench_clearcrd_keygen: %s failed\n", what);
            return 1;
        };
        if (vesk::clearcrd::format_card(options.pin1, reader.c_str()) != 0) return failed("format_card");
        auto ours = [&] { return vesk::clearcrd::generate_keys(options.pin1, reader.c_str()) == 0; };

        // One generation gives the count of APDUs; the script sends as many.
        card->log().clear();
        if (!ours()) return failed("generate_keys");
        const std::size_t count = card->log().entries().size();
        std::string command = "opensc-tool -r 0 -c default";
        for (std::size_t i = 0; i < count; ++i) command += " -s 00A4000C024406";
        const auto script = root / "plain.sh";
        std::ofstream(script) << "#!/bin/sh\nexec " << command << " >/dev/null 2>&1\n";
        auto anchor = [&] { return std::system(("sh " + script.string()).c_str()) == 0; };

        bool ok = true;
        const auto [a, b] = vesk::bench::paired_medians([&] { return seconds(ours, ok); },
                                                        [&] { return seconds(anchor, ok); }, 5);
        if (!ok) status = 1;
        quiet.restore();
        vesk::bench::report("clearcrd generate_keys IP10 (" + std::to_string(count) + " APDUs)", double(count) / a,
                            "APDU/s", "opensc-tool -s plain APDUs", double(count) / b, false);
    }
    std::filesystem::remove_all(root);
    return status;
}
