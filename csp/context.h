#pragma once
// A CryptoAPI context of the CSP: one caller bound to one card in one
// reader. Container names: "\\.\reader[\container]", a certificate's SHA-1
// fingerprint (40 hex digits, case ignored, anything after them ignored),
// or empty (the user picks the reader).
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/card/card_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "csp/objects.h"
#include "platform/capi/host/certs.h"

namespace vesk::csp {

struct ContainerName {
    std::string reader;
    std::string container;
};
// Splits a container name given at acquisition.
ContainerName SplitContainerName(const char* name);
// Whether a container names the certificate with this hex fingerprint.
bool ContainerMatches(const std::string& container, const std::string& fingerprint_hex);

class CContext {
public:
    CContext(const VTableProvStruc* vtable, const std::string& caller);
    virtual ~CContext();
    CContext(const CContext&) = delete;
    CContext& operator=(const CContext&) = delete;

    bool IsValid() const { return tag_ == kContextTag; }
    std::mutex& Lock() { return lock_; }

    [[nodiscard]] DWORD Acquire(const char* name, DWORD flags);
    [[nodiscard]] DWORD FindReader(const std::string& container, std::string& reader);
    [[nodiscard]] DWORD OpenCard(bool renew);
    [[nodiscard]] DWORD CheckCard();
    bool CheckLoaded(const char* module) const;
    // The next container name (the enumeration restarts with `first`);
    // without `take` the name stays the next one.
    [[nodiscard]] DWORD GetContainers(bool first, std::string& name, bool take = true);
    [[nodiscard]] DWORD GetContainerName(std::string& name);
    // The DER certificate of the card key of an algorithm (CALG_RSA_KEYX:
    // "auth", CALG_RSA_SIGN: "sign"): the container's, else the first with
    // the smart-card logon usage, else the first.
    [[nodiscard]] DWORD GetUserCert(ALG_ID alg, Buffer& out);
    // Memory stores of the host that the caller closes (null: no card, or
    // no store could be made): the key certificates, each bound to this
    // provider and its container, and the card's "ca" certificates.
    HCERTSTORE GetUserCertStore();
    HCERTSTORE GetRootCertStore();
    // Clears (value null) or sets a cached PIN of this context (and its
    // reader); nothing is sent to the card.
    void SetPin(int pin, const SecureBuffer* value);
    // Sends a PIN (1 authentication, 2 signature) to the card: 0 when it
    // was accepted; SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED (a blocked PIN
    // is not sent), SCARD_E_NO_SMARTCARD, NTE_TOKEN_KEYSET_STORAGE_FULL or
    // NTE_FAIL. A refused PIN takes the reader's cached PINs with it.
    [[nodiscard]] DWORD SubmitPin(int reference, const SecureBuffer& pin);
    // PP_KEYEXCHANGE_PIN: verified on the card, then cached as verified;
    // PP_SIGNATURE_PIN: cached for the next signature only.
    [[nodiscard]] DWORD SetProvPin(DWORD param, const SecureBuffer& pin);
    // The card's private key of CALG_RSA_KEYX ("auth", PIN 1) or
    // CALG_RSA_SIGN ("sign", PIN 2) once its PIN is dealt with: a cached
    // PIN is submitted when the card wants one or it was not verified yet
    // (a cached signature PIN is used up by this); with none cached the
    // user is asked, unless the context is silent (NTE_SILENT_CONTEXT) or
    // a verify context (NTE_FAIL).
    [[nodiscard]] DWORD GetUserPrivateKey(ALG_ID alg, Ref<IAlgPrivateKey>& out);
    // The key's public half: from its certificate, else the public key object.
    [[nodiscard]] DWORD GetUserPublicKey(ALG_ID alg, Ref<IAlgPublicKey>& out);
    // Writes a certificate for the key to the card (after PIN 1): only a
    // certificate that decodes from exactly these bytes and carries the
    // card key's public key.
    [[nodiscard]] DWORD SetUserCert(ALG_ID alg, const BYTE* der, DWORD length);
    // Shows a card error to the user unless the context is silent.
    void ShowError(std::uint32_t code);
    // Which card the context's decryptions belong to.
    CardIdentity Identity() const;
    // This context's own number: the owner of the PINs it caches.
    std::uint64_t Serial() const { return serial_; }

    // The context's keys and hashes, by handle (under Lock()).
    std::set<std::uintptr_t>& Keys() { return keys_; }
    std::set<std::uintptr_t>& Hashes() { return hashes_; }

    DWORD Flags() const { return flags_; }
    const std::string& Reader() const { return reader_; }
    const std::string& Container() const { return container_; }
    const std::string& Caller() const { return caller_; }
    const Guid& CardGuid() const { return card_guid_; }
    ICardCard* Card() const { return card_.get(); }
    ISecCredentials* Credentials() const { return creds_.get(); }
    // The window the caller wants dialogs owned by (0: none).
    HWND OwnerWindow() const;

    // Destroys the keys and hashes still registered (the release of the
    // context, and the unload).
    void DestroyObjects();

private:
    [[nodiscard]] DWORD DealWithPin(int reference);

    std::uint32_t tag_ = kContextTag;
    std::uint64_t serial_ = 0;
    std::mutex lock_;
    std::set<std::uintptr_t> keys_;
    std::set<std::uintptr_t> hashes_;
    std::list<std::string> pending_;
    DWORD flags_ = 0;
    std::string reader_;
    std::string container_;
    CRYPT_RETURN_HWND return_window_ = nullptr;
    Ref<ICardReader> reader_object_;
    Ref<ICardCard> card_;
    Ref<ISecCredentials> creds_;
    std::string caller_;
    Guid card_guid_{};
};

// The program file of the calling process.
std::string CallerPath();
// Whether that program is the card server (qocard), which must never reach
// its own cards back through CryptoAPI.
bool CalledByCardServer(const std::string& caller);
inline constexpr const char* kProviderName = "Kelvaro CSP";
// The smart-card logon usage.
inline constexpr const char* kSmartCardLogonOid = "1.3.6.1.4.1.311.20.2.2";
// Whether the machine setting SkipSignCertificates is 1.
bool SkipSignCertificates();

// Forgets which reader held which certificate (any card or reader event).
void DropFingerprintCache();

} // namespace vesk::csp
