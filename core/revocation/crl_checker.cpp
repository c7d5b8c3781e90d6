// The CRL revocation checker: settings, options, the chain walk and the check
// of one certificate against the base and delta CRLs of its points.
#include <strings.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/asn1/oid.h"
#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/ext_points.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/chain/chain_builder.h"
#include "core/cert/x509obj/crl_cache.h"
#include "core/chain/chain_helpers.h"
#include "core/revocation/crl_retrieval.h"
#include "core/revocation/revocation_checker.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/verify/extension_values.h"
#include "core/verify/identity.h"
#include "core/verify/issuer.h"
#include "core/verify/verifier.h"

namespace vesk {

namespace {

// Decides from base and delta CRLs whether the certificates of a chain are revoked. check_chain
// applies the options, walks from the anchor down and calls check_certificate for those not
// skipped or already checked. That method searches the certificate's points, first in the cache
// and then beyond it, giving each search a BaseJudge, which tests scope, issuer and signature and
// then seeks a delta through a DeltaJudge. The reasons covered by accepted CRLs add up, and only
// full coverage counts as not revoked. The status object collects checked certificates, which can
// later serve as CRL issuers, so the walk order matters.
constexpr std::uint32_t kKeyUsageCrlSign = 0x02;

bool has_extension(ICertCertificate* cert, const ObjectIdentifierConst& oid) {
    Ref<ICertExtensionList> list;
    Ref<ICertExtension> ext;
    return certificate_reader(cert)->get_extensions(list.put()) == 0 && list && find_extension(list.get(), oid, ext) == 0;
}

// A failed read gives false as well, so such a certificate at the bottom of the chain is judged as
// an end certificate.
bool is_ca_certificate(ICertCertificate* cert) {
    Ref<ICertExtensionList> list;
    if (certificate_reader(cert)->get_extensions(list.put())) return false;
    bool present = false;
    BasicConstraintValues bc;
    return read_basic_constraints(list.get(), &present, &bc) == 0 && present && bc.ca;
}

// Without keyUsage a key may sign CRLs; with it, only with cRLSign.
bool may_sign_crls(ICertCertificate* cert) {
    Ref<ICertExtensionList> list;
    if (certificate_reader(cert)->get_extensions(list.put())) return false;
    bool present = false;
    std::uint32_t flags = 0;
    if (read_key_usage(list.get(), &present, &flags)) return false;
    // cRLSign is bit 6 of keyUsage, counted from the top of the first octet: 0x80 >> 6 = 0x02.
    return !present || (flags & kKeyUsageCrlSign);
}

// A CRL's signature by the issuer: checked once per issuer certificate
// while the CRL stays in the parsed-CRL cache.
std::uint32_t verify_crl(ICertCRL* crl, ICertCertificate* issuer) {
    std::uint32_t signed_by = 0;
    return crl_verify_signed_by(crl, issuer, &signed_by);
}

std::string text_of(ICertCertificate* cert) { return to_string(CertificateList{Ref<ICertCertificate>(cert)}); }

// Pairs a delta point with a base point. A point without an issuer pairs with none, and a failing
// name comparison counts as no match.
bool same_reasons_and_issuer(const CrlPoint& a, const CrlPoint& b) {
    int eq = 0;
    return a.reasons == b.reasons && a.issuer && b.issuer && names_match(a.issuer.get(), b.issuer.get(), &eq) == 0 && eq;
}

// Combines the reasons of a CRL's scope with those of a point. A negative value leaves no reasons,
// 0 sets no restriction and a positive value is a bit mask. So 0x06 with 0x0C gives 0x04, 0 with
// 0x06 gives 0x06, and 0 with 0 gives kAllReasons.
std::uint32_t reasons_of_pair(std::int32_t s, std::int32_t p) {
    if (s < 0 || p < 0) return 0;
    if (s > 0) return p > 0 ? std::uint32_t(s & p) : std::uint32_t(s);
    return p > 0 ? std::uint32_t(p) : kAllReasons;
}

// The default already says not revoked, so read it only after check_certificate has returned 0.
// The date is filled for a revocation only.
struct RevocationOutcome {
    std::int32_t outcome = -1; // -1 not revoked, -2 undetermined, else the reason
    TTime date{};
};

// One object carries state across calls: options override the configured settings and stay in
// force for later check_chain calls, as do the time, the verifier and the provider manager. The
// methods take no lock around these members, so calls on one object must not overlap.
class CCertCRLRevocationChecker final : public ICertRevocationChecker, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertRevocationChecker>(this, id, out);
    }

