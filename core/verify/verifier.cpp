#include "core/verify/verifier.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "core/asn1/oid.h"
#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/ext_base.h"
#include "core/chain/chain_helpers.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"
#include "core/verify/extension_values.h"
#include "core/verify/identity.h"
#include "core/verify/issuer.h"
#include "core/verify/name_constraints.h"
#include "core/verify/policy.h"
#include "core/verify/store_answers.h"

namespace vesk {

namespace {

constexpr const char* kFamily = "Qorvel";
constexpr const char* kProduct = "Vesk";
constexpr const char* kNoPathLengthTrace = "VESK: CCertVerifier configured to not check path length constraints\n";

bool time_set(const TTime& t) {
    return t.year || t.month || t.day || t.hour || t.minute || t.second || t.millisec || t.mindiff;
}

bool is_type(ISComAny* v, const IID& type) {
    std::uint32_t is = 0;
    return v && v->is_type(type, &is) == 0 && is;
}

// Signature algorithms refused as a policy of path validation, whatever the
// signature itself says.
const char* refused_signature(const Buffer& oid) {
    struct Refused {
        const ObjectIdentifierConst* oid;
        const char* name;
    };
    static const Refused kRefused[] = {
        {&oidMd2Rsa, "md2WithRSAEncryption"}, {&oidMd5Rsa, "md5WithRSAEncryption"}, {&oidMd5RsaIso, "md5WithRSA"}};
    for (const Refused& r : kRefused)
        if (r.oid->size == oid.size && std::equal(oid.data, oid.data + oid.size, r.oid->data)) return r.name;
    return nullptr;
}

// The extensions whose meaning this verifier, the chain builder or the
// revocation checkers act on; a critical extension outside this list fails
// the path.
bool recognised_extension(const Buffer& oid) {
    static constexpr std::uint8_t kInhibitAnyPolicy[] = {0x55, 0x1D, 0x36};
    static const ObjectIdentifierConst kInhibit{sizeof(kInhibitAnyPolicy), kInhibitAnyPolicy};
    static const ObjectIdentifierConst* const kKnown[] = {
        &oidCeBasicConstraints,       &oidCeKeyUsage,          &oidCeCertificatePolicies,   &oidCePolicyMappings,
        &oidCePolicyConstraints,      &kInhibit,               &oidCeNameConstraints,       &oidCeSubjectAltName,
        &oidCeAuthorityKeyIdentifier, &oidCeSubjectKeyIdentifier, &oidCeExtKeyUsage,        &oidCeCRLDistributionPoints,
        &oidCeFreshestCRL,            &oidCeAuthorityInfoAccess,
    };
    for (const ObjectIdentifierConst* k : kKnown)
        if (k->size == oid.size && std::equal(oid.data, oid.data + oid.size, k->data)) return true;
    return false;
}

// 0, or 5012 (reported) naming the first critical extension not recognised.
std::uint32_t check_critical_extensions(ICertExtensionList* list, std::string* dotted) {
    if (!list) return 0;
    IBase* it = nullptr;
    for (;;) {
        Ref<ICertExtension> ext;
        int critical = 0;
        const std::uint32_t rc = list->next_extension(&it, ext.put(), &critical);
        if (rc == 2) return 0;
        if (rc) {
            if (it) it->release();
            return rc;
        }
        if (!critical) continue;
        Buffer oid;
        if (std::uint32_t e = ext->get_oid(oid)) {
            if (it) it->release();
            return e;
        }
        if (recognised_extension(oid)) continue;
        if (it) it->release();
        *dotted = Asn1OidToString(oid.data, oid.size);
        return VeskReportError(E_VERIFY_REJECTED, "Unsupported critical extension %s", dotted->c_str());
    }
}

bool critical_extension(ICertExtensionList* list, const ObjectIdentifierConst& oid) {
    if (!list) return false;
    IBase* it = nullptr;
    for (;;) {
        Ref<ICertExtension> ext;
        int critical = 0;
        if (const std::uint32_t rc = list->next_extension(&it, ext.put(), &critical)) {
            if (rc != 2 && it) it->release();
            return false;
        }
        Buffer id;
        if (ext->get_oid(id) == 0 && id.size == oid.size && std::equal(id.data, id.data + id.size, oid.data)) {
            if (it) it->release();
            return critical != 0;
        }
    }
}

class CCertVerifier final : public ICertCertificateVerifier, public sComBase {
public:
    CCertVerifier() { read_settings(); }

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCertificateVerifier>(this, id, out);
    }

