/*
 * Routes CryptoAPI calls to provider modules and keeps the caller's handles apart from the
 * provider's own. Acquiring a context turns a provider name, or a type's default name, into a
 * machine-hive key, loads the module named there and records the provider's context under a new
 * host handle. Later calls look up their host handles, check that the objects belong to one
 * context, and forward the inner handles to the module's CP entry. Objects the provider creates
 * are recorded in the same shared tables. A context must be acquired before keys and hashes can be
 * made on it, and releasing it drops their handles too.
 */
#include "platform/capi/host/crypt.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <dlfcn.h>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "platform/capi/host/provider.h"

namespace {

using namespace vesk::capi;

// Sets the last error and yields FALSE, so a guard can refuse a call in a single return statement.
// Provider failures mostly do not come through here: the wrappers return FALSE and leave the error
// as the provider set it.
BOOL fail(DWORD code) {
    vyx::SetLastError(code);
    return FALSE;
}

// A loaded provider module: its 25 entries. Modules stay loaded for the
// life of the process, as their state (the CSP's globals) may outlive any
// one context.
struct Module {
// Each entry in VESK_CP_ENTRIES becomes a function pointer named after the exported symbol.
// load_module expands the same list to resolve them, so an entry added to the list is both
// declared and required of modules.
#define VESK_CP_MEMBER(name, ret, args) name##_fn name = nullptr;
    VESK_CP_ENTRIES(VESK_CP_MEMBER)
#undef VESK_CP_MEMBER
};

// One acquired context. The raw module pointer needs no ownership because entries are not removed
// from the module table. Keys and hashes share this record, and comparing the shared pointers is
// how the wrappers tell whether two objects belong to the same context.
struct Prov {
    const Module* mod;
    // The provider's own context handle, passed as the first argument of the CP calls. It stays 0
    // until CPAcquireContext has succeeded, and the record enters the table only after that.
    HCRYPTPROV inner;
    // Also the storage behind pszProvName in the table given to the provider, so it must not be
    // changed while the context exists.
    std::string name;
};
// A provider key together with its context. Holding the context record here lets a call that has
// already looked up the key still reach the module and the inner context handle after the host
// handle is removed.
struct Key {
    std::shared_ptr<Prov> prov;
    HCRYPTKEY inner;
};
// The counterpart of Key for hash objects, with the same hold on the context record.
struct Hash {
    std::shared_ptr<Prov> prov;
    HCRYPTHASH inner;
};

// The handle tables and the loaded modules, all under mutex. Handles are
// numbers from one counter, so a handle of one kind is unknown as another.
// Never destroyed: modules release their contexts as they unload, and may
// unload after this library's exit-time destructors.
struct Tables {
    // Held for table access, not across calls into a provider. It is not recursive, so a thread
    // that holds it must not call find, add or take.
    std::mutex mutex;
    // Keyed by resolved path, so two provider entries whose image paths lead to the same file
    // through links share one Module.
    std::unordered_map<std::string, std::unique_ptr<Module>> modules; // by real path
    std::unordered_map<std::uintptr_t, std::shared_ptr<Prov>> provs;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Key>> keys;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Hash>> hashes;
    // Raised by 0x10 before use, so the first handle given out is 0x10010 and the next 0x10020,
    // whatever their kinds. Handle 0 is therefore free to mean "none" in the optional key and hash
    // arguments.
    std::uintptr_t next = 0x10000;
};
Tables& tables() {
    static Tables* t = new Tables;
    return *t;
}
// The window FuncReturnhWnd hands providers (CryptSetProvParam with no
// context and PP_CLIENT_HWND).
std::atomic<HWND> g_window{0};
constexpr DWORD PP_CLIENT_HWND = 1;

// Looks up a handle and returns a shared reference, or null for an unknown one. The lock ends with
// the lookup, so a slow provider call does not block other threads; the reference keeps the host's
// record allocated meanwhile.
template <class T>
std::shared_ptr<T> find(std::unordered_map<std::uintptr_t, std::shared_ptr<T>>& table, std::uintptr_t h) {
    std::lock_guard lock(tables().mutex);
    auto it = table.find(h);
    return it == table.end() ? nullptr : it->second;
}

// Stores a record under a fresh handle. Taking the number and inserting happen under one lock, so
// two threads cannot receive the same handle.
template <class T>
std::uintptr_t add(std::unordered_map<std::uintptr_t, std::shared_ptr<T>>& table, std::shared_ptr<T> v) {
    std::lock_guard lock(tables().mutex);
    std::uintptr_t h = (tables().next += 0x10);
    table.emplace(h, std::move(v));
    return h;
}

// Removes a handle and passes its record to the caller in one locked step. If two threads release
// the same handle, one gets the record and the other gets null, so the provider is asked to
// destroy the object once.
template <class T>
std::shared_ptr<T> take(std::unordered_map<std::uintptr_t, std::shared_ptr<T>>& table, std::uintptr_t h) {
    std::lock_guard lock(tables().mutex);
    auto it = table.find(h);
    if (it == table.end()) return nullptr;
    auto v = std::move(it->second);
    table.erase(it);
    return v;
}

BOOL verify_image(LPCSTR, const BYTE*) { return TRUE; }
// Given to providers as the FuncReturnhWnd callback. It reports the window current at the time of
// the call, not the one set when the context was acquired, and 0 if none has been set.
void return_window(HWND* window) {
    if (window) *window = g_window.load();
}

// Reads a string value of the machine-hive key at `path` below Software.
bool read_string(const char* path, const char* value, std::string* out) {
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, nullptr, nullptr, path, 0) != vyx::CfgOk) return false;
    vyx::CfgKeyPtr holder(key);
    char buf[4097] = {};
    // One byte less than the buffer, so the zeroed last byte stays as a terminator. With strnlen
    // below, the result is the same whether or not the returned length counts a terminating zero.
    std::uint32_t n = sizeof buf - 1;
    if (vyx::CfgGetValue(key, value, vyx::CfgTypeString, 0, buf, &n) != vyx::CfgOk) return false;
    out->assign(buf, strnlen(buf, n));
    return true;
}