    std::uint32_t init() {
        VESK_TRACE(TRC_FLOW, "VESK: Init\n");
        // Must be in place before any check, since find_issuer_of_crl uses builder_ without
        // testing it.
        if (std::uint32_t rc = VeskCreateCertChainBuilder(builder_.put())) return rc;
        (void)get_now_time_t(&now_);
        return read_settings();
    }

    std::uint32_t check_chain(const CertificateList& chain, const InfoAttrList& options,
                              ICertVerificationStatusInternal* status) override;

    std::uint32_t get_type(char** type) override {
        *type = VeskStringDup("crl");
        return *type ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
    }

private:
    // Private, so the object ends through its reference count and cannot live on the stack or be
    // deleted from outside.
    ~CCertCRLRevocationChecker() = default;

    std::uint32_t read_settings();
    std::uint32_t set_info(const InfoAttrList& options);
    std::uint32_t check_certificate(ICertCertificate* cert, ICertCertificate* anchor, bool is_ca,
                                    ICertVerificationStatusInternal* status, const InfoAttrList& options,
                                    bool anchor_recheck, RevocationOutcome* out);
    std::uint32_t find_issuer_of_crl(ICertCertificate* cert, ICertCRL* crl, ICertCertificate* anchor,
                                     ICertVerificationStatusInternal* status, const InfoAttrList& options,
                                     Ref<ICertCertificate>* issuer);
    std::uint32_t record_revocation(ICertVerificationStatusInternal* status, ICertCertificate* cert,
                                    const RevocationOutcome& o, bool name_certificate);

    Ref<ICertChainBuilder> builder_;
    Ref<ICertCertificateVerifier> verifier_;
    Ref<ICertProviderManager> manager_;
    // The moment for which certificates are judged. It is set once, by the first accepted "time"
    // option or else from the clock in the first check, and then kept for the object's life.
    TTime time_{};
    bool time_set_ = false;
    std::int64_t now_ = 0;
    bool use_cdp_ = true;
    bool use_delta_ = true;
    bool check_ocsp_ = true;
    bool skip_trusted_ = false;
    bool allow_old_ = false;
    // Signed, so that a configured 0xFFFFFFFF comes out as -1, the same as the default.
    std::int64_t max_age_ = -1;
    std::int64_t max_delta_age_ = -1;
};

// Problems in here are traced but never fail init(): a value that cannot be read leaves its member
// as it was.
std::uint32_t CCertCRLRevocationChecker::read_settings() {
    vyx::CfgKey config = nullptr;
    // A machine without the keys keeps the defaults of the members.
    if (vyx::CfgOpenKey(&config, "Qorvel", "Vesk", "Config", 0) != vyx::CfgOk) {
        VESK_TRACE(TRC_WARNING, "VESK: Could not open registry key %s\\%s\\%s\n", "Qorvel", "Vesk", "Config");
        return 0;
    }
    vyx::CfgKey key = nullptr;
    const std::uint32_t opened = vyx::CfgOpenSubKey(config, "Verification", 0, &key);
    // The parent is closed before the result is tested, so both outcomes release it.
    vyx::CfgCloseKey(config, 0);
    if (opened != vyx::CfgOk) {
        VESK_TRACE(TRC_WARNING, "VESK: Could not select registry key %s\\%s\\%s\\%s\n", "Qorvel", "Vesk", "Config",
                   "Verification");
        return 0;
    }
    const struct {
        const char* name;
        bool* flag;
    } flags[] = {{"UseDeltaCRLs", &use_delta_},
                 {"UseCDP", &use_cdp_},
                 {"CheckOCSPCertificates", &check_ocsp_},
                 {"SkipRevocationCheckTrusted", &skip_trusted_},
                 {"AllowOldCrl", &allow_old_}};
    const struct {
        const char* name;
        std::int64_t* age;
    } ages[] = {{"MaxCRLEntryAge", &max_age_}, {"MaxDeltaCRLEntryAge", &max_delta_age_}};
    std::uint64_t cursor = 0;
    for (;;) {
        char name[256];
        // len goes in as the size of the buffer and the call can change it, so it is set afresh in
        // each round.
        std::uint32_t type = 0, len = sizeof name;
        // The end of the values and an error both end the loop; what was read so far stays in
        // force.
        if (vyx::CfgEnumKey(key, &cursor, name, &type, &len) != vyx::CfgOk) break;
        if (type == vyx::CfgTypeString) {
            for (const auto& f : flags) {
                if (strcasecmp(name, f.name) != 0) continue;
                char data[256] = {};
                // One byte less than the zeroed buffer, so that strcasecmp finds a NUL even behind
                // a value stored without one.
                std::uint32_t size = sizeof data - 1, t = 0;
                if (vyx::CfgQueryValue(key, name, &t, data, &size) != vyx::CfgOk) {
                    VESK_TRACE(TRC_ERROR, "VESK: Could not read %s setting\n", name);
                    continue;
                }
                // Other words, such as "1" or "yes", leave the flag unchanged.
                if (strcasecmp(data, "true") == 0)
                    *f.flag = true;
                else if (strcasecmp(data, "false") == 0)
                    *f.flag = false;
            }
        } else if (type == vyx::CfgTypeDword) {
            for (const auto& a : ages) {
                if (strcasecmp(name, a.name) != 0) continue;
                std::uint32_t v = 0, size = sizeof v, t = 0;
                if (vyx::CfgQueryValue(key, name, &t, &v, &size) != vyx::CfgOk) {
                    VESK_TRACE(TRC_ERROR, "VESK: Could not read %s setting\n", name);
                    continue;
                }
                *a.age = static_cast<std::int32_t>(v);
            }
        }
    }
    vyx::CfgCloseKey(key, 0);
    return 0;
}

