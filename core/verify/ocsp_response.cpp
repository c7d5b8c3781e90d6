// OCSP responses: the outer message, the basic response with its signature
// and responder identifier, the single responses, and the check of who
// signed a basic response.
#include <cstring>
#include <memory>
#include <new>

#include "core/cert/x509obj/x509obj_util.h"
#include "core/runtime/alg/registry.h"
#include "core/verify/ocsp_internal.h"

namespace vesk {

using x509_detail::no_memory;

namespace {

// Bounds on what a received response may hold.
constexpr std::uint64_t kMaxResponseBytes = 1024 * 1024;
// The two counts can be tested only after parsing, so the byte limit above is what bounds the
// parsing work itself.
constexpr std::size_t kMaxSingleResponses = 1024;
constexpr std::size_t kMaxCertificates = 64;

// These are the interface's numbers, not the tags of the CHOICE. In the encoding good is [0],
// revoked [1] and unknown [2], so a 1 here is good while a tag of 1 is revoked.
constexpr std::uint32_t kGood = 1, kRevoked = 2, kUnknown = 3;

// The same code reports a CertID that was not set, so a caller cannot tell "different" from
// "incomplete" by the number alone.
std::uint32_t mismatch() { return VeskReportError(E_DATA_ERROR, "missmatched ocsp response"); }

// Returns 0 for equal, so comparisons chain like the other calls and the first difference ends the
// match.
std::uint32_t same(std::span<const std::uint8_t> a, const Buffer& b) {
    return x509obj_detail::same_bytes(a, x509obj_detail::view(b)) ? 0 : mismatch();
}

std::uint32_t time_not_set(const char* member) { return VeskReportError(E_DATA_ERROR, "%s not set", member); }

template <class T>
std::uint32_t read_time(const T& t, const char* member, TTime* out) {
    // Cleared before the presence test, so a caller that gets "not set" holds a zeroed time and
    // not stale data.
    std::memset(out, 0, sizeof *out);
    if (!t.present()) return time_not_set(member);
    return t.get_time(out);
}

// Seconds only: the millisecond and difference fields are not written.
TTime whole_seconds(const TTime& t) {
    // Works on a copy and cuts rather than rounds: 12:00:05.900 is stored as 12:00:05, and the
    // caller's value keeps its milliseconds.
    TTime s = t;
    s.millisec = 0;
    s.mindiff = 0;
    return s;
}

using ocsp_asn1::SingleResponse;

// One entry of a basic response, at once the record in the list and the object callers hold.
// Callers can edit it without going through the owning response, so it keeps its own changed_
// flag; the owner reads that flag in modified() to decide whether the received bytes still stand
// for the content.
class COcspSingleResponse final : public IOcspSingleResponse, public SingleResponse, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using SingleResponse::decode;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IOcspSingleResponse>(this, id, out);
    }

    // The runtime would name the CHOICE; a status never set is a missing member.
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override {
        *length = 0;
        if (!m_certStatus.present())
            return VeskReportError(kAsn1ErrMissing, "Missing non OPTIONAL element in SEQUNCE %s", "m_certStatus");
        return SingleResponse::encode(s, length, omit);
    }