// The module at a trusted path, loaded once; nullptr with the last error set.
const Module* load_module(const std::string& image) {
    if (!vesk::paths::trusted_module_path(image.c_str())) {
        VESK_TRACE(TRC_ERROR, " CAPI: refusing provider module %s\n", image.c_str());
        vyx::SetLastError(NTE_PROV_DLL_NOT_FOUND);
        return nullptr;
    }
    // The resolved path serves both as the table key and as the argument to dlopen. realpath
    // allocates the result, which is copied into a string and freed at once so that the later
    // returns need no cleanup.
    char* real = ::realpath(image.c_str(), nullptr);
    if (!real) {
        vyx::SetLastError(NTE_PROV_DLL_NOT_FOUND);
        return nullptr;
    }
    std::string path = real;
    std::free(real);
    {
        // A scope of its own, so the lock is gone before dlopen. The returned pointer stays good
        // after unlocking because module entries are not erased.
        std::lock_guard lock(tables().mutex);
        if (auto it = tables().modules.find(path); it != tables().modules.end()) return it->second.get();
    }
    // Loaded without the lock: a module's start-up may call the host.
    void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        VESK_TRACE(TRC_ERROR, " CAPI: cannot load %s: %s\n", path.c_str(), ::dlerror());
        vyx::SetLastError(NTE_PROV_DLL_NOT_FOUND);
        return nullptr;
    }
    auto mod = std::make_unique<Module>();
    // Resolution carries on after a missing symbol, so the trace names each absent entry rather
    // than just the first. A module lacking even one is closed and not entered in the table, which
    // lets the wrappers call their entries without null checks.
    bool complete = true;
#define VESK_CP_RESOLVE(name, ret, args)                                        \
    mod->name = reinterpret_cast<name##_fn>(::dlsym(dl, #name));                \
    if (!mod->name) {                                                           \
        VESK_TRACE(TRC_ERROR, " CAPI: %s lacks %s\n", path.c_str(), #name);     \
        complete = false;                                                       \
    }
    VESK_CP_ENTRIES(VESK_CP_RESOLVE)
#undef VESK_CP_RESOLVE
    if (!complete) {
        ::dlclose(dl);
        vyx::SetLastError(NTE_PROVIDER_DLL_FAIL);
        return nullptr;
    }
    // When two threads race, both have opened the same library and resolved the same symbols.
    // emplace keeps the entry already there and the later Module record is discarded, so both
    // callers get the same pointer.
    std::lock_guard lock(tables().mutex);
    // Another thread may have loaded it meanwhile: the first entry stays.
    return tables().modules.emplace(path, std::move(mod)).first->second.get();
}

