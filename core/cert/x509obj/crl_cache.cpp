// The parsed-CRL cache: one list in use order (most recent first) with two
// ways in, by the DER's hash and by the object handed out.
#include "core/cert/x509obj/crl_cache.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/asn1/oid.h"
#include "core/cert/x509obj/crl_impl.h"
#include "core/cert/x509obj/x509obj_util.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

// A decoded entry costs far more than its DER: its objects and its place in
// the serial index. Charged per entry on top of the DER's size.
constexpr std::size_t kEntryCost = 160;

struct Cached {
    std::string key; // SHA-256 of the DER
    Ref<ICertCRL> crl;
    std::size_t size = 0;
    std::vector<std::string> verified_by; // issuer identities
    std::vector<std::string> places;      // stored places known to hold it
};

// Where a stored CRL was read, in which state of its file, and what it was.
struct Place {
    std::uint64_t state = 0;
    std::string key;
};

class CrlCache {
public:
    std::uint32_t load_at(const std::string& place, std::uint64_t state,
                          const std::function<std::uint32_t(Buffer&)>& read, ICertCRL** out) {
        if (state) {
            std::lock_guard hold(lock_);
            auto p = by_place_.find(place);
            if (p != by_place_.end() && p->second.state == state) {
                auto at = by_key_.find(p->second.key);
                if (at != by_key_.end()) {
                    ++counters_.hits;
                    entries_.splice(entries_.begin(), entries_, at->second);
                    *out = Ref<ICertCRL>(at->second->crl).detach();
                    return 0;
                }
            }
        }
        Buffer der;
        if (std::uint32_t rc = read(der)) return rc;
        if (!der.size) return VeskReportError(E_INVALID_PARAMETER, "No CRL");
        return load(der, out, state ? &place : nullptr, state);
    }

    std::uint32_t load(const Buffer& der, ICertCRL** out, const std::string* place = nullptr,
                       std::uint64_t state = 0) {
        std::string key;
        if (hash_of(der, &key)) {
            // Without a hash (no algorithm module) the list is only decoded.
            VESK_TRACE(TRC_VERBOSE, "VESK: CRL decoded without the CRL cache\n");
            return VeskLoadCrl(&der, out);
        }
        {
            std::lock_guard hold(lock_);
            auto at = by_key_.find(key);
            if (at != by_key_.end()) {
                ++counters_.hits;
                entries_.splice(entries_.begin(), entries_, at->second);
                remember(place, state, *at->second);
                *out = Ref<ICertCRL>(at->second->crl).detach();
                return 0;
            }
        }
        // Decoded outside the lock: a large list takes a while and other
        // CRLs are served meanwhile. Two threads may both decode one DER;
        // the first kept wins.
        auto* crl = asn1_new<CCertCRL>();
        if (!crl) return x509_detail::no_memory();
        Ref<CCertCRL> held = Ref<CCertCRL>::adopt(crl);
        if (std::uint32_t rc = crl->decode(der)) return rc;
        const std::size_t size = der.size + kEntryCost * crl->m_tobesigned.m_revokedCertificates.size();
        std::lock_guard hold(lock_);
        ++counters_.decodes;
        auto at = by_key_.find(key);
        if (at != by_key_.end()) {
            entries_.splice(entries_.begin(), entries_, at->second);
            remember(place, state, *at->second);
            *out = Ref<ICertCRL>(at->second->crl).detach();
            return 0;
        }
        if (size > bound_) {
            VESK_TRACE(TRC_VERBOSE, "VESK: CRL of %llu bytes is larger than the CRL cache\n",
                       static_cast<unsigned long long>(der.size));
            *out = held.detach();
            return 0;
        }
        crl->freeze();
        entries_.push_front(Cached{key, Ref<ICertCRL>(crl), size, {}, {}});
        by_key_[key] = entries_.begin();
        by_object_[crl] = entries_.begin();
        remember(place, state, entries_.front());
        counters_.size += size;
        evict_to(bound_);
        *out = held.detach();
        return 0;
    }

    std::uint32_t verify(ICertCRL* crl, ICertCertificate* issuer, const Buffer& issuer_id) {
        const std::string id(reinterpret_cast<const char*>(issuer_id.data), issuer_id.size);
        {
            std::lock_guard hold(lock_);
            auto at = by_object_.find(crl);
            if (at != by_object_.end()) {
                for (const std::string& v : at->second->verified_by)
                    if (v == id) return 0;
            }
            ++counters_.verifications;
        }
        if (std::uint32_t rc = crl->verify_with_issuer(issuer)) return rc;
        if (id.empty()) return 0;
        std::lock_guard hold(lock_);
        auto at = by_object_.find(crl);
        if (at != by_object_.end()) at->second->verified_by.push_back(id);
        return 0;
    }