    std::uint32_t set_cert_id(const Buffer& algorithm, const Buffer& parameters, const Buffer& name_hash,
                              const Buffer& key_hash, const Buffer& serial) override {
        // Set before the first write, because a failure further down may already have replaced
        // some of the fields. The other setters here follow the same order.
        changed_ = true;
        auto& id = m_certID;
        if (std::uint32_t rc = x509obj_detail::set_alg(id.m_hashAlgorithm, algorithm, x509obj_detail::view(parameters)))
            return rc;
        if (std::uint32_t rc = id.m_issuerNameHash.set_buffer(name_hash)) return rc;
        if (std::uint32_t rc = id.m_issuerKeyHash.set_buffer(key_hash)) return rc;
        return id.m_serialNumber.set_contents(serial.data, serial.size);
    }
    std::uint32_t match_certificate(IAlgHash* hash, ICertCertificate* certificate) override {
        return match(hash, certificate, nullptr);
    }
    std::uint32_t match_certificate_issuer(IAlgHash* hash, ICertCertificate* certificate,
                                           ICertCertificate* issuer) override {
        if (!issuer) return VeskReportError(E_INVALID_PARAMETER, "No issuer certificate");
        return match(hash, certificate, issuer);
    }
    // Compares stored bytes with stored bytes, so no hash object or certificate is needed. The
    // algorithm parameters are fetched but not compared: a request with NULL parameters still
    // matches a response that leaves them out.
    std::uint32_t match_request(IOcspRequest* request) override {
        if (!request) return VeskReportError(E_INVALID_PARAMETER, "No request");
        if (!cert_id_set()) return VeskReportError(E_DATA_ERROR, "CertID not set");
        Buffer alg, params, name_hash, key_hash, serial;
        if (std::uint32_t rc = request->get_cert_id(alg, params, name_hash, key_hash, serial)) return rc;
        const auto& id = m_certID;
        if (std::uint32_t rc = same(id.m_hashAlgorithm.m_algorithm.contents(), alg)) return rc;
        if (std::uint32_t rc = same(id.m_issuerNameHash.contents(), name_hash)) return rc;
        if (std::uint32_t rc = same(id.m_issuerKeyHash.contents(), key_hash)) return rc;
        // The serial is compared as bytes, not as a number, so both sides must use the same
        // encoding of it.
        return same(id.m_serialNumber.contents(), serial);
    }
    std::uint32_t set_cert_status(int status, const TTime& revocation_time, int reason) override {
        switch (status) {
        // The good and unknown alternatives are NULLs without a value to store, so the chosen
        // member has to be marked present explicitly.
        case kGood: changed_ = true; m_certStatus.choose(&CertStatus::m_good).set_present(true); return 0;
        case kUnknown: changed_ = true; m_certStatus.choose(&CertStatus::m_unknown).set_present(true); return 0;
        case kRevoked: {
            changed_ = true;
            auto& r = m_certStatus.choose(&CertStatus::m_revoked);
            r.set_present();
            if (std::uint32_t rc = r.m_revocationTime.set_time(whole_seconds(revocation_time))) return rc;
            // The reason is written even when it is 0, so a response built here states it,
            // although the field is optional.
            r.m_revocationReason.set_ulong(static_cast<std::uint32_t>(reason));
            return 0;
        }
        default: return 0;
        }
    }
    // For good and unknown just the status is written; revocation_time and reason keep whatever
    // the caller had in them and must be read for kRevoked alone.
    std::uint32_t get_cert_status(int* status, TTime* revocation_time, int* reason) override {
        if (!m_certStatus.present()) return VeskReportError(E_DATA_ERROR, "Cert status not set");
        const std::int32_t tag = m_certStatus.selection();
        // The selection is the tag of the chosen alternative, so the members are asked whether
        // they accept it. Revoked is what remains when good and unknown both decline.
        if (m_certStatus.m_good.asn1_accepts(static_cast<std::uint32_t>(tag))) {
            *status = kGood;
        } else if (m_certStatus.m_unknown.asn1_accepts(static_cast<std::uint32_t>(tag))) {
            *status = kUnknown;
        } else {
            auto& r = m_certStatus.m_revoked;
            *status = kRevoked;
            if (std::uint32_t rc = r.m_revocationTime.get_time(revocation_time)) return rc;
            // A missing or unreadable reason is returned as 0, the code for "unspecified", and
            // cannot be told from a 0 that was sent.
            std::uint32_t v = 0;
            *reason = r.m_revocationReason.present() && r.m_revocationReason.get_ulong(&v) == 0 ? static_cast<int>(v) : 0;
        }
        return 0;
    }
    std::uint32_t set_this_update(const TTime& time) override {
        changed_ = true;
        return m_thisUpdate.set_time(whole_seconds(time));
    }
    std::uint32_t get_this_update(TTime* time) override { return read_time(m_thisUpdate, "thisUpdate", time); }
    std::uint32_t set_next_update(const TTime& time) override {
        changed_ = true;
        return m_nextUpdate.set_time(whole_seconds(time));
    }
    std::uint32_t get_next_update(TTime* time) override {
        // The field is optional, so its absence is answered with 1 and an untouched output. A
        // missing thisUpdate, which is mandatory, is an error instead.
        if (!m_nextUpdate.present()) return 1;
        return read_time(m_nextUpdate, "nextUpdate", time);
    }
    std::uint32_t get_extensions(ICertExtensionList** out, int create) override {
        // Adding an absent list alters what would be encoded and so counts as a change. Looking up
        // an existing list does not, and the received bytes stay in use for verification.
        if (create && !m_singleExtensions.present()) changed_ = true;
        return ocsp_detail::extension_slot(m_singleExtensions, out, create);
    }

