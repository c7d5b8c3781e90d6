#pragma once
// Extensions of certificates, CRLs, CRL entries and requests: the interface
// of an extension value, the registry that extension classes enter by OID and
// name, the fallback for an OID nobody registered, the Extension record and
// the extension list.
//
// An extension class registers itself at load time:
//   static VeskBuiltinExtension<CCertExtKeyUsage> g_key_usage;
//   static const bool g_key_usage_in = ExtensionOidMap::add(oidCeKeyUsage, "X.509-ce-keyUsage", &g_key_usage);
// The list then decodes such extension values into that class and hands
// them out as ICertExtension.
#include <cstdint>

#include "core/asn1/asn1.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

namespace vesk {

class ISComAny;

class ICertExtension : public IBase {
public:
    static constexpr IID iid = make_guid("150F6098-AC35-4A9B-8E4D-D16D94D8905B");

    [[nodiscard]] virtual std::uint32_t get_oid(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t get_name(char** out) = 0;
    [[nodiscard]] virtual std::uint32_t to_string(char** out) = 0;
    [[nodiscard]] virtual std::uint32_t from_string(const char* text) = 0;
    // Replaces *value by a new typed value holding the extension value.
    [[nodiscard]] virtual std::uint32_t get_value(ISComAny** value) = 0;
    [[nodiscard]] virtual std::uint32_t set_value(ISComAny* value) = 0;
    // The DER of the value (the contents of extnValue).
    [[nodiscard]] virtual std::uint32_t get_der(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t set_der(const Buffer& der) = 0;

protected:
    ~ICertExtension() = default;
};

// The factory of one extension class.
class ExtFactory {
public:
    // A new empty extension, count 1, owned by the caller; 0.
    [[nodiscard]] virtual std::uint32_t create(ICertExtension** out) = 0;
    // The same, handed out as its ASN.1 value part (null when memory runs out).
    virtual IAsn1Type* create_asn1() = 0;
    [[nodiscard]] virtual std::uint32_t get_oid(Buffer& out) = 0;

protected:
    ~ExtFactory() = default;
};

// The base of every extension class; also names the registry of the ANY
// DEFINED BY that decodes extension values.
class CCertExtensionBase : public ICertExtension {
public:
    // The value part of a new extension object for the OID (count 1): the
    // registered class, or CCertExtUnknown. Null only when memory runs out.
    static IAsn1Type* create(const ObjectIdentifierConst& oid);

protected:
    ~CCertExtensionBase() = default;
};

// The OID and name registries of the extension classes: filled while the
// library loads, read without locks afterwards.
class ExtensionOidMap {
public:
    // Enters the factory under the OID contents and the name (a later entry
    // under the same key replaces the earlier). Returns true, for use in a
    // static initialiser.
    static bool add(const ObjectIdentifierConst& oid, const char* name, ExtFactory* factory);
    static ExtFactory* find(const ObjectIdentifierConst& oid);
    static ExtFactory* find_name(const char* name);
    // See CCertExtensionBase::create.
    static IAsn1Type* create_for_oid(const ObjectIdentifierConst& oid);
};

// The extension made for an OID no class registered: keeps the octets of
// extnValue as they stand (a DER element or not) and writes them back
// unchanged.
class CCertExtUnknown final : public CCertExtensionBase, public Asn1Blob<>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    // Null when memory runs out.
    static CCertExtUnknown* make(const ObjectIdentifierConst& oid);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertExtension, IAsn1Type>(this, id, out);
    }
    // Takes every octet left in the stream, which holds the contents of
    // extnValue and nothing else.
    std::uint32_t decode(Asn1Stream& s) override;
    std::uint32_t get_oid(Buffer& out) override;
    // The dotted OID.
    std::uint32_t get_name(char** out) override;
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
    std::uint32_t get_der(Buffer& out) override;
    std::uint32_t set_der(const Buffer& der) override;

    // The value bytes kept from the decode.
    std::span<const std::uint8_t> raw() const noexcept { return bytes(); }

private:
    CCertExtUnknown() = default;
    ~CCertExtUnknown() override = default;
    Buffer oid_;
};

// Extension ::= SEQUENCE {
//     extnID     OBJECT IDENTIFIER,
//     critical   BOOLEAN DEFAULT FALSE,        -- 254 when absent
//     extnValue  OCTET STRING }                -- holding the DER of the value chosen by extnID
struct Extension : Asn1Sequence<Extension> {
    Asn1ObjectIdentifier<> m_extnid;
    Asn1Boolean<0> m_critical;
    Asn1ExplicitTag<4, Asn1AnyDefinedByOid<CCertExtensionBase>, 0> m_extnValue;
    ASN1_SEQUENCE("Extension", ASN1_COMPONENT(m_extnid), ASN1_DEFAULT(m_critical),
                  ASN1_DEFINED_BY(m_extnValue, m_extnid))
};

class ICertExtensionList : public IBase {
public:
    static constexpr IID iid = make_guid("CBDD9344-C052-4879-A7BC-E446BA4E98CC");

    // The first extension with that OID; 3 (not reported) when none.
    [[nodiscard]] virtual std::uint32_t find_extension(const Buffer& oid, ICertExtension** out) = 0;
    // The next extension and whether it is critical; 2 at the end (the
    // iterator is then released and null).
    [[nodiscard]] virtual std::uint32_t next_extension(IBase** it, ICertExtension** out, int* critical) = 0;
    // A new extension with an empty value at the iterator (at the end when
    // *it is null). An OID the list already holds is refused.
    [[nodiscard]] virtual std::uint32_t add_extension(IBase** it, const Buffer& oid, int critical,
                                                      ICertExtension** out) = 0;
    [[nodiscard]] virtual std::uint32_t delete_extension(IBase** it) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;

protected:
    ~ICertExtensionList() = default;
};

// Extensions ::= SEQUENCE OF Extension, in encoding order. An extension OID
// occurs at most once: a decode that meets one twice fails (504).
class CCertExtensionList final : public ICertExtensionList, public Asn1SequenceOf<Extension>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Asn1SequenceOf<Extension>::decode;
    using Asn1SequenceOf<Extension>::encode;

    CCertExtensionList() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertExtensionList, IAsn1Type>(this, id, out);
    }
    std::uint32_t decode(Asn1Stream& s) override;
    std::uint32_t find_extension(const Buffer& oid, ICertExtension** out) override;
    // The same by an identifier constant (oidCeKeyUsage ...).
    [[nodiscard]] std::uint32_t find_extension(const ObjectIdentifierConst& oid, ICertExtension** out);
    std::uint32_t next_extension(IBase** it, ICertExtension** out, int* critical) override;
    std::uint32_t add_extension(IBase** it, const Buffer& oid, int critical, ICertExtension** out) override;
    std::uint32_t delete_extension(IBase** it) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;

private:
    ~CCertExtensionList() override = default;
};

} // namespace vesk

extern "C" {
// A new empty extension of the class registered for the OID contents (or
// name); 5018 with the dotted OID (or the name) when none is.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCertExtensionFromOid(const vesk::Buffer* oid, vesk::ICertExtension** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCertExtensionFromName(const char* name, vesk::ICertExtension** out);
// A new extension list decoded from the DER of Extensions (an empty buffer
// gives an empty list); on a decoding error nothing is handed out and the
// code is returned.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskLoadCertificateExtensionList(const vesk::Buffer* der,
                                                                         vesk::ICertExtensionList** out);
}
