#include "core/verify/status.h"

#include <new>
#include <utility>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/verify/identity.h"

namespace vesk {

namespace {

inline constexpr std::uint32_t kNoSuchItem = 102;

class CCertVerificationStatusInternal final : public ICertVerificationStatusInternal, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertVerificationStatusInternal, ICertVerificationStatus>(this, id, out);
    }

    std::uint32_t get_status(std::uint32_t* status) override {
        if (!status) return no_output();
        *status = status_;
        return 0;
    }
    std::uint32_t get_text(char** text) override {
        if (!text) return no_output();
        *text = nullptr;
        if (text_ && !(*text = VeskStringDup(text_.get()))) return VeskReportError(E_NO_MEMORY, "Out of memory");
        return 0;
    }
    std::uint32_t get_revocation_reason(std::int32_t* reason) override {
        if (!reason) return no_output();
        *reason = reason_;
        return 0;
    }
    std::uint32_t get_revocation_time(TTime* time) override {
        if (!time) return no_output();
        *time = time_;
        return 0;
    }
    std::uint32_t get_certificate(ICertCertificate** cert) override {
        if (!cert) return no_output();
        *cert = nullptr;
        if (!cert_) return 0;
        return cert_->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert));
    }
    std::uint32_t get_chain(sComObjectList& chain) override {
        chain = chain_;
        return 0;
    }

    std::uint32_t set_status(std::uint32_t status) override {
        status_ = status;
        return 0;
    }
    std::uint32_t set_text(const char* text) override {
        LibString copy;
        if (text && !(copy = LibString(VeskStringDup(text)))) return VeskReportError(E_NO_MEMORY, "Out of memory");
        text_ = std::move(copy);
        return 0;
    }
    std::uint32_t set_revocation_reason(std::int32_t reason) override {
        reason_ = reason;
        return 0;
    }
    std::uint32_t set_revocation_time(const TTime& time) override {
        time_ = time;
        return 0;
    }
    std::uint32_t set_certificate(IBase* cert) override {
        cert_ = cert; // the new reference is taken before the old one goes
        return 0;
    }
    std::uint32_t set_chain(const sComObjectList& chain) override {
        chain_ = chain;
        return 0;
    }
    std::uint32_t push_crl_issuer(ICertCertificate* cert, const sComObjectList& chain) override {
        if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
        crl_issuers_.push_back({Ref<ICertCertificate>(cert), chain});
        return 0;
    }
    std::uint32_t pop_crl_issuer(ICertCertificate** cert, sComObjectList& chain) override {
        if (!cert) return no_output();
        if (crl_issuers_.empty()) return kNoSuchItem;
        auto& top = crl_issuers_.back();
        ICertCertificate* c = nullptr;
        if (std::uint32_t rc = top.cert->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(&c)))
            return rc;
        *cert = c;
        chain = std::move(top.chain);
        crl_issuers_.pop_back();
        return 0;
    }
    std::uint32_t push_ocsp_responder(IBase* responder, const TTime& time) override {
        if (!responder) return VeskReportError(E_INVALID_PARAMETER, "No responder");
        responders_.push_back({Ref<IBase>(responder), time});
        return 0;
    }
    std::uint32_t pop_ocsp_responder(ICertCertificate** cert, TTime* time) override {
        if (!cert || !time) return no_output();
        if (responders_.empty()) return kNoSuchItem;
        auto& top = responders_.back();
        ICertCertificate* c = nullptr;
        if (std::uint32_t rc = top.object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(&c)))
            return rc;
        *cert = c;
        *time = top.time;
        responders_.pop_back();
        return 0;
    }
    std::uint32_t mark_checked(ICertCertificate* cert) override {
        if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
        checked_.emplace_back(cert);
        return 0;
    }
    std::uint32_t is_checked(ICertCertificate* cert, int* checked) override {
        if (!checked) return no_output();
        *checked = 0;
        for (const auto& c : checked_) {
            if (std::uint32_t rc = cert_same_identity(c.get(), cert, checked)) return rc;
            if (*checked) break;
        }
        return 0;
    }
    std::uint32_t get_checked(CertificateList& checked) override {
        checked = checked_;
        return 0;
    }

private:
    ~CCertVerificationStatusInternal() override = default;

    static std::uint32_t no_output() { return VeskReportError(E_INVALID_PARAMETER, "No output"); }

    struct StatusChainEntry {
        Ref<ICertCertificate> cert;
        sComObjectList chain;
    };
    struct TimedRef {
        Ref<IBase> object;
        TTime time;
    };

    std::uint32_t status_ = 0;
    LibString text_;
    std::int32_t reason_ = 0;
    TTime time_{};
    Ref<IBase> cert_;
    sComObjectList chain_;
    CertificateList checked_;
    std::vector<TimedRef> responders_;
    std::vector<StatusChainEntry> crl_issuers_;
};

} // namespace

long VeskCreateCertVerificationStatusInternal(ICertVerificationStatusInternal** out) {
    if (!out) return static_cast<long>(VeskReportError(E_INVALID_PARAMETER, "No output"));
    auto* s = new (std::nothrow) CCertVerificationStatusInternal();
    if (!s) return static_cast<long>(VeskReportError(E_NO_MEMORY, "Out of memory"));
    *out = s;
    return 0;
}

} // namespace vesk
