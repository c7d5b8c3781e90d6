#pragma once
// The in-memory pieces of an opened PKCS#15 application that the profile's
// lists hold: the card objects (one per piece of data on the card, with its
// location and role), the directory entries that describe them, the
// directories, the credentials handed to clients and the PIN states.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cardserver/pkcs15/asn1/entries.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

class Pkcs15Card;
class CCardObject;

// Card-object roles.
enum Pkcs15Role : std::int32_t {
    kRoleAuthKey = 2,
    kRoleSignKey = 3,
    kRoleCertificate = 4,
    kRoleAuthCertificate = 5,
    kRoleSignCertificate = 6,
    kRoleCaCertificate = 7,
    kRolePin = 8,
    kRoleFurtherCertificate = 9,
};

// Directory kinds (the numbering of the lookups).
enum Pkcs15DirectoryKind : std::int32_t {
    kDirPrivateKeys = 0,
    kDirCertificates = 1,
    kDirTrustedCertificates = 2,
    kDirAuthObjects = 3,
    kDirUsefulCertificates = 8,
};

// Location kinds of a card object.
inline constexpr std::uint16_t kLocationPath = 0;
inline constexpr std::uint16_t kLocationUrl = 1;

// One entry of a directory.
class CPKCS15Object {
public:
    virtual ~CPKCS15Object() = default;
    [[nodiscard]] virtual std::uint32_t Encode(Buffer* out);
    [[nodiscard]] virtual std::uint32_t SetIndex(std::uint16_t index);
    [[nodiscard]] virtual std::uint32_t SetLength(std::uint16_t length);

    bool IsModified() const noexcept { return m_modified != 0; }
    void MarkDeleted() noexcept { m_modified = m_deleted = 1; }

    std::string m_label;
    Buffer m_iD;
    std::int32_t m_kind = 0;
    CCardObject* m_cardObject = nullptr; // the card's list owns it
    std::int32_t m_modified = 0;
    std::int32_t m_deleted = 0;
};

// One piece of data on the card.
class CCardObject {
public:
    // Data in a file: the path bytes, with index and length when the path
    // gives both.
    CCardObject(const Buffer& path, bool has_index_length, std::uint16_t index, std::uint16_t length,
                const Buffer& iD, std::int32_t role, const Buffer& authId, CPKCS15Object* parent,
                std::uint16_t location, Pkcs15Card* card);
    // Data whose file is not known yet (a new certificate).
    CCardObject(const Buffer& iD, std::int32_t role, CPKCS15Object* parent, std::uint16_t location,
                Pkcs15Card* card);
    // A reference by URL: no path, no parent, no card.
    CCardObject(const Buffer& iD, std::int32_t role, std::uint16_t location);
    virtual ~CCardObject() = default;
    CCardObject(const CCardObject&) = delete;
    CCardObject& operator=(const CCardObject&) = delete;

    [[nodiscard]] virtual std::uint32_t GetData(Buffer* out, std::int32_t* kind) { return 0; }
    [[nodiscard]] virtual std::uint32_t SetData(const Buffer& data) { return 0; }
    // A URL reference has no place on the card to write to: 503.
    [[nodiscard]] virtual std::uint32_t Update(std::int32_t recreate);
    [[nodiscard]] virtual std::uint32_t Write();

    // A copy of the file path.
    [[nodiscard]] std::uint32_t GetPath(Buffer* out) const;
    // Marks the object deleted and gives its stretch back to the unused
    // space; a URL reference cannot be deleted from the card (503).
    [[nodiscard]] std::uint32_t Delete();
    // The key of the object's file area (path_key below).
    [[nodiscard]] std::uint32_t PathKey(Buffer* out) const;

    std::uint16_t m_location = 0; // 0 path, 1 URL
    Buffer m_authId;
    std::int32_t m_role = 0;
    Buffer m_path;
    Buffer m_iD;
    Pkcs15Card* m_card = nullptr;
    std::int32_t m_indexLengthPresent = 0;
    Buffer m_data;
    std::uint16_t m_index = 0;
    std::uint16_t m_length = 0;
    std::int32_t m_deleted = 0;
    CPKCS15Object* m_parent = nullptr;
    sComMember<IBase> m_object;
};

// One directory that the ODF names; owns its entries.
class CPKCS15Objects {
public:
    virtual ~CPKCS15Objects() = default;
    [[nodiscard]] virtual std::uint32_t Write() = 0;
    [[nodiscard]] virtual std::uint32_t Create(std::int32_t role, const Buffer& iD, CPKCS15Object** out) = 0;

    std::vector<std::unique_ptr<CPKCS15Object>> m_entries;
    Buffer m_path;
    std::int32_t m_kind = 0;
    Pkcs15Card* m_card = nullptr;
    Buffer m_content;
};

