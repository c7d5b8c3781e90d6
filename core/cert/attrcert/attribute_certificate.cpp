// Attribute certificates: decode keeping the received element, inspect,
// compare, build, sign and verify over the bytes as received.
#include "core/cert/attrcert/attribute_certificate.h"

#include <cstring>

#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/cert/x509obj/x509obj_util.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk {

using x509_detail::encode_der;
using x509obj_detail::hand_out;
using x509obj_detail::has_sign_alg;

namespace {

// IssuerSerial ::= SEQUENCE {
//     issuer     GeneralNames,
//     serial     CertificateSerialNumber,
//     issuerUID  UniqueIdentifier OPTIONAL }
template <std::uint32_t Tag>
struct IssuerSerial : Asn1Sequence<IssuerSerial<Tag>, Tag> {
    using asn1_self = IssuerSerial<Tag>;
    GeneralNames<> m_issuer;
    Asn1Integer<> m_serial;
    Asn1BitString<> m_issuerUID;
    ASN1_SEQUENCE("IssuerSerial", ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_serial), ASN1_OPTIONAL(m_issuerUID))
};

// Holder ::= SEQUENCE {
//     baseCertificateID  [0] IssuerSerial OPTIONAL,
//     entityName         [1] GeneralNames OPTIONAL,
//     objectDigestInfo   [2] ObjectDigestInfo OPTIONAL }      -- all IMPLICIT
struct AttrCertHolder : Asn1Sequence<AttrCertHolder> {
    IssuerSerial<0x80> m_baseCertificateID;
    GeneralNames<0x81> m_entityName;
    TaggedObjectDigestInfo<0x82> m_objectDigestInfo;
    ASN1_SEQUENCE("AttrCertHolder", ASN1_OPTIONAL(m_baseCertificateID), ASN1_OPTIONAL(m_entityName),
                  ASN1_OPTIONAL(m_objectDigestInfo))
    AttrCertHolder() {
        m_baseCertificateID.set_absent();
        m_objectDigestInfo.set_absent();
    }
};

// V2Form ::= SEQUENCE {
//     issuerName         GeneralNames OPTIONAL,
//     baseCertificateID  [0] IssuerSerial OPTIONAL,
//     objectDigestInfo   [1] ObjectDigestInfo OPTIONAL }      -- IMPLICIT
struct AttrCertIssuerV2 : Asn1Sequence<AttrCertIssuerV2, 0x80> {
    GeneralNames<> m_issuerName;
    IssuerSerial<0x80> m_baseCertificateID;
    TaggedObjectDigestInfo<0x81> m_objectDigestInfo;
    ASN1_SEQUENCE("AttrCertIssuerV2", ASN1_OPTIONAL(m_issuerName), ASN1_OPTIONAL(m_baseCertificateID),
                  ASN1_OPTIONAL(m_objectDigestInfo))
    AttrCertIssuerV2() {
        m_baseCertificateID.set_absent();
        m_objectDigestInfo.set_absent();
    }
};

// AttCertIssuer ::= CHOICE { v1Form GeneralNames, v2Form [0] V2Form }
struct AttrCertIssuer : Asn1Choice<AttrCertIssuer> {
    GeneralNames<> m_v1Form;
    AttrCertIssuerV2 m_v2Form;
    ASN1_CHOICE("AttrCertIssuerV2", ASN1_ALTERNATIVE(m_v1Form), ASN1_ALTERNATIVE(m_v2Form))
};

// AttCertValidityPeriod ::= SEQUENCE { notBeforeTime, notAfterTime GeneralizedTime }
struct AttrCertValidityPeriod : Asn1Sequence<AttrCertValidityPeriod> {
    Asn1Ref<CCertGtTime> m_notbefore;
    Asn1Ref<CCertGtTime> m_notafter;
    ASN1_SEQUENCE("AttrCertValidityPeriod", ASN1_COMPONENT(m_notbefore), ASN1_COMPONENT(m_notafter))
};

// AttributeCertificateInfo ::= SEQUENCE {
//     version                AttCertVersion,          -- v2(1)
//     holder                 Holder,
//     issuer                 AttCertIssuer,
//     signature              AlgorithmIdentifier,
//     serialNumber           CertificateSerialNumber,
//     attrCertValidityPeriod AttCertValidityPeriod,
//     attributes             SEQUENCE OF Attribute,
//     issuerUniqueID         UniqueIdentifier OPTIONAL,
//     extensions             Extensions OPTIONAL }
struct AttributeCertificateInfo : Asn1Sequence<AttributeCertificateInfo> {
    Asn1Integer<> m_version;
    AttrCertHolder m_holder;
    AttrCertIssuer m_issuer;
    AlgorithmIdentifier m_sign_alg;
    Asn1Integer<> m_serial;
    AttrCertValidityPeriod m_validity;
    Asn1Ref<CCertAttributeListSequence> m_attributes;
    Asn1BitString<> m_issuerUniqueIdentifier;
    Asn1Ref<CCertExtensionList> m_extensions;
    ASN1_SEQUENCE("AttributeCertificateInfo", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_holder),
                  ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_sign_alg), ASN1_COMPONENT(m_serial),
                  ASN1_COMPONENT(m_validity), ASN1_COMPONENT(m_attributes), ASN1_OPTIONAL(m_issuerUniqueIdentifier),
                  ASN1_OPTIONAL(m_extensions))
    AttributeCertificateInfo() { m_version.set_ulong(1); }
};

