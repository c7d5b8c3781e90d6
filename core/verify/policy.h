#pragma once
// Certificate policy processing of one verify_chain call, in two layers:
//
// - the acceptable-list rule: with a caller's "policyList", a certificate
//   that carries certificate policies passes when one of them is in the list
//   or was mapped from it by a certificate above while mapping was allowed;
// - the valid-policy tree of RFC 5280 (6.1.2 to 6.1.5) over the certificates
//   below the top one (the top certificate is the trust anchor), with
//   anyPolicy, policy mappings, requireExplicitPolicy, inhibitPolicyMapping
//   and inhibitAnyPolicy; the user-initial-policy-set is the "policyList"
//   (any-policy without one) and the three initial flags are off.
//
// The tree is bounded: a path that needs more than kMaxPolicyNodes nodes
// fails, since a crafted path makes it grow exponentially.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cert/x509cert/extension.h"
#include "core/verify/extension_values.h"

namespace vesk {

inline constexpr std::size_t kMaxPolicyNodes = 1000;

// rc 0: pass. rc E_VERIFY_CERTIFICATE_POLICY_FAILED: the certificate fails
// the policy step (reason says why, null for the acceptable-list rule). Any
// other rc is an error the verifier returns unchanged.
struct PolicyResult {
    std::uint32_t rc = 0;
    const char* reason = nullptr;
};

class PolicyProcessor {
public:
    // n: the chain length, top certificate included.
    PolicyProcessor(const PolicyIdList& acceptable, std::uint32_t n);

    // The steps for certificate i (1 for the top), called in this order.
    [[nodiscard]] PolicyResult check_policies(ICertExtensionList* list, std::uint32_t i, bool self_issued);
    [[nodiscard]] PolicyResult apply_mappings(ICertExtensionList* list, std::uint32_t i);
    [[nodiscard]] PolicyResult apply_constraints(ICertExtensionList* list, std::uint32_t i, bool self_issued);

private:
    struct Node {
        PolicyId policy;
        PolicyIdList expected;
        std::size_t parent;
        std::vector<std::size_t> kids;
        std::size_t children = 0;  // the kids still alive
        bool alive = true;
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    [[nodiscard]] bool add_node(std::size_t depth, std::size_t parent, const PolicyId& policy, PolicyIdList expected);
    void delete_node(std::size_t index);
    void prune(std::size_t depth);
    [[nodiscard]] bool tree_empty() const noexcept { return live_ == 0; }
    [[nodiscard]] PolicyResult tree_policies(const PolicyIdList* policies, std::size_t k, bool self_issued);
    [[nodiscard]] PolicyResult tree_mappings(const PolicyMappingList& mappings, std::size_t k);
    [[nodiscard]] PolicyResult wrap_up(bool require_explicit_zero);

    // The acceptable-list rule.
    const PolicyIdList& acceptable_;
    bool user_any_;  // no list, or one that holds anyPolicy
    PolicyIdList mapped_;
    std::uint32_t n_;
    std::uint32_t mapping_index_;

    // The tree: nodes by index, and the indices of each depth.
    std::vector<Node> nodes_;
    std::vector<std::vector<std::size_t>> levels_;
    std::size_t live_ = 0;
    bool too_large_ = false;
    // The state variables, counting the certificates below the top one.
    std::uint32_t explicit_policy_;
    std::uint32_t policy_mapping_;
    std::uint32_t inhibit_any_policy_;
};

} // namespace vesk