// A certificate in a file area.
class CCardCertObject final : public CCardObject {
public:
    using CCardObject::CCardObject;
    // The certificate; *kind (when asked) 2 for a public key container, else 1.
    [[nodiscard]] std::uint32_t GetData(Buffer* out, std::int32_t* kind) override;
    [[nodiscard]] std::uint32_t SetData(const Buffer& data) override;
    // The data at offset 0 of the path's file: recreated with the data's
    // size when asked, else into the existing file.
    [[nodiscard]] std::uint32_t Update(std::int32_t recreate) override;
    // The data into unused space; the entry learns its index and length.
    [[nodiscard]] std::uint32_t Write() override;
};

// A PIN entry of the AODF.
class CPKCS15AuthenticationObject final : public CPKCS15Object {
public:
    CPKCS15AuthenticationObject() { m_kind = 6; }
    // Makes the PIN's card object on the card's list.
    [[nodiscard]] std::uint32_t Init(Pkcs15Card& card);
    [[nodiscard]] std::uint32_t Encode(Buffer* out) override;

    PKCS15AuthenticationType m_entry;
};

// An X.509 certificate entry of a certificates directory.
class CPKCS15X509Certificate final : public CPKCS15Object {
public:
    CPKCS15X509Certificate() { m_kind = 5; }
    // From a CDF entry: the certificate read from the card (may be none).
    [[nodiscard]] std::uint32_t Init(Pkcs15Card& card, std::int32_t role, IBase* certificate);
    [[nodiscard]] std::uint32_t Encode(Buffer* out) override;
    [[nodiscard]] std::uint32_t SetIndex(std::uint16_t index) override;
    [[nodiscard]] std::uint32_t SetLength(std::uint16_t length) override;

    PKCS15CertificateType m_entry;
    std::int32_t m_readFromCard = 0;
    sComMember<IBase> m_certificate;
};

// An RSA private key entry of the PrKDF.
class CPKCS15PrivateRSAKey final : public CPKCS15Object {
public:
    CPKCS15PrivateRSAKey() { m_kind = 4; }
    // Decides the key's role and makes its card object.
    [[nodiscard]] std::uint32_t Init(Pkcs15Card& card);

    PKCS15PrivateKeyType m_entry;
    std::uint32_t m_keyIndex = 0;
    std::uint8_t m_accessRules = 0;
    std::uint32_t m_modulusLength = 0;
};

// A PKCS#11 data object the card holds. Counted (starts at 1); the last
// release destroys it.
class CPKCS15_DataObject final : public ISecDataObject, public CPKCS15Object {
public:
    CPKCS15_DataObject() { m_kind = 7; }
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t add_ref() override { return static_cast<std::uint32_t>(++m_count); }
    std::uint32_t release() override;

    std::uint32_t get_pin_number(std::uint16_t& pin) override;
    std::uint32_t set_pin_number(std::uint16_t pin) override;
    std::uint32_t get_private(std::uint8_t& value) override;
    std::uint32_t set_private(std::uint8_t value) override;
    std::uint32_t get_modifiable(std::uint8_t& value) override;
    std::uint32_t set_modifiable(std::uint8_t value) override;
    std::uint32_t get_application(char** text) override;
    std::uint32_t set_application(const char* text) override;
    std::uint32_t get_extra(Buffer& out) override;
    std::uint32_t set_extra(const Buffer& in) override;
    std::uint32_t get_value(Buffer& out) override;
    std::uint32_t set_value(const Buffer& in) override;

    [[nodiscard]] std::uint32_t Encode(Buffer*) override { return 0; }
    [[nodiscard]] std::uint32_t SetIndex(std::uint16_t) override { return 0; }
    [[nodiscard]] std::uint32_t SetLength(std::uint16_t) override { return 0; }

private:
    ~CPKCS15_DataObject() override = default;
    std::atomic<std::int32_t> m_count{1};
    std::uint16_t m_pinNumber = 1;
    std::uint8_t m_private = 0;
    std::uint8_t m_modifiable = 1;
    std::string m_application;
    bool m_hasApplication = false;
    Buffer m_extra;
    Buffer m_value;
};

// The AODF.
class CPKCS15AuthenticationObjects final : public CPKCS15Objects {
public:
    explicit CPKCS15AuthenticationObjects(Pkcs15Card* card);
    // Loads the directory the ODF record names.
    [[nodiscard]] std::uint32_t Load(const PKCS15PathOrObjectsChoice<PKCS15AuthenticationType>& record);
    [[nodiscard]] std::uint32_t Write() override;
    [[nodiscard]] std::uint32_t Create(std::int32_t role, const Buffer& iD, CPKCS15Object** out) override;
};

