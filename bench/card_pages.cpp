// The card pages' refresh over soft EIDs in a private VESK_ROOT (the
// in-process card server): what one refresh of the page's worker does for
// 10 soft readers whose reader objects the page holds (card present, the
// card opened, its name, state and both PIN counts read, the handle
// closed), beside 10 VeskOpenReader calls of the same readers.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_plugin.h"
#include "bench/bench_soft_eid.h"
#include "bench/bench_util.h"
#include "clientapi/pages/pages.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"

namespace fs = std::filesystem;
using namespace vesk;

// The folders, PIN counters and environment are all in place before VeskInitialize; then every
// reader must show its card before anything is timed. The refresh side keeps its reader objects
// across calls, while the anchor side opens and drops its own each time.
int main() {
    constexpr int kReaders = 10;
    char tmpl[] = "/tmp/vesk-bench-pages-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    // One key serves all ten soft EIDs, as RSA generation is slow; the certificates still differ
    // by serial and CN, 1 to 10.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    const fs::path soft = root / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert";
    std::vector<std::string> names;
    for (int i = 0; i < kReaders; ++i) {
        // The same name, such as eid0, is the folder, the configuration key under Kelvacard and
        // the reader name opened later.
        names.push_back("eid" + std::to_string(i));
        (void)bench::make_soft_eid(soft / names.back(), key, i + 1);
        vyx::CfgKey k = nullptr;
        if (vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", ("Kelvacard\\" + names.back()).c_str(),
                            vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
            return 1;
        vyx::CfgKeyPtr hold(k);
        const std::uint32_t tries = 3;
        if (vyx::CfgSetValue(k, "PinCounter", vyx::CfgTypeDword, 0, 0, &tries, sizeof tries) != vyx::CfgOk) return 1;
    }
    // make_soft_eid has already written the key into each auth.key file.
    EVP_PKEY_free(key);
    ::setenv("PCSCLITE_CSOCK_NAME", (root / "no-pcscd.comm").c_str(), 1);
    // The socket name set above points at a path in the fresh root where no daemon listens, which
    // keeps the machine's own pcscd and its readers out of the figure.
    if (VeskInitialize(0)) return 1;
    int status = 0;
    {
        // The reader objects the page holds between refreshes.
        std::vector<Ref<ICardReader>> readers(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::uint32_t present = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // A nonzero result is a failure, and the || order matters: card_present is called only
            // once the reader has opened. Each reader gets its own 30 seconds, polled every 10 ms.
            while (std::chrono::steady_clock::now() < end &&
                   (VeskOpenReader(names[i].c_str(), readers[i].put()) || readers[i]->card_present(present) || !present))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!present) {
                std::fprintf(stderr, "bench_card_pages: no card in %s: %s\n", names[i].c_str(), VeskGetErrorDesc());
                return 1;
            }
        }
        auto refresh = [&] {
            for (std::size_t i = 0; i < names.size(); ++i) {
                kvapi::pages::CardProbe p;
                p.reader_name = names[i];
                kvapi::pages::probe_card(readers[i].get(), p);
                // A probe without info would be timed as a refresh that did less work, so the run
                // aborts instead of reporting it.
                if (!p.info) {
                    std::fprintf(stderr, "bench_card_pages: %s: %s\n", names[i].c_str(), VeskGetErrorDesc());
                    std::abort();
                }
                // Closing the handle belongs to the timed work, and it makes the next refresh open
                // the card again.
                kvapi::pages::release_probe(p);
            }
        };
        auto open_all = [&] {
            for (const std::string& n : names) {
                // The reference goes at the end of each pass, so nothing opened here is kept for
                // the next call.
                Ref<ICardReader> r;
                if (VeskOpenReader(n.c_str(), r.put())) std::abort();
            }
        };
        // One call covers all ten readers, so 0.002 s is reported as 2000 us/op, or 200 us a
        // reader.
        const auto [ours, anchor] = bench::seconds_per_call_paired(refresh, open_all, 5, 51);
        bench::report("Card page refresh, 10 soft readers", ours * 1e6, "us/op", "10x VeskOpenReader", anchor * 1e6,
                      true);
        std::fflush(stdout);
    }
    // The scope above has ended, so the page's reader references are released before the runtime
    // shuts down.
    VeskShutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
