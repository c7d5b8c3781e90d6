#include "csp/context.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <strings.h>
#include <unistd.h>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "csp/names.h"
#include "csp/pin_dialog.h"
#include "platform/capi/host/certs.h"

namespace vesk::csp {

namespace {

constexpr Guid kCardNamespace = make_guid("BDBAFE6D-949B-4884-8029-98DFA670B991");

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The certificate objects of the credentials whose names begin with one of
// the prefixes, each as a certificate context; an object that fails on the
// way is traced under `who` and skipped. `take` gets the object's name and
// the context (which it does not keep).
template <class F>
void walk_certificates(ISecCredentials* creds, std::initializer_list<const char*> prefixes, const char* who, F&& take) {
    IBase* it = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0, flags = 0;
        if (creds->list_objects(&it, name.put(), type, flags) != 0) break;
        if (type != 3 || !name.c_str()) continue;
        bool wanted = false;
        for (const char* p : prefixes) wanted = wanted || std::strncmp(name.c_str(), p, std::strlen(p)) == 0;
        if (!wanted) continue;
        Ref<IBase> object;
        if (creds->lookup(name.c_str(), 3, object.put()) != 0) {
            VESK_TRACE(TRC_LOGIC, " CSP: %s: Failed to find certificate for %s\n", who, name.c_str());
            continue;
        }
        Ref<ICertCertificate> cert;
        Buffer der;
        std::uint32_t rc = object->query_interface(ICertCertificate::iid, cert.put_void());
        if (!rc) rc = cert->encode(der);
        if (rc) {
            VESK_TRACE(TRC_LOGIC, " CSP: %s: Failed to encode certificate - %x %s\n", who, rc, VeskGetErrorDesc());
            continue;
        }
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data, DWORD(der.size));
        if (!ctx) {
            VESK_TRACE(TRC_LOGIC, " CSP: %s: Failed to load certificate - %x\n", who, vyx::GetLastError());
            continue;
        }
        take(name.c_str(), ctx);
        CertFreeCertificateContext(ctx);
    }
    if (it) it->release();
}

// The certificate's SHA-1 hash as upper-case hex ("" on failure, traced).
std::string fingerprint_hex(PCCERT_CONTEXT ctx, const char* who) {
    BYTE hash[32];
    DWORD n = sizeof hash;
    if (!CertGetCertificateContextProperty(ctx, CERT_HASH_PROP_ID, hash, &n)) {
        VESK_TRACE(TRC_LOGIC, " CSP: %s: Failed fingerprint certificate - %x\n", who, vyx::GetLastError());
        return "";
    }
    Buffer b;
    if (b.assign(hash, n)) return "";
    LibString hex;
    if (VeskBufferToHex(b, hex.put()) || !hex.c_str()) return "";
    std::string s = hex.c_str();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// Which readers held which certificate at the last full scan, by the
// fingerprint's 40 upper-case hex digits; dropped on every card event.
struct FingerprintCache {
    std::mutex lock;
    bool complete = false;
    std::uint64_t generation = 0; // counts the drops
    std::map<std::string, std::set<std::string>> readers;
};
FingerprintCache& fingerprint_cache() {
    static FingerprintCache c;
    return c;
}

std::string upper40(const std::string& s) {
    std::string u = s.substr(0, 40);
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return u;
}

} // namespace

void DropFingerprintCache() {
    FingerprintCache& c = fingerprint_cache();
    std::lock_guard g(c.lock);
    c.complete = false;
    ++c.generation;
    c.readers.clear();
}

bool CalledByCardServer(const std::string& caller) {
    std::size_t slash = caller.rfind('/');
    return caller.substr(slash == std::string::npos ? 0 : slash + 1) == "qocard";
}

ContainerName SplitContainerName(const char* name) {
    ContainerName out;
    std::string s = name ? name : "";
    if (s.rfind("\\\\.\\", 0) == 0) {
        std::string rest = s.substr(4);
        std::size_t slash = rest.find('\\');
        out.reader = rest.substr(0, slash);
        if (slash != std::string::npos) out.container = rest.substr(slash + 1);
    } else {
        out.container = s;
    }
    return out;
}