    bool changed() const noexcept { return changed_; }

private:
    using CertStatus = ocsp_asn1::CertStatus;
    ~COcspSingleResponse() override = default;

    bool cert_id_set() const noexcept {
        return m_certID.m_hashAlgorithm.m_algorithm.present() && m_certID.m_serialNumber.present();
    }
    // Rebuilds the CertID values from the certificate and compares them field by field. The
    // algorithm comes first: digests made with another hash could not agree, so there is no point
    // in computing them.
    std::uint32_t match(IAlgHash* hash, ICertCertificate* certificate, ICertCertificate* issuer) {
        if (!hash || !certificate) return VeskReportError(E_INVALID_PARAMETER, "No hash or certificate");
        if (!cert_id_set()) return VeskReportError(E_DATA_ERROR, "CertID not set");
        const auto& id = m_certID;
        Buffer oid, name_hash, key_hash, serial;
        if (std::uint32_t rc = hash->get_id(oid)) return rc;
        if (std::uint32_t rc = same(id.m_hashAlgorithm.m_algorithm.contents(), oid)) return rc;
        if (std::uint32_t rc = ocsp_detail::issuer_name_hash(hash, certificate, name_hash)) return rc;
        if (std::uint32_t rc = same(id.m_issuerNameHash.contents(), name_hash)) return rc;
        // The choice must be the one made when the CertID was filled. The two key hashes cover
        // different bytes, so a mixed pair fails as a mismatch even for the right certificate.
        if (std::uint32_t rc = issuer ? ocsp_detail::issuer_key_hash(hash, issuer, key_hash)
                                      : ocsp_detail::ocsp_key_hash(hash, certificate, key_hash))
            return rc;
        if (std::uint32_t rc = same(id.m_issuerKeyHash.contents(), key_hash)) return rc;
        if (std::uint32_t rc = certificate->get_serial(serial)) return rc;
        return same(id.m_serialNumber.contents(), serial);
    }

    // False also for an entry just appended; add_single_response covers that case by setting the
    // flag of the owner.
    bool changed_ = false;
};

using BasicOCSPResponse = ocsp_asn1::BasicOCSPResponse<COcspSingleResponse>;

// The SHA-1 of a responder's subjectPublicKey value: the byKey identifier.
std::uint32_t responder_key_hash(ICertCertificate* responder, Buffer& out) {
    Ref<IAlgAlgorithm> alg;
    // The hash is fixed by the byKey form of the identifier and does not depend on the algorithm
    // used in the CertIDs of the same response.
    if (std::uint32_t rc = alg_from_oid(oidSha1, AlgType::hash, Buffer{}, alg.put())) return rc;
    Ref<IAlgHash> sha1;
    if (alg->query_interface(IAlgHash::iid, sha1.put_void())) return VeskReportError(E_INTERNAL, "%s", "");
    // An issuer's key hash and a responder's byKey value cover the same bytes, the
    // subjectPublicKey value without its header, so the function is shared.
    return ocsp_detail::issuer_key_hash(sha1.get(), responder, out);
}

