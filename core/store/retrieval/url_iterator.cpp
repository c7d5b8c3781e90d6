// The URL iterator, and the reading of a DSML reply into loaded objects.
#include "core/store/retrieval/url_iterator.h"

#include "core/cert/x509obj/crl_cache.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/retrieval/url_moniker.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

void load(UrlValueKind kind, const Bytes& der, DsmlReply& out) {
    Buffer b;
    if (b.assign(der.data(), der.size())) return;
    if (kind == UrlValueKind::certificate) {
        Ref<ICertCertificate> c;
        if (VeskLoadCertificate(&b, c.put()) == 0 && c) out.certificates.push_back(c);
        else VESK_TRACE(TRC_ERROR, "VESK: Failed to decode certificate from XML reply (%s)\n", VeskGetErrorDesc());
    } else if (kind == UrlValueKind::crl) {
        Ref<ICertCRL> c;
        if (load_shared_crl(b, c.put()) == 0 && c) out.crls.push_back(c);
        else VESK_TRACE(TRC_ERROR, "VESK: Failed to decode CRL from XML reply (%s)\n", VeskGetErrorDesc());
    } else if (kind == UrlValueKind::pair) {
        Ref<ICertCertificatePair> p;
        if (VeskLoadCertificatePair(b, p.put()) == 0 && p) out.pairs.push_back(p);
        else VESK_TRACE(TRC_ERROR, "VESK: Failed to decode certificate pair from XML reply\n");
    }
}

} // namespace

void read_dsml(std::span<const std::uint8_t> reply, DsmlReply& out) {
    out = DsmlReply{};
    DsmlValues values;
    parse_dsml(reply, values);
    out.xml_error = values.xml_error;
    for (auto& [kind, der] : values.values) {
        out.values.push_back(der);
        load(kind, der, out);
    }
}

CCertMonikerIterator::CCertMonikerIterator(UrlReplyCache* cache, std::string url)
    : cache_(cache), url_(std::move(url)) {
    for (std::size_t i = 0; i < cache_->size(); ++i)
        if ((*cache_)[i].url == url_) {
            entry_ = i;
            pending_ = (*cache_)[i].values;
            fetched_ = true;
            return;
        }
    cache_->push_back({url_, {}});
    entry_ = cache_->size() - 1;
}

std::uint32_t CCertMonikerIterator::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

std::vector<Ref<IBase>>& CCertMonikerIterator::queue(UrlValueKind kind) {
    if (kind == UrlValueKind::crl) return crls_;
    if (kind == UrlValueKind::pair) return pairs_;
    return certificates_;
}

void CCertMonikerIterator::fill(UrlValueKind kind) {
    if (!queue(kind).empty() || !pending_.empty() || fetched_) return;
    if (kind == UrlValueKind::certificate) VESK_TRACE(TRC_VERBOSE, "VESK: Trying to get certificate from %s\n", url_.c_str());
    if (kind == UrlValueKind::crl) VESK_TRACE(TRC_VERBOSE, "VESK: Trying to get CRL from %s\n", url_.c_str());
    fetched_ = true;
    Buffer empty, reply;
    std::uint32_t rc = VeskGetUrl(url_.c_str(), 0, &empty, &reply);
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to connect to %s (%d)\n", url_.c_str(), int(rc));
        return;
    }
    if (reply.size == 0) return;
    UrlCacheEntry& entry = (*cache_)[entry_];
    if (reply.data[0] != 0x30) {
        DsmlReply doc;
        read_dsml(reply.span(), doc);
        entry.values = doc.values;
        for (auto& c : doc.certificates) certificates_.push_back(Ref<IBase>(c.get()));
        for (auto& c : doc.crls) crls_.push_back(Ref<IBase>(c.get()));
        for (auto& c : doc.pairs) pairs_.push_back(Ref<IBase>(c.get()));
        return;
    }
    entry.values = {Bytes(reply.begin(), reply.end())};
    DsmlReply one;
    load(kind, entry.values.front(), one);
    for (auto& c : one.certificates) certificates_.push_back(Ref<IBase>(c.get()));
    for (auto& c : one.crls) crls_.push_back(Ref<IBase>(c.get()));
    for (auto& c : one.pairs) pairs_.push_back(Ref<IBase>(c.get()));
}

std::uint32_t CCertMonikerIterator::next(UrlValueKind kind, IBase** out) {
    if (!out) return E_INVALID_PARAMETER;
    fill(kind);
    auto& q = queue(kind);
    if (q.empty()) {
        DsmlReply loaded;
        for (const Bytes& v : pending_) load(kind, v, loaded);
        pending_.clear();
        for (auto& c : loaded.certificates) q.push_back(Ref<IBase>(c.get()));
        for (auto& c : loaded.crls) q.push_back(Ref<IBase>(c.get()));
        for (auto& c : loaded.pairs) q.push_back(Ref<IBase>(c.get()));
    }
    while (!q.empty()) {
        Ref<IBase> object = q.front();
        q.erase(q.begin());
        const IID& iid = kind == UrlValueKind::crl    ? ICertCRL::iid
                         : kind == UrlValueKind::pair ? ICertCertificatePair::iid
                                                      : ICertCertificate::iid;
        if (object->query_interface(iid, reinterpret_cast<void**>(out)) == 0) return 0;
    }
    return kIteratorEnd;
}

} // namespace vesk