// Applies the options in list order, so a later duplicate wins, except for the time. Unknown names
// are ignored. When bad data ends the method with an error, the options before it stay applied.
std::uint32_t CCertCRLRevocationChecker::set_info(const InfoAttrList& options) {
    for (const InfoAttr& o : options) {
        ISComAny* v = o.value.get();
        const char* n = o.name.c_str();
        const struct {
            const char* name;
            bool* flag;
        } flags[] = {{"useDeltaCRLs", &use_delta_},
                     {"useCDP", &use_cdp_},
                     {"skipCheckTrusted", &skip_trusted_},
                     {"allowOldCrl", &allow_old_},
                     {"checkOCSPCertificates", &check_ocsp_}};
        bool done = false;
        for (const auto& f : flags) {
            if (strcasecmp(n, f.name) != 0) continue;
            std::uint32_t b = 0;
            if (!any_get_bool(v, &b)) return VeskReportError(E_DATA_ERROR, "Bad data for %s attribute", f.name);
            *f.flag = b != 0;
            done = true;
        }
        if (done) continue;
        if (strcasecmp(n, "maxCRLEntryAge") == 0 || strcasecmp(n, "maxDeltaCRLEntryAge") == 0) {
            const bool delta = strcasecmp(n, "maxDeltaCRLEntryAge") == 0;
            std::uint32_t is = 0, value = 0;
            if (!v || v->is_type(kAnyUlong, &is) || !is || v->read_u32(&value))
                return VeskReportError(E_DATA_ERROR, "Bad data for %s attribute",
                                       delta ? "maxDeltaCRLEntryAge" : "maxCRLEntryAge");
            (delta ? max_delta_age_ : max_age_) = static_cast<std::int32_t>(value);
        } else if (strcasecmp(n, "time") == 0) {
            TTime t{};
            if (!any_get_time(v, &t)) return VeskReportError(E_DATA_ERROR, "Bad data for time attribute");
            // The first time wins, across calls too; a later one must still be well formed but
            // changes nothing. now_ moves along with it and loses the clock value from init().
            if (!time_set_) {
                time_ = t;
                time_set_ = true;
                (void)to_time_t(t, &now_);
            }
        } else if (strcasecmp(n, "verifier") == 0) {
            std::uint32_t is = 0;
            Ref<ICertCertificateVerifier> ver;
            if (!v || v->is_type(ICertCertificateVerifier::iid, &is) || !is ||
                v->read_object(ver.put_void(), ICertCertificateVerifier::iid) || !ver)
                return VeskReportError(E_DATA_ERROR, "Bad data for verifier attribute");
            verifier_ = std::move(ver);
        } else if (strcasecmp(n, "providerManager") == 0) {
            // Unlike for the verifier, an unsuitable value is no error: manager_ keeps what it
            // holds, and check_chain creates a manager if there is none.
            std::uint32_t is = 0;
            Ref<ICertProviderManager> m;
            if (v && v->is_type(ICertProviderManager::iid, &is) == 0 && is &&
                v->read_object(m.put_void(), ICertProviderManager::iid) == 0 && m)
                manager_ = std::move(m);
        }
    }
    return 0;
}

