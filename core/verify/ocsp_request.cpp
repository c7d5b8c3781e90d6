// OCSP requests: the message, its single requests with their CertID, and the
// key hash both sides of OCSP share.
#include "core/verify/ocsp_internal.h"

#include <memory>
#include <new>

#include "core/cert/x509cert/x509_util.h"
#include "core/cert/x509obj/x509obj_util.h"
#include "core/runtime/base/errors.h"

namespace vesk {

using x509_detail::no_memory;

namespace ocsp_detail {

std::uint32_t hash_of(IAlgHash* hash, const Buffer& data, Buffer& out) {
    return x509obj_detail::hash_bytes(hash, data, out);
}

// The name is read from the certificate's own issuer field, so this part of a CertID needs no
// issuer certificate, even when the key hash does.
std::uint32_t issuer_name_hash(IAlgHash* hash, ICertCertificate* certificate, Buffer& out) {
    Ref<ICertName> issuer;
    if (std::uint32_t rc = certificate->get_issuer(issuer.put())) return rc;
    Buffer der;
    if (std::uint32_t rc = issuer->encode(der)) return rc;
    return hash_of(hash, der, out);
}

// Both key hashes start from these bytes and differ in what they do next: ocsp_key_hash drops the
// outer DER header, issuer_key_hash hashes the bytes as they are.
std::uint32_t key_value(ICertCertificate* certificate, Buffer& out) {
    Ref<IAlgPublicKey> key;
    if (std::uint32_t rc = certificate->get_public_key(key.put())) return rc;
    return key->get_data(out);
}

// The key data must be one DER element that fills the buffer, or strip_der_header fails and
// nothing is hashed. For key data 30 03 02 01 05 the digest covers 02 01 05, while issuer_key_hash
// would cover the five bytes.
std::uint32_t ocsp_key_hash(IAlgHash* hash, ICertCertificate* certificate, Buffer& out) {
    Buffer data, contents;
    if (std::uint32_t rc = key_value(certificate, data)) return rc;
    if (std::uint32_t rc = strip_der_header(data, contents)) return rc;
    return hash_of(hash, contents, out);
}

std::uint32_t issuer_key_hash(IAlgHash* hash, ICertCertificate* issuer, Buffer& out) {
    Buffer data;
    if (std::uint32_t rc = key_value(issuer, data)) return rc;
    return hash_of(hash, data, out);
}

// Fields are written one after another, so a failure part way leaves the earlier ones set; after
// an error the CertID must be filled again before use.
std::uint32_t fill_cert_id(ocsp_asn1::CertID& id, IAlgHash* hash, ICertCertificate* certificate,
                           ICertCertificate* issuer) {
    if (!hash || !certificate) return VeskReportError(E_INVALID_PARAMETER, "No hash or certificate");
    Buffer oid, params;
    if (std::uint32_t rc = hash->get_id(oid)) return rc;
    if (std::uint32_t rc = hash->get_parameters(params)) return rc;
    // The algorithm is taken from the same hash object that makes the digests below, so the CertID
    // cannot name one hash and carry the values of another.
    if (std::uint32_t rc = x509obj_detail::set_alg(id.m_hashAlgorithm, oid, x509obj_detail::view(params))) return rc;
    Buffer name_hash, key_hash, serial;
    if (std::uint32_t rc = issuer_name_hash(hash, certificate, name_hash)) return rc;
    if (std::uint32_t rc = id.m_issuerNameHash.set_buffer(name_hash)) return rc;
    if (std::uint32_t rc = issuer ? issuer_key_hash(hash, issuer, key_hash) : ocsp_key_hash(hash, certificate, key_hash))
        return rc;
    if (std::uint32_t rc = id.m_issuerKeyHash.set_buffer(key_hash)) return rc;
    if (std::uint32_t rc = certificate->get_serial(serial)) return rc;
    // The serial goes in as integer contents rather than as a number, so it is not limited to the
    // width of a machine integer. It is also the last field written, which read_cert_id relies on.
    return id.m_serialNumber.set_contents(serial.data, serial.size);
}

std::uint32_t read_cert_id(const ocsp_asn1::CertID& id, Buffer& algorithm, Buffer& parameters, Buffer& name_hash,
                           Buffer& key_hash, Buffer& serial) {
    // Testing the first and the last field that fill_cert_id writes is enough for a fresh CertID:
    // a fill that stopped early left the serial absent and is refused here.
    if (!id.m_hashAlgorithm.m_algorithm.present() || !id.m_serialNumber.present())
        return VeskReportError(E_DATA_ERROR, "CertID not set");
    if (std::uint32_t rc = x509obj_detail::alg_parts(id.m_hashAlgorithm, &algorithm, &parameters)) return rc;
    if (std::uint32_t rc = id.m_issuerNameHash.get_buffer(&name_hash)) return rc;
    if (std::uint32_t rc = id.m_issuerKeyHash.get_buffer(&key_hash)) return rc;
    return id.m_serialNumber.get_buffer(&serial);
}

} // namespace ocsp_detail

// Walks over the identifier octets and the length octets, then copies what follows. The buffer
// must hold exactly one element: 04 02 AA BB gives AA BB, but 04 02 AA fails because two bytes are
// announced and one is left.
std::uint32_t strip_der_header(const Buffer& element, Buffer& contents) {
    const std::uint8_t* p = element.data;
    const std::uint64_t n = element.size;
    auto invalid = [] { return VeskReportError(E_DATA_ERROR, "invalid length"); };
    if (n == 0) return invalid();
    std::uint64_t at = 1;
    // Low five bits all set mean that the tag number follows in further octets, the last of which
    // has its top bit clear. With 1F 81 02 the loop stops at index 2 and the length is read from
    // index 3.
    if ((p[0] & 0x1F) == 0x1F) {
        while (at < n && (p[at] & 0x80)) ++at;
        ++at; // the last identifier octet
    }
    // This also catches an identifier that runs off the end: the loop then stops at n and the
    // increment leaves at = n + 1.
    if (at >= n) return invalid();
    const std::uint8_t first = p[at++];
    std::uint64_t length = 0;
    if (first == 0x80) {
        // Indefinite: the value must end in the end-of-contents octets.
        if (n - at < 2 || p[n - 2] != 0 || p[n - 1] != 0) return invalid();
        // For 24 80 04 01 AA 00 00, n is 7 and at is 2, so three bytes remain as contents. The
        // size test above keeps the two closing octets from overlapping the header.
        length = n - at - 2;
    } else if (first < 0x80) {
        length = first;
    } else {
        // The low seven bits count the length octets that follow, highest first: 82 01 00 gives
        // 256. More than eight would overflow the 64-bit length, and the second test keeps the
        // reads inside the buffer.
        const std::uint32_t count = first & 0x7F;
        if (count > 8 || n - at < count) return invalid();
        for (std::uint32_t i = 0; i < count; ++i) length = (length << 8) | p[at++];
    }
    // Bytes after the element are refused as well as missing ones. A long form used for a short
    // length passes: 04 81 01 AA yields AA.
    if (first != 0x80 && length != n - at) return invalid();
    return contents.assign(p + at, length) ? no_memory() : 0;
}

namespace {

using ocsp_asn1::Request;

// An element is both the ASN.1 record in the request list and the counted object that callers
// hold, so a change made through the interface is a change to the message itself, with nothing to
// copy back.
class COcspRequest final : public IOcspRequest, public Request, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Request::decode;
    using Request::encode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IOcspRequest>(this, id, out);
    }

