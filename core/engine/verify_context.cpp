#include "core/engine/verify_context.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/cert/ext/cert_text.h"
#include "core/chain/chain_helpers.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"
#include "core/store/retrieval/locator.h"
#include "core/verify/identity.h"
#include "core/verify/store_answers.h"

namespace vesk {

namespace {

constexpr std::uint32_t kNoSuchItem = 102;
// What a machine without RevocationProviders runs.
constexpr const char* kDefaultChecker = "qo.cert.crlcheck";

Ref<ISComAny> new_any(const IID& type) {
    Ref<ISComAny> a;
    if (sComCreateAny(a.put()) || a->set_type(type)) return {};
    return a;
}

Ref<ISComAny> object_value(IBase* object, const IID& iid) {
    Ref<ISComAny> a = new_any(iid);
    if (a && a->write_object(object, iid)) return {};
    return a;
}

Ref<ISComAny> certificate_list_value(const CertificateList& certs) {
    Ref<ISComAny> a = new_any(kAnyCertificateList);
    if (!a || a->write_u32(std::uint32_t(certs.size()))) return {};
    for (const auto& c : certs)
        if (a->write_object(c.get(), ICertCertificate::iid)) return {};
    return a;
}

std::string text_of(ICertVerificationStatusInternal* status) {
    LibString text;
    if (status->get_text(text.put()) || !text) return {};
    return text.get();
}

bool same_chain(const CertificateList& a, const CertificateList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int same = 0;
        if (cert_same_identity(a[i].get(), b[i].get(), &same) || !same) return false;
    }
    return true;
}

CertificateList certificates_of(const sComObjectList& objects) {
    CertificateList out;
    for (const auto& o : objects) {
        Ref<IBase> base(o.get());
        if (Ref<ICertCertificate> c = base.query<ICertCertificate>()) out.push_back(std::move(c));
    }
    return out;
}

// Opens Config\Verification\RevocationProviders; false (and no key) when a
// level of it is missing.
bool open_providers_key(vyx::CfgKeyPtr* out) {
    vyx::CfgKey config = nullptr;
    if (vyx::CfgOpenKey(&config, "Qorvel", "Vesk", "Config", 0) != vyx::CfgOk) return false;
    vyx::CfgKey verification = nullptr;
    const std::uint32_t opened = vyx::CfgOpenSubKey(config, "Verification", 0, &verification);
    vyx::CfgCloseKey(config, 0);
    if (opened != vyx::CfgOk) return false;
    vyx::CfgKey providers = nullptr;
    const std::uint32_t sub = vyx::CfgOpenSubKey(verification, "RevocationProviders", 0, &providers);
    vyx::CfgCloseKey(verification, 0);
    if (sub != vyx::CfgOk) return false;
    out->reset(providers);
    return true;
}

// A value name of decimal digits alone; others are not provider slots.
bool decimal_name(const char* name, long* out) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    const long v = std::strtol(name, &end, 10);
    if (*end || v > 0x7fffffffL) return false;
    *out = v;
    return true;
}

} // namespace

std::uint32_t cache_chain_certificates(const CertificateList& chain, std::size_t first) {
    if (chain.size() < first + 2) return 0;
    Ref<ICertCertificateStore> cache;
    for (std::size_t i = first; i + 1 < chain.size(); ++i) {
        VESK_TRACE(TRC_VERBOSE, "VESK: Adding certificate (%s) to cache\n", to_string(chain[i].get()).c_str());
        // One the cache holds as its file is now is not added: the store
        // would find it there and write nothing.
        bool held = false;
        if (store_holds("CertificateCache", chain[i].get(), &held) == 0 && held) continue;
        if (!cache)
            if (std::uint32_t rc = VeskOpenCertificateStore("CertificateCache", cache.put())) return rc;
        if (std::uint32_t rc = cache->add(chain[i].get(), InfoAttrList{})) return rc;
    }
    return 0;
}

CCertVerifyContext::~CCertVerifyContext() {
    options_.clear();
    bad_.clear();
    checkers_.clear();
    status_.reset();
    verifier_.reset();
    builder_.reset();
    manager_.reset();
}

