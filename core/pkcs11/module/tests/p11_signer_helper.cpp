// p11_signer_helper MODE SLOT PIN COUNT OUT [GO]: a PKCS#11 application in a
// process of its own on the token in SLOT.
//   sign:  COUNT times C_Login and C_Sign (SHA256_RSA_PKCS) of a text of its
//          own; writes "<data hex> <signature hex>" per signature and at the
//          end "relogins <n>", the number of signatures the token refused as
//          not logged in (each followed by a C_Login and a second try).
//   churn: C_Initialize, C_OpenSession, C_Login, C_Logout, C_CloseAllSessions
//          and C_Finalize until the file GO exists; writes "rounds <n>".
//   wrong: waits for the file GO, then one C_Login with PIN (a wrong one);
//          writes "wrong <rv>".
// Any other failure: "fail <step> <rv>" and exit status 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST* f = nullptr;
std::FILE* out = nullptr;

int fail(const char* step, CK_RV rv) {
    std::fprintf(out, "fail %s %lu\n", step, static_cast<unsigned long>(rv));
    std::fclose(out);
    return 1;
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

CK_RV login(CK_SESSION_HANDLE s, const std::string& pin) {
    const CK_RV rv = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

void wait_for(const std::string& file) {
    while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    const std::string mode = argv[1], pin = argv[3], go = argc > 6 ? argv[6] : "";
    const CK_SLOT_ID slot = std::strtoul(argv[2], nullptr, 10);
    const int count = std::atoi(argv[4]);
    out = std::fopen(argv[5], "w");
    if (!out || C_GetFunctionList(&f) != CKR_OK) return 2;

    if (mode == "churn") {
        long rounds = 0;
        do {
            if (CK_RV rv = f->C_Initialize(nullptr)) return fail("C_Initialize", rv);
            CK_SESSION_HANDLE s = 0;
            if (CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s)) return fail("open", rv);
            if (CK_RV rv = login(s, pin)) return fail("C_Login", rv);
            if (CK_RV rv = f->C_Logout(s)) return fail("C_Logout", rv);
            if (CK_RV rv = f->C_CloseAllSessions(slot)) return fail("C_CloseAllSessions", rv);
            if (CK_RV rv = f->C_Finalize(nullptr)) return fail("C_Finalize", rv);
            ++rounds;
        } while (!std::filesystem::exists(go));
        std::fprintf(out, "rounds %ld\n", rounds);
        std::fclose(out);
        return 0;
    }

    if (CK_RV rv = f->C_Initialize(nullptr)) return fail("C_Initialize", rv);
    CK_SESSION_HANDLE s = 0;
    if (CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s)) return fail("open", rv);
    if (mode == "wrong") {
        wait_for(go);
        std::fprintf(out, "wrong %lu\n", static_cast<unsigned long>(login(s, pin)));
        std::fclose(out);
        return f->C_Finalize(nullptr) == CKR_OK ? 0 : 1;
    }
    if (CK_RV rv = login(s, pin)) return fail("C_Login", rv);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    if (CK_RV rv = f->C_FindObjectsInit(s, &t, 1)) return fail("C_FindObjectsInit", rv);
    if (CK_RV rv = f->C_FindObjects(s, &key, 1, &found); rv || found != 1) return fail("C_FindObjects", rv);
    (void)f->C_FindObjectsFinal(s);
    long relogins = 0;
    for (int i = 0; i < count; ++i) {
        if (CK_RV rv = login(s, pin)) return fail("C_Login", rv);
        const std::string data = "process " + std::to_string(::getpid()) + " signature " + std::to_string(i);
        unsigned char sig[1024];
        CK_ULONG n = sizeof sig;
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_RV rv = f->C_SignInit(s, &m, key);
        if (!rv) rv = f->C_Sign(s, (CK_BYTE*)data.data(), data.size(), sig, &n);
        if (rv == CKR_USER_NOT_LOGGED_IN) {
            // Someone's wrong PIN made the card server forget the right one.
            ++relogins;
            if ((rv = login(s, pin))) return fail("C_Login again", rv);
            n = sizeof sig;
            rv = f->C_SignInit(s, &m, key);
            if (!rv) rv = f->C_Sign(s, (CK_BYTE*)data.data(), data.size(), sig, &n);
        }
        if (rv) return fail("C_Sign", rv);
        std::fprintf(out, "%s %s\n", hex((const unsigned char*)data.data(), data.size()).c_str(), hex(sig, n).c_str());
    }
    std::fprintf(out, "relogins %ld\n", relogins);
    std::fclose(out);
    return f->C_Finalize(nullptr) == CKR_OK ? 0 : 1;
}
