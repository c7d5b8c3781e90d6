// The registry side of the index: filing, removing, reading and matching.
#include "core/store/certdb/index.h"

#include <algorithm>
#include <memory>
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

// Id list texts at least this long are kept parsed (about 40 ids).
constexpr std::size_t kLongList = 256;

// Id lists as parsed from a store's file while the file is unchanged (its
// state, which any committed write of any process changes), by store, kind
// and key text. The list of every certificate (search type 0) or of a busy
// issuer is long, and every lookup would read and parse it again. Lists are
// shared, not copied, with the lookups that use them.
class ListCache {
public:
    using List = std::shared_ptr<const CIdList>;
    List find(std::uint64_t state, const std::string& place) {
        std::lock_guard lock(mutex_);
        if (state != state_) return nullptr;
        auto hit = lists_.find(place);
        return hit == lists_.end() ? nullptr : hit->second;
    }
    void put(std::uint64_t state, const std::string& place, List list) {
        std::lock_guard lock(mutex_);
        if (state != state_ || lists_.size() >= kMaxLists) {
            lists_.clear();
            state_ = state;
        }
        try {
            lists_.insert_or_assign(place, std::move(list));
        } catch (const std::bad_alloc&) {
            lists_.clear(); // only a cache
        }
    }

private:
    static constexpr std::size_t kMaxLists = 256;
    std::mutex mutex_;
    std::uint64_t state_ = 0;
    std::unordered_map<std::string, List> lists_;
};

ListCache& list_cache() {
    static ListCache* c = new ListCache; // never destroyed: stores are used until the end
    return *c;
}

