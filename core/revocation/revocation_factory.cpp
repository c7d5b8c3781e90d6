// The checker factory by component name, and the checker that allows
// everything ("dummy"), which runs only where the registry names it.
#include <strings.h>

#include <new>
#include <string>

#include "core/cert/ext/cert_text.h"
#include "core/revocation/revocation_checker.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

class CertNoRevocationChecker final : public ICertRevocationChecker, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertRevocationChecker>(this, id, out);
    }

    std::uint32_t check_chain(const CertificateList& chain, const InfoAttrList&,
                              ICertVerificationStatusInternal* status) override {
        VESK_TRACE(TRC_INFO, "VESK: Dummy revocation checker invoked - will allow everything\n");
        if (!status) return VeskReportError(E_DATA_ERROR, "Status missing");
        int count = 0;
        for (std::size_t k = chain.size(); k-- > 0;) {
            ICertCertificate* cert = chain[k].get();
            int checked = 0;
            if (std::uint32_t rc = status->is_checked(cert, &checked)) return rc;
            if (checked) continue;
            if (std::uint32_t rc = status->mark_checked(cert)) return rc;
            VESK_TRACE(TRC_WARNING, "VESK: Setting revocation status for (%s) to OK without any checks\n",
                       to_string(cert).c_str());
            ++count;
        }
        if (std::uint32_t rc = status->set_status(0)) return rc;
        if (count > 0) {
            const std::string text =
                "Revocation status of " + std::to_string(count) + " certificates could not be determined";
            if (std::uint32_t rc = status->set_text(text.c_str())) return rc;
            VESK_TRACE(TRC_INFO, "VESK: %s\n", text.c_str());
            return 0;
        }
        if (std::uint32_t rc = status->set_text("OK")) return rc;
        VESK_TRACE(TRC_INFO, "VESK: All certificates in chain was already correctly checked\n");
        return 0;
    }

    std::uint32_t get_type(char** type) override {
        *type = VeskStringDup("dummy");
        return *type ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
    }

private:
    ~CertNoRevocationChecker() = default;
};

} // namespace

long VeskCreateCrlCheck(const char* name, ICertRevocationChecker** checker) {
    if (!checker) return VeskReportError(E_INVALID_PARAMETER, "No output");
    if (name && strcasecmp(name, "qo.cert.crlcheck") == 0) return create_crl_revocation_checker(checker);
    if (name && strcasecmp(name, "qo.cert.nocheck") == 0) {
        auto* c = new (std::nothrow) CertNoRevocationChecker;
        if (!c) return VeskReportError(E_NO_MEMORY, "Out of memory");
        *checker = c;
        return 0;
    }
    return VeskReportError(E_NOT_SUPPORTED, "%s", "");
}

} // namespace vesk
