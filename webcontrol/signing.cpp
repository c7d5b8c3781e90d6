// The signing flow of CSignerCtl: the certificate store, CryptoAPI's signed
// message with the certificate's provider, and the post of the result.
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "platform/capi/host/message.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/signer_ctl.h"

namespace vesk::webcontrol {
namespace {

struct ContextFree {
    void operator()(const capi::CERT_CONTEXT* c) const noexcept { CertFreeCertificateContext(c); }
};
using ContextPtr = std::unique_ptr<const capi::CERT_CONTEXT, ContextFree>;

// A context of the store's certificate with its key provider information.
ContextPtr context_of(const sysstore::StoredCertificate& c) {
    ContextPtr ctx(CertCreateCertificateContext(capi::X509_ASN_ENCODING, c.der.data(), capi::DWORD(c.der.size())));
    if (!ctx || !c.properties.key_provider) return ctx;
    std::u16string container = c.properties.key_provider->container, provider = c.properties.key_provider->provider;
    capi::CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = c.properties.key_provider->provider_type;
    info.dwFlags = c.properties.key_provider->flags;
    info.dwKeySpec = c.properties.key_provider->key_spec;
    if (!CertSetCertificateContextProperty(ctx.get(), capi::CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) return nullptr;
    return ctx;
}

// The low bytes of UTF-16 units, url-encoded.
std::string encoded(const ax::Bstr& text) {
    std::vector<std::uint8_t> bytes;
    if (text)
        for (char16_t c : *text) bytes.push_back(std::uint8_t(c));
    std::string out;
    Pennarist::UrlEncode(bytes, out);
    return out;
}

bool non_empty_text(const ax::Bstr& v) { return v && !v->empty(); }

} // namespace

std::vector<std::uint8_t> signing_time_value(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    const int year = tm.tm_year + 1900;
    char text[32];
    std::vector<std::uint8_t> out;
    if (year >= 1950 && year < 2050) {
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
        out = {0x17, 13};
    } else {
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
        out = {0x18, 15};
    }
    out.insert(out.end(), text, text + out[1]);
    return out;
}

const char* signature_digest_oid() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, 0) == vyx::CfgOk) {
        vyx::CfgKeyPtr key(raw);
        char value[16] = {};
        std::uint32_t size = sizeof value - 1;
        if (vyx::CfgGetValue(raw, "SignatureDigest", vyx::CfgTypeString, 0, value, &size) == vyx::CfgOk &&
            strcasecmp(value, "sha1") == 0)
            return capi::szOID_OIWSEC_sha1;
    }
    return capi::szOID_NIST_sha256;
}