// AttributeCertificate ::= SEQUENCE { acinfo, signatureAlgorithm, signatureValue BIT STRING }
struct AttributeCertificate : Asn1Sequence<AttributeCertificate> {
    AttributeCertificateInfo m_tobesigned;
    AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_encrypted;
    ASN1_SEQUENCE("AttributeCertificate", ASN1_COMPONENT(m_tobesigned), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_encrypted))
};

std::uint32_t unsupported() { return VeskReportError(E_INTERNAL, "%s", "Unsupported AC"); }

std::uint32_t set_alg_null(AlgorithmIdentifier& a, const Buffer& oid) {
    return x509obj_detail::set_alg(a, oid, x509obj_detail::kNullParameters);
}

template <std::uint32_t Tag>
bool has_names(const GeneralNames<Tag>& n) noexcept {
    return n.present() || !n.empty();
}

class CCertAttributeCertificate final : public ICertAttributeCertificate, public AttributeCertificate, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using AttributeCertificate::decode;
    using AttributeCertificate::encode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertAttributeCertificate, IAsn1Type>(this, id, out);
    }

    std::uint32_t get_serial(Buffer& out) override { return m_tobesigned.m_serial.get_buffer(&out); }
    std::uint32_t set_serial(const Buffer& serial) override {
        mark_ = 1;
        return asn1_octets_set_value(m_tobesigned.m_serial, serial.size, serial.data);
    }
    std::uint32_t get_sign_alg(Buffer& out) override { return m_algorithm.m_algorithm.get_buffer(&out); }
    std::uint32_t set_sign_alg(const Buffer& oid) override {
        mark_ = 1;
        if (std::uint32_t rc = set_alg_null(m_tobesigned.m_sign_alg, oid)) return rc;
        return set_alg_null(m_algorithm, oid);
    }
    std::uint32_t get_issuer(CertGeneralNames& out) override {
        const AttrCertIssuer& issuer = m_tobesigned.m_issuer;
        if (issuer.selection() != static_cast<std::int32_t>(AttrCertIssuerV2::asn1_tag) ||
            !has_names(issuer.m_v2Form.m_issuerName))
            return unsupported();
        return issuer.m_v2Form.m_issuerName.get_cert_general_names(&out);
    }
    std::uint32_t set_issuer(const CertGeneralNames& names) override {
        mark_ = 1;
        AttrCertIssuerV2& v2 = m_tobesigned.m_issuer.choose(&AttrCertIssuer::m_v2Form);
        v2.set_present();
        if (std::uint32_t rc = v2.m_issuerName.set_cert_general_names(names)) return rc;
        v2.m_issuerName.set_present();
        return 0;
    }
    std::uint32_t get_holder(CertGeneralNames& names, Buffer& serial) override {
        const AttrCertHolder& h = m_tobesigned.m_holder;
        if (h.m_baseCertificateID.present()) {
            if (std::uint32_t rc = h.m_baseCertificateID.m_issuer.get_cert_general_names(&names)) return rc;
            return h.m_baseCertificateID.m_serial.get_buffer(&serial);
        }
        if (!has_names(h.m_entityName)) return unsupported();
        serial.clear();
        return h.m_entityName.get_cert_general_names(&names);
    }
    std::uint32_t set_holder(const CertGeneralNames& names, const Buffer& serial) override {
        mark_ = 1;
        AttrCertHolder& h = m_tobesigned.m_holder;
        if (serial.size) {
            h.m_baseCertificateID.set_present();
            if (std::uint32_t rc = h.m_baseCertificateID.m_issuer.set_cert_general_names(names)) return rc;
            return asn1_octets_set_value(h.m_baseCertificateID.m_serial, serial.size, serial.data);
        }
        if (std::uint32_t rc = h.m_entityName.set_cert_general_names(names)) return rc;
        h.m_entityName.set_present();
        return 0;
    }
    std::uint32_t get_not_before(ICertUTCTime** out) override {
        return hand_out(m_tobesigned.m_validity.m_notbefore, reinterpret_cast<void**>(out), ICertUTCTime::iid);
    }
    std::uint32_t get_not_after(ICertUTCTime** out) override {
        return hand_out(m_tobesigned.m_validity.m_notafter, reinterpret_cast<void**>(out), ICertUTCTime::iid);
    }
    std::uint32_t get_attributes(ICertAttributeList** out) override {
        return hand_out(m_tobesigned.m_attributes, reinterpret_cast<void**>(out), ICertAttributeList::iid);
    }
    std::uint32_t get_extensions(ICertExtensionList** out) override {
        return hand_out(m_tobesigned.m_extensions, reinterpret_cast<void**>(out), ICertExtensionList::iid);
    }
    std::uint32_t verify_with_issuer(ICertCertificate* issuer) override {
        Ref<IAlgPublicKey> key;
        if (std::uint32_t rc = x509obj_detail::issuer_key(issuer, "No issuer certificate", key)) return rc;
        return verify_with_key(key.get());
    }
    std::uint32_t verify_with_key(IAlgPublicKey* key) override;
    std::uint32_t check_validity(const TTime* t) override;
    std::uint32_t same_issuer_serial(ICertAttributeCertificate* other, int* same) override;
    std::uint32_t sign(IAlgPrivateKey* key) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;
    std::uint32_t get_info(const char* name, Buffer& out) override;

