#include "core/chain/chain_builder.h"

#include <memory>
#include <new>
#include <vector>

#include "core/cert/ext/cert_text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/retrieval/locator.h"
#include "core/verify/identity.h"
#include "core/verify/issuer.h"

namespace vesk {

// Directories are outside input: a chain never grows past this many
// certificates, and one request examines at most this many candidates
// (each source request counting as one), however many a directory offers.
inline constexpr std::size_t kMaxChainLength = 16;
inline constexpr std::uint32_t kMaxCandidateTests = 300;

namespace {

// The search of one target: the stack of the chain being built (the target
// at the bottom) and the partial chains given up on.
struct ChainSearchState {
    CertificateList stack;
    std::vector<CertificateList> saved;
    bool pushed = true;

    void push(ICertCertificate* c) {
        stack.emplace_back(c);
        pushed = true;
    }
    // Only a stack that just grew is saved: the saved stacks are the longest
    // partial chain of each branch.
    void backtrack() {
        if (pushed) saved.push_back(stack);
        pushed = false;
        if (!stack.empty()) stack.pop_back();
    }
    // By identity, so that a loop through an equal certificate of another
    // object ends at once.
    [[nodiscard]] std::uint32_t contains(ICertCertificate* c, bool* found) const {
        *found = false;
        for (const auto& s : stack) {
            int same = 0;
            if (std::uint32_t rc = cert_same_identity(s.get(), c, &same)) return rc;
            if (same) {
                *found = true;
                break;
            }
        }
        return 0;
    }
    void copy_to(CertificateList& chain) const { chain.insert(chain.end(), stack.begin(), stack.end()); }
    // The first of the longest saved stacks; nothing when none holds a certificate.
    void best_incomplete(CertificateList& chain) const {
        chain.clear();
        const CertificateList* best = nullptr;
        for (const auto& s : saved)
            if (!s.empty() && (!best || s.size() > best->size())) best = &s;
        if (best) chain = *best;
    }
};

struct SearchEntry {
    Ref<ICertCertificate> target;
    ChainSearchState state;
};

// Points the locator at a step budget for the length of one request.
class StepBudget {
public:
    StepBudget(CertificateLocator& l, std::uint32_t steps) : locator_(l), steps_(steps) {
        locator_.set_step_budget(&steps_);
    }
    ~StepBudget() { locator_.set_step_budget(nullptr); }
    StepBudget(const StepBudget&) = delete;
    StepBudget& operator=(const StepBudget&) = delete;

private:
    CertificateLocator& locator_;
    std::uint32_t steps_;
};

std::string subject_text(ICertCertificate* c) {
    Ref<ICertName> subject;
    if (c->get_subject(subject.put()) || !subject) return "ERROR1";
    char* text = nullptr;
    if (subject->to_string(&text) || !text) return "ERROR2";
    return take_string(text);
}

class CCertChainBuilder final : public ICertChainBuilder, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertChainBuilder>(this, id, out);
    }

    std::uint32_t build_chain(ICertCertificate* target, const InfoAttrList& options, CertificateList& chain) override {
        if (!target) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
        try {
            return build(target, options, chain);
        } catch (const std::bad_alloc&) {
            return VeskReportError(E_NO_MEMORY, "Out of memory");
        }
    }

    std::uint32_t find_crl_issuer(ICertCRL* crl, const InfoAttrList& options, ICertCertificate** issuer) override {
        if (!crl || !issuer) return VeskReportError(E_INVALID_PARAMETER, "No CRL");
        *issuer = nullptr;
        try {
            VESK_TRACE(TRC_VERBOSE, "VESK: Trying to find issuer certificate for CRL: %s\n", to_string(crl).c_str());
            CertificateLocator* locator = nullptr;
            if (std::uint32_t rc = crl_locator(crl, options, &locator)) return rc;
            StepBudget budget(*locator, kMaxCandidateTests);
            if (std::uint32_t rc = locator->next_crl_issuer(crl, issuer)) {
                VESK_TRACE(TRC_INFO, "VESK: Failed to find issuer certificate for CRL: %s\n", to_string(crl).c_str());
                return rc;
            }
            VESK_TRACE(TRC_INFO, "VESK: Found issuer certificate (%s) for CRL: %s\n", to_string(*issuer).c_str(),
                       to_string(crl).c_str());
            return 0;
        } catch (const std::bad_alloc&) {
            return VeskReportError(E_NO_MEMORY, "Out of memory");
        }
    }

