// Formatting a worker card: clearcrd::format_card on the IP10 worker-card
// model behind a private pcscd and its vpcd reader, beside the same APDUs
// (as the model logged them from one format) sent by opensc-tool -s from a
// shell script, on the same reader and card.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "agent/clearcrd/clearcrd.h"
#include "bench/bench_util.h"
#include "bench/bench_worker_card.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string hex(const std::vector<std::uint8_t>& b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

double seconds(const std::function<bool()>& fn, bool& ok) {
    const auto t0 = Clock::now();
    ok = fn() && ok;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main() {
    char tmpl[] = "/tmp/bench-clearcrd-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path root(tmpl);
    ::setenv("VESK_ROOT", tmpl, 1);
    int status = 0;
    {
        vesk::bench::WorkerCardBehindPcscd rig;
        if (std::string why = rig.start(root); !why.empty()) {
            std::fprintf(stderr, "bench_clearcrd: %s\n", why.c_str());
            return 1;
        }
        const std::string& reader = rig.reader;
        const auto& options = rig.options;
        const auto& card = rig.card;
        // The progress lines are part of the work, not of the figures.
        vesk::bench::QuietStdout quiet;
        if (!quiet.ok()) return 1;
        auto ours = [&] { return vesk::clearcrd::format_card(options.pin1, reader.c_str()) == 0; };

        // The script: every APDU of one format, in order.
        card->log().clear();
        if (!ours()) return 1;
        std::string command = "opensc-tool -r 0 -c default";
        const auto apdus = card->log().entries();
        for (const auto& e : apdus) command += " -s " + hex(e.command);
        const auto script = root / "format.sh";
        std::ofstream(script) << "#!/bin/sh\nexec " << command << " >/dev/null 2>&1\n";
        auto anchor = [&] { return std::system(("sh " + script.string()).c_str()) == 0; };

        bool ok = true;
        const auto [a, b] = vesk::bench::paired_medians([&] { return seconds(ours, ok); },
                                                        [&] { return seconds(anchor, ok); }, 7);
        if (!ok) status = 1;
        quiet.restore();
        vesk::bench::report("clearcrd format_card IP10 (" + std::to_string(apdus.size()) + " APDUs)",
                            a * 1e3, "ms", "opensc-tool -s script", b * 1e3, true);
    }
    std::filesystem::remove_all(root);
    return status;
}
