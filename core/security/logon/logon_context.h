#pragma once
// The logon context of one card user: its card number, the PIN it keeps for
// finding the card again, and the credential providers that give the user's
// identities (UPNs of the card certificates, logon rules, PACs), which it
// attaches to a session credential. And the certificate steps the context
// is built from: the card's verified authentication certificates and the
// UPNs in them, and the rules matched against their subjects.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/card/providers/identity_providers.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

using CertList = std::vector<Ref<ICertCertificate>>;

// A context made by the background read lives in the process-wide context
// table under its identifier while references are held: the table's own
// (from Init), one per FindContext, dropped by Close (or Release).
class VESK_EXPORT CContext2 {
public:
    CContext2() = default;
    CContext2(const CContext2&) = delete;
    CContext2& operator=(const CContext2&) = delete;
    ~CContext2();

    std::string identifier;
    std::string card_number;
    // Wiped when replaced and when the context goes.
    SecureBuffer pin;
    std::int32_t cache_status = 0;
    std::string logon_server;
    std::vector<Ref<ICredentialProvider>> providers;
    std::vector<std::shared_ptr<const LogonRule>> rules;
    // A context of the legacy provider: a table of its own; made without
    // the policy values and the machine role, its PACs opened with the card
    // key; reopened with the card key and the cache comparison.
    bool legacy = false;

    // Keeps a copy of the PIN (the old one wiped).
    void SetPin(const char* text);
    void ClearPin() { pin.clear(); }
    // Every provider's attach to the credential; the first failure.
    [[nodiscard]] std::uint32_t AddToCred(ISecCredentials* credentials);
    // Every provider's detach; failures are traced only.
    void RemoveFromCred(ISecCredentials* credentials);
    // A CCredentialProviderRule for every rule that matches; *matched tells
    // whether one did. 0, or a provider's failure.
    [[nodiscard]] std::uint32_t ApplyRules(const CertList& certs, bool* matched);

    // The UPNs and the matching rules of the card's verified certificates,
    // as Init gives them to the context before its PACs (under the same
    // policy and machine role), into `certs` and the providers; nothing
    // enters the table. It tells whom a card names without its PIN in a
    // process that holds no context of the card. 0, or the failure of the
    // certificate list or of a rule.
    [[nodiscard]] std::uint32_t ReadCertIdentities(ISecCredentials* credentials, CertList& certs, bool* upn,
                                                   bool* matched);
    // Builds the context for the card credential and registers it: its
    // certificates, the UPNs and rules on a domain machine, the providers
    // attached to `credentials`. 7003 "User not found" without an identity.
    [[nodiscard]] std::uint32_t Init(ISecCredentials* credentials, const char* number, const char* pin_text);
    // Attaches the providers to another session credential of the same card;
    // 501 "Context cannot be opened using this card" for another number.
    [[nodiscard]] std::uint32_t Open(ISecCredentials* credentials, const char* number, bool with_key);
    // Detaches the providers and drops one reference. Always 0.
    std::uint32_t Close(ISecCredentials* credentials);
    void AddRef();
    // Drops one reference; the last removes the context from the table.
    void Release();
    // The references held, for diagnostics and tests.
    int references();
    // Reads the rules under Software\Qorvel\Holtrane\Rules. Always 0.
    std::uint32_t LoadRules();
    // Reads the users' PACs again (directory, else cache) and brings the
    // providers up to date: a provider whose two names equal a PAC's issuer
    // and subject (without case) is updated with it, other PACs get a new
    // provider. Without `force` nothing happens unless the list holds a PAC
    // the cache lacks; with `with_key` each PAC must open with the
    // credential's "auth" private key (others are skipped). The list is then
    // cached. 0 nothing new, 1 processed, or the failure of the key lookup
    // or of a provider.
    [[nodiscard]] std::uint32_t RefreshPacs(ISecCredentials* credentials, bool with_key, bool force);

private:
    friend CContext2* FindContext(const char* identifier);
    friend CContext2* FindLegacyContext(const char* identifier);
    int refs_ = 1; // under the table lock
};

// The context of the identifier with a reference added, or null.
VESK_EXPORT CContext2* FindContext(const char* identifier);
// The same in the legacy provider's table.
VESK_EXPORT CContext2* FindLegacyContext(const char* identifier);
// Contexts in the table, for diagnostics and tests.
VESK_EXPORT std::size_t ContextCount();

// The credential's authentication certificates "auth", "auth2", ... that
// verify, in order. 501 "No primary certificate found" without "auth", 501
// "Unable to verify primary certificate" (the verification error appended)
// when it does not verify; later certificates that do not verify are
// skipped.
[[nodiscard]] VESK_EXPORT std::uint32_t GetCertList(ISecCredentials* credentials, CertList& out);

// Every UPN otherName of the certificates' subjectAltName becomes an
// identity of the context's one CCredentialProviderUpn (made at the first).
// True when one was added.
VESK_EXPORT bool GetCertUpn(CContext2& context, const CertList& certs);

// True when a certificate's subject has the rule's attribute and the text of
// that attribute after its first '=' is non-empty and equals the rule's
// match text exactly.
VESK_EXPORT bool LogonRuleMatch(const LogonRule& rule, const CertList& certs);

} // namespace vesk
