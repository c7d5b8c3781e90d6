// Certification requests (PKCS#10): build, sign, read and verify.
#include "core/cert/x509obj/request.h"

#include <strings.h>

#include <cstring>
#include <span>

#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/cert/x509obj/x509obj_util.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {

using x509_detail::decode_der;
using x509_detail::encode_der;
using x509obj_detail::hand_out;
using x509obj_detail::has_sign_alg;

// CertificationRequestInfo ::= SEQUENCE {
//     version        INTEGER,
//     subject        Name,
//     subjectPKInfo  SubjectPublicKeyInfo,
//     attributes     [0] IMPLICIT SET OF Attribute }   -- left out while empty and never decoded
struct CertificateRequestToBeSigned : Asn1Sequence<CertificateRequestToBeSigned> {
    Asn1Integer<> m_version;
    Asn1Ref<CCertName> m_subject;
    SubjectPublicKeyInfo m_subjectPublicKeyInfo;
    // The list can be missing as well as empty, so each reader tests the reference first and then
    // present().
    Asn1Ref<CCertAttributeListSet> m_attributes;
    ASN1_SEQUENCE("CertificateRequestToBeSigned", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_subject),
                  ASN1_COMPONENT(m_subjectPublicKeyInfo), ASN1_OPTIONAL(m_attributes))
};

// CertificationRequest ::= SEQUENCE { certificationRequestInfo, signatureAlgorithm, signature }
struct CertificateRequest : Asn1Sequence<CertificateRequest> {
    // The signature covers only m_tobesigned. The algorithm and the signature value stand beside
    // it, so setting either of them leaves the signed encoding as it was.
    CertificateRequestToBeSigned m_tobesigned;
    AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_encrypted;
    ASN1_SEQUENCE("CertificateRequest", ASN1_COMPONENT(m_tobesigned), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_encrypted))
};

