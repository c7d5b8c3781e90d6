#pragma once
// The PAC's ASN.1 records (all DER) and the classes behind its interfaces.
//
//   PrivilegeAttributeCertificate ::= SEQUENCE {
//       tobesigned PrivilegeAttributeCertificateToBeSigned,
//       algorithm AlgorithmIdentifier, encrypted BIT STRING }   -- the signature
//   PrivilegeAttributeCertificateToBeSigned ::= SEQUENCE {
//       version [0] INTEGER OPTIONAL, signature AlgorithmIdentifier,
//       issuer Name, subject Name,
//       userKey [1] PasswordKey OPTIONAL, systemKey [2] PasswordKey OPTIONAL,
//       roles [3] RoleList OPTIONAL, groups [4] GroupList OPTIONAL,
//       privileges [5] PrivilegeList OPTIONAL, accesses [6] AccessList OPTIONAL }
//   PasswordKey ::= SEQUENCE { alg AlgorithmIdentifier, passwordKey BIT STRING }
//   Role ::= SEQUENCE { name GeneralString, groups [1] GroupList OPTIONAL,
//       privileges [2] PrivilegeList OPTIONAL, accesses [3] AccessList OPTIONAL }
//   Group ::= SEQUENCE { name GeneralString }      Privilege: the same
//   Access ::= SEQUENCE { type GeneralString, name GeneralString,
//       password OCTET STRING, oldPassword OCTET STRING }
//   XList ::= SEQUENCE OF X
// All tags are EXPLICIT. A list once present (decoded, or encoded with an
// element) stays present and is written even when empty.
#include <cstdint>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/cert_blocks.h"
#include "core/messages/pac/pac.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

// SEQUENCE OF T that stays present once it was decoded or written with an element.
template <class T>
class PacList : public Asn1SequenceOf<T, 16> {
public:
    std::uint32_t decode(Asn1Stream& s) override {
        kept_ = true;
        return Asn1SequenceOf<T, 16>::decode(s);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override {
        *length = 0;
        if (this->empty() && !kept_) return 0;
        kept_ = true;
        return Asn1SequenceOf<T, 16>::encode(s, length, omit);
    }
    void set_absent() noexcept {
        Asn1SequenceOf<T, 16>::set_absent();
        kept_ = false;
    }
    bool kept() const noexcept { return kept_; }

private:
    bool kept_ = false;
};

struct PasswordKey : Asn1Sequence<PasswordKey> {
    AlgorithmIdentifier m_alg;
    Asn1BitString<> m_passwordKey;
    ASN1_SEQUENCE("PasswordKey", ASN1_COMPONENT(m_alg), ASN1_COMPONENT(m_passwordKey))
};

struct Group : Asn1Sequence<Group> {
    Asn1GeneralString<> m_name;
    ASN1_SEQUENCE("Group", ASN1_COMPONENT(m_name))
};

struct Privilege : Asn1Sequence<Privilege> {
    Asn1GeneralString<> m_name;
    ASN1_SEQUENCE("Privilege", ASN1_COMPONENT(m_name))
};

struct Access : Asn1Sequence<Access> {
    Asn1GeneralString<> m_type;
    Asn1GeneralString<> m_name;
    Asn1OctetString<> m_password;
    Asn1OctetString<> m_oldPassword;
    ASN1_SEQUENCE("Access", ASN1_COMPONENT(m_type), ASN1_COMPONENT(m_name), ASN1_COMPONENT(m_password),
                  ASN1_COMPONENT(m_oldPassword))
};

// One password value of an access entry: clear (built, set or opened; kept
// in a wiping buffer) or encrypted (as decoded or after signing; kept in the
// record's OCTET STRING).
struct PacSecret {
    bool clear = false;
    SecureBuffer value;
};

class CAccess final : public IQorvAccess, public Access, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    // A new entry: clear, empty passwords.
    CAccess();

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override { return query_interfaces<IQorvAccess>(this, id, out); }

    // Decoded values are the PAC's ciphertext.
    std::uint32_t decode(Asn1Stream& s) override;
    // Writes the values as held (clear ones from their wiping buffers).
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override;

    std::uint32_t get_type(char** type) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_empty_text(char** text) override;
    std::uint32_t no_op(void*) override { return 0; }
    std::uint32_t get_password(Buffer& password) override { return get(password_, m_password, password); }
    std::uint32_t set_password(const Buffer& password) override { return set(password_, m_password, password); }
    std::uint32_t get_old_password(Buffer& password) override { return get(old_, m_oldPassword, password); }
    std::uint32_t set_old_password(const Buffer& password) override { return set(old_, m_oldPassword, password); }

