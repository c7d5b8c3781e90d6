// The local directory: a small tree of entries kept under
// Software\Qorvel\Vesk\LocalDirectory of the machine hive, served through
// the directory interfaces for URLs "local:///<dn>". Stored entries write
// every change through to the registry at once.
//
// Registry layout read and written here: the entry cn=A,o=B lives in the key
// o=B\cn=A below the root (relative names in reverse order, empty ones
// dropped); each attribute is one binary value named by the attribute:
//   u16 count (big-endian), then count times { u16 length, length bytes }.
// Reading takes values only while they lie within the bytes read; the
// 16-bit fields are never wrapped on writing (500 instead).
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/store/directory/directory_internal.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Longest joined key path accepted; key_path refuses anything longer with E_INTERNAL before a
// registry call sees it.
constexpr std::size_t kMaxKeyPath = 259;
// The largest number a u16 field can carry, used for both the value count and the length of each
// value.
constexpr std::size_t kMaxField = 65535;
// Key and value names of the registry are at most 16383 characters.
constexpr std::uint32_t kNameRoom = 16384;

// What write_changes() has to do with an attribute: skip it, put its values, or delete its
// registry value. "removed" lasts only while del_attribute() runs: the attribute is then either
// dropped from the entry or gets its earlier state back.
enum class Change { unchanged, changed, removed };

class LocalObject;

std::uint32_t registry_error() { return VeskReportError(E_DIRECTORY_ERROR, "Can't open registry"); }

// The key path of a distinguished name (relative to the root key).
std::uint32_t key_path(std::string_view dn, std::string& path) {
    // Splits at each comma and skips empty pieces, then joins from the last piece to the first.
    // "cn=A,,o=B" gives the parts cn=A and o=B, hence the path o=B\cn=A. An empty name gives an
    // empty path, which the callers take as the root entry.
    std::vector<std::string_view> parts;
    for (std::size_t i = 0; i <= dn.size();) {
        std::size_t j = dn.find(',', i);
        if (j == std::string_view::npos) j = dn.size();
        if (j > i) parts.push_back(dn.substr(i, j - i));
        i = j + 1;
    }
    path.clear();
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        // A "\" would name a key of another level.
        if (it->find('\\') != std::string_view::npos)
            return VeskReportError(E_INVALID_PARAMETER, "Relative name with a backslash: %.*s", int(it->size()),
                                   it->data());
        if (!path.empty()) path += '\\';
        path += *it;
    }
    // Checked on the finished path, so the separators count towards the limit too.
    if (path.size() > kMaxKeyPath) return ds::report(E_INTERNAL);
    return 0;
}

// The root key (flags as CfgOpenKey); 6301 "Can't open registry".
std::uint32_t open_root(std::uint32_t flags, vyx::CfgKeyPtr& out) {
    vyx::CfgKey raw = nullptr;
    std::uint32_t rc = vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LocalDirectory", flags);
    // Takes ownership before the result is looked at, so whatever handle came back is released on
    // every return path.
    out.reset(raw);
    if (rc == vyx::CfgAccessDenied) return VeskReportError(E_ACCESS_DENIED, "Only root changes the local directory");
    return rc ? registry_error() : 0;
}

// The entry key below the root ("" is the root itself); 6305 when missing.
std::uint32_t open_entry(vyx::CfgKey root, const std::string& path, std::uint32_t flags, vyx::CfgKeyPtr& out) {
    vyx::CfgKey raw = nullptr;
    std::uint32_t rc = vyx::CfgOpenSubKey(root, path.c_str(), flags, &raw);
    out.reset(raw);
    if (rc == vyx::CfgAccessDenied) return VeskReportError(E_ACCESS_DENIED, "Only root changes the local directory");
    // Every failure except denied access is reported as a missing entry, also when the open was
    // asked to create the key.
    return rc ? ds::report(E_NO_SUCH_OBJECT) : 0;
}

// Opens root and entry for the name; entry may be the root key.
struct EntryKeys {
    // Held together with the entry key. When entry is empty the name was that of the root, and
    // key() falls back to this handle.
    vyx::CfgKeyPtr root;
    vyx::CfgKeyPtr entry;
    vyx::CfgKey key() const { return entry ? entry.get() : root.get(); }
};