// Shared by the A and W forms, with strings already in narrow form. It settles the provider name,
// checks the registered type, loads the module and only then asks the provider for a context. On
// failure *phProv is left as it was.
BOOL acquire(HCRYPTPROV* phProv, const char* container, const char* provider, DWORD type, DWORD flags) {
    if (!phProv) return fail(ERROR_INVALID_PARAMETER);
    std::string name;
    // A null or empty provider name selects the default for the type. The type is padded to three
    // digits in the key name, so type 1 reads the "Name" value of the key ending in "Type 001".
    if (provider && *provider) {
        name = provider;
    } else {
        char path[128];
        std::snprintf(path, sizeof path, "%s\\Type %03u", kProviderTypesKey, unsigned(type));
        if (!read_string(path, "Name", &name) || name.empty()) return fail(NTE_PROV_TYPE_NOT_DEF);
    }
    // A name is one key below the provider key, never a path.
    if (name.find('\\') != std::string::npos || name.size() > 255) return fail(NTE_KEYSET_NOT_DEF);
    std::string key_path = std::string(kProviderKey) + "\\" + name;
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, nullptr, nullptr, key_path.c_str(), 0) != vyx::CfgOk) return fail(NTE_KEYSET_NOT_DEF);
    vyx::CfgKeyPtr holder(key);
    // The size passed in limits the read to the four bytes of reg_type.
    std::uint32_t reg_type = 0, n = sizeof reg_type;
    if (vyx::CfgGetValue(key, "Type", vyx::CfgTypeDword, 0, &reg_type, &n) != vyx::CfgOk)
        return fail(NTE_KEYSET_ENTRY_BAD);
    // Checked before the image path is read, so a request with the wrong type does not cause a
    // module to be loaded.
    if (reg_type != type) return fail(NTE_PROV_TYPE_NO_MATCH);
    std::string image;
    if (!read_string(key_path.c_str(), "Image Path", &image) || image.empty()) return fail(NTE_KEYSET_ENTRY_BAD);
    // The key has served its purpose; it is let go before load_module can run the module's
    // start-up code.
    holder.reset();

    const Module* mod = load_module(image);
    if (!mod) return FALSE;
    // Created before the provider call because the call needs a name buffer that outlasts it. If
    // the call fails, or was a key set deletion, the record goes away on return without ever
    // having a handle.
    auto prov = std::make_shared<Prov>(Prov{mod, 0, name});
    VTableProvStruc vt{};
    vt.Version = 3;
    vt.FuncVerifyImage = verify_image;
    vt.FuncReturnhWnd = return_window;
    vt.dwProvType = type;
    // Points into the heap record rather than at the local string, so the pointer holds for as
    // long as the context record does. Moving the shared pointer into the table later does not
    // move the string. The vt structure itself lasts only for this function.
    vt.pszProvName = prov->name.data();
    HCRYPTPROV inner = 0;
    // Cleared so that an old error is not mistaken for the provider's. If the provider fails
    // without setting one, the zero shows it and NTE_FAIL is reported instead.
    vyx::SetLastError(0);
    if (!mod->CPAcquireContext(&inner, container, flags, &vt)) {
        if (vyx::GetLastError() == 0) vyx::SetLastError(NTE_FAIL);
        return FALSE;
    }
    // Deleting a key set leaves no open context, so the caller gets handle 0 and has nothing to
    // release.
    if (flags & CRYPT_DELETEKEYSET) {
        *phProv = 0;
        return TRUE;
    }
    prov->inner = inner;
    *phProv = add(tables().provs, std::move(prov));
    return TRUE;
}

// Converts to UTF-8, with an empty optional when the conversion fails. A null input gives an empty
// string, not a failure, so callers must look at the original pointer to tell null from empty.
std::optional<std::string> narrow(LPCWSTR s) {
    if (!s) return std::string();
    std::u16string_view v(s);
    return vyx::WideToUtf8(v);
}

} // namespace

extern "C" {

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags) {
    return acquire(phProv, szContainer, szProvider, dwProvType, dwFlags);
}

// Null pointers are handed on as null, because a provider may treat a null container differently
// from an empty one. The converted strings are locals that live until acquire returns.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags) {
    auto container = narrow(szContainer);
    auto provider = narrow(szProvider);
    if (!container || !provider) return fail(ERROR_INVALID_PARAMETER);
    return acquire(phProv, szContainer ? container->c_str() : nullptr, szProvider ? provider->c_str() : nullptr,
                   dwProvType, dwFlags);
}

