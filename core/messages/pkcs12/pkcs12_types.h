#pragma once
// What the PKCS#12 objects are made of: the ASN.1 types of the file, its
// safes, bags and attributes, the three ANY DEFINED BY registries, and the
// classes behind the interfaces of pkcs12.h. Private to this folder.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/messages/data_content.h"
#include "core/messages/pkcs7_records.h"

namespace vesk {

// The identifiers of this format.
namespace pkcs12_oid {
inline constexpr std::uint8_t kShroudedKeyBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};
inline constexpr std::uint8_t kCertBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};
inline constexpr std::uint8_t kX509Certificate[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
inline constexpr std::uint8_t kFriendlyName[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
inline constexpr std::uint8_t kLocalKeyId[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};
inline constexpr ObjectIdentifierConst shrouded_key_bag{sizeof kShroudedKeyBag, kShroudedKeyBag};
inline constexpr ObjectIdentifierConst cert_bag{sizeof kCertBag, kCertBag};
inline constexpr ObjectIdentifierConst x509_certificate{sizeof kX509Certificate, kX509Certificate};
inline constexpr ObjectIdentifierConst friendly_name{sizeof kFriendlyName, kFriendlyName};
inline constexpr ObjectIdentifierConst local_key_id{sizeof kLocalKeyId, kLocalKeyId};
} // namespace pkcs12_oid

// --- attributes --------------------------------------------------------------

// The registry of attribute values, and the base of every attribute class.
// It always makes a value: an OID without a class of its own gives an
// unknown attribute that keeps the element raw.
class Pkcs12_AttributeImpl : public IPkcs12Attribute {
public:
    static IAsn1Type* create(const ObjectIdentifierConst& oid);

protected:
    ~Pkcs12_AttributeImpl() = default;
};

// Attribute ::= SEQUENCE { attrId OBJECT IDENTIFIER, attrValues SET OF ANY DEFINED BY attrId }
struct Pkcs12Attribute : Asn1Sequence<Pkcs12Attribute> {
    Asn1ObjectIdentifier<> m_attrId;
    Asn1SetOf<Asn1AnyDefinedByOid<Pkcs12_AttributeImpl>> m_attrValues;
    ASN1_SEQUENCE("Pkcs12Attribute", ASN1_COMPONENT(m_attrId), ASN1_DEFINED_BY(m_attrValues, m_attrId))
};

// SET OF Attribute: universal in a bag, [0] IMPLICIT in a PrivateKeyInfo.
template <std::uint32_t Tag>
using Pkcs12Attributes = Asn1SetOf<Pkcs12Attribute, Tag>;
using Pkcs12BagAttributes = Pkcs12Attributes<17>;

// --- keys --------------------------------------------------------------------

// PrivateKeyInfo ::= SEQUENCE {
//     version              INTEGER,               -- any value read, 0 written
//     privateKeyAlgorithm  AlgorithmIdentifier,
//     privateKey           OCTET STRING,          -- as the algorithm loads it
//     attributes           [0] IMPLICIT SET OF Attribute OPTIONAL }
struct Pkcs8PrivateKeyInfo : Asn1Sequence<Pkcs8PrivateKeyInfo> {
    Asn1Integer<> m_version;
    AlgorithmIdentifier m_privateKeyAlgorithm;
    Asn1OctetString<> m_privateKey;
    Pkcs12Attributes<0x80> m_attributes;
    ASN1_SEQUENCE("Pkcs8PrivateKeyInfo", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_privateKeyAlgorithm),
                  ASN1_COMPONENT(m_privateKey), ASN1_OPTIONAL(m_attributes))
};

// EncryptedPrivateKeyInfo ::= SEQUENCE {
//     encryptionAlgorithm  AlgorithmIdentifier,   -- password-based encryption
//     encryptedData        OCTET STRING }         -- an encrypted PrivateKeyInfo
struct Pkcs8EncryptedPrivateKeyInfo : Asn1Sequence<Pkcs8EncryptedPrivateKeyInfo> {
    AlgorithmIdentifier m_encryptionAlgorithm;
    Asn1OctetString<> m_encryptedData;
    ASN1_SEQUENCE("Pkcs8EncryptedPrivateKeyInfo", ASN1_COMPONENT(m_encryptionAlgorithm),
                  ASN1_COMPONENT(m_encryptedData))
};

