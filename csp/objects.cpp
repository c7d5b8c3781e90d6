#include "csp/objects.h"

#include <cstring>

#include "core/runtime/os/last_error.h"
#include "csp/context.h"
#include "platform/capi/host/crypt.h"

namespace vesk::csp {

namespace {
CGlobals* g_globals = nullptr;
std::recursive_mutex& object_lock() {
    static std::recursive_mutex m;
    return m;
}
DWORD last_or_fail() {
    DWORD e = vyx::GetLastError();
    return e ? e : NTE_FAIL;
}
HCRYPTPROV soft_provider() {
    CGlobals* g = globals();
    return g ? g->Provider() : 0;
}
} // namespace

CGlobals* globals() { return g_globals; }
void set_globals(CGlobals* g) { g_globals = g; }

LiveTable<CContext>& live_contexts() {
    static LiveTable<CContext> t(process_mutex());
    return t;
}
LiveTable<CKey>& live_keys() {
    static LiveTable<CKey> t(object_lock());
    return t;
}
LiveTable<CHash>& live_hashes() {
    static LiveTable<CHash> t(object_lock());
    return t;
}

std::uintptr_t adopt_key(const std::shared_ptr<CContext>& context, std::shared_ptr<CKey> key) {
    std::uintptr_t h = live_keys().add(std::move(key));
    std::lock_guard g(context->Lock());
    context->Keys().insert(h);
    return h;
}

std::uintptr_t adopt_hash(const std::shared_ptr<CContext>& context, std::shared_ptr<CHash> hash) {
    std::uintptr_t h = live_hashes().add(std::move(hash));
    std::lock_guard g(context->Lock());
    context->Hashes().insert(h);
    return h;
}

bool drop_key(std::uintptr_t handle) {
    auto key = live_keys().take(handle);
    if (!key) return false;
    if (auto c = key->Context()) {
        std::lock_guard g(c->Lock());
        c->Keys().erase(handle);
    }
    return true;
}

bool drop_hash(std::uintptr_t handle) {
    auto hash = live_hashes().take(handle);
    if (!hash) return false;
    if (auto c = hash->Context()) {
        std::lock_guard g(c->Lock());
        c->Hashes().erase(handle);
    }
    return true;
}

CKey::CKey(std::shared_ptr<CContext> context) : context_(std::move(context)) {}
CKey::~CKey() { tag_ = 0; }

CSoftKey::~CSoftKey() {
    if (key_) (void)CryptDestroyKey(key_);
}

DWORD CSoftKey::Create(ALG_ID alg, DWORD) {
    alg_ = alg;
    return soft_provider() ? 0 : NTE_BAD_UID;
}

DWORD CSoftKey::Generate(DWORD flags) {
    HCRYPTKEY k = 0;
    if (!CryptGenKey(soft_provider(), alg_, flags, &k)) return last_or_fail();
    if (key_) (void)CryptDestroyKey(key_);
    key_ = k;
    return 0;
}

DWORD CSoftKey::Derive(CHash& base, DWORD flags) {
    HCRYPTKEY k = 0;
    if (!CryptDeriveKey(soft_provider(), alg_, base.SoftHash(), flags, &k)) return last_or_fail();
    if (key_) (void)CryptDestroyKey(key_);
    key_ = k;
    return 0;
}

DWORD CSoftKey::Import(const BYTE* data, DWORD length, CKey* pub, DWORD flags) {
    HCRYPTKEY k = 0;
    if (pub && !pub->SoftKey()) return NTE_BAD_KEY;
    if (!CryptImportKey(soft_provider(), data, length, pub ? pub->SoftKey() : 0, flags, &k)) return last_or_fail();
    if (key_) (void)CryptDestroyKey(key_);
    key_ = k;
    return 0;
}

DWORD CSoftKey::Export(CKey* pub, DWORD blob_type, DWORD flags, BYTE* data, DWORD* length) {
    if (pub && !pub->SoftKey()) return NTE_BAD_KEY;
    if (!CryptExportKey(key_, pub ? pub->SoftKey() : 0, blob_type, flags, data, length)) return last_or_fail();
    return 0;
}

DWORD CSoftKey::Encrypt(BYTE* data, DWORD* length, DWORD buffer, BOOL final, CHash* hash, DWORD flags) {
    if (!CryptEncrypt(key_, hash ? hash->SoftHash() : 0, final, flags, data, length, buffer)) return last_or_fail();
    return 0;
}

DWORD CSoftKey::Decrypt(BYTE* data, DWORD* length, BOOL final, CHash* hash, DWORD flags) {
    if (!CryptDecrypt(key_, hash ? hash->SoftHash() : 0, final, flags, data, length)) return last_or_fail();
    return 0;
}

DWORD CSoftKey::GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    if (!CryptGetKeyParam(key_, param, data, length, flags)) return last_or_fail();
    return 0;
}