std::uint32_t CCertVerifyContext::set_up(const InfoAttrList& options) {
    if (std::uint32_t rc = VeskCreateCertProviderManager(manager_.put())) return rc;
    if (std::uint32_t rc = VeskCreateCertChainBuilder(builder_.put())) return rc;
    if (std::uint32_t rc = VeskCreateCertVerifier(verifier_.put())) return rc;
    for (const InfoAttr& o : options) {
        if (strcasecmp(o.name.c_str(), "skipRevocationCheck") != 0) continue;
        std::uint32_t flag = 0;
        if (!any_get_bool(o.value.get(), &flag))
            return VeskReportError(E_DATA_ERROR, "Bad data for skipRevocationCheck attribute");
        skip_revocation_ = flag != 0;
        break;
    }
    // A verification that skips revocation uses no checker: none is made.
    if (!skip_revocation_)
        if (std::uint32_t rc = load_revocation_checkers()) return rc;
    if (std::uint32_t rc = std::uint32_t(VeskCreateCertVerificationStatusInternal(status_.put()))) return rc;
    options_ = options;
    Ref<ISComAny> manager = object_value(manager_.get(), ICertProviderManager::iid);
    Ref<ISComAny> verifier = object_value(verifier_.get(), ICertCertificateVerifier::iid);
    Ref<ISComAny> bad = certificate_list_value(bad_);
    if (!manager || !verifier || !bad) return VeskReportError(E_NO_MEMORY, "Out of memory");
    options_.push_back({"providerManager", std::move(manager)});
    options_.push_back({"verifier", std::move(verifier)});
    options_.push_back({"badCerts", std::move(bad)});
    bad_index_ = options_.size() - 1;
    return 0;
}

std::uint32_t CCertVerifyContext::load_revocation_checkers() {
    vyx::CfgKeyPtr key;
    if (!open_providers_key(&key)) {
        // A machine nobody configured checks CRLs; an empty key an
        // administrator made is honoured below.
        VESK_TRACE(TRC_INFO, "VESK: No revocation providers configured, using %s\n", kDefaultChecker);
        Ref<ICertRevocationChecker> checker;
        if (std::uint32_t rc = std::uint32_t(VeskCreateCrlCheck(kDefaultChecker, checker.put()))) return rc;
        checkers_.push_back(std::move(checker));
        return 0;
    }
    std::vector<std::pair<long, std::string>> slots;
    std::uint64_t cursor = 0;
    for (;;) {
        char name[256];
        std::uint32_t type = 0, len = sizeof name;
        if (vyx::CfgEnumKey(key.get(), &cursor, name, &type, &len) != vyx::CfgOk) break;
        if (type != vyx::CfgTypeString) continue;
        long number = 0;
        if (!decimal_name(name, &number)) {
            if (*name) VESK_TRACE(TRC_WARNING, "VESK: Revocation provider value '%s' is not a number, ignored\n", name);
            continue;
        }
        slots.emplace_back(number, name);
    }
    std::stable_sort(slots.begin(), slots.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [number, name] : slots) {
        char data[256] = {};
        std::uint32_t size = sizeof data - 1;
        if (vyx::CfgGetValue(key.get(), name.c_str(), vyx::CfgTypeString, 0, data, &size) != vyx::CfgOk) {
            VESK_TRACE(TRC_FATAL, "VESK: Could not read registry value of %s\\%s\\%s\\%s\\%s\\%s\n", "Qorvel", "Vesk",
                       "Config", "Verification", "RevocationProviders", name.c_str());
            return VeskReportError(E_REGISTRY_ERROR,
                                   "Failed to read registry value under Qorvel\\Vesk\\Config\\Verification\\"
                                   "RevocationProviders");
        }
        Ref<ICertRevocationChecker> checker;
        if (std::uint32_t rc = std::uint32_t(VeskCreateCrlCheck(data, checker.put()))) return rc;
        checkers_.push_back(std::move(checker));
    }
    return 0;
}

InfoAttrList CCertVerifyContext::current_options() {
    if (dirty_ && bad_index_ < options_.size()) {
        if (Ref<ISComAny> bad = certificate_list_value(bad_)) {
            options_[bad_index_].value = std::move(bad);
            dirty_ = false;
        }
    }
    return options_;
}

std::uint32_t CCertVerifyContext::add_bad_certificate(ICertCertificate* cert) {
    dirty_ = true;
    bad_.push_back(Ref<ICertCertificate>(cert));
    return 0;
}

std::uint32_t CCertVerifyContext::reject_named_certificate() {
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = status_->get_certificate(cert.put())) return rc;
    if (!cert) return 0;
    // The certificate is bad whether or not the cache held it.
    (void)add_bad_certificate(cert.get());
    const std::uint32_t removed = remove_cached_certificate(cert.get());
    return removed == kNoSuchItem ? 0 : removed;
}

