/*
 * Turns certificate extensions into plain values for path validation. Most readers share value_of,
 * which finds the extension, fetches its typed value and checks the type; the reader then takes
 * the fields out in their stored order, since each read continues where the last one stopped.
 * inhibitAnyPolicy has no typed value and is decoded from its DER bytes instead. Outputs are reset
 * first, so an absent extension does not leave old results behind, except for the skip count,
 * which is left alone.
 */
#include "core/verify/extension_values.h"

#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/ext_names.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/exact_cast.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

// inhibitAnyPolicy (2.5.29.54), which no extension class reads.
constexpr std::uint8_t kInhibitAnyPolicyOid[] = {0x55, 0x1D, 0x36};
// Made of the OID's contents octets only, without tag and length.
constexpr ObjectIdentifierConst oidInhibitAnyPolicy{sizeof(kInhibitAnyPolicyOid), kInhibitAnyPolicyOid};

// The typed value of the list's extension; *present false without one.
std::uint32_t value_of(ICertExtensionList* list, const ObjectIdentifierConst& oid, const IID& type, bool* present,
                       Ref<ISComAny>& value, const char* what) {
    *present = false;
    if (!list) return 0;
    Ref<ICertExtension> ext;
    if (find_extension(list, oid, ext)) return 0;
    *present = true;
    // *present is already true here, so a caller can see true together with an error code and must
    // test the code first.
    if (ext->get_value(value.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to extract %s extension\n", what);
        return VeskChainError(E_INTERNAL, "Failed to process %s extension", what);
    }
    std::uint32_t is = 0;
    if (!value || value->is_type(type, &is) || !is) return VeskReportError(E_INTERNAL, "Failed to process %s extension", what);
    return 0;
}

std::uint32_t read_id(ISComAny* value, PolicyId* out) {
    Buffer b;
    if (std::uint32_t rc = any_read_buffer_copy(value, &b)) return rc;
    // The size is passed explicitly because OID octets may contain zero bytes: kAnyPolicyId ends
    // in one and would lose it as a C string.
    out->assign(reinterpret_cast<const char*>(b.data), b.size);
    return 0;
}

} // namespace