// Used both to store a byName identifier and to test one, so the two sides are encoded the same
// way. The comparison is exact on bytes: an equal-looking name with another string type does not
// match.
std::uint32_t subject_der(ICertCertificate* certificate, Buffer& out) {
    Ref<ICertName> subject;
    if (std::uint32_t rc = certificate->get_subject(subject.put())) return rc;
    return subject->encode(out);
}

// Holds the parsed response and, after a decode, the signed part exactly as it arrived. A
// signature covers those exact bytes, and encoding the parsed form again need not reproduce them.
// While nothing has changed, verify uses the received bytes; once something has, it encodes the
// current content.
class COcspBasicOCSPResponse final : public IOcspBasicOCSPResponse, public sComBase {
public:
    COcspBasicOCSPResponse() : rec_(new BasicOCSPResponse) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IOcspBasicOCSPResponse, IOcspPDU>(this, id, out);
    }

    std::uint32_t encode(Buffer& out) override { return x509_detail::encode_der(*rec_, out); }
    std::uint32_t decode(const Buffer& der) override {
        // Tested before parsing, so an oversized input costs no allocation for its elements.
        if (der.size > kMaxResponseBytes) return VeskReportError(E_DATA_ERROR, "OCSP response too large");
        std::unique_ptr<BasicOCSPResponse> fresh(new (std::nothrow) BasicOCSPResponse);
        if (!fresh) return no_memory();
        if (std::uint32_t rc = x509_detail::decode_der(*fresh, der)) return rc;
        if (fresh->m_tbs.m_responses.size() > kMaxSingleResponses)
            return VeskReportError(E_DATA_ERROR, "Too many single responses");
        if (fresh->m_certs.size() > kMaxCertificates)
            return VeskReportError(E_DATA_ERROR, "Too many certificates in OCSP response");
        // A second pass over the same input, with a type that gives the signed part back as raw
        // bytes, where the first pass took it apart into fields.
        ocsp_asn1::ReceivedBasic received;
        if (std::uint32_t rc = x509_detail::decode_der(received, der)) return rc;
        Buffer tbs;
        if (std::uint32_t rc = received.m_tbs.get_buffer(&tbs)) return rc;
        // Members are touched only from here on, after the last step that can fail. Record,
        // received bytes and flag must change together, or verify would pair the content of one
        // response with the bytes of another.
        rec_ = std::move(fresh);
        received_tbs_ = std::move(tbs);
        changed_ = false;
        return 0;
    }

    std::uint32_t set_version(std::uint32_t version) override {
        changed_ = true;
        // Version 0 is written too, unlike in the request, where it is skipped.
        rec_->m_tbs.m_version.set_ulong(version);
        return 0;
    }
    std::uint32_t get_version(std::uint32_t* version) override {
        // With false an absent version leaves *version unwritten, so the caller must look at the
        // return value of 1 first.
        return ocsp_detail::read_version(rec_->m_tbs.m_version, version, false);
    }
    std::uint32_t set_responder_id(ICertCertificate* responder, int kind) override {
        // Kind 1 identifies the responder by its subject name, kind 2 by the SHA-1 of its key.
        // get_responder_id and responder_kind use the same numbers.
        if (kind != 1 && kind != 2) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
        if (!responder) return VeskReportError(E_INVALID_PARAMETER, "No responder certificate");
        changed_ = true;
        auto& id = rec_->m_tbs.m_responderID;
        Buffer value;
        if (kind == 1) {
            auto& by_name = id.choose(&ResponderID::m_byName);
            if (std::uint32_t rc = subject_der(responder, value)) return rc;
            return by_name.set_buffer(value);
        }
        auto& by_key = id.choose(&ResponderID::m_byKey);
        if (std::uint32_t rc = responder_key_hash(responder, value)) return rc;
        return by_key.set_buffer(value);
    }
    std::uint32_t get_responder_id(Buffer& value, int* kind) override {
        const auto& id = rec_->m_tbs.m_responderID;
        switch (responder_kind()) {
        case 1: *kind = 1; return id.m_byName.get_buffer(&value);
        case 2: *kind = 2; return id.m_byKey.get_buffer(&value);
        default: return no_choice();
        }
    }
    // Compares the identifier in the response with one computed from the certificate. A match
    // shows whom the response names, not who signed it; that takes a call to verify with the
    // certificate's key.
    std::uint32_t responder_matches(ICertCertificate* certificate, int* matches) override {
        *matches = 0;
        if (!certificate) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
        const auto& id = rec_->m_tbs.m_responderID;
        Buffer value;
        std::span<const std::uint8_t> stored;
        switch (responder_kind()) {
        case 1:
            if (std::uint32_t rc = subject_der(certificate, value)) return rc;
            stored = id.m_byName.bytes();
            break;
        case 2:
            if (std::uint32_t rc = responder_key_hash(certificate, value)) return rc;
            stored = id.m_byKey.contents();
            break;
        default: return no_choice();
        }
        *matches = x509obj_detail::same_bytes(stored, x509obj_detail::view(value)) ? 1 : 0;
        return 0;
    }
    std::uint32_t set_produced_at(const TTime& time) override {
        changed_ = true;
        return rec_->m_tbs.m_producedAt.set_time(whole_seconds(time));
    }
    std::uint32_t get_produced_at(TTime* time) override {
        return read_time(rec_->m_tbs.m_producedAt, "producedAt", time);
    }
    std::uint32_t add_single_response(IOcspSingleResponse** out) override {
        COcspSingleResponse* r = rec_->m_tbs.m_responses.append();
        if (!r) return no_memory();
        // The entry's own flag starts as false, so the addition has to be recorded here.
        changed_ = true;
        r->add_ref();
        *out = r;
        return 0;
    }
    std::uint32_t list_single_responses(IBase** iterator, IOcspSingleResponse** out) override {
        return ocsp_detail::list_next<IOcspSingleResponse>(rec_->m_tbs.m_responses, iterator, out);
    }
    std::uint32_t get_response_extensions(ICertExtensionList** out, int create) override {
        if (create && !rec_->m_tbs.m_responseExtensions.present()) changed_ = true;
        return ocsp_detail::extension_slot(rec_->m_tbs.m_responseExtensions, out, create);
    }
    // The algorithm, the signature and the certificates lie outside the signed part. Setting the
    // algorithm or adding a certificate therefore leaves changed_ alone, and a decoded response
    // still verifies over its received bytes.
    std::uint32_t set_signature_algorithm(const Buffer& algorithm, const Buffer& parameters) override {
        return x509obj_detail::set_alg(rec_->m_signatureAlgorithm, algorithm, x509obj_detail::view(parameters));
    }
    std::uint32_t add_certificate(ICertCertificate* certificate) override {
        if (!certificate) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
        Buffer der;
        // Encoded before the append, so a certificate that cannot be encoded leaves no empty entry
        // behind.
        if (std::uint32_t rc = certificate->encode(der)) return rc;
        auto* entry = rec_->m_certs.append();
        if (!entry) return no_memory();
        return entry->set_buffer(der);
    }
    std::uint32_t list_certificates(IBase** iterator, ICertCertificate** out) override {
        auto& certs = rec_->m_certs;
        // The list stores DER, not objects, so a step loads a new certificate object. If one
        // cannot be loaded the position stays put, and calling again with the same iterator meets
        // the same entry.
        return ocsp_detail::list_step(certs.size(), iterator, out, [&certs](std::size_t i, ICertCertificate** o) {
            Buffer der;
            if (std::uint32_t rc = certs[i].get_buffer(&der)) return rc;
            return VeskLoadCertificate(&der, o);
        });
    }
    std::uint32_t sign(IAlgPrivateKey* key) override {
        if (!x509obj_detail::has_sign_alg(rec_->m_signatureAlgorithm))
            return VeskReportError(E_DATA_ERROR, "Signature algorithm not set");
        // The result is collected in a local, so a failed signing keeps the previous signature.
        Asn1BitString<> signature;
        if (std::uint32_t rc = x509obj_detail::sign_over(key, rec_->m_tbs, rec_->m_signatureAlgorithm, signature))
            return rc;
        // Without this, a decoded response that is signed again would have its new signature
        // checked against the old received bytes.
        changed_ = true; // the bytes signed are the ones encoded now
        return rec_->m_signature.set_contents(signature.contents());
    }
    std::uint32_t verify(IAlgPublicKey* key) override {
        if (!key) return VeskReportError(E_INVALID_PARAMETER, "No public key");
        if (!x509obj_detail::has_sign_alg(rec_->m_signatureAlgorithm))
            return VeskReportError(E_DATA_ERROR, "Signature algorithm not set");
        // The signed bytes are supplied by the callback: the received ones while the response is
        // unmodified, otherwise a fresh encoding of the current content.
        return x509obj_detail::verify_over(key, rec_->m_signatureAlgorithm, nullptr, rec_->m_signature,
                                           [this](Buffer& tbs) -> std::uint32_t {
                                               if (!modified()) return tbs.assign(received_tbs_.data, received_tbs_.size) ? no_memory() : 0;
                                               return x509_detail::encode_der(rec_->m_tbs, tbs);
                                           });
    }

    // Whether the response was built here or changed since it was decoded.
    bool modified() const noexcept {
        // An empty buffer means that no decode has succeeded, so there are no received bytes to
        // fall back on.
        if (changed_ || received_tbs_.empty()) return true;
        // Callers hold pointers to the entries and can edit them without this object noticing, so
        // their flags have to be asked at the time of use.
        for (const auto& r : rec_->m_tbs.m_responses)
            if (r.changed()) return true;
        return false;
    }