// The one way from a name to an open key for loading, listing and writing changes. The root is
// opened without write access first; only the key that will be changed is opened with the access
// asked for.
std::uint32_t open_keys(std::string_view dn, std::uint32_t entry_flags, EntryKeys& keys) {
    std::string path;
    if (std::uint32_t rc = key_path(dn, path)) return rc;
    if (std::uint32_t rc = open_root(0, keys.root)) return rc;
    if (path.empty()) {
        // The root itself, opened again with the entry's access.
        if (entry_flags & vyx::CfgFlagWrite) return open_root(entry_flags, keys.root);
        return 0;
    }
    return open_entry(keys.root.get(), path, entry_flags, keys.entry);
}

// Builds the stored form of an attribute. The single value "AB" becomes 00 01 00 02 41 42, and an
// attribute without values becomes 00 00, so the result is never empty. Counts and lengths must
// have passed check_fields(): put16 keeps only the low 16 bits, and 65536 would be written as 0.
Bytes encode(const std::vector<Bytes>& values) {
    Bytes out;
    auto put16 = [&out](std::size_t v) {
        out.push_back(std::uint8_t(v >> 8));
        out.push_back(std::uint8_t(v));
    };
    put16(values.size());
    for (const Bytes& v : values) {
        put16(v.size());
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// The values an attribute may hold: at most 65535 of at most 65535 bytes.
std::uint32_t check_fields(std::size_t count, std::size_t longest) {
    // 65535 is still accepted for both; 65536 is the first number refused. Callers check before
    // they alter the attribute, so refused input leaves the old values in place.
    if (count > kMaxField) return VeskReportError(E_INVALID_PARAMETER, "More than 65535 values");
    if (longest > kMaxField) return VeskReportError(E_INVALID_PARAMETER, "A value longer than 65535 bytes");
    return 0;
}

// One attribute with its values in memory. It is reference counted apart from its entry, so a
// caller may hold it longer than the entry lives. Each change goes through changed(), which asks
// the entry to write when that entry is stored.
class LocalAttribute final : public IDsAttribute, public sComBase {
public:
    LocalAttribute(LocalObject* entry, std::string name) : entry_(entry), name_(std::move(name)) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsAttribute>(this, id, out);
    }

    std::uint32_t get_name(char** name) override { return ds::hand_out(name_, name); }
    std::uint32_t add_value(const Buffer* value) override;
    std::uint32_t del_value(const Buffer* value) override;
    std::uint32_t replace_value(const Buffer* old_value, const Buffer* new_value) override;
    // The iterator carries only a position, so the values are looked up afresh on each call, and
    // value receives the one at that position.
    std::uint32_t list_values(IBase** iterator, Buffer* value) override {
        if (!value) return E_INVALID_PARAMETER;
        return ds::iterate(iterator, values.size(), [&](std::size_t i) -> std::uint32_t {
            return value->assign(values[i].data(), values[i].size()) ? ds::report(E_NO_MEMORY) : 0;
        });
    }

    const std::string& name() const { return name_; }
    // The entry goes away before its attributes may: changes then stay here.
    void detach() { entry_ = nullptr; }

    // Public because the owning entry fills and replaces the values directly. Such code must set
    // state itself, as changed() is bypassed; load() leaves it unchanged since registry and memory
    // already agree.
    std::vector<Bytes> values;
    Change state = Change::unchanged;

private:
    ~LocalAttribute() override = default;
    // Marks the attribute changed and writes the entry's changes when stored.
    std::uint32_t changed();
    // Compares bytes exactly, so values differing only in case are different, unlike attribute
    // names. An empty value matches on size alone and memcmp is skipped, since either data pointer
    // may be null then. Returns the first match, or -1.
    std::ptrdiff_t find(const Buffer* v) const {
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i].size() == v->size && (v->size == 0 || std::memcmp(values[i].data(), v->data, v->size) == 0))
                return std::ptrdiff_t(i);
        return -1;
    }

    // Not counted: the entry owns its attributes, and a counted pointer back would form a cycle
    // that keeps both alive.
    LocalObject* entry_; // plain back pointer, cleared by the entry
    std::string name_;
};

