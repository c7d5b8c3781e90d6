// The signer: the signing step of an encoding pass (signed attributes or a
// bare DigestInfo) and the verification step.
#include <strings.h>

#include <cstring>

#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/engine/verify_certificate.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// The DER encoding of NULL: tag 05, length 00. It serves as the explicit parameters of an
// AlgorithmIdentifier, which is encoded differently from one whose parameters are left out.
constexpr std::uint8_t kNull[] = {0x05, 0x00};

using x509_detail::as_oid;
using x509_detail::decode_der;
using x509_detail::encode_der;

// Matches without regard to case. A null name equals nothing, so set_info and get_info fall
// through to their final error for it.
bool is_name(const char* name, const char* want) { return name && strcasecmp(name, want) == 0; }

// The empty test keeps memcmp away from the null pointer an empty span may carry. Two empty ranges
// count as equal, which is why verify turns an empty alternative digest into "none" before it
// compares.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// RSA with the digest algorithm: the signature algorithm of the signed
// attributes. Null for a digest without one.
const ObjectIdentifierConst* signature_for(const ObjectIdentifierConst& digest) {
    // Points at the global OID objects instead of copying them; the comparison below goes through
    // the pointers.
    struct Pair {
        const ObjectIdentifierConst* digest;
        const ObjectIdentifierConst* signature;
    };
    // A hash needs a row here before it can sign or verify attributes. The bare DigestInfo path
    // does not consult this table. The combined signature OIDs are also listed in
    // check_algorithms, so the two lists have to grow together.
    static const Pair kPairs[] = {
        {&oidSha1, &oidSha1Rsa},     {&oidMd5, &oidMd5Rsa},       {&oidSha256, &oidSha256Rsa},
        {&oidSha384, &oidSha384Rsa}, {&oidSha512, &oidSha512Rsa},
    };
    for (const Pair& p : kPairs)
        if (*p.digest == digest) return p.signature;
    // Both sign and verify turn this null into bad_alg().
    return nullptr;
}

// Shared by signing and verification, so verify can return E_ENCRYPT_ERROR too when the digest has
// no paired signature algorithm.
std::uint32_t bad_alg() { return VeskReportError(E_ENCRYPT_ERROR, "%s", "Bad alg"); }

// The signed attributes as they are signed: their DER with the SET tag.
std::uint32_t attributes_to_sign(Pkcs7SignedAttributes& list, Buffer& out) {
    if (std::uint32_t rc = encode_der(list, out)) return rc;
    // Inside a SignerInfo the attributes carry an implicit context tag, but PKCS #7 computes the
    // signature over them as a plain SET OF, tag 0x31. Only the tag octet differs; length and
    // contents stay as encoded. Signing and verifying both come through here, so they work on the
    // same form.
    if (out.size) out.data[0] = 0x31;
    return 0;
}

// The first value of the attribute of the type; 3 when there is no such
// attribute, 2 when it has no value.
std::uint32_t first_value(ICertAttributeList& list, const ObjectIdentifierConst& type, ICertAttributeValue** out) {
    Buffer oid;
    if (oid.assign(type.data, type.size)) return x509_detail::no_memory();
    Ref<ICertAttribute> a;
    // The list's own code is passed on unchanged, since verify tells E_NOT_FOUND (no such
    // attribute) apart from other failures.
    if (std::uint32_t rc = list.get_attribute(oid, a.put())) return rc;
    IBase* it = nullptr;
    std::uint32_t rc = a->next_value(&it, out);
    // The iteration stops after one value, so the handle is still held and has to be released,
    // whether or not a value came back.
    if (it) it->release();
    return rc;
}

// The value of the attribute of the type, which is made with one empty
// value when absent. With replace off an attribute that exists is left as
// it is and *out stays null.
std::uint32_t single_value(ICertAttributeList& list, const ObjectIdentifierConst& type, bool replace,
                           ICertAttributeValue** out) {
    *out = nullptr;
    Buffer oid;
    if (oid.assign(type.data, type.size)) return x509_detail::no_memory();
    Ref<ICertAttribute> a;
    // Any failure of the lookup is taken as absence, and the attribute is then added.
    if (list.get_attribute(oid, a.put()) != 0) {
        if (std::uint32_t rc = list.add_attribute(oid, a.put())) return rc;
    } else if (!replace) {
        // Success with *out null tells the caller that there is nothing to fill in. sign uses this
        // to keep a content type attribute that is already present.
        return 0;
    }
    // An existing first value is handed back for overwriting. Without this a second encoding pass
    // would append another message digest value beside the one from the first pass.
    IBase* it = nullptr;
    std::uint32_t rc = a->next_value(&it, out);
    if (it) it->release();
    if (rc == 0) return 0;
    // Reached for an attribute that has just been added, or one that exists without values.
    return a->add_value(out);
}

