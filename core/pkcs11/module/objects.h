#pragma once
// PKCS#11 objects (private to this folder): attributes whose values are
// stored or computed from a certificate on first read, and the object
// classes the tokens make from the card's credentials and from creation
// templates. Every object enters itself in the module's object table; the
// table holds no reference, so a lookup takes one only from an object whose
// count has not reached zero (try_add_ref).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>
#include <p11-kit/pkcs11x.h>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

namespace vesk::p11 {

class CToken;
class CGlobals;

// The credential object kinds the objects are made from.
inline constexpr std::uint32_t kKindSecretKey = 0;
inline constexpr std::uint32_t kKindPublicKey = 1;
inline constexpr std::uint32_t kKindPrivateKey = 2;
inline constexpr std::uint32_t kKindCertificate = 3;
inline constexpr std::uint32_t kKindDataObject = 14;
inline constexpr std::uint32_t kKindTrustObject = 15;

using Bytes = std::vector<std::uint8_t>;

// One attribute of one object. A stored value is loaded from the start; a
// computed one runs fetch_value on its first read (under the attribute's
// lock, so it is computed once) and keeps the result; a failing fetch stores
// nothing and the next read tries again.
class CAttr : public IBase, public sComBase {
public:
    explicit CAttr(CK_ATTRIBUTE_TYPE type, bool loaded = true) : type_(type), loaded_(loaded) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    CK_ATTRIBUTE_TYPE type() const noexcept { return type_; }
    // The value's length; 0 when it cannot be computed.
    CK_ULONG get_length();
    // A copy of the value.
    [[nodiscard]] CK_RV read(Bytes& out);
    [[nodiscard]] CK_RV set_value(const void* bytes, CK_ULONG length);
    // The template test: the entry's bytes equal the value.
    bool matches(const void* bytes, CK_ULONG length);

protected:
    ~CAttr() override = default;
    [[nodiscard]] virtual CK_RV fetch_value(Bytes&) { return CKR_OK; }
    // Under lock_: loads the value when it is not loaded yet.
    [[nodiscard]] CK_RV load();

    std::mutex lock_; // guards value_ and loaded_
    const CK_ATTRIBUTE_TYPE type_;
    Bytes value_;
    bool loaded_;
};

// Attribute values read out of certificate objects since the module was
// loaded: searches by plain attributes such as CKA_CLASS read none.
[[nodiscard]] VESK_EXPORT std::uint64_t certificate_attribute_reads() noexcept;

// A value computed from a certificate: its DER encoding, subject, issuer,
// serial number (as a DER INTEGER) or subject key identifier.
class CCertAttr final : public CAttr {
public:
    CCertAttr(CK_ATTRIBUTE_TYPE type, ICertCertificate* certificate) : CAttr(type, false), certificate_(certificate) {}

private:
    CK_RV fetch_value(Bytes& out) override;
    sComMember<ICertCertificate> certificate_;
};

class CObj : public IBase {
public:
    std::uint32_t add_ref() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t release() override;
    std::uint32_t query_interface(const IID& id, void** out) override;
    // A reference only while the count has not reached zero.
    bool try_add_ref() noexcept;

    // Sets the kind and label, holds the token and enters the object in the
    // module's object table.
    [[nodiscard]] CK_RV init(const std::string& label, std::uint32_t kind, CToken* token);
    // Replaces the value of an attribute of that type, or appends one.
    [[nodiscard]] CK_RV add_attribute(CK_ATTRIBUTE_TYPE type, const void* bytes, CK_ULONG length);
    // Appends the attribute; CKR_GENERAL_ERROR when the type is there.
    [[nodiscard]] CK_RV add_attribute(sComMember<CAttr> attribute);
    [[nodiscard]] CK_RV add_bool(CK_ATTRIBUTE_TYPE type, bool value);
    [[nodiscard]] CK_RV add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    // The text and one terminating NUL, counted in the length.
    [[nodiscard]] CK_RV add_label(const std::string& text);
    sComMember<CAttr> find_attribute(CK_ATTRIBUTE_TYPE type);
    [[nodiscard]] CK_RV get_buffer_attribute(CK_ATTRIBUTE_TYPE type, Bytes& out);

    // C_GetAttributeValue: every entry is handled; the first error comes
    // after the last entry.
    [[nodiscard]] CK_RV get_attribute_values(CK_ATTRIBUTE* entries, CK_ULONG count);
    // C_SetAttributeValue: checks every entry before it changes any.
    [[nodiscard]] CK_RV set_attribute_values(const CK_ATTRIBUTE* entries, CK_ULONG count);
    bool matches(const CK_ATTRIBUTE& entry);

    bool get_bool_attribute(CK_ATTRIBUTE_TYPE type, bool otherwise);
    bool is_private() { return get_bool_attribute(CKA_PRIVATE, false); }
    bool is_modifiable() { return get_bool_attribute(CKA_MODIFIABLE, true); }

    // Stores the object on the card; only data objects can be stored.
    [[nodiscard]] virtual CK_RV write(ICardCard* card);
    // Whether C_GetAttributeValue withholds the attribute's value.
    virtual bool sensitive(CK_ATTRIBUTE_TYPE) { return false; }
    // The key the operation controls use; null for objects without one.
    virtual sComMember<IAlgKey> get_key() { return nullptr; }

