#pragma once
// What the OCSP request and response classes share (private to this folder).
#include <cstdint>

#include "core/cert/x509cert/x509_util.h"
#include "core/runtime/base/errors.h"
#include "core/verify/ocsp.h"
#include "core/verify/ocsp_asn1.h"

namespace vesk::ocsp_detail {

// The digest of data with a fresh start of hash.
[[nodiscard]] std::uint32_t hash_of(IAlgHash* hash, const Buffer& data, Buffer& out);
// The hash of the DER of the certificate's issuer name.
[[nodiscard]] std::uint32_t issuer_name_hash(IAlgHash* hash, ICertCertificate* certificate, Buffer& out);
// The hash of the contents of the certificate's own key data.
[[nodiscard]] std::uint32_t ocsp_key_hash(IAlgHash* hash, ICertCertificate* certificate, Buffer& out);
// The hash of the issuer's subjectPublicKey value (RFC 6960 4.1.1).
[[nodiscard]] std::uint32_t issuer_key_hash(IAlgHash* hash, ICertCertificate* issuer, Buffer& out);
// Fills a CertID: with issuer the key hash of RFC 6960, else ocsp_key_hash.
[[nodiscard]] std::uint32_t fill_cert_id(ocsp_asn1::CertID& id, IAlgHash* hash, ICertCertificate* certificate,
                                         ICertCertificate* issuer);
// 504 for a CertID never set.
[[nodiscard]] std::uint32_t read_cert_id(const ocsp_asn1::CertID& id, Buffer& algorithm, Buffer& parameters,
                                         Buffer& name_hash, Buffer& key_hash, Buffer& serial);

// An optional extension list: 1 when absent and create is 0, else the list
// (made when absent).
template <std::uint32_t Tag>
[[nodiscard]] std::uint32_t extension_slot(Asn1ExplicitTag<Tag, ocsp_asn1::Extensions>& slot,
                                           ICertExtensionList** out, int create) {
    if (!slot.present()) {
        if (!create) return 1;
        if (!slot.make()) return x509_detail::no_memory();
    }
    return slot->query_interface(ICertExtensionList::iid, reinterpret_cast<void**>(out));
}

// An optional version: 1 (0 written when zero_when_absent) when absent.
template <class V>
[[nodiscard]] std::uint32_t read_version(const V& v, std::uint32_t* out, bool zero_when_absent) {
    if (!v.present()) {
        if (zero_when_absent) *out = 0;
        return 1;
    }
    if (v.get_ulong(out)) *out = 0; // more than fits reads as 0
    return 0;
}

// The list_* protocol over a list: a null *iterator starts at the first
// element; each call hands out element i through hand_out(i, out) and moves
// on only when that succeeds; at the end the iterator is released and 2
// returned.
template <class I, class HandOut>
[[nodiscard]] std::uint32_t list_step(std::size_t size, IBase** iterator, I** out, HandOut hand_out) {
    using Wrap = IteratorWrap<std::size_t>;
    if (!iterator || !out) return VeskReportError(E_INVALID_PARAMETER, "No iterator");
    if (!*iterator) {
        auto* w = new (std::nothrow) Wrap(0);
        if (!w) return x509_detail::no_memory();
        *iterator = w;
    }
    Wrap* w = Wrap::from(*iterator);
    if (w->position >= size) {
        std::exchange(*iterator, nullptr)->release();
        return kIteratorEnd;
    }
    if (std::uint32_t rc = hand_out(w->position, out)) return rc;
    ++w->position;
    return 0;
}

// The next element of a list of counted objects, handed out as I.
template <class I, class List>
[[nodiscard]] std::uint32_t list_next(List& list, IBase** iterator, I** out) {
    return list_step(list.size(), iterator, out, [&list](std::size_t i, I** o) -> std::uint32_t {
        auto& e = list[i];
        e.add_ref();
        *o = &e;
        return 0;
    });
}

} // namespace vesk::ocsp_detail
