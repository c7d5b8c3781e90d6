#include "core/verify/policy.h"

#include <algorithm>
#include <utility>

#include "core/asn1/oid.h"
#include "core/cert/ext/ext_base.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/verify/extension_values.h"

namespace vesk {

namespace {

constexpr const char* kTooLarge = "the valid-policy tree outgrew its bound";

bool contains(const PolicyIdList& list, const PolicyId& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

PolicyResult fail(const char* reason) { return {E_VERIFY_CERTIFICATE_POLICY_FAILED, reason}; }

} // namespace

PolicyProcessor::PolicyProcessor(const PolicyIdList& acceptable, std::uint32_t n)
    : acceptable_(acceptable),
      user_any_(acceptable.empty() || std::find(acceptable.begin(), acceptable.end(), kAnyPolicyId) != acceptable.end()),
      n_(n), mapping_index_(n), explicit_policy_(n), policy_mapping_(n),
      inhibit_any_policy_(n) {
    // The counters start at (certificates below the top) + 1 = n.
    nodes_.push_back(Node{kAnyPolicyId, {kAnyPolicyId}, kNone, {}});
    levels_.push_back({0});
    live_ = 1;
}

bool PolicyProcessor::add_node(std::size_t depth, std::size_t parent, const PolicyId& policy, PolicyIdList expected) {
    if (live_ >= kMaxPolicyNodes) {
        too_large_ = true;
        return false;
    }
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    nodes_.push_back(Node{policy, std::move(expected), parent, {}});
    levels_[depth].push_back(nodes_.size() - 1);
    nodes_[parent].kids.push_back(nodes_.size() - 1);
    ++nodes_[parent].children;
    ++live_;
    return true;
}

// The node and everything below it.
void PolicyProcessor::delete_node(std::size_t index) {
    if (!nodes_[index].alive) return;
    for (std::size_t c : nodes_[index].kids) delete_node(c);
    nodes_[index].alive = false;
    --live_;
    if (nodes_[index].parent != kNone) --nodes_[nodes_[index].parent].children;
}

// Deletes the nodes above `depth` that are left without children, deepest
// first, so that a chain of childless nodes goes at once.
void PolicyProcessor::prune(std::size_t depth) {
    for (std::size_t d = std::min(depth, levels_.size()); d-- > 0;)
        for (std::size_t index : levels_[d])
            if (nodes_[index].alive && nodes_[index].children == 0) delete_node(index);
}

PolicyResult PolicyProcessor::check_policies(ICertExtensionList* list, std::uint32_t i, bool self_issued) {
    bool present = false;
    PolicyIdList policies;
    const std::uint32_t rc = read_certificate_policies(list, &present, &policies);

    // The acceptable-list rule.
    if (present && !acceptable_.empty()) {
        if (rc) return {rc, nullptr};
        bool ok = false;
        for (const PolicyId& p : policies) {
            if (contains(acceptable_, p) || (i <= mapping_index_ && contains(mapped_, p))) {
                ok = true;
                break;
            }
        }
        if (!ok) return {VeskReportError(E_DATA_ERROR, "%s", ""), nullptr};
    }
    if (i == 1) return {};
    if (rc) return {rc, nullptr};
    return tree_policies(present ? &policies : nullptr, i - 1, self_issued);
}

// 6.1.3 (d) to (f) for the certificate at depth k below the anchor.
PolicyResult PolicyProcessor::tree_policies(const PolicyIdList* policies, std::size_t k, bool self_issued) {
    const std::size_t below = n_ - 1;
    if (policies && !tree_empty() && levels_.size() >= k) {
        const std::vector<std::size_t> parents = levels_[k - 1];
        auto has_child = [&](std::size_t parent, const PolicyId& p) {
            for (std::size_t c : nodes_[parent].kids)
                if (nodes_[c].alive && nodes_[c].policy == p) return true;
            return false;
        };
        bool any_listed = false;
        for (const PolicyId& p : *policies) {
            if (p == kAnyPolicyId) {
                any_listed = true;
                continue;
            }
            bool matched = false;
            for (std::size_t parent : parents) {
                if (!nodes_[parent].alive || !contains(nodes_[parent].expected, p)) continue;
                matched = true;
                if (!has_child(parent, p) && !add_node(k, parent, p, {p})) return fail(kTooLarge);
            }
            if (matched) continue;
            for (std::size_t parent : parents) {
                if (!nodes_[parent].alive || nodes_[parent].policy != kAnyPolicyId) continue;
                if (!has_child(parent, p) && !add_node(k, parent, p, {p})) return fail(kTooLarge);
            }
        }
        if (any_listed && (inhibit_any_policy_ > 0 || (k < below && self_issued))) {
            for (std::size_t parent : parents) {
                if (!nodes_[parent].alive) continue;
                const PolicyIdList expected = nodes_[parent].expected;
                for (const PolicyId& e : expected)
                    if (!has_child(parent, e) && !add_node(k, parent, e, {e})) return fail(kTooLarge);
            }
        }
        prune(k);
        if (levels_.size() <= k) levels_.resize(k + 1);
    } else {
        delete_node(0);
    }
    if (explicit_policy_ == 0 && tree_empty()) return fail("no valid policy is left and an explicit policy is required");
    return {};
}

PolicyResult PolicyProcessor::apply_mappings(ICertExtensionList* list, std::uint32_t i) {
    bool present = false;
    PolicyMappingList mappings;
    if (std::uint32_t rc = read_policy_mappings(list, &present, &mappings)) return {rc, nullptr};
    if (!present) return {};

    // The acceptable-list rule collects what the caller's policies map to.
    if (i <= mapping_index_) {
        for (const auto& [issuer, subject] : mappings) {
            const std::size_t before = mapped_.size();
            for (const PolicyId& a : acceptable_)
                if (a == issuer) mapped_.push_back(subject);
            for (std::size_t j = 0; j < before; ++j)
                if (mapped_[j] == issuer) mapped_.push_back(subject);
        }
    }
    if (i == 1 || i == n_) return {};
    return tree_mappings(mappings, i - 1);
}

// 6.1.4 (a) and (b) for the CA at depth k below the anchor.
PolicyResult PolicyProcessor::tree_mappings(const PolicyMappingList& mappings, std::size_t k) {
    for (const auto& [issuer, subject] : mappings)
        if (issuer == kAnyPolicyId || subject == kAnyPolicyId) return fail("a policy mapping names anyPolicy");
    if (levels_.size() <= k) return {};

    // Each issuer-domain policy with the subject-domain policies it maps to.
    std::vector<std::pair<PolicyId, PolicyIdList>> by_issuer;
    // Named references, not a structured binding: clang before 16 (the fuzz
    // builds) cannot capture a binding in the lambda.
    for (const auto& mapping : mappings) {
        const auto& issuer = mapping.first;
        const auto& subject = mapping.second;
        auto it = std::find_if(by_issuer.begin(), by_issuer.end(), [&](const auto& e) { return e.first == issuer; });
        if (it == by_issuer.end()) it = by_issuer.insert(by_issuer.end(), {issuer, {}});
        if (!contains(it->second, subject)) it->second.push_back(subject);
    }
    const std::vector<std::size_t> level = levels_[k];
    for (const auto& [issuer, subjects] : by_issuer) {
        if (policy_mapping_ == 0) {
            for (std::size_t index : level)
                if (nodes_[index].alive && nodes_[index].policy == issuer) delete_node(index);
            continue;
        }
        bool found = false;
        for (std::size_t index : level) {
            if (nodes_[index].alive && nodes_[index].policy == issuer) {
                nodes_[index].expected = subjects;
                found = true;
            }
        }
        if (found) continue;
        for (std::size_t index : level) {
            if (!nodes_[index].alive || nodes_[index].policy != kAnyPolicyId) continue;
            if (!add_node(k, nodes_[index].parent, issuer, subjects)) return fail(kTooLarge);
            break;
        }
    }
    if (policy_mapping_ == 0) prune(k);
    return {};
}

PolicyResult PolicyProcessor::apply_constraints(ICertExtensionList* list, std::uint32_t i, bool self_issued) {
    PolicyConstraintValues c;
    if (std::uint32_t rc = read_policy_constraints(list, &c)) return {rc, nullptr};
    if (c.inhibit_mapping_present && i + c.inhibit_mapping < mapping_index_) mapping_index_ = i + c.inhibit_mapping;
    if (i == 1) return {};

    if (i == n_) return wrap_up(c.require_explicit_present && c.require_explicit == 0);

    // 6.1.4 (h) to (j), preparing for the certificate below.
    bool skip_present = false;
    std::uint32_t skip = 0;
    if (std::uint32_t rc = read_inhibit_any_policy(list, &skip_present, &skip)) return {rc, nullptr};
    if (!self_issued) {
        if (explicit_policy_) --explicit_policy_;
        if (policy_mapping_) --policy_mapping_;
        if (inhibit_any_policy_) --inhibit_any_policy_;
    }
    if (c.require_explicit_present) explicit_policy_ = std::min(explicit_policy_, c.require_explicit);
    if (c.inhibit_mapping_present) policy_mapping_ = std::min(policy_mapping_, c.inhibit_mapping);
    if (skip_present) inhibit_any_policy_ = std::min(inhibit_any_policy_, skip);
    return {};
}

// 6.1.5: the end of the path.
PolicyResult PolicyProcessor::wrap_up(bool require_explicit_zero) {
    if (explicit_policy_) --explicit_policy_;
    if (require_explicit_zero) explicit_policy_ = 0;

    const std::size_t depth = n_ - 1;
    if (!tree_empty() && !user_any_) {
        if (levels_.size() <= depth) levels_.resize(depth + 1);
        // The nodes whose parent is anyPolicy: the policies the path first
        // names; those the caller did not ask for go.
        std::vector<std::size_t> node_set;
        for (std::size_t d = 1; d < levels_.size(); ++d)
            for (std::size_t index : levels_[d])
                if (nodes_[index].alive && nodes_[nodes_[index].parent].policy == kAnyPolicyId)
                    node_set.push_back(index);
        PolicyIdList named;
        for (std::size_t index : node_set) {
            const PolicyId& p = nodes_[index].policy;
            if (p != kAnyPolicyId && !contains(acceptable_, p)) delete_node(index);
            else if (p != kAnyPolicyId) named.push_back(p);
        }
        // anyPolicy at the bottom stands for each asked-for policy not named.
        for (std::size_t index : std::vector<std::size_t>(levels_[depth])) {
            if (!nodes_[index].alive || nodes_[index].policy != kAnyPolicyId) continue;
            for (const PolicyId& p : acceptable_)
                if (!contains(named, p) && !add_node(depth, nodes_[index].parent, p, {p})) return fail(kTooLarge);
            delete_node(index);
        }
        prune(depth);
    }
    if (explicit_policy_ == 0 && tree_empty()) return fail("no acceptable policy is valid for the path");
    return {};
}

} // namespace vesk