// pkcs-12PbeParams ::= SEQUENCE { salt OCTET STRING, iterations INTEGER }
struct Pkcs12PbeParams : Asn1Sequence<Pkcs12PbeParams> {
    Asn1OctetString<> m_salt;
    Asn1Integer<> m_iterations;
    ASN1_SEQUENCE("Pkcs12PbeParams", ASN1_COMPONENT(m_salt), ASN1_COMPONENT(m_iterations))
};

// The private key of a PrivateKeyInfo from the asymmetric algorithm its
// identifier names; the lookup's error is returned as it comes.
[[nodiscard]] std::uint32_t load_private_key_info(const Pkcs8PrivateKeyInfo& info, Ref<IAlgPrivateKey>& out);
// Overwrites a secret held in an ASN.1 string, then lets it go.
void wipe_octets(Asn1BlockValue<Asn1Member>& value) noexcept;

// --- certificates ------------------------------------------------------------

// The registry of certificate values: x509Certificate only, an OCTET STRING
// holding the DER certificate.
struct Pkcs12_CertImpl {
    static IAsn1Type* create(const ObjectIdentifierConst& oid);
};

// CertBag ::= SEQUENCE { certId OBJECT IDENTIFIER, certValue [0] EXPLICIT ANY DEFINED BY certId }
struct Pkcs12CertBag : Asn1Sequence<Pkcs12CertBag> {
    Asn1ObjectIdentifier<> m_certId;
    Asn1ExplicitTag<0x80, Asn1AnyDefinedByOid<Pkcs12_CertImpl>, 1> m_certValue;
    ASN1_SEQUENCE("Pkcs12CertBag", ASN1_COMPONENT(m_certId), ASN1_DEFINED_BY(m_certValue, m_certId))
};

// --- bags --------------------------------------------------------------------

// What the safes ask of their bags.
class IPkcs12SafeBagInternal : public IPkcs12SafeBag {
public:
    static constexpr IID iid = make_guid("E25B338E-23B8-47DD-A8A6-D554DD371204");

    // Loads the key or certificate from the bag's ASN.1 value.
    [[nodiscard]] virtual std::uint32_t open(const char* password) = 0;
    // Puts the key or certificate into the ASN.1 value before it is written.
    [[nodiscard]] virtual std::uint32_t seal(const char* password) = 0;
    // Appends the attributes of the bag's SET to the list.
    [[nodiscard]] virtual std::uint32_t load_attributes(Pkcs12BagAttributes& set) = 0;
    // Rewrites the SET from the list.
    [[nodiscard]] virtual std::uint32_t store_attributes(Pkcs12BagAttributes& set) = 0;

protected:
    ~IPkcs12SafeBagInternal() = default;
};

// The registry of bag values (shrouded key bags and certificate bags; any
// other bag type has none), and the attribute list every bag keeps.
class Pkcs12_SafeBagImpl : public IPkcs12SafeBagInternal {
public:
    static IAsn1Type* create(const ObjectIdentifierConst& oid);

    std::uint32_t add_attribute(std::uint32_t type, IPkcs12Attribute** out) override;
    std::uint32_t list_attributes(IBase** iterator, std::uint32_t* type, IPkcs12Attribute** out) override;
    std::uint32_t load_attributes(Pkcs12BagAttributes& set) override;
    std::uint32_t store_attributes(Pkcs12BagAttributes& set) override;

protected:
    ~Pkcs12_SafeBagImpl() = default;

    // A fresh start of the list, with the attributes the bag's own value
    // carries (a key's PrivateKeyInfo); load_attributes then leaves out a
    // bag attribute that repeats one of these.
    [[nodiscard]] std::uint32_t reset_attributes(Pkcs12Attributes<0x80>* inner);
    // The list into a SET, one value per attribute.
    template <std::uint32_t Tag>
    [[nodiscard]] std::uint32_t store_into(Pkcs12Attributes<Tag>& set);

    std::vector<Ref<IPkcs12Attribute>> attributes_;
    // How many of the first entries came from the bag's own value and are
    // not yet matched by a bag attribute.
    std::vector<bool> inner_unmatched_;
};

