#pragma once
// The system's NSS library, loaded for the registration of one program, and
// NSS opened on one profile.
//
// Which file is loaded: the machine-hive value "NssLibrary" under
// Software\Qorvel\Vesk when it is set (an absolute path; anything else is
// refused), else the first of the usual system locations that exists. Only
// the machine hive is read, as for every other library the suite loads;
// tests point the value at a missing file to see NSS fail to load.
#include <cstdint>
#include <memory>
#include <string>

namespace vesk::pkcs11_install {

// The NSS module handle; only ever passed back to NSS.
struct NssModule;

// The five functions, with their types as NSS documents them (SECStatus is
// an int-sized enumeration: 0 success).
using NssStatus = int;
struct NssFunctions {
    NssStatus (*initialize)(const char* config_dir, const char* cert_prefix, const char* key_prefix,
                            const char* secmod_name, std::uint32_t flags) = nullptr;
    NssStatus (*shutdown)() = nullptr;
    NssModule* (*find_module)(const char* name) = nullptr;
    NssStatus (*add_new_module)(const char* module_name, const char* library_path,
                                unsigned long default_mechanism_flags,
                                unsigned long cipher_enable_flags) = nullptr;
    void (*destroy_module)(NssModule* module) = nullptr;
};

// The library file to load; empty when there is none (or the setting is
// refused).
std::string nss_library_path();

class NssLibrary {
public:
    NssLibrary() = default;
    NssLibrary(const NssLibrary&) = delete;
    NssLibrary& operator=(const NssLibrary&) = delete;

    // Loads the library and looks the five functions up. Records 6602
    // ("Failed to load nss3.dll", "Failed to use nss3.dll") on failure.
    [[nodiscard]] std::uint32_t load();
    // Unloads the library (also when the object goes away).
    void unload();

    const NssFunctions& functions() const { return fns_; }

    // Set when NSS could not be shut down after a profile: NSS then stays
    // open on that profile, and opening the next one would silently reuse it.
    bool stuck() const { return stuck_; }
    void set_stuck() { stuck_ = true; }

private:
    struct Closer {
        void operator()(void* handle) const noexcept;
    };
    std::unique_ptr<void, Closer> handle_;
    NssFunctions fns_;
    bool stuck_ = false;
};

// NSS opened on one profile's databases; shut down by close() or, at the
// latest, when the object goes away.
class NssSession {
public:
    explicit NssSession(NssLibrary& nss) : nss_(nss) {}
    ~NssSession();
    NssSession(const NssSession&) = delete;
    NssSession& operator=(const NssSession&) = delete;

    // Opens "sql:<profile>" with no certificate or key database prefix,
    // module database "secmod.db", flags 0x20. Records 6602
    // ("Failed to init nss3.dll") on failure.
    [[nodiscard]] std::uint32_t open(const std::string& profile);
    // Records 6602 ("Failed to shutdown nss3.dll") on failure.
    [[nodiscard]] std::uint32_t close();

private:
    NssLibrary& nss_;
    bool open_ = false;
};

} // namespace vesk::pkcs11_install
