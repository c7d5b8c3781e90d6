#include "core/runtime/alg/registry.h"

#include <compare>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

// (OID contents, kind): shorter contents first, equal lengths by bytes, then kind.
struct IdKey {
    std::string oid;
    std::uint32_t kind;

    friend bool operator<(const IdKey& a, const IdKey& b) noexcept {
        if (a.oid.size() != b.oid.size()) return a.oid.size() < b.oid.size();
        if (int c = a.oid.compare(b.oid)) return c < 0;
        return a.kind < b.kind;
    }
};

// (name, kind): bytes of the name (case-sensitive), then kind.
struct NameKey {
    std::string name;
    std::uint32_t kind;

    friend bool operator<(const NameKey& a, const NameKey& b) noexcept {
        if (int c = a.name.compare(b.name)) return c < 0;
        return a.kind < b.kind;
    }
};

using IdMap = std::map<IdKey, IAlgFactory*>;
using NameMap = std::map<NameKey, IAlgFactory*>;

struct Registry {
    // Guards both maps. Registration happens at start-up, but a plug-in that
    // registers late must not break lookups running on other threads.
    // Factories are never freed, so a pointer taken under the lock stays good
    // after it is dropped; factories are called outside it (a factory may
    // look up other algorithms).
    std::shared_mutex lock;
    IdMap by_id;
    NameMap by_name;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string oid_bytes(const std::uint8_t* p, std::uint64_t n) {
    return n ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// The position of a VeskListAlgs enumeration. std::map iterators survive
// insertions, so a listing may span a late registration.
using ListIterator = IteratorWrap<IdMap::const_iterator>;

} // namespace

std::uint32_t alg_from_oid(const ObjectIdentifierConst& oid, AlgType kind, const Buffer& parameters,
                           IAlgAlgorithm** out) {
    // A borrowed view of the constant's bytes in the Buffer layout, handed
    // back before the buffer could free them.
    Buffer view;
    view.size = oid.size;
    view.data = const_cast<std::uint8_t*>(oid.data);
    std::uint32_t rc = VeskAlgFromId(view, kind, parameters, out);
    (void)view.release();
    return rc;
}

} // namespace vesk

using namespace vesk;

extern "C" {

std::uint32_t VeskAlgRegister(AlgType kind, const ObjectIdentifierConst& oid, const char* name,
                              IAlgFactory* factory) {
    if (!name || !factory || (oid.size && !oid.data))
        return VeskReportError(E_INVALID_PARAMETER, "%s", "Algorithm registration without name, OID or factory");
    auto k = static_cast<std::uint32_t>(kind);
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    r.by_id[IdKey{oid_bytes(oid.data, oid.size), k}] = factory;
    r.by_name[NameKey{name, k}] = factory;
    return 0;
}

std::uint32_t VeskAlgFromId(const Buffer& oid, AlgType kind, const Buffer& parameters, IAlgAlgorithm** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the algorithm object");
    *out = nullptr;
    if (oid.size && !oid.data) return VeskReportError(E_INVALID_PARAMETER, "%s", "Algorithm identifier without bytes");
    IAlgFactory* factory = nullptr;
    {
        Registry& r = registry();
        std::shared_lock guard(r.lock);
        auto it = r.by_id.find(IdKey{oid_bytes(oid.data, oid.size), static_cast<std::uint32_t>(kind)});
        if (it != r.by_id.end()) factory = it->second;
    }
    if (!factory) {
        std::string dotted = to_string(ObjectIdentifierConst{oid.size, oid.data});
        return VeskReportError(E_ALG_NOT_FOUND, "%s", dotted.c_str());
    }
    return factory->create(parameters, out);
}

std::uint32_t VeskAlgFromName(const char* name, AlgType kind, const Buffer& parameters, IAlgAlgorithm** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the algorithm object");
    *out = nullptr;
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "%s", "No algorithm name");
    IAlgFactory* factory = nullptr;
    {
        Registry& r = registry();
        std::shared_lock guard(r.lock);
        auto it = r.by_name.find(NameKey{name, static_cast<std::uint32_t>(kind)});
        if (it != r.by_name.end()) factory = it->second;
    }
    if (!factory) return VeskReportError(E_ALG_NOT_FOUND, "%s", name);
    return factory->create(parameters, out);
}

std::uint32_t VeskListAlgs(IBase** iterator, AlgType* kind, char** name, Buffer* oid) {
    if (!iterator || !kind || !name || !oid)
        return VeskReportError(E_INVALID_PARAMETER, "%s", "Missing argument of VeskListAlgs");
    Registry& r = registry();
    IAlgFactory* factory = nullptr;
    ListIterator* it = nullptr;
    {
        std::shared_lock guard(r.lock);
        if (!*iterator) {
            auto* fresh = new (std::nothrow) ListIterator(r.by_id.cbegin());
            if (!fresh) return VeskReportError(107, "%s", "Failed to allocate memory");
            *iterator = fresh;
        }
        it = ListIterator::from(*iterator);
        if (it->position != r.by_id.cend()) factory = it->position->second;
    }
    if (!factory) {
        it->release();
        *iterator = nullptr;
        return kIteratorEnd;
    }
    if (std::uint32_t rc = factory->get_info(*kind, name, *oid)) return rc;
    std::shared_lock guard(r.lock);
    ++it->position;
    return 0;
}

} // extern "C"
