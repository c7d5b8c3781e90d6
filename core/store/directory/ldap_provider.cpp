// The LDAP directory provider: URL parsing, the connection record DsServer
// shared by the objects of one provider call (connect, bind, reconnect, the
// LDAP operations and how their result codes are recorded), and the objects
// it hands out: DsObject, DsAttribute and DsSearch, with pending value
// changes that `write` sends in one request.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "core/store/directory/directory_internal.h"
#include "platform/ldap/qoldap.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ql = qoldap;

// No such entry to delete (a code without a row of its own).
constexpr std::uint32_t kObjectNotFound = 102;

// An entry with one of these as an objectClass value answers to IDsContainer; is_container
// compares them byte for byte. make_root gives its made-up root quipuNonLeafObject so that the
// root can be listed too.
constexpr const char* kNonLeafClasses[] = {"quipuNonLeafObject", "country", "organization", "organizationalUnit",
                                           "locality", "domain", "configuration", "container"};

// Result codes after which the connection is kept.
bool keeps_connection(int code) {
    // These codes are the server's answer to one request and say nothing against the connection.
    // 49, which map_bind reports as invalid credentials, is not among them, so a bind refused with
    // 49 also drops the handle.
    switch (code) {
    case 3: case 4: case 5: case 6: case 9: case 16: case 19: case 20: case 21: case 32: case 34: case 35:
    case 48: case 50: case 51: case 65: case 66: return true;
    default: return false;
    }
}

// Attribute names are equal without regard to case, and also when one ends
// where the other continues with ";" (userCertificate;binary and
// usercertificate).
bool same_attribute(std::string_view a, std::string_view b) {
    if (a.size() == b.size()) return ds::iequals(a, b);
    // The sizes differ here, so longer has a character at index shorter.size(). With
    // "userCertificate;binary" (22) and "usercertificate" (15), index 15 holds ";" and the first
    // 15 characters match. Two names with different options, such as "x;a" and "x;bc", are not
    // equal.
    std::string_view shorter = a.size() < b.size() ? a : b, longer = a.size() < b.size() ? b : a;
    return longer[shorter.size()] == ';' && ds::iequals(longer.substr(0, shorter.size()), shorter);
}

// Certificate and list attributes travel only with the binary option
// (RFC 4522): a name without options gets it on the way out.
std::string wire_type(const std::string& name) {
    static constexpr std::string_view kBinary[] = {"userCertificate",         "cACertificate",
                                                   "userSMIMECertificate",    "crossCertificatePair",
                                                   "certificateRevocationList", "authorityRevocationList",
                                                   "deltaRevocationList"};
    // A name that already has an option goes out as it is, so ";binary" is not appended twice.
    if (name.find(';') != std::string::npos) return name;
    // The caller's spelling is kept: "usercertificate" goes out as "usercertificate;binary", while
    // "cn" falls through unchanged.
    for (std::string_view b : kBinary)
        if (ds::iequals(name, b)) return name + ";binary";
    return name;
}

// Where a value stands relative to the server: stored is what the server has as far as this object
// knows, added and deleted are changes the next write sends. commit and rollback bring every
// remaining value back to stored.
enum class ValueState : std::uint8_t { stored = 255, added = 2, deleted = 3 };

struct DsValue {
    bool binary = false;
    Bytes bytes;
    ValueState state = ValueState::stored;
};

class DsObject;

// One attribute of a DsObject with its values and their pending changes. The object and its
// callers share the same instance by reference count, so an edit made through IDsAttribute is what
// the object's next write sends.
class DsAttribute final : public IDsAttribute, public sComBase {
public:
    explicit DsAttribute(std::string name) : name_(std::move(name)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsAttribute>(this, id, out);
    }

    std::uint32_t get_name(char** name) override { return ds::hand_out(name_, name); }
    std::uint32_t add_value(const Buffer* value) override {
        if (!value) return E_INVALID_PARAMETER;
        VESK_TRACE(TRC_DFLOW, "VESK: Add attribute %s\n", name_.c_str());
        // Values are compared as bytes whatever their state, so a value that is still a pending
        // addition counts as existing as well.
        if (find(value->span()) >= 0) {
            VESK_TRACE(TRC_INFO, "Attribute already exists\n");
            return E_ALREADY_EXISTS;
        }
        values.push_back({true, Bytes(value->begin(), value->end()), ValueState::added});
        return 0;
    }
    // Nothing is sent here; the value is marked, or dropped if it was a pending addition, and the
    // owning object's write carries the deletion.
    std::uint32_t del_value(const Buffer* value) override {
        if (!value) return E_INVALID_PARAMETER;
        std::ptrdiff_t i = find(value->span());
        if (i < 0) return E_NOT_FOUND;
        mark_deleted(std::size_t(i));
        return 0;
    }
    std::uint32_t replace_value(const Buffer* old_value, const Buffer* new_value) override {
        // When the old value is not found, the new one is not added and the attribute stays as it
        // was.
        if (std::uint32_t rc = del_value(old_value)) return rc;
        return add_value(new_value);
    }
    std::uint32_t list_values(IBase** iterator, Buffer* value) override {
        if (!value) return E_INVALID_PARAMETER;
        // The bound is the current number of values, so values added or dropped between two calls
        // shift what the next call returns.
        return ds::iterate(iterator, values.size(), [&](std::size_t i) -> std::uint32_t {
            return value->assign(values[i].bytes.data(), values[i].bytes.size()) ? ds::report(E_NO_MEMORY) : 0;
        });
    }