DWORD CSoftKey::SetParam(DWORD param, const BYTE* data, DWORD flags) {
    if (!CryptSetKeyParam(key_, param, data, flags)) return last_or_fail();
    return 0;
}

DWORD CSoftKey::Duplicate(DWORD flags, std::shared_ptr<CKey>& out) {
    auto copy = std::make_shared<CSoftKey>(Context());
    copy->alg_ = alg_;
    if (key_ && !CryptDuplicateKey(key_, nullptr, flags, &copy->key_)) return last_or_fail();
    out = std::move(copy);
    return 0;
}

DWORD CCardKey::Create(ALG_ID alg, DWORD) {
    if (alg != CALG_RSA_KEYX && alg != CALG_RSA_SIGN) return NTE_BAD_ALGID;
    alg_ = alg;
    return 0;
}
DWORD CCardKey::Generate(DWORD) { return NTE_NOT_SUPPORTED; }
DWORD CCardKey::Derive(CHash&, DWORD) { return NTE_NOT_SUPPORTED; }
DWORD CCardKey::Import(const BYTE*, DWORD, CKey*, DWORD) { return NTE_NOT_SUPPORTED; }
DWORD CCardKey::Export(CKey*, DWORD, DWORD, BYTE*, DWORD*) { return NTE_NOT_SUPPORTED; }
DWORD CCardKey::Encrypt(BYTE*, DWORD*, DWORD, BOOL, CHash*, DWORD) { return NTE_NOT_SUPPORTED; }
DWORD CCardKey::Decrypt(BYTE*, DWORD*, BOOL, CHash*, DWORD) { return NTE_NOT_SUPPORTED; }
DWORD CCardKey::GetParam(DWORD param, BYTE* data, DWORD* length, DWORD) {
    if (param != KP_ALGID) return NTE_NOT_SUPPORTED;
    if (data && *length < sizeof(ALG_ID)) {
        *length = sizeof(ALG_ID);
        return ERROR_MORE_DATA;
    }
    if (data) std::memcpy(data, &alg_, sizeof alg_);
    *length = sizeof(ALG_ID);
    return 0;
}
DWORD CCardKey::SetParam(DWORD, const BYTE*, DWORD) { return NTE_NOT_SUPPORTED; }
DWORD CCardKey::Duplicate(DWORD, std::shared_ptr<CKey>& out) {
    auto copy = std::make_shared<CCardKey>(Context());
    copy->alg_ = alg_;
    out = std::move(copy);
    return 0;
}

CHash::CHash(std::shared_ptr<CContext> context) : context_(std::move(context)) {}
CHash::~CHash() {
    tag_ = 0;
    if (hash_) (void)CryptDestroyHash(hash_);
}

DWORD CHash::Create(ALG_ID alg, CKey* key, DWORD flags) {
    if (key && !key->SoftKey()) return NTE_BAD_KEY;
    if (!CryptCreateHash(soft_provider(), alg, key ? key->SoftKey() : 0, flags, &hash_)) return last_or_fail();
    return 0;
}

DWORD CHash::HashData(const BYTE* data, DWORD length, DWORD flags) {
    if (!CryptHashData(hash_, data, length, flags)) return last_or_fail();
    return 0;
}

DWORD CHash::HashSessionKey(CKey& key, DWORD flags) {
    if (!key.SoftKey()) return NTE_BAD_KEY;
    if (!CryptHashSessionKey(hash_, key.SoftKey(), flags)) return last_or_fail();
    return 0;
}

DWORD CHash::GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    if (!CryptGetHashParam(hash_, param, data, length, flags)) return last_or_fail();
    return 0;
}

DWORD CHash::SetParam(DWORD param, const BYTE* data, DWORD flags) {
    if (!CryptSetHashParam(hash_, param, data, flags)) return last_or_fail();
    return 0;
}

DWORD CHash::Duplicate(DWORD flags, std::shared_ptr<CHash>& out) {
    auto copy = std::make_shared<CHash>(context_.lock());
    if (!CryptDuplicateHash(hash_, nullptr, flags, &copy->hash_)) return last_or_fail();
    out = std::move(copy);
    return 0;
}

DWORD CHash::Verify(const BYTE* signature, DWORD length, CKey& key, LPCWSTR description, DWORD flags) {
    if (!key.SoftKey()) return NTE_BAD_KEY;
    if (!CryptVerifySignatureW(hash_, signature, length, key.SoftKey(), description, flags)) return last_or_fail();
    return 0;
}

} // namespace vesk::csp