    const std::string& label() const noexcept { return label_; }
    std::uint32_t kind() const noexcept { return kind_; }
    CK_OBJECT_HANDLE handle() const noexcept { return handle_; }
    std::uint16_t pin_number() const noexcept { return pin_number_; }
    void set_pin_number(std::uint16_t pin) noexcept { pin_number_ = pin; }

protected:
    CObj() = default;
    virtual ~CObj();

private:
    std::atomic<std::uint32_t> count_{1};
    sComMember<CToken> token_;
    sComMember<CGlobals> globals_; // the table the handle is in
    std::mutex list_lock_;          // guards attributes_ (appended while built, walked meanwhile)
    std::vector<sComMember<CAttr>> attributes_;
    std::string label_;
    std::uint32_t kind_ = 0;
    std::uint16_t pin_number_ = 1;
    CK_OBJECT_HANDLE handle_ = 0;
};

// The common attributes of the public key objects: key type, flags, the
// key's encoding, modulus, its length in bits and the public exponent.
[[nodiscard]] CK_RV add_rsa_public_attributes(CObj& object, IAlgPublicKey* key);

class CPublicKey final : public CObj {
public:
    [[nodiscard]] CK_RV init_public_key(const std::string& label, CToken* token);
    // The public key the credentials hold under the object's label.
    [[nodiscard]] CK_RV init_from_credential(ISecCredentials* credentials);
    // The public key of the certificate the credentials hold under the name.
    [[nodiscard]] CK_RV init_from_certificate_credential(ISecCredentials* credentials, const std::string& name);

    // The certificate's public key.
    [[nodiscard]] CK_RV init_from_certificate(ICertCertificate* certificate);
    // An RSA key of a caller's template from its modulus and exponent.
    [[nodiscard]] CK_RV init_from_parts();

    sComMember<IAlgKey> get_key() override { return sComMember<IAlgKey>(backing_.get()); }

private:
    sComMember<IAlgPublicKey> backing_;
};

class CPrivateKey final : public CObj {
public:
    [[nodiscard]] CK_RV init_private_key(const std::string& label, CToken* token);
    // The key named key_name in the credentials, with the modulus and
    // exponent of the certificate it belongs to.
    [[nodiscard]] CK_RV init_from_credential(ISecCredentials* credentials, const std::string& key_name,
                                             ICertCertificate* certificate, bool always_authenticate);
    // An RSA key of a caller's template from all its parts.
    [[nodiscard]] CK_RV init_from_parts();
    bool sensitive(CK_ATTRIBUTE_TYPE type) override;
    const std::string& key_name() const noexcept { return key_name_; }
    sComMember<IAlgKey> get_key() override { return sComMember<IAlgKey>(backing_.get()); }

private:
    sComMember<IAlgPrivateKey> backing_;
    std::string key_name_; // the credential's name of the key (the label is the certificate's)
};

class CSecretKey final : public CObj {
public:
    [[nodiscard]] CK_RV init_secret_key(const std::string& label, CToken* token);
    [[nodiscard]] CK_RV init_from_credential(ISecCredentials* credentials);
    bool sensitive(CK_ATTRIBUTE_TYPE type) override;
    sComMember<IAlgKey> get_key() override { return backing_; }

private:
    sComMember<IAlgKey> backing_;
};

class CCertificate final : public CObj {
public:
    [[nodiscard]] CK_RV init_certificate(const std::string& label, CToken* token);
    [[nodiscard]] CK_RV init_from_credential(ISecCredentials* credentials);
    [[nodiscard]] CK_RV init_from_certificate(ICertCertificate* certificate);
    ICertCertificate* certificate() const noexcept { return backing_.get(); }

private:
    sComMember<ICertCertificate> backing_;
};

// The NSS trust object of a trusted certificate: its issuer, serial number
// and hashes, trusted as an issuer for every purpose.
class CTrustObject final : public CObj {
public:
    [[nodiscard]] CK_RV init_trust_object(const std::string& label, CToken* token);
    [[nodiscard]] CK_RV init_from_certificate(ICertCertificate* certificate);

private:
    sComMember<ICertCertificate> backing_;
};

class CDataObject final : public CObj {
public:
    [[nodiscard]] CK_RV init_data_object(const std::string& label, CToken* token);
    [[nodiscard]] CK_RV init_from_credential(ISecCredentials* credentials);
    CK_RV write(ICardCard* card) override;

private:
    sComMember<ISecDataObject> backing_; // set once the card holds the object
};

// Whether a secret key value of n bytes fits the key type (any length for
// types without a rule).
bool SecretKeyLengthFits(CK_KEY_TYPE type, std::size_t n);
// A caller's template before any object is made from it: NULL values with a
// length and a CKA_CLASS of the wrong length are CKR_ARGUMENTS_BAD; key or
// certificate types and booleans of the wrong length, and secret key values
// of the wrong size for their key type, are CKR_ATTRIBUTE_VALUE_INVALID.
[[nodiscard]] CK_RV CheckTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count);

// The display label of certificates: "Authentication" for "auth",
// "Signature" for "sign", else the label itself (at most 255 bytes).
std::string display_label(const std::string& label);

} // namespace vesk::p11
