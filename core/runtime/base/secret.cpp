// Protected secrets in the machine hive.
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/runtime/base/random.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "platform/dpapi/dpapi.h"

namespace vyx {

namespace {

constexpr char kVendor[] = "Qorvel";
constexpr char kSecretKey[] = "Secret";

// Registry results as this layer reports them: a missing key or value is
// "file not found".
std::uint32_t registry_error(std::uint32_t rc) { return rc == CfgNotFound ? kOsNotFound : rc; }

} // namespace

std::uint32_t OsStoreSecret(const char* name, const void* data, std::uint32_t length) {
    if (!name || (length && !data)) return CfgFailed;
    std::vector<std::uint8_t> blob;
    std::uint32_t rc = vesk::dpapi::protect(vesk::dpapi::Scope::machine,
                                            {static_cast<const std::uint8_t*>(data), length}, blob);
    if (rc != 0) {
        VESK_TRACE(TRC_ERROR, "OsStoreSecret: Failed to protect data\n");
        return rc;
    }
    CfgKey key = nullptr;
    rc = CfgOpenKey(&key, kVendor, nullptr, nullptr, 0);
    if (rc != CfgOk) {
        VESK_TRACE(TRC_ERROR, "OsStoreSecret: Failed to open Qorvel key for reading. Error %d\n", int(rc));
        return 1;
    }
    (void)CfgCloseKey(key, 0);
    rc = CfgOpenKey(&key, kVendor, kSecretKey, nullptr, CfgFlagWrite | CfgFlagCreate);
    if (rc != CfgOk) return rc;
    CfgKeyPtr owned(key);
    return CfgSetValue(key, name, CfgTypeBinary, 0, 0, blob.data(), std::uint32_t(blob.size()));
}

std::uint32_t OsRetrieveSecret(const char* name, void* out, std::uint32_t* length) {
    if (!name || !length || (*length && !out)) return CfgFailed;
    CfgKey key = nullptr;
    std::uint32_t rc = CfgOpenKey(&key, kVendor, kSecretKey, nullptr, 0);
    if (rc != CfgOk) return registry_error(rc);
    CfgKeyPtr owned(key);
    // The value whole, whatever its stored size (within what a blob can be).
    std::uint32_t type = 0, size = 0;
    rc = CfgQueryValue(key, name, &type, nullptr, &size);
    if (rc != CfgOk) return registry_error(rc);
    if (size > vesk::dpapi::kMaxPlain + vesk::dpapi::kOverhead) return std::uint32_t(EBADMSG);
    std::vector<std::uint8_t> blob;
    try {
        blob.resize(size);
    } catch (...) {
        return CfgMoreData;
    }
    rc = CfgQueryValue(key, name, &type, blob.data(), &size);
    if (rc != CfgOk) return registry_error(rc);
    blob.resize(size);

    vesk::SecureBuffer plain;
    rc = vesk::dpapi::unprotect(vesk::dpapi::Scope::machine, blob, plain);
    if (rc != 0) {
        VESK_TRACE(TRC_ERROR, "OsRetrieveSecret: Failed to unprotect data\n");
        return rc;
    }
    if (plain.size() > *length) {
        *length = std::uint32_t(plain.size());
        return kOsMoreData;
    }
    if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
    *length = std::uint32_t(plain.size());
    return 0;
}

} // namespace vyx