// A certificates directory (kind 1, 2 or 8).
class CPKCS15Certificates final : public CPKCS15Objects {
public:
    CPKCS15Certificates(Pkcs15Card* card, std::int32_t kind);
    [[nodiscard]] std::uint32_t Load(const PKCS15PathOrObjectsChoice<PKCS15CertificateType>& record);
    [[nodiscard]] std::uint32_t Write() override;
    [[nodiscard]] std::uint32_t Create(std::int32_t role, const Buffer& iD, CPKCS15Object** out) override;
    // The role its entries get unless marked as authorities.
    std::int32_t EntryRole() const noexcept { return m_kind == kDirCertificates ? kRoleCertificate : kRoleCaCertificate; }

    std::uint64_t m_fileSize = 0;
};

// The PrKDF.
class CPKCS15PrivateKeyObjects final : public CPKCS15Objects {
public:
    explicit CPKCS15PrivateKeyObjects(Pkcs15Card* card);
    [[nodiscard]] std::uint32_t Load(const PKCS15PathOrObjectsChoice<PKCS15PrivateKeyType>& record);
    [[nodiscard]] std::uint32_t Write() override;
    [[nodiscard]] std::uint32_t Create(std::int32_t role, const Buffer& iD, CPKCS15Object** out) override;
};

// --- helpers -------------------------------------------------------------------

// The length of the DER object a certificate area starts with, header
// included: 0 for two zero bytes (no certificate); 504 for fewer than two
// bytes or a length form other than 81..84.
[[nodiscard]] std::uint32_t certificate_length(std::span<const std::uint8_t> der, std::uint32_t* length);
// A certificate whose last 16 bytes are "PKCS15PUBLICKEYS".
bool is_public_key_container(std::span<const std::uint8_t> der);
// The key of a file area: the path, then, with index and length, each as
// 16 bits big-endian; 500 for an empty path.
[[nodiscard]] std::uint32_t path_key(const Buffer& path, bool has_index_length, std::uint16_t index,
                                     std::uint16_t length, Buffer* out);
// Whether the shorter path is the end of the longer; an empty one matches
// only another empty one.
bool path_suffix_match(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A label member's contents as a new library string.
template <class S>
[[nodiscard]] std::uint32_t label_text(const S& label, char** out) {
    *out = VeskStringDup(label.get_string().c_str());
    return *out ? 0 : 511;
}
template <class S>
[[nodiscard]] std::uint32_t set_label(S& label, const char* text) {
    return label.set_cstr(text);
}

// Flag bits of a BIT STRING member: the mask's bytes, least significant
// first, ORed into (set) or ANDed with (clear) content bytes 0 to 3; stored
// with 0 unused bits.
[[nodiscard]] std::uint32_t bits_with_mask(std::span<const std::uint8_t> bits, std::uint32_t mask, bool set,
                                           Buffer* out);
template <class B>
[[nodiscard]] std::uint32_t set_bits(B& member, std::uint32_t mask) {
    Buffer b;
    if (std::uint32_t rc = bits_with_mask(member.bits(), mask, true, &b)) return rc;
    return member.set_bits(b.data, b.size, 0);
}
template <class B>
[[nodiscard]] std::uint32_t clear_bits(B& member, std::uint32_t mask) {
    Buffer b;
    if (std::uint32_t rc = bits_with_mask(member.bits(), mask, false, &b)) return rc;
    return member.set_bits(b.data, b.size, 0);
}

// How a credential's object is filled when it is first looked up.
enum class Pkcs15CredentialLoad : std::int32_t {
    none = 0,        // the object is given when the entry is made
    card_file = 1,   // a certificate read from its card object
    directory = 2,   // a certificate the card names by URL: never filled
};

// One credential handed to clients: a named object and its card object.
struct Pkcs15CredentialObject {
    std::string name;
    std::int32_t type = 0;
    sComMember<IBase> object;
    CCardObject* card_object = nullptr;
    Pkcs15CredentialLoad load = Pkcs15CredentialLoad::none;
    // A certificate added and not yet written; one deleted whose directory
    // entry is not yet rewritten.
    bool pending = false;
    bool deleted = false;
};

// What the profile knows of one PIN. The cached value is the PIN as the
// client gave it (the IK as hex text), presented again before key
// operations; it lives only in the zeroising buffer and is never traced.
struct PinState {
    Buffer authId;
    SecureBuffer cached;
    bool has_cached = false;
    std::uint32_t needed = 1;
    std::int64_t linger_deadline = 0; // seconds since 1970; 0: none running
};

} // namespace vesk
