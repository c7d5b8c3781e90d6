/*
 * Builds PKCS#7 signed messages with a private key that stays inside a CryptoAPI provider.
 * CryptSignMessage checks the parameters, gathers the content, opens the key through
 * CryptAcquireCertificatePrivateKey and hands both to build, which assembles the message from the
 * core's content objects. The core sees the key as a CapiKey, which makes a CapiSign for a
 * signature; that object feeds a provider hash and has the provider sign it. Errors travel back as
 * core codes, with the provider's own code kept beside them in CapiSign so that the caller gets
 * the more exact one. The provider handle must outlive the key and signature objects, which only
 * borrow it.
 */
#include "platform/capi/host/message.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/asn1/oid.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/attribute.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/content_registry.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"

namespace {

using namespace vesk;
using namespace vesk::capi;

// Sets the thread's last error and hands back the given value, so a failing path is one return
// statement.
template <class T>
T fail(DWORD code, T value) {
    vyx::SetLastError(code);
    return value;
}

// The provider's hash algorithm of a digest or RSA signature OID.
ALG_ID hash_of(const std::string& oid) {
    // Digest and RSA signature OIDs share one answer because callers hold either kind:
    // "2.16.840.1.101.3.4.2.1" and "1.2.840.113549.1.1.11" both give CALG_SHA_256. The 0 at the
    // end doubles as the "unsupported" answer, which callers test before using the result.
    if (oid == "1.3.14.3.2.26" || oid == "1.2.840.113549.1.1.5") return CALG_SHA1;
    if (oid == "2.16.840.1.101.3.4.2.1" || oid == "1.2.840.113549.1.1.11") return CALG_SHA_256;
    if (oid == "2.16.840.1.101.3.4.2.2" || oid == "1.2.840.113549.1.1.12") return CALG_SHA_384;
    if (oid == "2.16.840.1.101.3.4.2.3" || oid == "1.2.840.113549.1.1.13") return CALG_SHA_512;
    return 0;
}

// The dotted text of OID contents.
std::string dotted(const Buffer& b) { return vesk::to_string(b); }

// One signature of the data fed, made by the provider (CryptSignHash).
class CapiSign final : public IAlgSign, public sComBase {
public:
    // Borrows the provider handle and does not release it; only the hash handle made in update
    // belongs to this object.
    CapiSign(HCRYPTPROV prov, DWORD spec, ALG_ID hash) : prov_(prov), spec_(spec), alg_(hash) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgSign, IAlgAlgorithm>(this, id, out);
    }
    std::uint32_t create(const Buffer&) override { return 0; }
    std::uint32_t get_id(Buffer&) override { return unsupported(); }
    std::uint32_t get_parameters(Buffer& p) override { return p.assign(nullptr, 0); }
    std::uint32_t get_name(char**) override { return unsupported(); }
    std::uint32_t get_type(std::uint32_t& kind) override {
        kind = std::uint32_t(AlgType::signature);
        return 0;
    }
    std::uint32_t init_sign(IAlgPrivateKey*) override { return 0; }
    std::uint32_t init_verify(IAlgPublicKey*) override { return unsupported(); }
    // May be called repeatedly, each call extending the same hash. An empty buffer adds no data
    // but still makes sure the hash exists, which final_sign relies on.
    std::uint32_t update(const Buffer& data) override {
        // The hash is created on first use, so a failure here surfaces as a provider error with
        // its code kept, which a constructor could not return.
        if (!hash_ && !CryptCreateHash(prov_, alg_, 0, 0, &hash_)) return provider_error();
        if (data.size && !CryptHashData(hash_, data.data, DWORD(data.size), 0)) return provider_error();
        return 0;
    }
    std::uint32_t final_sign(const Buffer&, Buffer& signature) override {
        // Without this empty update, signing zero bytes of content would reach CryptSignHashW with
        // no hash handle.
        if (std::uint32_t rc = update(Buffer{})) return rc;
        DWORD n = 0;
        // A null output buffer asks only for the signature's length; the second call produces the
        // signature itself.
        if (!CryptSignHashW(hash_, spec_, nullptr, 0, nullptr, &n)) return provider_error();
        std::vector<BYTE> sig(n);
        if (!CryptSignHashW(hash_, spec_, nullptr, 0, sig.data(), &n)) return provider_error();
        // The second call writes the actual length into n. Trimming to it before the reversal
        // matters, since leftover bytes at the end would otherwise move to the front of the
        // signature.
        sig.resize(n);
        std::reverse(sig.begin(), sig.end()); // CryptoAPI's byte order is the reverse of PKCS#1's
        return signature.assign(sig.data(), sig.size()) ? VeskReportError(E_NO_MEMORY, "%s", "") : 0;
    }
    std::uint32_t final_verify(const Buffer&, Buffer&) override { return unsupported(); }

