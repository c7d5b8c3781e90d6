#pragma once
// The security-mechanism registry: one factory per mechanism identifier,
// entered while the library loads. Callers make a new mechanism object with
// VeskMechanismFromId and query it for the sub-interface they need
// (a session or a message mechanism).
#include <cstdint>
#include <new>

#include "core/asn1/oid.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/strings.h"

namespace vesk {

// The common face of every mechanism (core/security/session_mechanism.h).
class ISecMechanism;

// The code of a lookup whose identifier has no factory ("Mechanism %s not
// found"; no row in the error table).
inline constexpr std::uint32_t kMechanismNotFound = 102;

// A mechanism factory. The registry keeps a plain pointer: a factory lives
// as long as the library.
class MechanismFactory {
public:
    // A new mechanism with one reference; on failure *out is null.
    virtual std::uint32_t create(ISecMechanism** out) = 0;

protected:
    ~MechanismFactory() = default;
};

// The factory of a mechanism class T (default-constructible, one reference
// at construction, derived from ISecMechanism).
template <class T>
class VeskBuiltinMechanism final : public MechanismFactory {
public:
    std::uint32_t create(ISecMechanism** out) override {
        T* t = new (std::nothrow) T;
        *out = t;
        return t ? 0 : 511; // out of memory is a failure, not an empty success
    }
};

// Enters the factory under the identifier's contents, replacing an earlier
// entry. 500 for a null factory, 511 when memory runs out.
[[nodiscard]] VESK_EXPORT std::uint32_t mechanism_register(const ObjectIdentifierConst& oid, MechanismFactory* factory);

// Enters the five built-in mechanisms (mutual and client authentication,
// TLS in mutual mode, PKCS#7 and S/MIME messages), once.
VESK_EXPORT void register_builtin_mechanisms();

} // namespace vesk

extern "C" {

// A new mechanism for the identifier's DER contents, with one reference.
// 102 "Mechanism <dotted OID> not found" when none is registered (*out is
// then untouched); otherwise the factory's result.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskMechanismFromId(const vesk::Buffer& oid, vesk::ISecMechanism** out);

} // extern "C"