// Nonzero flags are refused before the handle is taken, so the context stays usable in that case.
// Past that point the host handle is gone even if the provider reports a failure.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (dwFlags) return fail(NTE_BAD_FLAGS);
    auto prov = take(tables().provs, hProv);
    if (!prov) return fail(NTE_BAD_UID);
    {
        // The keys and hashes of the context go with it.
        std::lock_guard lock(tables().mutex);
        // Entries are matched by the identity of the context record. The provider gets no separate
        // destroy call for them, just the release of the context below. The local prov keeps the
        // record alive through that release.
        std::erase_if(tables().keys, [&](const auto& e) { return e.second->prov == prov; });
        std::erase_if(tables().hashes, [&](const auto& e) { return e.second->prov == prov; });
    }
    return prov->mod->CPReleaseContext(prov->inner, 0);
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    // The one case that works without a context: it sets a window for the whole process, which
    // providers read through return_window. Any other parameter with handle 0 falls through to
    // NTE_BAD_UID.
    if (hProv == 0 && dwParam == PP_CLIENT_HWND) {
        if (!pbData) return fail(ERROR_INVALID_PARAMETER);
        HWND w = 0;
        // Copied bytewise because a BYTE pointer carries no promise of alignment for HWND. The
        // caller must supply at least sizeof(HWND) bytes.
        std::memcpy(&w, pbData, sizeof w);
        g_window.store(w);
        return TRUE;
    }
    auto prov = find(tables().provs, hProv);
    if (!prov) return fail(NTE_BAD_UID);
    return prov->mod->CPSetProvParam(prov->inner, dwParam, pbData, dwFlags);
}

// Only the length pointer is required here. A null pbData is passed on, leaving its meaning, such
// as a size query, to the provider.
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    auto prov = find(tables().provs, hProv);
    if (!prov) return fail(NTE_BAD_UID);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    return prov->mod->CPGetProvParam(prov->inner, dwParam, pbData, pdwDataLen, dwFlags);
}

// A null buffer is accepted with length 0 and refused with any other length.
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    auto prov = find(tables().provs, hProv);
    if (!prov) return fail(NTE_BAD_UID);
    if (!pbBuffer && dwLen) return fail(ERROR_INVALID_PARAMETER);
    return prov->mod->CPGenRandom(prov->inner, dwLen, pbBuffer);
}

// Gives a key just made by the provider a host handle. Callers check phKey before calling the
// provider; a check made here would come too late and leave an inner key that no host handle
// reaches.
static BOOL new_key(const std::shared_ptr<Prov>& prov, HCRYPTKEY inner, HCRYPTKEY* phKey) {
    *phKey = add(tables().keys, std::make_shared<Key>(Key{prov, inner}));
    return TRUE;
}

// Does for hashes what new_key does for keys, with the same need for the output pointer to be
// checked beforehand.
static BOOL new_hash(const std::shared_ptr<Prov>& prov, HCRYPTHASH inner, HCRYPTHASH* phHash) {
    *phHash = add(tables().hashes, std::make_shared<Hash>(Hash{prov, inner}));
    return TRUE;
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    auto prov = find(tables().provs, hProv);
    if (!prov) return fail(NTE_BAD_UID);
    if (!phKey) return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    if (!prov->mod->CPGenKey(prov->inner, Algid, dwFlags, &inner)) return FALSE;
    return new_key(prov, inner, phKey);
}

BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    auto prov = find(tables().provs, hProv);
    if (!prov) return fail(NTE_BAD_UID);
    auto hash = find(tables().hashes, hBaseData);
    // An inner handle has meaning only within the context that made it, so a hash from another
    // context counts as a bad hash even when its host handle is valid. The same test guards the
    // other calls that combine two objects.
    if (!hash || hash->prov != prov) return fail(NTE_BAD_HASH);
    if (!phKey) return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    if (!prov->mod->CPDeriveKey(prov->inner, Algid, hash->inner, dwFlags, &inner)) return FALSE;
    return new_key(prov, inner, phKey);
}

// Each successful call adds a new host handle, even for the same dwKeySpec, and the caller
// destroys each one separately.
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    auto prov = find(tables().provs, hProv);
    if (!prov) return fail(NTE_BAD_UID);
    if (!phUserKey) return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    if (!prov->mod->CPGetUserKey(prov->inner, dwKeySpec, &inner)) return FALSE;
    return new_key(prov, inner, phUserKey);
}

// The handle is removed before the provider is called, so it cannot be used again even if
// CPDestroyKey fails; a second destroy gives NTE_BAD_KEY.
BOOL CryptDestroyKey(HCRYPTKEY hKey) {
    auto key = take(tables().keys, hKey);
    if (!key) return fail(NTE_BAD_KEY);
    return key->prov->mod->CPDestroyKey(key->prov->inner, key->inner);
}