    DWORD error() const { return error_; }

private:
    ~CapiSign() {
        if (hash_) CryptDestroyHash(hash_);
    }
    std::uint32_t unsupported() { return VeskReportError(E_NOT_SUPPORTED, "%s", "CryptoAPI signer"); }
    std::uint32_t provider_error() {
        // The last error is taken before anything else runs, because later calls may replace it.
        error_ = vyx::GetLastError();
        return VeskReportError(E_SIGN_ERROR, "CryptSignHash: 0x%x", unsigned(error_));
    }
    HCRYPTPROV prov_;
    DWORD spec_;
    ALG_ID alg_;
    HCRYPTHASH hash_ = 0;
    DWORD error_ = 0;
};

// The certificate's key in its provider, as the signed-data code takes it.
class CapiKey final : public IAlgPrivateKey, public sComBase {
public:
    // The handle is borrowed, while the certificate is kept through a counted reference as the
    // source of the public key and key size.
    CapiKey(HCRYPTPROV prov, DWORD spec, ICertCertificate* cert) : prov_(prov), spec_(spec), cert_(cert) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgPrivateKey, IAlgKey>(this, id, out);
    }
    std::uint32_t get_alg(IAlgAlgorithm** out) override {
        return alg_from_oid(oidRsaPkcs, AlgType::asymmetric, Buffer{}, out);
    }
    std::uint32_t clone(IAlgKey** out) override {
        if (out) *out = nullptr;
        return unsupported();
    }
    // The size comes from the certificate's public key, so no provider call is needed.
    std::uint32_t get_keysize(std::uint32_t& bits) override {
        Ref<IAlgPublicKey> pub;
        if (std::uint32_t rc = cert_->get_public_key(pub.put())) return rc;
        return pub->get_keysize(bits);
    }
    std::uint32_t get_data(Buffer&) override { return unsupported(); }
    std::uint32_t get_public_key(IAlgPublicKey** out) override { return cert_->get_public_key(out); }
    // Takes the OID of the algorithm to sign with and picks the provider hash from it. The output
    // is cleared first, so a refused algorithm leaves the caller with null and not a stale
    // pointer.
    std::uint32_t sign(const Buffer& algorithm, const Buffer&, IAlgSign** out) override {
        if (out) *out = nullptr;
        const ALG_ID hash = hash_of(dotted(algorithm));
        if (!hash || !out) return VeskReportError(E_UNSUPPORTED_ALG, "%s", "CryptoAPI signer: algorithm");
        last_ = Ref<CapiSign>::adopt(new (std::nothrow) CapiSign(prov_, spec_, hash));
        if (!last_) return VeskReportError(E_NO_MEMORY, "%s", "");
        *out = last_.get();
        // Two owners result: last_ keeps the object so its error can be read after signing, and
        // this extra reference belongs to the caller.
        last_->add_ref();
        return 0;
    }
    std::uint32_t unwrap(const Buffer&, Buffer&) override { return unsupported(); }
    std::uint32_t encrypt(const Buffer&, Buffer&) override { return unsupported(); }
    std::uint32_t get_info(const char*, Buffer&) override { return unsupported(); }
    std::uint32_t set_info(const char*, const Buffer&) override { return unsupported(); }

    // The provider's code of the last signature, 0 when none failed there.
    DWORD provider_error() const { return last_ ? last_->error() : 0; }

private:
    ~CapiKey() = default;
    std::uint32_t unsupported() { return VeskReportError(E_NOT_SUPPORTED, "%s", "CryptoAPI key"); }
    HCRYPTPROV prov_;
    DWORD spec_;
    Ref<ICertCertificate> cert_;
    // The most recent signature object. A further sign call replaces it, and with it the error
    // that provider_error reports.
    Ref<CapiSign> last_;
};

// Releases the provider handle at scope exit, but only if acquiring it said the caller must. A
// handle cached on a certificate context leaves free at FALSE and stays open.
struct ProvHold {
    HCRYPTPROV prov = 0;
    BOOL free = FALSE;
    ~ProvHold() {
        if (prov && free) CryptReleaseContext(prov, 0);
    }
};

