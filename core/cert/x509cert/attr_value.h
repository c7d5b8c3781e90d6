#pragma once
// Attribute values and the attribute factory.
//
// Every attribute value class implements ICertAttributeValue and is, at the
// same time, the ASN.1 value of its type (its IAsn1Type part, one shared
// count), so names and attribute lists hold values as IAsn1Type and hand
// them out through query_interface. Values are made only by the factory,
// which knows the built-in types by OID contents, long name and abbreviation.
#include <cstdint>

#include "core/asn1/asn1.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

namespace vesk {

class ISComAny;

// String kinds of get and set (0: not a string).
enum StringSubtype : std::uint16_t {
    kSubtypeNone = 0,
    kSubtypePrintable = 1,
    kSubtypeTeletex = 2,
    kSubtypeUniversal = 3,
    kSubtypeUtf8 = 4,
    kSubtypeBmp = 5,
    kSubtypeIa5 = 6,
};

// The type identifier of a typed value that holds one string.
inline constexpr IID kAnyStringType = make_guid("80348335-EFC4-402E-ABC2-84F07A05F0D0");

class ICertAttributeValue : public IBase {
public:
    static constexpr IID iid = make_guid("3F1256EF-50DF-47CC-B61B-AEADE859DC06");

    [[nodiscard]] virtual std::uint32_t get_oid(Buffer& out) = 0;
    // "X.509-at-commonName" ...
    [[nodiscard]] virtual std::uint32_t get_name(char** out) = 0;
    // 3 (not reported, out untouched) for a type without abbreviation.
    [[nodiscard]] virtual std::uint32_t get_abbreviation(char** out) = 0;
    // The value as UTF-8 text.
    [[nodiscard]] virtual std::uint32_t to_string(char** out) = 0;
    [[nodiscard]] virtual std::uint32_t parse(const char* text) = 0;
    // String contents and their kind (BMPString in host order).
    [[nodiscard]] virtual std::uint32_t get(Buffer& out, std::uint16_t* subtype) = 0;
    [[nodiscard]] virtual std::uint32_t set(const Buffer& contents, std::uint16_t subtype) = 0;
    [[nodiscard]] virtual std::uint32_t set_value(ISComAny* value) = 0;
    [[nodiscard]] virtual std::uint32_t get_value(ISComAny** out) = 0;
    // One DER TLV.
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;

protected:
    ~ICertAttributeValue() = default;
};

// The factory of one value class.
class AttrFactory {
public:
    // A new empty value (count 1) in *out; 0.
    [[nodiscard]] virtual std::uint32_t create(ICertAttributeValue** out) = 0;
    // The same, handed out as its IAsn1Type part; null when memory runs out.
    virtual IAsn1Type* create_asn1() = 0;

protected:
    ~AttrFactory() = default;
};

// The factory of a built-in class T (stateless, one static instance each).
template <class T>
class VeskBuiltinAttr final : public AttrFactory {
public:
    std::uint32_t create(ICertAttributeValue** out) override {
        T* v = new (std::nothrow) T;
        if (!v) return no_memory();
        *out = static_cast<ICertAttributeValue*>(v);
        return 0;
    }
    IAsn1Type* create_asn1() override { return static_cast<IAsn1Type*>(new (std::nothrow) T); }

private:
    static std::uint32_t no_memory();
};

namespace x509_detail {
[[nodiscard]] std::uint32_t no_memory();
}
template <class T>
std::uint32_t VeskBuiltinAttr<T>::no_memory() {
    return x509_detail::no_memory();
}

// The ASN.1 face of a new value for a type OID: the registered class, or a
// CCertAttrUnknown that keeps the raw element. Null only when memory runs out.
IAsn1Type* create_attribute_asn1(const ObjectIdentifierConst& oid);

// The registry of ANY DEFINED BY attribute values.
struct AttributeValue {
    static IAsn1Type* create(const ObjectIdentifierConst& oid) { return create_attribute_asn1(oid); }
};

// The factory registered for the OID contents, or null.
AttrFactory* find_attribute_factory(const ObjectIdentifierConst& oid);

// Enters the built-in attribute classes into the three maps, once; lookups
// do it themselves on first use.
void register_builtin_attributes();

} // namespace vesk

extern "C" {
// A new empty value of the type. 5021 with the dotted OID (or the name) when
// the type is not registered; out is then untouched.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCertAttributeFromOid(const vesk::Buffer* oid,
                                                                 vesk::ICertAttributeValue** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCertAttributeFromName(const char* name, vesk::ICertAttributeValue** out);
// An abbreviation ("CN"), or failing that a dotted OID ("2.5.4.3").
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCertAttributeFromAbbrev(const char* text,
                                                                    vesk::ICertAttributeValue** out);
}
