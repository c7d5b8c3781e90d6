// Enveloped XML signatures of a 4 KiB response document (exclusive
// canonicalisation, RSA-SHA1, SHA-1, the certificate in KeyInfo): signing
// and verifying with the suite's engine and a 2048-bit key of soft
// credentials, beside the same with xmlsec1's OpenSSL engine and the same key
// and certificate. Both engines are registered in this one process; each
// side's operations see only its own digest, signature and X.509 classes.
// Parsing and serialising the document belong to the work of both sides.
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/crypto.h>
#include <xmlsec/openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <libxml/parser.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "bench/bench_credentials.h"
#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "xmlsec-engine/xmlsec_vesk.h"

namespace {

using namespace vesk;

// The keys are loaded once; each operation signs or verifies with a copy,
// so that key parsing stays out of the figure on both sides.
struct Side {
    xmlSecTransformId sha1, rsa_sha1;
    xmlSecKeyDataId x509;
    xmlSecKeyPtr signing_key, verifying_key;
};

xmlSecKeyPtr copy_of(xmlSecKeyPtr key) {
    xmlSecKeyPtr copy = xmlSecKeyDuplicate(key);
    if (!copy) std::abort();
    return copy;
}

Ref<ISecCredentials> g_creds;
Ref<ICertCertificate> g_cert;
std::vector<std::uint8_t> g_key_der, g_cert_der;
std::string g_document;

xmlSecKeyPtr our_signing_key() {
    xmlSecKeyPtr key = xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(g_creds.get())),
                                              static_cast<xmlSecKeyDataFormat>(1), "auth", nullptr, nullptr);
    if (!key || xmlSecCryptoAppKeyCertLoadMemory(key, g_cert_der.data(), static_cast<xmlSecSize>(g_cert_der.size()),
                                                 xmlSecKeyDataFormatDer) < 0)
        std::abort();
    return key;
}
xmlSecKeyPtr our_verifying_key() {
    xmlSecKeyPtr key = xmlSecCryptoAppKeyLoad(reinterpret_cast<const char*>(static_cast<IBase*>(g_cert.get())),
                                              static_cast<xmlSecKeyDataFormat>(1), nullptr, nullptr, nullptr);
    if (!key) std::abort();
    return key;
}
xmlSecKeyPtr their_signing_key() {
    xmlSecKeyPtr key = xmlSecOpenSSLAppKeyLoadMemory(g_key_der.data(), static_cast<xmlSecSize>(g_key_der.size()),
                                                     xmlSecKeyDataFormatDer, nullptr, nullptr, nullptr);
    if (!key || xmlSecOpenSSLAppKeyCertLoadMemory(key, g_cert_der.data(), static_cast<xmlSecSize>(g_cert_der.size()),
                                                  xmlSecKeyDataFormatDer) < 0)
        std::abort();
    return key;
}
xmlSecKeyPtr their_verifying_key() {
    xmlSecKeyPtr key = xmlSecOpenSSLAppKeyLoadMemory(g_cert_der.data(), static_cast<xmlSecSize>(g_cert_der.size()),
                                                     xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr);
    if (!key) std::abort();
    return key;
}

// xmlsec1 resolves hrefs and element names through its process-wide class
// lists: before each operation they hold xmlsec1's own classes and this
// side's digest, signature and X.509 classes only (the same small cost on
// both sides).
void use(const Side& side) {
    xmlSecPtrListEmpty(xmlSecTransformIdsGet());
    xmlSecPtrListEmpty(xmlSecKeyDataIdsGet());
    if (xmlSecTransformIdsRegisterDefault() < 0 || xmlSecKeyDataIdsRegisterDefault() < 0 ||
        xmlSecTransformIdsRegister(side.rsa_sha1) < 0 || xmlSecTransformIdsRegister(side.sha1) < 0 ||
        xmlSecKeyDataIdsRegister(side.x509) < 0)
        std::abort();
}