// Makes a typed value holder, or an empty reference if creation or typing fails. Callers in build
// report the empty case as out of memory.
Ref<ISComAny> any_of(const IID& type) {
    Ref<ISComAny> a;
    if (sComCreateAny(a.put()) || !a || a->set_type(type)) return {};
    return a;
}

// The core's code as the caller's CryptoAPI code.
DWORD code_of(std::uint32_t rc) {
    switch (rc) {
    case E_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case E_UNSUPPORTED_ALG: return CRYPT_E_UNKNOWN_ALGO;
    default: return CRYPT_E_UNEXPECTED_ENCODING;
    }
}

// Nests the content from the inside out: bytes in a "pkcs7-data" content, that in a "pkcs7-signed"
// one, then signer, attributes and certificates, and last the encoding into out. The first failing
// step ends the work and returns its core code.
std::uint32_t build(const CRYPT_SIGN_MESSAGE_PARA& para, BOOL detached, const std::vector<BYTE>& data,
                    CapiKey* key, ICertCertificate* cert, Buffer& out) {
    Ref<ISComAny> bytes = any_of(kAnyBytes);
    // The bytes are written behind a 32-bit length, hence the size limit. Three bytes "abc" give
    // the number 3 and then the bytes; empty content gives just the number 0.
    if (!bytes || data.size() > 0xFFFFFFFFu || bytes->write_u32(std::uint32_t(data.size())) ||
        (!data.empty() && bytes->write_bytes(data.data(), data.size())))
        return VeskReportError(E_NO_MEMORY, "%s", "");
    Ref<IEnvelopeContent> inner, outer;
    if (std::uint32_t rc = VeskNewContent("pkcs7-data", bytes.get(), inner.put())) return rc;
    Ref<ISComAny> wrapped = any_of(IEnvelopeContent::iid);
    if (!wrapped || wrapped->write_object(inner.get(), IEnvelopeContent::iid)) return VeskReportError(E_NO_MEMORY, "%s", "");
    if (std::uint32_t rc = VeskNewContent("pkcs7-signed", wrapped.get(), outer.put())) return rc;
    Ref<IEnvelopeSignedContent> sd = outer.query<IEnvelopeSignedContent>();
    if (!sd) return VeskReportError(E_INTERNAL, "%s", "no signed content");
    Ref<IEnvelopeSigner> signer;
    if (std::uint32_t rc = sd->add_signer_key(key, cert, signer.put())) return rc;
    Ref<ISComAny> oid = any_of(kAnyText);
    if (!oid || oid->write_string(para.HashAlgorithm.pszObjId)) return VeskReportError(E_NO_MEMORY, "%s", "");
    if (std::uint32_t rc = signer->set_info("algorithm_oid", oid.get())) return rc;
    Ref<ICertAttributeList> list;
    // The list is fetched only when there are attributes to add. Otherwise it stays empty, and the
    // loop below, which uses it, does not run.
    if (para.cAuthAttr)
        if (std::uint32_t rc = signer->get_authenticated_attributes(list.put())) return rc;
    for (DWORD i = 0; i < para.cAuthAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = para.rgAuthAttr[i];
        // An attribute without values is accepted, but a count without an array is not.
        if (!a.pszObjId || (a.cValue && !a.rgValue)) return VeskReportError(E_INVALID_PARAMETER, "%s", "attribute");
        std::uint8_t* contents = nullptr;
        std::uint64_t length = 0;
        if (std::uint32_t rc = VeskStringToOid(a.pszObjId, &contents, &length)) return rc;
        Buffer t;
        // The result is stored instead of tested at once, so that contents is freed whether or not
        // the copy succeeded.
        const bool copied = t.assign(contents, length) == 0;
        VeskBufferFree(contents);
        if (!copied) return VeskReportError(E_NO_MEMORY, "%s", "");
        Ref<ICertAttribute> attribute;
        if (std::uint32_t rc = list->add_attribute(t, attribute.put())) return rc;
        for (DWORD v = 0; v < a.cValue; ++v) {
            Ref<ICertAttributeValue> value;
            Buffer der;
            if (std::uint32_t rc = attribute->add_value(value.put())) return rc;
            if (der.assign(a.rgValue[v].pbData, a.rgValue[v].cbData)) return VeskReportError(E_NO_MEMORY, "%s", "");
            // The caller supplies each value already encoded, so it is decoded into the attribute
            // value and not wrapped as a plain byte string.
            if (std::uint32_t rc = value->decode(der)) return rc;
        }
    }
    for (DWORD i = 0; i < para.cMsgCert; ++i) {
        PCCERT_CONTEXT c = para.rgpMsgCert[i];
        Buffer der;
        // A null context and a failed copy share one error code here.
        if (!c || der.assign(c->pbCertEncoded, c->cbCertEncoded)) return VeskReportError(E_INVALID_PARAMETER, "%s", "cert");
        if (std::uint32_t rc = sd->add_certificate(der)) return rc;
    }
    // The data has been placed in the inner content either way; this setting is the only thing
    // build does differently for a detached signature.
    if (detached) {
        Ref<ISComAny> one = any_of(kAnyText);
        if (!one || one->write_string("1")) return VeskReportError(E_NO_MEMORY, "%s", "");
        if (std::uint32_t rc = sd->set_info("external", one.get())) return rc;
    }
    return sd->encode_content_info(out);
}

} // namespace

