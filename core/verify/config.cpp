/*
 * Implements ICertConfig on top of the registry wrapper vyx::config_object and keeps no settings
 * in memory. The scalar getters pass through get_bool, get_number or get_text into
 * read_or_default, which turns a missing or bad value into the default; the scalar setters end in
 * set_value, which may create the key. The two list settings live in subkeys and are replaced as a
 * whole: the old subkey is deleted, then numbered entries are written. Exceptions from the
 * registry work are caught here and come back as a default or as E_REGISTRY_ERROR.
 */
#include "core/verify/config.h"

#include <exception>
#include <new>
#include <string>
#include <strings.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/config_object.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

constexpr const char* kVerificationKey = "Qorvel\\Vesk\\Config\\Verification";
constexpr const char* kConfigKey = "Qorvel\\Vesk\\Config";
constexpr const char* kProvidersSubkey = "RevocationProviders";
constexpr const char* kRepositorySubkey = "Repository";

// Only case is ignored: "TRUE" counts as true, while "1", "yes" and an empty string count as
// false.
bool is_true(const std::string& text) { return strcasecmp(text.c_str(), "true") == 0; }

// The value's data as the registry type asked for; anything else is a
// configuration error, as is a value that cannot be read.
std::string read_string(vyx::config_object& key, const std::string& name) {
    auto a = key.get_attribute(name);
    // Both string kinds pass. A DWORD throws, which read_or_default turns into the default and the
    // list getters into a failed call.
    if (a->type() != vyx::CfgTypeString && a->type() != vyx::CfgTypeExpandString)
        throw vyx::config_error(vyx::CfgWrongType, "Type error", name);
    return a->get_string();
}

// A number stored as text, such as "30", is a type error here and is not converted.
std::uint32_t read_dword(vyx::config_object& key, const std::string& name) {
    auto a = key.get_attribute(name);
    if (a->type() != vyx::CfgTypeDword) throw vyx::config_error(vyx::CfgWrongType, "Type error", name);
    return a->get_dword();
}

// One value of the Verification key, or the default: an absent value
// silently, a configuration error with a warning line.
template <class T, class Read>
T read_or_default(const char* name, T fallback, Read read) {
    // The open is inside the try block too, so a key that fails to open gives the default and the
    // warning line.
    try {
        vyx::config_object key;
        key.open(kVerificationKey, 0);
        // Tested before the read, so that normal absence does not reach the catch block and its
        // warning.
        if (!key.has_attribute(name)) return fallback;
        return read(key, name);
    } catch (const std::exception&) {
        VESK_TRACE(TRC_WARNING, "VESK: Failed to get %s\\%s - using default value\n", kVerificationKey, name);
        return fallback;
    }
}

// A value of the wrong type and a value with unexpected text differ: with a fallback of true, a
// DWORD under this name gives 1 through the type error, but the text "no" is read successfully and
// gives 0.
std::uint32_t get_bool(const char* name, bool fallback, std::int32_t* value) {
    if (!value) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *value = read_or_default(name, fallback,
                             [](vyx::config_object& k, const char* n) { return is_true(read_string(k, n)); })
                 ? 1
                 : 0;
    return 0;
}

// -1 stands for "no usable value". A stored DWORD of 0xFFFFFFFF also casts to -1, so a caller
// cannot tell the two apart.
std::uint32_t get_number(const char* name, std::int32_t* value) {
    if (!value) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *value = read_or_default(name, std::int32_t{-1}, [](vyx::config_object& k, const char* n) {
        return static_cast<std::int32_t>(read_dword(k, n));
    });
    return 0;
}

