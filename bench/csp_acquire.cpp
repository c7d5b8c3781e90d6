// CSP acquisition by fingerprint over soft EIDs in a private VESK_ROOT (one
// certificate of its own per folder, the in-process card server): the
// fingerprint of the last reader asked for, with the fingerprint cache
// dropped before every acquire (cold: every card is opened and
// fingerprinted) and kept (warm: the unique match answers), beside as many
// VeskOpenReader calls as there are readers. Each reader count runs in a
// child of its own, since the card server's readers are fixed at its start.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pkcs12.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_soft_eid.h"
#include "bench/bench_util.h"
#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "csp/context.h"
#include "csp/globals.h"
#include "csp/objects.h"
#include "platform/capi/host/registration.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// The figures of one reader count, in this process.
int run(int readers) {
    char tmpl[] = "/tmp/vesk-bench-csp-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    // The CSP's own software provider, as the installation registers it.
    if (capi::register_provider(capi::kEnhancedAesProvider, VESK_CAPI_SOFT, PROV_RSA_AES, false)) return 1;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    const fs::path soft = root / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert";
    std::vector<std::string> names, fingerprints;
    for (int i = 0; i < readers; ++i) {
        names.push_back("eid" + std::to_string(i));
        fingerprints.push_back(bench::make_soft_eid(soft / names.back(), key, i + 1));
    }
    EVP_PKEY_free(key);
    // The session manager with its card server, as a CSP caller finds
    // them; no pcscd, so the readers are the soft EIDs alone.
    ::setenv("PCSCLITE_CSOCK_NAME", (root / "no-pcscd.comm").c_str(), 1);
    const std::string sessman = std::string(VESK_BIN_DIR) + "/vesksm";
    const pid_t sm = ::fork();
    if (sm == 0) {
        ::execl(sessman.c_str(), sessman.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (VeskInitialize(0)) return 1;
    bind_card_proxy_types();
    {
        sComMember<ICardCardServer> remote;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (VeskGetCardServer(remote.put()) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!remote) {
            std::fprintf(stderr, "bench_csp_acquire: no card server\n");
            return 1;
        }
    }
    {
        csp::CGlobals globals;
        csp::set_globals(&globals);
        // The soft driver reports its cards once the card server has started.
        for (const std::string& n : names) {
            Ref<ICardReader> r;
            std::uint32_t present = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < end &&
                   (VeskOpenReader(n.c_str(), r.put()) || r->card_present(present) || !present))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!present) {
                std::fprintf(stderr, "bench_csp_acquire: no card in %s: %s\n", n.c_str(), VeskGetErrorDesc());
                return 1;
            }
        }
        const std::string& wanted = fingerprints.back();
        auto acquire = [&] {
            csp::CContext c(nullptr, "/usr/bin/bench");
            if (const DWORD rc = c.Acquire(wanted.c_str(), 0); rc || c.Reader() != names.back()) {
                std::fprintf(stderr, "bench_csp_acquire: acquire %x in %s: %s\n", unsigned(rc), c.Reader().c_str(),
                             VeskGetErrorDesc());
                std::abort();
            }
        };
        auto open_all = [&] {
            for (const std::string& n : names) {
                Ref<ICardReader> r;
                if (VeskOpenReader(n.c_str(), r.put())) std::abort();
            }
        };
        const long iters = 5;
        const auto [cold, cold_anchor] = bench::seconds_per_call_paired(
            [&] {
                csp::DropFingerprintCache();
                acquire();
            },
            open_all, iters * 2, 31);
        const auto [warm, warm_anchor] = bench::seconds_per_call_paired(acquire, open_all, iters * 20, 51);
        const std::string count = std::to_string(readers) + " soft reader" + (readers == 1 ? "" : "s");
        const std::string anchor = std::to_string(readers) + "x VeskOpenReader";
        bench::report("CSP acquire by fingerprint, cold cache, " + count, cold * 1e6, "us/op", anchor,
                      cold_anchor * 1e6, true);
        bench::report("CSP acquire by fingerprint, warm cache, " + count, warm * 1e6, "us/op", anchor,
                      warm_anchor * 1e6, true);
        std::fflush(stdout);
        csp::set_globals(nullptr);
    }
    VeskShutdown();
    ::kill(sm, SIGTERM);
    (void)::waitpid(sm, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2) return run(std::atoi(argv[1]));
    int failed = 0;
    for (const char* readers : {"1", "4", "10"}) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", argv[0], readers, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status)) ++failed;
    }
    return failed ? 1 : 0;
}
