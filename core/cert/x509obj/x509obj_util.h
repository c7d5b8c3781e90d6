#pragma once
// Helpers every signed X.509 object shares: the certificate, CRL and request
// of this folder, and the attribute certificate. Signing and verifying go
// through the algorithm objects; these only assemble the steps.
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509cert/cert_time.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk::x509obj_detail {

// Two's-complement INTEGER contents without redundant sign octets, so that
// 00 01 and 01 name the same number.
inline std::span<const std::uint8_t> minimal_integer(std::span<const std::uint8_t> c) noexcept {
    while (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) c = c.subspan(1);
    return c;
}

inline bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

inline std::span<const std::uint8_t> view(const Buffer& b) noexcept {
    return {b.data, static_cast<std::size_t>(b.size)};
}

// DER of NULL: the parameters of algorithms that take none.
inline constexpr std::uint8_t kNullParameters[] = {0x05, 0x00};

// The AlgorithmIdentifier's OID and parameters (contents / raw TLV) as buffers.
[[nodiscard]] inline std::uint32_t alg_parts(const AlgorithmIdentifier& a, Buffer* oid, Buffer* params) {
    if (std::uint32_t rc = a.m_algorithm.get_buffer(oid)) return rc;
    return a.m_parameters.get_buffer(params);
}

// Sets OID contents and parameters given as their raw TLV.
[[nodiscard]] inline std::uint32_t set_alg(AlgorithmIdentifier& a, const Buffer& oid,
                                           std::span<const std::uint8_t> params) {
    if (std::uint32_t rc = a.m_algorithm.set_contents(oid.data, oid.size)) return rc;
    return a.m_parameters.assign(params.data(), params.size());
}

// Whether a signature algorithm is named at all.
inline bool has_sign_alg(const AlgorithmIdentifier& a) noexcept {
    return a.m_algorithm.present() && !a.m_algorithm.contents().empty();
}

// The signed part names its algorithm too; an object whose two names differ
// could have been re-labelled after signing.
inline bool same_algorithm(const AlgorithmIdentifier& inner, const AlgorithmIdentifier& outer) noexcept {
    return same_bytes(inner.m_algorithm.contents(), outer.m_algorithm.contents()) &&
           same_bytes(inner.m_parameters.bytes(), outer.m_parameters.bytes());
}

// A member made on first use and handed out as the interface iid.
template <class T>
[[nodiscard]] std::uint32_t hand_out(Asn1Ref<T>& slot, void** out, const IID& iid) {
    if (!slot.make()) return x509_detail::no_memory();
    return slot->query_interface(iid, out);
}

// Signs the DER of the to-be-signed record with key under alg and stores
// the signature.
[[nodiscard]] inline std::uint32_t sign_over(IAlgPrivateKey* key, IAsn1Type& tbs, const AlgorithmIdentifier& alg,
                                             Asn1BitString<>& signature) {
    if (!key) return VeskReportError(E_INVALID_PARAMETER, "No private key");
    Buffer der, oid, params, value;
    if (std::uint32_t rc = x509_detail::encode_der(tbs, der)) return rc;
    if (std::uint32_t rc = alg_parts(alg, &oid, &params)) return rc;
    Ref<IAlgSign> signer;
    if (std::uint32_t rc = key->sign(oid, params, signer.put())) return rc;
    if (std::uint32_t rc = signer->update(der)) return rc;
    if (std::uint32_t rc = signer->final_sign(Buffer{}, value)) return rc;
    return signature.set_buffer(value, 0);
}

// Verifies the signature under alg with key (not null) over the bytes that
// signed_bytes(Buffer&) gives; those are asked for only once the key took the
// algorithm. With inner given, the signed part must name the same algorithm.
template <class SignedBytes>
[[nodiscard]] std::uint32_t verify_over(IAlgPublicKey* key, const AlgorithmIdentifier& alg,
                                        const AlgorithmIdentifier* inner, const Asn1BitString<>& signature,
                                        SignedBytes&& signed_bytes) {
    Buffer oid, params;
    if (std::uint32_t rc = alg_parts(alg, &oid, &params)) return rc;
    if (inner && !same_algorithm(*inner, alg))
        return VeskReportError(E_ALG_SIGNATURE_VERIFICATION_ERROR, "Inner and outer signature algorithms differ");
    Ref<IAlgSign> verifier;
    if (std::uint32_t rc = key->verify(oid, params, verifier.put())) return rc;
    Buffer tbs;
    if (std::uint32_t rc = signed_bytes(tbs)) return rc;
    if (std::uint32_t rc = verifier->update(tbs)) return rc;
    Buffer value, unused;
    if (std::uint32_t rc = asn1_bitstring_get_value(signature, &value)) return rc;
    return verifier->final_verify(value, unused);
}

// The public key of the certificate that issued an object.
[[nodiscard]] inline std::uint32_t issuer_key(ICertCertificate* issuer, const char* missing, Ref<IAlgPublicKey>& key) {
    if (!issuer) return VeskReportError(E_INVALID_PARAMETER, "%s", missing);
    return issuer->get_public_key(key.put());
}

// 0 while t lies in [notBefore, notAfter] of obj (both ends valid), else
// 5019 before and 5020 after.
template <class Obj>
[[nodiscard]] std::uint32_t check_validity_of(Obj& obj, const TTime* t) {
    if (!t) return VeskReportError(E_INVALID_PARAMETER, "No time");
    Ref<ICertUTCTime> nb, na;
    if (std::uint32_t rc = obj.get_not_before(nb.put())) return rc;
    if (std::uint32_t rc = obj.get_not_after(na.put())) return rc;
    TTime before{}, after{};
    if (std::uint32_t rc = nb->get_time(before)) return rc;
    if (std::uint32_t rc = na->get_time(after)) return rc;
    if (VeskCompareTime(*t, before) < 0) return VeskReportError(E_CERT_NOT_YET_VALID, "Cert is not yet valid");
    if (VeskCompareTime(after, *t) < 0) return VeskReportError(E_CERT_EXPIRED, "Cert is expired");
    return 0;
}

// The hash of data, from a fresh start.
[[nodiscard]] inline std::uint32_t hash_bytes(IAlgHash* hash, const Buffer& data, Buffer& out) {
    if (std::uint32_t rc = hash->init()) return rc;
    if (std::uint32_t rc = hash->update(data)) return rc;
    return hash->final(out);
}

// The key object of a SubjectPublicKeyInfo, made once and kept in cache
// until the key info changes.
[[nodiscard]] inline std::uint32_t public_key_of(const SubjectPublicKeyInfo& spki, sComMember<IAlgPublicKey>& cache,
                                                 IAlgPublicKey** out) {
    if (!cache) {
        Buffer oid, params, bits;
        if (std::uint32_t rc = alg_parts(spki.m_algorithm, &oid, &params)) return rc;
        Ref<IAlgAsymmetric> alg;
        if (std::uint32_t rc = alg_from_id(oid, AlgType::asymmetric, params, alg)) return rc;
        if (std::uint32_t rc = asn1_bitstring_get_value(spki.m_subjectPublicKey, &bits)) return rc;
        sComMember<IAlgPublicKey> key;
        if (std::uint32_t rc = alg->load_public_key(bits, key.put())) return rc;
        cache = std::move(key);
    }
    cache->add_ref();
    *out = cache.get();
    return 0;
}

// Writes key (not null) into a SubjectPublicKeyInfo: its bits, then its
// algorithm's OID and parameters.
[[nodiscard]] inline std::uint32_t store_public_key(IAlgPublicKey* key, SubjectPublicKeyInfo& spki) {
    Ref<IAlgAlgorithm> alg;
    if (std::uint32_t rc = key->get_alg(alg.put())) return rc;
    Buffer data, oid, params;
    if (std::uint32_t rc = key->get_data(data)) return rc;
    if (std::uint32_t rc = alg->get_id(oid)) return rc;
    if (std::uint32_t rc = alg->get_parameters(params)) return rc;
    if (std::uint32_t rc = spki.m_subjectPublicKey.set_buffer(data, 0)) return rc;
    return set_alg(spki.m_algorithm, oid, view(params));
}

// The to-be-signed element of a kept SIGNED encoding, as it stands there.
// The kept bytes decoded whole before, so their first inner element is found
// by its header alone; anything else is left to the full decode.
[[nodiscard]] inline std::uint32_t received_tbs(const Buffer& kept, Buffer& tbs) {
    Asn1DerStream s(kept);
    std::uint32_t tag = 0;
    bool constructed = false;
    std::uint64_t outer = 0, inner = 0;
    if (s.read_tag(&tag, &constructed) == 0 && tag == 16 && constructed && s.read_length(&outer) == 0 &&
        outer == s.remaining()) {
        const std::uint64_t start = kept.size - s.remaining();
        if (s.read_tag(&tag, &constructed) == 0 && s.read_length(&inner) == 0 && inner <= s.remaining()) {
            const std::uint64_t end = kept.size - s.remaining() + inner;
            return tbs.assign(kept.data + start, end - start) ? x509_detail::no_memory() : 0;
        }
    }
    SignedBlob blob;
    if (std::uint32_t rc = x509_detail::decode_der(blob, kept)) return rc;
    return blob.m_tobesigned.get_buffer(&tbs);
}

// The encoding of an object that keeps the element it was decoded from:
// while unchanged the kept bytes, else whole encoded anew, which is then kept
// (and mark cleared).
[[nodiscard]] inline std::uint32_t encode_kept(IAsn1Type& whole, bool changed, Buffer& kept, std::uint32_t& mark,
                                               Buffer& out) {
    if (changed) {
        Buffer der;
        if (std::uint32_t rc = x509_detail::encode_der(whole, der)) return rc;
        kept = std::move(der);
        mark = 0;
    }
    return x509_detail::out_buffer(view(kept), out);
}

// The loaders: a new object from make() with der decoded into it (none or
// empty: an empty object to build); released on a decoding error, whose code
// is returned.
template <class Iface, class Make>
[[nodiscard]] std::uint32_t load_object(const Buffer* der, Iface** out, Make make) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    auto* obj = make();
    if (!obj) return x509_detail::no_memory();
    if (der && der->size) {
        if (std::uint32_t rc = obj->decode(*der)) {
            obj->release();
            return rc;
        }
    }
    *out = obj;
    return 0;
}

} // namespace vesk::x509obj_detail
