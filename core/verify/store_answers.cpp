#include "core/verify/store_answers.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cert/x509obj/crl_cache.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/verify/identity.h"

namespace vesk {

namespace {

// Enough for the chains a process verifies; past either bound the cache
// starts over.
constexpr std::size_t kMaxAnswers = 1024;
constexpr std::size_t kMaxBytes = 8u << 20;
// What a kept certificate's decoding is charged beside its DER: its objects
// and its loaded key.
constexpr std::size_t kDecodedCost = 4096;

struct Answer {
    std::uint64_t state = 0;
    bool held = false;
    // The certificates found, each as a shared decoding, and beside each its
    // identity (cert_identity), so that those handed out need not hash it.
    std::vector<Ref<ICertCertificate>> certs;
    std::vector<Buffer> identities;
    std::size_t der_bytes = 0;
    std::vector<StoredCrl> crls; // shared CRLs only
    std::size_t size = 0; // charged against kMaxBytes
};

struct Answers {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const Answer>> map;
    std::size_t bytes = 0;
};

Answers& answers() {
    static Answers* a = new Answers; // used until the very end of the process
    return *a;
}

std::string key_of(const char* store, char kind, const Buffer& query) {
    std::string key;
    key.reserve(std::strlen(store) + 2 + std::size_t(query.size));
    key += store;
    key += '\0';
    key += kind;
    key.append(reinterpret_cast<const char*>(query.data), std::size_t(query.size));
    return key;
}

// The store's file as it is now; 0 when it cannot be told (nothing is kept).
std::uint64_t state_of(const char* store) { return vyx::CfgPathState("Qorvel", "Vesk", store, 0); }

// The answer filed under key for that state; null when there is none.
std::shared_ptr<const Answer> find(const std::string& key, std::uint64_t state) {
    if (!state) return nullptr;
    Answers& a = answers();
    std::lock_guard lock(a.mutex);
    const auto it = a.map.find(key);
    if (it == a.map.end() || it->second->state != state) return nullptr;
    return it->second;
}

void keep(std::string key, Answer answer) {
    if (!answer.state) return;
    answer.size = key.size();
    answer.size += answer.der_bytes + answer.certs.size() * kDecodedCost;
    for (const Buffer& b : answer.identities) answer.size += std::size_t(b.size);
    // A kept CRL is charged to the parsed-CRL cache, which bounds it.
    answer.size += answer.crls.size() * sizeof(StoredCrl);
    if (answer.size > kMaxBytes) return;
    auto kept = std::make_shared<const Answer>(std::move(answer));
    Answers& a = answers();
    std::lock_guard lock(a.mutex);
    if (const auto it = a.map.find(key); it != a.map.end()) {
        a.bytes -= it->second->size;
        a.map.erase(it);
    }
    if (a.map.size() >= kMaxAnswers || a.bytes + kept->size > kMaxBytes) {
        a.map.clear();
        a.bytes = 0;
    }
    a.bytes += kept->size;
    a.map.emplace(std::move(key), std::move(kept));
}

} // namespace

std::uint32_t name_query(ICertName* name, std::span<const std::uint8_t> rest, Buffer* out) {
    if (!name || !out) return VeskReportError(E_INVALID_PARAMETER, "No name");
    Buffer der;
    if (std::uint32_t rc = name->encode(der)) return rc;
    const std::uint64_t n = der.size;
    if (out->resize(8 + n + rest.size())) return VeskReportError(E_NO_MEMORY, "Out of memory");
    for (int i = 0; i < 8; ++i) out->data[i] = std::uint8_t(n >> (8 * i));
    if (n) std::memcpy(out->data + 8, der.data, std::size_t(n));
    if (!rest.empty()) std::memcpy(out->data + 8 + n, rest.data(), rest.size());
    return 0;
}

std::uint32_t stored_certificates(const char* store, const Buffer& query,
                                  const std::function<std::uint32_t(ICertCertificateStore*, ObjectRefList&)>& ask,
                                  ObjectRefList& found) {
    if (!store) return VeskReportError(E_INVALID_PARAMETER, "No store name");
    std::string key = key_of(store, 'f', query);
    const std::uint64_t state = state_of(store);
    if (const auto known = find(key, state)) {
        for (std::size_t i = 0; i < known->certs.size(); ++i) {
            Ref<ICertCertificate> c;
            if (std::uint32_t rc = certificate_from_shared(known->certs[i].get(), c.put())) return rc;
            if (Buffer* slot = certificate_identity_slot(c.get())) *slot = known->identities[i];
            found.emplace_back(Ref<IBase>(c.get()));
        }
        return 0;
    }
    Answer answer;
    Ref<ICertCertificateStore> opened;
    if (std::uint32_t rc = VeskOpenCertificateStore(store, opened.put())) return rc;
    ObjectRefList asked;
    if (std::uint32_t rc = ask(opened.get(), asked)) return rc;
    answer.state = state;
    for (auto& o : asked) {
        Ref<ICertCertificate> c = o.query<ICertCertificate>();
        Buffer der, identity;
        Ref<ICertCertificate> shared;
        // Only a list of certificates as stored is kept.
        if (!answer.state || !c || c->encode(der) || cert_identity(c.get(), identity) ||
            certificate_load_shared(der, shared.put())) {
            answer.state = 0;
        } else {
            answer.der_bytes += std::size_t(der.size);
            answer.certs.push_back(std::move(shared));
            answer.identities.push_back(std::move(identity));
        }
        found.push_back(std::move(o));
    }
    keep(std::move(key), std::move(answer));
    return 0;
}

std::uint32_t stored_crls(const char* store, const Buffer& query,
                          const std::function<std::uint32_t(ICertCertificateStore*, std::vector<StoredCrl>&)>& ask,
                          std::vector<StoredCrl>& found) {
    if (!store) return VeskReportError(E_INVALID_PARAMETER, "No store name");
    std::string key = key_of(store, 'c', query);
    const std::uint64_t state = state_of(store);
    if (const auto known = find(key, state)) {
        // A CRL the parsed-CRL cache let go of is not kept alive here past
        // its bound: the store is asked again.
        bool held = true;
        for (const StoredCrl& c : known->crls) held = held && crl_cache_reuse(c.crl.get());
        if (held) {
            found.insert(found.end(), known->crls.begin(), known->crls.end());
            return 0;
        }
    }
    Ref<ICertCertificateStore> opened;
    if (std::uint32_t rc = VeskOpenCertificateStore(store, opened.put())) return rc;
    std::vector<StoredCrl> asked;
    if (std::uint32_t rc = ask(opened.get(), asked)) return rc;
    Answer answer;
    answer.state = state;
    for (const StoredCrl& c : asked)
        if (!c.crl || !crl_is_shared(c.crl.get())) answer.state = 0;
    if (answer.state) answer.crls = asked;
    found.insert(found.end(), std::make_move_iterator(asked.begin()), std::make_move_iterator(asked.end()));
    keep(std::move(key), std::move(answer));
    return 0;
}

std::uint32_t store_holds(const char* store, ICertCertificate* cert, bool* held) {
    if (!store || !cert || !held) return VeskReportError(E_INVALID_PARAMETER, "No store or certificate");
    *held = false;
    // The store answers by the DER, whose hash the identity is.
    Buffer identity;
    if (std::uint32_t rc = cert_identity(cert, identity)) return rc;
    std::string key = key_of(store, 'h', identity);
    const std::uint64_t state = state_of(store);
    if (const auto known = find(key, state)) {
        *held = known->held;
        return 0;
    }
    Answer answer;
    Ref<ICertCertificateStore> opened;
    if (std::uint32_t rc = VeskOpenCertificateStore(store, opened.put())) return rc;
    std::uint32_t flag = 0;
    if (std::uint32_t rc = opened->exists(cert, &flag)) return rc;
    *held = flag != 0;
    answer.state = state;
    answer.held = *held;
    keep(std::move(key), std::move(answer));
    return 0;
}

void store_answers_clear() {
    Answers& a = answers();
    std::lock_guard lock(a.mutex);
    a.map.clear();
    a.bytes = 0;
}

} // namespace vesk