    const std::string& name() const { return name_; }
    std::ptrdiff_t find(std::span<const std::uint8_t> v) const {
        // The length is compared first and memcmp is skipped for empty values, whose data pointer
        // may be null. The index returned is good until the next change to values.
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i].bytes.size() == v.size() && (v.empty() || std::memcmp(values[i].bytes.data(), v.data(), v.size()) == 0))
                return std::ptrdiff_t(i);
        return -1;
    }
    // A stored value becomes a pending deletion; a pending addition is
    // simply dropped (the server never had it).
    void mark_deleted(std::size_t i) {
        if (values[i].state == ValueState::added) values.erase(values.begin() + std::ptrdiff_t(i));
        else values[i].state = ValueState::deleted;
    }
    void mark_all_deleted() {
        // Runs from the back because mark_deleted may erase the element at i, which would shift
        // the ones still to visit. With stored, added, added: index 2 and 1 are erased, then index
        // 0 becomes deleted. The test before the decrement ends the loop at 0 without wrapping the
        // unsigned index.
        for (std::size_t i = values.size(); i-- > 0;) mark_deleted(i);
    }
    // After a successful request: deletions gone, everything else stored.
    void commit() {
        // The erase has to come before the loop below, which would otherwise turn deleted values
        // back into stored ones.
        std::erase_if(values, [](const DsValue& v) { return v.state == ValueState::deleted; });
        for (auto& v : values) v.state = ValueState::stored;
    }
    // After a refused request: additions gone, deletions forgotten.
    void rollback() {
        // Pending additions leave first, for the same reason as in commit: once marked stored they
        // could no longer be told from the server's values.
        std::erase_if(values, [](const DsValue& v) { return v.state == ValueState::added; });
        for (auto& v : values) v.state = ValueState::stored;
    }

    // Public because DsObject, Modifications and the entry reader fill and walk it directly;
    // whoever pushes a value sets its state.
    std::vector<DsValue> values;

private:
    // Private, so an instance can neither live on the stack nor be deleted from outside; it goes
    // when its last reference is released.
    ~DsAttribute() override = default;
    std::string name_;
};

// The connection record. Its count is not atomic: the objects of one
// provider call are used by one thread at a time.
class DsServer {
public:
    DsServer(std::string host, int port, bool tls, bool traced) : host_(std::move(host)), port_(port), tls_(tls) {
        if (traced) VESK_TRACE(TRC_DFLOW, "VESK: New server %s:%d\n", host_.c_str(), port_);
    }
    // A record for the same server, not connected, without credentials.
    DsServer* copy() const { return new DsServer(host_, port_, tls_, false); }

    // The count starts at 1 for the creator, who hands that reference to ServerRef::adopt; retain
    // is for each further holder.
    void retain() { ++refs_; }
    void release() {
        if (--refs_ == 0) delete this;
    }

    const std::string& last_error() const { return last_error_; }

    // Adopts the holder's content, opens the handle if needed and binds.
    int connect(ISComAny** holder) {
        // The credentials are replaced before anything can fail and kept for later, because
        // reconnect binds again with them. A null or empty holder means an anonymous bind.
        credentials_ = nullptr;
        if (holder && *holder) credentials_ = *holder;
        if (!handle_) {
            // No LDAP result code exists yet at this point, so open_handle has already written the
            // failure's text to last_error_ and set_error is not called.
            if (!open_handle()) return int(ds::report(E_SERVER_DOWN));
            (void)ql::ldap_option_on(handle_, ql::kOptionRestart);
        }
        return bind();
    }

    // Subtree search below base.
    int search(const std::string& base, const char* filter, std::vector<Ref<DsObject>>& found);
    // One entry; 3 when it is missing.
    std::uint32_t open(const std::string& dn, IDsObject** out);
    // Sends a one-level search and returns at once with its message id; next_result then fetches
    // the children one by one under that id.
    std::uint32_t list(const std::string& dn, int* msgid);
    std::uint32_t next_result(int msgid, Ref<DsObject>& out);
    // Both modify and add settle the object's pending values themselves when the server accepts
    // the request, so the caller has no commit to make.
    int modify(const std::string& dn, DsObject& object);
    int add(const std::string& dn, DsObject& object);
    int remove(const std::string& dn) {
        VESK_TRACE(TRC_VERBOSE, "VESK: DeleteEntry(%s)\n", dn.c_str());
        if (int rc = reconnect()) return rc;
        // The code is returned raw; DsObject::delete_object turns it into a reported error and
        // tells 32 apart from the rest.
        int rc = ql::ldap_delete_s(handle_, dn.c_str());
        if (rc) set_error(rc);
        return rc;
    }
    // Returns 0 when a base search for the name succeeds, otherwise the result code, which is
    // recorded. A missing entry gives 32, a code that keeps the connection.
    int exists(const std::string& dn) {
        if (int rc = reconnect()) return rc;
        ql::Message* msg = nullptr;
        int rc = ql::ldap_search_s(handle_, dn.c_str(), ql::kScopeBase, "objectclass=*", nullptr, 0, &msg);
        ql::ldap_msgfree(msg);
        if (rc) set_error(rc);
        return rc;
    }
    // The directory prefix of the objects' names.
    std::string url() const {
        int default_port = tls_ ? 636 : 389;
        std::string u = std::string(tls_ ? "ldaps://" : "ldap://") + host_;
        if (port_ != default_port) u += ":" + std::to_string(port_);
        return u + "/";
    }

    // Records the failure's text; outside the keep list the handle is dropped
    // and the next operation reconnects.
    void set_error(int code) {
        VESK_TRACE(TRC_VERBOSE, "VESK: SetError %d\n", code);
        std::string text = ql::ldap_err2string(code);
        // The server's own text is read from the handle, so this must happen before drop below
        // frees it. Texts of 128 bytes or more are left out of the message.
        std::string extra = handle_ ? ql::ldap_diagnostic(handle_) : std::string();
        if (!extra.empty() && extra.size() < 128) text += " additional info: " + extra;
        last_error_ = std::move(text);
        // Dropping the handle also ends a listing in progress on it; next_result notices the null
        // handle and reports the loss.
        if (!keeps_connection(code)) drop();
    }

private:
    ~DsServer() {
        VESK_TRACE(TRC_DFLOW, "VESK: Free server %s:%d\n", host_.c_str(), port_);
        drop();
    }