// The DER DigestInfo {digest OID with parameters (none when empty), digest}.
std::uint32_t digest_info(const ObjectIdentifierConst& oid, std::span<const std::uint8_t> parameters,
                          const Buffer& digest, Buffer& out) {
    DigestInfo info;
    if (std::uint32_t rc = info.m_digestAlgorithm.m_algorithm.set(oid)) return rc;
    // With empty parameters the optional field is left out altogether. That gives a shorter
    // DigestInfo than one with NULL, and verify tries both forms.
    if (!parameters.empty())
        if (std::uint32_t rc = info.m_digestAlgorithm.m_parameters.assign(parameters)) return rc;
    if (std::uint32_t rc = info.m_digest.set_contents(digest.data, digest.size)) return rc;
    return encode_der(info, out);
}

// Rounds up to whole octets: 2048 bits give 256, 1025 bits give 129. The cast comes before the
// addition, so adding 7 is not done in 32 bits.
std::size_t octets(std::uint32_t bits) { return (static_cast<std::size_t>(bits) + 7) / 8; }

// Reached when the modulus has no room for the DigestInfo plus 11 octets of framing. Signing
// returns this code; verification only treats the candidate block as not matching.
std::uint32_t key_too_short() { return VeskReportError(E_INVALID_KEY_SIZE, "%s", "Key too short for the DigestInfo"); }

// The block 00 01 FF..FF 00 T of k octets (RFC 8017 9.2), at least eight FF.
std::uint32_t pkcs1_block(std::size_t k, const Buffer& t, Buffer& block) {
    // The 11 octets are 00 01, eight FF and the 00 separator. A SHA-256 DigestInfo with NULL
    // parameters has 51 octets, so k must be at least 62. This check also keeps the unsigned
    // subtractions below from wrapping.
    if (k < t.size + 11) return key_too_short();
    if (block.resize(k)) return x509_detail::no_memory();
    block.data[0] = 0x00;
    block.data[1] = 0x01;
    // With k = 256 and a 51-octet DigestInfo this writes 256 - 51 - 3 = 202 octets of FF at
    // offsets 2 to 203. The separator follows at 204 and the DigestInfo fills 205 to 255.
    std::memset(block.data + 2, 0xFF, k - t.size - 3);
    block.data[k - t.size - 1] = 0x00;
    std::memcpy(block.data + k - t.size, t.data, t.size);
    return 0;
}

// A raw key result of at most k octets, left-padded with zeros to k.
std::uint32_t to_octets(const Buffer& in, std::size_t k, Buffer& out) {
    // Checked first because k - in.size below is unsigned and would wrap for a longer input.
    if (in.size > k) return VeskReportError(E_VERIFICATION_ERROR, "%s", "Signature longer than the key");
    if (out.resize(k)) return x509_detail::no_memory();
    // A raw RSA result is a number and may come back without its leading zeros. A padded block
    // starts with 00, so for k = 256 it can arrive as 255 octets; the zero fill restores the first
    // one and keeps the later comparison aligned.
    std::memset(out.data, 0, k);
    if (in.size) std::memcpy(out.data + k - in.size, in.data, in.size);
    return 0;
}

} // namespace

// Sets the OID and the parameters together, so parameters left from an earlier or decoded
// algorithm do not survive a change of hash.
std::uint32_t CPkcs7Signer::set_digest_algorithm(const ObjectIdentifierConst& oid) {
    if (std::uint32_t rc = m_digestAlgorithm.m_algorithm.set(oid)) return rc;
    return m_digestAlgorithm.m_parameters.assign(kNull, sizeof kNull);
}

// Replaces all three at once, and any of them may be null. sign prefers the held key and
// certificate and asks the credential only for what is missing.
void CPkcs7Signer::hold(ISecCredentials* credential, IAlgPrivateKey* key, ICertCertificate* cert) {
    credential_ = credential;
    key_ = key;
    cert_ = cert;
}