bool ContainerMatches(const std::string& container, const std::string& fingerprint_hex) {
    if (container.size() < 40 || fingerprint_hex.size() != 40) return false;
    return strncasecmp(container.c_str(), fingerprint_hex.c_str(), 40) == 0;
}

std::string CallerPath() {
    char path[512] = {};
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, std::size_t(n)) : std::string();
}

CContext::CContext(const VTableProvStruc* vtable, const std::string& caller) : caller_(lower(caller)) {
    static std::atomic<std::uint64_t> next{0};
    serial_ = ++next;
    if (vtable) return_window_ = vtable->FuncReturnhWnd;
}

CContext::~CContext() {
    tag_ = 0;
    // The PINs this context cached go with it.
    if (CGlobals* g = globals()) g->ClearOwner(serial_);
    DestroyObjects();
    card_.reset();
    creds_.reset();
    reader_object_.reset();
}

void CContext::DestroyObjects() {
    std::set<std::uintptr_t> keys, hashes;
    {
        std::lock_guard g(lock_);
        keys.swap(keys_);
        hashes.swap(hashes_);
    }
    for (auto h : keys) (void)live_keys().take(h);
    for (auto h : hashes) (void)live_hashes().take(h);
}

HWND CContext::OwnerWindow() const {
    // A window value means nothing here: dialogs go through the logon
    // helper's backend, which owns its own prompt.
    HWND w = 0;
    if (return_window_) return_window_(&w);
    return w;
}

DWORD CContext::Acquire(const char* name, DWORD flags) {
    CGlobals* g = globals();
    if (!g) return NTE_FAIL;
    if (DWORD rc = g->Init()) {
        VESK_TRACE(TRC_LOGIC, " CSP: Acquire failed to initialize (error '%d')\n", int(rc));
        return rc;
    }
    VESK_TRACE(TRC_VERBOSE, " CSP: Acquire initializ CSP\n");
    flags_ = flags;
    VESK_TRACE(TRC_LOGIC, " CSP: CContext:Acquire: Identity: %s Flags: %d\n", name ? name : "", int(flags));
    ContainerName split = SplitContainerName(name);
    reader_ = split.reader;
    container_ = split.container;
    bool renew = false;
    if (flags & CRYPT_VERIFYCONTEXT)
        VESK_TRACE(TRC_LOGIC, " CSP: CContext:Acquire: Flags is set to CRYPT_VERIFYCONTEXT, only using public "
                              "information on card\n");
    if (flags & CRYPT_MACHINE_KEYSET) {
        VESK_TRACE(TRC_LOGIC, " CSP: CContext:Acquire: Flags is set to CRYPT_MACHINE_KEYSET, setting renew to TRUE\n");
        renew = true;
    }
    if (reader_.empty() && !container_.empty()) {
        std::string found;
        if (FindReader(container_, found)) {
            VESK_TRACE(TRC_LOGIC, " CSP: CContext:Acquire: FindReader return error.\n");
            return NTE_BAD_KEYSET;
        }
        if (found.empty()) {
            VESK_TRACE(TRC_LOGIC, " CSP: CContext:Acquire: Got any empty reader name from FindReader.\n");
            return NTE_BAD_KEYSET;
        }
        reader_ = found;
    }
    if (reader_.empty()) {
        if (flags & CRYPT_SILENT)
            return VeskReportError(NTE_SILENT_CONTEXT, "Can't select reader in silent context");
        if ((flags & CRYPT_VERIFYCONTEXT) != 0)
            return VeskReportError(NTE_FAIL, "Can't select reader in verify context");
        char* chosen = nullptr;
        if (g->SelectReader(caller_.c_str(), std::uint32_t(OwnerWindow()), &chosen) || !chosen) {
            if (chosen) VeskStringFree(chosen);
            return NTE_BAD_KEYSET;
        }
        reader_ = chosen;
        VeskStringFree(chosen);
    }
    return OpenCard(renew);
}