// The fallback is an empty string, so an absent value gives an allocated "" and not null. Null is
// left in *value only when the copy fails, together with E_NO_MEMORY.
std::uint32_t get_text(const char* name, char** value) {
    if (!value) return VeskReportError(E_INVALID_PARAMETER, "No output");
    const std::string text = read_or_default(name, std::string(), read_string);
    *value = VeskStringDup(text.c_str());
    return *value ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

// The attribute already carries its name; the separate name argument serves only the error text.
std::uint32_t set_value(const char* name, const vyx::config_attribute& value) {
    try {
        vyx::config_object key;
        key.open(kVerificationKey, vyx::CfgFlagWrite | vyx::CfgFlagCreate);
        key.set_attribute(value);
        return 0;
    } catch (const std::exception&) {
        const std::string text = std::string("Failed to set ") + kVerificationKey + "\\" + name;
        VESK_TRACE(TRC_ERROR, "VESK: %s\n", text.c_str());
        // Passed as an argument to "%s", so that a percent sign in the text is not taken as a
        // format directive.
        return VeskReportError(E_REGISTRY_ERROR, "%s", text.c_str());
    }
}

// Stored as text because get_bool refuses a DWORD. Any nonzero input becomes "true", so setting 5
// reads back as 1.
std::uint32_t set_bool(const char* name, std::int32_t value) {
    return set_value(name, vyx::config_attribute::from_string(name, value ? "true" : "false"));
}

// Negative numbers survive the round trip: -1 is stored as 0xFFFFFFFF, and get_number casts it
// back to -1.
std::uint32_t set_number(const char* name, std::int32_t value) {
    return set_value(name, vyx::config_attribute::from_dword(name, static_cast<std::uint32_t>(value)));
}

// Null does not remove the value but stores an empty string; get_text then answers "" just as it
// does for an absent value.
std::uint32_t set_text(const char* name, const char* value) {
    return set_value(name, vyx::config_attribute::from_string(name, value ? value : ""));
}

// The pointer is tested before its first character, so a null string and an empty one both count
// as having no text.
bool has_text(const LibString& s) { return s && *s.get(); }

// Has no data members of its own, so two accessors work on the same stored settings. A getter and
// its setter must use the same value name and matching helpers (get_bool with set_bool, and so
// on), or a stored setting would not be read back.
class CCertConfig final : public ICertConfig, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertConfig>(this, id, out);
    }

    std::uint32_t get_skip_revocation_check_trusted(std::int32_t* v) override {
        return get_bool("SkipRevocationCheckTrusted", false, v);
    }
    std::uint32_t set_skip_revocation_check_trusted(std::int32_t v) override {
        return set_bool("SkipRevocationCheckTrusted", v);
    }
    // Absent means on, as the CRL checker reads it.
    std::uint32_t get_use_delta_crls(std::int32_t* v) override { return get_bool("UseDeltaCRLs", true, v); }
    std::uint32_t set_use_delta_crls(std::int32_t v) override { return set_bool("UseDeltaCRLs", v); }
    // On by default: it takes a readable string other than "true" to turn this off.
    std::uint32_t get_use_cdp(std::int32_t* v) override { return get_bool("UseCDP", true, v); }
    std::uint32_t set_use_cdp(std::int32_t v) override { return set_bool("UseCDP", v); }
    // Answers -1 when no age is stored, so callers must handle that before using the number.
    std::uint32_t get_max_crl_entry_age(std::int32_t* v) override { return get_number("MaxCRLEntryAge", v); }
    std::uint32_t set_max_crl_entry_age(std::int32_t v) override { return set_number("MaxCRLEntryAge", v); }
    std::uint32_t get_max_delta_crl_entry_age(std::int32_t* v) override {
        return get_number("MaxDeltaCRLEntryAge", v);
    }
    std::uint32_t set_max_delta_crl_entry_age(std::int32_t v) override {
        return set_number("MaxDeltaCRLEntryAge", v);
    }
    std::uint32_t get_sign_ocsp_requests(std::int32_t* v) override { return get_bool("SignOCSPRequests", false, v); }
    std::uint32_t set_sign_ocsp_requests(std::int32_t v) override { return set_bool("SignOCSPRequests", v); }
    std::uint32_t get_preferred_ocsp_server(char** v) override { return get_text("PreferredOCSPServer", v); }
    std::uint32_t set_preferred_ocsp_server(const char* v) override { return set_text("PreferredOCSPServer", v); }
    std::uint32_t get_backup_ocsp_server(char** v) override { return get_text("BackupOCSPServer", v); }
    std::uint32_t set_backup_ocsp_server(const char* v) override { return set_text("BackupOCSPServer", v); }
    std::uint32_t get_use_aia(std::int32_t* v) override { return get_bool("UseAIA", true, v); }
    std::uint32_t set_use_aia(std::int32_t v) override { return set_bool("UseAIA", v); }
    std::uint32_t get_use_service_locator(std::int32_t* v) override {
        return get_bool("UseServiceLocator", false, v);
    }
    std::uint32_t set_use_service_locator(std::int32_t v) override { return set_bool("UseServiceLocator", v); }
    std::uint32_t get_check_ocsp_certificates(std::int32_t* v) override {
        return get_bool("CheckOCSPCertificates", true, v);
    }
    std::uint32_t set_check_ocsp_certificates(std::int32_t v) override {
        return set_bool("CheckOCSPCertificates", v);
    }
    std::uint32_t get_require_ocsp_signing_purpose(std::int32_t* v) override {
        return get_bool("RequireOCSPSigningPurpose", true, v);
    }
    std::uint32_t set_require_ocsp_signing_purpose(std::int32_t v) override {
        return set_bool("RequireOCSPSigningPurpose", v);
    }
    std::uint32_t get_max_ocsp_entry_age(std::int32_t* v) override { return get_number("MaxOCSPEntryAge", v); }
    std::uint32_t set_max_ocsp_entry_age(std::int32_t v) override { return set_number("MaxOCSPEntryAge", v); }

    // There is no default here, unlike in the scalar getters: a value that is not a string fails
    // the whole call. Strings appended before the failure stay in the caller's list.
    std::uint32_t get_revocation_providers(StringList& providers) override {
        try {
            vyx::config_object key;
            key.open(kVerificationKey, 0);
            auto sub = key.open_child(kProvidersSubkey, 0);
            // The iterator yields value names. A name serves only to fetch its data and is then
            // dropped.
            for (auto it = sub->attributes_begin(); it != sub->attributes_end(); ++it) {
                LibString copy(VeskStringDup(read_string(*sub, *it).c_str()));
                // Thrown so that a failed copy ends in the catch block below and is reported like
                // a registry failure.
                if (!copy) throw std::bad_alloc();
                providers.push_back(std::move(copy));
            }
            return 0;
        } catch (const std::exception&) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to get revocation providers\n");
            return VeskReportError(E_REGISTRY_ERROR, "Failed to get revocation providers");
        }
    }

    // The stand-in registry commits each write on its own: a reader that
    // comes in between sees the subkey empty or partly written.
    std::uint32_t set_revocation_providers(const StringList& providers) override {
        try {
            vyx::config_object key;
            key.open(kVerificationKey, vyx::CfgFlagWrite | vyx::CfgFlagCreate);
            // Deleting first removes entries beyond the new length: going from three providers to
            // one must not leave "1" and "2" behind.
            delete_ignoring_failure(key, kProvidersSubkey);
            auto sub = key.child(kProvidersSubkey);
            for (std::size_t i = 0; i < providers.size(); ++i)
                sub->set_attribute(vyx::config_attribute::from_string(std::to_string(i), providers[i].c_str()));
            return 0;
        } catch (const std::exception&) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to set revocation providers\n");
            return VeskReportError(E_REGISTRY_ERROR, "Failed to set revocation providers");
        }
    }

    std::uint32_t get_repositories(RepositoryList& repositories) override {
        try {
            vyx::config_object key;
            key.open(std::string(kConfigKey) + "\\" + kRepositorySubkey, 0);
            for (auto it = key.children_begin(); it != key.children_end(); ++it) {
                auto sub = key.open_child(*it, 0);
                // Filled completely before it is appended, so a failing subkey adds no partial
                // entry; entries from earlier subkeys stay in the caller's list.
                RepositoryEntry entry;
                const std::string name = optional_string(*sub, "Name", "");
                // The one field read without a fallback: an address of the wrong type fails the
                // whole call, not just this repository.
                const std::string address = read_string(*sub, "Address");
                const std::string type = optional_string(*sub, "Type", "");
                // Compared as the provider manager compares it.
                entry.Preferred = is_true(optional_string(*sub, "Preferred", "false")) ? 1 : 0;
                if (!name.empty()) entry.Name.reset(dup(name));
                entry.Address.reset(dup(address));
                if (!type.empty()) entry.Type.reset(dup(type));
                repositories.push_back(std::move(entry));
            }
            return 0;
        } catch (const std::exception&) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to get directries\n");
            return VeskReportError(E_REGISTRY_ERROR, "Failed to get directories");
        }
    }

    // Every entry is checked before the old subkeys go. The stand-in registry
    // commits each write on its own (see set_revocation_providers).
    std::uint32_t set_repositories(const RepositoryList& repositories) override {
        for (const auto& r : repositories) {
            // Null and empty addresses are both refused, and at this point the registry has not
            // been opened yet.
            if (!has_text(r.Address))
                return VeskReportError(E_REGISTRY_ERROR, "Failed to set directories - Missing address");
        }
        try {
            vyx::config_object key;
            key.open(kConfigKey, vyx::CfgFlagWrite | vyx::CfgFlagCreate);
            delete_ignoring_failure(key, kRepositorySubkey);
            auto list = key.child(kRepositorySubkey);
            for (std::size_t i = 0; i < repositories.size(); ++i) {
                const RepositoryEntry& r = repositories[i];
                auto sub = list->child(std::to_string(i));
                // Name and Type are left out when they have no text; get_repositories turns their
                // absence back into null.
                if (has_text(r.Name)) sub->set_attribute(vyx::config_attribute::from_string("Name", r.Name.get()));
                sub->set_attribute(vyx::config_attribute::from_string("Address", r.Address.get()));
                if (has_text(r.Type)) sub->set_attribute(vyx::config_attribute::from_string("Type", r.Type.get()));
                sub->set_attribute(vyx::config_attribute::from_string("Preferred", r.Preferred ? "true" : "false"));
            }
            return 0;
        } catch (const std::exception&) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to set directories\n");
            return VeskReportError(E_REGISTRY_ERROR, "Failed to set directories");
        }
    }

