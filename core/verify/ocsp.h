#pragma once
// OCSP messages of RFC 6960: the request with its single requests, and the
// response with its basic response and single responses. They are built and
// read in DER here; sending them, choosing a responder and judging times are
// the caller's business.
//
// Two CertID forms: the two-argument operations hash the key of the
// certificate itself (this library agrees with itself), the three-argument
// ones hash the issuer's subjectPublicKey value as every RFC 6960 responder
// does. A byKey responder identifier is the SHA-1 of the responder's
// subjectPublicKey value.
#include <cstdint>

#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/extension.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/export.h"

namespace vesk {

class IOcspPDU : public IBase {
public:
    static constexpr IID iid = make_guid("26045082-1772-4351-8F8C-679A206EABD6");
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    // Replaces the message only when the whole input decodes.
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;

protected:
    ~IOcspPDU() = default;
};

class IOcspRequest : public IBase {
public:
    static constexpr IID iid = make_guid("9CACC297-5112-4A74-BB76-336EF373B2E9");
    [[nodiscard]] virtual std::uint32_t set_cert_id(IAlgHash* hash, ICertCertificate* certificate) = 0;
    [[nodiscard]] virtual std::uint32_t get_cert_id(Buffer& algorithm, Buffer& parameters, Buffer& name_hash,
                                                    Buffer& key_hash, Buffer& serial) = 0;
    [[nodiscard]] virtual std::uint32_t get_extensions(ICertExtensionList** out, int create) = 0;
    // The CertID of certificate as issued by issuer (RFC 6960 4.1.1).
    [[nodiscard]] virtual std::uint32_t set_cert_id_issuer(IAlgHash* hash, ICertCertificate* certificate,
                                                           ICertCertificate* issuer) = 0;

protected:
    ~IOcspRequest() = default;
};

class IOcspOCSPRequest : public IOcspPDU {
public:
    static constexpr IID iid = make_guid("1779C03F-A36B-4068-B134-CA18168A1C7B");
    [[nodiscard]] virtual std::uint32_t set_version(std::uint32_t version) = 0;
    [[nodiscard]] virtual std::uint32_t get_version(std::uint32_t* version) = 0;
    [[nodiscard]] virtual std::uint32_t set_requestor_name(const CertGeneralName& name) = 0;
    [[nodiscard]] virtual std::uint32_t get_requestor_name(CertGeneralName* name) = 0;
    [[nodiscard]] virtual std::uint32_t add_request(IOcspRequest** out) = 0;
    [[nodiscard]] virtual std::uint32_t list_requests(IBase** iterator, IOcspRequest** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_request_extensions(ICertExtensionList** out, int create) = 0;
    [[nodiscard]] virtual std::uint32_t is_signed(int* is_signed) = 0;
    [[nodiscard]] virtual std::uint32_t reserved_op1() = 0;
    [[nodiscard]] virtual std::uint32_t reserved_op2() = 0;
    [[nodiscard]] virtual std::uint32_t reserved_op3() = 0;
    [[nodiscard]] virtual std::uint32_t reserved_op4() = 0;
    [[nodiscard]] virtual std::uint32_t reserved_op5() = 0;

protected:
    ~IOcspOCSPRequest() = default;
};

class IOcspSingleResponse : public IBase {
public:
    static constexpr IID iid = make_guid("3619376B-F657-4205-8107-67EA9C02E42E");
    [[nodiscard]] virtual std::uint32_t set_cert_id(const Buffer& algorithm, const Buffer& parameters,
                                                    const Buffer& name_hash, const Buffer& key_hash,
                                                    const Buffer& serial) = 0;
    [[nodiscard]] virtual std::uint32_t match_certificate(IAlgHash* hash, ICertCertificate* certificate) = 0;
    [[nodiscard]] virtual std::uint32_t match_request(IOcspRequest* request) = 0;
    // 1 good, 2 revoked (time and reason), 3 unknown.
    [[nodiscard]] virtual std::uint32_t set_cert_status(int status, const TTime& revocation_time, int reason) = 0;
    [[nodiscard]] virtual std::uint32_t get_cert_status(int* status, TTime* revocation_time, int* reason) = 0;
    [[nodiscard]] virtual std::uint32_t set_this_update(const TTime& time) = 0;
    [[nodiscard]] virtual std::uint32_t get_this_update(TTime* time) = 0;
    [[nodiscard]] virtual std::uint32_t set_next_update(const TTime& time) = 0;
    [[nodiscard]] virtual std::uint32_t get_next_update(TTime* time) = 0;
    [[nodiscard]] virtual std::uint32_t get_extensions(ICertExtensionList** out, int create) = 0;
    // 0 when the CertID is that of certificate as issued by issuer.
    [[nodiscard]] virtual std::uint32_t match_certificate_issuer(IAlgHash* hash, ICertCertificate* certificate,
                                                                 ICertCertificate* issuer) = 0;

protected:
    ~IOcspSingleResponse() = default;
};

class IOcspBasicOCSPResponse : public IOcspPDU {
public:
    static constexpr IID iid = make_guid("545656CC-D3DB-464C-9A72-C4B807E05C34");
    [[nodiscard]] virtual std::uint32_t set_version(std::uint32_t version) = 0;
    [[nodiscard]] virtual std::uint32_t get_version(std::uint32_t* version) = 0;
    // kind 1 byName, 2 byKey.
    [[nodiscard]] virtual std::uint32_t set_responder_id(ICertCertificate* responder, int kind) = 0;
    [[nodiscard]] virtual std::uint32_t get_responder_id(Buffer& value, int* kind) = 0;
    [[nodiscard]] virtual std::uint32_t responder_matches(ICertCertificate* certificate, int* matches) = 0;
    [[nodiscard]] virtual std::uint32_t set_produced_at(const TTime& time) = 0;
    [[nodiscard]] virtual std::uint32_t get_produced_at(TTime* time) = 0;
    [[nodiscard]] virtual std::uint32_t add_single_response(IOcspSingleResponse** out) = 0;
    [[nodiscard]] virtual std::uint32_t list_single_responses(IBase** iterator, IOcspSingleResponse** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_response_extensions(ICertExtensionList** out, int create) = 0;
    [[nodiscard]] virtual std::uint32_t set_signature_algorithm(const Buffer& algorithm, const Buffer& parameters) = 0;
    [[nodiscard]] virtual std::uint32_t add_certificate(ICertCertificate* certificate) = 0;
    [[nodiscard]] virtual std::uint32_t list_certificates(IBase** iterator, ICertCertificate** out) = 0;
    [[nodiscard]] virtual std::uint32_t sign(IAlgPrivateKey* key) = 0;
    [[nodiscard]] virtual std::uint32_t verify(IAlgPublicKey* key) = 0;

protected:
    ~IOcspBasicOCSPResponse() = default;
};

class IOcspOCSPResponse : public IOcspPDU {
public:
    static constexpr IID iid = make_guid("FCC24E8A-7708-41F2-8980-29C4BFB0D4BD");
    [[nodiscard]] virtual std::uint32_t set_status(int status) = 0;
    [[nodiscard]] virtual std::uint32_t get_status(int* status) = 0;
    [[nodiscard]] virtual std::uint32_t create_response(const Buffer& type, IOcspBasicOCSPResponse** out) = 0;
    [[nodiscard]] virtual std::uint32_t get_response(Buffer& type, IOcspPDU** out) = 0;
    [[nodiscard]] virtual std::uint32_t release_response_bytes() = 0;

protected:
    ~IOcspOCSPResponse() = default;
};

// The contents octets of one DER element whose length octets agree with
// what follows (or, indefinite, that ends in 00 00); else 504 "invalid length".
[[nodiscard]] VESK_EXPORT std::uint32_t strip_der_header(const Buffer& element, Buffer& contents);

// Whether a basic response may be trusted for certificates of issuer: signed
// by the issuer itself, or by one of its certificates that the responder
// identifier names, that the issuer signed and that carries
// id-kp-OCSPSigning (RFC 6960 4.2.2.2). 0, or 5009.
[[nodiscard]] VESK_EXPORT std::uint32_t ocsp_check_responder(IOcspBasicOCSPResponse* basic, ICertCertificate* issuer);

} // namespace vesk

extern "C" {
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateOcspRequest(vesk::IOcspOCSPRequest** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateOcspResponse(vesk::IOcspOCSPResponse** out);
}