extern "C" {

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void*, HCRYPTPROV* phCryptProv,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProv) {
    // The key spec and free-flag outputs are optional; the certificate and handle output are not.
    if (!pCert || !phCryptProv) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    *phCryptProv = 0;
    // A handle cached on the context before: the context keeps owning it.
    HCRYPTPROV cached = 0;
    DWORD n = sizeof cached;
    if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_HANDLE_PROP_ID, &cached, &n) && cached) {
        // The previous call used n for the handle's size, so it is reset before asking for the
        // next property's size.
        n = 0;
        DWORD spec = AT_KEYEXCHANGE;
        // With a cached handle the provider info serves only to learn the key spec. If it is
        // absent, unreadable or holds 0, AT_KEYEXCHANGE stands and the call still succeeds.
        if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
            // Rounds up to whole 64-bit words, which aligns the structure and leaves at least one
            // element: n = 20 gives 20 / 8 + 1 = 3 words, or 24 bytes.
            std::vector<std::uint64_t> buffer(n / sizeof(std::uint64_t) + 1);
            if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &n))
                if (DWORD s = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data())->dwKeySpec) spec = s;
        }
        *phCryptProv = cached;
        if (pdwKeySpec) *pdwKeySpec = spec;
        if (pfCallerFreeProv) *pfCallerFreeProv = FALSE;
        return TRUE;
    }
    n = 0;
    if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n))
        return fail<BOOL>(vyx::GetLastError() == CRYPT_E_NOT_FOUND ? CRYPT_E_NO_KEY_PROPERTY : vyx::GetLastError(), FALSE);
    // Aligned for the structure at its front.
    std::vector<std::uint64_t> buffer(n / sizeof(std::uint64_t) + 1);
    if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &n)) return FALSE;
    // The structure's name strings lie in the same buffer, so info is usable only while buffer
    // lives and is not resized.
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    // Only these two stored flags reach CryptAcquireContextW. A stored CRYPT_NEWKEYSET, for
    // example, is dropped, so the call opens a container and does not create one.
    DWORD flags = info->dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
    if (dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) flags |= CRYPT_SILENT;
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, info->dwProvType, flags)) return FALSE;
    *phCryptProv = prov;
    if (pdwKeySpec) *pdwKeySpec = info->dwKeySpec ? info->dwKeySpec : AT_KEYEXCHANGE;
    BOOL caller_frees = TRUE;
    // Once the property is set, the context owns the handle and releases it. If setting it fails,
    // the handle is still good and ownership simply remains with the caller.
    if ((dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) && CertSetCertificateContextProperty(pCert, CERT_KEY_PROV_HANDLE_PROP_ID, 0, &prov))
        caller_frees = FALSE;
    if (pfCallerFreeProv) *pfCallerFreeProv = caller_frees;
    return TRUE;
}

