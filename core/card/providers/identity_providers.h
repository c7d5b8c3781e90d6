#pragma once
// The identity providers of the logon credentials. When a user logs on with
// a card, the logon providers put into their credentials which accounts the
// card may open:
//   - CCredentialProvider: one PAC's access entries as identities (CIdentity,
//     password kept in the PAC) and encrypted-disk entries (CEncryptedDisk,
//     key kept in the PAC); `update` follows later PACs of the same source;
//   - CCredentialProviderUpn: the card certificates' user principal names
//     (CIdentityUpn, a logon with the card itself);
//   - CCredentialProviderRule: one local account of a logon rule
//     (CIdentityRule, whose password is replaced by a fresh random one each
//     time it is read, by root only).
// Identities (type 5) answer ISecIdentity, which has an sCom descriptor;
// disk entries (type 13) answer ISecEncryptedDisk, in-process only.
//
// No lock: the logon provider that owns a provider serialises its calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/card/providers/access_names.h"
#include "core/card/providers/account_backend.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/pac/pac.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/load/interface_ids.h"

namespace vesk {

// A logon rule as the logon providers load it from their key "Rules": the
// local account it opens (value "Account") and its description (value
// "Description"). Shared, so that it outlives every identity made from it.
struct LogonRule {
    std::string account;
    std::string description;
    // The attribute type (DER contents of its OID, value "Oid") whose text
    // in a certificate subject must read "<type>=<match>" (value "Match").
    Buffer oid{};
    std::string match{};
};

// What the UPN identities give as their password: not an account's
// password, but the sign to the logon component that the identity logs on
// with its card. Ten characters, the same wherever it is recognised.
inline constexpr char kSmartCardMarker[] = "#SMARTCARD";
static_assert(sizeof kSmartCardMarker == 11);

// The rule identities' password alphabet: 64 distinct printable characters
// in an order of their own, none that chpasswd's "account:password" line
// or a shell would read specially. A password is the Base64 grouping of 15
// random bytes over it, cut to 14 characters.
inline constexpr char kRulePasswordAlphabet[] = "Eg?+n$S,l-^pw[jV|rh7C~6sWk>#ax.*T4KRLAHOX8])Y_QJ@cPZd&/y0uF3io(2";
static_assert(sizeof kRulePasswordAlphabet == 65);

class ISecIdentity : public IBase {
public:
    static constexpr IID iid = make_guid("70FCC687-481B-4BF6-B229-EADD081B3080");
    // Every string handed out is a new core-library string.
    virtual std::uint32_t get_display_name(char** out) = 0;
    virtual std::uint32_t get_userid(char** out) = 0;
    virtual std::uint32_t get_password(char** out) = 0;
    virtual std::uint32_t get_old_password(char** out) = 0;
    virtual std::uint32_t get_parameters(char** out) = 0;
    // 503 "Can't change password" for every identity.
    virtual std::uint32_t change_password(char** out) = 0;
    virtual std::uint32_t get_certificate(ICertCertificate** out) = 0;

protected:
    ~ISecIdentity() = default;
};
static_assert(ISecIdentity::iid == kISecIdentityIid);

class ISecEncryptedDisk : public IBase {
public:
    static constexpr IID iid = make_guid("B68F019A-D813-4ACB-BFE8-7A219E26E6C8");
    virtual std::uint32_t get_disk_name(char** out) = 0;
    virtual std::uint32_t get_disk_text(char** out) = 0;
    // A copy of the key; the caller wipes it.
    virtual std::uint32_t get_disk_key(Buffer& out) = 0;
    virtual std::uint32_t get_disk_number(std::uint32_t& out) = 0;

protected:
    ~ISecEncryptedDisk() = default;
};

// The common part of every object the three providers hold. The stale mark
// is used by CCredentialProvider::update.
class CredentialObject : public IBase {
public:
    // The name providers find the object under (the object's own text).
    virtual const char* get_name() = 0;
    // The access type for CIdentity, "AD-SC", "RULE" or "ED".
    virtual const char* get_kind() = 0;
    // kCredIdentity or kCredEncryptedDisk.
    virtual std::uint32_t get_type() = 0;
    // Replaces the PAC the object reads from (nothing for UPN and rule
    // identities).
    virtual std::uint32_t set_pac(IQorvPrivilegeAttributeCertificate* pac) = 0;