std::uint32_t CSignerCtl::SignMessage(CCertStore& store, SecureBuffer* pin) {
    // The old signature never outlives a new attempt.
    signature_.clear();
    struct Wipe {
        SecureBuffer* pin;
        ~Wipe() {
            if (pin) pin->clear();
        }
    } wipe{pin};
    if (!store.m_selectedCert) return capi::CRYPT_E_NOT_FOUND;
    ContextPtr signer = context_of(*store.m_selectedCert);
    if (!signer) return vyx::GetLastError() ? vyx::GetLastError() : capi::CRYPT_E_NOT_FOUND;
    std::vector<ContextPtr> chain;
    if (props_.include_ca_cert) {
        store.m_chain.clear();
        if (store.GetCertificateChain())
            for (const auto& der : store.m_chain) {
                ContextPtr c(CertCreateCertificateContext(capi::X509_ASN_ENCODING, der.data(), capi::DWORD(der.size())));
                if (c) chain.push_back(std::move(c));
            }
    }
    std::vector<capi::PCCERT_CONTEXT> certs;
    if (chain.empty()) certs.push_back(signer.get());
    for (const auto& c : chain) certs.push_back(c.get());

    if (pin) {
        capi::HCRYPTPROV prov = 0;
        capi::DWORD spec = 0;
        capi::BOOL caller_frees = FALSE;
        if (!CryptAcquireCertificatePrivateKey(signer.get(), capi::CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &prov, &spec,
                                               &caller_frees)) {
            const std::uint32_t e = vyx::GetLastError();
            VESK_TRACE(TRC_INFO, "%s CryptSignMessage: 0x%x\n", "CSignerCtl::SignMessage", e);
            return e;
        }
        SecureBuffer text(pin->data(), pin->size());
        text.append("", 1);
        const bool taken = CryptSetProvParam(
            prov, spec == capi::AT_KEYEXCHANGE ? capi::PP_KEYEXCHANGE_PIN : capi::PP_SIGNATURE_PIN, text.data(), 0);
        const std::uint32_t refused = taken ? 0 : vyx::GetLastError();
        pin->clear();
        // The handle stays cached on the signer context for the signature.
        if (caller_frees) CryptReleaseContext(prov, 0);
        // A PIN the card refused (wrong, blocked) ends here: signing on
        // would only have the provider ask for it once more.
        if (refused == capi::SCARD_W_WRONG_CHV || refused == capi::SCARD_W_CHV_BLOCKED) {
            VESK_TRACE(TRC_INFO, "%s CryptSetProvParam: 0x%x\n", "CSignerCtl::SignMessage", refused);
            return refused;
        }
    }

    const std::time_t now = clock_ ? clock_() : std::time(nullptr);
    std::vector<std::uint8_t> time = signing_time_value(now);
    capi::CRYPT_DATA_BLOB time_value{capi::DWORD(time.size()), time.data()};
    capi::CRYPT_ATTRIBUTE attribute{const_cast<char*>(capi::szOID_RSA_signingTime), 1, &time_value};
    capi::CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = capi::PKCS_7_ASN_ENCODING;
    para.pSigningCert = signer.get();
    para.HashAlgorithm.pszObjId = const_cast<char*>(signature_digest_oid());
    para.cMsgCert = capi::DWORD(certs.size());
    para.rgpMsgCert = certs.data();
    para.cAuthAttr = 1;
    para.rgAuthAttr = &attribute;
    const capi::BYTE* parts[] = {data_.data()};
    capi::DWORD sizes[] = {capi::DWORD(data_.size())};
    const capi::BOOL detached = props_.format == 1;
    capi::DWORD n = 0;
    std::vector<std::uint8_t> out;
    bool ok = CryptSignMessage(&para, detached, 1, parts, sizes, nullptr, &n);
    if (ok) {
        out.resize(n);
        ok = CryptSignMessage(&para, detached, 1, parts, sizes, out.data(), &n);
    }
    if (!ok) {
        const std::uint32_t e = vyx::GetLastError();
        VESK_TRACE(TRC_INFO, "%s CryptSignMessage: 0x%x\n", "CSignerCtl::SignMessage", e);
        return e ? e : capi::NTE_FAIL;
    }
    out.resize(n);
    signature_ = std::move(out);
    return 0;
}

std::string CSignerCtl::BuildPostData() {
    std::string body;
    body.reserve(4000);
    body += encoded(props_.sign_return_name) + "=";
    std::string signature;
    if (props_.base64) {
        ax::Bstr text = Pennarist::ToBase64Bstr(signature_);
        signature = encoded(text);
    } else {
        Pennarist::UrlEncode(signature_, signature);
    }
    body += signature;
    if (props_.data_return_name && !props_.data_return_name->empty()) {
        std::string data;
        Pennarist::UrlEncode(data_, data);
        body += "&" + encoded(props_.data_return_name) + "=" + data;
    }
    if (props_.version_return_name && !props_.version_return_name->empty())
        body += "&" + encoded(props_.version_return_name) + "=" + encoded(ax::Bstr(std::u16string(
                                                                      Pennarist::ModuleVersion().begin(),
                                                                      Pennarist::ModuleVersion().end())));
    if (props_.post_params) {
        const std::u16string& p = *props_.post_params;
        const std::size_t eq = p.find(u'=');
        if (eq != std::u16string::npos)
            body += "&" + encoded(ax::Bstr(p.substr(0, eq))) + "=" + encoded(ax::Bstr(p.substr(eq + 1)));
    }
    return body;
}

std::int32_t CSignerCtl::PostSignature() {
    if (!page_browser_) {
        VESK_TRACE(TRC_WARNING, "%s No IWebBrowser2 interface\n", "CSignerCtl::PostSignature");
        return -2;
    }
    ax::Bstr url;
    (void)MakeAbsoluteUrl(props_.post_url, &url);
    const std::string body = BuildPostData();
    if (top_browser_) (void)top_browser_->put_status_text(ax::Bstr(u"Sends data"));
    std::span<const std::uint8_t> post(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    // Without a window name the page browser itself navigates.
    const ax::Bstr target = non_empty_text(props_.window_name) ? props_.window_name : ax::Bstr();
    const ax::HRESULT hr = page_browser_->navigate(url, target, post,
                                                   ax::Bstr(u"Content-Type: application/x-www-form-urlencoded\r\n"));
    if (hr)
        VESK_TRACE(TRC_ERROR, "%s IWebBrowser2::Navigate: %ld, %s\n", "CSignerCtl::PostSignature", long(hr),
                   Pennarist::TraceText(url ? *url : u"").c_str());
    else
        VESK_TRACE(TRC_VERBOSE, "%s %s\n", "CSignerCtl::PostSignature", Pennarist::TraceText(url ? *url : u"").c_str());
    return hr;
}

} // namespace vesk::webcontrol