std::string sign(const Side& side) {
    use(side);
    xmlDocPtr doc = xmlReadMemory(g_document.data(), static_cast<int>(g_document.size()), "r.xml", nullptr, 0);
    xmlNodePtr sig = xmlSecTmplSignatureCreate(doc, xmlSecTransformExclC14NId, side.rsa_sha1, nullptr);
    xmlAddChild(xmlDocGetRootElement(doc), sig);
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(sig, side.sha1, nullptr, BAD_CAST "", nullptr);
    xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId);
    xmlSecTmplX509DataAddCertificate(xmlSecTmplKeyInfoAddX509Data(xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr)));
    xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
    ctx->signKey = copy_of(side.signing_key);
    if (xmlSecDSigCtxSign(ctx, sig) < 0) std::abort();
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    std::string out(reinterpret_cast<char*>(mem), static_cast<std::size_t>(size));
    xmlFree(mem);
    xmlSecDSigCtxDestroy(ctx);
    xmlFreeDoc(doc);
    return out;
}

void verify(const Side& side, const std::string& text) {
    use(side);
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "s.xml", nullptr, 0);
    xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
    ctx->signKey = copy_of(side.verifying_key);
    if (xmlSecDSigCtxVerify(ctx, xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature, xmlSecDSigNs)) < 0 ||
        ctx->status != xmlSecDSigStatusSucceeded)
        std::abort();
    xmlSecDSigCtxDestroy(ctx);
    xmlFreeDoc(doc);
}

} // namespace

int main() {
    // A private root, so that the library's start reads no machine settings.
    char tmpl[] = "/tmp/vesk-bench-xmlsig-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    ::setenv("VESK_ROOT", tmpl, 1);
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    if (vesk_xmlsec_start() < 0 || xmlSecOpenSSLAppInit(nullptr) < 0 || xmlSecOpenSSLInit() < 0) {
        std::fprintf(stderr, "xmlsec1 engines do not start\n");
        return 1;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    bench::make_rsa_certificate(&key, &cert);
    g_key_der = bench::der_of<EVP_PKEY>(key, i2d_PrivateKey);
    g_cert_der = bench::der_of(cert, i2d_X509);
    Buffer der;
    if (!bench::credentials_of(key, cert, g_creds) || der.assign(g_cert_der.data(), g_cert_der.size()) ||
        VeskLoadCertificate(&der, g_cert.put()))
        return 1;
    // The response document, its data grown to 4 KiB of base64.
    g_document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<oobresponse ID=\"r1\">\r\n<data>";
    while (g_document.size() < 4096 - 200) g_document += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\r\n";
    g_document += "</data>\r\n<random>r1</random>\r\n<authnrequestid>a7</authnrequestid>\r\n<date>2026-12-28</date>\r\n"
                  "</oobresponse>";

    const Side ours{xmlSecVeskTransformSha1Id, xmlSecVeskTransformRsaSha1Id, xmlSecVeskKeyDataX509Id,
                    our_signing_key(), our_verifying_key()};
    const Side theirs{xmlSecOpenSSLTransformSha1Id, xmlSecOpenSSLTransformRsaSha1Id, xmlSecOpenSSLKeyDataX509Id,
                      their_signing_key(), their_verifying_key()};
    // Each side verifies what the other signed: the same work on both sides.
    verify(theirs, sign(ours));
    verify(ours, sign(theirs));
    auto [a, b] = bench::seconds_per_call_paired([&] { verify(ours, sign(ours)); },
                                                 [&] { verify(theirs, sign(theirs)); }, 4, 41);
    bench::report("xmlsig sign+verify 4KiB rsa2048", a * 1e6, "us/op", "xmlsec1-openssl", b * 1e6, true);

    for (const Side* side : {&ours, &theirs}) {
        xmlSecKeyDestroy(side->signing_key);
        xmlSecKeyDestroy(side->verifying_key);
    }
    g_creds = nullptr;
    g_cert = nullptr;
    EVP_PKEY_free(key);
    X509_free(cert);
    xmlSecOpenSSLShutdown();
    xmlSecOpenSSLAppShutdown();
    vesk_xmlsec_stop();
    std::filesystem::remove_all(tmpl);
    return 0;
}
