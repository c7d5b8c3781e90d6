#pragma once
// Retrieval by URL: the reply cache of a provider manager, the iterator
// that hands out the certificates, CRLs or certificate pairs one URL yields,
// and the reader of DSML replies.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/cert/x509obj/certificate.h"
#include "core/cert/x509obj/crl.h"
#include "core/cert/x509obj/pair.h"
#include "core/runtime/base/object_model.h"
#include "core/store/retrieval/dsml_reader.h"

namespace vesk {

// One fetched URL and the DER values its reply gave.
struct UrlCacheEntry {
    std::string url;
    std::vector<std::vector<std::uint8_t>> values;
};
// Owned by the provider manager; entries are appended, never removed.
using UrlReplyCache = std::vector<UrlCacheEntry>;

// What a DSML reply held.
struct DsmlReply {
    std::vector<std::vector<std::uint8_t>> values; // every decoded value, loaded or not
    std::vector<Ref<ICertCertificate>> certificates;
    std::vector<Ref<ICertCRL>> crls;
    std::vector<Ref<ICertCertificatePair>> pairs;
    bool xml_error = false;
};

// parse_dsml, then each value loaded as its kind.
void read_dsml(std::span<const std::uint8_t> reply, DsmlReply& out);

// The iteration over one URL (answers IBase only). The cache must outlive it.
class CCertMonikerIterator final : public IBase, public sComBase {
public:
    CCertMonikerIterator(UrlReplyCache* cache, std::string url);
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // The next object of the kind (one reference in *out, queried for the
    // kind's interface): 0, 2 at the end, or the error of fill.
    std::uint32_t next(UrlValueKind kind, IBase** out);

private:
    ~CCertMonikerIterator() override = default;
    // The fetch, once: 0, or the error of an answer refused for its size or
    // for being PEM text (other failures end the iteration quietly).
    [[nodiscard]] std::uint32_t fill(UrlValueKind kind);
    std::vector<Ref<IBase>>& queue(UrlValueKind kind);

    UrlReplyCache* cache_;
    std::string url_;
    std::size_t entry_;
    bool fetched_ = false;
    std::vector<Ref<IBase>> certificates_, crls_, pairs_;
    std::vector<std::vector<std::uint8_t>> pending_;
};

} // namespace vesk
