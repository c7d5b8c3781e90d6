#include "core/engine/verify_certificate.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/x509obj/signature_memo.h"
#include "core/chain/chain_helpers.h"
#include "core/engine/verify_context.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store_session.h"
#include "platform/capi/platform_chain_engine.h"

namespace vesk {

namespace {

constexpr std::int32_t kBuiltInEngine = 1;
constexpr std::int32_t kPlatformEngine = 2;

// 0 until a call or VeskSetDefaultCertificateVerifyEngine settles it.
std::atomic<std::int32_t> g_default_engine{0};

// The engine of this call before the options are looked at.
std::int32_t configured_engine() {
    if (const std::int32_t e = g_default_engine.load(std::memory_order_relaxed)) return e;
    std::uint32_t value = 0;
    vyx::CfgKey config = nullptr;
    if (vyx::CfgOpenKey(&config, "Qorvel", "Vesk", "Config", 0) == vyx::CfgOk) {
        vyx::CfgKey verification = nullptr;
        const std::uint32_t opened = vyx::CfgOpenSubKey(config, "Verification", 0, &verification);
        vyx::CfgCloseKey(config, 0);
        if (opened == vyx::CfgOk) {
            std::uint32_t size = sizeof value;
            if (vyx::CfgGetValue(verification, "Engine", vyx::CfgTypeDword, 0, &value, &size) != vyx::CfgOk)
                value = 0;
            vyx::CfgCloseKey(verification, 0);
        }
    }
    // A machine without the keys runs the built-in engine, as one with
    // Engine absent does.
    if (value == 0) {
        g_default_engine.store(kBuiltInEngine, std::memory_order_relaxed);
        return kBuiltInEngine;
    }
    return std::int32_t(value);
}

std::uint32_t hand_out(ICertVerificationStatusInternal* status, ICertVerificationStatus** out) {
    return status->query_interface(ICertVerificationStatus::iid, reinterpret_cast<void**>(out));
}

std::uint32_t verify_with_platform(ICertCertificate* cert, const InfoAttrList& options,
                                   ICertVerificationStatus** out) {
    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    TTime time{};
    bool have_time = false;
    for (const InfoAttr& o : options) {
        if (have_time) break;
        if (o.name != "time") continue;
        // Read as engine 1 reads it: a difference to UTC is applied.
        if (!any_get_time(o.value.get(), &time)) return VeskReportError(E_DATA_ERROR, "Bad data for time attribute");
        const TTime zero{};
        have_time = std::memcmp(&time, &zero, sizeof time) != 0;
    }
    // The engine traces the time it uses.
    std::uint32_t verdict = 0;
    CertificateList chain;
    if (std::uint32_t rc =
            platform_chain_engine()->get_chain_status(cert, {}, have_time ? &time : nullptr, &verdict, chain))
        return rc;
    Ref<ICertVerificationStatusInternal> status;
    if (std::uint32_t rc = std::uint32_t(VeskCreateCertVerificationStatusInternal(status.put()))) return rc;
    if (std::uint32_t rc = status->set_status(verdict)) return rc;
    if (std::uint32_t rc = hand_out(status.get(), out)) return rc;
    return verdict ? VeskReportError(verdict, "%s", "") : 0;
}

bool self_issued(ICertCertificate* cert) {
    Ref<ICertName> issuer, subject;
    if (cert->get_issuer(issuer.put()) || cert->get_subject(subject.put()) || !issuer || !subject) return false;
    Buffer a, b;
    if (issuer->encode(a) || subject->encode(b)) return false;
    return a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
}

// Only a chain of three or more has intermediates: all but the target and
// the top.
std::uint32_t cache_intermediates(const CertificateList& chain) {
    return chain.size() >= 3 ? cache_chain_certificates(chain, 1) : 0;
}

sComObjectList objects_of(const CertificateList& chain) {
    sComObjectList out;
    for (const auto& c : chain) out.push_back(Ref<IBase>(c.get()));
    return out;
}

std::uint32_t verify_built_in(ICertCertificate* cert, const InfoAttrList& options, ICertVerificationStatus** out) {
    CCertVerifyContext context;
    if (std::uint32_t rc = context.set_up(options)) return rc;
    ICertVerificationStatusInternal* status = context.status();
    CertificateList chain;
    if (context.builder()->build_chain(cert, context.current_options(), chain) != 0) {
        // A builder that gave up before placing anything still leaves the
        // target as the certificate the status is about.
        ICertCertificate* last = chain.empty() ? cert : chain.back().get();
        const bool untrusted_root = !chain.empty() && self_issued(last);
        const std::uint32_t code = untrusted_root ? E_VERIFY_CERTIFICATE_NOT_TRUSTED : E_VERIFY_CERTIFICATE_NO_CHAIN;
        if (std::uint32_t rc = status->set_status(code)) return rc;
        if (std::uint32_t rc = status->set_text(untrusted_root ? "Root of found certificate chain is not trusted"
                                                               : "A complete chain could not be found"))
            return rc;
        if (std::uint32_t rc = status->set_certificate(last)) return rc;
        if (std::uint32_t rc = status->set_chain(objects_of(chain))) return rc;
        if (std::uint32_t rc = cache_intermediates(chain)) return rc;
        if (std::uint32_t rc = hand_out(status, out)) return rc;
        return VeskChainError(code, "%s", "");
    }
    for (;;) {
        if (std::uint32_t rc = cache_intermediates(chain)) return rc;
        // The status names the chain this attempt judges, so that the one
        // that passed (or failed last) is what the caller sees.
        if (std::uint32_t rc = status->set_chain(objects_of(chain))) return rc;
        const std::uint32_t result = context.verify_chain_and_revocation(chain);
        if (result == 0) {
            VESK_TRACE(TRC_INFO, "VESK: Chain verified correctly\n");
            if (std::uint32_t rc = hand_out(status, out)) return rc;
            return 0;
        }
        LibString text;
        std::uint32_t code = 0;
        Ref<ICertCertificate> named;
        if (std::uint32_t rc = status->get_text(text.put())) return rc;
        if (std::uint32_t rc = status->get_status(&code)) return rc;
        if (std::uint32_t rc = status->get_certificate(named.put())) return rc;
        // A step that failed without a verdict in the status must not be
        // handed out as a success.
        if (code == 0) code = result;
        CertificateList next;
        if (context.builder()->build_chain(cert, context.current_options(), next) != 0) {
            if (std::uint32_t rc = status->set_status(code)) return rc;
            if (text) {
                if (std::uint32_t rc = status->set_text(text.get())) return rc;
            }
            if (named) {
                if (std::uint32_t rc = status->set_certificate(named.get())) return rc;
            }
            if (std::uint32_t rc = hand_out(status, out)) return rc;
            return code;
        }
        VESK_TRACE(TRC_INFO, "VESK: New chain found, trying to verify it\n");
        chain = std::move(next);
    }
}

} // namespace

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t VeskVerifyCertificate(ICertCertificate* cert, const InfoAttrList& options,
                                               ICertVerificationStatus** status) {
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    if (!status) return VeskReportError(E_INVALID_PARAMETER, "No output");
    // The stores and settings are looked at once for the whole verification:
    // what another process writes meanwhile counts from the next one. Each
    // store is opened once for it, and each signature computed once.
    CertStoreSession stores;
    SignatureMemoScope signatures;
    std::int32_t engine = configured_engine();
    for (const InfoAttr& o : options) {
        if (strcasecmp(o.name.c_str(), "verifyEngine") != 0) continue;
        std::uint32_t is = 0, value = 0;
        ISComAny* v = o.value.get();
        if (!v || v->is_type(kAnyUlong, &is) || !is || v->read_u32(&value))
            return VeskReportError(E_DATA_ERROR, "Bad data for verifyEngine attribute");
        engine = std::int32_t(value);
        break;
    }
    VESK_TRACE(TRC_LOGIC, "VESK: Verifying certificate (%s) using engine %d\n", to_string(cert).c_str(), engine);
    if (engine == kPlatformEngine) return verify_with_platform(cert, options, status);
    if (engine == kBuiltInEngine) return verify_built_in(cert, options, status);
    return VeskReportError(E_INVALID_PARAMETER, "%s", "");
}

extern "C" std::uint32_t VeskSetDefaultCertificateVerifyEngine(std::int32_t engine) {
    if (engine != kBuiltInEngine && engine != kPlatformEngine) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    g_default_engine.store(engine, std::memory_order_relaxed);
    return 0;
}
