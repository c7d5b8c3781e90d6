// kvcsp.so: load and unload in place of the library entry function, the
// provider entries, and registration with the CryptoAPI host.
//
// Every entry makes its checks in a fixed order, each with its code; a
// handle is looked up in the table of live objects of its kind before
// anything of it is read (a stale or forged handle is refused unread), and
// an object made by a call that then fails is destroyed before it returns.
#include <cstring>
#include <dlfcn.h>
#include <strings.h>
#include <mutex>
#include <set>
#include <string>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"
#include "csp/context.h"
#include "csp/globals.h"
#include "csp/names.h"
#include "csp/objects.h"
#include "core/runtime/startup/startup.h"
#include "platform/capi/host/provider.h"
#include "platform/capi/host/registration.h"

using namespace vesk::capi;
using namespace vesk::csp;

namespace {

void DllInit() {
    VESK_TRACE(TRC_LOGIC, " CSP: DllInit:\n");
    // Made before the module's life object, so they are destroyed after its
    // unload: a program that exits with contexts still open has them
    // destroyed by DllExit while the tables are still there.
    (void)process_mutex();
    (void)live_contexts();
    (void)live_keys();
    (void)live_hashes();
    set_globals(new CGlobals());
}

void DllExit() {
    VESK_TRACE(TRC_DFLOW, " CSP: DllExit: Enter\n");
    std::lock_guard lock(process_mutex());
    while (auto c = live_contexts().first()) {
        try {
            (void)live_contexts().take(reinterpret_cast<HCRYPTPROV>(c.get()));
            c->DestroyObjects();
        } catch (...) {
            VESK_TRACE(TRC_VERBOSE, " CSP: DllExit: Exception in context delete\n");
        }
    }
    delete globals();
    set_globals(nullptr);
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


namespace {

// One call of an entry: its name for the trace lines, and the length
// output that some entries zero on every failure.
struct Call {
    const char* name;
    DWORD* zero = nullptr;
    bool threw = false;

    BOOL fail(DWORD code) {
        if (zero) *zero = 0;
        vyx::SetLastError(code);
        return FALSE;
    }
    BOOL error(DWORD code) {
        VESK_TRACE(TRC_VERBOSE, " CSP: %s: Error %x\n", name, code);
        return fail(code);
    }
    BOOL done() {
        VESK_TRACE(TRC_DFLOW, " CSP: %s: Done\n", name);
        return TRUE;
    }
    BOOL exception(const char* stage, DWORD code) {
        if (stage)
            VESK_TRACE(TRC_VERBOSE, " CSP: %s: Exception in %s\n", name, stage);
        else
            VESK_TRACE(TRC_VERBOSE, " CSP: %s: Exception\n", name);
        return fail(code);
    }
    // The live context of a handle, or null with NTE_BAD_UID set.
    std::shared_ptr<CContext> context(HCRYPTPROV h) {
        try {
            auto c = live_contexts().find(h);
            if (c && c->IsValid()) return c;
            VESK_TRACE(TRC_VERBOSE, " CSP: %s: Context not OK\n", name);
            fail(NTE_BAD_UID);
        } catch (...) {
            exception("context validation", NTE_BAD_UID);
        }
        return nullptr;
    }
    std::shared_ptr<CKey> key(HCRYPTKEY h, const char* stage = "key validation") {
        try {
            auto k = live_keys().find(h);
            if (k && k->IsValid()) return k;
            VESK_TRACE(TRC_VERBOSE, " CSP: %s: Key not OK\n", name);
            fail(NTE_BAD_KEY);
        } catch (...) {
            exception(stage, NTE_BAD_KEY);
        }
        return nullptr;
    }
    std::shared_ptr<CHash> hash(HCRYPTHASH h) {
        try {
            auto x = live_hashes().find(h);
            if (x && x->IsValid()) return x;
            VESK_TRACE(TRC_VERBOSE, " CSP: %s: Context not OK\n", name);
            fail(NTE_BAD_HASH);
        } catch (...) {
            exception("context validation", NTE_BAD_HASH);
        }
        return nullptr;
    }
    // Runs an operation; an exception becomes `code` (threw is set).
    template <class F>
    DWORD run(F&& f, DWORD code) {
        try {
            return f();
        } catch (...) {
            threw = true;
            return code;
        }
    }
};

// Locks one or two objects' own locks for a call (once when the same).
struct Locks {
    std::unique_lock<std::mutex> a, b;
    explicit Locks(std::mutex& x) : a(x) {}
    Locks(std::mutex& x, std::mutex* y) {
        if (!y || y == &x) {
            a = std::unique_lock(x);
        } else {
            std::lock(x, *y);
            a = std::unique_lock(x, std::adopt_lock);
            b = std::unique_lock(*y, std::adopt_lock);
        }
    }
};

std::shared_ptr<CKey> new_key(const std::shared_ptr<CContext>& c, ALG_ID alg, ALG_ID* create_alg) {
    if (alg == AT_KEYEXCHANGE || alg == AT_SIGNATURE) {
        *create_alg = alg == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
        return std::make_shared<CCardKey>(c);
    }
    *create_alg = alg;
    return std::make_shared<CSoftKey>(c);
}

// Readable or writable: a null pointer with a length is not.
bool usable(const void* p, DWORD length) { return p || !length; }

} // namespace

BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, VTableProvStruc* pVTable) {
    Call call{"CPAcquireContext"};
    const std::string caller = CallerPath();
    VESK_TRACE(TRC_LOGIC, " CSP: CPAcquireContext: The calling module is %s.\n", caller.c_str());
    // The card server never uses its own cards through CryptoAPI.
    if (CalledByCardServer(caller)) {
        VESK_TRACE(TRC_LOGIC, " CSP: CPAcquireContext: QoCrdsvr is calling this module.\n");
        return call.fail(NTE_FAIL);
    }
    const char* container = szContainer ? szContainer : "";
    VESK_TRACE(TRC_DFLOW, " CSP: CPAcquireContext: Enter \"%s\"\n", container);
    if (dwFlags & CRYPT_VERIFYCONTEXT) VESK_TRACE(TRC_LOGIC, " CSP: CPAcquireContext: CRYPT_VERIFYCONTEXT\n");
    if (dwFlags & CRYPT_NEWKEYSET) VESK_TRACE(TRC_LOGIC, " CSP: CPAcquireContext: CRYPT_NEWKEYSET\n");
    if (dwFlags & CRYPT_MACHINE_KEYSET) VESK_TRACE(TRC_LOGIC, " CSP: CPAcquireContext: CRYPT_MACHINE_KEYSET\n");
    if (dwFlags & CRYPT_DELETEKEYSET) {
        // There is nothing of a card key set to delete.
        VESK_TRACE(TRC_LOGIC, " CSP: CPAcquireContext: CRYPT_DELETEKEYSET\n");
        return call.done();
    }
    if (dwFlags & CRYPT_SILENT) VESK_TRACE(TRC_LOGIC, " CSP: CPAcquireContext: CRYPT_SILENT\n");
    if (!phProv) return call.fail(ERROR_INVALID_PARAMETER);
    if (VeskInitialize(0)) return call.fail(NTE_PROVIDER_DLL_FAIL);
    std::shared_ptr<CContext> c;
    try {
        c = std::make_shared<CContext>(pVTable, caller);
        if (DWORD rc = c->Acquire(container, dwFlags)) {
            VESK_TRACE(TRC_VERBOSE, " CSP: CPAcquireContext: Error in context acquire\n");
            return call.fail(rc);
        }
        *phProv = live_contexts().add(c);
    } catch (...) {
        return call.exception("context acquire", NTE_FAIL);
    }
    return call.done();
}

BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    Call call{"CPReleaseContext"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPReleaseContext: Enter\n");
    if (dwFlags) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPReleaseContext: Invalid flags\n");
        return call.fail(NTE_BAD_FLAGS);
    }
    std::shared_ptr<CContext> c;
    try {
        std::lock_guard lock(process_mutex());
        c = live_contexts().take(hProv);
    } catch (...) {
        return call.exception("context validation", NTE_BAD_UID);
    }
    if (!c) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPReleaseContext: Context not OK\n");
        return call.fail(NTE_BAD_UID);
    }
    try {
        c->DestroyObjects();
        c.reset();
    } catch (...) {
        return call.exception("context delete", NTE_BAD_UID);
    }
    return call.done();
}

BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    Call call{"CPGenKey"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPGenKey: Enter %s %s\n", AlgIdName(Algid), KeyFlagsText(dwFlags).c_str());
    auto c = call.context(hProv);
    if (!c) return FALSE;
    if (!phKey) return call.fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<CKey> k;
    ALG_ID alg = 0;
    DWORD rc = call.run([&] { return (k = new_key(c, Algid, &alg))->Create(alg, alg); }, NTE_BAD_KEY);
    if (call.threw) return call.exception("Create", NTE_BAD_KEY);
    if (!rc) rc = call.run([&] { return k->Generate(dwFlags); }, NTE_BAD_KEY);
    if (call.threw) return call.exception("Generate", NTE_BAD_KEY);
    if (rc) return call.error(rc);
    *phKey = adopt_key(c, std::move(k));
    return call.done();
}

BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    Call call{"CPDeriveKey"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPDeriveKey: Enter %s\n", AlgIdName(Algid));
    auto c = call.context(hProv);
    if (!c) return FALSE;
    auto h = call.hash(hBaseData);
    if (!h) return FALSE;
    if (!phKey) return call.fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<CKey> k;
    ALG_ID alg = 0;
    DWORD rc = call.run([&] { return (k = new_key(c, Algid, &alg))->Create(alg, alg); }, NTE_BAD_KEY);
    if (call.threw) return call.exception("Create", NTE_BAD_KEY);
    if (!rc)
        rc = call.run(
            [&] {
                Locks l(h->Lock());
                return k->Derive(*h, dwFlags);
            },
            NTE_BAD_KEY);
    if (call.threw) return call.exception("Generate", NTE_BAD_KEY);
    if (rc) return call.error(rc);
    *phKey = adopt_key(c, std::move(k));
    return call.done();
}

BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    Call call{"CPDestroyKey"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPDestroyKey: Enter\n");
    if (!call.context(hProv) || !call.key(hKey)) return FALSE;
    call.run([&] { return DWORD(drop_key(hKey) ? 0 : NTE_BAD_KEY); }, NTE_BAD_KEY);
    if (call.threw) return call.exception("key delete", NTE_BAD_KEY);
    return call.done();
}

BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    Call call{"CPSetKeyParam"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPSetKeyParam: Enter %s\n", KeyParamName(dwParam));
    if (!call.context(hProv)) return FALSE;
    auto k = call.key(hKey);
    if (!k) return FALSE;
    DWORD rc = call.run(
        [&] {
            Locks l(k->Lock());
            return k->SetParam(dwParam, pbData, dwFlags);
        },
        NTE_BAD_KEY);
    if (call.threw) return call.exception(nullptr, NTE_BAD_KEY);
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    Call call{"CPGetKeyParam", pdwDataLen};
    VESK_TRACE(TRC_DFLOW, " CSP: CPGetKeyParam: Enter %s\n", KeyParamName(dwParam));
    if (!call.context(hProv)) return FALSE;
    auto k = call.key(hKey);
    if (!k) return FALSE;
    call.zero = nullptr;
    if (!pdwDataLen) return call.fail(ERROR_INVALID_PARAMETER);
    DWORD rc = call.run(
        [&] {
            Locks l(k->Lock());
            return k->GetParam(dwParam, pbData, pdwDataLen, dwFlags);
        },
        NTE_BAD_KEY);
    if (call.threw) {
        call.zero = pdwDataLen;
        return call.exception(nullptr, NTE_BAD_KEY);
    }
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    Call call{"CPSetProvParam"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPSetProvParam: Enter\n");
    auto c = call.context(hProv);
    if (!c) return FALSE;
    VESK_TRACE(TRC_VERBOSE, " CSP: CPSetProvParam: %s\n", ProvParamName(dwParam));
    if (dwParam == PP_KEYEXCHANGE_PIN || dwParam == PP_SIGNATURE_PIN) {
        if (!pbData) return call.fail(ERROR_INVALID_PARAMETER);
        DWORD rc = call.run(
            [&] {
                vesk::SecureBuffer pin(pbData, std::strlen(reinterpret_cast<const char*>(pbData)));
                std::lock_guard l(c->Lock());
                return c->SetProvPin(dwParam, pin);
            },
            NTE_FAIL);
        if (call.threw) return call.exception(nullptr, NTE_FAIL);
        if (rc) return call.fail(rc);
        return TRUE;
    }
    CGlobals* g = globals();
    if (!g || !CryptSetProvParam(g->Provider(), dwParam, pbData, dwFlags)) {
        DWORD e = vyx::GetLastError();
        if (!e) e = NTE_FAIL;
        VESK_TRACE(TRC_VERBOSE, " CSP: CPSetProvParam: CryptSetProvParam error %x\n", e);
        return call.fail(e);
    }
    VESK_TRACE(TRC_DFLOW, " CSP: CPSetProvParam: Done\n");
    return TRUE;
}

BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    Call call{"CPGetProvParam"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPGetProvParam: Enter %s\n", ProvParamName(dwParam));
    if (!pdwDataLen) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPGetProvParam: Bad read or write pointer %08X.\n", 0u);
        return call.fail(ERROR_INVALID_PARAMETER);
    }
    call.zero = pdwDataLen;
    auto c = call.context(hProv);
    if (!c) return FALSE;
    call.zero = nullptr;
    // The value of a parameter the CSP answers itself; the stores are made
    // only when they are handed out.
    std::vector<BYTE> value;
    auto text = [&](const std::string& t) { value.assign(t.c_str(), t.c_str() + t.size() + 1); };
    auto dword = [&](DWORD v) { value.assign(reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + sizeof v); };
    bool store = false, enumerating = false;
    DWORD rc = call.run(
        [&]() -> DWORD {
            std::lock_guard l(c->Lock());
            std::string name;
            switch (dwParam) {
            case PP_ENUMCONTAINERS:
                // The name is used up only once it is handed out: a length
                // query or a short buffer leaves it the next one.
                if (c->GetContainers((dwFlags & CRYPT_FIRST) != 0, name, false)) return ERROR_NO_MORE_ITEMS;
                enumerating = true;
                text(name);
                return 0;
            case PP_IMPTYPE: {
                if (DWORD e = c->GetContainerName(name)) return e;
                const bool remote = name.size() >= 6 && strncasecmp(name.c_str(), "Remote", 6) == 0;
                dword(remote && c->CheckLoaded("iexplore.exe") ? CRYPT_IMPL_MIXED
                                                               : CRYPT_IMPL_REMOVABLE | CRYPT_IMPL_MIXED);
                return 0;
            }
            case PP_NAME: text(kProviderName); return 0;
            case PP_CONTAINER:
            case PP_UNIQUE_CONTAINER:
                if (DWORD e = c->GetContainerName(name)) return e;
                text(name);
                return 0;
            case PP_PROVTYPE: dword(PROV_RSA_FULL); return 0;
            case PP_USER_CERTSTORE:
            case PP_ROOT_CERTSTORE:
                store = true;
                value.resize(sizeof(HCERTSTORE));
                return 0;
            case PP_SMARTCARD_READER: text(c->Reader()); return 0;
            case PP_SMARTCARD_GUID: {
                const vesk::Guid& g = c->CardGuid();
                BYTE b[16];
                std::memcpy(b, &g.data1, 4);
                std::memcpy(b + 4, &g.data2, 2);
                std::memcpy(b + 6, &g.data3, 2);
                std::memcpy(b + 8, g.data4, 8);
                value.assign(b, b + 16);
                return 0;
            }
            default: return ERROR_CALL_NOT_IMPLEMENTED;
            }
        },
        NTE_FAIL);
    if (call.threw) return call.exception(nullptr, NTE_FAIL);
    if (rc == ERROR_CALL_NOT_IMPLEMENTED) {
        CGlobals* g = globals();
        if (!g || !CryptGetProvParam(g->Provider(), dwParam, pbData, pdwDataLen, dwFlags)) {
            DWORD e = vyx::GetLastError();
            if (!e) e = NTE_FAIL;
            VESK_TRACE(TRC_VERBOSE, " CSP: CPGetProvParam: CryptGetProvParam error %x\n", e);
            return call.fail(e);
        }
        VESK_TRACE(TRC_DFLOW, " CSP: CPGetProvParam: Done return %d bytes\n", int(*pdwDataLen));
        return TRUE;
    }
    if (rc) return call.fail(rc);
    const DWORD n = DWORD(value.size());
    if (!pbData) {
        VESK_TRACE(TRC_DFLOW, " CSP: CPGetProvParam: Data length check %d\n", int(n));
        *pdwDataLen = n;
        return TRUE;
    }
    if (*pdwDataLen < n) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPGetProvParam: ERROR_MORE_DATA %d < %d\n", int(*pdwDataLen), int(n));
        *pdwDataLen = n;
        return call.fail(ERROR_MORE_DATA);
    }
    if (store) {
        HCERTSTORE h = nullptr;
        call.run(
            [&] {
                std::lock_guard l(c->Lock());
                h = dwParam == PP_USER_CERTSTORE ? c->GetUserCertStore() : c->GetRootCertStore();
                return DWORD(0);
            },
            NTE_FAIL);
        if (call.threw) return call.exception(nullptr, NTE_FAIL);
        if (!h) return FALSE;
        std::memcpy(value.data(), &h, sizeof h);
    }
    if (enumerating) {
        std::lock_guard l(c->Lock());
        std::string taken;
        (void)c->GetContainers(false, taken);
    }
    std::memcpy(pbData, value.data(), n);
    *pdwDataLen = n;
    VESK_TRACE(TRC_DFLOW, " CSP: CPGetProvParam: Done return %d bytes\n", int(n));
    return TRUE;
}

BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    Call call{"CPSetHashParam"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPSetHashParam: Enter %s\n", HashParamName(dwParam));
    if (!call.context(hProv)) return FALSE;
    auto h = call.hash(hHash);
    if (!h) return FALSE;
    if (!pbData) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPSetHashParam: Invalid parameter\n");
        return call.fail(ERROR_INVALID_PARAMETER);
    }
    DWORD rc = call.run(
        [&] {
            Locks l(h->Lock());
            return h->SetParam(dwParam, pbData, dwFlags);
        },
        NTE_BAD_KEY);
    if (call.threw) return call.exception(nullptr, NTE_BAD_KEY);
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                    DWORD dwFlags) {
    Call call{"CPGetHashParam", pdwDataLen};
    VESK_TRACE(TRC_DFLOW, " CSP: CPGetHashParam: Enter %s\n", HashParamName(dwParam));
    if (!call.context(hProv)) return FALSE;
    auto h = call.hash(hHash);
    if (!h) return FALSE;
    call.zero = nullptr;
    if (!pdwDataLen) return call.fail(ERROR_INVALID_PARAMETER);
    DWORD rc = call.run(
        [&] {
            Locks l(h->Lock());
            return h->GetParam(dwParam, pbData, pdwDataLen, dwFlags);
        },
        NTE_BAD_KEY);
    if (call.threw) {
        call.zero = pdwDataLen;
        return call.exception(nullptr, NTE_BAD_KEY);
    }
    if (rc) return call.error(rc);
    VESK_TRACE(TRC_DFLOW, " CSP: CPGetHashParam: Done %d bytes\n", int(*pdwDataLen));
    return TRUE;
}

BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                 DWORD* pdwDataLen) {
    Call call{"CPExportKey", pdwDataLen};
    VESK_TRACE(TRC_DFLOW, " CSP: CPExportKey: Enter %s\n", BlobTypeName(dwBlobType));
    if (!pdwDataLen) return call.fail(ERROR_INVALID_PARAMETER);
    if (!call.context(hProv)) return FALSE;
    auto k = call.key(hKey);
    if (!k) return FALSE;
    std::shared_ptr<CKey> pub;
    if (hPubKey) {
        pub = live_keys().find(hPubKey);
        if (!pub || !pub->IsValid()) {
            VESK_TRACE(TRC_VERBOSE, " CSP: CPExportKey: Export Key not OK\n");
            return call.fail(NTE_BAD_KEY);
        }
    }
    call.zero = nullptr;
    DWORD rc = call.run(
        [&] {
            Locks l(k->Lock(), pub ? &pub->Lock() : nullptr);
            return k->Export(pub.get(), dwBlobType, dwFlags, pbData, pdwDataLen);
        },
        NTE_BAD_KEY);
    if (call.threw) {
        call.zero = pdwDataLen;
        return call.exception("key export", NTE_BAD_KEY);
    }
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                 HCRYPTKEY* phKey) {
    Call call{"CPImportKey"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPImportKey: Enter %d bytes blob key %x flags %x\n", int(dwDataLen),
               unsigned(hPubKey), unsigned(dwFlags));
    auto c = call.context(hProv);
    if (!c) return FALSE;
    std::shared_ptr<CKey> pub;
    if (hPubKey) {
        pub = live_keys().find(hPubKey);
        if (!pub || !pub->IsValid()) {
            VESK_TRACE(TRC_VERBOSE, " CSP: CPImportKey: Import Key not OK\n");
            return call.fail(NTE_BAD_KEY);
        }
    }
    if (!pbData || dwDataLen < sizeof(BLOBHEADER)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPImportKey: Invalid param for BLOB\n");
        return call.fail(ERROR_INVALID_PARAMETER);
    }
    if (pbData[1] != CUR_BLOB_VERSION) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPImportKey: Bad blob version %d\n", int(pbData[1]));
        return call.fail(NTE_BAD_VER);
    }
    if (!phKey) return call.fail(ERROR_INVALID_PARAMETER);
    auto k = std::make_shared<CSoftKey>(c);
    DWORD rc = call.run(
        [&] {
            Locks l(k->Lock(), pub ? &pub->Lock() : nullptr);
            return k->Import(pbData, dwDataLen, pub.get(), dwFlags);
        },
        NTE_BAD_KEY);
    if (call.threw) return call.exception("key import", NTE_BAD_KEY);
    if (rc) return call.error(rc);
    *phKey = adopt_key(c, std::move(k));
    return call.done();
}

BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen, DWORD dwBufLen) {
    Call call{"CPEncrypt"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPEncrypt: Enter %d bytes\n", pdwDataLen ? int(*pdwDataLen) : 0);
    if (!call.context(hProv)) return FALSE;
    auto k = call.key(hKey);
    if (!k) return FALSE;
    std::shared_ptr<CHash> h;
    if (hHash && !(h = call.hash(hHash))) return FALSE;
    if (!pdwDataLen) return call.fail(ERROR_INVALID_PARAMETER);
    DWORD rc = call.run(
        [&] {
            Locks l(k->Lock(), h ? &h->Lock() : nullptr);
            return k->Encrypt(pbData, pdwDataLen, dwBufLen, Final, h.get(), dwFlags);
        },
        NTE_BAD_KEY);
    if (call.threw) return call.exception("Encrypt", NTE_BAD_KEY);
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen) {
    Call call{"CPDecrypt"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPDecrypt: Enter %d bytes\n", pdwDataLen ? int(*pdwDataLen) : 0);
    if (!call.context(hProv)) return FALSE;
    auto k = call.key(hKey);
    if (!k) return FALSE;
    std::shared_ptr<CHash> h;
    if (hHash && !(h = call.hash(hHash))) return FALSE;
    if (!pdwDataLen) return call.fail(ERROR_INVALID_PARAMETER);
    DWORD rc = call.run(
        [&] {
            Locks l(k->Lock(), h ? &h->Lock() : nullptr);
            return k->Decrypt(pbData, pdwDataLen, Final, h.get(), dwFlags);
        },
        NTE_BAD_KEY);
    if (call.threw) return call.exception("decrypt", NTE_BAD_KEY);
    if (rc) return call.error(rc);
    VESK_TRACE(TRC_DFLOW, " CSP: CPDecrypt: Done %d bytes\n", int(*pdwDataLen));
    return TRUE;
}

BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    Call call{"CPCreateHash"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPCreateHash: Enter %s\n", AlgIdName(Algid));
    auto c = call.context(hProv);
    if (!c) return FALSE;
    std::shared_ptr<CKey> k;
    if (hKey && !(k = call.key(hKey))) return FALSE;
    if (!phHash) return call.fail(ERROR_INVALID_PARAMETER);
    auto h = std::make_shared<CHash>(c);
    DWORD rc = call.run(
        [&] {
            std::unique_lock<std::mutex> l;
            if (k) l = std::unique_lock(k->Lock());
            return h->Create(Algid, k.get(), dwFlags);
        },
        NTE_BAD_KEY);
    if (call.threw) return call.exception("create hash!", NTE_BAD_KEY);
    if (rc) return call.error(rc);
    *phHash = adopt_hash(c, std::move(h));
    return call.done();
}

BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    Call call{"CPHashData"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPHashData: Enter %d bytes\n", int(dwDataLen));
    if (!call.context(hProv)) return FALSE;
    auto h = call.hash(hHash);
    if (!h) return FALSE;
    if (dwDataLen == 0) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPHashData: No data\n");
        return call.fail(NTE_BAD_HASH_STATE);
    }
    if (!usable(pbData, dwDataLen)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPHashData: Invalid parameter\n");
        return call.fail(ERROR_INVALID_PARAMETER);
    }
    DWORD rc = call.run(
        [&] {
            Locks l(h->Lock());
            return h->HashData(pbData, dwDataLen, dwFlags);
        },
        NTE_BAD_HASH);
    if (call.threw) return call.exception("hash object", NTE_BAD_HASH);
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    Call call{"CPHashSessionKey"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPHashSessionKey: Enter\n");
    if (!call.context(hProv)) return FALSE;
    auto h = call.hash(hHash);
    if (!h) return FALSE;
    auto k = call.key(hKey);
    if (!k) return FALSE;
    DWORD rc = call.run(
        [&] {
            Locks l(h->Lock(), &k->Lock());
            return h->HashSessionKey(*k, dwFlags);
        },
        NTE_BAD_HASH);
    if (call.threw) return call.exception("hash object", NTE_BAD_HASH);
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags, BYTE* pbSignature,
                DWORD* pdwSigLen) {
    Call call{"CPSignHash"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPSignHash: Enter key %s desc \"%s\" flags %x\n", KeySpecName(dwKeySpec), "",
               dwFlags);
    if (!pdwSigLen) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPSignHash: Invalid parameter (Bad read pdwSigLen)\n");
        return call.fail(ERROR_INVALID_PARAMETER);
    }
    call.zero = pdwSigLen;
    auto c = call.context(hProv);
    if (!c) return FALSE;
    auto h = call.hash(hHash);
    if (!h) return FALSE;
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPSignHash: Bad key spec\n");
        return call.fail(NTE_BAD_ALGID);
    }
    call.zero = nullptr;
    auto k = std::make_shared<CCardKey>(c);
    DWORD rc = call.run(
        [&] { return k->Create(dwKeySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN, 0); },
        NTE_BAD_KEY);
    if (call.threw) return call.exception("Create", NTE_BAD_KEY);
    if (rc) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPSignHash: Locate key error %x\n", rc);
        return call.fail(rc);
    }
    rc = call.run(
        [&] {
            Locks l(h->Lock());
            return h->Sign(*k, dwFlags, pbSignature, pdwSigLen);
        },
        NTE_BAD_HASH);
    if (call.threw) return call.exception("hash object", NTE_BAD_HASH);
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    Call call{"CPDestroyHash"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPDestroyHash: Enter\n");
    if (!call.context(hProv) || !call.hash(hHash)) return FALSE;
    call.run([&] { return DWORD(drop_hash(hHash) ? 0 : NTE_BAD_HASH); }, NTE_BAD_HASH);
    if (call.threw) return call.exception("hash delete", NTE_BAD_HASH);
    return call.done();
}

BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                       HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    Call call{"CPVerifySignature"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPVerifySignature: Enter\n");
    if (!call.context(hProv)) return FALSE;
    auto h = call.hash(hHash);
    if (!h) return FALSE;
    auto k = call.key(hPubKey);
    if (!k) return FALSE;
    DWORD rc = call.run(
        [&] {
            Locks l(h->Lock(), &k->Lock());
            return h->Verify(pbSignature, dwSigLen, *k, szDescription, dwFlags);
        },
        NTE_BAD_HASH);
    if (call.threw) return call.exception("hash object", NTE_BAD_HASH);
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    Call call{"CPGenRandom"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPGenRandom: Enter %d bytes\n", int(dwLen));
    if (!call.context(hProv)) return FALSE;
    if (!usable(pbBuffer, dwLen)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPGenRandom: Invalid buffer\n");
        return call.fail(ERROR_INVALID_PARAMETER);
    }
    DWORD rc = call.run([&] { return globals() ? globals()->GenRandom(pbBuffer, dwLen, true) : DWORD(NTE_FAIL); },
                        NTE_BAD_UID);
    if (call.threw) return call.exception("context GenRandom", NTE_BAD_UID);
    if (rc) return call.error(rc);
    return call.done();
}

BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    Call call{"CPGetUserKey"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPGetUserKey: Enter %s\n", KeySpecName(dwKeySpec));
    auto c = call.context(hProv);
    if (!c) return FALSE;
    if (!phUserKey) return call.fail(ERROR_INVALID_PARAMETER);
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPGetUserKey: Bad key spec\n");
        return call.fail(NTE_BAD_KEY);
    }
    ALG_ID alg = 0;
    auto k = new_key(c, dwKeySpec, &alg);
    DWORD rc = call.run(
        [&] { return k->Create(alg, 0); },
        NTE_BAD_KEY);
    if (call.threw) return call.exception("Create", NTE_BAD_KEY);
    if (rc) return call.error(rc);
    *phUserKey = adopt_key(c, std::move(k));
    return call.done();
}

BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash) {
    Call call{"CPDuplicateHash"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPDuplicateHash: Enter\n");
    auto c = call.context(hProv);
    if (!c) return FALSE;
    auto h = call.hash(hHash);
    if (!h) return FALSE;
    if (pdwReserved) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPDuplicateHash: pdwReserved set!\n");
        return call.fail(ERROR_INVALID_PARAMETER);
    }
    if (!phHash) return call.fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<CHash> copy;
    DWORD rc = call.run(
        [&] {
            Locks l(h->Lock());
            return h->Duplicate(dwFlags, copy);
        },
        NTE_FAIL);
    if (call.threw) return call.exception("duplicate!", NTE_FAIL);
    if (rc) return call.error(rc);
    *phHash = adopt_hash(c, std::move(copy));
    return call.done();
}

BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
    Call call{"CPDuplicateKey"};
    VESK_TRACE(TRC_DFLOW, " CSP: CPDuplicateKey: Enter\n");
    auto c = call.context(hProv);
    if (!c) return FALSE;
    auto k = call.key(hKey);
    if (!k) return FALSE;
    if (pdwReserved) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CPDuplicateKey: pdwReserved set!\n");
        return call.fail(ERROR_INVALID_PARAMETER);
    }
    if (!phKey) return call.fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<CKey> copy;
    DWORD rc = call.run(
        [&] {
            Locks l(k->Lock());
            return k->Duplicate(dwFlags, copy);
        },
        NTE_FAIL);
    if (call.threw) return call.exception("duplicate!", NTE_FAIL);
    if (rc) return call.error(rc);
    *phKey = adopt_key(c, std::move(copy));
    return call.done();
}