DWORD CContext::FindReader(const std::string& container, std::string& reader) {
    // A certificate that one reader alone held at the last full scan, with
    // no card event since, is answered without opening every card.
    if (container.size() >= 40) {
        FingerprintCache& cache = fingerprint_cache();
        std::lock_guard g(cache.lock);
        auto it = cache.readers.find(upper40(container));
        if (cache.complete && it != cache.readers.end() && it->second.size() == 1) {
            reader = *it->second.begin();
            VESK_TRACE(TRC_DFLOW, " CSP: CContext:FindReader: Found right certifiacte\n");
            return 0;
        }
    }
    std::map<std::string, std::set<std::string>> seen;
    std::uint64_t generation = 0;
    {
        std::lock_guard g(fingerprint_cache().lock);
        generation = fingerprint_cache().generation;
    }
    std::uint16_t count = 0;
    if (VeskReaderCount(&count)) return NTE_FAIL;
    VESK_TRACE(TRC_LOGIC, " CSP: Number of readers are: %d\n", int(count));
    reader.clear();
    IBase* it = nullptr;
    DWORD result = 0;
    for (;;) {
        LibString name;
        std::uint32_t type = 0;
        if (VeskListReaders(&it, &type, name.put()) != 0 || !name.c_str()) break;
        Ref<ICardReader> r;
        if (VeskOpenReader(name.c_str(), r.put())) continue;
        std::uint32_t present = 0;
        if (r->card_present(present) || !present) continue;
        Ref<ICardCard> card;
        if (std::uint32_t rc = r->open_card(card.put())) {
            VESK_TRACE(TRC_LOGIC, " CSP: Reader %s failed to open card - %s (%d)\n", name.c_str(), VeskGetErrorDesc(),
                       int(rc));
            continue;
        }
        VESK_TRACE(TRC_LOGIC, " CSP: Card in reader %s opened\n", name.c_str());
        Ref<ISecCredentials> creds;
        if (std::uint32_t rc = card->identify(creds.put())) {
            VESK_TRACE(TRC_LOGIC, " CSP: Card identify error for reader %s - %d\n", name.c_str(), int(rc));
            continue;
        }
        if (!creds) {
            VESK_TRACE(TRC_INFO, " CSP: FindReader didn't find any credentials\n");
            result = NTE_FAIL;
            break;
        }
        bool match = false;
        walk_certificates(creds.get(), {"auth", "sign"}, "CContext:FindReader", [&](const char*, PCCERT_CONTEXT c) {
            std::string hex = fingerprint_hex(c, "CContext:FindReader");
            if (!hex.empty()) seen[hex].insert(name.c_str());
            if (!hex.empty() && ContainerMatches(container, hex)) match = true;
        });
        if (match) {
            VESK_TRACE(TRC_DFLOW, " CSP: CContext:FindReader: Found right certifiacte\n");
            reader = name.c_str();
        }
    }
    if (it) it->release();
    if (result) {
        reader.clear();
        return result;
    }
    FingerprintCache& cache = fingerprint_cache();
    std::lock_guard g(cache.lock);
    // A card event during the scan: what it saw may be stale already.
    if (cache.generation != generation) return result;
    cache.readers = std::move(seen);
    cache.complete = true;
    return result;
}