private:
    using ResponderID = ocsp_asn1::ResponderID;
    ~COcspBasicOCSPResponse() override = default;

    // 0 stands for no choice made, which get_responder_id and responder_matches turn into an
    // error.
    int responder_kind() const noexcept {
        const auto& id = rec_->m_tbs.m_responderID;
        if (!id.present()) return 0;
        return id.m_byName.asn1_accepts(static_cast<std::uint32_t>(id.selection())) ? 1 : 2;
    }
    static std::uint32_t no_choice() { return VeskReportError(E_DATA_ERROR, "responderID.choice"); }

    std::unique_ptr<BasicOCSPResponse> rec_;
    Buffer received_tbs_; // the signed bytes as decoded
    // A response built here has no received bytes, so it starts as changed; a successful decode is
    // what clears the flag.
    bool changed_ = true;
};

// The outer message carries a status and, optionally, an octet string with the encoded basic
// response. That inner response lives in basic_ as an object callers can edit; encode writes it
// back into the octet string, and decode builds it from there.
class COcspOCSPResponse final : public IOcspOCSPResponse, public sComBase {
public:
    COcspOCSPResponse() : rec_(new ocsp_asn1::OCSPResponse) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IOcspOCSPResponse>(this, id, out);
    }

    std::uint32_t encode(Buffer& out) override {
        auto& bytes = rec_->m_responseBytes;
        // The stored octets may be out of date, since callers can edit the object they got from
        // create_response or get_response. It is encoded anew so that those edits reach the
        // output.
        if (bytes.present() && basic_) {
            Buffer der;
            if (std::uint32_t rc = basic_->encode(der)) return rc;
            if (std::uint32_t rc = bytes.m_response.set_buffer(der)) return rc;
        }
        return x509_detail::encode_der(*rec_, out);
    }
    std::uint32_t decode(const Buffer& der) override {
        if (der.size > kMaxResponseBytes) return VeskReportError(E_DATA_ERROR, "OCSP response too large");
        std::unique_ptr<ocsp_asn1::OCSPResponse> fresh(new (std::nothrow) ocsp_asn1::OCSPResponse);
        if (!fresh) return no_memory();
        if (std::uint32_t rc = x509_detail::decode_der(*fresh, der)) return rc;
        Ref<COcspBasicOCSPResponse> basic;
        auto& bytes = fresh->m_responseBytes;
        // Response bytes are optional, as an error status comes without them. The decode then
        // succeeds with no basic response, and get_response returns 1.
        if (bytes.present()) {
            if (!bytes.m_responseType.equals(oidPkixOcspBasic))
                return VeskReportError(E_NOT_SUPPORTED, "ocsp pdu type");
            // attach takes over the reference the new object starts with; an extra add_ref would
            // leak it.
            basic.attach(new (std::nothrow) COcspBasicOCSPResponse());
            if (!basic) return no_memory();
            Buffer inner;
            if (std::uint32_t rc = bytes.m_response.get_buffer(&inner)) return rc;
            if (std::uint32_t rc = basic->decode(inner)) return rc;
        }
        // Replaced together, after the inner decode has succeeded, so the outer record and the
        // inner object come from the same message.
        rec_ = std::move(fresh);
        basic_ = std::move(basic);
        return 0;
    }

    std::uint32_t set_status(int status) override {
        // -1 is what get_status reports for a missing status, so it stores nothing here.
        if (status != -1) rec_->m_responseStatus.set_ulong(static_cast<std::uint32_t>(status));
        return 0;
    }
    // 0 means "successful" in OCSP, so a missing or unreadable status must not come back as 0; it
    // is reported as -1.
    std::uint32_t get_status(int* status) override {
        std::uint32_t v = 0;
        *status = rec_->m_responseStatus.present() && rec_->m_responseStatus.get_ulong(&v) == 0 ? static_cast<int>(v) : -1;
        return 0;
    }
    std::uint32_t create_response(const Buffer& type, IOcspBasicOCSPResponse** out) override {
        if (!(x509_detail::as_oid(type) == oidPkixOcspBasic))
            return VeskReportError(E_NOT_SUPPORTED, "response type");
        Ref<COcspBasicOCSPResponse> basic;
        basic.attach(new (std::nothrow) COcspBasicOCSPResponse());
        if (!basic) return no_memory();
        auto& bytes = rec_->m_responseBytes;
        if (std::uint32_t rc = bytes.m_responseType.set(oidPkixOcspBasic)) return rc;
        // encode looks at this mark as well as at basic_, so both must be set for the inner
        // response to be written.
        bytes.set_present();
        // Two references remain after the return, one in basic_ and one for the caller; the local
        // gives up its own. A basic response created earlier is no longer part of the message.
        basic_ = basic;
        basic->add_ref();
        *out = basic.get();
        return 0;
    }
    std::uint32_t get_response(Buffer& type, IOcspPDU** out) override {
        auto& bytes = rec_->m_responseBytes;
        if (!bytes.present()) return 1;
        if (std::uint32_t rc = bytes.m_responseType.get_buffer(&type)) return rc;
        if (!basic_) return VeskReportError(E_DATA_ERROR, "No basic response");
        // The caller gets the live inner object, not a copy, so changes made through it show up in
        // the next encode.
        return basic_->query_interface(IOcspPDU::iid, reinterpret_cast<void**>(out));
    }
    // Nothing to give up: the message owns its response bytes outright.
    std::uint32_t release_response_bytes() override { return 0; }

