#pragma once
// The verification settings accessor. The settings live in the machine part
// of the registry under Qorvel\Vesk\Config\Verification (values and the
// RevocationProviders subkey) and Qorvel\Vesk\Config\Repository (one subkey
// per certificate repository). Every operation opens the registry anew; the
// verification code itself reads the values it needs where it is set up, so
// a change made here takes effect with the next verification object.
#include <cstdint>
#include <vector>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

namespace vesk {

// Library strings, one per element.
using StringList = std::vector<LibString>;

// One configured certificate repository.
struct RepositoryEntry {
    LibString Name;          // null when absent or empty
    LibString Address;       // the repository's URL
    LibString Type;          // null when absent or empty
    std::int32_t Preferred = 0;
};
using RepositoryList = std::vector<RepositoryEntry>;

// Boolean getters answer 1 or 0, string getters a copy (VeskStringFree).
// A getter never fails: whatever goes wrong gives the default and a warning
// trace line. Setters write the value (booleans as "true"/"false", numbers as
// DWORD) or fail with 506.
class ICertConfig : public IBase {
public:
    static constexpr IID iid = make_guid("024B6326-DA6E-4EB5-B8A1-AFFAD55C9C0F");
    [[nodiscard]] virtual std::uint32_t get_skip_revocation_check_trusted(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_skip_revocation_check_trusted(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_use_delta_crls(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_use_delta_crls(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_use_cdp(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_use_cdp(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_max_crl_entry_age(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_max_crl_entry_age(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_max_delta_crl_entry_age(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_max_delta_crl_entry_age(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_sign_ocsp_requests(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_sign_ocsp_requests(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_preferred_ocsp_server(char** value) = 0;
    [[nodiscard]] virtual std::uint32_t set_preferred_ocsp_server(const char* value) = 0;
    [[nodiscard]] virtual std::uint32_t get_backup_ocsp_server(char** value) = 0;
    [[nodiscard]] virtual std::uint32_t set_backup_ocsp_server(const char* value) = 0;
    [[nodiscard]] virtual std::uint32_t get_use_aia(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_use_aia(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_use_service_locator(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_use_service_locator(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_check_ocsp_certificates(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_check_ocsp_certificates(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_require_ocsp_signing_purpose(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_require_ocsp_signing_purpose(std::int32_t value) = 0;
    [[nodiscard]] virtual std::uint32_t get_max_ocsp_entry_age(std::int32_t* value) = 0;
    [[nodiscard]] virtual std::uint32_t set_max_ocsp_entry_age(std::int32_t value) = 0;
    // Appends the RevocationProviders values (nothing is removed first).
    [[nodiscard]] virtual std::uint32_t get_revocation_providers(StringList& providers) = 0;
    // Replaces RevocationProviders by values "0", "1", ... in list order.
    [[nodiscard]] virtual std::uint32_t set_revocation_providers(const StringList& providers) = 0;
    // Appends one entry per Repository subkey.
    [[nodiscard]] virtual std::uint32_t get_repositories(RepositoryList& repositories) = 0;
    // Replaces the Repository subkeys; an entry without an address fails
    // before anything is changed.
    [[nodiscard]] virtual std::uint32_t set_repositories(const RepositoryList& repositories) = 0;

protected:
    ~ICertConfig() = default;
};

} // namespace vesk

extern "C" {
// A new accessor with one reference in *out; the first argument is ignored.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGetCertConfig(void* reserved, vesk::ICertConfig** out);
}
