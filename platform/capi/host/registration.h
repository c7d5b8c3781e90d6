#pragma once
// The provider entries of the machine hive that the host loads by:
// Software\Microsoft\Cryptography\Defaults\Provider\<name> with "Image
// Path" (REG_SZ) and "Type" (REG_DWORD), and the default provider of each
// type under ...\Provider Types\Type <nnn> ("Name"). Writing needs root.
// Results are Windows error codes (0 success, ERROR_ACCESS_DENIED when the
// hive may not be written, ERROR_INVALID_NAME for a name that is not one
// key, ERROR_FILE_NOT_FOUND for an entry that is not there).
#include <string>
#include <vector>

#include "platform/capi/host/crypt.h"

namespace vesk::capi {

struct ProviderEntry {
    std::string name;
    std::string image;
    DWORD type = 0;
};

// Writes (or overwrites) a provider's entry; with `sig_in_file` also
// "SigInFile" = 0, as a module that carries its signature writes. Nothing
// stays written when a step fails.
[[nodiscard]] VESK_CAPI_EXPORT DWORD register_provider(const std::string& name, const std::string& image, DWORD type,
                                                       bool sig_in_file);
// Removes a provider's key; 0 also when it was not there.
[[nodiscard]] VESK_CAPI_EXPORT DWORD unregister_provider(const std::string& name);
// Makes `name` the default provider of its type.
[[nodiscard]] VESK_CAPI_EXPORT DWORD set_default_provider(DWORD type, const std::string& name);
// Every registered provider, by name.
[[nodiscard]] VESK_CAPI_EXPORT DWORD list_providers(std::vector<ProviderEntry>* out);

} // namespace vesk::capi