// The list's own result is passed on unchanged on both paths, so "not found" reaches the caller
// unreported.
std::uint32_t find_extension(ICertExtensionList* list, const ObjectIdentifierConst& oid, Ref<ICertExtension>& out) {
    // Our own list looks the constant up as it stands; any other one gets
    // the OID as a buffer.
    if (auto* own = exact_cast<CCertExtensionList>(list)) return own->find_extension(oid, out.put());
    Buffer id;
    if (id.assign(oid.data, oid.size)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    return list->find_extension(id, out.put());
}

// The value holds a count, then for each policy its identifier, a qualifier count and two buffers
// per qualifier. With two policies, the first having one qualifier, the reads are: 2, id, 1, two
// buffers, id, 0. On a failed read *out keeps the policies completed so far.
std::uint32_t read_certificate_policies(ICertExtensionList* list, bool* present, PolicyIdList* out) {
    constexpr const char* what = "certificate policies";
    out->clear();
    Ref<ISComAny> v;
    if (std::uint32_t rc = value_of(list, oidCeCertificatePolicies, kAnyPolicies, present, v, what)) return rc;
    if (!*present) return 0;
    std::uint32_t count = 0;
    if (v->read_u32(&count)) return VeskReportError(E_INTERNAL, "Failed to process %s extension", what);
    for (std::uint32_t i = 0; i < count; ++i) {
        PolicyId id, skip;
        std::uint32_t qualifiers = 0;
        if (read_id(v.get(), &id) || v->read_u32(&qualifiers))
            return VeskReportError(E_INTERNAL, "Failed to process %s extension", what);
        // Qualifiers are not returned, but they must be read past to reach the next policy
        // identifier.
        for (std::uint32_t q = 0; q < qualifiers; ++q)
            if (read_id(v.get(), &skip) || read_id(v.get(), &skip))
                return VeskReportError(E_INTERNAL, "Failed to process %s extension", what);
        out->push_back(std::move(id));
    }
    return 0;
}

// After the count come pairs, issuer first and subject second; swapping the two reads would
// reverse each mapping.
std::uint32_t read_policy_mappings(ICertExtensionList* list, bool* present, PolicyMappingList* out) {
    constexpr const char* what = "policy mapping";
    out->clear();
    Ref<ISComAny> v;
    if (std::uint32_t rc = value_of(list, oidCePolicyMappings, kAnyPolicyMappings, present, v, what)) return rc;
    if (!*present) return 0;
    std::uint32_t count = 0;
    if (v->read_u32(&count)) return VeskReportError(E_INTERNAL, "Failed to process %s extension", what);
    for (std::uint32_t i = 0; i < count; ++i) {
        PolicyId issuer, subject;
        if (read_id(v.get(), &issuer) || read_id(v.get(), &subject))
            return VeskReportError(E_INTERNAL, "Failed to process %s extension", what);
        out->emplace_back(std::move(issuer), std::move(subject));
    }
    return 0;
}

std::uint32_t read_policy_constraints(ICertExtensionList* list, PolicyConstraintValues* out) {
    constexpr const char* what = "policy constraints";
    *out = PolicyConstraintValues{};
    bool present = false;
    Ref<ISComAny> v;
    if (std::uint32_t rc = value_of(list, oidCePolicyConstraints, kAnyPolicyConstraints, &present, v, what)) return rc;
    if (!present) return 0;
    std::uint8_t req = 0, inh = 0;
    // Both numbers are in the value even when their flag is 0, so all four reads are needed and
    // their order is fixed. The flags are copied only after all succeed, so a failure leaves both
    // "present" members false.
    if (v->read_u8(&req) || v->read_u32(&out->require_explicit) || v->read_u8(&inh) ||
        v->read_u32(&out->inhibit_mapping))
        return VeskReportError(E_INTERNAL, "Failed to process %s extension", what);
    out->require_explicit_present = req != 0;
    out->inhibit_mapping_present = inh != 0;
    return 0;
}

// InhibitAnyPolicy ::= SkipCerts ::= INTEGER (0..MAX), read with the codec's
// INTEGER; a value that is not one INTEGER of 32 bits or less is refused.
std::uint32_t read_inhibit_any_policy(ICertExtensionList* list, bool* present, std::uint32_t* skip) {
    *present = false;
    if (!list) return 0;
    Ref<ICertExtension> ext;
    if (find_extension(list, oidInhibitAnyPolicy, ext)) return 0;
    *present = true;
    // No extension class reads it: the list keeps its value bytes as they came.
    Buffer der;
    std::uint32_t rc = 0;
    // The raw bytes are used when the class kept them; any other object is asked for its DER.
    if (auto* unknown = dynamic_cast<CCertExtUnknown*>(ext.get())) rc = der.assign(unknown->raw().data(), unknown->raw().size());
    else rc = ext->get_der(der);
    Asn1Integer<> value;
    // Evaluated left to right, so nothing is decoded after a failed copy. The bytes 02 01 05, for
    // example, give a skip count of 5.
    if (rc || ext_detail::value_from_der(value, der) || value.get_ulong(skip)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to extract inhibit any policy extension\n");
        return VeskChainError(E_INTERNAL, "Failed to process inhibit any policy extension");
    }
    return 0;
}

std::uint32_t read_basic_constraints(ICertExtensionList* list, bool* present, BasicConstraintValues* out) {
    constexpr const char* what = "basic constraints";
    *out = BasicConstraintValues{};
    Ref<ISComAny> v;
    if (std::uint32_t rc = value_of(list, oidCeBasicConstraints, kAnyBasicConstraints, present, v, what)) return rc;
    if (!*present) return 0;
    std::uint8_t ca = 0, has_path = 0;
    if (v->read_u8(&ca) || v->read_u8(&has_path) || v->read_u32(&out->path_len))
        return VeskReportError(E_INTERNAL, "Failed to process %s extension", what);
    out->ca = ca != 0;
    // Kept apart from the number because a path length of 0 is a real limit, while an absent one
    // sets no limit.
    out->path_len_present = has_path != 0;
    return 0;
}

// *flags is 0 both without the extension and with one that has no bits set; *present tells them
// apart.
std::uint32_t read_key_usage(ICertExtensionList* list, bool* present, std::uint32_t* flags) {
    constexpr const char* what = "key usage";
    *flags = 0;
    Ref<ISComAny> v;
    if (std::uint32_t rc = value_of(list, oidCeKeyUsage, kAnyUlong, present, v, what)) return rc;
    if (!*present) return 0;
    if (v->read_u32(flags)) return VeskReportError(E_INTERNAL, "Failed to process %s extension", what);
    return 0;
}

} // namespace vesk