// The copy is recorded under the same context as the source but has its own handle, so either can
// be destroyed first. The reserved argument must be null.
BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
    auto key = find(tables().keys, hKey);
    if (!key) return fail(NTE_BAD_KEY);
    if (pdwReserved || !phKey) return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    if (!key->prov->mod->CPDuplicateKey(key->prov->inner, key->inner, nullptr, dwFlags, &inner)) return FALSE;
    return new_key(key->prov, inner, phKey);
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto key = find(tables().keys, hKey);
    if (!key) return fail(NTE_BAD_KEY);
    return key->prov->mod->CPSetKeyParam(key->prov->inner, key->inner, dwParam, pbData, dwFlags);
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    auto key = find(tables().keys, hKey);
    if (!key) return fail(NTE_BAD_KEY);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    return key->prov->mod->CPGetKeyParam(key->prov->inner, key->inner, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                    DWORD* pdwDataLen) {
    auto key = find(tables().keys, hKey);
    if (!key) return fail(NTE_BAD_KEY);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY exp = 0;
    // Handle 0 means no wrapping key and reaches the provider as 0. Any other value must be a live
    // key of the same context.
    if (hExpKey) {
        auto k = find(tables().keys, hExpKey);
        if (!k || k->prov != key->prov) return fail(NTE_BAD_KEY);
        exp = k->inner;
    }
    return key->prov->mod->CPExportKey(key->prov->inner, key->inner, exp, dwBlobType, dwFlags, pbData, pdwDataLen);
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey) {
    auto prov = find(tables().provs, hProv);
    if (!prov) return fail(NTE_BAD_UID);
    if (!pbData || !phKey) return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY pub = 0;
    // Optional in the same way as the export key: 0 is passed through, while an unknown or foreign
    // key stops the import before the provider sees the blob.
    if (hPubKey) {
        auto k = find(tables().keys, hPubKey);
        if (!k || k->prov != prov) return fail(NTE_BAD_KEY);
        pub = k->inner;
    }
    HCRYPTKEY inner = 0;
    if (!prov->mod->CPImportKey(prov->inner, pbData, dwDataLen, pub, dwFlags, &inner)) return FALSE;
    return new_key(prov, inner, phKey);
}

// The provider's hash handle for a key operation: 0 for none; false when
// the hash is unknown or of another context.
static bool hash_for(const std::shared_ptr<Key>& key, HCRYPTHASH hHash, HCRYPTHASH* inner) {
    *inner = 0;
    if (!hHash) return true;
    auto hash = find(tables().hashes, hHash);
    if (!hash || hash->prov != key->prov) return false;
    *inner = hash->inner;
    return true;
}

// A null pbData is passed on to the provider, unlike in CryptDecrypt, where it is refused unless
// the length is 0. Handles are checked before pointers, so a bad key is reported first when
// several arguments are wrong.
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen) {
    auto key = find(tables().keys, hKey);
    if (!key) return fail(NTE_BAD_KEY);
    HCRYPTHASH h = 0;
    if (!hash_for(key, hHash, &h)) return fail(NTE_BAD_HASH);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    return key->prov->mod->CPEncrypt(key->prov->inner, key->inner, h, Final, dwFlags, pbData, pdwDataLen, dwBufLen);
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
    auto key = find(tables().keys, hKey);
    if (!key) return fail(NTE_BAD_KEY);
    HCRYPTHASH h = 0;
    if (!hash_for(key, hHash, &h)) return fail(NTE_BAD_HASH);
    if (!pdwDataLen || (!pbData && *pdwDataLen)) return fail(ERROR_INVALID_PARAMETER);
    return key->prov->mod->CPDecrypt(key->prov->inner, key->inner, h, Final, dwFlags, pbData, pdwDataLen);
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    auto prov = find(tables().provs, hProv);
    if (!prov) return fail(NTE_BAD_UID);
    if (!phHash) return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY k = 0;
    // The key matters for keyed hashes; 0 is passed on for the rest, and whether the algorithm
    // needs one is left to the provider.
    if (hKey) {
        auto key = find(tables().keys, hKey);
        if (!key || key->prov != prov) return fail(NTE_BAD_KEY);
        k = key->inner;
    }
    HCRYPTHASH inner = 0;
    if (!prov->mod->CPCreateHash(prov->inner, Algid, k, dwFlags, &inner)) return FALSE;
    return new_hash(prov, inner, phHash);
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    auto hash = find(tables().hashes, hHash);
    if (!hash) return fail(NTE_BAD_HASH);
    if (!pbData && dwDataLen) return fail(ERROR_INVALID_PARAMETER);
    return hash->prov->mod->CPHashData(hash->prov->inner, hash->inner, pbData, dwDataLen, dwFlags);
}