// Value names compare as the registry compares them: ASCII letters without
// case.
std::string fold_name(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

// Every key text of a keyed kind of a store with its stored id list text,
// read whole while the file is unchanged. Lookups of many different keys in
// one state (subjects, serials) would each read the file once; when the
// misses of a state have cost about what one read of the whole kind costs
// (judged by its size when last read), the kind is read whole and answers
// the rest of that state without the file. Bounded per kind and in all.
class KindCache {
public:
    using Texts = std::unordered_map<std::string, std::string>; // folded key text -> id list text
    enum class Answer { kUnknown, kAbsent, kFound };

    // *read_whole: the caller should read the whole kind now.
    Answer find(std::uint64_t state, const std::string& place, const std::string& folded, std::string* out,
                bool* read_whole) {
        *read_whole = false;
        std::lock_guard lock(mutex_);
        try {
            if (kinds_.size() >= kMaxKinds && !kinds_.count(place)) clear();
            Kind& k = kinds_[place];
            if (k.state != state) {
                k.state = state;
                drop(k);
                k.misses = 0;
            }
            if (k.texts) {
                auto hit = k.texts->find(folded);
                if (hit == k.texts->end()) return Answer::kAbsent;
                *out = hit->second;
                return Answer::kFound;
            }
            *read_whole = ++k.misses >= std::max(kMinMisses, k.last_count / kRowsPerMiss);
        } catch (const std::bad_alloc&) {
            clear(); // only a cache
        }
        return Answer::kUnknown;
    }
    // texts null: the kind was too large to keep. bytes: about what texts
    // hold.
    void put(std::uint64_t state, const std::string& place, std::shared_ptr<const Texts> texts, std::size_t count,
             std::size_t bytes) {
        std::lock_guard lock(mutex_);
        auto k = kinds_.find(place);
        if (k == kinds_.end() || k->second.state != state) return;
        drop(k->second);
        if (texts && bytes_ + bytes > kMaxTotal)
            for (auto& [name, other] : kinds_) drop(other);
        k->second.last_count = count;
        k->second.misses = 0;
        if (texts) {
            k->second.texts = std::move(texts);
            k->second.bytes = bytes;
            bytes_ += bytes;
        }
    }

    static constexpr std::size_t kMaxBytes = std::size_t(16) << 20; // of one kind

private:
    static constexpr std::size_t kMaxTotal = std::size_t(32) << 20; // of every kind kept
    static constexpr std::size_t kMaxKinds = 32;
    static constexpr std::size_t kMinMisses = 32;
    static constexpr std::size_t kRowsPerMiss = 32;
    struct Kind {
        std::uint64_t state = 0;
        std::size_t misses = 0;
        std::size_t last_count = 0;
        std::shared_ptr<const Texts> texts;
        std::size_t bytes = 0;
    };
    void drop(Kind& k) {
        k.texts.reset();
        bytes_ -= k.bytes;
        k.bytes = 0;
    }
    void clear() {
        kinds_.clear();
        bytes_ = 0;
    }
    std::mutex mutex_;
    std::unordered_map<std::string, Kind> kinds_;
    std::size_t bytes_ = 0;
};

KindCache& kind_cache() {
    static KindCache* c = new KindCache; // never destroyed: stores are used until the end
    return *c;
}

// The key texts of one kind with their id list texts, as read_text reads
// each (a string value, cut at its first NUL); null when it is larger than
// the cache keeps or cannot be read. *count: the values looked at.
std::shared_ptr<const KindCache::Texts> read_kind(CfgKey sub, std::size_t* count, std::size_t* size) {
    *count = 0;
    *size = 0;
    std::vector<CfgValue> values;
    if (CfgListValues(sub, &values)) return nullptr;
    *count = values.size();
    try {
        auto texts = std::make_shared<KindCache::Texts>();
        texts->reserve(values.size());
        std::size_t bytes = 0;
        for (const auto& v : values) {
            if (v.type != CfgTypeString) continue;
            std::size_t n = 0;
            while (n < v.data.size() && v.data[n]) ++n;
            bytes += v.name.size() + n + 64;
            if (bytes > KindCache::kMaxBytes) return nullptr;
            texts->emplace(fold_name(v.name), std::string(reinterpret_cast<const char*>(v.data.data()), n));
        }
        *size = bytes;
        return texts;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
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
    ListCache::List read;
    if (state) {
        place = store_ + "\\" + std::to_string(kind) + "\\" + text;
        read = list_cache().find(state, place);
    }
    if (!read) {
        std::string stored;
        KindCache::Answer known = KindCache::Answer::kUnknown;
        if (state) {
            const std::string kind_place = store_ + "\\" + std::to_string(kind);
            bool read_whole = false;
            known = kind_cache().find(state, kind_place, fold_name(text), &stored, &read_whole);
            if (read_whole) {
                std::size_t count = 0, bytes = 0;
                auto texts = read_kind(sub.get(), &count, &bytes);
                if (texts) {
                    auto hit = texts->find(fold_name(text));
                    known = hit == texts->end() ? KindCache::Answer::kAbsent : KindCache::Answer::kFound;
                    if (hit != texts->end()) stored = hit->second;
                }
                kind_cache().put(state, kind_place, std::move(texts), count, bytes);
            }
        }
        if (known == KindCache::Answer::kAbsent ||
            (known == KindCache::Answer::kUnknown && io::read_text(sub.get(), text.c_str(), &stored))) {
            list.clear();
            return 0;
        }
        auto parsed = std::make_shared<CIdList>();
        if (std::uint32_t rc = parsed->from_string(stored)) {
            VESK_TRACE(TRC_ERROR, "VESK: ReadIndex %s from_string failed\n", store_.c_str());
            return rc;
        }
        read = parsed;
        // Short lists answered by the whole kind are cheaper to parse again
        // than to crowd the long ones out of the list cache.
        if (state && (known == KindCache::Answer::kUnknown || stored.size() > kLongList))
            list_cache().put(state, place, read);
    }
    if (list.count() == 0 && first) {
        if (std::uint32_t rc = list.union_with(*read)) {
            VESK_TRACE(TRC_ERROR, "VESK: ReadIndex %s failed to join index\n", store_.c_str());
            return rc;
        }
        return 0;
    }
    list.join(*read);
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
