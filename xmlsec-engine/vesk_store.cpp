// The X.509 store: chooses the end-entity certificate among those an
// X509Data carried, has the core library verify it, and makes its public key
// the key's value.
#include <ctime>
#include <string>

#include "core/runtime/info/info_attr.h"
#include "core/store/retrieval/locator.h"
#include "core/verify/status.h"
#include "core/engine/verify_certificate.h"
#include "xmlsec-engine/engine_internal.h"

using namespace vesk;
using namespace vesk::xmlsig;

namespace {

// Turns the certificates gathered in X.509 key data into a key value.
// xmlSecVeskKeyDataX509VerifyAndExtractKey finds this store in the keys manager and gives the
// certificates to xmlSecVeskX509StoreVerify, which passes over those that issued another in the
// list and returns the first of the rest that verifies. That certificate becomes the key
// certificate, and xmlSecVeskX509CertGetKey wraps it in RSA key data that must meet the key
// requirements before the key takes it. The store object keeps no state of its own, so its
// Initialize and Finalize merely check the class.
int xmlSecVeskX509StoreInitialize(xmlSecKeyDataStorePtr store) {
    VESK_XMLSEC_CHECK(xmlSecKeyDataStoreCheckId(store, xmlSecVeskX509StoreId), nullptr,
                      "xmlSecKeyDataStoreCheckId(store, xmlSecVeskX509StoreId)", -1);
    return 0;
}

void xmlSecVeskX509StoreFinalize(xmlSecKeyDataStorePtr store) {
    VESK_XMLSEC_CHECK_VOID(xmlSecKeyDataStoreCheckId(store, xmlSecVeskX509StoreId), nullptr,
                           "xmlSecKeyDataStoreCheckId(store, xmlSecVeskX509StoreId)");
}

// The object size is that of the plain xmlSecKeyDataStore, as there is no context behind it.
xmlSecKeyDataStoreKlass g_store_klass = {
    sizeof(xmlSecKeyDataStoreKlass),
    sizeof(xmlSecKeyDataStore),
    xmlSecNameX509Store,
    xmlSecVeskX509StoreInitialize,
    xmlSecVeskX509StoreFinalize,
    nullptr,
    nullptr,
};

// True when `cert` issued another certificate of the list. A certificate
// whose names cannot be had counts as not issued by it.
bool issued_another(ICertCertificate* cert, const std::vector<Ref<ICertCertificate>>& certs) {
    Ref<ICertName> subject;
    if (cert->get_subject(subject.put()) || !subject) return false;
    for (const auto& other : certs) {
        // The comparison is by pointer, so a self-signed certificate does not count as its own
        // issuee. With a leaf, its CA and a self-signed root in the list, the CA and the root are
        // passed over and the leaf stays a candidate.
        if (other.get() == cert) continue;
        Ref<ICertName> issuer;
        int equal = 0;
        // The return value is a status and the answer arrives in `equal`, so both have to be
        // tested.
        if (other->get_issuer(issuer.put()) == 0 && issuer && issuer->is_equal(subject.get(), &equal) == 0 && equal)
            return true;
    }
    return false;
}

// The "time" option of a verification at `when` (seconds since 1970), in
// UTC calendar fields whatever the local zone.
std::uint32_t time_option(std::time_t when, InfoAttrList& options) {
    std::tm utc{};
    if (!gmtime_r(&when, &utc)) return E_INTERNAL;
    Ref<ISComAny> value;
    if (std::uint32_t rc = sComCreateAny(value.put())) return rc;
    if (std::uint32_t rc = value->set_type(kAnyTime)) return rc;
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. 5 March 2024,
    // 07:08:09 UTC is written as 2024, 3, 5, 7, 8, 9, 0, 0; the order of the writes is the layout
    // of the value.
    const std::int32_t fields[] = {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                   utc.tm_min,         utc.tm_sec,     0,           0};
    for (std::int32_t f : fields)
        if (std::uint32_t rc = value->write_u32(static_cast<std::uint32_t>(f))) return rc;
    options.push_back(InfoAttr{"time", std::move(value)});
    return 0;
}

// Serves the error report alone, so a name that cannot be had becomes an empty string and not a
// failure.
std::string subject_text(ICertCertificate* cert) {
    Ref<ICertName> subject;
    LibString text;
    if (cert->get_subject(subject.put()) || !subject || subject->to_string(text.put()) || !text.c_str()) return {};
    return text.c_str();
}

} // namespace

xmlSecKeyDataStoreId xmlSecVeskX509StoreGetKlass(void) { return &g_store_klass; }