DWORD CContext::OpenCard(bool renew) {
    VESK_TRACE(TRC_LOGIC, " CSP: CContext:OpenCard: Opening card in reader '%s'. Re-new Cred: %s\n", reader_.c_str(),
               renew ? "YES" : "NO");
    if (renew) {
        creds_.reset();
        card_.reset();
        if (VeskRefreshReaders(1)) return SCARD_E_NO_SMARTCARD;
    }
    if (creds_) return 0;
    if (!reader_object_) {
        VESK_TRACE(TRC_LOGIC, " CSP: CContext:OpenCard: Opening reader '%s'\n", reader_.c_str());
        if (std::uint32_t rc = VeskOpenReader(reader_.c_str(), reader_object_.put())) {
            VESK_TRACE(TRC_LOGIC,
                       " CSP: CContext:OpenCard: Failed to open reader '%s' - open_reader() returned %d - %s\n",
                       reader_.c_str(), int(rc), VeskGetErrorDesc());
            reader_object_.reset();
            return NTE_BAD_KEYSET;
        }
    }
    std::uint32_t present = 0;
    if (reader_object_->card_present(present)) return NTE_BAD_KEYSET;
    if (!present) {
        VESK_TRACE(TRC_LOGIC, " CSP: CContext:OpenCard: No card available in the reader\n");
        return SCARD_E_NO_SMARTCARD;
    }
    card_.reset();
    creds_.reset();
    if (std::uint32_t rc = reader_object_->open_card(card_.put())) {
        VESK_TRACE(TRC_FATAL, " CSP: CContext:OpenCard: Failed to open card - %d - %s\n", int(rc), VeskGetErrorDesc());
        card_.reset();
        return NTE_BAD_KEYSET;
    }
    std::uint32_t rc = card_->identify(creds_.put());
    LibString number;
    if (!rc && !creds_) rc = NTE_FAIL;
    if (!rc) rc = card_->get_card_number(number.put());
    if (rc) {
        VESK_TRACE(TRC_FATAL, " CSP: CContext:OpenCard: Failed to identify card - %d - %s\n", int(rc),
                   VeskGetErrorDesc());
        creds_.reset();
        card_.reset();
        return NTE_BAD_KEYSET;
    }
    card_guid_ = CreateNameUuid(kCardNamespace, number.c_str() ? number.c_str() : "");
    VESK_TRACE(TRC_LOGIC, " CSP: CContext:OpenCard: Card opened and credentials obtained\n");
    return 0;
}

DWORD CContext::CheckCard() {
    if (!card_) {
        VESK_TRACE(TRC_INFO, " CSP: CContext:CheckCard: No card!\n");
        return NTE_FAIL;
    }
    if (!creds_) {
        VESK_TRACE(TRC_INFO, " CSP: CContext:CheckCard: No credentials\n");
        return NTE_FAIL;
    }
    std::uint32_t present = 0;
    CGlobals* g = globals();
    if (std::uint32_t rc = card_->present(present)) {
        VESK_TRACE(TRC_INFO, " CSP: CContext:CheckCard: No card <%x>!\n", rc);
        if (g) g->ClearPins(reader_.c_str());
        return NTE_FAIL;
    }
    if (!present) {
        VESK_TRACE(TRC_INFO, " CSP: CContext:CheckCard: No card!\n");
        if (g) g->ClearPins(reader_.c_str());
        return SCARD_E_NO_SMARTCARD;
    }
    return 0;
}

bool CContext::CheckLoaded(const char* module) const {
    VESK_TRACE(TRC_LOGIC, " CSP: CContext:CheckLoaded: Caller = %s, Checking = %s\n",
               caller_.empty() ? "<not set>" : caller_.c_str(), module ? module : "");
    bool yes = !caller_.empty() && module && *module && caller_.find(lower(module)) != std::string::npos;
    VESK_TRACE(TRC_LOGIC, yes ? " CSP: CContext:CheckLoaded: Returning true\n"
                              : " CSP: CContext:CheckLoaded: Returning false\n");
    return yes;
}

DWORD CContext::GetContainers(bool first, std::string& name, bool take) {
    if (!creds_) {
        VESK_TRACE(TRC_INFO, " CSP: CContext:GetContainers: No credentials\n");
        return NTE_FAIL;
    }
    if (first) {
        pending_.clear();
        walk_certificates(creds_.get(), {"auth", "sign"}, "CContext:GetContainers", [&](const char*, PCCERT_CONTEXT c) {
            std::string hex = fingerprint_hex(c, "CContext:GetContainers");
            if (!hex.empty()) pending_.push_back(hex);
        });
    }
    if (pending_.empty()) return NTE_FAIL;
    name = pending_.front();
    if (take) pending_.pop_front();
    return 0;
}