// Returns the revocation code itself once everything is recorded, so that check_chain can hand it
// on directly; a failing setter's code is returned instead. Reason 6, certificateHold, gives
// E_VERIFY_ONHOLD and the other reasons give E_VERIFY_REVOKED.
std::uint32_t CCertCRLRevocationChecker::record_revocation(ICertVerificationStatusInternal* status,
                                                           ICertCertificate* cert, const RevocationOutcome& o,
                                                           bool name_certificate) {
    const std::uint32_t code = o.outcome == 6 ? E_VERIFY_ONHOLD : E_VERIFY_REVOKED;
    LibString text(createResultString(o.outcome));
    if (std::uint32_t rc = status->set_status(code)) return rc;
    if (std::uint32_t rc = status->set_text(text.get())) return rc;
    if (std::uint32_t rc = status->set_revocation_reason(o.outcome)) return rc;
    if (std::uint32_t rc = status->set_revocation_time(o.date)) return rc;
    if (name_certificate) {
        if (std::uint32_t rc = status->set_certificate(cert)) return rc;
    }
    VESK_TRACE(TRC_INFO, "VESK: Certificate '%s' was revoked with reason %s\n", text_of(cert).c_str(),
               text.get() ? text.get() : "");
    return code;
}

std::uint32_t CCertCRLRevocationChecker::check_chain(const CertificateList& chain, const InfoAttrList& options,
                                                     ICertVerificationStatusInternal* status) {
    if (!status) return VeskReportError(E_DATA_ERROR, "Status missing");
    if (std::uint32_t rc = set_info(options)) return rc;
    if (!manager_) {
        if (std::uint32_t rc = VeskCreateCertProviderManager(manager_.put())) return rc;
    }
    if (vyx::DbgEnabled(vyx::TRC_VERBOSE))
        VESK_TRACE(TRC_VERBOSE, "VESK: Checking revocation status on the following chain %s\n",
                   to_string(chain).c_str());
    const std::size_t n = chain.size();
    // The last element is the anchor and the first the end certificate. The pointer is null for an
    // empty chain, whose loop body does not run.
    ICertCertificate* anchor = n ? chain[n - 1].get() : nullptr;
    std::uint32_t result = 0;
    // Walks from the anchor down: for n = 3, k takes 2, 1 and 0. An issuer that passes is thus
    // marked checked before the certificates below it, and find_issuer_of_crl can pick it from the
    // checked list.
    for (std::size_t k = n; k-- > 0;) {
        ICertCertificate* cert = chain[k].get();
        // For the traces only.
        const std::string name = vyx::DbgEnabled(vyx::TRC_VERBOSE) ? text_of(cert) : std::string();
        VESK_TRACE(TRC_VERBOSE, "VESK: Checking '%s'\n", name.c_str());
        int checked = 0;
        if (std::uint32_t rc = status->is_checked(cert, &checked)) return rc;
        if (checked) {
            VESK_TRACE(TRC_VERBOSE, "VESK: Certificate '%s' already checked\n", name.c_str());
            continue;
        }
        bool skip = false;
        if (skip_trusted_ && k == n - 1) {
            VESK_TRACE(TRC_VERBOSE, "VESK: Configured to skip revocation checking of "
                                    "root certificate, skipping ...\n");
            skip = true;
        } else if (hasNoCheckExtension(cert) && isOCSPCertificate(cert)) {
            // The no-check extension speaks for an OCSP responder only.
            VESK_TRACE(TRC_VERBOSE, "VESK: Certificate '%s' has no-check extension, skipping check ...\n",
                       name.c_str());
            skip = true;
        } else if (!check_ocsp_ && isOCSPCertificate(cert)) {
            VESK_TRACE(TRC_VERBOSE,
                       "VESK: OCSP responder certificate encountered, configured to "
                       "skip ('%s')\n",
                       name.c_str());
            skip = true;
        }
        if (skip) {
            // Skipped certificates are marked as well, so they are passed over next time and are
            // among the candidates for a CRL issuer.
            if (std::uint32_t rc = status->mark_checked(cert)) return rc;
            continue;
        }
        // Above position 0 a certificate counts as a CA without a look at its extensions. The flag
        // decides whether CRLs limited to CA or to user certificates apply.
        const bool is_ca = k != 0 || is_ca_certificate(cert);
        RevocationOutcome o;
        if (std::uint32_t rc = check_certificate(cert, anchor, is_ca, status, options, false, &o)) return rc;
        if (o.outcome == -1) {
            if (std::uint32_t rc = status->mark_checked(cert)) return rc;
            VESK_TRACE(TRC_VERBOSE, "VESK: Certificate '%s' was not revoked\n", name.c_str());
            // At this position an undetermined result can only come from the anchor, the one
            // certificate visited before. Checking the certificate below it may have brought a
            // suitable CRL into the cache, so the anchor is looked up there once more, and the
            // result is cleared if it passes.
            if (n >= 2 && k == n - 2 && result == E_VERIFY_REVSTATUS_UNDETERMINED) {
                RevocationOutcome a;
                if (std::uint32_t rc = check_certificate(anchor, anchor, true, status, options, true, &a)) return rc;
                if (a.outcome == -1) {
                    if (std::uint32_t rc = status->mark_checked(anchor)) return rc;
                    VESK_TRACE(TRC_VERBOSE, "VESK: Certificate '%s' was not revoked\n", text_of(anchor).c_str());
                    if (std::uint32_t rc = status->set_status(0)) return rc;
                    result = 0;
                } else if (a.outcome != -2) {
                    return record_revocation(status, anchor, a, false);
                }
            }
        } else if (o.outcome == -2) {
            std::uint32_t code = 0;
            if (std::uint32_t rc = status->get_status(&code)) return rc;
            if (code != 0) {
                if (std::uint32_t rc = status->set_text("Could not determine revocation status")) return rc;
                if (std::uint32_t rc = status->set_certificate(cert)) return rc;
                VESK_TRACE(TRC_VERBOSE, "VESK: Failed to determine revocation status for '%s'\n", name.c_str());
            }
            // The walk goes on, because a revocation found further down must still be reported in
            // place of the undetermined status.
            result = E_VERIFY_REVSTATUS_UNDETERMINED;
        } else {
            return record_revocation(status, cert, o, true);
        }
    }
    if (std::uint32_t rc = status->set_status(result)) return rc;
    if (result == E_VERIFY_REVSTATUS_UNDETERMINED) {
        if (std::uint32_t rc = status->set_text("Could not determine revocation status")) return rc;
    } else if (result == 0) {
        if (std::uint32_t rc = status->set_text("OK")) return rc;
        VESK_TRACE(TRC_INFO, "VESK: All certificates in the path were found to be not revoked\n");
    }
    return result;
}