class Pkcs12_ShroudedKeyBagImpl final : public sComBase, public Pkcs12_SafeBagImpl, public Pkcs8EncryptedPrivateKeyInfo {
public:
    static constexpr bool asn1_counted = true;
    using Pkcs8EncryptedPrivateKeyInfo::decode;
    using Pkcs8EncryptedPrivateKeyInfo::encode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t get_type(std::uint32_t* type) override;
    std::uint32_t set_value(ISComAny* value) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t open(const char* password) override;
    std::uint32_t seal(const char* password) override;

    // The iteration count of the bag's encryption (0 when it has none yet).
    std::uint32_t iterations() const;

private:
    ~Pkcs12_ShroudedKeyBagImpl() override;

    Ref<IAlgPrivateKey> key_;
    Ref<IAlgPBE> pbe_;
    Pkcs8PrivateKeyInfo info_;
};

class Pkcs12_CertBagImpl final : public sComBase, public Pkcs12_SafeBagImpl, public Pkcs12CertBag {
public:
    static constexpr bool asn1_counted = true;
    using Pkcs12CertBag::decode;
    using Pkcs12CertBag::encode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t get_type(std::uint32_t* type) override;
    std::uint32_t set_value(ISComAny* value) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t open(const char* password) override;
    std::uint32_t seal(const char* password) override;

private:
    ~Pkcs12_CertBagImpl() override = default;

    Ref<ICertCertificate> cert_;
};

// SafeBag ::= SEQUENCE {
//     bagId          OBJECT IDENTIFIER,
//     bagValue       [0] EXPLICIT ANY DEFINED BY bagId,
//     bagAttributes  SET OF Attribute OPTIONAL }
struct Pkcs12SafeBag : Asn1Sequence<Pkcs12SafeBag> {
    Asn1ObjectIdentifier<> m_bagId;
    Asn1ExplicitTag<0x80, Asn1AnyDefinedByOid<Pkcs12_SafeBagImpl>, 1> m_bagValue;
    Pkcs12BagAttributes m_bagAttributes;
    ASN1_SEQUENCE("Pkcs12SafeBag", ASN1_COMPONENT(m_bagId), ASN1_DEFINED_BY(m_bagValue, m_bagId),
                  ASN1_OPTIONAL(m_bagAttributes))

    // The bag object behind the value (a new reference), or null.
    Ref<IPkcs12SafeBagInternal> bag() const;
};

// SafeContents ::= SEQUENCE OF SafeBag
using Pkcs12SafeContents = Asn1SequenceOf<Pkcs12SafeBag>;

// --- safes and the file ------------------------------------------------------

class Pkcs12_AuthenticatedSafeImpl : public sComBase, public IPkcs12AuthenticatedSafe {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t add_bag(std::uint32_t type, IPkcs12SafeBag** out) override;
    std::uint32_t list_bags(IBase** iterator, std::uint32_t* type, IPkcs12SafeBag** out) override;

    ~Pkcs12_AuthenticatedSafeImpl() override = default;
    [[nodiscard]] virtual std::uint32_t open(const char* password) = 0;
    [[nodiscard]] virtual std::uint32_t encode(const char* password, Pkcs7ContentInfo& info) = 0;

    // The SafeContents (BER), replacing the bag list.
    [[nodiscard]] std::uint32_t decode_contents(std::span<const std::uint8_t> der);
    const Pkcs12SafeContents& bags() const noexcept { return bags_; }

protected:
    // Every bag opened, then given its attributes.
    [[nodiscard]] std::uint32_t open_bags(const char* password);
    // Every bag given its attributes, then sealed; the SafeContents (BER).
    [[nodiscard]] std::uint32_t seal_bags(const char* password, Buffer& out);

    Pkcs12SafeContents bags_;
};

class Pkcs12_UnprotectedSafeImpl final : public Pkcs12_AuthenticatedSafeImpl {
public:
    std::uint32_t get_type(std::uint32_t* type) override;
    std::uint32_t open(const char* password) override;
    std::uint32_t encode(const char* password, Pkcs7ContentInfo& info) override;
};

class Pkcs12_PasswordEncryptedSafeImpl final : public Pkcs12_AuthenticatedSafeImpl {
public:
    std::uint32_t get_type(std::uint32_t* type) override;
    std::uint32_t open(const char* password) override;
    std::uint32_t encode(const char* password, Pkcs7ContentInfo& info) override;

