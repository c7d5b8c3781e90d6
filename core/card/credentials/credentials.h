#pragma once
// Credentials: the container through which the suite hands out the identity
// of a principal (certificates, keys, identities, session objects), with
// named providers that supply further objects on demand.
//
// Objects are keyed by a name and a type: kCredSymmetricKey ... kCredEncryptedDisk.
// The well-known names are "auth", "sign" and names beginning with "ca".
//
// ISecCredentials is called across processes through the sCom descriptor the
// core library registers, so its slot order is a wire contract. `export` and
// `import` are the wire names of export_ and import_.
#include <cstdint>

#include "core/card/card_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"

namespace vesk {

// Object types.
inline constexpr std::uint32_t kCredSymmetricKey = 0;
inline constexpr std::uint32_t kCredPublicKey = 1;
inline constexpr std::uint32_t kCredPrivateKey = 2;
inline constexpr std::uint32_t kCredCertificate = 3;
inline constexpr std::uint32_t kCredIdentity = 5;
inline constexpr std::uint32_t kCredSessionObject = 7; // "session", "card", "clogon:ccp"
inline constexpr std::uint32_t kCredGroup = 9;
inline constexpr std::uint32_t kCredRole = 10;
inline constexpr std::uint32_t kCredEncryptedDisk = 13;

// Principal types and credential types as the creators use them.
inline constexpr std::uint32_t kPrincipalPerson = 1;   // cards, soft EIDs, users, peers
inline constexpr std::uint32_t kPrincipalRegistry = 3; // built from registry entries
inline constexpr std::int32_t kCredentialSoft = 0;     // soft EIDs, registry, logon
inline constexpr std::int32_t kCredentialCard = 1;     // a physical card
inline constexpr std::int32_t kCredentialPeer = 2;     // a peer of the token protocol

class ISecCredentialProvider;

class ISecCredentials : public IBase {
public:
    static constexpr IID iid = make_guid("D1AE3123-4EC8-4197-94C7-A70DA0DF0917");

    virtual std::uint32_t get_id(char** id) = 0;
    virtual std::uint32_t get_type(std::uint32_t& principal_type, std::int32_t& credential_type) = 0;
    // 3 (no text) when neither the container nor a provider has it.
    virtual std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) = 0;
    virtual std::uint32_t list_objects_old(IBase** iterator, char** name, std::uint32_t& type) = 0;
    // The container as a DER credential file; the text is not used.
    virtual std::uint32_t export_(const char* unused, Buffer& out) = 0;
    // Registers every object of a DER credential file, or changes nothing.
    virtual std::uint32_t import_(const Buffer& file) = 0;
    virtual std::uint32_t register_object(const char* name, std::uint32_t type, IBase* object) = 0;
    // The name compares ignoring case here (lookup compares it exactly).
    virtual std::uint32_t unregister_object(const char* name, std::uint32_t type) = 0;
    virtual std::uint32_t register_provider(const char* name, ISecCredentialProvider* provider) = 0;
    virtual std::uint32_t unregister_provider(const char* name) = 0;
    // "*" loads the registry's providers, "multicert" the dated "auth"
    // generations of the registry credentials; otherwise a provider of the
    // class is made and registered under the name.
    virtual std::uint32_t load_provider(const char* name, const char* class_name) = 0;
    virtual std::uint32_t list_providers(IBase** iterator, char** name) = 0;
    virtual std::uint32_t lookup_provider(const char* name, ISecCredentialProvider** out) = 0;
    // Own objects, then every provider's; `flags` is not written.
    virtual std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type, std::uint32_t& flags) = 0;

protected:
    ~ISecCredentials() = default;
};
static_assert(ISecCredentials::iid == kISecCredentialsIid);

// A source of objects for a credentials object. No descriptor: used in the
// process that holds it.
class ISecCredentialProvider : public IBase {
public:
    static constexpr IID iid = make_guid("BBE614F4-5836-4375-8257-487882E45D28");

