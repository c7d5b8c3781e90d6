#pragma once
// What the IDUP tests share: veskgss named in the machine hive, and the
// library's own functions for making names and dropping OID sets.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "core/security/idup/idup.h"

namespace vesk::idup_test {

// Sets Software\Qorvel\Vesk\VESKGSS `Module` (and, when given, the
// suite's InstallDir) in the machine hive of the test's root.
inline void set_module(const std::string& module, const std::string& install_dir = "") {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "VESKGSS", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    ASSERT_EQ(vyx::CfgSetValue(k, "Module", vyx::CfgTypeString, 0, 0, module.c_str(),
                               static_cast<std::uint32_t>(module.size() + 1)),
              vyx::CfgOk);
    if (install_dir.empty()) return;
    vyx::CfgKey v = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&v, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr vk(v);
    ASSERT_EQ(vyx::CfgSetValue(v, "InstallDir", vyx::CfgTypeString, 0, 0, install_dir.c_str(),
                               static_cast<std::uint32_t>(install_dir.size() + 1)),
              vyx::CfgOk);
}

// veskgss's exports, once idup_establish_env loaded it. Looked up in
// veskgss itself: the process may hold another GSS-API library (Kerberos's,
// through libldap) with the same names.
struct Veskgss {
    using ImportFn = std::uint32_t (*)(std::uint32_t*, const gss_buffer_desc*, const gss_OID_desc*, gss_name_t*);
    using ReleaseSetFn = std::uint32_t (*)(std::uint32_t*, gss_OID_set*);
    using ReleaseOidFn = std::uint32_t (*)(std::uint32_t*, gss_OID*);
    using ReleaseBufferFn = std::uint32_t (*)(std::uint32_t*, gss_buffer_t);
    ImportFn import_name = nullptr;
    ReleaseSetFn release_oid_set = nullptr;
    ReleaseOidFn release_oid = nullptr;
    ReleaseBufferFn release_buffer = nullptr;
    gss_create_empty_oid_set_fn create_oid_set = nullptr;

    static Veskgss open(const char* path) {
        Veskgss s;
        void* h = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(h, nullptr) << "veskgss is not loaded";
        if (!h) return s;
        s.import_name = reinterpret_cast<ImportFn>(::dlsym(h, "gss_import_name"));
        s.release_oid_set = reinterpret_cast<ReleaseSetFn>(::dlsym(h, "gss_release_oid_set"));
        s.release_oid = reinterpret_cast<ReleaseOidFn>(::dlsym(h, "gss_release_oid"));
        s.release_buffer = reinterpret_cast<ReleaseBufferFn>(::dlsym(h, "gss_release_buffer"));
        s.create_oid_set = reinterpret_cast<gss_create_empty_oid_set_fn>(::dlsym(h, "gss_create_empty_oid_set"));
        ::dlclose(h); // the NOLOAD reference only
        return s;
    }

    gss_name_t name(const std::string& bytes, const std::uint8_t* type, std::size_t type_len) const {
        gss_buffer_desc in{bytes.size(), const_cast<char*>(bytes.data())};
        gss_OID_desc oid{static_cast<std::uint32_t>(type_len), const_cast<std::uint8_t*>(type)};
        gss_name_t out = nullptr;
        std::uint32_t minor = 0;
        EXPECT_EQ(import_name(&minor, &in, &oid, &out), 0u);
        return out;
    }
};

} // namespace vesk::idup_test