private:
    ~CCertAttributeCertificate() override = default;
    bool modified() const noexcept {
        const auto& v = m_tobesigned.m_validity;
        return mark_ || (v.m_notbefore && v.m_notbefore->changed()) || (v.m_notafter && v.m_notafter->changed());
    }

    std::uint32_t mark_ = 1;
    Buffer kept_;
};

std::uint32_t CCertAttributeCertificate::verify_with_key(IAlgPublicKey* key) {
    if (!has_sign_alg(m_algorithm)) return VeskReportError(E_CERT_VALUE_MISSING, "No sign alg set");
    if (!key) return VeskReportError(E_INVALID_PARAMETER, "No public key");
    // Over the to-be-signed element as received while nothing changed.
    return x509obj_detail::verify_over(key, m_algorithm, nullptr, m_encrypted, [this](Buffer& tbs) {
        return modified() ? encode_der(m_tobesigned, tbs) : x509obj_detail::received_tbs(kept_, tbs);
    });
}

std::uint32_t CCertAttributeCertificate::check_validity(const TTime* t) {
    return x509obj_detail::check_validity_of(*this, t);
}

// Serials byte for byte, issuers name by name (each name to the one in
// the same place).
std::uint32_t CCertAttributeCertificate::same_issuer_serial(ICertAttributeCertificate* other, int* same) {
    *same = 0;
    if (!other) return VeskReportError(E_INVALID_PARAMETER, "No attribute certificate");
    Buffer a, b;
    if (std::uint32_t rc = get_serial(a)) return rc;
    if (std::uint32_t rc = other->get_serial(b)) return rc;
    if (!(a == b)) return 0;
    CertGeneralNames mine, theirs;
    if (std::uint32_t rc = get_issuer(mine)) return rc;
    if (std::uint32_t rc = other->get_issuer(theirs)) return rc;
    *same = mine == theirs ? 1 : 0;
    return 0;
}

std::uint32_t CCertAttributeCertificate::sign(IAlgPrivateKey* key) {
    mark_ = 1;
    if (!has_sign_alg(m_algorithm)) return VeskReportError(E_CERT_VALUE_MISSING, "Sign alg not set");
    return x509obj_detail::sign_over(key, m_tobesigned, m_algorithm, m_encrypted);
}

std::uint32_t CCertAttributeCertificate::encode(Buffer& out) {
    return x509obj_detail::encode_kept(static_cast<AttributeCertificate&>(*this), modified(), kept_, mark_, out);
}

// Keeps exactly the element it decoded, and only when the decode succeeds;
// after a failure the record is incomplete, so the object counts as changed
// and encodes (or fails to encode) what it now holds.
std::uint32_t CCertAttributeCertificate::decode(const Buffer& der) {
    // Fresh time objects: a time set before must not mark the new content.
    m_tobesigned.m_validity.m_notbefore.reset();
    m_tobesigned.m_validity.m_notafter.reset();
    Asn1DerStream s(der);
    if (std::uint32_t rc = AttributeCertificate::decode(s)) {
        kept_.clear();
        mark_ = 1;
        return rc;
    }
    Buffer kept;
    if (kept.assign(der.data, der.size - s.remaining())) {
        mark_ = 1;
        return x509_detail::no_memory();
    }
    kept_ = std::move(kept);
    mark_ = 0;
    return 0;
}

std::uint32_t CCertAttributeCertificate::get_info(const char* name, Buffer& out) {
    const char* n = name ? name : "";
    const bool md5 = std::strcmp(n, "MD5Fingerprint") == 0;
    if (!md5 && std::strcmp(n, "SHA1Fingerprint") != 0)
        return VeskReportError(E_NOT_SUPPORTED, "get_info %s not supported", n);
    Ref<IAlgHash> hash;
    if (std::uint32_t rc = alg_from_oid(md5 ? oidMd5 : oidSha1, AlgType::hash, hash)) return rc;
    Buffer der;
    if (std::uint32_t rc = encode(der)) return rc;
    return x509obj_detail::hash_bytes(hash.get(), der, out);
}

} // namespace

} // namespace vesk

extern "C" std::uint32_t VeskLoadAttributeCertificate(const vesk::Buffer* der, vesk::ICertAttributeCertificate** out) {
    return vesk::x509obj_detail::load_object(der, out,
                                             [] { return new (std::nothrow) vesk::CCertAttributeCertificate(); });
}