// The judge of the base CRLs one point hands out: in scope for the
// certificate, reasons left to cover, an issuer found and allowed to sign
// CRLs, a valid signature; then the delta that belongs to it, if any. The
// first base that passes is the one looked into.
class BaseJudge final : public ICrlCandidateJudge {
public:
    using IssuerFinder = std::function<std::uint32_t(ICertCRL*, Ref<ICertCertificate>*)>;
    using DeltaFinder = std::function<std::uint32_t(ICertCRL*, ICertCertificate*, Ref<ICertCRL>*)>;

    // The covered reasons are copied, so a judge is good for one search and a new one is needed
    // once coverage has grown. cert_points is kept by reference and must outlive the judge.
    BaseJudge(ICertName* cert_issuer, bool is_ca, std::uint32_t covered, std::int32_t point_reasons,
              const CrlPointList& cert_points, IssuerFinder issuer, DeltaFinder delta)
        : cert_issuer_(cert_issuer), is_ca_(is_ca), covered_(covered), p_(point_reasons), points_(cert_points), find_issuer_(std::move(issuer)),
          find_delta_(std::move(delta)) {}

    // Returns 0 to accept the candidate. The tests on names and scope come first, and the issuer
    // search and signature check follow only for a CRL that could add something.
    std::uint32_t judge(ICertCRL* crl, bool) override {
        if (has_unknown_critical_extension(crl)) {
            VESK_TRACE(TRC_INFO, "VESK: CRL with an unknown critical extension passed over\n");
            return E_DATA_ERROR;
        }
        if (has_critical_crl_number(crl)) {
            VESK_TRACE(TRC_INFO, "VESK: CRL with a critical CRL number passed over\n");
            return E_DATA_ERROR;
        }
        CrlScope scope;
        if (crl_scope(crl, &scope)) return E_DATA_ERROR;
        Ref<ICertName> crl_issuer;
        if (crl->get_issuer(crl_issuer.put())) return E_DATA_ERROR;
        int eq = 0;
        const bool own = cert_issuer_ && names_match(cert_issuer_, crl_issuer.get(), &eq) == 0 && eq;
        // Who may issue the CRL for a distribution point: its cRLIssuer
        // through an indirect CRL, else the certificate's issuer.
        PointName issuer_name;
        // 4 is the GeneralName tag of directoryName, the kind that goes with dn. The wrapped name
        // can then be compared with the cRLIssuer names of a point.
        issuer_name.kind = 4;
        issuer_name.dn = crl_issuer;
        const PointNameList issuer_names{issuer_name};
        auto may_serve = [&](const CrlPoint& cp) {
            return cp.crl_issuers.empty() ? own : scope.indirect && point_names_meet(cp.crl_issuers, issuer_names);
        };
        std::int32_t p = p_;
        if (scope.only_attribute || (scope.only_ca && !is_ca_) || (scope.only_user && is_ca_)) return E_DATA_ERROR;
        if (scope.named) {
            // A CRL for one partition covers only certificates whose
            // distribution point names it, for that point's reasons.
            const CrlPoint* met = nullptr;
            for (const CrlPoint& cp : points_)
                if (point_names_meet(scope.names, cp.names) && may_serve(cp)) {
                    met = &cp;
                    break;
                }
            if (!met) {
                VESK_TRACE(TRC_VERBOSE, "VESK: CRL is for another distribution point\n");
                return E_DATA_ERROR;
            }
            // The reasons of the matched point replace those of the searched one, since the CRL
            // may have turned up in the search for a different point.
            p = met->reasons;
        } else if (!own) {
            // The scope names no point and the issuer is a different one, so only a point whose
            // cRLIssuer names that issuer lets the CRL in.
            const CrlPoint* met = nullptr;
            for (const CrlPoint& cp : points_)
                if (!cp.crl_issuers.empty() && may_serve(cp)) {
                    met = &cp;
                    break;
                }
            if (!met) {
                VESK_TRACE(TRC_VERBOSE, "VESK: CRL of another issuer is not an indirect CRL for the certificate\n");
                return E_DATA_ERROR;
            }
            p = met->reasons;
        }
        reasons_ = reasons_of_pair(scope.reasons, p) & kAllReasons;
        // A CRL that adds no reason is refused before the costly steps: with 0x06 covered and
        // reasons of 0x02, 0x02 & ~0x06 is 0.
        if ((reasons_ & ~covered_) == 0) return E_DATA_ERROR;
        // One judge can see several candidates, so the issuer and delta of an earlier one must not
        // linger.
        issuer_.reset();
        if (find_issuer_(crl, &issuer_) || !issuer_) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to find a valid issuer certificate for CRL\n");
            return E_DATA_ERROR;
        }
        if (!may_sign_crls(issuer_.get())) {
            VESK_TRACE(TRC_ERROR, "VESK: CRL issuer lacks cRLSign\n");
            return E_DATA_ERROR;
        }
        if (verify_crl(crl, issuer_.get())) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to verify signature on CRL\n");
            return E_DATA_ERROR;
        }
        delta_.reset();
        // The finder is empty when deltas are switched off. If it returns 0 without a delta the
        // base is still accepted, while an error turns the base down.
        if (find_delta_) {
            if (std::uint32_t rc = find_delta_(crl, issuer_.get(), &delta_)) return rc;
        }
        return 0;
    }

    // Results for check_certificate, meaningful only when the search has returned a base.
    std::uint32_t reasons_ = 0;
    Ref<ICertCRL> delta_;
    Ref<ICertCertificate> issuer_;