std::uint32_t CCertVerifyContext::verify_chain_and_revocation(const CertificateList& chain) {
    std::uint32_t rc = verifier_->verify_chain(chain, current_options(), status_.get());
    if (rc) {
        VESK_TRACE(TRC_INFO, "VESK: Certificate verification failed (%s)\n", text_of(status_.get()).c_str());
        if (rc == E_VERIFY_CERTIFICATE_SIGNATURE) {
            if (std::uint32_t r = reject_named_certificate()) return r;
        }
        return rc;
    }
    if (skip_revocation_) {
        VESK_TRACE(TRC_INFO, "VESK: Configured to skip revocation check\n");
        return status_->set_text("OK");
    }
    rc = check_revocation(chain);
    if (rc == 0) return 0;
    VESK_TRACE(TRC_INFO, "VESK: Certificate revocation checking failed (%s)\n", text_of(status_.get()).c_str());
    if (rc == E_VERIFY_REVOKED || rc == E_VERIFY_ONHOLD) {
        if (std::uint32_t r = reject_named_certificate()) return r;
    }
    return rc;
}

std::uint32_t CCertVerifyContext::fail_issuer(const char* text, ICertCertificate* cert) {
    return record_verdict(E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH, text, cert);
}

std::uint32_t CCertVerifyContext::verify_ocsp_responders() {
    for (;;) {
        Ref<ICertCertificate> responder;
        TTime when{};
        if (status_->pop_ocsp_responder(responder.put(), &when) != 0) return 0;
        if (responder_depth_ >= kMaxResponderDepth || ++issuer_chains_worked_ > kMaxIssuerChains)
            return fail_issuer("OCSP responder chains nest too deep", responder.get());
        CertificateList chain;
        if (VeskBuildCertificateChain(responder.get(), current_options(), chain))
            return fail_issuer("Failed to find chain for OCSP responder certificate", responder.get());
        (void)cache_chain_certificates(chain, 0);
        ++responder_depth_;
        const std::uint32_t rc = verify_chain_and_revocation(chain);
        --responder_depth_;
        if (rc) return fail_issuer("Failed to verify OCSP responder certificate", responder.get());
    }
}

std::uint32_t CCertVerifyContext::verify_crl_issuers() {
    for (;;) {
        Ref<ICertCertificate> cert;
        sComObjectList objects;
        if (status_->pop_crl_issuer(cert.put(), objects) != 0) return 0;
        const CertificateList chain = certificates_of(objects);
        (void)cache_chain_certificates(chain, 0);
        if (std::any_of(passed_issuer_chains_.begin(), passed_issuer_chains_.end(),
                        [&](const CertificateList& c) { return same_chain(c, chain); }))
            continue;
        if (++issuer_chains_worked_ > kMaxIssuerChains)
            return fail_issuer("CRL issuer chains nest too deep", cert.get());
        if (check_issuer_chain_revocation(chain) != 0) {
            VESK_TRACE(TRC_INFO, "VESK: Failed to verify CRL issuer certificate\n");
            return fail_issuer("Failed to verify CRL issuer certificate", cert.get());
        }
        passed_issuer_chains_.push_back(chain);
    }
}

std::uint32_t CCertVerifyContext::check_revocation(const CertificateList& chain) {
    LibString remembered(VeskStringDup("No revocation checkers installed"));
    Ref<ICertCertificate> remembered_cert;
    for (const auto& checker : checkers_) {
        LibString type;
        if (std::uint32_t rc = checker->get_type(type.put())) return rc;
        const std::uint32_t r = checker->check_chain(chain, current_options(), status_.get());
        if (std::uint32_t rc = status_->get_text(remembered.put())) return rc;
        if (r != 0) {
            remembered_cert.reset();
            if (std::uint32_t rc = status_->get_certificate(remembered_cert.put())) return rc;
        }
        const bool ocsp = type && std::string(type.get()) == "ocsp";
        if (std::uint32_t rc = ocsp ? verify_ocsp_responders() : verify_crl_issuers()) return rc;
        if (r == 0) {
            VESK_TRACE(TRC_INFO, "VESK: Revocation check completed successfully\n");
            return 0;
        }
        if (r == E_VERIFY_REVSTATUS_UNDETERMINED) continue;
        return record_verdict(r, remembered.get(), remembered_cert.get());
    }
    return record_verdict(E_VERIFY_REVSTATUS_UNDETERMINED, remembered.get(), remembered_cert.get());
}

std::uint32_t CCertVerifyContext::record_verdict(std::uint32_t code, const char* text, ICertCertificate* cert) {
    if (std::uint32_t rc = status_->set_status(code)) return rc;
    if (text) {
        if (std::uint32_t rc = status_->set_text(text)) return rc;
    }
    if (cert) {
        if (std::uint32_t rc = status_->set_certificate(cert)) return rc;
    }
    return code;
}

std::uint32_t CCertVerifyContext::check_issuer_chain_revocation(const CertificateList& chain) {
    for (const auto& checker : checkers_) {
        const std::uint32_t r = checker->check_chain(chain, current_options(), status_.get());
        if (r != E_VERIFY_REVSTATUS_UNDETERMINED) return r;
    }
    return E_VERIFY_REVSTATUS_UNDETERMINED;
}

} // namespace vesk
