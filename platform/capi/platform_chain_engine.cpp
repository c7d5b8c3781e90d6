#include "platform/capi/platform_chain_engine.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

#include <memory>
#include <string>
#include <vector>

#include "core/cert/ext/general_name.h"
#include "core/cert/x509obj/crl.h"
#include "core/revocation/crl_retrieval.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"
#include "core/store/retrieval/provider_manager.h"

namespace vesk {
namespace {

template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const noexcept { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;

struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;
struct CrlStackFree {
    void operator()(STACK_OF(X509_CRL) * s) const noexcept { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};
using CrlStack = std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree>;

// Intermediates taken from the cache per verification, and how far up the
// search for them goes: the cache is written by every process of the user.
constexpr std::size_t kMaxCachedIntermediates = 64;
constexpr int kMaxCacheSearchDepth = 16;

X509Ptr to_x509(const Buffer& der) {
    const unsigned char* p = der.data;
    if (der.size > static_cast<std::uint64_t>(LONG_MAX)) return nullptr;
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size)));
}

// One certificate in both worlds: libcrypto's for the engine, ours for the
// caller, so that the chain handed back keeps the caller's objects.
struct Pair {
    X509Ptr x509;
    Ref<ICertCertificate> cert;
    Buffer der;
};

// What libcrypto reported while verifying, sorted into the verdicts.
struct Findings {
    bool revoked = false, time = false, no_issuer = false, signature = false, untrusted = false,
         revocation_unknown = false, other = false;
    std::string first_text; // for the trace only

    std::uint32_t verdict() const {
        if (revoked) return E_VERIFY_REVOKED;
        if (time) return E_VERIFY_CERTIFICATE_EXPIRED;
        if (no_issuer) return E_VERIFY_CERTIFICATE_NO_CHAIN;
        if (signature) return E_VERIFY_CERTIFICATE_SIGNATURE;
        if (untrusted) return E_VERIFY_CERTIFICATE_NOT_TRUSTED;
        if (revocation_unknown) return E_VERIFY_REVSTATUS_UNDETERMINED;
        if (other) return E_VERIFY_REJECTED;
        return 0;
    }
};

bool is_revocation_error(int err) {
    switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
        return true;
    default:
        return false;
    }
}

void sort_error(Findings& f, int err) {
    switch (err) {
    case X509_V_ERR_CERT_REVOKED:
        f.revoked = true;
        return;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        f.time = true;
        return;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        f.no_issuer = true;
        return;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        f.signature = true;
        return;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        f.untrusted = true;
        return;
    default:
        if (is_revocation_error(err))
            f.revocation_unknown = true;
        else
            f.other = true;
    }
}

// The verify callback: every fault is noted and verification goes on, so
// that the verdict is chosen from all of them, as the platform engine's
// error bits are. A revocation fault of the trust anchor is not one: the
// root's revocation is not checked.
int note_error(int ok, X509_STORE_CTX* ctx) {
    if (ok) return 1;
    auto* f = static_cast<Findings*>(X509_STORE_CTX_get_app_data(ctx));
    const int err = X509_STORE_CTX_get_error(ctx);
    if (is_revocation_error(err)) {
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
        const int depth = X509_STORE_CTX_get_error_depth(ctx);
        X509* cert = chain ? sk_X509_value(chain, depth) : nullptr;
        if (chain && depth == sk_X509_num(chain) - 1 && cert && X509_check_issued(cert, cert) == X509_V_OK)
            return 1;
    }
    if (f) {
        sort_error(*f, err);
        if (f->first_text.empty()) f->first_text = X509_verify_cert_error_string(err);
    }
    return 1;
}

// Accepts a CRL for a certificate only when the certificate's issuer in the
// built chain signed it and it is current at the verification time; so
// nothing unverified enters "CertificateCache" and a stale cached CRL makes
// way for a fetched one.
class IssuerSignedCrl final : public ICrlCandidateJudge {
public:
    IssuerSignedCrl(X509* issuer, const TTime& time) : issuer_(issuer), time_(time) {}