private:
    // Private, so that outside code can neither put the object on the stack nor delete it
    // directly; its lifetime is left to the reference count.
    ~CCertConfig() override = default;

    // Only config_error is swallowed. Any other exception travels on to the setter's own catch
    // block and makes the call fail.
    static void delete_ignoring_failure(vyx::config_object& key, const char* name) {
        try {
            key.delete_object(name);
        } catch (const vyx::config_error&) {
        }
    }
    // Only absence selects the fallback; a value that exists with a non-string type still throws.
    static std::string optional_string(vyx::config_object& key, const char* name, const char* fallback) {
        return key.has_attribute(name) ? read_string(key, name) : std::string(fallback);
    }
    // Throws instead of returning null, because a null Name or Type would look like an absent one.
    // The caller owns the result and hands it to a LibString at once.
    static char* dup(const std::string& s) {
        char* p = VeskStringDup(s.c_str());
        if (!p) throw std::bad_alloc();
        return p;
    }
};

} // namespace

} // namespace vesk

extern "C" std::uint32_t VeskGetCertConfig(void*, vesk::ICertConfig** out) {
    if (!out) return VeskReportError(vesk::E_INVALID_PARAMETER, "No output");
    // The nothrow form turns a failed allocation into a return code, so no bad_alloc leaves this C
    // entry point. *out is written only on success.
    auto* c = new (std::nothrow) vesk::CCertConfig();
    if (!c) return VeskReportError(vesk::E_NO_MEMORY, "Out of memory");
    *out = c;
    return 0;
}