    // 0 when found.
    virtual std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) = 0;
    virtual std::uint32_t unregister_object(const char* name, std::uint32_t type) = 0;
    // 0 per object, non-zero when there is no more.
    virtual std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type) = 0;
    // Called after a successful external authentication.
    virtual std::uint32_t process_pacs() = 0;

protected:
    ~ISecCredentialProvider() = default;
};

// A data object a card holds for the PKCS#11 module: which PIN owns it
// (1 authentication, 2 signature), its private and modifiable flags, its
// application, a second byte string and its value. Getters hand out copies
// for the caller to free, flags as 0 or 1; setters keep copies. No
// descriptor: used in the process that holds it.
class ISecDataObject : public IBase {
public:
    static constexpr IID iid = make_guid("9D781DEF-43F9-44DE-A64B-D04C360A7396");

    virtual std::uint32_t get_pin_number(std::uint16_t& pin) = 0;
    virtual std::uint32_t set_pin_number(std::uint16_t pin) = 0;
    virtual std::uint32_t get_private(std::uint8_t& value) = 0;
    virtual std::uint32_t set_private(std::uint8_t value) = 0;
    virtual std::uint32_t get_modifiable(std::uint8_t& value) = 0;
    virtual std::uint32_t set_modifiable(std::uint8_t value) = 0;
    virtual std::uint32_t get_application(char** text) = 0;
    virtual std::uint32_t set_application(const char* text) = 0;
    virtual std::uint32_t get_extra(Buffer& out) = 0;
    virtual std::uint32_t set_extra(const Buffer& in) = 0;
    virtual std::uint32_t get_value(Buffer& out) = 0;
    virtual std::uint32_t set_value(const Buffer& in) = 0;

protected:
    ~ISecDataObject() = default;
};

// The handler a remote private key passes its private-key operations to.
// Only its first slot is fixed: (key name, input, output).
class ISecRemoteKeyHandler : public IBase {
public:
    static constexpr IID iid = make_guid("2A03E5F5-FD51-46E3-AAFC-CE44276E0CEC");

    virtual std::uint32_t private_operation(const char* key_name, const Buffer& input, Buffer& output) = 0;

protected:
    ~ISecRemoteKeyHandler() = default;
};

// What an imported credential file makes of a private key: its name and
// algorithm, its public key from the certificate of the same name, and its
// private-key operations through a handler. In-process only.
class ISecRemotePrivateKey : public IBase {
public:
    static constexpr IID iid = make_guid("EE422F0B-65FA-43DA-8D8C-FEBDF9764B00");

    // Takes a reference on the new handler (null allowed), drops the old one.
    virtual std::uint32_t set_handler(ISecRemoteKeyHandler* handler) = 0;

protected:
    ~ISecRemotePrivateKey() = default;
};

// Makes the provider of class "qo.credential.provider" for a credentials
// object. Set by the group and role provider; without one the class answers
// 507.
using QoCredentialProviderFactory = std::uint32_t (*)(ISecCredentials* owner, ISecCredentialProvider** out);
VESK_EXPORT void set_qo_credential_provider_factory(QoCredentialProviderFactory factory) noexcept;

// Tells sCom's proxies which C++ interface each card and credentials
// identifier is, so that sanitizer builds see a proper dynamic type behind a
// proxy. Inline: the binding must use the calling module's type information.
inline void bind_card_proxy_types() {
    scom_bind_interface<ICardCardServer>();
    scom_bind_interface<ICardCallback>();
    scom_bind_interface<ICardReader>();
    scom_bind_interface<ICardCard>();
    scom_bind_interface<ISecCredentialExternalAuth>();
    scom_bind_interface<ISecCredentials>();
}

} // namespace vesk

extern "C" {
// A new, empty credentials object with one reference.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateCredentials(const char* principal_id, std::uint32_t principal_type,
                                                              std::int32_t credential_type, vesk::ISecCredentials** out);
}
