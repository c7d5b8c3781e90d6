// From nothing to the first objects on a warm card: C_Initialize,
// C_OpenSession, C_Login and the first C_FindObjects (then C_Finalize) on
// the MyEID with the standard PKCS#15 card in a vpcd reader of a private
// pcscd. Ours reaches the card through the session's qocard (started by
// vesksm), OpenSC's opensc-pkcs11 the same pcscd with its file cache on in a
// private OPENSC_CONF; both warmed by one run first, then alternating
// repetitions.
#include <dlfcn.h>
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

#include <p11-kit/pkcs11.h>

#include "bench/bench_p11.h"
#include "bench/bench_util.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/cardsim/vicc.h"
#include "testing/command.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOpensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

// The whole start; false on any failure.
bool start(CK_FUNCTION_LIST* f, const std::string& pin) {
    if (f->C_Initialize(nullptr) != CKR_OK) return false;
    bool ok = false;
    CK_SLOT_ID ids[16];
    CK_ULONG n = 16;
    CK_SESSION_HANDLE s = 0;
    if (f->C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0 &&
        f->C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK &&
        f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size()) == CKR_OK) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
        CK_OBJECT_HANDLE h[8];
        CK_ULONG found = 0;
        ok = f->C_FindObjectsInit(s, &t, 1) == CKR_OK && f->C_FindObjects(s, h, 8, &found) == CKR_OK && found > 0;
    }
    (void)f->C_Finalize(nullptr);
    return ok;
}

int run(const fs::path& root) {
    const fs::path conf = root / "opensc.conf";
    fs::create_directories(root / "opensc-cache");
    std::ofstream(conf) << "app default {\n  framework pkcs15 {\n    use_file_caching = yes;\n    file_cache_dir = "
                        << (root / "opensc-cache").string() << ";\n  }\n}\n";
    ::setenv("OPENSC_CONF", conf.c_str(), 1);
    vesk::cardsim::PrivatePcscd pcscd(root / "pcscd");
    if (std::string why = pcscd.start(); !why.empty()) {
        std::fprintf(stderr, "bench_pkcs11_login: %s\n", why.c_str());
        return 1;
    }
    const vesk::cardsim::ModelOptions options = vesk::cardsim::pkcs15_card_options();
    vesk::cardsim::ViccCard card(vesk::cardsim::personalised_myeid(options), pcscd.port());
    if (!pcscd.wait_for_card(0, 30000)) return 1;
    const std::string sessman = std::string(VESK_BIN_DIR) + "/vesksm";
    const pid_t sm = ::fork();
    if (sm == 0) {
        ::execl(sessman.c_str(), sessman.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 1;
    CK_FUNCTION_LIST* ours = nullptr;
    CK_FUNCTION_LIST* theirs = vesk::bench::other_module(kOpensc);
    if (C_GetFunctionList(&ours) == CKR_OK && theirs) {
        // Ours sees the card once vesksm has published itself and its card
        // server runs; the first good start also warms both caches.
        bool ready = false;
        for (int i = 0; i < 300 && !ready; ++i) {
            ready = start(ours, options.pin1);
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (ready && start(theirs, options.pin1)) {
            const auto [a, b] = vesk::bench::seconds_per_call_paired([&] { (void)start(ours, options.pin1); },
                                                                     [&] { (void)start(theirs, options.pin1); }, 1, 15);
            vesk::bench::report("C_Initialize to first C_FindObjects, warm MyEID PKCS#15 card", a * 1e3, "ms",
                                "opensc-pkcs11 (file cache)", b * 1e3, true);
            status = 0;
        } else {
            std::fprintf(stderr, "bench_pkcs11_login: a module did not log in to the card (ours %s)\n",
                         ready ? "did" : "did not");
        }
    } else {
        std::fprintf(stderr, "bench_pkcs11_login: cannot load %s\n", kOpensc);
    }
    ::kill(sm, SIGTERM);
    (void)::waitpid(sm, nullptr, 0);
    return status;
}

} // namespace

int main() {
    char tmpl[] = "/tmp/vesk-bench-pkcs11-login-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    int rc = 0;
    (void)vesk::testing::run_command(vesk::testing::shell_quote(VESK_TESTROOT) + " " +
                                         vesk::testing::shell_quote(root.string()) + " >/dev/null 2>&1",
                                     &rc);
    const int status = rc ? 1 : run(root);
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