// An entry of the tree, known by its name and tied to the registry by stored_. No key stays open
// between calls; each operation opens what it needs from dn_. A new entry from create_object()
// lives in memory until write(), after which changes to its attributes go to the registry
// directly.
class LocalObject final : public IDsContainer, public sComBase {
public:
    // Does not read or check anything: stored only states that the entry's key is expected to
    // exist. open_stored() calls load() afterwards, while listings and search bases do without
    // attributes.
    LocalObject(std::string dn, bool stored) : dn_(std::move(dn)), stored_(stored) {}

    // The root entry: stored, with its fixed object classes.
    static LocalObject* make_root() {
        auto* root = new LocalObject("", true);
        auto* a = root->append("objectclass");
        // The "- 1" leaves out the terminating NUL of the array. The state stays unchanged, so
        // this built-in attribute is not written to the registry just because another attribute of
        // the root changes.
        a->values = {Bytes{'t', 'o', 'p'}, Bytes(std::begin(kNonLeaf), std::end(kNonLeaf) - 1)};
        return root;
    }

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsContainer, IDsObject>(this, id, out);
    }

    // --- IDsObject
    std::uint32_t get_name(char** name) override { return ds::hand_out("local://" + dn_, name); }
    std::uint32_t get_rel_name(char** name) override { return ds::hand_out(ds::rel_name_of(dn_), name); }
    std::uint32_t get_attribute(const char* name, IDsAttribute** out) override {
        if (!name || !out) return E_INVALID_PARAMETER;
        LocalAttribute* a = find(name);
        if (!a) return E_NOT_FOUND;
        // The caller gets a reference of its own, next to the one held in attrs_.
        a->add_ref();
        *out = a;
        return 0;
    }
    std::uint32_t add_attribute(const char* name, IDsAttribute** out) override {
        if (!name || !out) return E_INVALID_PARAMETER;
        if (find(name)) return E_ATTRIBUTE_ALREADY_EXISTS;
        LocalAttribute* a = append(name);
        a->add_ref();
        *out = a;
        return 0;
    }
    std::uint32_t del_attribute(const char* name) override {
        if (!name) return E_INVALID_PARAMETER;
        LocalAttribute* a = find(name);
        if (!a) return E_NO_SUCH_ATTRIBUTE;
        // Kept so that a failed write leaves the attribute in the entry with the state it had,
        // instead of having the next write try the removal again.
        Change before = a->state;
        a->state = Change::removed;
        if (stored_) {
            if (std::uint32_t rc = write_changes()) {
                a->state = before;
                return rc;
            }
        }
        // Runs only once the registry has followed, or at once for an entry not stored yet.
        for (auto it = attrs_.begin(); it != attrs_.end(); ++it)
            if (it->get() == a) {
                // Must come before the erase, which may release the last reference and destroy the
                // attribute. If a caller still holds it, the cleared pointer keeps later changes
                // from reaching this entry.
                a->detach();
                attrs_.erase(it);
                break;
            }
        return 0;
    }
    std::uint32_t list_attributes(IBase** iterator, char** name) override {
        return ds::iterate(iterator, attrs_.size(), [&](std::size_t i) { return ds::hand_out(attrs_[i]->name(), name); });
    }
    std::uint32_t get_attribute_value(const char* name, sComStructArray* values) override {
        if (!name || !values) return E_INVALID_PARAMETER;
        LocalAttribute* a = find(name);
        if (!a) {
            // A missing attribute also empties the caller's array, so no values of an earlier call
            // remain in it.
            DsValueList::clear_values(values);
            return E_NOT_FOUND;
        }
        // Spans over the attribute's own bytes; they hold only as long as a->values is not
        // changed.
        std::vector<std::span<const std::uint8_t>> items(a->values.begin(), a->values.end());
        return DsValueList::assign_to(values, items) ? ds::report(E_NO_MEMORY) : 0;
    }
    std::uint32_t set_attribute_value(const char* name, sComStructArray* values) override {
        if (!name || !values) return E_INVALID_PARAMETER;
        VESK_TRACE(TRC_DFLOW, "VESK: Set attribute %s\n", name);
        // The new values are copied and checked in full before the attribute is looked up. Input
        // over the limits therefore neither changes an existing attribute nor creates a new one.
        std::vector<Bytes> fresh;
        std::size_t longest = 0;
        for (std::size_t i = 0; i < values->count(); ++i) {
            auto v = DsValueList::value_at(values, i);
            longest = std::max(longest, v.size());
            fresh.emplace_back(v.begin(), v.end());
        }
        if (std::uint32_t rc = check_fields(fresh.size(), longest)) return rc;
        LocalAttribute* a = find(name);
        // Setting a missing attribute creates it, whereas add_attribute() fails if the name is
        // taken.
        if (!a) a = append(name);
        a->values = std::move(fresh);
        a->state = Change::changed;
        return stored_ ? write_changes() : 0;
    }
    // Deletes the entry's key with the whole tree below it. Attributes held by this object in
    // memory are left as they are.
    std::uint32_t delete_object() override {
        std::string path;
        if (std::uint32_t rc = key_path(dn_, path)) return rc;
        vyx::CfgKeyPtr root;
        if (std::uint32_t rc = open_root(vyx::CfgFlagWrite, root)) return rc;
        if (vyx::CfgDeleteTree(root.get(), path.c_str()) != 0) return ds::report(E_NO_SUCH_OBJECT);
        return 0;
    }
    // Turns a new entry into a stored one. For an entry already stored there is nothing to do,
    // since its changes were written as they were made.
    std::uint32_t write() override {
        if (stored_) return 0;
        std::string path;
        if (std::uint32_t rc = key_path(dn_, path)) return rc;
        vyx::CfgKeyPtr root, entry;
        if (std::uint32_t rc = open_root(vyx::CfgFlagWrite, root)) return rc;
        if (std::uint32_t rc = open_entry(root.get(), path, vyx::CfgFlagWrite | vyx::CfgFlagCreate, entry)) return rc;
        // Puts every attribute whatever its state: the key is new, and attributes such as the
        // objectclass from create_object() are still marked unchanged.
        for (auto& a : attrs_)
            if (std::uint32_t rc = put_value(entry.get(), *a)) return rc;
        // Set only after all attributes are written. After a failure the entry counts as not
        // stored, so write() can be called again and puts all of them once more.
        stored_ = true;
        return 0;
    }

    // --- IDsContainer
    std::uint32_t get_object_count(std::uint32_t* count) override {
        if (!count) return E_INVALID_PARAMETER;
        std::vector<std::string> names;
        // Reads the subkeys on each call and does not use the list kept by list_objects().
        if (std::uint32_t rc = subkeys(names)) return rc;
        *count = std::uint32_t(names.size());
        return 0;
    }
    std::uint32_t open_object(const char* rel_name, ISComAny** holder, IDsObject** out) override {
        if (!rel_name || !out) return E_INVALID_PARAMETER;
        VESK_TRACE(TRC_DFLOW, "VESK: get_object(%s)\n", rel_name);
        // The name is completed with this entry's own, and the result is a separate object loaded
        // from the registry, not one from children_.
        return open_stored(ds::child_name(rel_name, dn_), out);
    }
    std::uint32_t search(const char* filter, ISComAny** holder, IDsSearch** out) override;
    std::uint32_t list_objects(IBase** iterator, char** rel_name) override {
        // The children are read on the first call and then kept, because the iterator is a
        // position in this list: subkeys added or deleted between two calls would otherwise shift
        // the entries still to come.
        if (!children_loaded_) {
            std::vector<Ref<LocalObject>> kids;
            if (std::uint32_t rc = list_children(kids)) return rc;
            // Moved in only after a complete read, so a failed listing leaves nothing behind and
            // the next call reads again.
            children_ = std::move(kids);
            children_loaded_ = true;
        }
        return ds::iterate(iterator, children_.size(),
                           [&](std::size_t i) { return ds::hand_out(ds::rel_name_of(children_[i]->dn_), rel_name); });
    }
    // Makes the entry in memory only; its key appears with write(). The path is built here already
    // so that a name the registry can't take is refused now and not at the later write.
    std::uint32_t create_object(const char* rel_name, sComStructArray* classes, IDsObject** out) override {
        if (!rel_name || !out) return E_INVALID_PARAMETER;
        std::string name = ds::child_name(rel_name, dn_);
        VESK_TRACE(TRC_DFLOW, "VESK: create_object(%s)\n", name.c_str());
        std::string path;
        if (std::uint32_t rc = key_path(name, path)) return rc;
        vyx::CfgKeyPtr root;
        // Only a key that really opens counts as an existing entry. A root that can't be opened
        // does not stop the creation, as write() has to open it again anyway.
        if (open_root(0, root) == 0) {
            vyx::CfgKey raw = nullptr;
            std::uint32_t rc = vyx::CfgOpenSubKey(root.get(), path.c_str(), 0, &raw);
            // Owns the probe handle so that it is closed at the end of this block.
            vyx::CfgKeyPtr existing(raw);
            if (rc == vyx::CfgOk) return VeskReportError(E_ALREADY_EXISTS, "Object already exists");
        }
        std::vector<std::string> names = DsStringList::texts_of(classes);
        std::size_t longest = 0;
        for (auto& n : names) longest = std::max(longest, n.size());
        if (std::uint32_t rc = check_fields(names.size(), longest)) return rc;
        // Created as not stored, so attribute changes made by the caller before write() stay in
        // memory.
        Ref<LocalObject> child = Ref<LocalObject>::adopt(new LocalObject(name, false));
        LocalAttribute* a = child->append("objectclass");
        for (auto& n : names) a->values.emplace_back(n.begin(), n.end());
        *out = static_cast<IDsObject*>(child.detach());
        return 0;
    }

    // --- For the provider and the searches
    const std::string& dn() const { return dn_; }
    bool stored() const { return stored_; }

    // A stored entry for the name with its attributes loaded.
    static std::uint32_t open_stored(const std::string& dn, IDsObject** out) {
        // The root has no name of its own and is built in memory instead of being loaded.
        if (dn.empty()) {
            *out = static_cast<IDsContainer*>(make_root());
            return 0;
        }
        Ref<LocalObject> entry = Ref<LocalObject>::adopt(new LocalObject(dn, true));
        // On failure the Ref releases the half-loaded entry and out is not touched.
        if (std::uint32_t rc = entry->load()) return rc;
        *out = static_cast<IDsContainer*>(entry.detach());
        return 0;
    }

    // The entries below this one whose attributes match, depth first.
    std::uint32_t collect(std::string_view attr, std::string_view value, std::vector<Ref<LocalObject>>& found) {
        // Each child is loaded, compared and then searched itself, so an entry is found before
        // those below it. This entry is not compared. The first read error ends the whole search;
        // found may hold matches by then, and search_below() drops them.
        std::vector<Ref<LocalObject>> kids;
        if (std::uint32_t rc = list_children(kids)) return rc;
        for (auto& kid : kids) {
            if (std::uint32_t rc = kid->load()) return rc;
            if (kid->matches(attr, value)) found.push_back(kid);
            if (std::uint32_t rc = kid->collect(attr, value, found)) return rc;
        }
        return 0;
    }

    // Writes the changed and removed attributes of a stored entry.
    std::uint32_t write_changes() {
        // Opened with write access before any state is looked at, so denied access or a missing
        // key is reported before anything is written.
        EntryKeys keys;
        if (std::uint32_t rc = open_keys(dn_, vyx::CfgFlagWrite, keys)) return rc;
        for (auto& a : attrs_) {
            if (a->state == Change::changed) {
                if (std::uint32_t rc = put_value(keys.key(), *a)) return rc;
            } else if (a->state == Change::removed) {
                // No data and size 0 ask for the value to be deleted. That differs from an
                // attribute that merely has no values, which put_value() stores as the two bytes
                // 00 00.
                if (vyx::CfgSetValue(keys.key(), a->name().c_str(), vyx::CfgTypeBinary, 0, 0, nullptr, 0) != vyx::CfgOk)
                    return VeskReportError(E_DIRECTORY_ERROR, "Failed to write registry");
            }
        }
        return 0;
    }