    std::uint32_t judge(ICertCRL* crl, bool fetched) override {
        if (crl_expired(crl, time_)) return E_VERIFY_REVSTATUS_UNDETERMINED;
        Buffer der;
        if (std::uint32_t rc = crl->encode(der)) return rc;
        if (der.size > static_cast<std::uint64_t>(LONG_MAX)) return E_DATA_ERROR;
        const unsigned char* p = der.data;
        CrlPtr x(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size)));
        if (!x) return E_DATA_ERROR;
        if (X509_NAME_cmp(X509_CRL_get_issuer(x.get()), X509_get_subject_name(issuer_)) != 0)
            return E_VERIFY_REVSTATUS_UNDETERMINED;
        EVP_PKEY* key = X509_get0_pubkey(issuer_);
        if (!key || X509_CRL_verify(x.get(), key) != 1) return E_VERIFY_REVSTATUS_UNDETERMINED;
        accepted = std::move(x);
        return 0;
    }

    CrlPtr accepted;

private:
    X509* issuer_;
    TTime time_;
};

// A time the platform could express: a real civil date and time.
bool valid_time(const TTime& t) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > kDays[t.month - 1] || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
        t.second < 0 || t.second > 59 || t.millisec < 0 || t.millisec > 999)
        return false;
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    return !(t.month == 2 && t.day == 29 && !leap);
}

class LibcryptoChainEngine final : public PlatformChainEngine {
public:
    std::uint32_t get_chain_status(ICertCertificate* target, const CertificateList& extra, const TTime* time,
                                   std::uint32_t* verdict, CertificateList& chain) override {
        if (!target || !verdict) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
        try {
            return judge_chain(target, extra, time, verdict, chain);
        } catch (...) {
            return VeskReportError(E_NO_MEMORY, "%s", "");
        }
    }

private:
    static std::uint32_t judge_chain(ICertCertificate* target, const CertificateList& extra, const TTime* time,
                                     std::uint32_t* verdict, CertificateList& chain) {
        Run run;
        if (!run.untrusted || !run.store) return VeskReportError(E_NO_MEMORY, "%s", "");
        if (time && !valid_time(*time)) return VeskReportError(E_INTERNAL, "%s", "SystemTimeToFileTime failed");
        if (std::uint32_t rc = run.add(target, &run.target)) return rc;
        if (!run.target) return VeskReportError(E_INTERNAL, "%s", "Failed to create certificate context");
        // The system store: its file and folder, or what SSL_CERT_FILE and
        // SSL_CERT_DIR name instead.
        (void)X509_STORE_set_default_paths(run.store.get());
        X509_STORE_set_verify_cb(run.store.get(), note_error);
        std::vector<Pair*> level{run.target};
        for (const Ref<ICertCertificate>& c : extra) {
            Pair* added = nullptr;
            // An extra that libcrypto cannot read cannot be an issuer either.
            if (!c || run.add(c.get(), &added) || !added) continue;
            if (std::uint32_t rc = run.push_untrusted(added)) return rc;
            level.push_back(added);
        }
        if (std::uint32_t rc = run.gather_intermediates(std::move(level))) return rc;

        if (time) {
            run.time = *time;
            run.at = time_to_seconds(*time);
            VESK_TRACE(TRC_VERBOSE, "VESK: Verifying certificate using time %d-%d-%d %d:%d:%d\n", time->year,
                       time->month, time->day, time->hour, time->minute, time->second);
        } else {
            run.at = static_cast<std::int64_t>(::time(nullptr));
            run.time = seconds_to_time(run.at);
        }

        // First the chain alone, to know whose CRLs are needed and who
        // signed them; then the same chain with those CRLs.
        Findings first;
        CertStack built;
        if (std::uint32_t rc = run.verify(nullptr, &first, &built)) return rc;
        CrlStack crls(sk_X509_CRL_new_null());
        if (!crls) return VeskReportError(E_NO_MEMORY, "%s", "");
        if (std::uint32_t rc = run.gather_crls(built.get(), crls.get())) return rc;
        Findings findings;
        CertStack final_chain;
        if (std::uint32_t rc = run.verify(crls.get(), &findings, &final_chain)) return rc;

        CertificateList out;
        if (std::uint32_t rc = run.to_objects(final_chain.get(), out)) return rc;
        *verdict = findings.verdict();
        if (*verdict)
            VESK_TRACE(TRC_INFO, "VESK: Platform chain engine: %u (%s)\n", *verdict, findings.first_text.c_str());
        chain = std::move(out);
        return 0;
    }

