#pragma once
// The common part of the built-in extension classes: CCertExtension<X, T>
// joins the extension interface to an ASN.1 value of type T, and
// VeskBuiltinExtension<X> is the factory the registry holds.
//
// A class X supplies `static constexpr ExtensionRegistration registration`
// and overrides the operations it implements (to_string, from_string,
// get_value, set_value); the others do nothing and give 0.
#include <cstdint>
#include <new>

#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/extension.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/runtime/base/errors.h"

namespace vesk {

struct ExtensionRegistration {
    const ObjectIdentifierConst* oid;
    const char* name;
};

// Typed-value identifiers of the extension values (general names and the
// kinds they share are in general_name.h).
inline constexpr IID kAnyUlong = make_guid("17A33B7E-8489-4A1D-8DE6-0D104D4BE0D7");
inline constexpr IID kAnyReasonCode = make_guid("157DD701-186F-494D-9FAE-F02362AD3525");
inline constexpr IID kAnyDeltaCrl = make_guid("D8A869A6-CDC5-4D5A-9F50-30D1A2B06A5B");
inline constexpr IID kAnyNonce = make_guid("474D7C40-A5EF-4D3F-89E5-12DB60D2F6F2");
inline constexpr IID kAnyBasicConstraints = make_guid("C2234374-74A5-43FA-BA68-929C2EA0BDC3");
inline constexpr IID kAnyPolicyConstraints = make_guid("5327C64B-6C75-43E6-8D8B-B172AC8E4BFB");
inline constexpr IID kAnyPolicies = make_guid("417D7F03-5665-4D9B-9A14-4F14C3CDB7D4");
inline constexpr IID kAnyPolicyMappings = make_guid("B1F56241-4EA2-4102-A969-01BE5AFD5E9A");
inline constexpr IID kAnyKeyPurposes = make_guid("C4D1F008-121F-4C7E-9A06-92B557278995");
inline constexpr IID kAnyAuthMethod = make_guid("AD42A3E1-8DE4-4ED2-8789-1EADF4A989D7");
inline constexpr IID kAnyNameValues = make_guid("7833006F-6FF1-402B-BE57-53A940D68F64");
inline constexpr IID kAnyAttributeValues = make_guid("D2725434-0233-4799-BA8E-BF300D95A4DC");
inline constexpr IID kAnyAuthorityKeyId = make_guid("48F0B91D-0089-4DAD-9491-DD209B2FA616");
inline constexpr IID kAnyDistributionPoints = make_guid("D767C9C2-D78C-450E-8ED5-3AE008522C8E");
inline constexpr IID kAnyAccessDescriptions = make_guid("E3E87650-92ED-45D8-8CDE-5B4037AF8855");

// Replaces the caller's reference by the new value.
inline std::uint32_t any_hand_out(Ref<ISComAny>& value, ISComAny** out) {
    if (*out) (*out)->release();
    *out = value.detach();
    return 0;
}

// 504 with an empty message (the extension parsers' way of refusing text).
inline std::uint32_t ext_bad_data() { return VeskReportError(E_DATA_ERROR, "%s", ""); }

namespace ext_detail {
// Encodes a value part alone into out (untouched on failure).
[[nodiscard]] std::uint32_t value_der(IAsn1Type& value, Buffer& out);
// Decodes a value part from exactly the bytes: trailing bytes are refused.
[[nodiscard]] std::uint32_t value_from_der(IAsn1Type& value, const Buffer& der);
} // namespace ext_detail

template <class X, class T>
class CCertExtension : public CCertExtensionBase, public T, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using value_type = T;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertExtension, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_oid(Buffer& out) override { return x509_detail::out_oid(*X::registration.oid, out); }
    std::uint32_t get_name(char** out) override { return x509_detail::out_string(X::registration.name, out); }
    std::uint32_t to_string(char**) override { return 0; }
    std::uint32_t from_string(const char*) override { return 0; }
    std::uint32_t get_value(ISComAny**) override { return 0; }
    std::uint32_t set_value(ISComAny*) override { return 0; }
    std::uint32_t get_der(Buffer& out) override { return ext_detail::value_der(value(), out); }
    std::uint32_t set_der(const Buffer& der) override { return ext_detail::value_from_der(value(), der); }

    T& value() noexcept { return static_cast<T&>(*this); }
    const T& value() const noexcept { return static_cast<const T&>(*this); }

protected:
    CCertExtension() = default;
    ~CCertExtension() override = default;
};

template <class X>
class VeskBuiltinExtension final : public ExtFactory {
public:
    std::uint32_t create(ICertExtension** out) override {
        X* x = new (std::nothrow) X;
        if (!x) return x509_detail::no_memory();
        *out = x;
        return 0;
    }
    IAsn1Type* create_asn1() override {
        X* x = new (std::nothrow) X;
        return x ? static_cast<IAsn1Type*>(x) : nullptr;
    }
    std::uint32_t get_oid(Buffer& out) override { return x509_detail::out_oid(*X::registration.oid, out); }
};

// Enters the 31 built-in extension classes into the registry (in their
// fixed order); runs once at load, later calls do nothing. Tests that link
// the static library call it so the registrations are not dropped.
void register_builtin_extensions();

} // namespace vesk
