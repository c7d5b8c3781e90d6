#pragma once
// The extension values path validation reads from a certificate's extension
// list, through the extension classes' own values (no bytes are parsed
// here). Every reader answers *present false and 0 when the list (which may
// be null) has no such extension, and 502 with the extension's text when its
// value cannot be read or is of another kind.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/asn1/oid.h"
#include "core/cert/x509cert/extension.h"

namespace vesk {

// A policy identifier: the DER contents octets of its OID.
using PolicyId = std::string;
using PolicyIdList = std::vector<PolicyId>;
// {issuerDomainPolicy, subjectDomainPolicy}
using PolicyMappingList = std::vector<std::pair<PolicyId, PolicyId>>;

// anyPolicy (2.5.29.32.0).
inline const PolicyId kAnyPolicyId{"\x55\x1D\x20\x00", 4};

// The first extension of the list with that OID: 0, or 3 (not reported)
// when there is none.
[[nodiscard]] std::uint32_t find_extension(ICertExtensionList* list, const ObjectIdentifierConst& oid,
                                           Ref<ICertExtension>& out);

[[nodiscard]] std::uint32_t read_certificate_policies(ICertExtensionList* list, bool* present, PolicyIdList* out);
[[nodiscard]] std::uint32_t read_policy_mappings(ICertExtensionList* list, bool* present, PolicyMappingList* out);

struct PolicyConstraintValues {
    bool require_explicit_present = false;
    std::uint32_t require_explicit = 0;
    bool inhibit_mapping_present = false;
    std::uint32_t inhibit_mapping = 0;
};
[[nodiscard]] std::uint32_t read_policy_constraints(ICertExtensionList* list, PolicyConstraintValues* out);
[[nodiscard]] std::uint32_t read_inhibit_any_policy(ICertExtensionList* list, bool* present, std::uint32_t* skip);

struct BasicConstraintValues {
    bool ca = false;
    bool path_len_present = false;
    std::uint32_t path_len = 0;
};
[[nodiscard]] std::uint32_t read_basic_constraints(ICertExtensionList* list, bool* present,
                                                   BasicConstraintValues* out);
// The key usage flags word (keyCertSign is 0x04).
[[nodiscard]] std::uint32_t read_key_usage(ICertExtensionList* list, bool* present, std::uint32_t* flags);

inline constexpr std::uint32_t kKeyUsageKeyCertSign = 0x04;

} // namespace vesk
