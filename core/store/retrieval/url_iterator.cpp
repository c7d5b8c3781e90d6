// The URL iterator, and the reading of a DSML reply into loaded objects.
#include "core/store/retrieval/url_iterator.h"

#include <string_view>

#include "core/cert/x509obj/crl_cache.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/retrieval/url_moniker.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A value that does not load is traced and skipped and never fails the caller, so one bad value
// does not cost the others in a reply.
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

// Clears the output first, so a reused DsmlReply holds nothing of an earlier reply. The raw bytes
// are stored before loading and so remain when loading fails.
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
            // An index and not a pointer is kept, because the cache is a vector and its entries
            // can move when another iterator appends one.
            entry_ = i;
            pending_ = (*cache_)[i].values;
            // Marks the URL as done, so fill sends no request and the copied values are the only
            // source of objects.
            fetched_ = true;
            return;
        }
    // The entry is added before any fetch. If the fetch fails it stays without values, and a later
    // iterator for this URL ends at once.
    cache_->push_back({url_, {}});
    entry_ = cache_->size() - 1;
}

std::uint32_t CCertMonikerIterator::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    // The caller receives a reference of its own and has to release it.
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

std::vector<Ref<IBase>>& CCertMonikerIterator::queue(UrlValueKind kind) {
    if (kind == UrlValueKind::crl) return crls_;
    if (kind == UrlValueKind::pair) return pairs_;
    return certificates_;
}

namespace {

const char* kind_name(UrlValueKind kind) {
    if (kind == UrlValueKind::crl) return "CRL";
    if (kind == UrlValueKind::pair) return "certificate pair";
    return "certificate";
}

// A PEM text: "-----BEGIN" after any white space.
bool is_pem(const Buffer& reply) {
    std::string_view text(reinterpret_cast<const char*>(reply.data), reply.size);
    const std::size_t at = text.find_first_not_of(" \t\r\n");
    // The npos test must come first: for an empty or all-blank text, substr would throw on that
    // position.
    return at != std::string_view::npos && text.substr(at).starts_with("-----BEGIN");
}

} // namespace

std::uint32_t CCertMonikerIterator::fill(UrlValueKind kind) {
    // Nothing is fetched while this kind still has queued objects or cached values wait to be
    // loaded. After the one attempt, fetched_ stops any further request, whatever its outcome.
    if (!queue(kind).empty() || !pending_.empty() || fetched_) return 0;
    if (kind == UrlValueKind::certificate) VESK_TRACE(TRC_VERBOSE, "VESK: Trying to get certificate from %s\n", url_.c_str());
    if (kind == UrlValueKind::crl) VESK_TRACE(TRC_VERBOSE, "VESK: Trying to get CRL from %s\n", url_.c_str());
    // Set before the request, so a failed fetch is not repeated: next returns the error once and
    // the end after that.
    fetched_ = true;
    Buffer empty, reply;
    std::uint32_t rc = VeskGetUrl(url_.c_str(), 0, &empty, &reply);
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to connect to %s (%d)\n", url_.c_str(), int(rc));
        // An answer refused for its size is reported; one that never came
        // is a URL without objects.
        return url_answer_too_large() ? rc : 0;
    }
    // This check also protects the read of the first byte below.
    if (reply.size == 0) return 0;
    UrlCacheEntry& entry = (*cache_)[entry_];
    if (is_pem(reply)) {
        // Repositories publish DER (RFC 5280 4.2.1.13, 4.2.2.1); a PEM text
        // would otherwise be read as a broken DSML document and give nothing.
        VESK_TRACE(TRC_ERROR, "VESK: The reply from %s is PEM\n", url_.c_str());
        // The cache entry has no values yet at this point, so a later iterator for the same URL
        // reports the end and not this error.
        return VeskReportError(E_DATA_ERROR, "Not a DER %s: the reply from %s is PEM text", kind_name(kind),
                               url_.c_str());
    }
    // 0x30 is the ASN.1 SEQUENCE tag with which a DER certificate or CRL begins; XML starts with
    // an angle bracket, 0x3C, or white space. Any other first byte therefore goes to the DSML
    // reader, which yields nothing for an HTML page.
    if (reply.data[0] != 0x30) {
        DsmlReply doc;
        read_dsml(reply.span(), doc);
        // The cache gets the bytes without their kinds, while this iterator sorts the loaded
        // objects into its three queues and can serve each kind from the one reply.
        entry.values = doc.values;
        for (auto& c : doc.certificates) certificates_.push_back(Ref<IBase>(c.get()));
        for (auto& c : doc.crls) crls_.push_back(Ref<IBase>(c.get()));
        for (auto& c : doc.pairs) pairs_.push_back(Ref<IBase>(c.get()));
        return 0;
    }
    entry.values = {Bytes(reply.begin(), reply.end())};
    DsmlReply one;
    // Bare DER does not say what it is, so it is loaded as the kind asked for. The bytes are
    // cached even if that fails, and a later iterator can try them as another kind.
    load(kind, entry.values.front(), one);
    for (auto& c : one.certificates) certificates_.push_back(Ref<IBase>(c.get()));
    for (auto& c : one.crls) crls_.push_back(Ref<IBase>(c.get()));
    for (auto& c : one.pairs) pairs_.push_back(Ref<IBase>(c.get()));
    return 0;
}

std::uint32_t CCertMonikerIterator::next(UrlValueKind kind, IBase** out) {
    if (!out) return E_INVALID_PARAMETER;
    if (std::uint32_t rc = fill(kind)) return rc;
    auto& q = queue(kind);
    if (q.empty()) {
        DsmlReply loaded;
        // Cached values carry no kind, so each is tried as the one requested and those that do not
        // load are left out. A cached reply with two certificates and a CRL gives two objects to a
        // certificate iteration.
        for (const Bytes& v : pending_) load(kind, v, loaded);
        // The values are used up in one pass, so an iterator started from the cache serves only
        // the kind it is first asked for.
        pending_.clear();
        for (auto& c : loaded.certificates) q.push_back(Ref<IBase>(c.get()));
        for (auto& c : loaded.crls) q.push_back(Ref<IBase>(c.get()));
        for (auto& c : loaded.pairs) q.push_back(Ref<IBase>(c.get()));
    }
    while (!q.empty()) {
        // The local reference keeps the object alive after it leaves the queue, until the query
        // has given the caller one of its own.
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