    bool open_handle() {
        handle_ = ql::ldap_open(host_.c_str(), port_, tls_, tls_ ? tls_ca_file().c_str() : nullptr);
        // Host and port go into the text since a failed open leaves no handle to ask for
        // diagnostics.
        if (!handle_)
            last_error_ = std::string(tls_ ? "No verified TLS connection to " : "No connection to ") + host_ + ":" +
                          std::to_string(port_);
        return handle_ != nullptr;
    }
    void drop() {
        if (handle_) (void)ql::ldap_unbind_s(handle_);
        // Cleared so that a second drop does nothing and reconnect sees that there is no
        // connection.
        handle_ = nullptr;
    }
    // Every operation first makes sure of a bound handle.
    int reconnect() {
        // An existing handle is not probed. A dead one shows up as a failed operation, whose code
        // makes set_error drop it, and the operation after that opens a new one.
        if (handle_) return 0;
        if (!open_handle()) return int(ds::report(E_SERVER_DOWN));
        return bind();
    }

    // Picks the bind by what the credentials hold: none gives an anonymous simple bind, simple
    // credentials a name with an optional password, a kISecCredentialsIid object a strong bind.
    // Anything else, or credentials that can't be read, yields LDAP_INAPPROPRIATE_AUTH without
    // asking the server.
    int bind() {
        int rc = 0;
        std::uint32_t is = 0;
        if (!credentials_) {
            rc = ql::ldap_simple_bind_s(handle_, nullptr, nullptr);
        } else if (credentials_->is_type(kDsSimpleCredentialsType, &is) == 0 && is) {
            std::uint32_t count = 0;
            // A failed read counts as 0 strings and so ends in the branch that refuses the
            // credentials.
            if (credentials_->read_u32(&count)) count = 0;
            if (count == 1 || count == 2) {
                // Both start as null so that the cleanup is the same when a read stops halfway.
                // With count 1 the password stays null and the bind gets the name alone.
                char* name = nullptr;
                char* password = nullptr;
                bool read = credentials_->read_string(&name) == 0 &&
                            (count == 1 || credentials_->read_string(&password) == 0);
                rc = read ? ql::ldap_simple_bind_s(handle_, name, password) : LDAP_INAPPROPRIATE_AUTH;
                // The password is overwritten while its length can still be measured, and before
                // its memory goes back to the allocator.
                if (password) secure_wipe(password, std::strlen(password));
                VeskStringFree(password);
                VeskStringFree(name);
            } else {
                rc = LDAP_INAPPROPRIATE_AUTH;
            }
        } else if (credentials_->is_type(kISecCredentialsIid, &is) == 0 && is) {
            Ref<IBase> card;
            if (credentials_->read_object(card.put_void(), kISecCredentialsIid) || !card)
                rc = LDAP_INAPPROPRIATE_AUTH;
            else
                rc = ql::ldap_strong_bind(handle_, "", card.get());
        } else {
            rc = LDAP_INAPPROPRIATE_AUTH;
        }
        // Failures decided here without the server take the same path, so last_error_ has a text
        // for every failed bind.
        if (rc) set_error(rc);
        return rc;
    }

    std::string host_;
    int port_;
    bool tls_;
    // Held for as long as the record lives, because a reconnect after a dropped handle has to bind
    // as the same user.
    Ref<ISComAny> credentials_;
    // Null means not connected; this is the record's whole connection state.
    ql::Handle* handle_ = nullptr;
    int refs_ = 1;
    std::string last_error_;
};

// Holds one reference to a record.
class ServerRef {
public:
    ServerRef() = default;
    explicit ServerRef(DsServer* s) : s_(s) {
        if (s_) s_->retain();
    }
    // Takes over a reference the caller already owns, such as the first one of a new record. The
    // constructor would add a second and the record would never be freed.
    static ServerRef adopt(DsServer* s) {
        ServerRef r;
        r.s_ = s;
        return r;
    }
    ServerRef(const ServerRef& o) : ServerRef(o.s_) {}
    // The argument is already a counted copy, so after the swap its destructor releases the old
    // record. This also makes assigning a reference to itself harmless.
    ServerRef& operator=(ServerRef o) {
        std::swap(s_, o.s_);
        return *this;
    }
    ~ServerRef() {
        if (s_) s_->release();
    }
    DsServer* operator->() const { return s_; }
    DsServer* get() const { return s_; }

private:
    DsServer* s_ = nullptr;
};

// The reported form of a failed bind.
std::uint32_t map_bind(int rc, const std::string& last_error) {
    // The codes come from connect or reconnect. Other codes, a server that can't be reached among
    // them, become E_DIRECTORY_ERROR with the number and the recorded text.
    switch (rc) {
    case 32: return ds::report(E_NO_SUCH_OBJECT);
    case 48: return ds::report(E_INAPPROPRIATE_AUTH);
    case 49: return ds::report(E_INVALID_CREDENTIALS);
    case 50: return ds::report(E_ACCESS_DENIED);
    default: return VeskReportError(E_DIRECTORY_ERROR, "%d, %s", rc, last_error.c_str());
    }
}

class DsSearch;