    struct Run {
        std::vector<std::unique_ptr<Pair>> pairs; // every certificate we handed to libcrypto
        Pair* target = nullptr;
        CertStack untrusted{sk_X509_new_null()};
        StorePtr store{X509_STORE_new()};
        TTime time{};
        std::int64_t at = 0;

        // Adds a certificate of ours once (by its DER); *out the pair, or
        // null when it is known already or libcrypto does not take its DER.
        std::uint32_t add(ICertCertificate* cert, Pair** out) {
            *out = nullptr;
            auto p = std::make_unique<Pair>();
            if (std::uint32_t rc = cert->encode(p->der)) return rc;
            for (const auto& q : pairs)
                if (q->der == p->der) return 0;
            p->x509 = to_x509(p->der);
            if (!p->x509) return 0;
            p->cert = Ref<ICertCertificate>(cert);
            pairs.push_back(std::move(p));
            *out = pairs.back().get();
            return 0;
        }

        std::uint32_t push_untrusted(Pair* p) {
            if (!X509_up_ref(p->x509.get())) return VeskReportError(E_NO_MEMORY, "%s", "");
            if (!sk_X509_push(untrusted.get(), p->x509.get())) {
                X509_free(p->x509.get());
                return VeskReportError(E_NO_MEMORY, "%s", "");
            }
            return 0;
        }

        // Candidate issuers from "CertificateCache", by the issuer names of
        // the target and of every candidate found, up to a bound.
        std::uint32_t gather_intermediates(std::vector<Pair*> level) {
            Ref<ICertCertificateStore> cache;
            if (VeskOpenCertificateStore("CertificateCache", cache.put())) {
                VESK_TRACE(TRC_WARNING, "VESK: CertificateCache not opened, no cached intermediates\n");
                return 0;
            }
            std::size_t taken = 0;
            for (int depth = 0; depth < kMaxCacheSearchDepth && !level.empty(); ++depth) {
                std::vector<Pair*> next;
                for (Pair* p : level) {
                    if (X509_check_issued(p->x509.get(), p->x509.get()) == X509_V_OK) continue;
                    Ref<ICertName> issuer;
                    char* text = nullptr;
                    if (p->cert->get_issuer(issuer.put()) || !issuer || issuer->to_string(&text)) continue;
                    const std::string name = take_string(text);
                    ObjectRefList found;
                    if (cache->lookup_from_name(name.c_str(), found)) continue;
                    for (const Ref<IBase>& o : found) {
                        Ref<ICertCertificate> c = o.query<ICertCertificate>();
                        Pair* q = nullptr;
                        if (!c || add(c.get(), &q) || !q) continue;
                        if (std::uint32_t rc = push_untrusted(q)) return rc;
                        next.push_back(q);
                        if (++taken >= kMaxCachedIntermediates) return 0;
                    }
                }
                level = std::move(next);
            }
            return 0;
        }