    std::uint32_t is_crl_issuer(ICertCertificate* cert, ICertCRL* crl, std::uint32_t* flag) override {
        if (!cert || !crl || !flag) return VeskReportError(E_INVALID_PARAMETER, "No certificate or CRL");
        *flag = 0;
        VESK_TRACE(TRC_VERBOSE, "VESK: Determining whether certificate (%s) is an issuer certificate for CRL (%s)\n",
                   to_string(cert).c_str(), to_string(crl).c_str());
        Ref<ICertName> subject, issuer;
        if (std::uint32_t rc = certificate_reader(cert)->get_subject(subject.put())) return rc;
        if (std::uint32_t rc = crl->get_issuer(issuer.put())) return rc;
        int equal = 0;
        if (std::uint32_t rc = names_match(subject.get(), issuer.get(), &equal)) return rc;
        if (!equal) {
            VESK_TRACE(TRC_INFO, "VESK: Certificate (%s) is not issuer certificate for CRL (%s)\n",
                       to_string(cert).c_str(), to_string(crl).c_str());
            return 0;
        }
        AkiMatch m;
        if (std::uint32_t rc = crl_aki_matches_issuer(crl, cert, &m)) return rc;
        // Nothing checked (no authority key identifier, or a key identifier
        // the certificate cannot confirm): only the signature decides.
        if (m.match && !m.issuer_serial_checked && !m.key_id_checked) return crl_verify_signed_by(crl, cert, flag);
        if (m.match) {
            VESK_TRACE(TRC_INFO, "VESK: Certificate (%s) is issuer certificate for CRL (%s)\n",
                       to_string(cert).c_str(), to_string(crl).c_str());
            *flag = 1;
            return 0;
        }
        VESK_TRACE(TRC_INFO, "VESK: Certificate (%s) is not issuer certificate for CRL (%s) - extension mismatch\n",
                   to_string(cert).c_str(), to_string(crl).c_str());
        return 0;
    }

private:
    ~CCertChainBuilder() override = default;

    struct CrlLocator {
        Ref<ICertCRL> crl;
        std::unique_ptr<CertificateLocator> locator;
    };

    std::uint32_t build(ICertCertificate* target, const InfoAttrList& options, CertificateList& chain) {
        VESK_TRACE(TRC_FLOW, "VESK: Building chain for: %s\n", to_string(target).c_str());
        ChainSearchState* state = nullptr;
        if (std::uint32_t rc = search_state(target, &state)) return rc;
        CertificateLocator* locator = nullptr;
        if (std::uint32_t rc = cert_locator(target, options, &locator)) return rc;
        StepBudget budget(*locator, kMaxCandidateTests);
        ChainSearchState& s = *state;

        const bool repeated = !s.stack.empty() || !s.saved.empty();
        if (repeated) {
            VESK_TRACE(TRC_VERBOSE, "VESK: Trying to build alternate chain for supplied certificate\n");
            // Drops the top of the chain handed out before, normally its root.
            if (!s.stack.empty()) s.backtrack();
            if (s.stack.empty()) return no_new_chain(s, chain);
        } else {
            s.push(target);
            if (locator->is_trusted(target)) {
                VESK_TRACE(TRC_INFO, "VESK: Supplied certificate is trusted or in stop set\n");
                s.copy_to(chain);
                return 0;
            }
            if (locator->is_self_signed(target)) {
                VESK_TRACE(TRC_INFO, "VESK: Supplied certificate is self-signed, but not trusted\n");
                s.copy_to(chain);
                return VeskReportError(E_CERT_NOT_TRUSTED, "Supplied certificate is self-signed, but not trusted");
            }
        }

        for (;;) {
            ICertCertificate* top = s.stack.back().get();
            std::uint32_t rc = 0;
            Ref<ICertCertificate> candidate;
            if (s.stack.size() >= kMaxChainLength) {
                VESK_TRACE(TRC_VERBOSE, "VESK: Chain has reached %d certificates, no issuer sought for %s\n",
                           int(kMaxChainLength), to_string(top).c_str());
                rc = VeskReportError(E_CERT_ISSUER_NOT_FOUND, "Chain longer than %d certificates",
                                     int(kMaxChainLength));
            } else {
                VESK_TRACE(TRC_VERBOSE, "VESK: Trying to find issuer certificate for %s\n", to_string(top).c_str());
                rc = locator->next_issuer(top, candidate.put());
            }
            if (rc) {
                VESK_TRACE(TRC_VERBOSE, "VESK: Could not find issuer certificate for %s\n", to_string(top).c_str());
                s.backtrack();
                if (s.stack.empty()) {
                    VESK_TRACE(TRC_VERBOSE, "VESK: Could not find issuer certificate -> stack->empty()\n");
                    // A repeated request that finds nothing new says so, as
                    // one that starts exhausted does.
                    if (repeated) return no_new_chain(s, chain);
                    s.best_incomplete(chain);
                    VESK_TRACE(TRC_INFO, "VESK: Failed to find a complete chain %s\n", to_string(chain).c_str());
                    return rc;
                }
                VESK_TRACE(TRC_VERBOSE, "VESK: Could not find issuer certificate -> Try another path\n");
                continue;
            }
            VESK_TRACE(TRC_VERBOSE, "VESK: Issuer certificate found: %s\n", to_string(candidate.get()).c_str());
            bool looped = false;
            if (std::uint32_t irc = s.contains(candidate.get(), &looped)) return irc;
            if (looped) {
                VESK_TRACE(TRC_VERBOSE, "VESK: Found issuer certificate that was already in the chain (cross-cert)\n");
                continue;
            }
            if (locator->is_trusted(candidate.get())) {
                VESK_TRACE(TRC_VERBOSE, "VESK: Found issuer certificate is trusted (or in stop set)\n");
                VESK_TRACE(TRC_VERBOSE,
                           "VESK: Found issuer certificate is trusted, add this to the certifcateStack -> '%s'\n",
                           subject_text(candidate.get()).c_str());
                s.push(candidate.get());
                VESK_TRACE(TRC_VERBOSE, "VESK: Found issuer certificate is trusted, stack size is now '%d'\n",
                           int(s.stack.size()));
                VESK_TRACE(TRC_VERBOSE, "VESK: Check if Self Signed\n");
                if (locator->is_self_signed(candidate.get())) {
                    VESK_TRACE(TRC_VERBOSE, "VESK: This issuer is self-signed, we have found the root, break\n");
                    break;
                }
                VESK_TRACE(TRC_VERBOSE,
                           "VESK: This issuer is NOT self-signed, keep following the chain to reach the root\n");
                continue;
            }
            if (locator->is_self_signed(candidate.get())) {
                VESK_TRACE(TRC_VERBOSE, "VESK: Found issuer certificate is self-signed but not trusted\n");
                s.push(candidate.get());
                s.backtrack();
                continue;
            }
            VESK_TRACE(TRC_VERBOSE, "VESK: Found issuer certificate is an intermediate CA certificate\n");
            s.push(candidate.get());
        }

        VESK_TRACE(TRC_VERBOSE, "VESK: Found a complete chain, stack size is now '%d'\n", int(s.stack.size()));
        s.copy_to(chain);
        VESK_TRACE(TRC_INFO, "VESK: Found a complete chain %s\n", to_string(chain).c_str());
        return 0;
    }