private:
    static constexpr char kNonLeaf[] = "quipuNonLeafObject";

    ~LocalObject() override {
        // Callers may still hold attributes of this entry. Without this their back pointers would
        // dangle, and changed() would use a destroyed entry.
        for (auto& a : attrs_) a->detach();
    }

    // Attribute names are compared without regard to case, so "ObjectClass" finds "objectclass".
    // The pointer is borrowed from attrs_, or null.
    LocalAttribute* find(std::string_view name) const {
        for (auto& a : attrs_)
            if (ds::iequals(a->name(), name)) return a.get();
        return nullptr;
    }
    // Does not look for an attribute of the same name; callers that could meet one call find()
    // first. The returned pointer stays good when the vector grows, since the vector holds
    // references and not the attributes themselves.
    LocalAttribute* append(std::string name) {
        attrs_.push_back(Ref<LocalAttribute>::adopt(new LocalAttribute(this, std::move(name))));
        return attrs_.back().get();
    }

    static std::uint32_t put_value(vyx::CfgKey key, const LocalAttribute& a) {
        Bytes data = encode(a.values);
        if (vyx::CfgSetValue(key, a.name().c_str(), vyx::CfgTypeBinary, 0, 0, data.data(),
                             std::uint32_t(data.size())) != vyx::CfgOk)
            return VeskReportError(E_DIRECTORY_ERROR, "Failed to write registry");
        return 0;
    }

    // True if one value equals the searched one byte for byte. Only the attribute's name is
    // compared without regard to case.
    bool matches(std::string_view attr, std::string_view value) const {
        LocalAttribute* a = find(attr);
        if (!a) return false;
        for (const Bytes& v : a->values)
            if (v.size() == value.size() && std::memcmp(v.data(), value.data(), v.size()) == 0) return true;
        return false;
    }

    // Reads the attributes of the entry's key, each binary value whole.
    std::uint32_t load() {
        EntryKeys keys;
        if (std::uint32_t rc = open_keys(dn_, 0, keys)) return rc;
        std::string name(kNameRoom, '\0');
        std::uint64_t cursor = 0;
        for (;;) {
            // len goes in as the room of the buffer and comes back as the length of the name, so
            // it must be set again for each item.
            std::uint32_t type = 0, len = kNameRoom;
            if (vyx::CfgEnumKey(keys.key(), &cursor, name.data(), &type, &len) != vyx::CfgOk) break;
            // Subkeys are the child entries and come up in the same enumeration; they and values
            // of other types are not attributes.
            if (type != vyx::CfgTypeBinary) continue;
            std::string value_name(name.data(), len);
            LocalAttribute* a = append(value_name);
            std::uint32_t vtype = 0, size = 0;
            Bytes data;
            // Asked twice: first without a buffer for the size, then for the bytes. The second
            // resize cuts the buffer to what the second call reports.
            std::uint32_t rc = vyx::CfgQueryValue(keys.key(), value_name.c_str(), &vtype, nullptr, &size);
            if (rc == vyx::CfgOk && size) {
                data.resize(size);
                rc = vyx::CfgQueryValue(keys.key(), value_name.c_str(), &vtype, data.data(), &size);
                data.resize(size);
            }
            // Even an attribute without values takes two bytes, so an empty registry value is
            // treated as a read error.
            if (rc != vyx::CfgOk || data.empty()) return VeskReportError(E_DIRECTORY_ERROR, "Failed to read registry");
            // Only the count fits in two bytes, so the attribute is kept with no values.
            if (data.size() <= 2) continue;
            std::size_t count = std::size_t(data[0]) << 8 | data[1], at = 2;
            // Stops at the count or at the end of the bytes, whichever comes first. With 00 02 00
            // 01 41 00 05 42 the count is 2; "A" is taken and at becomes 5. The next length is 5,
            // but only one byte follows, so reading stops and the attribute keeps "A".
            for (std::size_t i = 0; i < count && at + 2 <= data.size(); ++i) {
                std::size_t n = std::size_t(data[at]) << 8 | data[at + 1];
                at += 2;
                // Written as a subtraction from the size, which can't go below zero because the
                // loop condition ensured that both length bytes are present.
                if (n > data.size() - at) break;
                a->values.emplace_back(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
                at += n;
            }
        }
        return 0;
    }

    // The subkey names of the entry key, in registry order.
    std::uint32_t subkeys(std::vector<std::string>& names) const {
        EntryKeys keys;
        if (std::uint32_t rc = open_keys(dn_, 0, keys)) return rc;
        std::string name(kNameRoom, '\0');
        std::uint64_t cursor = 0;
        for (;;) {
            std::uint32_t type = 0, len = kNameRoom;
            std::uint32_t rc = vyx::CfgEnumKey(keys.key(), &cursor, name.data(), &type, &len);
            if (rc == vyx::CfgNoMoreItems) break;
            if (rc != vyx::CfgOk) return VeskReportError(E_DIRECTORY_ERROR, "Failed to list registyr");
            // Ends at the first item that is not a key, so it counts on the subkeys being
            // enumerated before the values. load() skips such items instead.
            if (type != vyx::CfgTypeKey) break;
            names.emplace_back(name.data(), len);
        }
        return 0;
    }

    // Makes the children from their key names alone, without attributes. collect() loads each
    // before comparing it; list_objects() needs only the names.
    std::uint32_t list_children(std::vector<Ref<LocalObject>>& kids) const {
        std::vector<std::string> names;
        if (std::uint32_t rc = subkeys(names)) return rc;
        for (auto& n : names) kids.push_back(Ref<LocalObject>::adopt(new LocalObject(ds::child_name(n, dn_), true)));
        return 0;
    }

    std::string dn_;
    bool stored_;
    std::vector<Ref<LocalAttribute>> attrs_;
    // Filled by the first list_objects() and valid only when children_loaded_ is set. The separate
    // flag tells an entry without children from one not read yet.
    std::vector<Ref<LocalObject>> children_;
    bool children_loaded_ = false;
};

