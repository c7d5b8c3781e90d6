#pragma once
// Small helpers the signed objects of this folder share; private to it.
#include <cstdint>
#include <cstring>
#include <span>

#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509cert/x509_util.h"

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

// The AlgorithmIdentifier's OID and parameters (contents / raw TLV) as buffers.
[[nodiscard]] inline std::uint32_t alg_parts(const AlgorithmIdentifier& a, Buffer* oid, Buffer* params) {
    if (std::uint32_t rc = a.m_algorithm.get_buffer(oid)) return rc;
    return a.m_parameters.get_buffer(params);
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

} // namespace vesk::x509obj_detail
