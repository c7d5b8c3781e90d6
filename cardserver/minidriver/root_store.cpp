// Reading and making the certificate bag of "msroots" with the message
// library's SignedData.
#include "cardserver/minidriver/root_store.h"

#include "core/card/card_interfaces.h"
#include "core/cert/ext/ext_base.h"
#include "core/messages/content_registry.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/scom.h"

namespace vesk::md {
namespace {

// Reads and builds the certificate bag of a root store file, and turns a card's life cycle into a
// refusal to issue. list_root_store decodes the bytes, asks the content for its SignedData
// interface and hands each certificate to the callback, while make_root_store goes from an empty
// SignedData to encoded bytes. Failures of the bag itself go through store_failed, which traces
// the call name and code but reports only the fixed text as a card error.
std::uint32_t store_failed(const char* family, const char* call, std::uint32_t rc, const char* text) {
    VESK_TRACE(TRC_ERROR, "%s:%s failed %x\n", family, call, rc);
    return VeskReportError(E_CARD_ERROR, "%s", text);
}

} // namespace

std::uint32_t list_root_store(std::span<const std::uint8_t> bytes, const char* family,
                              const std::function<void(const std::string&, ICertCertificate*)>& list) {
    Buffer der;
    if (der.assign(bytes.data(), bytes.size())) return VeskReportError(E_NO_MEMORY, "Out of memory");
    sComMember<IEnvelopeContent> content;
    sComMember<IEnvelopeSignedContent> bag;
    if (VeskLoadContent(der, content.put()) ||
        content->query_interface(IEnvelopeSignedContent::iid, reinterpret_cast<void**>(bag.put())))
        return store_failed(family, "CryptQueryObject", 0x8009310B, "CryptQueryObject failed");
    // The iterator is carried from one list_certificates call to the next and starts null. The
    // guard below refers to the variable, not to its present value, so whatever it holds on
    // leaving is released, also on the early return.
    IBase* raw_it = nullptr;
    struct Release {
        IBase*& p;
        ~Release() {
            if (p) p->release();
        }
    } release{raw_it};
    for (int n = 1;; ++n) {
        Buffer cert_der;
        if (bag->list_certificates(&raw_it, cert_der) != 0) break;
        sComMember<ICertCertificate> cert;
        // Certificates before the failing one have already reached the callback, so a failure does
        // not mean that nothing was delivered.
        if (VeskLoadCertificate(&cert_der, cert.put()))
            return VeskChainError(kCardFileMissing, "Failed to load certificate");
        list(n == 1 ? std::string("ca") : "ca" + std::to_string(n), cert.get());
    }
    return 0;
}

std::uint32_t make_root_store(const Buffer& der, const char* family, Buffer& out) {
    // A SignedData without content (a number value says so) or signers.
    sComMember<ISComAny> none;
    sComMember<IEnvelopeContent> content;
    sComMember<IEnvelopeSignedContent> bag;
    // The steps stop at the first failure, as each uses what an earlier one filled in; one text
    // covers them all.
    if (sComCreateAny(none.put()) || none->set_type(kAnyUlong) || none->write_u32(0) ||
        VeskNewContent("pkcs7-signed", none.get(), content.put()) ||
        content->query_interface(IEnvelopeSignedContent::iid, reinterpret_cast<void**>(bag.put())))
        return store_failed(family, "CertOpenStore", 0, "CertOpenStore failed");
    if (bag->add_certificate(der))
        return store_failed(family, "CertAddCertificateContextToStore", 0, "CertAddCertificateContextToStore failed");
    if (content->encode_content_info(out)) return store_failed(family, "CertSaveStore", 0, "CertSaveStore failed");
    return 0;
}

std::uint32_t issue_refusal(std::uint32_t state) {
    if (state == 3) return VeskReportError(E_CARD_ERROR, ".NET card does not support secondary certificates");
    if (state == 4) return VeskReportError(E_CARD_ERROR, "Card is invalidated, and cannot be used!");
    if (state != 2) return VeskReportError(E_CARD_ERROR, "Card has a life cycle which cannot be used!");
    return 0;
}

} // namespace vesk::md
