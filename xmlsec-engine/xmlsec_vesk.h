#pragma once
// The crypto engine of xmlsec1 (1.2 engine interface) on the core library:
// SHA-1 digests from the algorithm registry, RSA-SHA1 signatures from card
// and soft EID keys, verification with the public key of a certificate, the
// X.509 data of KeyInfo, the X.509 store that verifies the certificates a
// signature carries, and a keys store over xmlsec1's simple one.
//
// Every function returns 0 for success and -1 for failure (or an object, null
// on failure), as xmlsec1 does; every failure is reported through xmlSecError
// with the function, the failing object's class, the failed call or
// condition, a reason and a message.
//
// A program starts libxml2, xmlsec1 and the engine once with
// vesk_xmlsec_start() and ends them with vesk_xmlsec_stop().
#include <cstdint>
#include <string>
#include <vector>

#include <libxml/tree.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmlsec.h>

#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/cert/x509obj/crl.h"

// xmlsec1's engine entry points. The core library libxmlsec1 leaves them to
// the engine (its headers declare them only for dynamically loaded engines).
extern "C" {
// Starts the core library (VeskInitialize); the configuration is ignored.
int xmlSecCryptoAppInit(const char* config);
// Registers the transforms and the X.509 key data with xmlsec1; must follow
// xmlSecInit, which starts xmlsec1's class lists afresh.
int xmlSecCryptoInit(void);
// Undoes one xmlSecCryptoAppInit.
int xmlSecCryptoAppShutdown(void);
// format 0: `source` names credentials configured in the registry; format 1:
// `source` is an IBase offering ISecCredentials and/or ICertCertificate (a
// certificate wins: the key then verifies only). `name` is the key pair in
// the credentials ("auth" when null). The callback arguments are ignored.
xmlSecKeyPtr xmlSecCryptoAppKeyLoad(const char* source, xmlSecKeyDataFormat format, const char* name,
                                    void* pwdCallback, void* pwdCallbackCtx);
// Adds the DER certificate (format 3 only) to the key's X.509 data.
int xmlSecCryptoAppKeyCertLoadMemory(xmlSecKeyPtr key, const xmlSecByte* data, xmlSecSize dataSize,
                                     xmlSecKeyDataFormat format);
}

// --- start and stop -------------------------------------------------------------------------------

// The first call of the process starts libxml2, xmlsec1 and the engine (in
// that order) and routes xmlsec1's reports to the trace log; later calls
// count. 0, or -1 when a start step failed (nothing stays started then).
[[nodiscard]] int vesk_xmlsec_start();
// Undoes one start; the last one shuts the engine, xmlsec1 and libxml2 down.
void vesk_xmlsec_stop();

// One report of xmlSecError as the engine's error callback received it.
struct VeskXmlsecReport {
    std::string function, object, subject;
    int reason = 0;
    std::string message;
    // "<function>: <object>: <subject>: <reason text> (<reason>): <message>"
    std::string text() const;
};
// The reports made on the calling thread since the last call (the newest 64).
std::vector<VeskXmlsecReport> vesk_xmlsec_take_reports();

// --- transforms ----------------------------------------------------------------------------------

xmlSecTransformId xmlSecVeskTransformSha1GetKlass(void);
xmlSecTransformId xmlSecVeskTransformRsaSha1GetKlass(void);
#define xmlSecVeskTransformSha1Id xmlSecVeskTransformSha1GetKlass()
#define xmlSecVeskTransformRsaSha1Id xmlSecVeskTransformRsaSha1GetKlass()

// --- RSA key data --------------------------------------------------------------------------------

xmlSecKeyDataId xmlSecVeskKeyDataRsaGetKlass(void);
#define xmlSecVeskKeyDataRsaId xmlSecVeskKeyDataRsaGetKlass()
// The private key of the credentials' key pair `name` ("auth" when null) and
// the public key of its certificate.
[[nodiscard]] int xmlSecVeskKeyDataAdoptCred(xmlSecKeyDataPtr data, vesk::ISecCredentials* cred, const char* name);
// The certificate's public key (the private key stays as it was).
[[nodiscard]] int xmlSecVeskKeyDataAdoptCert(xmlSecKeyDataPtr data, vesk::ICertCertificate* cert);
// A new reference to the stored key; -1 when there is none.
[[nodiscard]] int xmlSecVeskKeyDataGetPrivateKey(xmlSecKeyDataPtr data, vesk::IAlgPrivateKey** out);
[[nodiscard]] int xmlSecVeskKeyDataGetPublicKey(xmlSecKeyDataPtr data, vesk::IAlgPublicKey** out);

