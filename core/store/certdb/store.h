#pragma once
// ICertCertificateStore: a named certificate and CRL store over the registry
// database (database.h). Lookups by subject, e-mail address, serial number
// or any index key list; listing and deleting; adding, where an identical
// object is not stored twice, a newer full CRL displaces older CRLs of its
// issuer and scope and a newer delta CRL older deltas on the same base.
//
// The store cannot verify: callers add only certificates and CRLs whose
// signatures they have checked (path validation does), since an added CRL
// displaces the CRLs it claims to supersede.
//
// Every change (an add with the CRLs it displaces, a del) is one registry
// transaction taken under the store's machine-wide named lock, so no process
// sees half of one; lookups and listing take no lock. The lock is never held
// across a call into another process, a card or the network. In-process
// only: the interface has no sCom descriptor.
#include <cstdint>
#include <vector>

#include "core/runtime/info/info_attr.h"
#include "core/store/certdb/index.h"

namespace vesk {

using ObjectRefList = std::vector<Ref<IBase>>;

class ICertCertificateStore : public IBase {
public:
    static constexpr IID iid = make_guid("3D35C64D-840C-4110-9948-75C4C7E66071");
    // The subject text exactly as the name object writes it (case-insensitive).
    [[nodiscard]] virtual std::uint32_t lookup_from_name(const char* name, ObjectRefList& out) = 0;
    // name: "dn" with a name object value, or "email" with a string.
    [[nodiscard]] virtual std::uint32_t lookup_from_name_ex(const InfoAttr& name, ObjectRefList& out) = 0;
    [[nodiscard]] virtual std::uint32_t lookup_from_serial(const Buffer& serial, ObjectRefList& out) = 0;
    // Appends what it finds, oldest first; finding nothing is 0.
    [[nodiscard]] virtual std::uint32_t lookup(const IndexKeyList& keys, ObjectRefList& out) = 0;
    // Empties `out` first; each result carries "addtime".
    [[nodiscard]] virtual std::uint32_t lookup_with_attributes(const IndexKeyList& keys,
                                                               std::vector<RefWithAttrs>& out) = 0;
    // Options: "address" (string, certificates and CRLs), "tag" (string,
    // certificates).
    [[nodiscard]] virtual std::uint32_t add(IBase* object, const InfoAttrList& options) = 0;
    // *iterator null starts a listing; 2 after the last entry (the iterator
    // released and null).
    [[nodiscard]] virtual std::uint32_t list(IBase** iterator, IBase** object) = 0;
    // Deletes the entry `list` returned last on this iterator.
    [[nodiscard]] virtual std::uint32_t del(IBase* iterator) = 0;
    [[nodiscard]] virtual std::uint32_t exists(IBase* object, std::uint32_t* flag) = 0;
    // "version", "icount" (4 bytes, machine order) or "name" (no terminator).
    [[nodiscard]] virtual std::uint32_t get_info(const char* item, Buffer& out) = 0;

protected:
    ~ICertCertificateStore() = default;
};

[[nodiscard]] std::uint32_t open_certificate_store(const char* name, ICertCertificateStore** out);

} // namespace vesk

extern "C" {
// A store object for the name ("CertificateCache", "TrustedCertificates",
// ...) with one reference.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskOpenCertificateStore(const char* name,
                                                                 vesk::ICertCertificateStore** out);
}