    std::uint32_t set_cert_id(IAlgHash* hash, ICertCertificate* certificate) override {
        // The null issuer selects ocsp_key_hash. A response to such a request pairs with
        // match_certificate, which makes the same choice, and not with match_certificate_issuer.
        return ocsp_detail::fill_cert_id(m_reqCert, hash, certificate, nullptr);
    }
    std::uint32_t set_cert_id_issuer(IAlgHash* hash, ICertCertificate* certificate, ICertCertificate* issuer) override {
        // Needed because fill_cert_id takes a null issuer as a request for the other key hash and
        // would succeed with a different value.
        if (!issuer) return VeskReportError(E_INVALID_PARAMETER, "No issuer certificate");
        return ocsp_detail::fill_cert_id(m_reqCert, hash, certificate, issuer);
    }
    std::uint32_t get_cert_id(Buffer& algorithm, Buffer& parameters, Buffer& name_hash, Buffer& key_hash,
                              Buffer& serial) override {
        return ocsp_detail::read_cert_id(m_reqCert, algorithm, parameters, name_hash, key_hash, serial);
    }
    std::uint32_t get_extensions(ICertExtensionList** out, int create) override {
        return ocsp_detail::extension_slot(m_singleRequestExtensions, out, create);
    }

private:
    ~COcspRequest() override = default;
};