private:
    ~COcspOCSPResponse() override = default;

    std::unique_ptr<ocsp_asn1::OCSPResponse> rec_;
    // Null until create_response, or a decode of a message with response bytes, fills it.
    Ref<COcspBasicOCSPResponse> basic_;
};

// Whether the certificate names id-kp-OCSPSigning among its key purposes.
std::uint32_t has_ocsp_signing(ICertCertificate* certificate, bool* found) {
    *found = false;
    Ref<ICertExtensionList> list;
    if (std::uint32_t rc = certificate->get_extensions(list.put())) return rc;
    Buffer oid;
    if (oid.assign(oidCeExtKeyUsage.data, oidCeExtKeyUsage.size)) return no_memory();
    Ref<ICertExtension> eku;
    // A certificate without the extension is a normal outcome: the call succeeds and found stays
    // false.
    if (list->find_extension(oid, eku.put()) != 0) return 0;
    Buffer der;
    if (std::uint32_t rc = eku->get_der(der)) return rc;
    Asn1SequenceOf<Asn1ObjectIdentifier<>> purposes;
    if (std::uint32_t rc = x509_detail::decode_der(purposes, der)) return rc;
    // The exact purpose must be listed. A certificate that carries only anyExtendedKeyUsage does
    // not count.
    for (const auto& p : purposes)
        if (p.equals(oidEkuOCSPSigning)) *found = true;
    return 0;
}