    [[nodiscard]] std::uint32_t set_names(const char* type, const char* name);
    bool matches(const char* type, const char* name) const;
    // Some non-empty value is still ciphertext.
    bool holds_ciphertext() const;
    // Encrypts every clear non-empty value (the password first).
    [[nodiscard]] std::uint32_t protect(IAlgCipherKey* key, const Buffer& iv);
    // Decrypts every encrypted non-empty value.
    [[nodiscard]] std::uint32_t open(IAlgCipherKey* key, const Buffer& iv);

    bool edited() const noexcept { return edited_; }
    void clear_edited() noexcept { edited_ = false; }

private:
    ~CAccess() override;
    static std::uint32_t get(const PacSecret& s, const Asn1OctetString<>& stored, Buffer& out);
    std::uint32_t set(PacSecret& s, Asn1OctetString<>& stored, const Buffer& in);
    static std::uint32_t protect_one(PacSecret& s, Asn1OctetString<>& stored, IAlgCipherKey* key, const Buffer& iv);
    static std::uint32_t open_one(PacSecret& s, Asn1OctetString<>& stored, IAlgCipherKey* key, const Buffer& iv);

    PacSecret password_, old_;
    bool edited_ = false;
};

class CRole;

// The groups, privileges and access entries of one holder, and the role
// interface over them. Every change marks the holder edited.
class PacItems {
public:
    PacItems(PacList<Group>& groups, PacList<Privilege>& privileges, PacList<CAccess>& accesses)
        : groups_(groups), privileges_(privileges), accesses_(accesses) {}

    std::uint32_t list_groups(IBase** it, char** name);
    std::uint32_t has_group(const char* name, std::uint32_t* flag);
    std::uint32_t add_group(const char* name);
    std::uint32_t remove_group(const char* name);
    std::uint32_t list_privileges(IBase** it, char** name);
    std::uint32_t has_privilege(const char* name, std::uint32_t* flag);
    std::uint32_t add_privilege(const char* name);
    std::uint32_t remove_privilege(const char* name);
    std::uint32_t list_accesses(IBase** it, char** type, char** name);
    std::uint32_t find_access(const char* type, const char* name, IQorvAccess** out);
    std::uint32_t add_access(const char* type, const char* name, IQorvAccess** out);
    std::uint32_t remove_access(const char* type, const char* name);

    // The holder itself or one of its access entries changed since the last mark.
    bool edited() const;
    void clear_edited();
    bool holds_ciphertext() const;
    bool has_accesses() const { return !accesses_.empty(); }
    PacList<CAccess>& accesses() { return accesses_; }

private:
    PacList<Group>& groups_;
    PacList<Privilege>& privileges_;
    PacList<CAccess>& accesses_;
    bool edited_ = false;
};

// Forwards the role interface of a class to its PacItems.
#define VESK_PAC_ROLE_OPERATIONS(items)                                                                      \
    std::uint32_t list_groups(IBase** it, char** name) override { return items.list_groups(it, name); }       \
    std::uint32_t has_group(const char* n, std::uint32_t* f) override { return items.has_group(n, f); }        \
    std::uint32_t add_group(const char* n) override { return items.add_group(n); }                             \
    std::uint32_t remove_group(const char* n) override { return items.remove_group(n); }                       \
    std::uint32_t list_privileges(IBase** it, char** name) override { return items.list_privileges(it, name); } \
    std::uint32_t has_privilege(const char* n, std::uint32_t* f) override { return items.has_privilege(n, f); } \
    std::uint32_t add_privilege(const char* n) override { return items.add_privilege(n); }                     \
    std::uint32_t remove_privilege(const char* n) override { return items.remove_privilege(n); }               \
    std::uint32_t list_accesses(IBase** it, char** t, char** n) override { return items.list_accesses(it, t, n); } \
    std::uint32_t find_access(const char* t, const char* n, IQorvAccess** o) override {                        \
        return items.find_access(t, n, o);                                                                     \
    }                                                                                                          \
    std::uint32_t add_access(const char* t, const char* n, IQorvAccess** o) override {                         \
        return items.add_access(t, n, o);                                                                      \
    }                                                                                                          \
    std::uint32_t remove_access(const char* t, const char* n) override { return items.remove_access(t, n); }

struct Role : Asn1Sequence<Role> {
    Asn1GeneralString<> m_name;
    Asn1ExplicitTag<0x81, PacList<Group>, 1> m_groups;
    Asn1ExplicitTag<0x82, PacList<Privilege>, 1> m_privileges;
    Asn1ExplicitTag<0x83, PacList<CAccess>, 1> m_accesses;
    ASN1_SEQUENCE("Role", ASN1_COMPONENT(m_name), ASN1_OPTIONAL(m_groups), ASN1_OPTIONAL(m_privileges),
                  ASN1_OPTIONAL(m_accesses))
};