// The last step of each value change, called when values already holds the new content. A detached
// attribute keeps that content but reports E_NO_SUCH_OBJECT, as there is no entry to write it to.
std::uint32_t LocalAttribute::changed() {
    state = Change::changed;
    if (!entry_) return VeskReportError(E_NO_SUCH_OBJECT, "The attribute's entry was released");
    return entry_->stored() ? entry_->write_changes() : 0;
}

std::uint32_t LocalAttribute::add_value(const Buffer* value) {
    if (!value) return E_INVALID_PARAMETER;
    if (find(value) >= 0) return E_ALREADY_EXISTS;
    // Checks the count as it will be after the addition, so the 65536th value is refused while the
    // list is still untouched.
    if (std::uint32_t rc = check_fields(values.size() + 1, value->size)) return rc;
    values.emplace_back(value->begin(), value->end());
    return changed();
}

std::uint32_t LocalAttribute::del_value(const Buffer* value) {
    if (!value) return E_INVALID_PARAMETER;
    std::ptrdiff_t i = find(value);
    if (i < 0) return E_NO_SUCH_VALUE;
    values.erase(values.begin() + i);
    return changed();
}

std::uint32_t LocalAttribute::replace_value(const Buffer* old_value, const Buffer* new_value) {
    if (!old_value || !new_value) return E_INVALID_PARAMETER;
    std::ptrdiff_t i = find(old_value);
    if (i < 0) return E_NO_SUCH_VALUE;
    // The number of values stays the same, so in effect only the length of the new one is tested.
    if (std::uint32_t rc = check_fields(values.size(), new_value->size)) return rc;
    values[std::size_t(i)].assign(new_value->begin(), new_value->end());
    return changed();
}