    std::uint32_t stale = 0;

protected:
    virtual ~CredentialObject() = default;
};

// The provider operations that the three providers add.
class ICredentialProvider : public ISecCredentialProvider {
public:
    virtual std::uint32_t get_name(char** out) = 0;
    virtual std::uint32_t get_subject(char** out) = 0;
    virtual std::uint32_t update(IQorvPrivilegeAttributeCertificate* pac) = 0;
    // Registers the provider in the credentials under its registration name.
    virtual std::uint32_t attach(ISecCredentials* credentials) = 0;
    virtual std::uint32_t detach(ISecCredentials* credentials) = 0;

protected:
    ~ICredentialProvider() = default;
};

// What the three providers share: the ordered object list and its lookup
// and listing.
class VESK_EXPORT CredentialProviderBase : public ICredentialProvider, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecCredentialProvider>(this, id, out);
    }
    // The first object with the name (exact) and the type.
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override;
    // Always 102 "Not found".
    std::uint32_t unregister_object(const char* name, std::uint32_t type) override;
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type) override;
    std::uint32_t process_pacs() override { return 0; }
    std::uint32_t update(IQorvPrivilegeAttributeCertificate*) override { return 0; }
    std::uint32_t attach(ISecCredentials* credentials) override;
    std::uint32_t detach(ISecCredentials* credentials) override;

    const std::string& registration_name() const noexcept { return registration_; }
    // The objects, in order.
    const std::vector<Ref<CredentialObject>>& objects() const noexcept { return objects_; }

protected:
    explicit CredentialProviderBase(const char* prefix);
    ~CredentialProviderBase() override = default;
    // What a lookup without a match answers.
    virtual std::uint32_t not_found();

    std::vector<Ref<CredentialObject>> objects_;
    const std::string registration_;
};

class VESK_EXPORT CCredentialProvider final : public CredentialProviderBase {
public:
    // One reference in *out: the objects of the PAC's access entries.
    [[nodiscard]] static std::uint32_t create(IQorvPrivilegeAttributeCertificate* pac, const char* name,
                                              CCredentialProvider** out);

    std::uint32_t get_name(char** out) override;
    std::uint32_t get_subject(char** out) override;
    // Keeps the objects that the new PAC still has (same object), drops the
    // others and appends the new ones, in the PAC's order.
    std::uint32_t update(IQorvPrivilegeAttributeCertificate* pac) override;
    std::uint32_t attach(ISecCredentials* credentials) override;
    std::uint32_t detach(ISecCredentials* credentials) override;
    // Opens the PAC's passwords with the attached credentials' "auth"
    // private key.
    std::uint32_t process_pacs() override;

private:
    CCredentialProvider(IQorvPrivilegeAttributeCertificate* pac, const char* name);
    ~CCredentialProvider() override = default;
    std::uint32_t not_found() override;
    // A new object for the access entry (none for "CRTINFO").
    [[nodiscard]] std::uint32_t add_object(const std::string& type, const std::string& name);

    Ref<IQorvPrivilegeAttributeCertificate> pac_;
    const std::string name_;
    std::string subject_;
    Ref<ISecCredentials> attached_;
};

class VESK_EXPORT CCredentialProviderUpn final : public CredentialProviderBase {
public:
    // An empty provider with one reference.
    [[nodiscard]] static std::uint32_t create(CCredentialProviderUpn** out);

    std::uint32_t get_name(char** out) override;
    std::uint32_t get_subject(char** out) override;
    // An identity for the otherName value as stored (one DER UTF8String,
    // short or long length form) and the certificate it came from; a value
    // that is not one, or an empty text, is refused with 504.
    [[nodiscard]] std::uint32_t add_identity(std::span<const std::uint8_t> value, ICertCertificate* cert);

private:
    CCredentialProviderUpn() : CredentialProviderBase("upn_") {}
    ~CCredentialProviderUpn() override = default;
    // 3 without an error text.
    std::uint32_t not_found() override;
};

class VESK_EXPORT CCredentialProviderRule final : public CredentialProviderBase {
public:
    // One identity for the rule. Its passwords go to `accounts`
    // (linux_account_backend() for the machine's accounts); `random` draws
    // them (null: the process's "random" algorithm at each call).
    [[nodiscard]] static std::uint32_t create(std::shared_ptr<const LogonRule> rule,
                                              std::shared_ptr<AccountBackend> accounts, IAlgRandom* random,
                                              CCredentialProviderRule** out);

    std::uint32_t get_name(char** out) override;
    std::uint32_t get_subject(char** out) override;

private:
    CCredentialProviderRule() : CredentialProviderBase("rule_") {}
    ~CCredentialProviderRule() override = default;
};

// The computer name of rule identities: the host name, at most 15
// characters.
VESK_EXPORT std::string computer_name();

// Sets the password of the local account (flags: 0x40 set; 0x2, 0x10, 0x20
// and 0x10000 cleared). 502 with the backend's status in the text.
[[nodiscard]] VESK_EXPORT std::uint32_t UserChangePassword(AccountBackend& accounts, const std::string& account,
                                               const SecureBuffer& password);

} // namespace vesk
