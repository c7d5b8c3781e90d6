// kvcsp.so: load and unload in place of the library entry function, the
// provider entries, and registration with the CryptoAPI host.
//
// The entries here are the frame the card and software-key work of the CSP
// hangs on: acquiring and releasing a verification context (which starts
// the process state), random bytes and the provider's name. The others
// answer NTE_NOT_SUPPORTED until that work is there.
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <string>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"
#include "csp/globals.h"
#include "platform/capi/host/provider.h"
#include "platform/capi/host/registration.h"

using namespace vesk::capi;
using vesk::csp::CGlobals;
using vesk::csp::process_mutex;

namespace {

constexpr const char* kProviderName = "Kelvaro CSP";

struct CContext {
    std::uint32_t tag = 0x584E4F43; // "CONX"
};

// The set of open contexts, under the process mutex.
std::set<CContext*>& contexts() {
    static std::set<CContext*> s;
    return s;
}

CGlobals* g_globals = nullptr;

BOOL fail(DWORD code) {
    vyx::SetLastError(code);
    return FALSE;
}

CContext* context_of(HCRYPTPROV h) {
    std::lock_guard lock(process_mutex());
    auto* c = reinterpret_cast<CContext*>(h);
    return c && contexts().count(c) && c->tag == 0x584E4F43 ? c : nullptr;
}

void DllInit() {
    VESK_TRACE(TRC_LOGIC, " CSP: DllInit:\n");
    g_globals = new CGlobals();
}

void DllExit() {
    VESK_TRACE(TRC_DFLOW, " CSP: DllExit: Enter\n");
    std::lock_guard lock(process_mutex());
    for (CContext* c : contexts()) {
        c->tag = 0;
        delete c;
    }
    contexts().clear();
    delete g_globals;
    g_globals = nullptr;
    VESK_TRACE(TRC_DFLOW, " CSP: DllExit: Done\n");
}

// Load and unload: a static object, so that the unload runs with the
// process's other exit-time destructors, while the libraries the state
// uses are still there.
struct ModuleLife {
    ModuleLife() { DllInit(); }
    ~ModuleLife() { DllExit(); }
} g_life;

// This module's own path.
std::string module_path() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&DllInit), &info) || !info.dli_fname) return "";
    char* real = ::realpath(info.dli_fname, nullptr);
    if (!real) return "";
    std::string p = real;
    std::free(real);
    return p;
}

} // namespace

VESK_CP_ENTRIES(VESK_CP_DECLARE)

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer();
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer();

HRESULT DllUnregisterServer() {
    (void)unregister_provider(kProviderName);
    return S_OK;
}

HRESULT DllRegisterServer() {
    std::string path = module_path();
    if (path.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::size_t slash = path.rfind('/');
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.find('.') == std::string::npos) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    // The host would refuse to load it from here; registering it would only
    // leave a dead entry.
    if (!vesk::paths::trusted_module_path(path.c_str())) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    // The module carries no signature, so "SigInFile" = 0 is what is written.
    if (DWORD e = register_provider(kProviderName, path, PROV_RSA_FULL, true)) {
        (void)DllUnregisterServer();
        return HRESULT_FROM_WIN32(e);
    }
    return S_OK;
}

BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, VTableProvStruc* pVTable) {
    if (!phProv) return fail(ERROR_INVALID_PARAMETER);
    if (!g_globals) return fail(NTE_FAIL);
    if (DWORD rc = g_globals->Init()) return fail(rc);
    if ((dwFlags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT) return fail(NTE_NOT_SUPPORTED);
    std::lock_guard lock(process_mutex());
    auto* c = new CContext();
    contexts().insert(c);
    *phProv = reinterpret_cast<HCRYPTPROV>(c);
    return TRUE;
}

BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (dwFlags) return fail(NTE_BAD_FLAGS);
    std::lock_guard lock(process_mutex());
    CContext* c = context_of(hProv);
    if (!c) return fail(NTE_BAD_UID);
    contexts().erase(c);
    c->tag = 0;
    delete c;
    return TRUE;
}

BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    if (!context_of(hProv)) return fail(NTE_BAD_UID);
    if (!pbBuffer && dwLen) return fail(ERROR_INVALID_PARAMETER);
    if (DWORD rc = g_globals->GenRandom(pbBuffer, dwLen, true)) return fail(rc);
    return TRUE;
}

BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    if (!context_of(hProv)) return fail(NTE_BAD_UID);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    if (dwParam != PP_NAME) return fail(NTE_NOT_SUPPORTED);
    DWORD n = DWORD(std::strlen(kProviderName) + 1);
    if (pbData && *pdwDataLen < n) {
        *pdwDataLen = n;
        return fail(ERROR_MORE_DATA);
    }
    if (pbData) std::memcpy(pbData, kProviderName, n);
    *pdwDataLen = n;
    return TRUE;
}

#define CSP_NOT_YET(name, params)  \
    BOOL name params {             \
        return fail(NTE_NOT_SUPPORTED); \
    }
CSP_NOT_YET(CPGenKey, (HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*))
CSP_NOT_YET(CPDeriveKey, (HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*))
CSP_NOT_YET(CPDestroyKey, (HCRYPTPROV, HCRYPTKEY))
CSP_NOT_YET(CPSetKeyParam, (HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD))
CSP_NOT_YET(CPGetKeyParam, (HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD))
CSP_NOT_YET(CPSetProvParam, (HCRYPTPROV, DWORD, const BYTE*, DWORD))
CSP_NOT_YET(CPSetHashParam, (HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD))
CSP_NOT_YET(CPGetHashParam, (HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD))
CSP_NOT_YET(CPExportKey, (HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*))
CSP_NOT_YET(CPImportKey, (HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*))
CSP_NOT_YET(CPEncrypt, (HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD))
CSP_NOT_YET(CPDecrypt, (HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*))
CSP_NOT_YET(CPCreateHash, (HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*))
CSP_NOT_YET(CPHashData, (HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD))
CSP_NOT_YET(CPHashSessionKey, (HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD))
CSP_NOT_YET(CPSignHash, (HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*))
CSP_NOT_YET(CPDestroyHash, (HCRYPTPROV, HCRYPTHASH))
CSP_NOT_YET(CPVerifySignature, (HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD))
CSP_NOT_YET(CPGetUserKey, (HCRYPTPROV, DWORD, HCRYPTKEY*))
CSP_NOT_YET(CPDuplicateHash, (HCRYPTPROV, HCRYPTHASH, DWORD*, DWORD, HCRYPTHASH*))
CSP_NOT_YET(CPDuplicateKey, (HCRYPTPROV, HCRYPTKEY, DWORD*, DWORD, HCRYPTKEY*))