DWORD CContext::GetContainerName(std::string& name) {
    if (!container_.empty()) {
        name = container_;
        return 0;
    }
    return GetContainers(true, name);
}

bool SkipSignCertificates() {
    VESK_TRACE(TRC_INFO, "Check if we should skip sign certificates... (SkipSignCertificates)\n");
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, "Brovanta", "Kelvaro", nullptr, 0) != 0) {
        VESK_TRACE(TRC_ERROR, "Unable to open registry to check SkipSignCertificates...\n");
        return false;
    }
    vyx::CfgKeyPtr holder(key);
    std::uint32_t value = 0, size = sizeof value;
    if (vyx::CfgGetValue(key, "SkipSignCertificates", vyx::CfgTypeDword, 0, &value, &size) != 0) {
        VESK_TRACE(TRC_ERROR, "Unable to find SkipSignCertificates in registry...\n");
        return false;
    }
    VESK_TRACE(TRC_INFO, "Found SkipSignCertificates, check value...\n");
    VESK_TRACE(TRC_INFO, value == 1 ? "SkipSignCertificates is set in registry...\n"
                                    : "SkipSignCertificates is is not '1' in registry...\n");
    return value == 1;
}

DWORD CContext::GetUserCert(ALG_ID alg, Buffer& out) {
    VESK_TRACE(TRC_DFLOW, " CSP: CContext:GetUserCert: %s\n", AlgIdName(alg));
    if (DWORD rc = CheckCard()) return rc;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) return NTE_FAIL;
    const char* prefix = alg == CALG_RSA_KEYX ? "auth" : alg == CALG_RSA_SIGN ? "sign" : nullptr;
    int added = 0;
    if (prefix)
        walk_certificates(creds_.get(), {prefix}, "CContext:GetUserCert", [&](const char* name, PCCERT_CONTEXT c) {
            if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, c->pbCertEncoded, c->cbCertEncoded,
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr))
                ++added;
            else
                VESK_TRACE(TRC_INFO, " CSP: CContext:GetUserCert: Can not add %s\n", name);
        });
    auto give_up = [&] {
        VESK_TRACE(TRC_LOGIC, " CSP: CContext:GetUserCert: No cert found\n");
        CertCloseStore(store, 0);
        return NTE_FAIL;
    };
    if (!added) return give_up();
    PCCERT_CONTEXT chosen = nullptr;
    if (!container_.empty()) {
        Buffer hash;
        if (VeskBufferFromHex(container_.c_str(), hash)) {
            CertCloseStore(store, 0);
            return NTE_FAIL;
        }
        CRYPT_HASH_BLOB blob{DWORD(hash.size), hash.data};
        chosen = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
        if (chosen) VESK_TRACE(TRC_LOGIC, " CSP: CContext:GetUserCert: Identified cert found\n");
    }
    if (!chosen) {
        char* oid = const_cast<char*>(kSmartCardLogonOid);
        CERT_ENHKEY_USAGE usage{1, &oid};
        chosen = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ENHKEY_USAGE, &usage, nullptr);
        if (chosen) VESK_TRACE(TRC_LOGIC, " CSP: CContext:GetUserCert: Smart card logon cert found\n");
    }
    if (!chosen) {
        chosen = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
        if (!chosen) return give_up();
        VESK_TRACE(TRC_LOGIC, " CSP: CContext:GetUserCert: Cert found\n");
    }
    DWORD rc = out.assign(chosen->pbCertEncoded, chosen->cbCertEncoded) ? DWORD(NTE_NO_MEMORY) : 0u;
    CertFreeCertificateContext(chosen);
    CertCloseStore(store, 1);
    return rc;
}

