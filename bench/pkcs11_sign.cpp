// C_Sign per second with CKM_SHA256_RSA_PKCS: our module over a soft EID
// made by openssl (its key computed in this process) beside SoftHSM2 with
// the same key imported by softhsm2-util into a token folder of a private
// SOFTHSM2_CONF, in alternating repetitions.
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
#include "testing/command.h"

namespace fs = std::filesystem;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

namespace {

// Measures how many RSA 2048 signatures a second two PKCS#11 modules make with one and the same
// key. main makes a temporary root and has it filled, then run puts the key into both tokens with
// one shell command, starts the session manager and opens a logged-in session on each module. The
// folders of both modules are set in the environment before either is initialized. Each key signs
// once untimed before the timing, so a module that cannot sign ends in an error and not in a
// figure.
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kPin = "B3nch#P1";

// A logged-in session on the slot with the token's private key; false on
// any failure.
bool open_key(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_SESSION_HANDLE& s, CK_OBJECT_HANDLE& key) {
    // PKCS#11 demands CKF_SERIAL_SESSION; without the read-write flag the session is read-only,
    // which is enough to sign.
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return false;
    const CK_RV login =
        f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())), kPin.size());
    // The login state belongs to the application and the token, not to one session. A retry after
    // a failed key search can therefore find the user logged in already, and that counts as
    // success.
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return false;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    CK_ULONG n = 0;
    // At most one handle is asked for, so n is 0 or 1, and key holds a handle only when n is 1.
    if (f->C_FindObjectsInit(s, &t, 1) != CKR_OK || f->C_FindObjects(s, &key, 1, &n) != CKR_OK) return false;
    (void)f->C_FindObjectsFinal(s);
    return n == 1;
}

// The first slot whose token is present.
bool first_slot(CK_FUNCTION_LIST* f, CK_SLOT_ID& slot) {
    CK_SLOT_ID ids[16];
    CK_ULONG n = 16;
    // With more than 16 slots the call answers CKR_BUFFER_TOO_SMALL, which is a failure here as
    // well.
    if (f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n == 0) return false;
    slot = ids[0];
    return true;
}

bool sign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
    // sizeof counts the closing NUL too, so both modules sign the same 35 bytes.
    static CK_BYTE data[] = "a message to sign, again and again";
    CK_BYTE sig[512];
    // C_Sign reads n as the room in sig and overwrites it with the length, 256 for this key, so it
    // starts from 512 again in each call.
    CK_ULONG n = sizeof sig;
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // C_Sign ends the operation that C_SignInit began, so each signature needs both calls and the
    // figure covers both.
    return f->C_SignInit(s, &m, key) == CKR_OK && f->C_Sign(s, data, sizeof data, sig, &n) == CKR_OK;
}

int run(const fs::path& root) {
    // The key pair, the soft EID of this user and SoftHSM2's token.
    const fs::path work = root / "work", eid = root / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "bench";
    fs::create_directories(work);
    fs::create_directories(eid);
    fs::create_directories(root / "softhsm");
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // softhsm2-util reads it.
    std::ofstream(work / "softhsm2.conf") << "directories.tokendir = " << (root / "softhsm").string() << "\n";
    ::setenv("SOFTHSM2_CONF", (work / "softhsm2.conf").c_str(), 1);
    const std::string w = shell_quote(work.string());
    int rc = 0;
    // The steps are joined by &&, so the first failure stops the chain and shows in rc. The key
    // goes to the soft EID as a PKCS#12 file under the PIN, and to softhsm2-util as plain PKCS#8.
    const std::string out = run_command(
        "cd " + w + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 2 -keyout key.pem -out cert.pem"
        " -addext keyUsage=digitalSignature 2>&1 && openssl x509 -in cert.pem -outform DER -out " +
            shell_quote((eid / "auth.crt").string()) +
            " && openssl pkcs12 -export -nocerts -inkey key.pem -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:" +
            shell_quote(kPin) + " -out " + shell_quote((eid / "auth.key").string()) +
            " && openssl pkcs8 -topk8 -nocrypt -in key.pem -out key8.pem"
            " && softhsm2-util --init-token --free --label bench --pin " + shell_quote(kPin) + " --so-pin 87654321"
            " && softhsm2-util --import key8.pem --token bench --label bench --id 01 --pin " + shell_quote(kPin) + " 2>&1",
        &rc);
    if (rc != 0) {
        std::fprintf(stderr, "bench_pkcs11_sign: %s\n", out.c_str());
        return 1;
    }
    const std::string sessman = std::string(VESK_BIN_DIR) + "/vesksm";
    const pid_t sm = ::fork();
    if (sm == 0) {
        ::execl(sessman.c_str(), sessman.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 1;
    CK_FUNCTION_LIST* ours = nullptr;
    CK_FUNCTION_LIST* theirs = vesk::bench::other_module(kSoftHsm);
    CK_SESSION_HANDLE s1 = 0, s2 = 0;
    CK_OBJECT_HANDLE k1 = 0, k2 = 0;
    CK_SLOT_ID slot1 = 0, slot2 = 0;
    bool ready = C_GetFunctionList(&ours) == CKR_OK && theirs &&
                 theirs->C_Initialize(nullptr) == CKR_OK && ours->C_Initialize(nullptr) == CKR_OK;
    // The soft EID's token appears once the session manager runs.
    for (int i = 0; ready && i < 300 && !open_key(ours, slot1, s1, k1); ++i) {
        (void)first_slot(ours, slot1);
        // Up to 300 tries with 100 ms between them, so about 30 seconds of waiting. The first try
        // uses slot 0; each later one uses the slot that first_slot found last.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop also ends when its tries run out, so k1 is tested: it starts at 0, which is no
    // valid handle.
    ready = ready && k1 && first_slot(theirs, slot2) && open_key(theirs, slot2, s2, k2) && sign(ours, s1, k1) &&
            sign(theirs, s2, k2);
    if (ready) {
        // a and b are seconds per call, so their inverses are rates: 0.001 s gives 1000
        // signatures/s.
        const auto [a, b] = vesk::bench::seconds_per_call_paired([&] { (void)sign(ours, s1, k1); },
                                                                 [&] { (void)sign(theirs, s2, k2); }, 20, 21);
        vesk::bench::report("C_Sign SHA256_RSA_PKCS, RSA 2048, soft EID", 1 / a, "signatures/s", "softhsm2", 1 / b,
                            false);
        status = 0;
    } else {
        std::fprintf(stderr, "bench_pkcs11_sign: the tokens or their keys are not there\n");
    }
    // Finalized while the session manager still runs; it is stopped and reaped only afterwards.
    if (ours) (void)ours->C_Finalize(nullptr);
    if (theirs) (void)theirs->C_Finalize(nullptr);
    ::kill(sm, SIGTERM);
    (void)::waitpid(sm, nullptr, 0);
    return status;
}

} // namespace

int main() {
    char tmpl[] = "/tmp/vesk-bench-pkcs11-sign-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    int rc = 0;
    (void)run_command(shell_quote(VESK_TESTROOT) + " " + shell_quote(root.string()) + " >/dev/null 2>&1", &rc);
    const int status = rc ? 1 : run(root);
    std::error_code ec;
    // With an error code the call does not throw, so a failed removal leaves the exit status as it
    // is.
    fs::remove_all(root, ec);
    return status;
}