// Walks a finished result list. The matches are collected before this object exists, so next()
// does not read the registry, and the list's references keep the entries alive without the entry
// the search began at.
class LocalSearch final : public IDsSearch, public sComBase {
public:
    explicit LocalSearch(std::vector<Ref<LocalObject>> results) : results_(std::move(results)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsSearch>(this, id, out);
    }
    std::uint32_t next(IDsObject** out) override {
        if (!out) return E_INVALID_PARAMETER;
        if (pos_ >= results_.size()) return kIteratorEnd;
        LocalObject* o = results_[pos_++].get();
        // The list keeps its own reference, so the caller's entry outlives the search if need be.
        o->add_ref();
        *out = static_cast<IDsContainer*>(o);
        return 0;
    }

private:
    ~LocalSearch() override = default;
    std::vector<Ref<LocalObject>> results_;
    std::size_t pos_ = 0;
};

// The filter attr=value, or the LDAP form (attr=value) whose value carries
// RFC 4515 escapes (a backslash and two hex digits). False when it names
// nothing to compare.
bool parse_filter(std::string_view filter, std::string& attr, std::string& value) {
    bool ldap_form = filter.size() >= 2 && filter.front() == '(' && filter.back() == ')';
    if (ldap_form) filter = filter.substr(1, filter.size() - 2);
    while (!filter.empty() && filter.front() == '=') filter.remove_prefix(1);
    // Leading "=" signs are gone by now, so the attribute name can't be empty. Only the first "="
    // separates: "a=b=c" gives a and b=c. An empty value, as in "cn=", is refused.
    std::size_t eq = filter.find('=');
    if (eq == std::string_view::npos || eq + 1 >= filter.size()) return false;
    attr.assign(filter.substr(0, eq));
    std::string_view raw = filter.substr(eq + 1);
    // The plain form has no escapes; a backslash in it stands for itself.
    if (!ldap_form) {
        value.assign(raw);
        return true;
    }
    value.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            value += raw[i];
            continue;
        }
        unsigned byte = 0;
        // Both digits must lie within the value: "\2" at the end is refused, "\2a" is not.
        if (i + 2 >= raw.size()) return false;
        auto [end, ec] = std::from_chars(raw.data() + i + 1, raw.data() + i + 3, byte, 16);
        // from_chars also succeeds on a single digit and stops there, so the end is compared as
        // well; "\4g" is refused this way. A full example: (cn=a\2ab) gives the value a*b.
        if (ec != std::errc() || end != raw.data() + i + 3) return false;
        value += char(byte);
        // Skips the two digits; the loop's own step passes the backslash.
        i += 2;
    }
    return true;
}