private:
    ICertName* cert_issuer_;
    bool is_ca_;
    std::uint32_t covered_;
    std::int32_t p_;
    const CrlPointList& points_;
    IssuerFinder find_issuer_;
    DeltaFinder find_delta_;
};

// A delta must belong to the base and carry the base issuer's signature.
class DeltaJudge final : public ICrlCandidateJudge {
public:
    // Both pointers are borrowed, so the base and its issuer must outlive the search.
    DeltaJudge(ICertCRL* base, ICertCertificate* issuer) : base_(base), issuer_(issuer) {}
    std::uint32_t judge(ICertCRL* crl, bool) override {
        if (has_critical_crl_number(crl)) {
            VESK_TRACE(TRC_INFO, "VESK: Delta CRL with a critical CRL number passed over\n");
            return E_DATA_ERROR;
        }
        if (std::uint32_t rc = check_base_delta(base_, crl)) {
            VESK_TRACE(TRC_INFO, "VESK: Delta CRL passed over (%s)\n", VeskGetErrorDesc());
            return rc;
        }
        // Tested against the certificate that signed the base; no other issuer is looked for, so a
        // delta signed with a different key is passed over.
        if (verify_crl(crl, issuer_)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to verify signature on delta CRL\n");
            return E_DATA_ERROR;
        }
        return 0;
    }

private:
    ICertCRL* base_;
    ICertCertificate* issuer_;
};