// Writes the reference by which the signer's certificate is found again. The issuer goes in as the
// DER of the certificate's own name and the serial as bare INTEGER contents, the same two forms
// that find_certificate of the signed content takes.
std::uint32_t CPkcs7Signer::set_issuer_and_serial(ICertCertificate& cert) {
    Ref<ICertName> issuer;
    if (std::uint32_t rc = cert.get_issuer(issuer.put())) return rc;
    Buffer der, serial;
    if (std::uint32_t rc = issuer->encode(der)) return rc;
    if (std::uint32_t rc = m_issuerAndSerialNumber.m_issuer.set_buffer(der)) return rc;
    if (std::uint32_t rc = cert.get_serial(serial)) return rc;
    return m_issuerAndSerialNumber.m_serialNumber.set_contents(serial.data, serial.size);
}

// The key's algorithm names the signature's; RSA keys without parameters
// get NULL, as RFC 3370 writes rsaEncryption.
std::uint32_t CPkcs7Signer::set_key_algorithm(IAlgKey& key) {
    // Works through the common key interface: sign passes the private key, set_info "signer" the
    // public key of the certificate. The hash does not show up in the field; it is named by the
    // digest algorithm.
    Ref<IAlgAlgorithm> alg;
    if (std::uint32_t rc = key.get_alg(alg.put())) return rc;
    Buffer id, parameters;
    if (std::uint32_t rc = alg->get_id(id)) return rc;
    if (std::uint32_t rc = alg->get_parameters(parameters)) return rc;
    if (std::uint32_t rc = m_digestEncryptionAlgorithm.m_algorithm.set(as_oid(id))) return rc;
    // Applies to a key of any algorithm that reports no parameters; the algorithm itself is not
    // examined here.
    if (parameters.size == 0) return m_digestEncryptionAlgorithm.m_parameters.assign(kNull, sizeof kNull);
    return m_digestEncryptionAlgorithm.m_parameters.set_buffer(parameters);
}

std::uint32_t CPkcs7Signer::get_name(char** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the name");
    // A decoded signer has no certificate until one is bound to it, and its name cannot be told
    // before that. get_info "certificate" answers the same state with an empty buffer instead of
    // an error.
    if (!cert_) return VeskReportError(E_INTERNAL, "%s", "Signer without certificate");
    Ref<ICertName> subject;
    if (std::uint32_t rc = cert_->get_subject(subject.put())) return rc;
    return subject->to_string(out);
}

std::uint32_t CPkcs7Signer::get_status_word(std::uint32_t* out) {
    // A null out is accepted and ignored, unlike in the other getters, which report an invalid
    // parameter.
    if (out) *out = verdict_;
    return 0;
}

// Has to run on the thread that did the verification, before another call changes that thread's
// error text. Code 0 clears the text of an earlier failure, so code and text stay in step.
void CPkcs7Signer::set_verdict(std::uint32_t code) {
    verdict_ = code;
    verdict_text_.clear();
    if (code) verdict_text_ = VeskGetErrorDesc();
}

std::uint32_t CPkcs7Signer::check_algorithms() {
    auto unsupported = [](const char* what, const ObjectIdentifierConst& oid) {
        return VeskReportError(E_UNSUPPORTED_ALG, "%s %s", what, to_string(oid).c_str());
    };
    // The signature algorithm: rsaEncryption, or RSA named with a hash (RFC 5754).
    const ObjectIdentifierConst signature = m_digestEncryptionAlgorithm.m_algorithm.value();
    // Messages name the signature algorithm either by the key's algorithm alone or combined with a
    // hash, and both spellings are accepted here. sign writes whatever the key reports.
    static const ObjectIdentifierConst* const kRsa[] = {&oidRsaPkcs,  &oidMd5Rsa,    &oidSha1Rsa,
                                                        &oidSha256Rsa, &oidSha384Rsa, &oidSha512Rsa};
    bool rsa = false;
    for (const ObjectIdentifierConst* o : kRsa) rsa = rsa || *o == signature;
    if (!rsa) return unsupported("of the signature", signature);
    {
        const ObjectIdentifierConst digest = m_digestAlgorithm.m_algorithm.value();
        Buffer oid, none;
        Ref<IAlgHash> hash;
        if (oid.assign(digest.data, digest.size)) return x509_detail::no_memory();
        // Creating the hash object is the test of whether it is available. The object is dropped
        // at once, and any failure is reported as an unsupported digest.
        if (alg_from_id(oid, AlgType::hash, none, hash)) return unsupported("of the digest", digest);
    }
    // Without a bound certificate only the identifiers in the SignerInfo are examined, and the
    // missing certificate is not an error here; verify reports it.
    if (cert_) {
        // A certificate of another kind of key gets no RSA operation either.
        Ref<IAlgPublicKey> pub;
        Ref<IAlgAlgorithm> alg;
        Buffer id;
        if (std::uint32_t rc = cert_->get_public_key(pub.put())) return rc;
        if (std::uint32_t rc = pub->get_alg(alg.put())) return rc;
        if (std::uint32_t rc = alg->get_id(id)) return rc;
        // Needed besides the test above: the SignerInfo may name RSA while the bound certificate
        // holds a key of another kind.
        if (!(as_oid(id) == oidRsaPkcs)) return unsupported("of the signer's key", as_oid(id));
    }
    return 0;
}

