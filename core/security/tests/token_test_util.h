#pragma once
// What the token protocol tests share: a certificate verifier that trusts
// exactly one certificate, the session mechanisms of both modes (mode 1 and
// mode 2) from the registry, a definite-length DER walker to take tokens
// apart, and typed-value helpers.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/asn1/oid.h"
#include "core/cert/ext/general_name.h"
#include "core/runtime/base/errors.h"
#include "core/security/auth_mech_base.h"
#include "core/security/mechanism_registry.h"
#include "core/verify/status.h"

namespace vesk::token_test {

using Bytes = std::vector<std::uint8_t>;

// Trusts the one certificate whose DER it was given; any other fails with
// 5002 and a status text, as the library's verification would.
class PinnedVerifier final : public ICertVerifier, public sComBase {
public:
    explicit PinnedVerifier(Bytes trusted) : trusted_(std::move(trusted)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertVerifier>(this, id, out);
    }
    std::uint32_t verify(ICertCertificate* cert, const InfoAttrList&, ICertVerificationStatus** status) override {
        ++calls;
        Buffer der;
        const bool trusted = cert && cert->encode(der) == 0 && Bytes(der.begin(), der.end()) == trusted_;
        Ref<ICertVerificationStatusInternal> s;
        if (VeskCreateCertVerificationStatusInternal(s.put()) == 0) {
            (void)s->set_status(trusted ? 0 : 5002);
            (void)s->set_text(trusted ? "trusted" : "not the pinned certificate");
            *status = s.detach();
        }
        return trusted ? 0 : VeskReportError(5002, "%s", "not the pinned certificate");
    }
    int calls = 0;

private:
    ~PinnedVerifier() override = default;
    Bytes trusted_;
};

// A session mechanism of the mode (mutual or client) as the registry makes
// it, or null.
inline Ref<ISecSessionMechanism> make_mech(std::uint32_t mode) {
    const ObjectIdentifierConst& oid = mode == auth::kModeMutual ? oidHtAuth : oidClientAuth;
    Buffer id;
    ISecMechanism* made = nullptr;
    if (id.assign(oid.data, oid.size) || VeskMechanismFromId(id, &made) || !made) return {};
    Ref<ISecMechanism> mech;
    mech.attach(made);
    return mech.query<ISecSessionMechanism>();
}

// A typed value holding an object under its interface.
template <class T>
inline Ref<ISComAny> object_value(T* object) {
    Ref<ISComAny> a;
    if (sComCreateAny(a.put()) || a->set_type(T::iid) || a->write_object(object, T::iid)) return {};
    return a;
}

// The bytes of a byte-string value from get_info.
inline Bytes info_bytes(ISecSessionMechanism* m, const char* name) {
    Ref<ISComAny> v;
    if (m->get_info(name, v.put()) || !v) return {};
    std::uint32_t is = 0, n = 0;
    if (v->is_type(kAnyBytes, &is) || !is || v->read_u32(&n)) return {};
    Bytes b(n);
    if (n && v->read_bytes(b.data(), n)) return {};
    return b;
}

// One DER element of definite length.
struct Tlv {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> contents;
    std::span<const std::uint8_t> whole;
};

// The elements one after the other in the bytes; an element that does not
// fit ends the list.
inline std::vector<Tlv> elements(std::span<const std::uint8_t> b) {
    std::vector<Tlv> out;
    std::size_t i = 0;
    while (i + 2 <= b.size()) {
        const std::size_t start = i;
        const std::uint8_t tag = b[i++];
        std::size_t len = b[i++];
        if (len & 0x80) {
            const std::size_t n = len & 0x7F;
            if (n > 3 || i + n > b.size()) break;
            len = 0;
            for (std::size_t k = 0; k < n; ++k) len = (len << 8) | b[i++];
        }
        if (i + len > b.size()) break;
        out.push_back({tag, b.subspan(i, len), b.subspan(start, i + len - start)});
        i += len;
    }
    return out;
}
inline std::vector<Tlv> children(const Tlv& t) { return elements(t.contents); }
inline std::vector<Tlv> children(std::span<const std::uint8_t> der) {
    auto top = elements(der);
    return top.empty() ? std::vector<Tlv>{} : children(top[0]);
}
inline std::vector<Tlv> elements(const Buffer& b) { return elements({b.data, static_cast<std::size_t>(b.size)}); }
inline std::vector<Tlv> children(const Buffer& b) { return children({b.data, static_cast<std::size_t>(b.size)}); }
inline std::vector<std::uint8_t> tags(const std::vector<Tlv>& v) {
    std::vector<std::uint8_t> t;
    for (const Tlv& e : v) t.push_back(e.tag);
    return t;
}
inline Bytes bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

} // namespace vesk::token_test