std::uint32_t signed_with(IOcspBasicOCSPResponse* basic, ICertCertificate* signer) {
    Ref<IAlgPublicKey> key;
    if (std::uint32_t rc = signer->get_public_key(key.put())) return rc;
    return basic->verify(key.get());
}

// Failed checks share one error code and differ in the text alone, so callers can treat them as
// one outcome: the revocation status is undetermined.
std::uint32_t not_verified(const char* why) {
    return VeskReportError(E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH, "OCSP responder: %s", why);
}

} // namespace

// Accepts two kinds of signer: the issuer itself, or a delegate whose certificate comes with the
// response, was issued by the issuer and is marked for OCSP signing. It settles who signed and
// nothing more; matching the CertID, reading the status and judging the update times are left to
// the caller.
std::uint32_t ocsp_check_responder(IOcspBasicOCSPResponse* basic, ICertCertificate* issuer) {
    if (!basic || !issuer) return VeskReportError(E_INVALID_PARAMETER, "No response or issuer");
    int matches = 0;
    if (basic->responder_matches(issuer, &matches)) return not_verified("no responder identifier");
    // If the identifier names the issuer, its signature decides. The enclosed certificates are not
    // tried after a failure.
    if (matches) return signed_with(basic, issuer) ? not_verified("bad signature of the issuer") : 0;
    IBase* it = nullptr;
    for (;;) {
        // Declared inside the loop so that the previous candidate is released before the next one
        // is fetched.
        Ref<ICertCertificate> candidate;
        const std::uint32_t rc = basic->list_certificates(&it, candidate.put());
        // list_step has already released the iterator and set it to null, so there is nothing to
        // clean up.
        if (rc == kIteratorEnd) break;
        // The iterator is still held after an error and must be released. Going on is no option,
        // because the position did not advance and the same entry would fail again without end.
        if (rc) {
            if (it) it->release();
            return not_verified("unreadable certificate");
        }
        // Certificates that the identifier does not name are passed over, as are those for which
        // the comparison itself fails.
        if (basic->responder_matches(candidate.get(), &matches) || !matches) continue;
        // The list is left before its end, so the iterator is released here, ahead of the several
        // returns below. The first certificate that matches decides, and later ones are not looked
        // at.
        if (it) std::exchange(it, nullptr)->release();
        // The delegate: issued by the issuer, for OCSP signing, and the signer.
        if (candidate->verify_with_issuer(issuer)) return not_verified("delegate not issued by the issuer");
        // Without this test an ordinary certificate from the same issuer could vouch for the
        // status of others. An unreadable extension counts the same as a missing purpose.
        bool signing = false;
        if (has_ocsp_signing(candidate.get(), &signing) || !signing)
            return not_verified("delegate without id-kp-OCSPSigning");
        if (signed_with(basic, candidate.get())) return not_verified("bad signature of the delegate");
        return 0;
    }
    return not_verified("signer not found");
}

} // namespace vesk

// The caller receives the initial reference to an empty message, which has no status and no basic
// response until they are set or decoded.
extern "C" std::uint32_t VeskCreateOcspResponse(vesk::IOcspOCSPResponse** out) {
    if (!out) return VeskReportError(vesk::E_INVALID_PARAMETER, "No output");
    auto* r = new (std::nothrow) vesk::COcspOCSPResponse();
    if (!r) return vesk::x509_detail::no_memory();
    *out = r;
    return 0;
}