class CRole final : public IQorvRole, public Role, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    CRole() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override { return query_interfaces<IQorvRole>(this, id, out); }
    VESK_PAC_ROLE_OPERATIONS(items_)

    bool named(const char* name) const;
    PacItems& items() noexcept { return items_; }

private:
    ~CRole() override = default;
    PacItems items_{m_groups, m_privileges, m_accesses};
};

struct PrivilegeAttributeCertificateToBeSigned : Asn1Sequence<PrivilegeAttributeCertificateToBeSigned> {
    Asn1ExplicitTag<0x80, Asn1Integer<>, 1> m_version;
    AlgorithmIdentifier m_signature;
    Asn1Ref<CCertName> m_issuer;
    Asn1Ref<CCertName> m_subject;
    Asn1ExplicitTag<0x81, PasswordKey, 1> m_userKey;
    Asn1ExplicitTag<0x82, PasswordKey, 1> m_systemKey;
    Asn1ExplicitTag<0x83, PacList<CRole>, 1> m_roles;
    Asn1ExplicitTag<0x84, PacList<Group>, 1> m_groups;
    Asn1ExplicitTag<0x85, PacList<Privilege>, 1> m_privileges;
    Asn1ExplicitTag<0x86, PacList<CAccess>, 1> m_accesses;
    ASN1_SEQUENCE("PrivilegeAttributeCertificateToBeSigned", ASN1_OPTIONAL(m_version), ASN1_COMPONENT(m_signature),
                  ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_subject), ASN1_OPTIONAL(m_userKey),
                  ASN1_OPTIONAL(m_systemKey), ASN1_OPTIONAL(m_roles), ASN1_OPTIONAL(m_groups),
                  ASN1_OPTIONAL(m_privileges), ASN1_OPTIONAL(m_accesses))
};

struct PrivilegeAttributeCertificate : Asn1Sequence<PrivilegeAttributeCertificate> {
    PrivilegeAttributeCertificateToBeSigned m_tobesigned;
    AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_encrypted;
    ASN1_SEQUENCE("PrivilegeAttributeCertificate", ASN1_COMPONENT(m_tobesigned), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_encrypted))
};

class CPac final : public IQorvPrivilegeAttributeCertificate,
                   public IQorvRole,
                   public PrivilegeAttributeCertificate,
                   public sComBase {
public:
    CPac();

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IQorvPrivilegeAttributeCertificate, IQorvRole>(this, id, out);
    }
    VESK_PAC_ROLE_OPERATIONS(items_)

    std::uint32_t get_sign_alg(Buffer& oid) override;
    std::uint32_t set_sign_alg(const Buffer& oid) override;
    std::uint32_t get_issuer(ICertName** out) override;
    std::uint32_t get_subject(ICertName** out) override;
    std::uint32_t get_role(IQorvRole** out) override;
    std::uint32_t list_roles(IBase** it, char** name) override;
    std::uint32_t find_role(const char* name, IQorvRole** out) override;
    std::uint32_t add_role(const char* name, IQorvRole** out) override;
    std::uint32_t remove_role(const char* name) override;
    std::uint32_t verify_with_certificate(ICertCertificate* issuer) override;
    std::uint32_t verify(IAlgPublicKey* issuer) override;
    std::uint32_t create_and_sign(IAlgPrivateKey* signer, IAlgPublicKey* system, IAlgPublicKey* user,
                                  IAlgCipherKey* password_key) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;
    std::uint32_t decrypt_with_user_key(IAlgPrivateKey* key) override { return open_with(m_tobesigned.m_userKey, "userKey", key); }
    std::uint32_t decrypt_with_system_key(IAlgPrivateKey* key) override {
        return open_with(m_tobesigned.m_systemKey, "systemKey", key);
    }

    // Changed since the last decode or encode: by the PAC's own operations,
    // its items or roles, or its names.
    bool modified() const;

private:
    ~CPac() override = default;
    void clear_modified();
    std::uint32_t open_with(PasswordKey& k, const char* which, IAlgPrivateKey* key);
    std::uint32_t wrap_key(PasswordKey& k, const Buffer& oid, const SecureBuffer& value, IAlgPublicKey* with);
    // Every access entry: held directly first, then those of each role.
    template <class F>
    std::uint32_t each_access(F&& f);

    PacItems items_{m_tobesigned.m_groups, m_tobesigned.m_privileges, m_tobesigned.m_accesses};
    std::uint32_t opened_ = 0;
    Buffer last_;
    std::uint32_t modified_ = 1;
};

} // namespace vesk