int xmlSecVeskX509StoreVerify(xmlSecKeyDataStorePtr store, const std::vector<Ref<ICertCertificate>>& certs,
                              xmlSecKeyInfoCtxPtr keyInfoCtx, ICertCertificate** out) {
    VESK_XMLSEC_CHECK(xmlSecKeyDataStoreCheckId(store, xmlSecVeskX509StoreId), nullptr,
                      "xmlSecKeyDataStoreCheckId(store, xmlSecVeskX509StoreId)", -1);
    VESK_XMLSEC_CHECK(keyInfoCtx != nullptr, nullptr, "keyInfoCtx != NULL", -1);
    VESK_XMLSEC_CHECK(out != nullptr, nullptr, "pCert != NULL", -1);
    const char* object = xmlSecErrorsSafeString(xmlSecKeyDataStoreGetName(store));
    std::uint32_t last_error = 0;
    std::string last_subject;
    bool tried = false;
    // Candidates are tried in list order and the first success ends the search. A failure is just
    // remembered, so the final report names the last candidate that failed.
    for (const auto& cert : certs) {
        if (!cert || issued_another(cert.get(), certs)) continue;
        InfoAttrList options;
        // With a time of 0 no option is added, and the moment of verification is left to
        // VeskVerifyCertificate.
        if (keyInfoCtx->certsVerificationTime > 0) {
            if (std::uint32_t rc = time_option(keyInfoCtx->certsVerificationTime, options)) {
                VESK_XMLSEC_ERROR(object, "time", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error=%lu",
                                  static_cast<unsigned long>(rc));
                // Going on without the option would judge the certificate at a moment other than
                // the one the caller asked for.
                return -1;
            }
        }
        Ref<ICertVerificationStatus> status;
        const std::uint32_t rc = VeskVerifyCertificate(cert.get(), options, status.put());
        // The caller receives the interface through `out` and has to release it.
        if (rc == 0) return cert->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(out)) == 0 ? 0 : -1;
        tried = true;
        last_error = rc;
        last_subject = subject_text(cert.get());
    }
    // The name "NULL" with code 0 means that no candidate was tried, for instance because the list
    // was empty.
    VESK_XMLSEC_ERROR(object, nullptr, XMLSEC_ERRORS_R_CERT_VERIFY_FAILED,
                      "cert with subject name %s could not be verified, errcode %lu",
                      tried ? last_subject.c_str() : "NULL", static_cast<unsigned long>(last_error));
    return -1;
}

int xmlSecVeskKeyDataX509VerifyAndExtractKey(xmlSecKeyDataPtr data, xmlSecKeyPtr key, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    VESK_XMLSEC_CHECK(xmlSecKeyDataCheckId(data, xmlSecVeskKeyDataX509Id), name_of(data),
                      "xmlSecKeyDataCheckId(data, xmlSecVeskKeyDataX509Id)", -1);
    VESK_XMLSEC_CHECK(key != nullptr, name_of(data), "key != NULL", -1);
    VESK_XMLSEC_CHECK(keyInfoCtx != nullptr, name_of(data), "keyInfoCtx != NULL", -1);
    VESK_XMLSEC_CHECK(keyInfoCtx->keysMngr != nullptr, name_of(data), "keyInfoCtx->keysMngr != NULL", -1);
    xmlSecKeyDataStorePtr store = xmlSecKeysMngrGetDataStore(keyInfoCtx->keysMngr, xmlSecVeskX509StoreId);
    if (!store) {
        VESK_XMLSEC_ERROR(name_of(data), "xmlSecKeysMngrGetDataStore", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                          XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    const X509Context* ctx = x509_context(data);
    // Nothing is done when a key certificate was already chosen, there are no certificates, or the
    // key already has a value. A repeated call is therefore harmless, and a value found elsewhere
    // is not replaced.
    if (ctx->key_cert || ctx->certs.empty() || xmlSecKeyGetValue(key) != nullptr) return 0;

    Ref<ICertCertificate> cert;
    if (xmlSecVeskX509StoreVerify(store, ctx->certs, keyInfoCtx, cert.put()) == 0) {
        if (!cert) {
            VESK_XMLSEC_ERROR(name_of(data), "xmlSecVeskX509StoreVerify", XMLSEC_ERRORS_R_CRYPTO_FAILED,
                              XMLSEC_ERRORS_NO_MESSAGE);
            return -1;
        }
        x509_set_key_cert(data, cert.get());
        xmlSecKeyDataPtr value = xmlSecVeskX509CertGetKey(cert.get());
        if (!value) {
            VESK_XMLSEC_ERROR(name_of(data), "xmlSecVeskX509CertGetKey", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                              XMLSEC_ERRORS_NO_MESSAGE);
            return -1;
        }
        // The match gives 1 for yes, 0 for no and a negative number for an error; the last two are
        // both refused.
        if (xmlSecKeyReqMatchKeyValue(&keyInfoCtx->keyReq, value) != 1) {
            VESK_XMLSEC_ERROR(name_of(data), "xmlSecKeyReqMatchKeyValue", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                              XMLSEC_ERRORS_NO_MESSAGE);
            xmlSecKeyDataDestroy(value);
            return -1;
        }
        // On success the key owns `value`, which is why it is destroyed on the failure paths and
        // not after this call.
        if (xmlSecKeySetValue(key, value) < 0) {
            VESK_XMLSEC_ERROR(name_of(data), "xmlSecKeySetValue", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                              XMLSEC_ERRORS_NO_MESSAGE);
            xmlSecKeyDataDestroy(value);
            return -1;
        }
        key->notValidBefore = 0;
        key->notValidAfter = 0;
        return 0;
    }
    // Without this flag a failed verification still returns 0 and leaves the key without a value,
    // so xmlsec1 can go on to the other children of KeyInfo.
    if (keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_INVALID_CERT) {
        VESK_XMLSEC_ERROR(name_of(data), nullptr, XMLSEC_ERRORS_R_CERT_NOT_FOUND, XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    return 0;
}

// Returns new key data, which the caller must destroy or hand to a key.
xmlSecKeyDataPtr xmlSecVeskX509CertGetKey(ICertCertificate* cert) {
    VESK_XMLSEC_CHECK(cert != nullptr, nullptr, "pCert != NULL", nullptr);
    xmlSecKeyDataPtr data = xmlSecKeyDataCreate(xmlSecVeskKeyDataRsaId);
    if (!data) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecKeyDataCreate", XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecVeskDataRsaId");
        return nullptr;
    }
    if (xmlSecVeskKeyDataAdoptCert(data, cert) < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecVeskKeyDataAdoptCert", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                          XMLSEC_ERRORS_NO_MESSAGE);
        xmlSecKeyDataDestroy(data);
        return nullptr;
    }
    return data;
}