// Puts the verdict in out: a reason code at the first revocation found, -1 when the accepted CRLs
// together cover kAllReasons, and -2 otherwise. A nonzero return is an error and not a verdict.
std::uint32_t CCertCRLRevocationChecker::check_certificate(ICertCertificate* cert, ICertCertificate* anchor, bool is_ca,
                                                           ICertVerificationStatusInternal* status,
                                                           const InfoAttrList& options, bool anchor_recheck,
                                                           RevocationOutcome* out) {
    VESK_TRACE(TRC_VERBOSE, "VESK: Checking certificate '%s'\n", text_of(cert).c_str());
    // Fixed once, so that all certificates of the chain are judged for the same moment.
    if (!time_set_) {
        if (std::uint32_t rc = get_now(&time_)) return rc;
        time_set_ = true;
    }
    CrlPoint by_name;
    if (std::uint32_t rc = issuer_name_point(cert, &by_name)) return rc;
    CrlPointList cert_points, delta_points, points;
    // Collected even with use_cdp_ off, because BaseJudge matches partitioned and indirect CRLs
    // against these points.
    crl_points_of_certificate(cert, cert_points);
    // With two distribution points A and B the list becomes name, A, B, name. Pass 0 tries all
    // four in the cache; pass 1 starts at index 1 and so goes beyond the cache for A and B before
    // it falls back to the issuer name. A recheck has the name alone and runs only pass 0.
    if (!anchor_recheck) {
        points.push_back(by_name);
        if (use_cdp_) points.insert(points.end(), cert_points.begin(), cert_points.end());
        if (use_delta_) delta_points_of_certificate(cert, delta_points);
    }
    points.push_back(by_name);

    CrlSearchSettings settings;
    settings.time = time_;
    settings.now = now_;
    settings.max_age = max_age_;
    settings.max_delta_age = max_delta_age_;
    settings.manager = manager_.get();

    std::uint32_t covered = 0;
    RevocationOutcome found;
    found.outcome = -2;
    bool revoked = false;
    auto issuer_finder = [&](ICertCRL* crl, Ref<ICertCertificate>* issuer) {
        return find_issuer_of_crl(cert, crl, anchor, status, options, issuer);
    };
    for (int pass = 0; pass < (anchor_recheck ? 1 : 2) && !revoked; ++pass) {
        const bool cache_only = pass == 0 || anchor_recheck;
        for (std::size_t i = pass == 0 ? 0 : 1; i < points.size() && !revoked; ++i) {
            // BaseJudge would refuse any further CRL, as none could add a reason.
            if (covered == kAllReasons) break;
            const CrlPoint& point = points[i];
            const CrlPoint* delta_point = nullptr;
            for (const CrlPoint& d : delta_points)
                if (same_reasons_and_issuer(d, point)) {
                    delta_point = &d;
                    break;
                }
            BaseJudge::DeltaFinder delta_finder;
            if (use_delta_)
                delta_finder = [&](ICertCRL* base, ICertCertificate* issuer, Ref<ICertCRL>* delta) -> std::uint32_t {
                    std::uint32_t number = 0;
                    // A base without a readable CRL number gets no delta, because the delta search
                    // works from that number. Returning 0 keeps the base itself usable.
                    if (base->get_crl_number(&number)) return 0;
                    DeltaJudge dj(base, issuer);
                    return search_point(settings, delta_urls(base, delta_point), point.issuer.get(), &number,
                                        cache_only, dj, delta);
                };
            BaseJudge judge(by_name.issuer.get(), is_ca, covered, point.reasons, cert_points, issuer_finder, delta_finder);
            Ref<ICertCRL> base;
            if (std::uint32_t rc =
                    search_point(settings, point.urls, point.issuer.get(), nullptr, cache_only, judge, &base))
                return rc;
            // Finding no acceptable CRL here is not a failure; the reasons stay open for the next
            // point or pass.
            if (!base) continue;
            ICertCRL* delta = judge.delta_.get();
            // When there is a delta, its expiry counts instead of the base's.
            const bool expired = crl_expired(delta ? delta : base.get(), time_);
            if (expired)
                VESK_TRACE(TRC_INFO, allow_old_ ? "VESK: CRL has expired (use anyway)\n" : "VESK: CRL has expired\n");
            RevocationOutcome o;
            if (find_in_pair(base.get(), delta, cert, time_, &o.outcome, &o.date)) {
                VESK_TRACE(TRC_ERROR, "VESK: Failed to look the certificate up in the CRL\n");
                continue;
            }
            // Decided before expiry is weighed, so a revocation listed in an expired CRL still
            // counts.
            if (o.outcome != -1) {
                found = o;
                revoked = true;
                break;
            }
            // An expired CRL that does not list the certificate covers nothing unless old ones are
            // allowed. Coverage adds up over points and passes: 0x06 and then 0x18 give 0x1E, and
            // anything short of kAllReasons ends as -2.
            if (!expired || allow_old_) covered |= judge.reasons_;
        }
    }
    if (revoked)
        *out = found;
    else
        out->outcome = covered == kAllReasons ? -1 : -2;
    return 0;
}