    static std::uint32_t no_new_chain(const ChainSearchState& s, CertificateList& chain) {
        VESK_TRACE(TRC_INFO, "VESK: No new chain could be found\n");
        s.best_incomplete(chain);
        VESK_TRACE(TRC_INFO, "VESK: Returning incomplete chain %s\n", to_string(chain).c_str());
        return VeskReportError(E_CERT_FAILED_TO_BUILD_CHAIN, "Failed to build complete chain");
    }

    // The state of the target by identity, made on first use.
    std::uint32_t search_state(ICertCertificate* target, ChainSearchState** out) {
        for (auto& e : states_) {
            int same = 0;
            if (std::uint32_t rc = cert_same_identity(e->target.get(), target, &same)) return rc;
            if (same) {
                *out = &e->state;
                return 0;
            }
        }
        auto e = std::make_unique<SearchEntry>();
        e->target = Ref<ICertCertificate>(target);
        *out = &e->state;
        states_.push_back(std::move(e));
        return 0;
    }

    // The locator of the target by identity; a reused one takes the
    // request's "badCerts" again, a new one is kept only once initialised.
    std::uint32_t cert_locator(ICertCertificate* target, const InfoAttrList& options, CertificateLocator** out) {
        for (auto& l : cert_locators_) {
            Ref<ICertCertificate> bound;
            if (l->query_certificate(bound.put())) continue;
            int same = 0;
            if (std::uint32_t rc = cert_same_identity(bound.get(), target, &same)) return rc;
            if (!same) continue;
            if (std::uint32_t rc = l->set_bad_certs(options)) return rc;
            *out = l.get();
            return 0;
        }
        auto l = std::make_unique<CertificateLocator>();
        if (std::uint32_t rc = l->init_for_certificate(target, options)) return rc;
        *out = l.get();
        cert_locators_.push_back(std::move(l));
        return 0;
    }

    std::uint32_t crl_locator(ICertCRL* crl, const InfoAttrList& options, CertificateLocator** out) {
        for (auto& l : crl_locators_) {
            int same = 0;
            if (crl->is_same(l.crl.get(), &same) || !same) continue;
            if (std::uint32_t rc = l.locator->set_bad_certs(options)) return rc;
            *out = l.locator.get();
            return 0;
        }
        auto l = std::make_unique<CertificateLocator>();
        if (std::uint32_t rc = l->init_for_crl(crl, options)) return rc;
        *out = l.get();
        crl_locators_.push_back({Ref<ICertCRL>(crl), std::move(l)});
        return 0;
    }

    std::vector<std::unique_ptr<SearchEntry>> states_;
    std::vector<std::unique_ptr<CertificateLocator>> cert_locators_;
    std::vector<CrlLocator> crl_locators_;
};

} // namespace

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t VeskCreateCertChainBuilder(ICertChainBuilder** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = new (std::nothrow) CCertChainBuilder;
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}