// Shared by the provider and the entries. A null filter or one that can't be parsed ends like a
// search without matches, with E_NO_SUCH_OBJECT, so a LocalSearch always has at least one result.
std::uint32_t search_below(LocalObject* base, const char* filter, IDsSearch** out) {
    if (!out) return E_INVALID_PARAMETER;
    std::string attr, value;
    std::vector<Ref<LocalObject>> found;
    if (filter && parse_filter(filter, attr, value))
        if (std::uint32_t rc = base->collect(attr, value, found)) return rc;
    if (found.empty()) return ds::report(E_NO_SUCH_OBJECT);
    *out = new LocalSearch(std::move(found));
    return 0;
}

std::uint32_t LocalObject::search(const char* filter, ISComAny** holder, IDsSearch** out) {
    return search_below(this, filter, out);
}

// The name of a URL local:///<dn>; any other text is the name itself.
std::string dn_of(const char* url) {
    std::string_view u(url ? url : "");
    if (u.size() >= 9 && ds::iequals(u.substr(0, 9), "local:///")) return std::string(u.substr(9));
    return std::string(u);
}

// Entry point for URLs of the local directory. It keeps no state; each call works on entries made
// for it. Running out of memory is turned into an error code here, so that bad_alloc does not
// leave through these two interface methods.
class DsLocalProvider : public IDsProvider {
public:
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsProvider>(this, id, out);
    }
    std::uint32_t open_object(const char* url, ISComAny** holder, IDsObject** out) override {
        if (!out) return E_INVALID_PARAMETER;
        try {
            return LocalObject::open_stored(dn_of(url), out);
        } catch (const std::bad_alloc&) {
            return ds::report(E_NO_MEMORY);
        }
    }
    std::uint32_t search(const char* url, const char* filter, ISComAny** holder, IDsSearch** out) override {
        try {
            // The base serves only as the starting point, so its attributes are not loaded. If its
            // key is missing, listing its children reports that.
            Ref<LocalObject> base = Ref<LocalObject>::adopt(new LocalObject(dn_of(url), true));
            return search_below(base.get(), filter, out);
        } catch (const std::bad_alloc&) {
            return ds::report(E_NO_MEMORY);
        }
    }

protected:
    ~DsLocalProvider() = default;
};

sComGlobal<DsLocalProvider> g_local_provider;

} // namespace

// Hands out the address of the one static provider, so each call returns the same object and
// nothing is allocated.
IDsProvider* ds::local_provider() noexcept { return &g_local_provider; }

} // namespace vesk
