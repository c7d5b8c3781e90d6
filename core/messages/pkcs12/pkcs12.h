#pragma once
// PKCS#12 files (RFC 7292, password integrity mode) and PKCS#8 private keys.
//
// A file is decoded with VeskLoadPkcs12 (no password needed), opened with
// the password (the MAC is checked, encrypted safes are decrypted, keys and
// certificates are loaded), walked safe by safe and bag by bag, and written
// under a password with encode. To read what was written, load its bytes
// into a new object:
//
//   vesk::Ref<vesk::IPkcs12> p12;
//   if (auto rc = VeskLoadPkcs12(&file, p12.put())) return rc;
//   if (auto rc = p12->open(pin)) return rc;                // 7017: wrong PIN
//   vesk::IBase* it = nullptr;
//   std::uint32_t type = 0;
//   vesk::Ref<vesk::IPkcs12AuthenticatedSafe> safe;
//   while (p12->list_safes(&it, &type, safe.put()) == 0) { ... list_bags ... }
//   if (auto rc = p12->encode(new_pin, out)) return rc;     // PIN change
//
// The objects are used by one thread at a time; only their reference counts
// are thread-safe. None of them travels between processes.
#include <cstdint>

#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// Safe types.
inline constexpr std::uint32_t kPkcs12SafeUnprotected = 0;
inline constexpr std::uint32_t kPkcs12SafePasswordEncrypted = 1;
// Bag types.
inline constexpr std::uint32_t kPkcs12BagShroudedKey = 1;
inline constexpr std::uint32_t kPkcs12BagCertificate = 2;
// Attribute types.
inline constexpr std::uint32_t kPkcs12AttributeUnknown = 0;
inline constexpr std::uint32_t kPkcs12AttributeFriendlyName = 1;
inline constexpr std::uint32_t kPkcs12AttributeLocalKeyId = 2;
inline constexpr std::uint32_t kPkcs12AttributeCertUsage = 3;

// One attribute value of a bag. get and set exchange: a friendly name as a
// UTF-8 string value, a local key identifier as a buffer value, certUsage as
// an unsigned 32-bit flag word; an unknown attribute gives its raw element
// as a buffer value and refuses set.
class IPkcs12Attribute : public IBase {
public:
    static constexpr IID iid = make_guid("5EFEA992-5FD6-4B0A-8DD3-E2C43E527884");

    [[nodiscard]] virtual std::uint32_t get_type(std::uint32_t* type) = 0;
    // The contents octets of the attribute's OID.
    [[nodiscard]] virtual std::uint32_t get_oid(Buffer& oid) = 0;
    [[nodiscard]] virtual std::uint32_t set(ISComAny* value) = 0;
    [[nodiscard]] virtual std::uint32_t get(ISComAny** value) = 0;

protected:
    ~IPkcs12Attribute() = default;
};

// A shrouded key bag (its value: an IAlgPrivateKey object value) or a
// certificate bag (an ICertCertificate object value), with its attributes.
class IPkcs12SafeBag : public IBase {
public:
    static constexpr IID iid = make_guid("85713E3F-A246-4DA2-B83E-6F2FACFEE6E0");

    [[nodiscard]] virtual std::uint32_t get_type(std::uint32_t* type) = 0;
    // Types 1 to 3: a new empty attribute, appended and handed out.
    [[nodiscard]] virtual std::uint32_t add_attribute(std::uint32_t type, IPkcs12Attribute** out) = 0;
    // The list_* protocol: *iterator null to start, 0 per element, 2 at the end.
    [[nodiscard]] virtual std::uint32_t list_attributes(IBase** iterator, std::uint32_t* type,
                                                        IPkcs12Attribute** out) = 0;
    [[nodiscard]] virtual std::uint32_t set_value(ISComAny* value) = 0;
    [[nodiscard]] virtual std::uint32_t get_value(ISComAny** value) = 0;

protected:
    ~IPkcs12SafeBag() = default;
};

// A safe: unprotected (type 0) or encrypted under the password (type 1).
class IPkcs12AuthenticatedSafe : public IBase {
public:
    static constexpr IID iid = make_guid("E226AED0-EDBB-4B64-B0D6-B0EBAA72D2A0");

    [[nodiscard]] virtual std::uint32_t get_type(std::uint32_t* type) = 0;
    // Type 1 a shrouded key bag, type 2 a certificate bag.
    [[nodiscard]] virtual std::uint32_t add_bag(std::uint32_t type, IPkcs12SafeBag** out) = 0;
    [[nodiscard]] virtual std::uint32_t list_bags(IBase** iterator, std::uint32_t* type, IPkcs12SafeBag** out) = 0;

protected:
    ~IPkcs12AuthenticatedSafe() = default;
};

class IPkcs12 : public IBase {
public:
    static constexpr IID iid = make_guid("5DB5E735-3FFA-4CDB-98D4-90F2F8D6EBA0");

    [[nodiscard]] virtual std::uint32_t decode(const Buffer& in) = 0;
    // The password is NUL-terminated UTF-8. 7017 when the MAC does not match.
    [[nodiscard]] virtual std::uint32_t open(const char* password) = 0;
    // The whole file under the password; the output is untouched on failure.
    [[nodiscard]] virtual std::uint32_t encode(const char* password, Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t add_safe(std::uint32_t type, IPkcs12AuthenticatedSafe** out) = 0;
    [[nodiscard]] virtual std::uint32_t list_safes(IBase** iterator, std::uint32_t* type,
                                                   IPkcs12AuthenticatedSafe** out) = 0;

protected:
    ~IPkcs12() = default;
};

// The password-to-key derivation of RFC 7292 appendix B over the registry's
// hash named by its OID contents: n bytes for the identifier byte (1 key,
// 2 IV, 3 MAC) into out. The password enters as UTF-16 big-endian with two
// zero bytes at the end (characters above U+FFFF as surrogate pairs; a
// malformed UTF-8 sequence as 0000, one cut short by the end as FFFF).
// Iteration counts 0 and 1 both hash once.
[[nodiscard]] VESK_EXPORT std::uint32_t pkcs12_derive_key(const char* password, const Buffer& salt,
                                                          std::uint32_t iterations, const Buffer& hash_oid,
                                                          std::uint8_t id, std::uint32_t n, SecureBuffer& out);
// count bytes from the registry's random source.
[[nodiscard]] VESK_EXPORT std::uint32_t pkcs12_random_bytes(Buffer& out, std::uint32_t count);

} // namespace vesk

extern "C" {

// A file object; with a non-empty input it is decoded first (on failure it
// is released and the error returned, *out untouched). An empty input gives
// an empty file to fill with add_safe.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadPkcs12(const vesk::Buffer* in, vesk::IPkcs12** out);
// An unencrypted DER PrivateKeyInfo as a private key of the algorithm its
// identifier names; 7011 when no such asymmetric algorithm is registered.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadPkcs8(const vesk::Buffer* in, vesk::IAlgPrivateKey** out);

} // extern "C"
