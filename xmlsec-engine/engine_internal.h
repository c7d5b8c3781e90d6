#pragma once
// What the engine's units share: the report macros and the contexts that
// live behind xmlsec1's object headers.
#include <cstring>
#include <new>
#include <vector>

#include "xmlsec-engine/xmlsec_vesk.h"

#include <xmlsec/errors.h>

// A report through xmlsec1's error channel, with this function's name.
#define VESK_XMLSEC_ERROR(object, subject, reason, ...) \
    xmlSecError(XMLSEC_ERRORS_HERE, (object), (subject), (reason), __VA_ARGS__)

// A violated precondition: an assertion report naming the condition, and
// the callback fails with `ret`.
#define VESK_XMLSEC_CHECK(cond, object, text, ret)                                                          \
    do {                                                                                                    \
        if (!(cond)) {                                                                                      \
            xmlSecError(XMLSEC_ERRORS_HERE, (object), (text), XMLSEC_ERRORS_R_ASSERTION, XMLSEC_ERRORS_NO_MESSAGE); \
            return ret;                                                                                     \
        }                                                                                                   \
    } while (0)
#define VESK_XMLSEC_CHECK_VOID(cond, object, text)                                                          \
    do {                                                                                                    \
        if (!(cond)) {                                                                                      \
            xmlSecError(XMLSEC_ERRORS_HERE, (object), (text), XMLSEC_ERRORS_R_ASSERTION, XMLSEC_ERRORS_NO_MESSAGE); \
            return;                                                                                         \
        }                                                                                                   \
    } while (0)

namespace vesk::xmlsig {

// The object text of a report: the class's name, or "NULL".
inline const char* name_of(xmlSecKeyDataPtr data) {
    return xmlSecErrorsSafeString(xmlSecKeyDataGetName(data));
}
inline const char* name_of(xmlSecTransformPtr t) {
    return xmlSecErrorsSafeString(xmlSecTransformGetName(t));
}

// The context of an RSA key data: references to the core library's key
// objects, no key material of its own.
struct RsaContext {
    IAlgPrivateKey* private_key;
    IAlgPublicKey* public_key;
};
inline constexpr xmlSecSize xmlSecVeskKeyDataSize = sizeof(xmlSecKeyData) + sizeof(RsaContext);

// The context of an X.509 key data. xmlsec1 hands out zeroed memory; the
// initialize callback constructs the context in it and finalize destroys it.
struct X509Context {
    Ref<ICertCertificate> key_cert;
    std::vector<Ref<ICertCertificate>> certs;
    std::vector<Ref<ICertCRL>> crls;
};
inline constexpr xmlSecSize kX509DataSize = sizeof(xmlSecKeyData) + sizeof(X509Context);

template <class T>
inline T* context_behind(void* header, std::size_t header_size) {
    return reinterpret_cast<T*>(static_cast<xmlSecByte*>(header) + header_size);
}
inline X509Context* x509_context(xmlSecKeyDataPtr data) {
    return context_behind<X509Context>(data, sizeof(xmlSecKeyData));
}

// Sets the key certificate that key extraction chose; the key data must be
// of the X.509 class.
void x509_set_key_cert(xmlSecKeyDataPtr data, ICertCertificate* cert);

// The copy of bytes into a core-library buffer; false when out of memory.
inline bool copy_bytes(Buffer& out, const void* data, std::uint64_t size) {
    return out.assign(static_cast<const std::uint8_t*>(data), size) == 0;
}

} // namespace vesk::xmlsig
