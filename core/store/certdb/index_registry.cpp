// The registry side of the index: filing, removing, reading and matching.
#include "core/store/certdb/index.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/registry_io.h"

namespace vesk {

using namespace vyx;
namespace io = certdb_io;

namespace {
std::string id_text(std::uint32_t id) { return std::to_string(id); }

// Id lists as parsed from a store's file while the file is unchanged (its
// state, which any committed write of any process changes), by store, kind
// and key text. The list of every certificate (search type 0) or of a busy
// issuer is long, and every lookup would read and parse it again.
class ListCache {
public:
    bool find(std::uint64_t state, const std::string& place, CIdList& out) {
        std::lock_guard lock(mutex_);
        if (state != state_) return false;
        auto hit = lists_.find(place);
        if (hit == lists_.end()) return false;
        try {
            out = hit->second;
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    void put(std::uint64_t state, const std::string& place, const CIdList& list) {
        std::lock_guard lock(mutex_);
        if (state != state_ || lists_.size() >= kMaxLists) {
            lists_.clear();
            state_ = state;
        }
        try {
            lists_.insert_or_assign(place, list);
        } catch (const std::bad_alloc&) {
            lists_.clear(); // only a cache
        }
    }

private:
    static constexpr std::size_t kMaxLists = 256;
    std::mutex mutex_;
    std::uint64_t state_ = 0;
    std::unordered_map<std::string, CIdList> lists_;
};

ListCache& list_cache() {
    static ListCache* c = new ListCache; // never destroyed: stores are used until the end
    return *c;
}
} // namespace

std::uint32_t CIndex::AddIndex(std::uint32_t kind, ISComAny* value, std::uint32_t id) {
    std::string text;
    if (std::uint32_t rc = ValueToText(value, &text)) return rc;
    CfgKeyPtr store, index, sub;
    const std::uint32_t w = CfgFlagWrite | CfgFlagCreate;
    if (io::open_store(store_, w, store)) {
        VESK_TRACE(TRC_ERROR, "VESK: AddIndex %s can't open registry\n", store_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", store_.c_str());
    }
    if (io::open_sub(store.get(), "Index", w, index)) {
        VESK_TRACE(TRC_ERROR, "VESK: AddIndex %s can't select index registry\n", store_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", store_.c_str());
    }
    if (io::open_sub(index.get(), IndexName(kind), w, sub)) {
        VESK_TRACE(TRC_ERROR, "VESK: AddIndex %s can't select %s registry\n", store_.c_str(), IndexName(kind));
        return VeskReportError(E_REGISTRY_ERROR, "Can't open index for certificate store %s", store_.c_str());
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: AddIndex %s %s %s -> %d\n", store_.c_str(), IndexName(kind), text.c_str(), int(id));
    if (IsKeyed(kind)) {
        CIdList list;
        std::string stored;
        if (io::read_text(sub.get(), text.c_str(), &stored) == CfgOk) {
            if (std::uint32_t rc = list.from_string(stored)) {
                VESK_TRACE(TRC_ERROR, "VESK: AddIndexEntry %s from_string failed\n", store_.c_str());
                return rc;
            }
        }
        if (std::uint32_t rc = list.add(id)) {
            VESK_TRACE(TRC_ERROR, "VESK: AddIndexEntry %s add failed\n", store_.c_str());
            return rc;
        }
        if (io::write_text(sub.get(), text.c_str(), list.text())) {
            VESK_TRACE(TRC_ERROR, "VESK: AddIndexEntry %s can't write %s registry\n", store_.c_str(), IndexName(kind));
            return VeskReportError(E_REGISTRY_ERROR, "Can't write certificate store %s", store_.c_str());
        }
        return 0;
    }
    if (io::write_text(sub.get(), id_text(id).c_str(), text)) {
        VESK_TRACE(TRC_ERROR, "VESK: AddIndex %s can't set %s in registry\n", store_.c_str(), IndexName(kind));
        return VeskReportError(E_REGISTRY_ERROR, "Can't write certificate store %s", store_.c_str());
    }
    return 0;
}

std::uint32_t CIndex::RemoveIndex(std::uint32_t id, const IndexKeyList* filed) {
    VESK_TRACE(TRC_VERBOSE, "VESK: RemoveIndex %s enter %d\n", store_.c_str(), int(id));
    CfgKeyPtr store, index;
    if (io::open_store(store_, CfgFlagWrite, store))
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", store_.c_str());
    std::uint32_t rc = io::open_sub(store.get(), "Index", CfgFlagWrite, index);
    if (rc == CfgNotFound) return 0; // nothing was ever filed
    if (rc) return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", store_.c_str());
    index.reset();
    for (std::uint32_t kind : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 14u, 16u}) {
        // The texts the object files itself under: a store of thousands of
        // entries holds thousands of values of some kinds, and long lists.
        if (filed && IsKeyed(kind) && kind != kIndexAddress && kind != kIndexTag) {
            for (const auto& k : *filed) {
                std::string text;
                if (k.kind != kind) continue;
                if (std::uint32_t e = ValueToText(k.value.get(), &text)) return e;
                if (std::uint32_t e = RemoveIndexValue(kind, text, id)) return e;
            }
            continue;
        }
        if (std::uint32_t e = RemoveIndexEntry(kind, id)) return e;
    }
    return 0;
}

std::uint32_t CIndex::RemoveIndexValue(std::uint32_t kind, const std::string& text, std::uint32_t id) {
    CfgKeyPtr store, sub;
    if (io::open_store(store_, CfgFlagWrite, store) ||
        io::open_sub(store.get(), (std::string("Index\\") + IndexName(kind)).c_str(), CfgFlagWrite, sub))
        return 0;
    std::string stored;
    CIdList list;
    if (io::read_text(sub.get(), text.c_str(), &stored) != CfgOk || list.from_string(stored) || !list.contains(id))
        return 0;
    (void)list.del(id);
    if (list.count() ? io::write_text(sub.get(), text.c_str(), list.text()) : io::remove(sub.get(), text.c_str()))
        return VeskReportError(E_REGISTRY_ERROR, "Can't write certificate store %s", store_.c_str());
    return 0;
}

std::uint32_t CIndex::RemoveIndexEntry(std::uint32_t kind, std::uint32_t id) {
    CfgKeyPtr store, sub;
    if (io::open_store(store_, CfgFlagWrite, store) ||
        io::open_sub(store.get(), (std::string("Index\\") + IndexName(kind)).c_str(), CfgFlagWrite, sub)) {
        VESK_TRACE(TRC_VERBOSE, "VESK: RemoveIndexEntry %s nothing filed under %s\n", store_.c_str(), IndexName(kind));
        return 0;
    }
    if (!IsKeyed(kind)) {
        (void)io::remove(sub.get(), id_text(id).c_str());
        return 0;
    }
    // Every value of the kind, read at once: the id may be filed under any.
    std::vector<std::pair<std::string, std::string>> values;
    if (CfgListStringValues(sub.get(), &values))
        return VeskReportError(E_REGISTRY_ERROR, "Can't read certificate store %s", store_.c_str());
    for (const auto& [name, text] : values) {
        CIdList list;
        if (list.from_string(text)) {
            // A damaged list (another user can write the file) must not
            // keep an entry from going; it holds nothing we can remove.
            VESK_TRACE(TRC_ERROR, "VESK: RemoveIndexEntry %s skips unreadable %s\n", store_.c_str(), name.c_str());
            continue;
        }
        if (!list.contains(id)) continue;
        (void)list.del(id);
        if (list.count() ? io::write_text(sub.get(), name.c_str(), list.text()) : io::remove(sub.get(), name.c_str()))
            return VeskReportError(E_REGISTRY_ERROR, "Can't write certificate store %s", store_.c_str());
    }
    return 0;
}

std::uint32_t CIndex::ReadIndex(std::uint32_t kind, ISComAny* value, CIdList& list, bool first) {
    std::string text;
    if (std::uint32_t rc = ValueToText(value, &text)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: ReadIndex %s %s %s\n", store_.c_str(), IndexName(kind), text.c_str());
    CfgKeyPtr store, index, sub;
    if (io::open_store(store_, 0, store)) {
        VESK_TRACE(TRC_ERROR, "VESK: ReadIndex %s can't open registry\n", store_.c_str());
        return 0;
    }
    if (io::open_sub(store.get(), "Index", 0, index)) {
        VESK_TRACE(TRC_VERBOSE, "VESK: ReadIndex %s has no index\n", store_.c_str());
        return 0;
    }
    if (io::open_sub(index.get(), IndexName(kind), 0, sub)) {
        list.clear();
        return 0;
    }
    // The state is read before the list: a write after it shows as a new state.
    const std::uint64_t state = CfgKeyState(sub.get());
    std::string place;
    CIdList read;
    bool cached = false;
    if (state) {
        place = store_ + "\\" + std::to_string(kind) + "\\" + text;
        cached = list_cache().find(state, place, read);
    }
    if (!cached) {
        std::string stored;
        if (io::read_text(sub.get(), text.c_str(), &stored)) {
            list.clear();
            return 0;
        }
        if (std::uint32_t rc = read.from_string(stored)) {
            VESK_TRACE(TRC_ERROR, "VESK: ReadIndex %s from_string failed\n", store_.c_str());
            return rc;
        }
        if (state) list_cache().put(state, place, read);
    }
    if (list.count() == 0 && first) {
        if (std::uint32_t rc = list.union_with(read)) {
            VESK_TRACE(TRC_ERROR, "VESK: ReadIndex %s failed to join index\n", store_.c_str());
            return rc;
        }
        return 0;
    }
    list.join(read);
    return 0;
}

std::uint32_t CIndex::MatchIndex(std::uint32_t kind, ISComAny* value, CIdList& list) {
    VESK_TRACE(TRC_VERBOSE, "VESK: MatchIndex %s enter %s\n", store_.c_str(), IndexName(kind));
    CfgKeyPtr store, index, sub;
    if (io::open_store(store_, 0, store))
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", store_.c_str());
    if (io::open_sub(store.get(), "Index", 0, index)) return 0;
    if (io::open_sub(index.get(), IndexName(kind), 0, sub)) {
        list.clear();
        return 0;
    }
    CIdList matched;
    for (std::uint32_t id : list.ids()) {
        std::string stored;
        std::uint32_t rc = io::read_text(sub.get(), id_text(id).c_str(), &stored);
        // No value (a CRL without a number) or not a text: no match.
        if (rc == CfgNotFound || rc == CfgWrongType) continue;
        if (rc) return VeskReportError(E_REGISTRY_ERROR, "Can't read certificate store %s", store_.c_str());
        bool match = false;
        if (std::uint32_t e = ValueMatch(kind, value, stored, &match)) return e;
        if (match && matched.add(id)) return 107;
    }
    list.join(matched);
    return 0;
}

} // namespace vesk