HCERTSTORE CContext::GetUserCertStore() {
    const bool skip = SkipSignCertificates();
    if (!creds_) {
        VESK_TRACE(TRC_INFO, " CSP: CContext:GetUserCertStore: No credentials\n");
        return nullptr;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) {
        VESK_TRACE(TRC_ERROR, " CSP: CContext:GetUserCertStore: Failed to create store - %x\n", vyx::GetLastError());
        return nullptr;
    }
    std::u16string provider(kProviderName, kProviderName + std::strlen(kProviderName));
    walk_certificates(creds_.get(), {"auth", "sign"}, "CContext:GetUserCertStore", [&](const char* name,
                                                                                     PCCERT_CONTEXT c) {
        const bool sign = std::strncmp(name, "sign", 4) == 0;
        if (sign && skip) {
            VESK_TRACE(TRC_INFO, "Skipping sign certificate (SkipSignCertificates is enabled)...\n");
            return;
        }
        std::string hex = fingerprint_hex(c, "CContext:GetUserCertStore");
        if (hex.empty()) return;
        std::u16string container(hex.begin(), hex.end());
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        info.pwszProvName = provider.data();
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = sign ? AT_SIGNATURE : AT_KEYEXCHANGE;
        VESK_TRACE(TRC_INFO, " CSP::GetUserCertStore()  CSP NAME: %s\n", kProviderName);
        if (!CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
            VESK_TRACE(TRC_ERROR, " CSP:  GetUserCertStore failed to set certificate property - %x\n",
                       vyx::GetLastError());
        if (!CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            VESK_TRACE(TRC_ERROR, " CSP:  GetUserCertStore failed to add certificate to store - %x\n",
                       vyx::GetLastError());
    });
    return store;
}

HCERTSTORE CContext::GetRootCertStore() {
    VESK_TRACE(TRC_DFLOW, " CSP: CContext:GetRootCertStore:\n");
    if (!creds_) {
        VESK_TRACE(TRC_INFO, " CSP: CContext:GetRootCertStore: No credentials\n");
        return nullptr;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) {
        VESK_TRACE(TRC_ERROR, " CSP: CContext:GetRootCertStore: Failed to create store - %x\n", vyx::GetLastError());
        return nullptr;
    }
    walk_certificates(creds_.get(), {"ca"}, "CContext:GetRootCertStore", [&](const char*, PCCERT_CONTEXT c) {
        if (!CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            VESK_TRACE(TRC_ERROR, " CSP: CContext:GetRootCertStore: Failed to add certificate to store - %x\n",
                       vyx::GetLastError());
    });
    return store;
}

void CContext::SetPin(int pin, const SecureBuffer* value) {
    if (CGlobals* g = globals()) g->SetPin(pin, value, reader_.c_str(), serial_);
}

CardIdentity CContext::Identity() const {
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08X-%04X-%04X-%02X%02X", unsigned(card_guid_.data1), unsigned(card_guid_.data2),
                  unsigned(card_guid_.data3), unsigned(card_guid_.data4[0]), unsigned(card_guid_.data4[1]));
    std::string card = guid;
    for (int i = 2; i < 8; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", unsigned(card_guid_.data4[i]));
        card += b;
    }
    return CardIdentity{reader_, card};
}

DWORD CContext::SubmitPin(int reference, const SecureBuffer& pin) {
    VESK_TRACE(TRC_LOGIC, " CSP: SubmitPin: SubmitPin %d!\n", reference);
    if (!card_) return SCARD_E_NO_SMARTCARD;
    std::uint16_t remain = 0;
    if (card_->pin_remain(std::uint8_t(reference), remain)) return SCARD_E_NO_SMARTCARD;
    if (remain == 0) {
        VESK_TRACE(TRC_LOGIC, " CSP: SubmitPin: Card blocked!\n");
        if (!(flags_ & CRYPT_SILENT)) ShowCardMessage(8);
        return SCARD_W_CHV_BLOCKED;
    }
    // The card takes UTF-8; a PIN of ASCII needs no conversion (and leaves
    // no copy outside the zeroising buffers).
    SecureBuffer text;
    if (std::any_of(pin.begin(), pin.end(), [](BYTE b) { return b >= 0x80; })) {
        std::optional<std::string> utf8 =
            vyx::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(pin.data()), pin.size()));
        if (!utf8) return NTE_FAIL;
        text.assign(reinterpret_cast<const BYTE*>(utf8->data()), utf8->size());
        secure_wipe(utf8->data(), utf8->size());
    } else {
        text = pin;
    }
    text.append("", 1);
    const std::uint32_t rc = card_->verify_pin(reinterpret_cast<const char*>(text.data()), std::uint8_t(reference));
    text.clear();
    CGlobals* g = globals();
    switch (rc) {
    case 0:
        return 0;
    case E_CARD_NO_CARD:
        VESK_TRACE(TRC_VERBOSE, " CSP: SubmitPin, Error(Card_E_CARD_NO_CARD)\n");
        if (g) g->ClearPins(reader_.c_str());
        return SCARD_E_NO_SMARTCARD;
    case E_CARD_WRONG_AUTHPIN:
    case E_CARD_WRONG_SIGNPIN:
        VESK_TRACE(TRC_VERBOSE, " CSP: SubmitPin, Error(Card_E_WRONG_PIN)\n");
        if (g) g->ClearPins(reader_.c_str());
        return SCARD_W_WRONG_CHV;
    case E_CARD_BLOCKED:
        VESK_TRACE(TRC_VERBOSE, " CSP: SubmitPin, Error(Card_E_BLOCKED)\n");
        if (g) g->ClearPins(reader_.c_str());
        return SCARD_W_CHV_BLOCKED;
    case E_CARD_FULL:
        VESK_TRACE(TRC_VERBOSE, " CSP: SubmitPin, Error(Card_E_FULL)\n");
        return NTE_TOKEN_KEYSET_STORAGE_FULL;
    default:
        VESK_TRACE(TRC_VERBOSE, " CSP: SubmitPin, Error(%d)\n", int(rc));
        return NTE_FAIL;
    }
}