// An entry held in memory: its name, its attributes with pending changes and the children listed
// so far. Reads and edits work on this copy; write sends the changes. Every object keeps its
// server record alive through server_.
class DsObject final : public IDsContainer, public sComBase {
public:
    // stored tells whether the server is known to have the entry, which decides between a modify
    // and an add in write.
    DsObject(std::string dn, DsServer* server, bool stored) : dn_(std::move(dn)), server_(server), stored_(stored) {}

    static DsObject* make_root(DsServer* server) {
        // The root has no entry to fetch, so it gets the classes that make it a container. The
        // caller receives the reference the new object starts with.
        auto* root = new DsObject("", server, true);
        DsAttribute* a = root->append("objectClass");
        for (const char* v : {"top", "quipuNonLeafObject"})
            a->values.push_back({false, Bytes(v, v + std::strlen(v)), ValueState::stored});
        return root;
    }

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (!out) return kSComNoInterface;
        // The class implements IDsContainer for every entry, but an entry without a container
        // class must not offer it. Such a leaf still answers to IDsObject.
        if (id == IDsContainer::iid && !is_container()) return kSComNoInterface;
        return query_interfaces<IDsContainer, IDsObject>(this, id, out);
    }

    // --- IDsObject
    std::uint32_t get_name(char** name) override { return ds::hand_out(server_->url() + dn_, name); }
    std::uint32_t get_rel_name(char** name) override { return ds::hand_out(ds::rel_name_of(dn_), name); }
    std::uint32_t get_attribute(const char* name, IDsAttribute** out) override {
        if (!name || !out) return E_INVALID_PARAMETER;
        DsAttribute* a = find(name);
        if (!a) return E_NOT_FOUND;
        // The object keeps its own reference, so the one handed out needs a count of its own.
        a->add_ref();
        *out = a;
        return 0;
    }
    std::uint32_t add_attribute(const char* name, IDsAttribute** out) override {
        if (!name || !out) return E_INVALID_PARAMETER;
        DsAttribute* a = append(name);
        a->add_ref();
        *out = a;
        return 0;
    }
    // The attribute's values become pending deletions; the next write sends
    // them.
    std::uint32_t del_attribute(const char* name) override {
        if (!name) return E_INVALID_PARAMETER;
        DsAttribute* a = find(name);
        if (!a) return E_NOT_FOUND;
        a->mark_all_deleted();
        return 0;
    }
    std::uint32_t list_attributes(IBase** iterator, char** name) override {
        return ds::iterate(iterator, attrs_.size(), [&](std::size_t i) { return ds::hand_out(attrs_[i]->name(), name); });
    }
    std::uint32_t get_attribute_value(const char* name, sComStructArray* values) override {
        if (!name || !values) return E_INVALID_PARAMETER;
        // Cleared before the lookup, so that a missing attribute doesn't leave the caller with
        // values from an earlier call.
        DsValueList::clear_values(values);
        DsAttribute* a = find(name);
        if (!a) return E_NOT_FOUND;
        std::vector<std::span<const std::uint8_t>> items;
        for (auto& v : a->values) items.emplace_back(v.bytes);
        return DsValueList::assign_to(values, items) ? ds::report(E_NO_MEMORY) : 0;
    }
    std::uint32_t set_attribute_value(const char* name, sComStructArray* values) override {
        if (!name || !values) return E_INVALID_PARAMETER;
        VESK_TRACE(TRC_DFLOW, "VESK: Set attribute %s\n", name);
        DsAttribute* a = find(name);
        if (!a) a = append(name);
        // The new values are not compared with the old. With "a" stored and "b", "a" set, the list
        // becomes a deleted, b added, a added; modify then sends the deletion ahead of the
        // additions, so "a" can be added again.
        a->mark_all_deleted();
        for (std::size_t i = 0; i < values->count(); ++i) {
            auto v = DsValueList::value_at(values, i);
            a->values.push_back({true, Bytes(v.begin(), v.end()), ValueState::added});
        }
        return 0;
    }
    std::uint32_t delete_object() override {
        VESK_TRACE(TRC_DFLOW, "VESK: delete_object(%s)\n", dn_.c_str());
        int rc = server_->remove(dn_);
        // A missing entry gets its own error code, so that callers can tell it from a failure of
        // the directory.
        if (rc == 32) {
            VESK_TRACE(TRC_INFO, "VESK: delete_object, DSI_NotFound Error = %d\n", rc);
            return VeskReportError(kObjectNotFound, "Object not found");
        }
        if (rc) {
            VESK_TRACE(TRC_ERROR, "VESK: delete_object, DSI_DirectoryError Error = %d\n", rc);
            return VeskReportError(E_DIRECTORY_ERROR, "%d, %s", rc, server_->last_error().c_str());
        }
        return 0;
    }
    std::uint32_t write() override {
        // A refused modify has already rolled the changes back, while a refused add keeps its
        // values, so write can be called again for a new entry.
        int rc = stored_ ? server_->modify(dn_, *this) : server_->add(dn_, *this);
        if (rc) return VeskReportError(E_DIRECTORY_ERROR, "%d, %s", rc, server_->last_error().c_str());
        // From now on the entry exists, and a later write must modify it instead of adding it a
        // second time.
        stored_ = true;
        return 0;
    }

    // --- IDsContainer
    std::uint32_t get_object_count(std::uint32_t* count) override {
        if (!count) return E_INVALID_PARAMETER;
        // Children kept from an earlier listing are counted without asking the server. A container
        // without children is listed again on every call.
        if (children_.empty()) {
            int msgid = -1;
            if (std::uint32_t rc = server_->list(dn_, &msgid)) return rc;
            for (;;) {
                Ref<DsObject> child;
                if (server_->next_result(msgid, child)) break;
                children_.push_back(std::move(child));
            }
        }
        *count = std::uint32_t(children_.size());
        return 0;
    }
    std::uint32_t open_object(const char* rel_name, ISComAny** holder, IDsObject** out) override {
        if (!rel_name || !out) return E_INVALID_PARAMETER;
        VESK_TRACE(TRC_DFLOW, "VESK: open_object(%s)\n", rel_name);
        // Comes before the lookup, so a bind that fails hands out nothing, not even a child
        // already in the list.
        if (std::uint32_t rc = rebind(holder)) return rc;
        std::string dn = ds::child_name(rel_name, dn_);
        // A child from the last listing is handed out without another request. Its reference moves
        // to the caller through detach, and the emptied slot is erased, so a second open of the
        // same name goes to the server.
        for (auto it = children_.begin(); it != children_.end(); ++it)
            if (ds::iequals((*it)->dn_, dn)) {
                *out = static_cast<IDsContainer*>(it->detach());
                children_.erase(it);
                return 0;
            }
        return server_->open(dn, out);
    }
    std::uint32_t search(const char* filter, ISComAny** holder, IDsSearch** out) override;
    std::uint32_t list_objects(IBase** iterator, char** rel_name) override {
        if (!iterator || !rel_name) return E_INVALID_PARAMETER;
        using Wrap = IteratorWrap<int>;
        // The iterator's position is the message id of the running search, not an index. Each call
        // takes the next entry from the connection, so the listing depends on that connection
        // staying open.
        Wrap* it = Wrap::from(*iterator);
        if (!it) {
            int msgid = -1;
            // If the search can't be started, the iterator stays null and the earlier child list
            // is left as it was.
            if (std::uint32_t rc = server_->list(dn_, &msgid)) return rc;
            // A new enumeration replaces the child list.
            children_.clear();
            it = new Wrap(msgid);
            *iterator = it;
        }
        Ref<DsObject> child;
        if (std::uint32_t rc = server_->next_result(it->position, child)) {
            // At the end and on an error alike the iterator is released and set to null here, so
            // the caller must not release it again. A caller that stops early still holds it and
            // has to.
            it->release();
            *iterator = nullptr;
            return rc;
        }
        // Kept so that a following open_object finds the child without a new search.
        children_.push_back(child);
        return ds::hand_out(ds::rel_name_of(child->dn_), rel_name);
    }
    std::uint32_t create_object(const char* rel_name, sComStructArray* classes, IDsObject** out) override {
        if (!rel_name || !out) return E_INVALID_PARAMETER;
        std::string dn = ds::child_name(rel_name, dn_);
        VESK_TRACE(TRC_DFLOW, "VESK: create_object(%s)\n", dn.c_str());
        // The one request made here. The entry itself is built in memory and reaches the server
        // with its first write.
        if (server_->exists(dn) == 0) return E_ALREADY_EXISTS;
        // Marked as not stored, so write sends an add; all its values are added ones because add
        // sends no others.
        Ref<DsObject> child = Ref<DsObject>::adopt(new DsObject(dn, server_.get(), false));
        DsAttribute* oc = child->append("objectClass");
        for (const std::string& c : DsStringList::texts_of(classes))
            oc->values.push_back({false, Bytes(c.begin(), c.end()), ValueState::added});
        // The relative name's parts (type=value, joined by "+") become
        // attributes of the new entry.
        // Escaped "," and "+" belong to the values, which are stored unescaped.
        std::string_view rdn = ds::rel_name_of(dn);
        // "cn=a+uid=b" gives attribute cn with value a and attribute uid with value b. "cn=a+cn=b"
        // puts both values into one attribute.
        for (std::string_view part : split_dn(rdn, '+')) {
            std::size_t eq = part.find('=');
            std::string_view type = part.substr(0, eq);
            std::string value;
            // A part without "=" becomes a type with an empty value; the test on eq comes first
            // because eq + 1 would wrap to 0. On a bad escape the child is released by its Ref and
            // nothing is handed out.
            if (eq != std::string_view::npos && !dn_unescape_value(part.substr(eq + 1), &value))
                return VeskReportError(E_INVALID_PARAMETER, "Bad escape in %s", dn.c_str());
            DsAttribute* a = child->find(type);
            if (!a) a = child->append(std::string(type));
            // The value may already be there, from the class list or from a repeated part; LDAP
            // doesn't allow the same value twice in an attribute.
            if (a->find({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}) >= 0) {
                VESK_TRACE(TRC_INFO, "Attribute already exists\n");
                continue;
            }
            a->values.push_back({false, Bytes(value.begin(), value.end()), ValueState::added});
        }
        *out = static_cast<IDsContainer*>(child.detach());
        return 0;
    }

    // --- For the record
    // Takes every attribute of an entry with values, in the server's order.
    void read_entry(ql::Handle* ld, ql::Message* entry) {
        ql::AttributeCursor* cursor = nullptr;
        for (char* name = ql::ldap_first_attribute(ld, entry, &cursor); name;
             name = ql::ldap_next_attribute(ld, entry, cursor)) {
            ql::Value** values = ql::ldap_get_values_len(ld, entry, name);
            // An attribute the server returns without values is not recorded, but its value array
            // and name are still freed below.
            if (values && values[0]) {
                DsAttribute* a = append(name);
                for (ql::Value** v = values; *v; ++v) {
                    auto* p = reinterpret_cast<const std::uint8_t*>((*v)->bv_val);
                    // The bytes are copied by length, so values with zero bytes survive, and the
                    // library's array can be freed afterwards.
                    Bytes bytes(p, p + (*v)->bv_len);
                    bool binary = std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; });
                    a->values.push_back({binary, std::move(bytes), ValueState::stored});
                }
            }
            ql::ldap_value_free_len(values);
            ql::ldap_memfree(name);
        }
        ql::ldap_end_attributes(cursor);
    }
    const std::vector<Ref<DsAttribute>>& attributes() const { return attrs_; }
    void commit() {
        for (auto& a : attrs_) a->commit();
        // An attribute whose values were all deleted no longer exists on the server, so it leaves
        // the list. This has to follow the commits, which remove the deleted values.
        std::erase_if(attrs_, [](const Ref<DsAttribute>& a) { return a->values.empty(); });
    }
    void rollback() {
        // Unlike commit this keeps attributes left without values; modify sends nothing for them.
        for (auto& a : attrs_) a->rollback();
    }
    const std::string& dn() const { return dn_; }