    std::uint32_t verify_chain(const CertificateList& chain, const InfoAttrList& options,
                               ICertVerificationStatusInternal* status) override;

    std::uint32_t get_certificate_result(ICertCertificate* cert, int* found, std::uint32_t* code) override {
        if (!found || !code) return VeskReportError(E_INVALID_PARAMETER, "No output");
        *found = 0;
        std::size_t index = 0;
        if (std::uint32_t rc = find_result(cert, &index)) return rc;
        if (index < results_.size()) {
            *found = 1;
            *code = results_[index].code;
        }
        return 0;
    }

private:
    ~CCertVerifier() override = default;

    struct CertificateResult {
        Ref<ICertCertificate> cert;
        Buffer identity;
        std::uint32_t code = 0;
        // The certificate whose key verified the signature (empty when none did).
        Buffer issuer_identity;
    };

    void read_settings();
    std::uint32_t apply_options(const InfoAttrList& options);
    // The first entry with the certificate's identity; results_.size() when none.
    std::uint32_t find_result(ICertCertificate* cert, std::size_t* index);
    std::uint32_t record(ICertVerificationStatusInternal* status, std::uint32_t code, const char* text,
                         ICertCertificate* cert);

    TTime time_{};
    PolicyIdList acceptable_;
    std::vector<CertificateResult> results_;
    bool check_path_length_ = true;
    bool store_named_ = false;
    std::string trusted_store_;
};

// What the CheckPathLength setting read as, with what the reading traces.
enum class PathLengthSetting { NoConfigKey, NoVerificationKey, Unreadable, Off, On };

PathLengthSetting read_path_length_setting() {
    // Through the Cfg calls, which report a missing key by their code: a
    // machine without the keys is the common case.
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, kFamily, kProduct, "Config", 0) != vyx::CfgOk) return PathLengthSetting::NoConfigKey;
    vyx::CfgKeyPtr config(raw);
    raw = nullptr;
    if (vyx::CfgOpenSubKey(config.get(), "Verification", 0, &raw) != vyx::CfgOk)
        return PathLengthSetting::NoVerificationKey;
    vyx::CfgKeyPtr key(raw);
    config.reset();
    std::string value(16, '\0');
    std::uint32_t size = std::uint32_t(value.size());
    std::uint32_t rc = vyx::CfgGetValue(key.get(), "CheckPathLength", vyx::CfgTypeString, 0, value.data(), &size);
    if (rc == vyx::CfgMoreData) {
        value.assign(size, '\0');
        rc = vyx::CfgGetValue(key.get(), "CheckPathLength", vyx::CfgTypeString, 0, value.data(), &size);
    }
    if (rc != vyx::CfgOk || size > value.size()) return PathLengthSetting::Unreadable;
    value.resize(size);
    // The text ends at its first NUL.
    return strcasecmp(value.c_str(), "false") == 0 || strcasecmp(value.c_str(), "no") == 0 ? PathLengthSetting::Off
                                                                                          : PathLengthSetting::On;
}

// Every verification makes a verifier: the setting as last read is used
// again while the registry file that holds it reads as it did then (read
// before the setting, so a write meanwhile makes the next one read again).
// Any process's committed write changes that state.
PathLengthSetting path_length_setting() {
    struct Kept {
        std::mutex mutex;
        std::uint64_t state = 0;
        PathLengthSetting setting = PathLengthSetting::On;
    };
    static Kept* kept = new Kept; // used until the very end of the process
    const std::uint64_t state = vyx::CfgPathState(kFamily, kProduct, "Config\\Verification", 0);
    if (state) {
        std::lock_guard lock(kept->mutex);
        if (kept->state == state) return kept->setting;
    }
    const PathLengthSetting setting = read_path_length_setting();
    if (state) {
        std::lock_guard lock(kept->mutex);
        kept->state = state;
        kept->setting = setting;
    }
    return setting;
}