DWORD CContext::SetProvPin(DWORD param, const SecureBuffer& pin) {
    CGlobals* g = globals();
    if (!g) return NTE_FAIL;
    if (param == PP_KEYEXCHANGE_PIN) {
        if (DWORD rc = SubmitPin(1, pin)) {
            VESK_TRACE(TRC_VERBOSE, " CSP: CPSetProvParam: SubmitPin returned error %x\n", rc);
            return rc;
        }
        g->SetPin(1, &pin, reader_.c_str(), serial_);
        g->MarkVerified(1, reader_.c_str(), serial_);
        return 0;
    }
    if (param == PP_SIGNATURE_PIN) {
        g->SetPin(2, &pin, reader_.c_str(), serial_);
        return 0;
    }
    return NTE_BAD_TYPE;
}

namespace {
const char* credential_of(ALG_ID alg) {
    return alg == CALG_RSA_KEYX ? "auth" : alg == CALG_RSA_SIGN ? "sign" : nullptr;
}
} // namespace

DWORD CContext::DealWithPin(int reference) {
    std::uint32_t needed = 1;
    if (card_->pin_needed(std::uint8_t(reference), needed)) return NTE_FAIL;
    CGlobals* g = globals();
    SecureBuffer pin;
    bool verified = false;
    if (g && g->GetPin(reference, reader_.c_str(), pin, &verified, serial_) == 0) {
        // A signature PIN serves the one signature it was given for.
        if (reference == 2) g->SetPin(2, nullptr, reader_.c_str(), serial_);
        if (!needed && verified) return 0;
        if (DWORD rc = SubmitPin(reference, pin)) return rc;
        if (reference == 1) g->MarkVerified(1, reader_.c_str(), serial_);
        return 0;
    }
    if (!needed) return 0;
    if (flags_ & CRYPT_SILENT) return NTE_SILENT_CONTEXT;
    if (flags_ & CRYPT_VERIFYCONTEXT) return NTE_FAIL;
    return EnterPin(card_.get(), reference, OwnerWindow());
}