namespace {

// A request is held in two forms: the decoded fields, and the signed part as it was received.
// Setters that alter a field call changed(), which drops the received form, and verification then
// encodes the fields afresh. The subject and the attribute list are handed out as objects that
// callers can edit without passing through a setter, so verify_with_key looks for changes in those
// two itself. A new setter has to call changed() as well, or verification would go on using the
// old bytes.
class CCertCertificateRequest final : public ICertCertificateRequest, public CertificateRequest, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using CertificateRequest::decode;
    using CertificateRequest::encode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCertificateRequest, IAsn1Type>(this, id, out);
    }

    std::uint32_t get_version(std::uint16_t* version) override {
        std::uint32_t v = 0;
        if (!m_tobesigned.m_version.present()) {
            *version = 0xFFFF;
            return 0;
        }
        if (std::uint32_t rc = m_tobesigned.m_version.get_ulong(&v)) return rc;
        *version = static_cast<std::uint16_t>(v);
        return 0;
    }
    std::uint32_t set_version(std::uint16_t version) override {
        if (vyx::DbgEnabled(vyx::TRC_VERBOSE))
            vyx::DbgTrace(vyx::TRC_VERBOSE.name, "CCertCertificateRequest: Setting version to %d\n",
                          version == 0xFFFF ? -1 : int(version));
        // Returning before changed() keeps the received bytes, so a decoded request still verifies
        // over them after this call.
        if (version == 0xFFFF) return 0;
        m_tobesigned.m_version.set_ulong(version);
        changed();
        return 0;
    }
    std::uint32_t get_subject(ICertName** out) override {
        return hand_out(m_tobesigned.m_subject, reinterpret_cast<void**>(out), ICertName::iid);
    }
    std::uint32_t get_sign_alg(Buffer& out) override { return m_algorithm.m_algorithm.get_buffer(&out); }
    std::uint32_t set_sign_alg(const Buffer& oid) override {
        changed();
        return m_algorithm.m_algorithm.set_contents(oid.data, oid.size);
    }
    // key_ goes along as the cache for the key built from the stored key bits. Whatever replaces
    // those bits has to reset it, as set_public_key and decode do.
    std::uint32_t get_public_key(IAlgPublicKey** out) override {
        return x509obj_detail::public_key_of(m_tobesigned.m_subjectPublicKeyInfo, key_, out);
    }
    std::uint32_t set_public_key(IAlgPublicKey* key) override {
        if (!key) return VeskReportError(E_INVALID_PARAMETER, "No public key");
        // The cache and the received bytes are dropped only once the key is stored; if storing
        // fails, both stay.
        if (std::uint32_t rc = x509obj_detail::store_public_key(key, m_tobesigned.m_subjectPublicKeyInfo)) return rc;
        // A key cached for the old key bits must not verify the new request.
        key_ = nullptr;
        changed();
        return 0;
    }
    std::uint32_t get_attributes(ICertAttributeList** out) override {
        return hand_out(m_tobesigned.m_attributes, reinterpret_cast<void**>(out), ICertAttributeList::iid);
    }
    // Takes the public key out of the certificate and then follows the same path as
    // verify_with_key. Only the key is used here: the names are not compared.
    std::uint32_t verify_with_issuer(ICertCertificate* cert) override {
        Ref<IAlgPublicKey> key;
        if (std::uint32_t rc = x509obj_detail::issuer_key(cert, "No certificate", key)) return rc;
        return verify_with_key(key.get());
    }
    std::uint32_t verify_with_key(IAlgPublicKey* key) override {
        if (!key) return VeskReportError(E_INVALID_PARAMETER, "No public key");
        // Over the bytes as received while the request is unchanged.
        auto signed_bytes = [this](Buffer& tbs) -> std::uint32_t {
            const bool subject_changed = m_tobesigned.m_subject && m_tobesigned.m_subject->modified();
            // The signer hashed its own encoding, and encoding the fields again need not give the
            // same bytes, so the received ones are preferred. The fields are encoded when nothing
            // was received, when a setter dropped the bytes, or when the subject or the attributes
            // were edited. The size test comes first because attributes_changed() decodes
            // received_tbs_.
            if (!received_tbs_.size || subject_changed || attributes_changed()) return encode_der(m_tobesigned, tbs);
            tbs = received_tbs_;
            return 0;
        };
        return x509obj_detail::verify_over(key, m_algorithm, nullptr, m_encrypted, signed_bytes);
    }
    std::uint32_t sign(IAlgPrivateKey* key) override {
        if (!has_sign_alg(m_algorithm)) return VeskReportError(E_CERT_VALUE_MISSING, "Sign alg not set");
        // Checked before the version is touched: a refused call changes nothing.
        if (!key) return VeskReportError(E_INVALID_PARAMETER, "No private key");
        // PKCS#10 defines one version, v1, which is encoded as 0. Signing therefore replaces
        // whatever set_version stored before.
        m_tobesigned.m_version.set_ulong(0);
        // Without this, a request that was decoded and then signed again would be verified over
        // the old received bytes instead of those just signed.
        changed();
        return x509obj_detail::sign_over(key, m_tobesigned, m_algorithm, m_encrypted);
    }
    std::uint32_t encode(Buffer& out) override { return encode_der(static_cast<CertificateRequest&>(*this), out); }
    std::uint32_t decode(const Buffer& der) override {
        Asn1DerStream s(der);
        // Cleared before decoding starts, so a failure part way cannot leave the signed bytes of
        // the previous request beside new fields.
        received_tbs_.clear();
        // The cached key belonged to the request decoded before; a request
        // left half decoded has no received bytes to verify against.
        key_ = nullptr;
        if (std::uint32_t rc = CertificateRequest::decode(s)) return rc;
        SignedBlob blob;
        // A second pass over the same input takes the signed part as raw bytes instead of fields.
        // If only this pass fails, decode still succeeds; received_tbs_ stays empty and
        // verification encodes the fields.
        if (decode_der(blob, der) == 0) {
            if (std::uint32_t rc = blob.m_tobesigned.get_buffer(&received_tbs_)) return rc;
        }
        return 0;
    }
    std::uint32_t set_info(const char* name, const Buffer& value) override {
        const char* n = name ? name : "";
        changed();
        if (strcasecmp(n, "signature") == 0) return m_encrypted.set_buffer(value, 0);
        if (strcasecmp(n, "algorithm") == 0) {
            // Parameters belong to the algorithm they came with, so they go when the algorithm is
            // replaced. set_sign_alg, in contrast, leaves them in place.
            m_algorithm.m_parameters.clear();
            return m_algorithm.m_algorithm.set_contents(value.data, value.size);
        }
        if (strcasecmp(n, "attributes") == 0) {
            // The value is decoded into a fresh list, so nothing of the old one is mixed in. The
            // old list is already gone if decoding then fails.
            m_tobesigned.m_attributes.reset();
            if (!m_tobesigned.m_attributes.make()) return x509_detail::no_memory();
            return decode_der(*m_tobesigned.m_attributes, value);
        }
        return VeskReportError(E_DATA_ERROR, "%s", "");
    }
    std::uint32_t get_info(const char* name, Buffer& value) override {
        const char* n = name ? name : "";
        if (strcasecmp(n, "signature") == 0) return asn1_bitstring_get_value(m_encrypted, &value);
        if (strcasecmp(n, "algorithm") == 0) return m_algorithm.m_algorithm.get_buffer(&value);
        if (strcasecmp(n, "attributes") == 0) {
            // A request without attributes gives an empty value and success, not an error.
            value.clear();
            if (!m_tobesigned.m_attributes || !m_tobesigned.m_attributes->present()) return 0;
            return encode_der(*m_tobesigned.m_attributes, value);
        }
        return VeskReportError(E_DATA_ERROR, "%s", "");
    }

private:
    ~CCertCertificateRequest() override = default;
    // The attribute list is handed out and may have been changed through it:
    // its encoding against that of the list in the received bytes.
    bool attributes_changed() {
        // Decodes the received bytes again and compares the encodings of the two lists. Anything
        // that fails to decode or encode counts as a change, which sends the caller to a fresh
        // encoding.
        CertificateRequestToBeSigned received;
        Buffer before, now;
        if (decode_der(received, received_tbs_) || attributes_der(received, before) ||
            attributes_der(m_tobesigned, now))
            return true;
        // Sizes are compared first, so memcmp runs only over equal, non-zero lengths. Two empty
        // encodings count as unchanged.
        return before.size != now.size || (now.size && std::memcmp(before.data, now.data, now.size) != 0);
    }
    // A missing list and an empty one both give no bytes, so an empty list does not count as a
    // change against a request that has none.
    static std::uint32_t attributes_der(CertificateRequestToBeSigned& tbs, Buffer& out) {
        out.clear();
        if (!tbs.m_attributes || !tbs.m_attributes->present()) return 0;
        return encode_der(*tbs.m_attributes, out);
    }
    // A size of zero is the mark that verify_with_key reads as "no received bytes".
    void changed() noexcept { received_tbs_.clear(); }

    sComMember<IAlgPublicKey> key_;
    // Used for verification only: encode writes the fields. It is filled by decode alone.
    Buffer received_tbs_;
};

} // namespace
} // namespace vesk

extern "C" std::uint32_t VeskLoadCertificateRequest(const vesk::Buffer* der, vesk::ICertCertificateRequest** out) {
    return vesk::x509obj_detail::load_object(der, out, vesk::asn1_new<vesk::CCertCertificateRequest>);
}