private:
    ~DsObject() override = default;

    // Decided anew on each query from the objectClass values held in memory, without asking the
    // server.
    bool is_container() const {
        for (auto& a : attrs_) {
            if (!ds::iequals(a->name(), "objectClass")) continue;
            for (auto& v : a->values)
                for (const char* c : kNonLeafClasses)
                    if (v.bytes.size() == std::strlen(c) && std::memcmp(v.bytes.data(), c, v.bytes.size()) == 0)
                        return true;
        }
        return false;
    }
    DsAttribute* find(std::string_view name) const {
        // The first match in list order wins. Since same_attribute ignores an option on one side,
        // "userCertificate" finds "userCertificate;binary".
        for (auto& a : attrs_)
            if (same_attribute(a->name(), name)) return a.get();
        return nullptr;
    }
    DsAttribute* append(std::string name) {
        attrs_.push_back(Ref<DsAttribute>::adopt(new DsAttribute(std::move(name))));
        return attrs_.back().get();
    }
    // A holder that holds something: a new record for the same server, bound
    // with it, replaces this object's record.
    std::uint32_t rebind(ISComAny** holder) {
        if (!holder || !*holder) return 0;
        ServerRef fresh = ServerRef::adopt(server_->copy());
        // On failure the new record goes away with fresh and this object keeps its old connection
        // and credentials.
        if (int rc = fresh->connect(holder)) return map_bind(rc, fresh->last_error());
        // Objects handed out earlier hold their own reference to the former record and go on using
        // it.
        server_ = fresh;
        return 0;
    }

    std::string dn_;
    ServerRef server_;
    std::vector<Ref<DsObject>> children_;
    std::vector<Ref<DsAttribute>> attrs_;
    bool stored_;
};

