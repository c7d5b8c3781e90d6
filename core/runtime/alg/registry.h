#pragma once
// The algorithm registry: plug-ins enter one factory per algorithm under
// (OID contents, kind) and (name, kind) while the library starts; everyone
// else gets a new algorithm object per lookup.
//
//   vesk::Ref<vesk::IAlgHash> sha1;
//   if (auto rc = vesk::alg_from_name("sha1", vesk::AlgType::hash, sha1)) return rc;
//
// Names compare case-sensitively and are unique only together with the kind.
#include <cstdint>

#include "core/asn1/oid.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

extern "C" {

// Enters the factory under (oid, kind) and (name, kind), replacing an entry
// with the same key; the factory is kept without a reference. 0, or 500 for a
// null name or factory.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskAlgRegister(vesk::AlgType kind, const vesk::ObjectIdentifierConst& oid,
                                                        const char* name, vesk::IAlgFactory* factory);

// A new algorithm object from the factory registered under (oid, kind), given
// the parameters; 1000 "Failed to locate algorithm <dotted OID>" when there is
// none; otherwise the factory's result. 500 for a null out, a null name or an
// identifier whose size promises bytes it does not have. *out is null unless
// 0 is returned.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskAlgFromId(const vesk::Buffer& oid, vesk::AlgType kind,
                                                      const vesk::Buffer& parameters, vesk::IAlgAlgorithm** out);
// The same by (name, kind); 1000 with the name.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskAlgFromName(const char* name, vesk::AlgType kind,
                                                        const vesk::Buffer& parameters, vesk::IAlgAlgorithm** out);

// One registration per call, in (OID, kind) order: shorter contents first,
// then bytes, then kind. Start with *iterator null; 0 with the entry's kind,
// name (a library string) and OID contents; at the end the iterator is
// released, *iterator is null and 2 is returned.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskListAlgs(IBase** iterator, vesk::AlgType* kind, char** name,
                                                     vesk::Buffer* oid);

} // extern "C"

namespace vesk {

// VeskAlgFromId for an identifier constant.
[[nodiscard]] VESK_EXPORT std::uint32_t alg_from_oid(const ObjectIdentifierConst& oid, AlgType kind,
                                                     const Buffer& parameters, IAlgAlgorithm** out);

// Typed lookups: the object queried for T. 100 (not recorded) when the
// registered object does not answer T.
template <class T>
[[nodiscard]] std::uint32_t alg_from_name(const char* name, AlgType kind, const Buffer& parameters, Ref<T>& out) {
    Ref<IAlgAlgorithm> alg;
    if (std::uint32_t rc = VeskAlgFromName(name, kind, parameters, alg.put())) return rc;
    return alg->query_interface(T::iid, out.put_void());
}
template <class T>
[[nodiscard]] std::uint32_t alg_from_name(const char* name, AlgType kind, Ref<T>& out) {
    return alg_from_name(name, kind, Buffer{}, out);
}
template <class T>
[[nodiscard]] std::uint32_t alg_from_id(const Buffer& oid, AlgType kind, const Buffer& parameters, Ref<T>& out) {
    Ref<IAlgAlgorithm> alg;
    if (std::uint32_t rc = VeskAlgFromId(oid, kind, parameters, alg.put())) return rc;
    return alg->query_interface(T::iid, out.put_void());
}
template <class T>
[[nodiscard]] std::uint32_t alg_from_oid(const ObjectIdentifierConst& oid, AlgType kind, const Buffer& parameters,
                                         Ref<T>& out) {
    Ref<IAlgAlgorithm> alg;
    if (std::uint32_t rc = alg_from_oid(oid, kind, parameters, alg.put())) return rc;
    return alg->query_interface(T::iid, out.put_void());
}
template <class T>
[[nodiscard]] std::uint32_t alg_from_oid(const ObjectIdentifierConst& oid, AlgType kind, Ref<T>& out) {
    return alg_from_oid(oid, kind, Buffer{}, out);
}

} // namespace vesk