    bool reuse(ICertCRL* crl) {
        std::lock_guard hold(lock_);
        auto at = by_object_.find(crl);
        if (at == by_object_.end()) return false;
        ++counters_.hits;
        entries_.splice(entries_.begin(), entries_, at->second);
        return true;
    }

    CrlCacheCounters counters() {
        std::lock_guard hold(lock_);
        CrlCacheCounters c = counters_;
        c.entries = entries_.size();
        return c;
    }

    void set_bound(std::size_t bytes) {
        std::lock_guard hold(lock_);
        bound_ = bytes;
        evict_to(bound_);
    }

    void clear() {
        std::list<Cached> gone;
        std::lock_guard hold(lock_);
        gone.swap(entries_);
        by_key_.clear();
        by_object_.clear();
        by_place_.clear();
        counters_ = CrlCacheCounters{};
    }

private:
    static std::uint32_t hash_of(const Buffer& der, std::string* key) {
        Ref<IAlgHash> sha256;
        if (std::uint32_t rc = alg_from_oid(oidSha256, AlgType::hash, sha256)) return rc;
        Buffer digest;
        if (std::uint32_t rc = x509obj_detail::hash_bytes(sha256.get(), der, digest)) return rc;
        key->assign(reinterpret_cast<const char*>(digest.data), digest.size);
        return 0;
    }

    bool points_at(const std::string& place, const std::string& key) const {
        auto p = by_place_.find(place);
        return p != by_place_.end() && p->second.key == key;
    }

    // Notes that place held the entry's DER in that state of its file (the
    // state read before the DER). Called with the lock held.
    void remember(const std::string* place, std::uint64_t state, Cached& entry) {
        if (!place) return;
        by_place_[*place] = Place{state, entry.key};
        // Places that moved on to another CRL no longer count here.
        std::erase_if(entry.places, [&](const std::string& p) { return !points_at(p, entry.key); });
        entry.places.push_back(*place);
    }

    // Called with the lock held.
    void evict_to(std::size_t bound) {
        while (counters_.size > bound && !entries_.empty()) {
            Cached& last = entries_.back();
            counters_.size -= last.size;
            ++counters_.evictions;
            for (const std::string& p : last.places)
                if (points_at(p, last.key)) by_place_.erase(p);
            by_key_.erase(last.key);
            by_object_.erase(last.crl.get());
            entries_.pop_back();
        }
    }

    std::mutex lock_;
    std::list<Cached> entries_;
    std::unordered_map<std::string, std::list<Cached>::iterator> by_key_;
    std::unordered_map<ICertCRL*, std::list<Cached>::iterator> by_object_;
    std::unordered_map<std::string, Place> by_place_;
    std::size_t bound_ = kCrlCacheBound;
    CrlCacheCounters counters_;
};

// Made on first use and never destroyed: CRLs may be looked up from other
// static destructors.
CrlCache& cache() {
    static CrlCache* c = new CrlCache;
    return *c;
}

} // namespace

std::uint32_t load_shared_crl(const Buffer& der, ICertCRL** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    if (!der.size) return VeskReportError(E_INVALID_PARAMETER, "No CRL");
    try {
        return cache().load(der, out);
    } catch (const std::bad_alloc&) {
        return x509_detail::no_memory();
    }
}

std::uint32_t load_shared_crl_at(std::string_view place, std::uint64_t state,
                                const std::function<std::uint32_t(Buffer&)>& read, ICertCRL** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    try {
        return cache().load_at(std::string(place), state, read, out);
    } catch (const std::bad_alloc&) {
        return x509_detail::no_memory();
    }
}

bool crl_is_shared(ICertCRL* crl) {
    const auto* impl = dynamic_cast<const CCertCRL*>(crl);
    return impl && impl->frozen();
}

bool crl_cache_reuse(ICertCRL* crl) {
    try {
        return crl && cache().reuse(crl);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::uint32_t verify_crl_once(ICertCRL* crl, ICertCertificate* issuer, const Buffer& issuer_id) {
    if (!crl) return VeskReportError(E_INVALID_PARAMETER, "No CRL");
    try {
        return cache().verify(crl, issuer, issuer_id);
    } catch (const std::bad_alloc&) {
        return x509_detail::no_memory();
    }
}

CrlCacheCounters crl_cache_counters() { return cache().counters(); }

void crl_cache_set_bound(std::size_t bytes) { cache().set_bound(bytes); }

void crl_cache_clear() { cache().clear(); }

} // namespace vesk