// The finished result of a search: all entries were read before it was made, so next walks memory
// and makes no request.
class DsSearch final : public IDsSearch, public sComBase {
public:
    DsSearch(DsServer* server, std::string base, std::vector<Ref<DsObject>> results)
        : server_(server), base_(std::move(base)), results_(std::move(results)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsSearch>(this, id, out);
    }
    std::uint32_t next(IDsObject** out) override {
        if (!out) return E_INVALID_PARAMETER;
        if (pos_ >= results_.size()) return kIteratorEnd;
        DsObject* o = results_[pos_++].get();
        // results_ keeps its own reference, so the caller's object outlives the search and the
        // search can be released first.
        o->add_ref();
        *out = static_cast<IDsContainer*>(o);
        return 0;
    }

private:
    ~DsSearch() override = default;
    ServerRef server_;
    std::string base_;
    std::vector<Ref<DsObject>> results_;
    std::size_t pos_ = 0;
};

// Builds the DsObjects of every entry of a result message.
void take_entries(ql::Handle* ld, ql::Message* msg, DsServer* server, std::vector<Ref<DsObject>>& found) {
    for (ql::Message* e = ql::ldap_first_entry(ld, msg); e; e = ql::ldap_next_entry(ld, e)) {
        char* dn = ql::ldap_get_dn(ld, e);
        // The object copies the name, so the library's string can be freed right after. Each
        // object also takes a reference on the server record.
        Ref<DsObject> o = Ref<DsObject>::adopt(new DsObject(dn ? dn : "", server, true));
        ql::ldap_memfree(dn);
        o->read_entry(ld, e);
        found.push_back(std::move(o));
    }
}

// The modifications of one request: type names and values owned here.
class Modifications {
public:
    void add(int op, const std::string& type, std::vector<const DsValue*> values) {
        // An LDAP delete that names no values removes the whole attribute, so an attribute without
        // pending deletions must not produce a modification.
        if (values.empty()) return;
        auto& m = mods_.emplace_back();
        m.type = wire_type(type);
        // The value bytes are not copied: the pointers lead into the attribute's own values, which
        // must stay unchanged until the request has been sent.
        for (const DsValue* v : values) m.values.push_back({v->bytes.size(), reinterpret_cast<char*>(const_cast<std::uint8_t*>(v->bytes.data()))});
        m.op = op;
    }
    bool empty() const { return mods_.empty(); }
    ql::Modification** array() {
        // Pointers are set up here and not in add, because mods_ may move its elements while it
        // grows, and a short type name moves with its string. Call this once, after the last add;
        // the array is valid as long as this object is.
        for (auto& m : mods_) {
            m.pointers.clear();
            for (auto& v : m.values) m.pointers.push_back(&v);
            // The LDAP library finds the end of both the value list and the modification list by a
            // null pointer.
            m.pointers.push_back(nullptr);
            m.mod.mod_op = m.op;
            m.mod.mod_type = m.type.data();
            m.mod.mod_bvalues = m.pointers.data();
            list_.push_back(&m.mod);
        }
        list_.push_back(nullptr);
        return list_.data();
    }

private:
    struct Mod {
        int op = 0;
        std::string type;
        std::vector<ql::Value> values;
        std::vector<ql::Value*> pointers;
        ql::Modification mod{};
    };
    std::vector<Mod> mods_;
    std::vector<ql::Modification*> list_;
};