// Tries the anchor, then the certificates already checked, and only then finds a candidate and
// builds its chain. *issuer is set on success alone, so after a failure the judge sees it empty
// and refuses the CRL.
std::uint32_t CCertCRLRevocationChecker::find_issuer_of_crl(ICertCertificate* cert, ICertCRL* crl,
                                                            ICertCertificate* anchor,
                                                            ICertVerificationStatusInternal* status,
                                                            const InfoAttrList& options,
                                                            Ref<ICertCertificate>* issuer) {
    std::uint32_t flag = 0;
    if (anchor && builder_->is_crl_issuer(anchor, crl, &flag) == 0 && flag) {
        *issuer = Ref<ICertCertificate>(anchor);
        return 0;
    }
    CertificateList checked;
    if (std::uint32_t rc = status->get_checked(checked)) return rc;
    for (std::size_t k = checked.size(); k-- > 0;) {
        flag = 0;
        if (builder_->is_crl_issuer(checked[k].get(), crl, &flag) == 0 && flag) {
            *issuer = checked[k];
            return 0;
        }
    }
    builder_.reset();
    if (std::uint32_t rc = VeskCreateCertChainBuilder(builder_.put())) return rc;
    if (!verifier_) {
        if (std::uint32_t rc = VeskCreateCertVerifier(verifier_.put())) return rc;
    }
    Ref<ICertCertificate> candidate;
    if (std::uint32_t rc = builder_->find_crl_issuer(crl, options, candidate.put())) return rc;
    CertificateList chain;
    if (std::uint32_t rc = builder_->build_chain(candidate.get(), options, chain)) return rc;
    // A candidate found this way is accepted only after its own chain verifies. The signature on
    // the CRL is left to BaseJudge.
    if (std::uint32_t rc = verifier_->verify_chain(chain, options, status)) return rc;
    sComObjectList pushed;
    for (const auto& c : chain) pushed.push_back(Ref<IBase>(c.get()));
    // Records the issuer's chain under the certificate whose check needed it.
    if (std::uint32_t rc = status->push_crl_issuer(cert, pushed)) return rc;
    *issuer = std::move(candidate);
    return 0;
}

} // namespace

std::uint32_t create_crl_revocation_checker(ICertRevocationChecker** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    // With nothrow a failed allocation gives null, so it can be reported as an error code.
    auto* c = new (std::nothrow) CCertCRLRevocationChecker;
    if (!c) return VeskReportError(E_NO_MEMORY, "Out of memory");
    // On failure the release gives up the object, and *out is still null.
    if (std::uint32_t rc = c->init()) {
        c->release();
        return rc;
    }
    *out = c;
    return 0;
}

} // namespace vesk

using namespace vesk;

// Codes without a case, such as 0, 7 or 8, read as "unspecified". The text is built anew for each
// call, and record_revocation keeps it in a LibString.
char* createResultString(int reason) {
    const char* name = "unspecified";
    switch (reason) {
        case 1: name = "keyCompromise"; break;
        case 2: name = "cACompromise"; break;
        case 3: name = "affiliationChanged"; break;
        case 4: name = "superseded"; break;
        case 5: name = "cessationOfOperation"; break;
        case 6: name = "certificateHold"; break;
        case 9: name = "privilegeWithdrawn"; break;
        case 10: name = "aACompromise"; break;
        default: break;
    }
    return VeskStringCat("Certificate was revoked with reason: ", name);
}

bool hasNoCheckExtension(ICertCertificate* cert) { return cert && has_extension(cert, oidPkixOcspNocheck); }

// True only if the extended key usage lists OCSPSigning itself. A null certificate and a missing
// or unreadable extension give false, and check_chain then checks the certificate like any other.
bool isOCSPCertificate(ICertCertificate* cert) {
    if (!cert) return false;
    Ref<ICertExtensionList> list;
    Ref<ICertExtension> eku;
    if (certificate_reader(cert)->get_extensions(list.put()) || !list || find_extension(list.get(), oidCeExtKeyUsage, eku)) return false;
    Buffer der;
    if (eku->get_der(der)) return false;
    Asn1SequenceOf<Asn1ObjectIdentifier<>> purposes;
    if (x509_detail::decode_der(purposes, der)) return false;
    for (const auto& p : purposes)
        if (p.equals(oidEkuOCSPSigning)) return true;
    return false;
}
