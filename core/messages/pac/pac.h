#pragma once
// Privilege attribute certificates: a signed record of a user's roles,
// groups, privileges and access entries (target type, name, password and
// previous password). The passwords travel encrypted under a symmetric
// password key that the PAC carries wrapped for the user and for the system.
#include <cstdint>

#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

namespace vesk {

// One access entry of a PAC.
class IQorvAccess : public IBase {
public:
    static constexpr IID iid = make_guid("9638C6E2-FE07-4D6E-AD6E-F9CD7392A791");

    [[nodiscard]] virtual std::uint32_t get_type(char** type) = 0;
    [[nodiscard]] virtual std::uint32_t get_name(char** name) = 0;
    [[nodiscard]] virtual std::uint32_t get_empty_text(char** text) = 0;
    [[nodiscard]] virtual std::uint32_t no_op(void* ignored) = 0;
    // The bytes as held: ciphertext in a PAC not yet opened, else clear text.
    [[nodiscard]] virtual std::uint32_t get_password(Buffer& password) = 0;
    [[nodiscard]] virtual std::uint32_t set_password(const Buffer& password) = 0;
    [[nodiscard]] virtual std::uint32_t get_old_password(Buffer& password) = 0;
    [[nodiscard]] virtual std::uint32_t set_old_password(const Buffer& password) = 0;

protected:
    ~IQorvAccess() = default;
};

// The groups, privileges and access entries of one holder: a role, or the
// PAC itself for what it holds directly. Group and privilege names compare
// without regard to ASCII case; access entries by type and name exactly.
class IQorvRole : public IBase {
public:
    static constexpr IID iid = make_guid("BE3109B4-ADDD-48F8-80FB-E7C06170C9FD");

    [[nodiscard]] virtual std::uint32_t list_groups(IBase** it, char** name) = 0;
    [[nodiscard]] virtual std::uint32_t has_group(const char* name, std::uint32_t* flag) = 0;
    [[nodiscard]] virtual std::uint32_t add_group(const char* name) = 0;
    [[nodiscard]] virtual std::uint32_t remove_group(const char* name) = 0;
    [[nodiscard]] virtual std::uint32_t list_privileges(IBase** it, char** name) = 0;
    [[nodiscard]] virtual std::uint32_t has_privilege(const char* name, std::uint32_t* flag) = 0;
    [[nodiscard]] virtual std::uint32_t add_privilege(const char* name) = 0;
    [[nodiscard]] virtual std::uint32_t remove_privilege(const char* name) = 0;
    [[nodiscard]] virtual std::uint32_t list_accesses(IBase** it, char** type, char** name) = 0;
    [[nodiscard]] virtual std::uint32_t find_access(const char* type, const char* name, IQorvAccess** out) = 0;
    [[nodiscard]] virtual std::uint32_t add_access(const char* type, const char* name, IQorvAccess** out) = 0;
    [[nodiscard]] virtual std::uint32_t remove_access(const char* type, const char* name) = 0;

protected:
    ~IQorvRole() = default;
};

class IQorvPrivilegeAttributeCertificate : public IBase {
public:
    static constexpr IID iid = make_guid("9BC1C65C-E517-4431-9513-864EF7AC7FCB");

    // The contents octets of the signature algorithm's identifier.
    [[nodiscard]] virtual std::uint32_t get_sign_alg(Buffer& oid) = 0;
    // Names the signature algorithm of both the signed part and the outer record.
    [[nodiscard]] virtual std::uint32_t set_sign_alg(const Buffer& oid) = 0;
    [[nodiscard]] virtual std::uint32_t get_issuer(ICertName** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_subject(ICertName** out) = 0;
    // What the PAC holds directly.
    [[nodiscard]] virtual std::uint32_t get_role(IQorvRole** out) = 0;
    [[nodiscard]] virtual std::uint32_t list_roles(IBase** it, char** name) = 0;
    [[nodiscard]] virtual std::uint32_t find_role(const char* name, IQorvRole** out) = 0;
    [[nodiscard]] virtual std::uint32_t add_role(const char* name, IQorvRole** out) = 0;
    [[nodiscard]] virtual std::uint32_t remove_role(const char* name) = 0;
    [[nodiscard]] virtual std::uint32_t verify_with_certificate(ICertCertificate* issuer) = 0;
    [[nodiscard]] virtual std::uint32_t verify(IAlgPublicKey* issuer) = 0;
    // Encrypts the clear passwords under password_key (may be null when the
    // PAC has no access entries), wraps that key for the user and the system
    // and signs the signed part.
    [[nodiscard]] virtual std::uint32_t create_and_sign(IAlgPrivateKey* signer, IAlgPublicKey* system,
                                                        IAlgPublicKey* user, IAlgCipherKey* password_key) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;
    [[nodiscard]] virtual std::uint32_t decrypt_with_user_key(IAlgPrivateKey* key) = 0;
    [[nodiscard]] virtual std::uint32_t decrypt_with_system_key(IAlgPrivateKey* key) = 0;

protected:
    ~IQorvPrivilegeAttributeCertificate() = default;
};

} // namespace vesk

extern "C" {
// A new PAC (one reference) in *out; decoded from der unless it is empty.
// The object is handed out even when decoding fails (6507).
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadPrivilegeAttributeCertificate(
    const vesk::Buffer& der, vesk::IQorvPrivilegeAttributeCertificate** out);
}
