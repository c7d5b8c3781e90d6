#pragma once
// What the directory tests share: finder configuration in the test's own
// machine hive, and raw access to the local directory's registry keys.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/directory/directory.h"
#include "testing/temp_root.h"

namespace vesk::testing {

inline constexpr char kServerFinderClass[] = "{B3E54C85-7C6C-45c6-8053-2765BC0E91F4}";
inline constexpr char kLocalFinderClass[] = "{66D2B31D-2743-4a46-89D0-A22DEF95929A}";

// Opens (creating) Software\Qorvel\Vesk\<path> of the machine hive.
inline vyx::CfgKeyPtr machine_key(const std::string& path) {
    vyx::CfgKey raw = nullptr;
    EXPECT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u)
        << path;
    return vyx::CfgKeyPtr(raw);
}

inline void set_string(vyx::CfgKey key, const char* name, const std::string& value) {
    ASSERT_EQ(vyx::CfgSetValue(key, name, vyx::CfgTypeString, 0, 0, value.c_str(),
                               std::uint32_t(value.size() + 1)),
              0u);
}

// One finder under DSIFinders, in the order of the calls.
inline void add_finder(const std::string& name, const std::string& class_id) {
    auto key = machine_key("DSIFinders\\" + name);
    set_string(key.get(), "Object", class_id);
}

// True when the key below LocalDirectory exists.
inline bool local_key_exists(const std::string& path) {
    vyx::CfgKey raw = nullptr;
    std::string full = "LocalDirectory";
    if (!path.empty()) full += "\\" + path;
    std::uint32_t rc = vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", full.c_str(), 0);
    vyx::CfgKeyPtr k(raw);
    return rc == 0;
}

// Writes a raw attribute value into a local directory key.
inline void put_raw_attribute(const std::string& path, const std::string& name,
                              const std::vector<std::uint8_t>& bytes) {
    auto key = machine_key("LocalDirectory\\" + path);
    ASSERT_EQ(vyx::CfgSetValue(key.get(), name.c_str(), vyx::CfgTypeBinary, 0, 0, bytes.data(),
                               std::uint32_t(bytes.size())),
              0u);
}

inline std::vector<std::uint8_t> raw_attribute(const std::string& path, const std::string& name) {
    auto key = machine_key("LocalDirectory\\" + path);
    std::uint32_t type = 0, size = 0;
    if (vyx::CfgQueryValue(key.get(), name.c_str(), &type, nullptr, &size) != 0) return {};
    std::vector<std::uint8_t> out(size);
    if (size && vyx::CfgQueryValue(key.get(), name.c_str(), &type, out.data(), &size) != 0) return {};
    return out;
}

inline std::string take_string(char* s) {
    std::string out = s ? s : "";
    VeskStringFree(s);
    return out;
}

// Every value of an attribute as text; "<3>" style marker when the call fails.
inline std::vector<std::string> values_of(IDsObject* o, const char* attr, std::uint32_t* rc = nullptr) {
    DsValueList list;
    std::uint32_t r = o->get_attribute_value(attr, list.get());
    if (rc) *rc = r;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list.text(i));
    return out;
}

inline std::uint32_t set_values(IDsObject* o, const char* attr, std::vector<std::string_view> values) {
    DsValueList list;
    EXPECT_EQ(list.assign_texts(values), 0u);
    return o->set_attribute_value(attr, list.get());
}

// Every name a list_objects enumeration gives, in order.
inline std::vector<std::string> children_of(IDsContainer* c) {
    std::vector<std::string> out;
    IBase* it = nullptr;
    for (int guard = 0; guard < 100000; ++guard) {
        char* name = nullptr;
        std::uint32_t rc = c->list_objects(&it, &name);
        if (rc == kIteratorEnd) {
            EXPECT_EQ(it, nullptr);
            break;
        }
        EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
        if (rc) break;
        out.push_back(take_string(name));
    }
    if (it) it->release();
    return out;
}

} // namespace vesk::testing