// --- X.509 key data ------------------------------------------------------------------------------

xmlSecKeyDataId xmlSecVeskKeyDataX509GetKlass(void);
#define xmlSecVeskKeyDataX509Id xmlSecVeskKeyDataX509GetKlass()
// Appends with a reference of its own; -1 for a null certificate.
[[nodiscard]] int xmlSecVeskKeyDataX509AdoptCert(xmlSecKeyDataPtr data, vesk::ICertCertificate* cert);
[[nodiscard]] int xmlSecVeskKeyDataX509GetKeyCert(xmlSecKeyDataPtr data, vesk::ICertCertificate** out);
[[nodiscard]] int xmlSecVeskKeyDataX509GetCert(xmlSecKeyDataPtr data, xmlSecSize pos, vesk::ICertCertificate** out);
xmlSecSize xmlSecVeskKeyDataX509GetCertsSize(xmlSecKeyDataPtr data);
// Lent, without a new reference.
vesk::ICertCRL* xmlSecVeskKeyDataX509GetCrl(xmlSecKeyDataPtr data, xmlSecSize pos);
xmlSecSize xmlSecVeskKeyDataX509GetCrlsSize(xmlSecKeyDataPtr data);

// Text forms; strings are libxml2's, freed with xmlFree.
xmlChar* xmlSecVeskX509CertBase64DerWrite(vesk::ICertCertificate* cert, int base64LineWrap);
xmlChar* xmlSecVeskX509CrlBase64DerWrite(vesk::ICertCRL* crl, int base64LineWrap);
xmlChar* xmlSecVeskX509NameWrite(vesk::ICertName* name);
// The content octets of an INTEGER as a decimal number (two's complement).
xmlChar* xmlSecVeskASN1IntegerWrite(const vesk::Buffer& num);
// Subject key identifiers are not written: always null.
xmlChar* xmlSecVeskX509SKIWrite(vesk::ICertCertificate* cert);
[[nodiscard]] int xmlSecVeskX509CertDerRead(const xmlSecByte* buf, xmlSecSize size, vesk::ICertCertificate** out);
[[nodiscard]] int xmlSecVeskX509CrlDerRead(const xmlSecByte* buf, xmlSecSize size, xmlSecKeyInfoCtxPtr keyInfoCtx,
                                           vesk::ICertCRL** out);
// Decodes the text in place.
[[nodiscard]] int xmlSecVeskX509CertBase64DerRead(xmlChar* str, vesk::ICertCertificate** out);
[[nodiscard]] int xmlSecVeskX509CrlBase64DerRead(xmlChar* str, xmlSecKeyInfoCtxPtr keyInfoCtx, vesk::ICertCRL** out);
void xmlSecVeskX509CertDebugDump(vesk::ICertCertificate* cert, FILE* output);
void xmlSecVeskX509CertDebugXmlDump(vesk::ICertCertificate* cert, FILE* output);

// --- X.509 store and key extraction ----------------------------------------------------------------

// "x509-store": a user that reads keys from KeyInfo creates one
// (xmlSecKeyDataStoreCreate) and adopts it into its keys manager.
xmlSecKeyDataStoreId xmlSecVeskX509StoreGetKlass(void);
#define xmlSecVeskX509StoreId xmlSecVeskX509StoreGetKlass()
// The end-entity certificate of the list that the core library verifies, at
// the key info context's verification time (its own default when 0).
[[nodiscard]] int xmlSecVeskX509StoreVerify(xmlSecKeyDataStorePtr store,
                                            const std::vector<vesk::Ref<vesk::ICertCertificate>>& certs,
                                            xmlSecKeyInfoCtxPtr keyInfoCtx, vesk::ICertCertificate** out);
[[nodiscard]] int xmlSecVeskKeyDataX509VerifyAndExtractKey(xmlSecKeyDataPtr data, xmlSecKeyPtr key,
                                                           xmlSecKeyInfoCtxPtr keyInfoCtx);
// New RSA key data holding the certificate's public key, or null.
xmlSecKeyDataPtr xmlSecVeskX509CertGetKey(vesk::ICertCertificate* cert);

// --- keys store ----------------------------------------------------------------------------------

// "Vesk-keys-store": xmlsec1's simple keys store behind the engine's class.
xmlSecKeyStoreId xmlSecVeskKeysStoreGetKlass(void);
#define xmlSecVeskKeysStoreId xmlSecVeskKeysStoreGetKlass()