DWORD CContext::GetUserPrivateKey(ALG_ID alg, Ref<IAlgPrivateKey>& out) {
    VESK_TRACE(TRC_DFLOW, " CSP: CContext:GetUserPrivateKey: Enter %s\n", AlgIdName(alg));
    if (DWORD rc = CheckCard()) return rc;
    const char* name = credential_of(alg);
    if (!name) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CContext:GetUserPrivateKey: No key found\n");
        return NTE_FAIL;
    }
    if (DWORD rc = DealWithPin(alg == CALG_RSA_KEYX ? 1 : 2)) return rc;
    Ref<IBase> object;
    if (creds_->lookup(name, 2, object.put()) || !object) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CContext:GetUserPrivateKey: No key found\n");
        return NTE_FAIL;
    }
    out.reset();
    return object->query_interface(IAlgPrivateKey::iid, out.put_void());
}

DWORD CContext::GetUserPublicKey(ALG_ID alg, Ref<IAlgPublicKey>& out) {
    VESK_TRACE(TRC_DFLOW, " CSP: CContext:GetUserPublicKey: Enter %s\n", AlgIdName(alg));
    if (DWORD rc = CheckCard()) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CContext:GetUserPublicKey: No credentials\n");
        return rc;
    }
    const char* name = credential_of(alg);
    Ref<IBase> object;
    out.reset();
    if (name && creds_->lookup(name, 3, object.put()) == 0 && object) {
        Ref<ICertCertificate> cert;
        if (object->query_interface(ICertCertificate::iid, cert.put_void()) || cert->get_public_key(out.put()))
            return NTE_FAIL;
        return 0;
    }
    object.reset();
    if (!name || creds_->lookup(name, 1, object.put()) || !object) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CContext:GetUserPublicKey: No key found\n");
        return NTE_FAIL;
    }
    return object->query_interface(IAlgPublicKey::iid, out.put_void());
}

DWORD CContext::SetUserCert(ALG_ID alg, const BYTE* der, DWORD length) {
    VESK_TRACE(TRC_DFLOW, " CSP: CContext:SetUserCert: Enter %s\n", AlgIdName(alg));
    if (DWORD rc = CheckCard()) return rc;
    const char* name = credential_of(alg);
    if (!name) return NTE_BAD_KEY;
    // Decoded and checked before the card is asked for anything.
    Buffer bytes;
    Ref<ICertCertificate> cert;
    Buffer again;
    if (bytes.assign(der, length) || VeskLoadCertificate(&bytes, cert.put()) || !cert || cert->encode(again) ||
        again.size != bytes.size || std::memcmp(again.data, bytes.data, bytes.size) != 0) {
        VESK_TRACE(TRC_INFO, " CSP: CContext:SetUserCert: Error from load_certificate!\n");
        return NTE_FAIL;
    }
    Ref<IAlgPublicKey> mine, theirs;
    Buffer a, b;
    if (GetUserPublicKey(alg, mine) || cert->get_public_key(theirs.put()) || mine->get_data(a) ||
        theirs->get_data(b) || a.size != b.size || std::memcmp(a.data, b.data, a.size) != 0) {
        VESK_TRACE(TRC_INFO, " CSP: CContext:SetUserCert: The certificate is not the key's\n");
        return NTE_BAD_PUBLIC_KEY;
    }
    // Writing to the card takes the authentication PIN, for either key.
    if (DWORD rc = DealWithPin(1)) return rc;
    if (std::uint32_t rc = card_->add_object(name, 3, cert.get())) {
        ShowError(rc);
        return NTE_FAIL;
    }
    if (std::uint32_t rc = card_->write()) {
        ShowError(rc);
        return NTE_FAIL;
    }
    return 0;
}

void CContext::ShowError(std::uint32_t code) {
    VESK_TRACE(TRC_INFO, " CSP: CContext:ShowError: Error : %d %s!\n", int(code), VeskGetErrorDesc());
    if (flags_ & CRYPT_SILENT) return;
    if (CGlobals* g = globals()) (void)g->DisplayError(code, std::uint32_t(OwnerWindow()));
}

} // namespace vesk::csp
