/*
 * Opens store keys and their subkeys, and reads, writes and removes typed values under them. A
 * read open looks first at the thread's linked scopes, then at the session's held keys, and only
 * then opens the store afresh; an open with flags skips both. The scopes and the session are found
 * through thread-local pointers, so they need no lock and serve only the thread that made them.
 */
#include "core/store/certdb/registry_io.h"

#include <cstring>

namespace vesk::certdb_io {

using namespace vyx;

namespace {
thread_local StoreScope* t_scope = nullptr;
thread_local StoreKeys* t_keys = nullptr;

// Opening the empty subkey name gives a second handle on the same key, so the caller can close its
// own while the holder's stays open.
std::uint32_t dup(CfgKey key, CfgKeyPtr& out) {
    CfgKey k = nullptr;
    const std::uint32_t rc = CfgOpenSubKey(key, "", 0, &k);
    out.reset(k);
    return rc;
}
} // namespace

std::uint32_t open_store(const std::string& store, std::uint32_t flags, CfgKeyPtr& out) {
    if (flags == 0) {
        for (StoreScope* s = t_scope; s; s = s->outer_) {
            if (s->store_ != store) continue;
            // The store could not be opened when this scope began; it may exist by now, so the
            // open is tried again below.
            if (!s->key_) break;
            return dup(s->key_.get(), out);
        }
        if (t_keys) {
            for (const StoreKeys::Held& h : t_keys->held_)
                if (h.store == store) return dup(h.key.get(), out);
        }
    }
    CfgKey k = nullptr;
    std::uint32_t rc = CfgOpenKey(&k, "Qorvel", "Vesk", store.c_str(), flags);
    out.reset(k);
    // A store that is not there yet is not remembered: its first opener
    // may make it.
    if (rc == CfgOk && flags == 0 && t_keys) {
        // The caller owns k, so the session keeps a duplicate. If that fails, the open still
        // succeeds and a later one tries again.
        CfgKeyPtr kept;
        if (dup(k, kept) == CfgOk) t_keys->held_.push_back({store, std::move(kept)});
    }
    return rc;
}

std::uint64_t store_state(const std::string& store) {
    for (StoreScope* s = t_scope; s; s = s->outer_) {
        if (s->store_ != store) continue;
        if (!s->key_) break;
        return CfgKeyState(s->key_.get());
    }
    if (t_keys) {
        for (const StoreKeys::Held& h : t_keys->held_)
            if (h.store == store) return CfgKeyState(h.key.get());
    }
    CfgKeyPtr key;
    if (open_store(store, 0, key)) return 0;
    return CfgKeyState(key.get());
}

// An early return leaves this scope unlinked, so a store has at most one linked scope per thread.
StoreScope::StoreScope(const std::string& store) : store_(store), outer_(t_scope) {
    for (StoreScope* s = outer_; s; s = s->outer_)
        if (s->store_ == store) return; // the outer one holds it
    // Within a session the session keeps the key and later opens go on from
    // it: one it holds already needs no open here.
    if (t_keys)
        for (const StoreKeys::Held& h : t_keys->held_)
            if (h.store == store) return;
    CfgKeyPtr k;
    const std::uint32_t rc = open_store(store, 0, k);
    // open_store has already left a duplicate with the session; k closes here.
    if (t_keys) return;
    if (rc == CfgOk) key_ = std::move(k);
    t_scope = this;
}

StoreKeys::StoreKeys() {
    if (t_keys) return; // the outer one holds them
    outermost_ = true;
    t_keys = this;
}

StoreKeys::~StoreKeys() {
    if (outermost_) t_keys = nullptr;
}

StoreScope::~StoreScope() {
    // An unlinked scope never equals t_scope and so changes nothing. Linked ones must end in
    // reverse order of their making.
    if (t_scope == this) t_scope = outer_;
}

std::uint32_t open_sub(CfgKey key, const char* sub, std::uint32_t flags, CfgKeyPtr& out) {
    CfgKey k = nullptr;
    std::uint32_t rc = CfgOpenSubKey(key, sub, flags, &k);
    out.reset(k);
    return rc;
}

namespace {
// One read of the whole value: an id list of a busy key is long.
std::uint32_t read_raw(CfgKey key, const char* name, std::uint32_t want, std::vector<std::uint8_t>* out) {
    std::uint32_t type = 0;
    if (std::uint32_t rc = CfgReadValue(key, name, &type, out)) return rc;
    return type == want ? CfgOk : CfgWrongType;
}
} // namespace

std::uint32_t read_text(CfgKey key, const char* name, std::string* out) {
    std::vector<std::uint8_t> raw;
    if (std::uint32_t rc = read_raw(key, name, CfgTypeString, &raw)) return rc;
    std::size_t n = 0;
    while (n < raw.size() && raw[n]) ++n;
    out->assign(reinterpret_cast<const char*>(raw.data()), n);
    return CfgOk;
}

std::uint32_t read_binary(CfgKey key, const char* name, std::vector<std::uint8_t>* out) {
    return read_raw(key, name, CfgTypeBinary, out);
}

std::uint32_t read_dword(CfgKey key, const char* name, std::uint32_t* out) {
    std::uint32_t v = 0, n = sizeof v;
    if (std::uint32_t rc = CfgGetValue(key, name, CfgTypeDword, 0, &v, &n)) return rc;
    // n went in as the room and comes back as the stored size; *out stays untouched on failure.
    if (n != sizeof v) return CfgWrongType;
    *out = v;
    return CfgOk;
}

std::uint32_t write_text(CfgKey key, const char* name, std::string_view text) {
    std::string z(text);
    // The size counts the closing NUL: "2,5,9" is written as 6 bytes.
    return CfgSetValue(key, name, CfgTypeString, 0, 0, z.c_str(), std::uint32_t(z.size() + 1));
}

std::uint32_t write_binary(CfgKey key, const char* name, const std::uint8_t* data, std::uint32_t n) {
    // Stands in for null data with n 0, since remove passes a null pointer to delete.
    static const std::uint8_t none = 0;
    return CfgSetValue(key, name, CfgTypeBinary, 0, 0, data ? data : &none, n);
}

std::uint32_t write_dword(CfgKey key, const char* name, std::uint32_t v) {
    return CfgSetValue(key, name, CfgTypeDword, 0, 0, &v, sizeof v);
}

std::uint32_t remove(CfgKey key, const char* name) { return CfgSetValue(key, name, 0, 0, 0, nullptr, 0); }

} // namespace vesk::certdb_io
