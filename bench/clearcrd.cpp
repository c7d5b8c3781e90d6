// Formatting a worker card: clearcrd::format_card on the IP10 worker-card
// model behind a private pcscd and its vpcd reader, beside the same APDUs
// (as the model logged them from one format) sent by opensc-tool -s from a
// shell script, on the same reader and card.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "agent/clearcrd/clearcrd.h"
#include "bench/bench_util.h"
#include "testing/cardsim/vicc.h"
#include "testing/cardsim/worker_card_model.h"
#include "testing/cardsim/worker_terminal.h"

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
        // An IP10 card is cleared only on a machine with its terminal set.
        vesk::cardsim::WorkerTerminal terminal;
        std::string why = vesk::cardsim::make_worker_terminal(terminal);
        if (why.empty()) why = vesk::cardsim::install_worker_terminal(root / "terminal.pem", terminal);
        if (!why.empty()) {
            std::fprintf(stderr, "bench_clearcrd: %s\n", why.c_str());
            return 1;
        }
        vesk::cardsim::PrivatePcscd pcscd(root / "pcscd");
        if (std::string why = pcscd.start(); !why.empty()) {
            std::fprintf(stderr, "bench_clearcrd: %s\n", why.c_str());
            return 1;
        }
        vesk::cardsim::ModelOptions options;
        options.pin1 = "12345678";
        auto card = vesk::cardsim::make_worker_card_model(vesk::cardsim::WorkerCard::ip10, options);
        vesk::cardsim::ViccCard vicc(card, pcscd.port());
        if (!pcscd.wait_for_card(0, 30000)) return 1;
        const std::string reader = vesk::cardsim::PrivatePcscd::reader_name(0);
        // The progress lines are part of the work, not of the figures.
        std::fflush(stdout);
        const int saved = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (saved < 0 || null < 0 || ::dup2(null, 1) < 0) return 1;
        ::close(null);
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
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        vesk::bench::report("clearcrd format_card IP10 (" + std::to_string(apdus.size()) + " APDUs)",
                            a * 1e3, "ms", "opensc-tool -s script", b * 1e3, true);
    }
    std::filesystem::remove_all(root);
    return status;
}