// The pointers refer to elements of a.values and hold until that vector changes; commit and
// rollback therefore run after the request.
std::vector<const DsValue*> values_in(const DsAttribute& a, ValueState state) {
    std::vector<const DsValue*> out;
    for (auto& v : a.values)
        if (v.state == state) out.push_back(&v);
    return out;
}

int DsServer::search(const std::string& base, const char* filter, std::vector<Ref<DsObject>>& found) {
    VESK_TRACE(TRC_VERBOSE, "VESK: Search(%s,%s)\n", base.c_str(), filter ? filter : "");
    if (int rc = reconnect()) return rc;
    ql::Message* msg = nullptr;
    int rc = ql::ldap_search_s(handle_, base.c_str(), ql::kScopeSubtree, filter, nullptr, 0, &msg);
    if (rc) {
        ql::ldap_msgfree(msg);
        set_error(rc);
        return rc;
    }
    if (!ql::ldap_first_entry(handle_, msg)) {
        ql::ldap_msgfree(msg);
        // A search that succeeds but finds nothing is returned as 32, like a missing base, and
        // search_result maps both to one error. It is not recorded with set_error, since no
        // request failed.
        return 32;
    }
    take_entries(handle_, msg, this, found);
    ql::ldap_msgfree(msg);
    return 0;
}

std::uint32_t DsServer::open(const std::string& dn, IDsObject** out) {
    VESK_TRACE(TRC_VERBOSE, "VESK: OpenObject(%s)\n", dn.c_str());
    // The root is made up in memory, so opening it sends no request.
    if (dn.empty()) {
        *out = static_cast<IDsContainer*>(DsObject::make_root(this));
        return 0;
    }
    if (int rc = reconnect()) return map_bind(rc, last_error_);
    ql::Message* msg = nullptr;
    int rc = ql::ldap_search_s(handle_, dn.c_str(), ql::kScopeBase, "objectclass=*", nullptr, 0, &msg);
    ql::Message* entry = rc == 0 ? ql::ldap_first_entry(handle_, msg) : nullptr;
    // A missing entry is an ordinary answer here: it is neither reported nor recorded, and the
    // connection stays.
    if (rc == 32 || (rc == 0 && !entry)) {
        ql::ldap_msgfree(msg);
        return E_NOT_FOUND;
    }
    if (rc) {
        ql::ldap_msgfree(msg);
        set_error(rc);
        return VeskReportError(E_DIRECTORY_ERROR, "%d %s\n", rc, last_error_.c_str());
    }
    // The object carries the requested name, not the one the server returns.
    Ref<DsObject> o = Ref<DsObject>::adopt(new DsObject(dn, this, true));
    // entry points into msg, so it has to be read before the message is freed.
    o->read_entry(handle_, entry);
    ql::ldap_msgfree(msg);
    *out = static_cast<IDsContainer*>(o.detach());
    return 0;
}

std::uint32_t DsServer::list(const std::string& dn, int* msgid) {
    VESK_TRACE(TRC_VERBOSE, "VESK: List(%s)\n", dn.c_str());
    if (int rc = reconnect()) return map_bind(rc, last_error_);
    int id = ql::ldap_search(handle_, dn.c_str(), ql::kScopeOneLevel, "objectclass=*", nullptr, 0);
    // The search could not be sent, so there is no result message and the code comes from the
    // handle. It is read before set_error may drop that handle.
    if (id == -1) {
        set_error(ql::ldap_last_error(handle_));
        return VeskReportError(E_DIRECTORY_ERROR, "%d, %s", -1, last_error_.c_str());
    }
    *msgid = id;
    return 0;
}

std::uint32_t DsServer::next_result(int msgid, Ref<DsObject>& out) {
    // A failed operation between two calls may have dropped the handle, and the message id means
    // nothing on a new connection. Reconnecting here would not bring the listing back.
    if (!handle_) return VeskReportError(E_DIRECTORY_ERROR, "%d, %s", -1, "The listing's connection was lost");
    for (;;) {
        ql::Message* msg = nullptr;
        int type = ql::ldap_result(handle_, msgid, 0, &msg);
        if (type == ql::kResultSearchEntry) {
            std::vector<Ref<DsObject>> found;
            take_entries(handle_, msg, this, found);
            ql::ldap_msgfree(msg);
            if (found.empty()) return kIteratorEnd;
            // A search entry message carries one entry, so the first object is the whole find.
            out = std::move(found.front());
            return 0;
        }
        if (type == LDAP_RES_SEARCH_REFERENCE) {
            // A continuation reference names no child of this server.
            ql::ldap_msgfree(msg);
            continue;
        }
        // A positive type is the message that ends the search; the last argument makes
        // ldap_result2error free it, which is why only the other case frees msg below. Code 0 is
        // the normal end of the listing.
        int code = type > 0 ? ql::ldap_result2error(handle_, msg, 1) : ql::ldap_last_error(handle_);
        if (type <= 0) ql::ldap_msgfree(msg);
        if (code == 0) return kIteratorEnd;
        set_error(code);
        return VeskReportError(E_DIRECTORY_ERROR, "%d, %s", code, last_error_.c_str());
    }
}

int DsServer::modify(const std::string& dn, DsObject& object) {
    VESK_TRACE(TRC_VERBOSE, "VESK: ModifyEntry(%s)\n", dn.c_str());
    Modifications mods;
    for (auto& a : object.attributes()) {
        // Deletions go ahead of additions for each attribute, so a value that is both deleted and
        // added again ends up present.
        mods.add(ql::kModDeleteValues, a->name(), values_in(*a, ValueState::deleted));
        mods.add(ql::kModAddValues, a->name(), values_in(*a, ValueState::added));
    }
    // Without pending changes write succeeds without touching the connection.
    if (mods.empty()) return 0;
    // If no connection can be made the changes stay pending, unlike after a refused request, and a
    // later write can send them.
    if (int rc = reconnect()) return rc;
    int rc = ql::ldap_modify_s(handle_, dn.c_str(), mods.array());
    if (rc) {
        set_error(rc);
        object.rollback();
        return rc;
    }
    object.commit();
    return 0;
}