void CCertVerifier::read_settings() {
    switch (path_length_setting()) {
    case PathLengthSetting::NoConfigKey:
        VESK_TRACE(TRC_ERROR, "VESK: Could not open registry key %s\\%s\\%s\n", kFamily, kProduct, "Config");
        break;
    case PathLengthSetting::NoVerificationKey:
        VESK_TRACE(TRC_ERROR, "VESK: Could not select registry key %s\\%s\\%s\\%s\n", kFamily, kProduct, "Config",
                   "Verification");
        break;
    case PathLengthSetting::Unreadable:
        VESK_TRACE(TRC_VERBOSE, "VESK: Could not read %s setting\n", "CheckPathLength");
        break;
    case PathLengthSetting::Off:
        check_path_length_ = false;
        VESK_TRACE(TRC_VERBOSE, "%s", kNoPathLengthTrace);
        break;
    case PathLengthSetting::On: break;
    }
}

std::uint32_t CCertVerifier::apply_options(const InfoAttrList& options) {
    for (const InfoAttr& o : options) {
        ISComAny* v = o.value.get();
        if (o.name == "time") {
            if (time_set(time_)) continue;
            TTime t{};
            if (!any_get_time(v, &t)) return VeskReportError(E_DATA_ERROR, "Bad data for time attribute");
            time_ = t;
        } else if (o.name == "policyList") {
            if (!acceptable_.empty()) continue;
            std::uint32_t count = 0;
            if (!is_type(v, kAnyKeyPurposes) || v->read_u32(&count))
                return VeskReportError(E_DATA_ERROR, "Bad data for policyList attribute");
            PolicyIdList list;
            for (std::uint32_t i = 0; i < count; ++i) {
                Buffer b;
                if (any_read_buffer_copy(v, &b)) return VeskReportError(E_DATA_ERROR, "Bad data for policyList attribute");
                list.emplace_back(reinterpret_cast<const char*>(b.data), b.size);
            }
            acceptable_ = std::move(list);
        } else if (strcasecmp(o.name.c_str(), "checkPathLength") == 0) {
            std::uint32_t flag = 0;
            if (!any_get_bool(v, &flag)) continue;
            check_path_length_ = flag != 0;
            if (!check_path_length_) VESK_TRACE(TRC_VERBOSE, "%s", kNoPathLengthTrace);
        } else if (strcasecmp(o.name.c_str(), "TrustedStore") == 0) {
            char* text = nullptr;
            if (!is_type(v, kAnyText) || v->read_string(&text) || !text)
                return VeskReportError(E_INTERNAL, "Bad data for TrustedStore attribute");
            trusted_store_ = take_string(text);
            store_named_ = true;
        }
    }
    return 0;
}

std::uint32_t CCertVerifier::find_result(ICertCertificate* cert, std::size_t* index) {
    *index = results_.size();
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    Buffer identity;
    if (std::uint32_t rc = cert_identity(cert, identity)) return rc;
    for (std::size_t i = 0; i < results_.size(); ++i) {
        const Buffer& r = results_[i].identity;
        if (r.size == identity.size && std::equal(r.data, r.data + r.size, identity.data)) {
            *index = i;
            return 0;
        }
    }
    return 0;
}

std::uint32_t CCertVerifier::record(ICertVerificationStatusInternal* status, std::uint32_t code, const char* text,
                                    ICertCertificate* cert) {
    if (std::uint32_t rc = status->set_status(code)) return rc;
    if (std::uint32_t rc = status->set_text(text)) return rc;
    if (std::uint32_t rc = status->set_certificate(cert)) return rc;
    CertificateResult r;
    r.cert = cert;
    r.code = code;
    if (std::uint32_t rc = cert_identity(cert, r.identity)) return rc;
    results_.push_back(std::move(r));
    return 0;
}