// The key is mandatory here, so handle 0 gives NTE_BAD_KEY instead of being passed through as in
// CryptCreateHash.
BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    auto hash = find(tables().hashes, hHash);
    if (!hash) return fail(NTE_BAD_HASH);
    auto key = find(tables().keys, hKey);
    if (!key || key->prov != hash->prov) return fail(NTE_BAD_KEY);
    return hash->prov->mod->CPHashSessionKey(hash->prov->inner, hash->inner, key->inner, dwFlags);
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    auto hash = find(tables().hashes, hHash);
    if (!hash) return fail(NTE_BAD_HASH);
    return hash->prov->mod->CPSetHashParam(hash->prov->inner, hash->inner, dwParam, pbData, dwFlags);
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    auto hash = find(tables().hashes, hHash);
    if (!hash) return fail(NTE_BAD_HASH);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    return hash->prov->mod->CPGetHashParam(hash->prov->inner, hash->inner, dwParam, pbData, pdwDataLen, dwFlags);
}

// Records the provider's copy under a new handle on the same context, after which the two hashes
// are destroyed independently.
BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash) {
    auto hash = find(tables().hashes, hHash);
    if (!hash) return fail(NTE_BAD_HASH);
    if (pdwReserved || !phHash) return fail(ERROR_INVALID_PARAMETER);
    HCRYPTHASH inner = 0;
    if (!hash->prov->mod->CPDuplicateHash(hash->prov->inner, hash->inner, nullptr, dwFlags, &inner)) return FALSE;
    return new_hash(hash->prov, inner, phHash);
}

// Takes the handle out first, as CryptDestroyKey does, so it is spent whatever the provider
// answers.
BOOL CryptDestroyHash(HCRYPTHASH hHash) {
    auto hash = take(tables().hashes, hHash);
    if (!hash) return fail(NTE_BAD_HASH);
    return hash->prov->mod->CPDestroyHash(hash->prov->inner, hash->inner);
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
    auto hash = find(tables().hashes, hHash);
    if (!hash) return fail(NTE_BAD_HASH);
    if (!pdwSigLen) return fail(ERROR_INVALID_PARAMETER);
    return hash->prov->mod->CPSignHash(hash->prov->inner, hash->inner, dwKeySpec, szDescription, dwFlags,
                                       pbSignature, pdwSigLen);
}

// Widens the description and leaves the rest to the W form. The conversion comes first, so text
// that cannot be converted gives ERROR_INVALID_PARAMETER even when the hash handle is bad too. A
// null description leaves the optional empty and stays null.
BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
    std::optional<std::u16string> wide;
    if (szDescription && !(wide = vyx::Utf8ToWide(szDescription))) return fail(ERROR_INVALID_PARAMETER);
    return CryptSignHashW(hHash, dwKeySpec, wide ? wide->c_str() : nullptr, dwFlags, pbSignature, pdwSigLen);
}

// The hash and the public key must come from the same context, so a signer's key has to be
// imported into the context that holds the hash. A key handle of 0 is not accepted.
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags) {
    auto hash = find(tables().hashes, hHash);
    if (!hash) return fail(NTE_BAD_HASH);
    auto key = find(tables().keys, hPubKey);
    if (!key || key->prov != hash->prov) return fail(NTE_BAD_KEY);
    if (!pbSignature && dwSigLen) return fail(ERROR_INVALID_PARAMETER);
    return hash->prov->mod->CPVerifySignature(hash->prov->inner, hash->inner, pbSignature, dwSigLen, key->inner,
                                              szDescription, dwFlags);
}

BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCSTR szDescription, DWORD dwFlags) {
    std::optional<std::u16string> wide;
    if (szDescription && !(wide = vyx::Utf8ToWide(szDescription))) return fail(ERROR_INVALID_PARAMETER);
    // The widened text is owned by this frame, so its pointer is good for the length of the
    // forwarded call and no longer.
    return CryptVerifySignatureW(hHash, pbSignature, dwSigLen, hPubKey, wide ? wide->c_str() : nullptr, dwFlags);
}

} // extern "C"
