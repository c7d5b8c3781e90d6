// Sealing and opening the stored values of registry credential objects.
#include "core/card/credentials/stored_value.h"

#include <string.h>

#include <cerrno>

#include "core/card/credentials/credentials.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "platform/dpapi/dpapi.h"

namespace vesk {

bool stored_value_is_sealed(std::uint32_t type) noexcept {
    return type == kCredSymmetricKey || type == kCredPrivateKey;
}

std::uint32_t seal_stored_value(std::uint32_t type, std::span<const std::uint8_t> plain,
                                std::vector<std::uint8_t>& stored) {
    stored.clear();
    if (!stored_value_is_sealed(type)) {
        // Errors leave this function as codes, so a failed allocation is turned into E_NO_MEMORY
        // here instead of travelling on as an exception.
        try {
            stored.assign(plain.begin(), plain.end());
        } catch (...) {
            return VeskReportError(E_NO_MEMORY, "stored value");
        }
        return 0;
    }
    const std::uint32_t rc = dpapi::protect(dpapi::Scope::machine, plain, stored);
    if (rc == 0) return 0;
    if (rc == EACCES) return VeskReportError(E_ACCESS_DENIED, "Only root may seal a stored key");
    return VeskReportError(E_INTERNAL, "Failed to seal the stored key (%u)", rc);
}

std::uint32_t open_stored_value(std::uint32_t type, std::span<const std::uint8_t> stored, const char* key_name,
                                SecureBuffer& plain) {
    // The bytes decide here, not the type: anything that carries a seal is opened, and the type
    // only chooses whether an unsealed value is worth a warning. An unsealed certificate therefore
    // passes through silently.
    if (!dpapi::is_protected(dpapi::Scope::machine, stored)) {
        if (stored_value_is_sealed(type))
            VESK_TRACE(TRC_WARNING, "VESK: Key of %s is stored in the clear\n", key_name ? key_name : "");
        plain.assign(stored.data(), stored.size());
        return 0;
    }
    const std::uint32_t rc = dpapi::unprotect(dpapi::Scope::machine, stored, plain);
    if (rc == 0) return 0;
    if (rc == EACCES) return VeskReportError(E_ACCESS_DENIED, "Only root may open the stored key of %s", key_name);
    if (rc == EBADMSG) return VeskReportError(E_DATA_ERROR, "The stored key of %s is damaged", key_name);
    return VeskReportError(E_INTERNAL, "Failed to open the stored key of %s (%u)", key_name, rc);
}

bool read_credential_string(vyx::CfgKey key, const char* value, std::size_t max_chars, std::string& out) {
    // One byte more than max_chars leaves room for the terminator: for max_chars 4 the buffer and
    // n are both 5.
    std::vector<char> buf(max_chars + 1, '\0');
    std::uint32_t n = static_cast<std::uint32_t>(buf.size());
    if (vyx::CfgGetValue(key, value, vyx::CfgTypeString, 0, buf.data(), &n) != vyx::CfgOk) return false;
    // strnlen ends at the first NUL or at the end of the buffer, so a value without a terminator
    // is not read past it. out is written only here, so a false return leaves it as the caller had
    // it.
    out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    return true;
}

} // namespace vesk