        // One libcrypto verification (with CRL checks of the whole chain
        // when CRLs are given): its findings and the chain it built.
        std::uint32_t verify(STACK_OF(X509_CRL) * crls, Findings* f, CertStack* built) {
            StoreCtxPtr ctx(X509_STORE_CTX_new());
            if (!ctx) return VeskReportError(E_NO_MEMORY, "%s", "");
            if (X509_STORE_CTX_init(ctx.get(), store.get(), target->x509.get(), untrusted.get()) != 1)
                return VeskChainError(E_VERIFY_CERTIFICATE_NO_CHAIN, "Failed to verify");
            X509_STORE_CTX_set_app_data(ctx.get(), f);
            X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(at));
            if (crls) {
                X509_STORE_CTX_set0_crls(ctx.get(), crls);
                X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
            }
            const int ok = X509_verify_cert(ctx.get());
            if (ok < 0) return VeskChainError(E_VERIFY_CERTIFICATE_NO_CHAIN, "Failed to verify");
            if (ok == 0 && f->verdict() == 0) f->other = true; // a failure the callback never saw
            built->reset(X509_STORE_CTX_get1_chain(ctx.get()));
            if (!*built) built->reset(sk_X509_new_null());
            if (!*built) return VeskReportError(E_NO_MEMORY, "%s", "");
            return 0;
        }

        // A CRL for each certificate of the chain that has its issuer in the
        // chain, the root's own excepted: for every CRL point of the
        // certificate (its distribution points, else its issuer's name), from
        // the cache first, else fetched. A point that yields nothing leaves
        // the certificate without a CRL, which verification reports.
        std::uint32_t gather_crls(STACK_OF(X509) * built, STACK_OF(X509_CRL) * crls) {
            const int n = sk_X509_num(built);
            if (n < 2) return 0;
            CertificateList objects;
            if (std::uint32_t rc = to_objects(built, objects)) return rc;
            Ref<ICertProviderManager> manager;
            if (std::uint32_t rc = VeskCreateCertProviderManager(manager.put())) return rc;
            CrlSearchSettings s;
            s.time = time;
            s.now = at;
            s.manager = manager.get();
            for (int i = 0; i + 1 < n; ++i) {
                X509* issuer = sk_X509_value(built, i + 1);
                if (X509_check_issued(issuer, sk_X509_value(built, i)) != X509_V_OK) continue;
                CrlPointList points;
                crl_points_of_certificate(objects[std::size_t(i)].get(), points);
                if (points.empty()) {
                    CrlPoint by_name;
                    if (issuer_name_point(objects[std::size_t(i)].get(), &by_name) == 0) points.push_back(std::move(by_name));
                }
                for (const CrlPoint& point : points) {
                    IssuerSignedCrl judge(issuer, time);
                    Ref<ICertCRL> found;
                    for (bool cache_only : {true, false}) {
                        if (search_point(s, point.urls, point.issuer.get(), nullptr, cache_only, judge, &found) == 0 &&
                            found)
                            break;
                    }
                    if (!judge.accepted) continue;
                    if (!sk_X509_CRL_push(crls, judge.accepted.get())) return VeskReportError(E_NO_MEMORY, "%s", "");
                    (void)judge.accepted.release();
                }
            }
            return 0;
        }

        // Our certificate objects for libcrypto's chain: the caller's or the
        // cache's own objects where they came from us, new ones for the rest.
        std::uint32_t to_objects(STACK_OF(X509) * built, CertificateList& out) {
            out.clear();
            for (int i = 0; i < sk_X509_num(built); ++i) {
                X509* x = sk_X509_value(built, i);
                Ref<ICertCertificate> c;
                for (const auto& p : pairs)
                    if (X509_cmp(p->x509.get(), x) == 0) c = p->cert;
                if (!c) {
                    unsigned char* der = nullptr;
                    const int len = i2d_X509(x, &der);
                    if (len <= 0) return VeskReportError(E_INTERNAL, "%s", "Failed to encode a chain certificate");
                    Buffer b;
                    const std::uint32_t rc = b.assign(der, std::uint64_t(len));
                    OPENSSL_free(der);
                    if (rc) return VeskReportError(E_NO_MEMORY, "%s", "");
                    if (std::uint32_t rc2 = VeskLoadCertificate(&b, c.put())) return rc2;
                }
                out.push_back(std::move(c));
            }
            return 0;
        }
    };
};

} // namespace

PlatformChainEngine* platform_chain_engine() noexcept {
    static LibcryptoChainEngine engine;
    return &engine;
}

} // namespace vesk