int DsServer::add(const std::string& dn, DsObject& object) {
    VESK_TRACE(TRC_VERBOSE, "VESK: AddEntry(%s)\n", dn.c_str());
    if (int rc = reconnect()) return rc;
    Modifications mods;
    for (auto& a : object.attributes()) mods.add(ql::kModAddValues, a->name(), values_in(*a, ValueState::added));
    int rc = ql::ldap_add_s(handle_, dn.c_str(), mods.array());
    // The values stay in the added state, so nothing of the new entry is lost when the server
    // refuses it.
    if (rc) {
        set_error(rc);
        return rc;
    }
    object.commit();
    return 0;
}

std::uint32_t search_result(DsServer* server, const std::string& base, const char* filter, IDsSearch** out) {
    std::vector<Ref<DsObject>> found;
    // out is written only after the search has succeeded, so a failure leaves the caller's pointer
    // as it was.
    int rc = server->search(base, filter, found);
    if (rc == 32) return ds::report(E_NO_SUCH_OBJECT);
    if (rc) return VeskReportError(E_DIRECTORY_ERROR, "%d, %s", rc, server->last_error().c_str());
    *out = new DsSearch(server, base, std::move(found));
    return 0;
}

std::uint32_t DsObject::search(const char* filter, ISComAny** holder, IDsSearch** out) {
    if (!out) return E_INVALID_PARAMETER;
    // A holder given here changes the record for this object's later operations too, not just for
    // this search. The objects found use that same record.
    if (std::uint32_t rc = rebind(holder)) return rc;
    return search_result(server_.get(), dn_, filter, out);
}

using ParsedUrl = ds::LdapUrl;
using ds::parse_ldap_url;
} // namespace

// scheme://host[:port]/dn; the "/" after the host or port is required.
bool ds::parse_ldap_url(std::string_view url, LdapUrl& out) {
    out.tls = url.size() >= 5 && ds::iequals(url.substr(0, 5), "ldaps");
    // -1 stands for "no port given" and becomes 389 at the end; ldaps starts with its own default
    // of 636. A port in the URL replaces either.
    out.port = out.tls ? 636 : -1;
    std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view rest = url.substr(sep + 3);
    std::size_t end = rest.find_first_of(":/");
    if (end == std::string_view::npos || end == 0) return false;
    out.host.assign(rest.substr(0, end));
    if (rest[end] == ':') {
        std::size_t slash = rest.find('/', end + 1);
        // Refuses a port without a "/" after it, an empty port and one of more than five digits.
        // The digit limit keeps the sum below at 99999 at most, so the int can't overflow.
        if (slash == std::string_view::npos || slash == end + 1 || slash - end - 1 > 5) return false;
        int port = 0;
        for (char c : rest.substr(end + 1, slash - end - 1)) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
        }
        // Five digits still allow values such as 65536, and 0 gets through the digit loop as well.
        if (port < 1 || port > 65535) return false;
        out.port = port;
        end = slash;
    }
    // The name is taken as written, without decoding. It may be empty, which DsServer::open treats
    // as the root.
    out.dn.assign(rest.substr(end + 1));
    if (out.port == -1) out.port = 389;
    return true;
}

namespace {

// The entry point: each call makes its own server record, connects and binds it, and passes it on
// to the objects it hands out. Nothing is shared between two calls.
class DsProvider : public IDsProvider {
public:
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsProvider>(this, id, out);
    }
    std::uint32_t open_object(const char* url, ISComAny** holder, IDsObject** out) override {
        if (!url || !out) return E_INVALID_PARAMETER;
        VESK_TRACE(TRC_DFLOW, "VESK: open_object(%s)\n", url);
        try {
            ParsedUrl u;
            // A URL that can't be parsed is reported like a missing object, before any connection
            // is made.
            if (!parse_ldap_url(url, u)) return ds::report(E_NO_SUCH_OBJECT);
            // This reference ends with the call. On success the object handed out holds its own;
            // on failure the record is destroyed here and its connection closed.
            ServerRef server = ServerRef::adopt(new DsServer(u.host, u.port, u.tls, true));
            if (int rc = server->connect(holder)) return map_bind(rc, server->last_error());
            return server->open(u.dn, out);
        } catch (const std::bad_alloc&) {
            return ds::report(E_NO_MEMORY);
        }
    }
    std::uint32_t search(const char* url, const char* filter, ISComAny** holder, IDsSearch** out) override {
        if (!url || !out) return E_INVALID_PARAMETER;
        VESK_TRACE(TRC_DFLOW, "VESK: search(%s,%s)\n", url, filter ? filter : "");
        try {
            ParsedUrl u;
            if (!parse_ldap_url(url, u)) return ds::report(E_NO_SUCH_OBJECT);
            ServerRef server = ServerRef::adopt(new DsServer(u.host, u.port, u.tls, true));
            if (int rc = server->connect(holder)) return map_bind(rc, server->last_error());
            // The found objects and the DsSearch each keep the record, so it outlives the local
            // reference.
            return search_result(server.get(), u.dn, filter, out);
        } catch (const std::bad_alloc&) {
            return ds::report(E_NO_MEMORY);
        }
    }

protected:
    ~DsProvider() = default;
};

sComGlobal<DsProvider> g_ldap_provider;

} // namespace

// Returns the one global instance and adds no reference for the caller.
IDsProvider* ds::ldap_provider() noexcept { return &g_ldap_provider; }

} // namespace vesk
