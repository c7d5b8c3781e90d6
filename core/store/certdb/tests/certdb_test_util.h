#pragma once
// Helpers of the database and store tests: stores made as the installation
// would, registry values read back raw, and the index texts of key lists.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/database.h"

namespace vesk::certdb_test {

using namespace vyx;

// Makes the store key (what installation does for every store but the cache).
inline void make_store(const char* name, bool current_layout = true) {
    CfgKey k = nullptr;
    ASSERT_EQ(CfgOpenKey(&k, "Qorvel", "Vesk", name, CfgFlagWrite | CfgFlagCreate), CfgOk);
    CfgKeyPtr hold(k);
    std::uint32_t v = kIndexVersion;
    if (current_layout) ASSERT_EQ(CfgSetValue(k, "IndexVersion", CfgTypeDword, 0, 0, &v, 4), CfgOk);
}

// The key Software\Qorvel\Vesk\<path>, or null.
inline CfgKeyPtr key_of(const std::string& path, std::uint32_t flags = 0) {
    CfgKey k = nullptr;
    if (CfgOpenKey(&k, "Qorvel", "Vesk", path.c_str(), flags)) return nullptr;
    return CfgKeyPtr(k);
}

// The size of a value (-1 when it is missing).
inline long value_size(const std::string& path, const char* name) {
    CfgKeyPtr k = key_of(path);
    std::uint32_t type = 0, size = 0;
    if (!k || CfgQueryValue(k.get(), name, &type, nullptr, &size)) return -1;
    return long(size);
}

inline std::string value_text(const std::string& path, const char* name) {
    CfgKeyPtr k = key_of(path);
    if (!k) return "<no key>";
    std::uint32_t type = 0, size = 0;
    if (CfgQueryValue(k.get(), name, &type, nullptr, &size)) return "<no value>";
    std::string s(size + 1, '\0');
    std::uint32_t n = size + 1;
    if (CfgQueryValue(k.get(), name, &type, s.data(), &n)) return "<no value>";
    s.resize(std::strlen(s.c_str()));
    return s;
}

inline std::uint32_t dword_of(const std::string& path, const char* name, std::uint32_t missing = 0xDEADBEEF) {
    CfgKeyPtr k = key_of(path);
    std::uint32_t v = 0, n = 4;
    if (!k || CfgGetValue(k.get(), name, CfgTypeDword, 0, &v, &n)) return missing;
    return v;
}

inline void set_dword(const std::string& path, const char* name, std::uint32_t v) {
    CfgKeyPtr k = key_of(path, CfgFlagWrite);
    ASSERT_TRUE(k);
    ASSERT_EQ(CfgSetValue(k.get(), name, CfgTypeDword, 0, 0, &v, 4), CfgOk);
}

inline void remove_value(const std::string& path, const char* name) {
    CfgKeyPtr k = key_of(path, CfgFlagWrite);
    ASSERT_TRUE(k);
    ASSERT_EQ(CfgSetValue(k.get(), name, 0, 0, 0, nullptr, 0), CfgOk);
}

// "kind:text" per key, in order.
inline std::vector<std::string> key_texts(const IndexKeyList& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
        std::string t;
        EXPECT_EQ(CIndex::ValueToText(k.value.get(), &t), 0u);
        out.push_back(std::to_string(k.kind) + ":" + t);
    }
    return out;
}

// Every id filed under a keyed value has its entry, and every entry is
// filed under its SearchType: the store is whole.
inline void expect_consistent(const char* store) {
    CStore db;
    ASSERT_EQ(db.Open(store), 0u);
    CIdList entries;
    ASSERT_EQ(db.ListIds(entries), 0u);
    CfgKeyPtr index = key_of(std::string(store) + "\\Index");
    if (!index) {
        EXPECT_EQ(entries.count(), 0u);
        return;
    }
    CIdList typed;
    for (const char* kind : {"SearchType", "SubjectName", "IssuerName", "Serial", "Tag", "Address"}) {
        CfgKeyPtr sub = key_of(std::string(store) + "\\Index\\" + kind);
        if (!sub) continue;
        std::uint64_t cursor = 0x80000000u;
        char name[16384];
        std::uint32_t type = 0;
        for (;;) {
            std::uint32_t len = sizeof name;
            if (CfgEnumKey(sub.get(), &cursor, name, &type, &len) != CfgOk) break;
            CIdList ids;
            ASSERT_EQ(ids.from_string(value_text(std::string(store) + "\\Index\\" + kind, name)), 0u);
            for (std::uint32_t id : ids.ids()) {
                EXPECT_TRUE(entries.contains(id)) << kind << " " << name << " files missing entry " << id;
                if (std::string(kind) == "SearchType") (void)typed.add(id);
            }
        }
    }
    EXPECT_EQ(typed.ids(), entries.ids()) << "entries without index";
}

} // namespace vesk::certdb_test