BOOL CryptSignMessage(const CRYPT_SIGN_MESSAGE_PARA* pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,
                      const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[], BYTE* pbSignedBlob, DWORD* pcbSignedBlob) {
    if (!pSignPara || !pcbSignedBlob || !pSignPara->pSigningCert || !pSignPara->HashAlgorithm.pszObjId ||
        (cToBeSigned && (!rgpbToBeSigned || !rgcbToBeSigned)) || (pSignPara->cMsgCert && !pSignPara->rgpMsgCert) ||
        (pSignPara->cAuthAttr && !pSignPara->rgAuthAttr))
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    const CRYPT_SIGN_MESSAGE_PARA& para = *pSignPara;
    // Features that build does not handle are refused up front, so a caller is not handed a
    // message that silently lacks its CRLs or unauthenticated attributes.
    if (!(para.dwMsgEncodingType & PKCS_7_ASN_ENCODING) || para.cMsgCrl || para.cUnauthAttr || para.dwFlags ||
        para.dwInnerContentType || para.pvHashAuxInfo)
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // Placed before the size query, so an unsupported hash fails there too and not only on the
    // second call.
    if (!hash_of(para.HashAlgorithm.pszObjId)) return fail<BOOL>(CRYPT_E_UNKNOWN_ALGO, FALSE);
    std::vector<BYTE> data;
    std::size_t total = 0;
    for (DWORD i = 0; i < cToBeSigned; ++i) total += rgcbToBeSigned[i];
    // The size query answers by arithmetic alone: it opens no key and signs nothing, so it cannot
    // cause a prompt.
    if (!pbSignedBlob) {
        // An upper bound: the content, the certificates, the attributes and
        // room for the structure and a 16384-bit signature.
        std::size_t n = (fDetachedSignature ? 0 : total) + 8192;
        // For 1000 attached bytes and one 900-byte certificate the sum is 1000 + 8192 + 916 =
        // 10108. An attribute with one 20-byte value adds 64 + 28, giving 10200.
        for (DWORD i = 0; i < para.cMsgCert; ++i) n += para.rgpMsgCert[i] ? para.rgpMsgCert[i]->cbCertEncoded + 16 : 0;
        for (DWORD i = 0; i < para.cAuthAttr; ++i) {
            n += 64;
            for (DWORD v = 0; para.rgAuthAttr[i].rgValue && v < para.rgAuthAttr[i].cValue; ++v)
                n += para.rgAuthAttr[i].rgValue[v].cbData + 8;
        }
        if (n > 0xFFFFFFFFu) return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        *pcbSignedBlob = DWORD(n);
        return TRUE;
    }
    try {
        data.reserve(total);
        for (DWORD i = 0; i < cToBeSigned; ++i) {
            // A null piece is accepted when its length is 0, as it contributes nothing.
            if (rgcbToBeSigned[i] && !rgpbToBeSigned[i]) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
            data.insert(data.end(), rgpbToBeSigned[i], rgpbToBeSigned[i] + rgcbToBeSigned[i]);
        }
    } catch (const std::bad_alloc&) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    Ref<ICertCertificate> cert;
    Buffer der;
    if (der.assign(para.pSigningCert->pbCertEncoded, para.pSigningCert->cbCertEncoded))
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    if (VeskLoadCertificate(&der, cert.put()) || !cert) return fail<BOOL>(CRYPT_E_ASN1_BADTAG, FALSE);
    // Declared before key so that it is destroyed after it: the provider hash held through the key
    // must go before the provider context is released.
    ProvHold prov;
    DWORD spec = 0;
    // On failure the last error set by the call is left in place for the caller. Flags of 0
    // request neither caching nor silence, so the provider may show its own prompt.
    if (!CryptAcquireCertificatePrivateKey(para.pSigningCert, 0, nullptr, &prov.prov, &spec, &prov.free)) return FALSE;
    Ref<CapiKey> key = Ref<CapiKey>::adopt(new (std::nothrow) CapiKey(prov.prov, spec, cert.get()));
    if (!key) return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    Buffer out;
    if (std::uint32_t rc = build(para, fDetachedSignature, data, key.get(), cert.get(), out)) {
        // The provider's own code (a wrong PIN, a cancelled prompt) when it refused.
        return fail<BOOL>(key->provider_error() ? key->provider_error() : code_of(rc), FALSE);
    }
    // The exact size is known only after signing, so the finished message is discarded here and a
    // retry signs again. With a 100-byte buffer and a 1500-byte message, the caller gets 1500 and
    // ERROR_MORE_DATA, and its buffer is untouched.
    if (*pcbSignedBlob < out.size) {
        *pcbSignedBlob = DWORD(out.size);
        return fail<BOOL>(ERROR_MORE_DATA, FALSE);
    }
    std::memcpy(pbSignedBlob, out.data, out.size);
    *pcbSignedBlob = DWORD(out.size);
    return TRUE;
}

} // extern "C"
