// The PKCS#11 module's slot list: C_GetSlotList per second with the
// simulator's card in a vpcd reader of a private pcscd, our module (its
// readers through the session's qocard, started by vesksm) beside OpenSC's
// opensc-pkcs11 on the same pcscd, in alternating repetitions.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "bench/bench_p11.h"
#include "bench/bench_util.h"
#include "testing/cardsim/vicc.h"
#include "testing/command.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOpensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

// The slots a module lists; 0 on failure.
CK_ULONG list(CK_FUNCTION_LIST* f) {
    // n goes in as the capacity and comes back as the count. A module with more than 32 slots
    // answers with an error, which counts as 0 here. CK_FALSE asks for slots without a token too.
    CK_SLOT_ID ids[32];
    CK_ULONG n = 32;
    return f->C_GetSlotList(CK_FALSE, ids, &n) == CKR_OK ? n : 0;
}

int run(const fs::path& root) {
    vesk::cardsim::PrivatePcscd pcscd(root / "pcscd");
    if (std::string why = pcscd.start(); !why.empty()) {
        std::fprintf(stderr, "bench_pkcs11: %s\n", why.c_str());
        return 1;
    }
    // Declared after pcscd, so on return the card is destroyed before the daemon it is connected
    // to.
    vesk::cardsim::ViccCard card(vesk::cardsim::make_model("iso"), pcscd.port());
    if (!pcscd.wait_for_card(0, 30000)) return 1;
    // Built before the fork, so the child has nothing left to do but exec. It inherits VESK_ROOT,
    // which main has set by then.
    const std::string sessman = std::string(VESK_BIN_DIR) + "/vesksm";
    const pid_t sm = ::fork();
    // If the exec fails, the child leaves through _exit, which skips the parent's exit handlers
    // and does not flush its copied stdio buffers.
    if (sm == 0) {
        ::execl(sessman.c_str(), sessman.c_str(), nullptr);
        ::_exit(127);
    }
    // Stays 1 until the figures have been reported, so the failure branches below need not set it.
    int status = 1;
    CK_FUNCTION_LIST* ours = nullptr;
    CK_FUNCTION_LIST* theirs = vesk::bench::other_module(kOpensc);
    if (C_GetFunctionList(&ours) == CKR_OK && theirs &&
        theirs->C_Initialize(nullptr) == CKR_OK) {
        // Our module sees the vpcd readers once vesksm has published itself
        // and the card server runs: each C_GetSlotList detects them anew.
        bool ready = ours->C_Initialize(nullptr) == CKR_OK;
        // Up to 300 tries with 100 ms between them, so about 30 seconds plus the time of the
        // calls. A sighting leaves the loop with ready still true; the last try without one clears
        // it.
        for (int i = 0; ready && i < 300; ++i) {
            CK_SLOT_ID ids[32];
            CK_ULONG n = 32;
            bool seen = false;
            if (ours->C_GetSlotList(CK_FALSE, ids, &n) == CKR_OK) {
                for (CK_ULONG k = 0; k < n && !seen; ++k) {
                    CK_SLOT_INFO info{};
                    // slotDescription is a fixed-width, blank-padded field without a terminating
                    // zero, so exactly the six characters of "(PIN1)" are taken for the
                    // comparison.
                    seen = ours->C_GetSlotInfo(ids[k], &info) == CKR_OK &&
                           std::string(reinterpret_cast<char*>(info.slotDescription), 6) == "(PIN1)";
                }
            }
            if (seen) break;
            if (i == 299) ready = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Both modules must list something before the timing starts, or the comparison would be
        // with an empty or failing call.
        if (ready && list(theirs) > 0) {
            const auto [a, b] = vesk::bench::seconds_per_call_paired([&] { (void)list(ours); },
                                                                     [&] { (void)list(theirs); }, 20, 51);
            // The measurement is in seconds per call, so the reciprocal gives the rate: 0.002 s
            // becomes 500 calls/s. The final argument is false for this rate, where the benches
            // that report times pass true.
            vesk::bench::report("C_GetSlotList, one vpcd reader with a card", 1 / a, "calls/s", "opensc-pkcs11", 1 / b,
                                false);
            status = 0;
        } else {
            std::fprintf(stderr, "bench_pkcs11: the modules did not see the vpcd reader (ours %s, opensc %lu slots)\n",
                         ready ? "saw it" : "did not", list(theirs));
        }
        (void)ours->C_Finalize(nullptr);
        (void)theirs->C_Finalize(nullptr);
    } else {
        std::fprintf(stderr, "bench_pkcs11: cannot load %s\n", kOpensc);
    }
    ::kill(sm, SIGTERM);
    (void)::waitpid(sm, nullptr, 0);
    // The session manager has been stopped and reaped by now, before the destructors of card and
    // pcscd run.
    return status;
}

} // namespace

int main() {
    char tmpl[] = "/tmp/vesk-bench-pkcs11-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    int rc = 0;
    (void)vesk::testing::run_command(vesk::testing::shell_quote(VESK_TESTROOT) + " " +
                                         vesk::testing::shell_quote(root.string()) + " >/dev/null 2>&1",
                                     &rc);
    // run is skipped if the command that prepares the root failed, but the directory is removed
    // either way. Everything run started on the stack is gone before that removal.
    const int status = rc ? 1 : run(root);
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