using OCSPRequest = ocsp_asn1::OCSPRequest<COcspRequest>;

class COcspOCSPRequest final : public IOcspOCSPRequest, public sComBase {
public:
    COcspOCSPRequest() : rec_(new OCSPRequest) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IOcspOCSPRequest>(this, id, out);
    }

    std::uint32_t encode(Buffer& out) override { return x509_detail::encode_der(*rec_, out); }
    std::uint32_t decode(const Buffer& der) override {
        // Decoding goes into a new record, so a failure leaves the current message as it was.
        // After a success, requests handed out earlier belong to the old record and no longer
        // affect this message.
        std::unique_ptr<OCSPRequest> fresh(new (std::nothrow) OCSPRequest);
        if (!fresh) return no_memory();
        if (std::uint32_t rc = x509_detail::decode_der(*fresh, der)) return rc;
        rec_ = std::move(fresh);
        return 0;
    }

    std::uint32_t set_version(std::uint32_t version) override {
        // Version 0 is v1, the default value, which DER leaves out. On a fresh request the field
        // stays absent and get_version writes 0 and returns 1.
        if (version) rec_->m_tbs.m_version.set_ulong(version);
        return 0;
    }
    std::uint32_t get_version(std::uint32_t* version) override {
        return ocsp_detail::read_version(rec_->m_tbs.m_version, version, true);
    }
    std::uint32_t set_requestor_name(const CertGeneralName& name) override {
        return rec_->m_tbs.m_requestorName.from_cert_general_name(name);
    }
    std::uint32_t get_requestor_name(CertGeneralName* name) override {
        if (!rec_->m_tbs.m_requestorName.present()) return 1;
        return rec_->m_tbs.m_requestorName.to_cert_general_name(name);
    }
    std::uint32_t add_request(IOcspRequest** out) override {
        COcspRequest* r = rec_->m_tbs.m_requestList.append();
        if (!r) return no_memory();
        // The list keeps its own reference to the element; this one is for the caller, who must
        // release it.
        r->add_ref();
        *out = r;
        return 0;
    }
    std::uint32_t list_requests(IBase** iterator, IOcspRequest** out) override {
        return ocsp_detail::list_next<IOcspRequest>(rec_->m_tbs.m_requestList, iterator, out);
    }
    std::uint32_t get_request_extensions(ICertExtensionList** out, int create) override {
        return ocsp_detail::extension_slot(rec_->m_tbs.m_requestExtensions, out, create);
    }
    // Reports that a signature is there, not that it verifies.
    std::uint32_t is_signed(int* is_signed) override {
        *is_signed = rec_->m_optionalSignature.present() ? 1 : 0;
        return 0;
    }
    std::uint32_t reserved_op1() override { return not_supported(); }
    std::uint32_t reserved_op2() override { return not_supported(); }
    std::uint32_t reserved_op3() override { return not_supported(); }
    std::uint32_t reserved_op4() override { return not_supported(); }
    std::uint32_t reserved_op5() override { return not_supported(); }

private:
    ~COcspOCSPRequest() override = default;
    static std::uint32_t not_supported() { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }

    std::unique_ptr<OCSPRequest> rec_;
};

} // namespace

} // namespace vesk

// No add_ref is made: the reference the object is created with passes to the caller.
extern "C" std::uint32_t VeskCreateOcspRequest(vesk::IOcspOCSPRequest** out) {
    if (!out) return VeskReportError(vesk::E_INVALID_PARAMETER, "No output");
    auto* r = new (std::nothrow) vesk::COcspOCSPRequest();
    if (!r) return vesk::x509_detail::no_memory();
    *out = r;
    return 0;
}
