#include "core/runtime/os/registry_config.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "core/runtime/os/paths.h"
#include "core/runtime/os/paths_internal.h"
#include "core/runtime/os/registry_internal.h"
#include "platform/registry/registry.h"

namespace vyx {

namespace reg = vesk::registry;

struct CfgKeyRec {
    reg::Key key;
};

namespace {

struct Hives {
    std::string root; // VESK_ROOT these were computed for
    bool had_root = false;
    uid_t uid = 0;
    std::shared_ptr<const reg::HiveSpec> machine, user;
};

std::mutex g_hives_mutex; // guards hives()

Hives& hives() {
    static Hives* h = new Hives; // used until the very end of the process
    return *h;
}

std::uint32_t fold(std::uint32_t e) {
    switch (e) {
    case reg::kOk: return CfgOk;
    case reg::kNoMoreItems: return CfgNoMoreItems;
    case reg::kMoreData:
    case reg::kOutOfMemory: return CfgMoreData;
    case reg::kAccessDenied: return CfgAccessDenied;
    case reg::kNotFound: return CfgNotFound;
    case reg::kInvalidHandle: return CfgInvalidHandle;
    default: return CfgFailed;
    }
}

std::uint32_t type_code(std::uint32_t reg_type) {
    switch (reg_type) {
    case reg::REG_SZ:
    case reg::REG_MULTI_SZ: return CfgTypeString;
    case reg::REG_EXPAND_SZ: return CfgTypeExpandString;
    case reg::REG_DWORD: return CfgTypeDword;
    default: return CfgTypeBinary;
    }
}

std::uint32_t reg_type(std::uint32_t code, int multi) {
    switch (code) {
    case CfgTypeDword: return reg::REG_DWORD;
    case CfgTypeString: return multi ? reg::REG_MULTI_SZ : reg::REG_SZ;
    case CfgTypeExpandString: return reg::REG_EXPAND_SZ;
    default: return reg::REG_BINARY;
    }
}

} // namespace

namespace {
// The user as this thread saw it first in its current read scope: one
// verification asks for the hives many times, and the scope trusts the
// files as first seen as well.
uid_t scope_uid() {
    thread_local std::uint64_t scope = 0;
    thread_local uid_t uid = 0;
    const std::uint64_t now = reg::current_read_scope();
    if (!now || now != scope) {
        uid = ::getuid();
        scope = now;
    }
    return uid;
}
} // namespace

std::shared_ptr<const reg::HiveSpec> cfg_hive(bool user) {
    // The hives as this thread saw them first in its current read scope,
    // as the user is.
    thread_local std::uint64_t seen_scope = 0;
    thread_local std::shared_ptr<const reg::HiveSpec> seen[2];
    const std::uint64_t now = reg::current_read_scope();
    if (now && now == seen_scope && seen[user]) return seen[user];
    if (now != seen_scope) {
        seen[0].reset();
        seen[1].reset();
        seen_scope = now;
    }
    const uid_t uid = scope_uid();
    std::lock_guard lock(g_hives_mutex);
    Hives& h = hives();
    const char* r = std::getenv("VESK_ROOT");
    bool has = r && *r;
    if (!h.machine || has != h.had_root || (has && h.root != r) || h.uid != uid) {
        h.had_root = has;
        h.root = has ? r : "";
        h.uid = uid;
        auto run = vesk::paths::runtime_path();
        auto machine = std::make_shared<reg::HiveSpec>();
        machine->file = vesk::paths::machine_hive();
        machine->file_mode = 0644;
        machine->dir_mode = 0755;
        machine->machine = true;
        machine->notify = run / "registry-machine.changed";
        auto users = std::make_shared<reg::HiveSpec>();
        users->file = vesk::paths::user_hive();
        users->file_mode = 0600;
        users->dir_mode = 0700;
        users->notify = run / "registry-user.changed";
        h.machine = std::move(machine);
        h.user = std::move(users);
    }
    if (now) seen[user] = user ? h.user : h.machine;
    return user ? h.user : h.machine;
}

// Windows-style expansion: %NAME% of a set variable is replaced, anything
// else is kept as written.
std::string cfg_expand_environment(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%') {
            std::size_t j = text.find('%', i + 1);
            if (j != std::string_view::npos && j > i + 1) {
                std::string name(text.substr(i + 1, j - i - 1));
                if (const char* v = std::getenv(name.c_str())) {
                    out += v;
                    i = j + 1;
                    continue;
                }
                out.append(text.substr(i, j - i));
                i = j;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

namespace {
std::string key_path(const char* vendor, const char* product, const char* path) {
    std::string full = "Software";
    for (const char* part : {vendor, product, path}) {
        if (!part) continue;
        full += '\\';
        full += part;
    }
    return full;
}
} // namespace

std::uint32_t CfgTransaction::begin(const char* vendor, const char* product, const char* path,
                                    std::uint32_t flags) {
    const std::string full = key_path(vendor, product, path);
    if (full.size() > CfgMaxPath) return CfgFailed;
    return fold(txn_.begin(*cfg_hive(flags & CfgFlagUser), full));
}

std::uint32_t CfgTransaction::commit() { return fold(txn_.commit()); }

std::uint32_t CfgOpenKey(CfgKey* out, const char* vendor, const char* product, const char* path,
                         std::uint32_t flags) {
    if (!out) return CfgFailed;
    *out = nullptr;
    const std::string full = key_path(vendor, product, path);
    if (full.size() > CfgMaxPath) return CfgFailed;
    auto rec = std::make_unique<CfgKeyRec>();
    const auto hive = cfg_hive(flags & CfgFlagUser);
    std::uint32_t e = reg::open_key(*hive, full, flags & CfgFlagWrite, flags & CfgFlagCreate, rec->key);
    if (e) return fold(e);
    *out = rec.release();
    return CfgOk;
}

std::uint32_t CfgOpenSubKey(CfgKey key, const char* sub_key, std::uint32_t flags, CfgKey* out) {
    if (!out) return CfgFailed;
    *out = nullptr;
    if (!key || !key->key.valid()) return CfgInvalidHandle;
    if (!sub_key) return CfgFailed;
    auto rec = std::make_unique<CfgKeyRec>();
    std::uint32_t e =
        key->key.open_subkey(sub_key, flags & CfgFlagWrite, flags & CfgFlagCreate, rec->key);
    if (e) return fold(e);
    *out = rec.release();
    return CfgOk;
}

std::uint32_t CfgEnumKey(CfgKey key, std::uint64_t* cursor, char* name, std::uint32_t* type,
                         std::uint32_t* name_len) {
    if (!key || !key->key.valid()) return CfgInvalidHandle;
    if (!cursor || !name || !name_len) return CfgFailed;
    std::string found;
    if (!(*cursor & 0x80000000u)) {
        std::uint32_t e = key->key.enum_subkey(std::uint32_t(*cursor), found);
        if (e == reg::kOk) {
            if (found.size() + 1 > *name_len) return CfgFailed;
            std::memcpy(name, found.c_str(), found.size() + 1);
            *name_len = std::uint32_t(found.size());
            if (type) *type = CfgTypeKey;
            ++*cursor;
            return CfgOk;
        }
        if (e != reg::kNoMoreItems) return CfgFailed;
        *cursor = 0x80000000u;
    }
    std::uint32_t t = 0;
    std::uint32_t e = key->key.enum_value(std::uint32_t(*cursor & 0x7FFFFFFFu), found, t);
    if (e == reg::kNoMoreItems) {
        *cursor = 0;
        return CfgNoMoreItems;
    }
    if (e) return fold(e);
    if (found.size() + 1 > *name_len) return CfgMoreData;
    std::memcpy(name, found.c_str(), found.size() + 1);
    *name_len = std::uint32_t(found.size());
    if (type) *type = type_code(t);
    ++*cursor;
    return CfgOk;
}

std::uint32_t CfgListSubKeys(CfgKey key, std::vector<std::string>* names) {
    if (!key || !key->key.valid()) return CfgInvalidHandle;
    if (!names) return CfgFailed;
    try {
        return fold(key->key.list_subkeys(*names));
    } catch (const std::bad_alloc&) {
        return CfgMoreData;
    }
}

std::uint32_t CfgListStringValues(CfgKey key, std::vector<std::pair<std::string, std::string>>* values) {
    if (!key || !key->key.valid()) return CfgInvalidHandle;
    if (!values) return CfgFailed;
    try {
        values->clear();
        std::vector<reg::Value> all;
        if (std::uint32_t e = key->key.list_values(all)) return fold(e);
        for (auto& v : all) {
            if (v.type != reg::REG_SZ) continue;
            std::size_t n = 0;
            while (n < v.data.size() && v.data[n]) ++n;
            values->emplace_back(std::move(v.name), std::string(reinterpret_cast<const char*>(v.data.data()), n));
        }
        return CfgOk;
    } catch (const std::bad_alloc&) {
        return CfgMoreData;
    }
}

namespace {
void to_cfg_values(std::vector<reg::Value>& all, std::vector<CfgValue>* values) {
    values->reserve(all.size());
    for (auto& v : all) values->push_back(CfgValue{std::move(v.name), type_code(v.type), std::move(v.data)});
}
} // namespace

std::uint32_t CfgListValues(CfgKey key, std::vector<CfgValue>* values) {
    if (!key || !key->key.valid()) return CfgInvalidHandle;
    if (!values) return CfgFailed;
    try {
        values->clear();
        std::vector<reg::Value> all;
        if (std::uint32_t e = key->key.list_values(all)) return fold(e);
        to_cfg_values(all, values);
        return CfgOk;
    } catch (const std::bad_alloc&) {
        return CfgMoreData;
    }
}

std::uint32_t CfgListSubKeyValues(CfgKey key, const char* sub_key, std::vector<CfgValue>* values) {
    if (!key || !key->key.valid()) return CfgInvalidHandle;
    if (!values || !sub_key) return CfgFailed;
    try {
        values->clear();
        std::vector<reg::Value> all;
        if (std::uint32_t e = key->key.list_subkey_values(sub_key, all)) return fold(e);
        to_cfg_values(all, values);
        return CfgOk;
    } catch (const std::bad_alloc&) {
        return CfgMoreData;
    }
}

std::uint32_t CfgReadValue(CfgKey key, const char* value_name, std::uint32_t* type, std::vector<std::uint8_t>* data) {
    if (!key || !key->key.valid()) return CfgInvalidHandle;
    if (!data) return CfgFailed;
    try {
        std::uint32_t t = 0;
        if (std::uint32_t e = key->key.query_value(value_name ? value_name : "", t, data)) return fold(e);
        if (type) *type = type_code(t);
        return CfgOk;
    } catch (const std::bad_alloc&) {
        return CfgMoreData;
    }
}

std::uint32_t CfgQueryValue(CfgKey key, const char* value_name, std::uint32_t* type, void* buffer,
                            std::uint32_t* size) {
    if (!key || !key->key.valid()) return CfgInvalidHandle;
    if (buffer && !size) return CfgFailed;
    const char* vn = value_name ? value_name : "";
    std::uint32_t t = 0;
    std::uint32_t stored = 0;
    std::uint32_t e;
    std::vector<std::uint8_t> data;
    if (!buffer) {
        e = key->key.query_value(vn, t, nullptr, &stored);
        if (e) return fold(e);
        if (type) *type = type_code(t);
        if (size) *size = stored;
        return CfgOk;
    }
    // Refuse a value larger than the buffer before reading it.
    e = key->key.query_value(vn, t, nullptr, &stored);
    if (e) return fold(e);
    if (type) *type = type_code(t);
    if (t != reg::REG_EXPAND_SZ && stored > *size) {
        *size = stored;
        return CfgMoreData;
    }
    e = key->key.query_value(vn, t, &data);
    if (e) return fold(e);
    if (type) *type = type_code(t);
    if (t == reg::REG_EXPAND_SZ) {
        std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        if (auto z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
        std::string expanded;
        try {
            expanded = cfg_expand_environment(text);
        } catch (const std::bad_alloc&) {
            return CfgMoreData;
        }
        std::uint32_t need = std::uint32_t(expanded.size() + 1);
        std::uint32_t have = *size;
        *size = need;
        if (need > have) return CfgMoreData;
        std::memcpy(buffer, expanded.c_str(), need);
        return CfgOk;
    }
    std::uint32_t have = *size;
    *size = std::uint32_t(data.size());
    if (data.size() > have) return CfgMoreData;
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    return CfgOk;
}

std::uint32_t CfgGetValue(CfgKey key, const char* value_name, std::uint32_t type,
                          std::uint32_t reserved, void* buffer, std::uint32_t* size) {
    std::uint32_t got = 0;
    std::uint32_t e = CfgQueryValue(key, value_name, &got, buffer, size);
    if (e) return e;
    bool strings = (got == CfgTypeString || got == CfgTypeExpandString) &&
                   (type == CfgTypeString || type == CfgTypeExpandString);
    return got == type || strings ? CfgOk : CfgWrongType;
}

std::uint32_t CfgSetValue(CfgKey key, const char* value_name, std::uint32_t type,
                          std::uint32_t reserved, int multi_string, const void* data,
                          std::uint32_t size) {
    if (!key || !key->key.valid()) return CfgInvalidHandle;
    const char* vn = value_name ? value_name : "";
    if (data) {
        auto* p = static_cast<const std::uint8_t*>(data);
        return fold(key->key.set_value(vn, reg_type(type, multi_string), {p, size}));
    }
    if (type != CfgTypeKey && key->key.delete_value(vn) == reg::kOk) return CfgOk;
    return CfgDeleteTree(key, vn) == 0 ? CfgOk : CfgFailed;
}

std::uint32_t CfgDeleteTree(CfgKey key, const char* sub_key) {
    if (!key || !key->key.valid() || !sub_key) return CfgFailed;
    // One transaction removes the whole tree, so no reader sees it half gone.
    std::string_view sub(sub_key);
    while (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
    std::size_t cut = sub.rfind('\\');
    if (!key->key.writable()) return reg::kAccessDenied;
    reg::Key parent;
    reg::Key* owner = &key->key;
    if (cut != std::string_view::npos) {
        if (key->key.open_subkey(sub.substr(0, cut), true, false, parent)) return CfgFailed;
        owner = &parent;
        sub = sub.substr(cut + 1);
    }
    reg::Key probe;
    if (owner->open_subkey(sub, false, false, probe) != reg::kOk) return CfgFailed;
    probe.close();
    return owner->delete_tree(sub);
}

const char* CfgResultText(std::uint32_t code) noexcept {
    switch (code) {
    case CfgOk: return "success";
    case CfgFailed: return "the registry file could not be opened or written";
    case CfgNoMoreItems: return "no more items";
    case CfgMoreData: return "more data than the buffer holds";
    case CfgAccessDenied: return "access denied";
    case CfgNotFound: return "not found";
    case CfgInvalidHandle: return "invalid key handle";
    case CfgWrongType: return "value of another type";
    default: return "registry error";
    }
}

std::uint32_t CfgCloseKey(CfgKey key, std::uint32_t reserved) {
    delete key;
    return CfgOk;
}

std::uint32_t CfgGetPolicyDword(const char* path, const char* value_name,
                                std::uint32_t default_value) {
    for (std::uint32_t flags : {CfgFlagUser, 0u}) {
        CfgKey key = nullptr;
        if (CfgOpenKey(&key, "Policies", path, nullptr, flags) != CfgOk) continue;
        CfgKeyPtr holder(key);
        std::uint32_t v = 0, n = sizeof v;
        if (CfgGetValue(key, value_name, CfgTypeDword, 0, &v, &n) == CfgOk && n == sizeof v)
            return v;
    }
    return default_value;
}

std::uint64_t CfgKeyState(CfgKey key) { return key && key->key.valid() ? key->key.state() : 0; }

namespace {

// Whether `full` is key_path(vendor, product, path), without making it.
bool is_key_path(const std::string& full, const char* vendor, const char* product, const char* path) {
    std::string_view rest(full);
    if (!rest.starts_with("Software")) return false;
    rest.remove_prefix(8);
    for (const char* part : {vendor, product, path}) {
        if (!part) continue;
        const std::size_t n = std::strlen(part);
        if (rest.size() < n + 1 || rest[0] != '\\' || rest.compare(1, n, part) != 0) return false;
        rest.remove_prefix(n + 1);
    }
    return rest.empty();
}

std::uint64_t path_state_now(const char* vendor, const char* product, const char* path, std::uint32_t flags,
                             std::string* full_out) {
    std::string full = key_path(vendor, product, path);
    if (full.size() > CfgMaxPath) return 0;
    const std::uint64_t state = reg::path_state(*cfg_hive(flags & CfgFlagUser), full);
    if (full_out) *full_out = std::move(full);
    return state;
}

} // namespace

// Inside a read scope the registry tells the state of a file as first seen
// in the scope until this process writes (the stores and settings of one
// verification ask it again and again): what it told is kept for the scope,
// by path, as long as no write of this process began or ended since, and
// the hives are the ones first seen in the scope.
std::uint64_t CfgPathState(const char* vendor, const char* product, const char* path, std::uint32_t flags) {
    const std::uint64_t scope = reg::current_read_scope();
    if (!scope) return path_state_now(vendor, product, path, flags, nullptr);
    struct Told {
        std::uint32_t flags;
        std::string full;
        std::uint64_t state;
    };
    struct Kept {
        std::uint64_t scope = 0, writes = 0;
        std::vector<Told> told;
    };
    constexpr std::size_t kMaxKept = 16;
    thread_local Kept kept;
    // Read before the state is asked: a write that begins meanwhile leaves
    // what is kept unused.
    const std::uint64_t writes = reg::write_generation();
    if (kept.scope != scope || kept.writes != writes) {
        kept.scope = scope;
        kept.writes = writes;
        kept.told.clear();
    }
    const std::uint32_t which = flags & CfgFlagUser;
    for (const Told& t : kept.told)
        if (t.flags == which && is_key_path(t.full, vendor, product, path)) return t.state;
    std::string full;
    const std::uint64_t state = path_state_now(vendor, product, path, flags, &full);
    if (state && kept.told.size() < kMaxKept) kept.told.push_back({which, std::move(full), state});
    return state;
}

std::uint64_t CfgChangeCounter(std::uint32_t flags) {
    return reg::change_counter(*cfg_hive(flags & CfgFlagUser));
}

std::filesystem::path CfgChangeFile(std::uint32_t flags) {
    (void)vesk::paths::runtime_dir(); // the watcher needs the folder
    return cfg_hive(flags & CfgFlagUser)->notify;
}

} // namespace vyx