std::uint32_t CCertVerifier::verify_chain(const CertificateList& chain, const InfoAttrList& options,
                                          ICertVerificationStatusInternal* status) {
    if (vyx::DbgEnabled(vyx::TRC_VERBOSE)) VESK_TRACE(TRC_VERBOSE, "VESK: Verifying chain %s\n", to_string(chain).c_str());
    if (std::uint32_t rc = apply_options(options)) return rc;
    if (!store_named_) {
        trusted_store_ = "TrustedCertificates";
        store_named_ = true;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: truststore (%s)\n", trusted_store_.c_str());
    if (chain.empty()) return VeskReportError(E_INVALID_PARAMETER, "Empty chain supplied to certificate verification");
    if (!status) return VeskReportError(E_INVALID_PARAMETER, "No verification status");
    for (const auto& c : chain)
        if (!c) return VeskReportError(E_INVALID_PARAMETER, "Null certificate in the chain");

    const CertificateList path(chain.rbegin(), chain.rend());
    TTime when = time_;
    if (!time_set(when))
        if (std::uint32_t rc = VeskGetCurrentTime(when)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: Verification time is %s\n", to_string(when).c_str());

    const auto n = static_cast<std::uint32_t>(path.size());
    PolicyProcessor policies(acceptable_, n);
    NameConstraintsState names;
    std::uint32_t max_path = n;

    // The top certificate: the trust anchor.
    // Names and extensions are only read here: from where each certificate
    // reads them.
    ICertCertificate* top = path.front().get();
    Ref<ICertName> top_subject, top_issuer;
    if (std::uint32_t rc = certificate_reader(top)->get_subject(top_subject.put())) return rc;
    if (std::uint32_t rc = certificate_reader(top)->get_issuer(top_issuer.put())) return rc;
    int top_self = 0;
    if (std::uint32_t rc = names_match(top_subject.get(), top_issuer.get(), &top_self)) return rc;
    ICertCertificate* issuer = top_self ? top : nullptr;
    Ref<ICertName> previous_subject;
    if (top_self) previous_subject = top_subject.get();

    {
        bool held = false;
        if (store_holds(trusted_store_.c_str(), top, &held)) held = false;
        if (!held) {
            if (std::uint32_t rc = record(status, E_VERIFY_CERTIFICATE_NOT_TRUSTED, "Root certificate not trusted", top))
                return rc;
            if (vyx::DbgEnabled(vyx::TRC_LOGIC))
                VESK_TRACE(TRC_LOGIC, "VESK: Root certificate is not trusted (%s)\n", to_string(top).c_str());
            return VeskReportError(E_VERIFY_CERTIFICATE_NOT_TRUSTED, "Root certificate is not trusted");
        }
    }

    // A failure recorded for C: the status names it and the results keep it.
    auto fail = [&](ICertCertificate* c, std::uint32_t code, const char* status_text, const char* trace,
                    const std::string& reported) -> std::uint32_t {
        if (std::uint32_t rc = record(status, code, status_text, c)) return rc;
        if (vyx::DbgEnabled(vyx::TRC_LOGIC)) VESK_TRACE(TRC_LOGIC, trace, to_string(c).c_str());
        return reported.empty() ? code : VeskReportError(code, "%s", reported.c_str());
    };

    for (std::uint32_t i = 1; i <= n; ++i) {
        ICertCertificate* c = path[i - 1].get();
        const bool last = i == n;
        if (vyx::DbgEnabled(vyx::TRC_VERBOSE))
            VESK_TRACE(TRC_VERBOSE, "VESK: Verifying certificate: %s\n", to_string(c).c_str());

        Buffer issuer_identity;
        if (issuer)
            if (std::uint32_t rc = cert_identity(issuer, issuer_identity)) return rc;
        std::size_t index = 0;
        if (std::uint32_t rc = find_result(c, &index)) return rc;
        bool skipped = false;
        if (index < results_.size()) {
            const CertificateResult& r = results_[index];
            if (r.code) {
                VESK_TRACE(TRC_VERBOSE, "VESK: Certificate has already been verified (and failed), returning\n");
                (void)status->set_status(r.code);
                if (std::uint32_t rc = status->set_certificate(c)) return rc;
                return r.code;
            }
            // A success counts only under the issuer that verified it.
            skipped = r.issuer_identity.size == issuer_identity.size &&
                      std::equal(r.issuer_identity.data, r.issuer_identity.data + r.issuer_identity.size,
                                 issuer_identity.data);
            if (skipped) VESK_TRACE(TRC_VERBOSE, "VESK: Certificate has been verified in a previous pass (skipping)\n");
        }

        Ref<ICertName> subject, issuer_name;
        if (std::uint32_t rc = certificate_reader(c)->get_issuer(issuer_name.put())) return rc;
        if (std::uint32_t rc = certificate_reader(c)->get_subject(subject.put())) return rc;
        int self_issued = 0;
        if (std::uint32_t rc = names_match(subject.get(), issuer_name.get(), &self_issued)) return rc;
        // Path length: a certificate that is not self-issued, below the top
        // and above the end entity, needs room left by the constraints above.
        const bool exceeds = !self_issued && i > 1 && !last && max_path <= 1;
        if (!self_issued && max_path) --max_path;

        if (!skipped) {
            if (previous_subject) {
                int equal = 0;
                if (std::uint32_t rc = names_match(issuer_name.get(), previous_subject.get(), &equal)) return rc;
                if (!equal) {
                    VESK_TRACE(TRC_FATAL, "VESK: Incorrect path supplied to certificate verified\n");
                    return VeskReportError(E_INTERNAL, "Incorrect path supplied to certificate verification");
                }
            }
            if (issuer) {
                Buffer alg;
                if (std::uint32_t rc = c->get_sign_alg(alg)) return rc;
                const char* refused = i > 1 ? refused_signature(alg) : nullptr;
                if (refused) {
                    const std::string text = std::string("Signature algorithm ") + refused + " is not accepted";
                    return fail(c, E_VERIFY_CERTIFICATE_SIGNATURE, text.c_str(), "VESK: Signature verification failed (%s)\n",
                                text);
                }
                if (c->verify_with_issuer(issuer)) {
                    if (std::uint32_t rc = record(status, E_VERIFY_CERTIFICATE_SIGNATURE, "Signature verification error", c))
                        return rc;
                    if (vyx::DbgEnabled(vyx::TRC_LOGIC))
                        VESK_TRACE(TRC_LOGIC, "VESK: Signature verification failed (%s)\n", to_string(c).c_str());
                    return VeskChainError(E_VERIFY_CERTIFICATE_SIGNATURE, "Signature verification failed");
                }
            }
            if (c->check_validity(&when))
                return fail(c, E_VERIFY_CERTIFICATE_EXPIRED, "Certificate has expired or is not yet valid",
                            "VESK: Certificate is expired (or not yet valid) (%s)\n",
                            "Certificate is expired (or not yet valid)");
        }

        Ref<ICertExtensionList> list;
        if (std::uint32_t rc = certificate_reader(c)->get_extensions(list.put())) return rc;

        // A self-issued CA other than the last is left out, its alternative
        // names as well as its subject: a rollover certificate names the CA.
        if (i > 1 && (last || !self_issued)) {
            const std::uint32_t rc = names.check(c, list.get());
            if (rc == E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED)
                return fail(c, rc, "Name constraints failed", "VESK: Name constraints check failed (%s)\n", "");
            if (rc) return rc;
        }

        const PolicyResult p = policies.check_policies(list.get(), i, self_issued != 0);
        if (p.rc) {
            const std::string reported = p.reason ? std::string("Policy failure: ") + p.reason : "Policy failure";
            return fail(c, E_VERIFY_CERTIFICATE_POLICY_FAILED, "Policy failure", "VESK: Policy failure (%s)\n", reported);
        }

        // Basic constraints: a CA below the top must say so and, with a key
        // usage, may sign certificates; the top keeps the plain cA test.
        bool has_bc = false;
        BasicConstraintValues bc;
        std::uint32_t bc_rc = read_basic_constraints(list.get(), &has_bc, &bc);
        if (!bc_rc && !last) {
            bool has_ku = false;
            std::uint32_t ku = 0;
            if (has_bc && !bc.ca) bc_rc = VeskReportError(E_VERIFY_CERTIFICATE_BASIC_CONSTRAINTS_FAILED, "%s", "");
            else if (i > 1 && !has_bc)
                bc_rc = VeskReportError(E_VERIFY_CERTIFICATE_BASIC_CONSTRAINTS_FAILED, "%s",
                                        "A CA certificate has no basic constraints");
            else if (i > 1 && (bc_rc = read_key_usage(list.get(), &has_ku, &ku)) == 0 && has_ku &&
                     !(ku & kKeyUsageKeyCertSign))
                bc_rc = VeskReportError(E_VERIFY_CERTIFICATE_BASIC_CONSTRAINTS_FAILED, "%s",
                                        "A CA certificate's key usage lacks keyCertSign");
        }
        if (bc_rc)
            return fail(c, E_VERIFY_CERTIFICATE_BASIC_CONSTRAINTS_FAILED, "Basic constraints failed",
                        "VESK: Basic constraints check failed (%s)\n", "Basic constraints check failed");

        if (exceeds && check_path_length_)
            return fail(c, E_VERIFY_CERTIFICATE_PATHLEN_CONSTRAINTS_FAILED, "Path length constraint failed",
                        "VESK: Path length constraint failed (%s)\n",
                        "Check of certificate chain path length contraints failed");
        if (has_bc && bc.path_len_present && bc.path_len < max_path) max_path = bc.path_len + 1;

        const PolicyResult m = policies.apply_mappings(list.get(), i);
        if (m.rc == E_VERIFY_CERTIFICATE_POLICY_FAILED)
            return fail(c, m.rc, "Policy failure", "VESK: Policy failure (%s)\n",
                        std::string("Policy failure: ") + m.reason);
        if (m.rc) return m.rc;
        const PolicyResult k = policies.apply_constraints(list.get(), i, self_issued != 0);
        if (k.rc == E_VERIFY_CERTIFICATE_POLICY_FAILED)
            return fail(c, k.rc, "Policy failure", "VESK: Policy failure (%s)\n",
                        std::string("Policy failure: ") + k.reason);
        if (k.rc) return k.rc;

        if (!last) {
            const std::uint32_t rc = names.add(list.get(), critical_extension(list.get(), oidCeNameConstraints));
            if (rc == E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED)
                return fail(c, rc, "Name constraints failed", "VESK: Name constraints check failed (%s)\n", "");
            if (rc) return rc;
        }

        std::string unknown;
        if (const std::uint32_t rc = check_critical_extensions(list.get(), &unknown)) {
            if (rc != E_VERIFY_REJECTED) return rc;
            return fail(c, rc, "Unsupported critical extension", "VESK: Unsupported critical extension (%s)\n", "");
        }

        if (!skipped && index == results_.size()) {
            CertificateResult r;
            r.cert = c;
            r.identity = Buffer{};
            if (std::uint32_t rc = cert_identity(c, r.identity)) return rc;
            r.issuer_identity = issuer_identity;
            results_.push_back(std::move(r));
            if (vyx::DbgEnabled(vyx::TRC_VERBOSE))
                VESK_TRACE(TRC_VERBOSE, "VESK: Certificate (%s) successfully verified\n", to_string(c).c_str());
        }
        issuer = c;
        previous_subject = subject.get();
    }

    VESK_TRACE(TRC_VERBOSE, "VESK: Certificate chain verified correctly\n");
    if (std::uint32_t rc = status->set_status(0)) return rc;
    return 0;
}

} // namespace

std::uint32_t VeskCreateCertVerifier(ICertCertificateVerifier** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    auto* v = new (std::nothrow) CCertVerifier;
    if (!v) return VeskReportError(E_NO_MEMORY, "Out of memory");
    *out = v;
    return 0;
}

} // namespace vesk