    // The encryption of an EncryptedData read from a file, kept for open.
    [[nodiscard]] std::uint32_t set_encrypted(const Pkcs7EncryptedContent& data);
    std::uint32_t iterations() const;

private:
    Ref<IAlgPBE> pbe_;
    Buffer ciphertext_;
};

// The same algorithm and iteration count as `used` under a fresh salt of
// the same length; with no `used`, the named default algorithm with its own
// fresh parameters.
[[nodiscard]] std::uint32_t fresh_pbe(IAlgPBE* used, Ref<IAlgPBE>& out);
// The iteration count of a PKCS#12 password-based encryption (0 when its
// parameters do not say).
std::uint32_t pbe_iterations(IAlgPBE* pbe);

// MacData ::= SEQUENCE {
//     mac         DigestInfo,
//     macSalt     OCTET STRING,
//     iterations  INTEGER OPTIONAL }    -- absent counts as 1
struct Pkcs12MacData : Asn1Sequence<Pkcs12MacData> {
    DigestInfo m_mac;
    Asn1OctetString<> m_salt;
    Asn1Integer<> m_iterations;
    ASN1_SEQUENCE("Pkcs12MacData", ASN1_COMPONENT(m_mac), ASN1_COMPONENT(m_salt), ASN1_OPTIONAL(m_iterations))
};

// PFX ::= SEQUENCE { version INTEGER {v3(3)}, authSafe ContentInfo, macData MacData }
// The MAC data is required here (password integrity only).
struct Pkcs12_PFX : Asn1Sequence<Pkcs12_PFX> {
    Asn1Integer<> m_version;
    Pkcs7ContentInfo m_authSafe;
    Pkcs12MacData m_macData;
    ASN1_SEQUENCE("Pkcs12_PFX", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_authSafe), ASN1_COMPONENT(m_macData))
};

// AuthenticatedSafe ::= SEQUENCE OF ContentInfo
using Pkcs12AuthenticatedSafe = Asn1SequenceOf<Pkcs7ContentInfo>;

class Pkcs12_FileImpl final : public sComBase, public IPkcs12 {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t decode(const Buffer& in) override;
    std::uint32_t open(const char* password) override;
    std::uint32_t encode(const char* password, Buffer& out) override;
    std::uint32_t add_safe(std::uint32_t type, IPkcs12AuthenticatedSafe** out) override;
    std::uint32_t list_safes(IBase** iterator, std::uint32_t* type, IPkcs12AuthenticatedSafe** out) override;

private:
    ~Pkcs12_FileImpl() override = default;
    [[nodiscard]] std::uint32_t add_decoded_safe(Pkcs7ContentInfo& info);
    // The count the MAC is written with: that of the first key bag's
    // encryption, else of the first encrypted safe's.
    std::uint32_t mac_iterations() const;

    Pkcs12_PFX pfx_;
    std::vector<Ref<Pkcs12_AuthenticatedSafeImpl>> safes_;
    // The authenticated safe's content octets as last decoded: what the MAC covers.
    Buffer auth_safe_;
};

// The list_* protocol over count elements; get(i) hands out element i.
template <class Get>
[[nodiscard]] std::uint32_t list_next(IBase** iterator, std::size_t count, Get get);

// Calls unit(u) for each UTF-16 unit of UTF-8 text: above U+FFFF as a
// surrogate pair, a sequence the decoder refuses as 0000, one cut short by
// the end as FFFF.
template <class Unit>
void for_each_utf16_unit(std::string_view text, Unit unit);

// The codes of this format with their texts.
[[nodiscard]] std::uint32_t pkcs12_no_memory();

// A secret that came back in a plain Buffer (the algorithm interfaces hand
// out Buffers), overwritten and let go.
void wipe_buffer(Buffer& b) noexcept;

// The value encoded on a BER stream (definite lengths, SET OF in list order).
template <class Value>
[[nodiscard]] std::uint32_t pkcs12_ber_of(Value& value, Buffer& out) {
    Asn1BerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = value.encode(s, &n, 0)) return rc;
    return n ? s.to_buffer(&out) : 0;
}

// The type code out, or 500 for no place.
[[nodiscard]] std::uint32_t put_type(std::uint32_t* type, std::uint32_t code);

} // namespace vesk

#include "core/messages/pkcs12/pkcs12_list.inc"