std::uint32_t CPkcs7Signer::get_verification_status(ICertVerificationStatus** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the status");
    // verify drops the old status when it starts, so this is also the answer after a verification
    // that failed before reaching the certificate check, or that ran without one.
    if (!status_) return 102;
    return status_->query_interface(ICertVerificationStatus::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CPkcs7Signer::get_authenticated_attributes(ICertAttributeList** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the list");
    // Asking for the list creates it, but an empty list does not turn on the attribute form: sign
    // and verify both test size() > 0. Adding an attribute to it does.
    Pkcs7SignedAttributes* list = m_authenticatedAttributes.make();
    if (!list) return x509_detail::no_memory();
    return list->query_interface(ICertAttributeList::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CPkcs7Signer::get_unauthenticated_attributes(ICertAttributeList** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the list");
    // These attributes lie outside the signature: neither sign nor verify reads them, so changing
    // them leaves the signature valid.
    Pkcs7UnsignedAttributes* list = m_unauthenticatedAttributes.make();
    if (!list) return x509_detail::no_memory();
    return list->query_interface(ICertAttributeList::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CPkcs7Signer::verify_with(ICertCertificate*) {
    VESK_TRACE(TRC_ERROR, "%s", "pkcs7:CPkcs7Signer: verify_with not implemented\n");
    return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
}

std::uint32_t CPkcs7Signer::set_info(const char* name, ISComAny* value) {
    std::uint32_t is = 0;
    // False for a null value, so each branch below rejects it with its own E_DATA_ERROR. The type
    // is tested before anything is read from the value.
    auto of_type = [&](const IID& type) { return value && value->is_type(type, &is) == 0 && is; };
    if (is_name(name, "signature")) {
        Buffer b;
        if (!of_type(kAnyBytes) || any_read_buffer_copy(value, &b))
            return VeskReportError(E_DATA_ERROR, "%s", "Bad value for set_info(\"signature\"). Should be Buffer");
        // Stores a signature made elsewhere. sign keeps it as long as the signer holds neither a
        // key nor a credential; otherwise a signing pass overwrites it.
        return m_encryptedDigest.set_contents(b.data, b.size);
    }
    if (is_name(name, "algorithm")) {
        Buffer b;
        if (!(of_type(kAnyBytes) || of_type(kAnyOid)) || any_read_buffer_copy(value, &b))
            return VeskReportError(E_DATA_ERROR, "%s",
                                   "Bad value for set_info(\"algorithm\"). Should be Buffer or ObjectIdentifier");
        // "algorithm" and "algorithm_oid" both choose the digest algorithm; the signature's
        // algorithm comes from the key.
        return set_digest_algorithm(as_oid(b));
    }
    if (is_name(name, "algorithm_oid")) {
        std::string text;
        if (!of_type(kAnyText) || any_read_text(value, &text))
            return VeskReportError(E_DATA_ERROR, "%s", "Bad value for set_info(\"algorithm_oid\"). Should be string");
        std::uint8_t* contents = nullptr;
        std::uint64_t n = 0;
        if (std::uint32_t rc = VeskStringToOid(text.c_str(), &contents, &n)) return rc;
        Buffer oid;
        std::uint32_t rc = oid.assign(contents, n) ? x509_detail::no_memory() : 0;
        // The contents were allocated by VeskStringToOid and are freed before rc is looked at, so
        // a failed copy does not leak them.
        VeskBufferFree(contents);
        if (rc) return rc;
        return set_digest_algorithm(as_oid(oid));
    }
    if (is_name(name, "signer")) {
        Ref<ICertCertificate> cert;
        if (!of_type(ICertCertificate::iid) || value->read_object(cert.put_void(), ICertCertificate::iid) || !cert)
            return VeskReportError(E_DATA_ERROR, "%s", "Bad value for set_info(\"signer\")");
        cert_ = cert;
        // The issuer, serial and key algorithm all come from the certificate here, so a SignerInfo
        // can be filled in without a private key, for instance around a signature set through
        // "signature".
        if (std::uint32_t rc = set_issuer_and_serial(*cert)) return rc;
        Ref<IAlgPublicKey> pub;
        if (std::uint32_t rc = cert->get_public_key(pub.put())) return rc;
        return set_key_algorithm(*pub);
    }
    // Reached for an unknown name as well as for a null one.
    return VeskReportError(E_DATA_ERROR, "%s", "");
}

std::uint32_t CPkcs7Signer::get_info(const char* name, Buffer& out) {
    if (is_name(name, "signature")) return m_encryptedDigest.get_buffer(&out);
    if (is_name(name, "algorithm")) return m_digestAlgorithm.m_algorithm.get_buffer(&out);
    if (is_name(name, "algorithm_oid")) {
        std::string text = m_digestAlgorithm.m_algorithm.to_string();
        return out.assign(text.data(), text.size()) ? x509_detail::no_memory() : 0;
    }
    if (is_name(name, "certificate")) {
        if (!cert_) {
            // Clears what the caller's buffer held before, so an empty result with code 0 means
            // that there is no certificate.
            out.clear();
            return 0;
        }
        return cert_->encode(out);
    }
    // Empty when the last verdict was 0 or none was set.
    if (is_name(name, "error")) return out.assign(verdict_text_.data(), verdict_text_.size()) ? x509_detail::no_memory() : 0;
    return VeskReportError(E_NOT_SUPPORTED, "%s", "");
}

// Settles first whether this pass really signs, then obtains certificate and key, then brings the
// SignerInfo up to date. The signature is made last because it covers the attributes written just
// before it. There are two forms: with attributes the digest goes into one of them and the whole
// list is signed; without them a padded DigestInfo of the content digest is signed directly.
std::uint32_t CPkcs7Signer::sign(const ObjectIdentifierConst& type, const Buffer& digest, bool signing) {
    const ObjectIdentifierConst digest_oid = m_digestAlgorithm.m_algorithm.value();
    // Made in either kind of pass, so an unknown digest algorithm already fails when signing is
    // off. Only the bare form uses the object afterwards.
    Ref<IAlgHash> hash;
    {
        Buffer oid, parameters;
        if (oid.assign(digest_oid.data, digest_oid.size)) return x509_detail::no_memory();
        if (parameters.assign(m_digestAlgorithm.m_parameters.bytes().data(), m_digestAlgorithm.m_parameters.bytes().size()))
            return x509_detail::no_memory();
        if (std::uint32_t rc = alg_from_id(oid, AlgType::hash, parameters, hash)) return rc;
    }
    // A local copy: a key fetched from the credential below is not stored in key_, so the next
    // signing pass looks it up again. A certificate fetched the same way is kept in cert_.
    Ref<IAlgPrivateKey> key = key_;
    // A signer read from a message keeps its signature when the message is
    // encoded again (inside another one): it has nothing to sign with.
    if (signing && !key && !credential_ && !m_encryptedDigest.contents().empty()) signing = false;
    if (signing) {
        // A certificate already held is used as it is, even when a credential is present; the
        // credential's "sign" entry is only the fallback.
        if (!cert_) {
            if (!credential_) {
                VESK_TRACE(TRC_ERROR, "%s", "pkcs7: No credential and no certificate exists\n");
                return VeskReportError(E_INTERNAL, "%s", "No credential and no certificate");
            }
            Ref<IBase> object;
            if (std::uint32_t rc = credential_->lookup("sign", kCredCertificate, object.put())) return rc;
            Ref<ICertCertificate> cert = object.query<ICertCertificate>();
            if (!cert) return VeskReportError(E_DATA_ERROR, "%s", "The credential's \"sign\" is no certificate");
            cert_ = cert;
        }
        if (!key) {
            // A signer read from a message has neither.
            if (!credential_) return VeskReportError(E_INTERNAL, "%s", "No credential and no private key");
            Ref<IBase> object;
            if (std::uint32_t rc = credential_->lookup("sign", kCredPrivateKey, object.put())) return rc;
            key = object.query<IAlgPrivateKey>();
            if (!key) return VeskReportError(E_DATA_ERROR, "%s", "The credential's \"sign\" is no private key");
        }
    }
    // Version 1 belongs to a SignerInfo that names its certificate by issuer and serial number.
    m_version.set_ulong(1);
    if (signing)
        if (std::uint32_t rc = set_issuer_and_serial(*cert_)) return rc;

    // Attributes may be left out only when the content type is plain data; for another type PKCS
    // #7 requires them, with at least the content type and the message digest. Plain data without
    // attributes takes the bare form below.
    const bool with_attributes = (m_authenticatedAttributes && m_authenticatedAttributes->size() > 0) ||
                                 !(type == oidPkcs7DataContent);
    if (with_attributes) {
        Pkcs7SignedAttributes* list = m_authenticatedAttributes.make();
        if (!list) return x509_detail::no_memory();
        Ref<ICertAttributeValue> v;
        // Replaced in each pass, since the digest may differ from the one the list holds from an
        // earlier pass or from decoding.
        if (std::uint32_t rc = single_value(*list, oidPkcs9MessageDigest, true, v.put())) return rc;
        if (std::uint32_t rc = v->set(digest, kSubtypeNone)) return rc;
        if (std::uint32_t rc = single_value(*list, oidPkcs9ContentType, false, v.put())) return rc;
        // Null when the attribute already existed; its value is then left alone.
        if (v) {
            Buffer t;
            if (t.assign(type.data, type.size)) return x509_detail::no_memory();
            if (std::uint32_t rc = v->set(t, kSubtypeNone)) return rc;
        }
        if (signing) {
            Buffer data;
            // Has to come after both attributes are written. A change to the list after this point
            // would make the signature invalid.
            if (std::uint32_t rc = attributes_to_sign(*list, data)) return rc;
            // Records the key's own algorithm, for example rsaEncryption, while the combined one
            // chosen next, such as sha256WithRSAEncryption, goes only to the signing operation.
            if (std::uint32_t rc = set_key_algorithm(*key)) return rc;
            const ObjectIdentifierConst* signature = signature_for(digest_oid);
            if (!signature) return bad_alg();
            Buffer sig_oid, none, sig;
            if (sig_oid.assign(signature->data, signature->size)) return x509_detail::no_memory();
            Ref<IAlgSign> signer;
            if (std::uint32_t rc = key->sign(sig_oid, none, signer.put())) return rc;
            if (std::uint32_t rc = signer->update(data)) return rc;
            if (std::uint32_t rc = signer->final_sign(none, sig)) return rc;
            if (std::uint32_t rc = m_encryptedDigest.set_contents(sig.data, sig.size)) return rc;
        }
    } else if (signing) {
        // The bare DigestInfo, padded as RFC 8017 9.2 asks, through the raw
        // private-key operation that card keys offer too.
        Buffer parameters;
        if (std::uint32_t rc = hash->get_parameters(parameters)) return rc;
        // Falls back to explicit NULL when the hash reports no parameters, so the DigestInfo is
        // written in the usual PKCS #1 form.
        std::span<const std::uint8_t> p = parameters.size ? parameters.span() : std::span<const std::uint8_t>(kNull);
        Buffer info, block, raw, sig;
        if (std::uint32_t rc = digest_info(digest_oid, p, digest, info)) return rc;
        std::uint32_t bits = 0;
        if (std::uint32_t rc = key->get_keysize(bits)) return rc;
        if (std::uint32_t rc = pkcs1_block(octets(bits), info, block)) return rc;
        if (std::uint32_t rc = set_key_algorithm(*key)) return rc;
        // The block is already padded to the full key length, so the key has only the bare RSA
        // private operation to do.
        if (std::uint32_t rc = key->encrypt(block, raw)) return rc;
        // The signature must be exactly as long as the modulus: verify refuses a shorter one, so
        // leading zeros lost in the raw result are put back here.
        if (std::uint32_t rc = to_octets(raw, octets(bits), sig)) return rc;
        if (std::uint32_t rc = m_encryptedDigest.set_contents(sig.data, sig.size)) return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "%s", "pkcs7:CPkcs7Signer: Finished signing data\n");
    return 0;
}

// Checks the signature first and the certificate after it. In the attribute form two links must
// both hold: the message digest attribute equals the content digest, and the signature covers the
// attributes. In the bare form the recovered block is compared with one rebuilt from the digest.
// The outcome is only returned; set_verdict has to be called to keep it.
std::uint32_t CPkcs7Signer::verify(const Buffer& digest, const AlternativeDigest& alternative, bool check_certificate) {
    // An earlier verdict about the certificate must not outlive this check.
    status_.reset();
    if (!cert_) return VeskReportError(E_INTERNAL, "%s", "Signer without certificate");
    Ref<IAlgPublicKey> pub;
    if (std::uint32_t rc = cert_->get_public_key(pub.put())) return rc;
    const ObjectIdentifierConst digest_oid = m_digestAlgorithm.m_algorithm.value();
    // The alternative digest is made only when the digest itself does not
    // match: it costs a second pass over the whole content.
    Buffer other;
    bool other_made = false;
    // Yields null in *out when there is no alternative or it came out empty, which callers treat
    // as no match. A failure of the callable ends the verification with its code.
    auto alternative_digest = [&](const Buffer** out) -> std::uint32_t {
        *out = nullptr;
        if (!alternative) return 0;
        if (!other_made) {
            if (std::uint32_t rc = alternative(other)) return rc;
            other_made = true;
        }
        if (other.size) *out = &other;
        return 0;
    };
    Ref<ICertAttributeList> attributes;
    // An empty list counts as no attributes, the same test that sign makes.
    const bool with_attributes = m_authenticatedAttributes && m_authenticatedAttributes->size() > 0;
    if (with_attributes) {
        Pkcs7SignedAttributes& list = *m_authenticatedAttributes;
        Ref<ICertAttributeValue> md;
        std::uint32_t rc = first_value(list, oidPkcs9MessageDigest, md.put());
        if (rc == E_NOT_FOUND) return VeskChainError(E_VERIFICATION_ERROR, "%s", "Unknown autenticated attributes found");
        if (rc) {
            VESK_TRACE(TRC_ERROR, "%s", "pkcs7:CPkcs7Signer: No authenticated attributes found\n");
            return VeskReportError(E_VERIFICATION_ERROR, "%s", "No autenticated attributes found");
        }
        Buffer got;
        std::uint16_t subtype = 0;
        if (std::uint32_t r = md->get(got, &subtype)) return r;
        // The signature below covers only the attributes, so this comparison is what ties it to
        // the content.
        bool matches = same_bytes(got.span(), digest.span());
        if (!matches) {
            const Buffer* a = nullptr;
            if (std::uint32_t r = alternative_digest(&a)) return r;
            matches = a && same_bytes(got.span(), a->span());
        }
        if (!matches) {
            VESK_TRACE(TRC_ERROR, "%s", "pkcs7:CPkcs7Signer: Digest mismatch for authenticated attributes\n");
            return VeskReportError(E_VERIFICATION_ERROR, "%s", "Digest mismatch for autenticated attributes");
        }
        Buffer data;
        if (std::uint32_t r = attributes_to_sign(list, data)) return r;
        // Derived from the digest algorithm through the same table as in sign, not read from the
        // signature algorithm field of the SignerInfo.
        const ObjectIdentifierConst* signature = signature_for(digest_oid);
        if (!signature) return bad_alg();
        Buffer sig_oid, none, sig, unused;
        if (sig_oid.assign(signature->data, signature->size)) return x509_detail::no_memory();
        if (std::uint32_t r = m_encryptedDigest.get_buffer(&sig)) return r;
        Ref<IAlgSign> verifier;
        if (std::uint32_t r = pub->verify(sig_oid, none, verifier.put())) return r;
        if (std::uint32_t r = verifier->update(data)) return r;
        // Any failure of the final step becomes E_VERIFICATION_ERROR, with the underlying error
        // chained to it.
        if (verifier->final_verify(sig, unused)) return VeskChainError(E_VERIFICATION_ERROR, "%s", "");
    } else {
        // The recovered block must be exactly the one signing writes, with
        // or without NULL parameters (RFC 8017 8.2.2): a block that merely
        // ends in the right digest is refused.
        std::uint32_t bits = 0;
        if (std::uint32_t rc = pub->get_keysize(bits)) return rc;
        Buffer sig, raw, block;
        if (std::uint32_t rc = m_encryptedDigest.get_buffer(&sig)) return rc;
        // The length must match the modulus exactly: a 2048-bit key takes 256 octets, and 255 or
        // 257 are refused before any key operation runs.
        if (sig.size != octets(bits)) {
            VESK_TRACE(TRC_ERROR, "%s", "pkcs7:CPkcs7Signer: Digest mismatch\n");
            return VeskReportError(E_VERIFICATION_ERROR, "%s", "Digest mismatch");
        }
        if (pub->decrypt(sig, raw)) return VeskChainError(E_VERIFICATION_ERROR, "%s", "Digest mismatch");
        // The raw result may lack the leading 00 of the block, and the comparison below covers all
        // k octets.
        if (std::uint32_t rc = to_octets(raw, octets(bits), block)) return rc;
        bool ok = false;
        // Rebuilds the whole expected block for each parameter form and compares every octet, so
        // padding, algorithm and digest are checked together and nothing is parsed out of the
        // recovered data.
        auto check_digest = [&](const Buffer& d) -> std::uint32_t {
            for (bool with_null : {true, false}) {
                Buffer info, expected;
                std::span<const std::uint8_t> p = with_null ? std::span<const std::uint8_t>(kNull) : std::span<const std::uint8_t>();
                if (std::uint32_t rc = digest_info(digest_oid, p, d, info)) return rc;
                // A block that cannot be built counts as no match. With a key too short for either
                // form, ok stays false and the result is a digest mismatch.
                if (pkcs1_block(block.size, info, expected)) continue;
                if (same_bytes(block.span(), expected.span())) ok = true;
            }
            return 0;
        };
        if (std::uint32_t rc = check_digest(digest)) return rc;
        if (!ok) {
            const Buffer* a = nullptr;
            if (std::uint32_t rc = alternative_digest(&a)) return rc;
            if (a)
                if (std::uint32_t rc = check_digest(*a)) return rc;
        }
        if (!ok) {
            VESK_TRACE(TRC_ERROR, "%s", "pkcs7:CPkcs7Signer: Digest mismatch\n");
            return VeskReportError(E_VERIFICATION_ERROR, "%s", "Digest mismatch");
        }
    }
    // Reached only once the signature has been verified, so the signing time read below comes from
    // attributes it covers.
    if (check_certificate) {
        // The signing time, when the signer gave one, is the verification
        // time; without it the certificate is checked now.
        InfoAttrList options;
        if (with_attributes) {
            Ref<ICertAttributeValue> when;
            const std::uint32_t rc = first_value(*m_authenticatedAttributes, oidPkcs9SigningTime, when.put());
            // Only a missing attribute leads to a check at the current time. One that is present
            // but has no readable value fails the verification instead of falling back.
            if (rc != E_NOT_FOUND) {
                Ref<ISComAny> time;
                if (rc || !when || when->get_value(time.put()) || !time) {
                    VESK_TRACE(TRC_ERROR, "%s", "pkcs7:CPkcs7Signer: Bad signing time attribute\n");
                    return VeskReportError(E_VERIFICATION_ERROR, "%s", "Bad signing time attribute");
                }
                options.push_back({"time", std::move(time)});
            }
        }
        Ref<ICertVerificationStatus> status;
        const std::uint32_t rc = VeskVerifyCertificate(cert_.get(), options, status.put());
        // Stored before rc is examined, so get_verification_status can explain a failed
        // certificate check as well as a successful one.
        status_ = std::move(status);
        if (rc) {
            LibString text;
            if (status_) (void)status_->get_text(text.put());
            VESK_TRACE(TRC_LOGIC, "pkcs7:CPkcs7Signer: Failed to verify signer certificate (%s)\n",
                       text ? text.get() : "");
            // The certificate check's own code is returned unchanged, so callers can tell it from
            // the E_VERIFICATION_ERROR of a bad signature where the codes differ.
            return rc;
        }
    }
    return 0;
}

} // namespace vesk
