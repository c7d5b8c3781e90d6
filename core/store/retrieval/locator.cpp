/*
 * Finds the issuers of a certificate or CRL, handing out one acceptable candidate per call. An
 * init method must run first, as it settles the bad list, the trusted store's name and the
 * provider manager that the search reads. Each target gets a search state holding its queue of
 * candidates and the sources already read, so the next call for it resumes where the last one
 * stopped. The search examines queued candidates and turns to the next source when the queue is
 * empty: the stop set (certificates only), the trusted store, the cache store, the providers by
 * name, then the certificate pairs. A candidate is handed out after its key identifier, its
 * validity (when a time is set) and its signature have passed.
 */
#include "core/store/retrieval/locator.h"

#include <strings.h>

#include <cstring>
#include <deque>

#include "core/cert/ext/cert_text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/index.h"
#include "core/store/certdb/store.h"
#include "core/verify/issuer.h"
#include "core/verify/store_answers.h"

namespace vesk {

// Progress of the search for one target, kept between calls. One of cert and crl is set, the other
// is null, and the code picks the certificate or CRL functions by testing cert.
struct CertificateLocator::SearchState {
    std::deque<Ref<ICertCertificate>> pending;
    Ref<ICertCertificate> cert;
    Ref<ICertCRL> crl;
    // A store's flag is set after its read succeeded, so a read that failed is repeated by the
    // next call. The exhausted flags are set when a request brings no object.
    bool trusted_searched = false, stop_set_scanned = false, cache_searched = false;
    bool providers_exhausted = false, pairs_exhausted = false;
    // Owned references, null until the manager makes them on the first request. They keep the
    // position in a provider's results between requests.
    IBase* provider_iterator = nullptr;
    IBase* pair_iterator = nullptr;
    // Candidates examined so far, accepted or not. A later source is read when pending is empty,
    // so a certificate it shares with an earlier source is found here and not queued again.
    CertificateList tried;

    ~SearchState() {
        if (provider_iterator) provider_iterator->release();
        if (pair_iterator) pair_iterator->release();
    }
};

namespace {

std::uint32_t not_found() { return VeskReportError(E_CERT_ISSUER_NOT_FOUND, "%s", ""); }

// A null value and a failed type query both answer false, so callers need no null check of their
// own.
bool is(ISComAny* v, const IID& type) {
    std::uint32_t yes = 0;
    return v && v->is_type(type, &yes) == 0 && yes;
}

// The certificates of a list value, appended in order; false when the value
// is missing, of another type or ends early.
bool read_certificates(ISComAny* v, CertificateList& out) {
    if (!is(v, kAnyCertificateList)) return false;
    std::uint32_t n = 0;
    if (v->read_u32(&n)) return false;
    // Gathered apart first, so a list that ends early leaves out unchanged.
    CertificateList read;
    for (std::uint32_t i = 0; i < n; ++i) {
        Ref<ICertCertificate> c;
        if (v->read_object(c.put_void(), ICertCertificate::iid) || !c) return false;
        read.push_back(std::move(c));
    }
    out.insert(out.end(), read.begin(), read.end());
    return true;
}

// On an error equal is left untouched, so callers set it to false beforehand.
std::uint32_t names_equal(ICertName* a, ICertName* b, bool* equal) {
    int eq = 0;
    if (std::uint32_t rc = names_match(a, b, &eq)) return rc;
    *equal = eq != 0;
    return 0;
}

// The authority key identifier the target names; empty when it names none.
Buffer target_key_id(ICertCertificate* cert, ICertCRL* crl) {
    // Reads the CRL when cert is null, so one of the two must be given. Extensions that cannot be
    // read count as no identifier, and the search goes on by name alone.
    Ref<ICertExtensionList> list;
    AuthorityKeyIdValue aki;
    if ((cert ? certificate_reader(cert)->get_extensions(list.put()) : crl->get_extensions(list.put())) || !list ||
        get_authority_key_id(list.get(), &aki))
        return {};
    return aki.keyIdentifier;
}

// The store files names by their text, so an issuer whose name matches but
// is written another way (spaces, letter case, string kind) is not found by
// it; the key identifier the target names finds it, and names_match then
// judges the name.
std::uint32_t find_by_key_id(const Buffer& key_id, ICertCertificateStore* store, ICertName* issuer,
                             ObjectRefList& found) {
    // Without an identifier there is nothing to look up; that is success with no finds, not an
    // error.
    if (!key_id.size) return 0;
    ObjectRefList alike;
    if (std::uint32_t rc = store->lookup({index_key_bytes(kIndexKeyId, key_id),
                                          index_key_ulong(kIndexSearchType, kSearchCert)},
                                         alike))
        return rc;
    for (auto& o : alike) {
        Ref<ICertCertificate> c = o.query<ICertCertificate>();
        Ref<ICertName> subject;
        bool equal = false;
        // An equal key identifier does not suffice. A certificate whose subject cannot be read or
        // compared, or differs, is passed over without failing the lookup.
        if (c && c->get_subject(subject.put()) == 0 && names_equal(issuer, subject.get(), &equal) == 0 && equal)
            found.push_back(std::move(o));
    }
    return 0;
}

void discarded(const char* why, ICertCertificate* c) {
    // Tested first so that the certificate is not turned into text when tracing is off.
    if (vyx::DbgEnabled(vyx::TRC_VERBOSE))
        VESK_TRACE(TRC_VERBOSE, "CertificateLocator: Certificate (%s) discarded from chain - %s\n",
                   to_string(c).c_str(), why);
}

} // namespace

CertificateLocator::~CertificateLocator() = default;

// Options with other names are ignored. Repeated stop sets add up, while a repeated time, store
// name or cache flag replaces the earlier one. The first bad value ends the loop, and options
// before it stay applied.
std::uint32_t CertificateLocator::apply_options(const InfoAttrList& options) {
    for (const InfoAttr& o : options) {
        ISComAny* v = o.value.get();
        if (o.name == "stopSet" || o.name == "stopset") {
            if (!read_certificates(v, stop_set_)) return VeskReportError(E_INTERNAL, "%s", "");
        } else if (o.name == "time") {
            // The time comes in one of two forms: eight 32-bit numbers in the field order of
            // TTime, or a time object.
            if (is(v, kAnyTime)) {
                std::uint32_t f[8];
                for (auto& x : f)
                    if (v->read_u32(&x)) return VeskReportError(E_INTERNAL, "Bad data for time attribute");
                time_ = TTime{std::int32_t(f[0]), std::int32_t(f[1]), std::int32_t(f[2]), std::int32_t(f[3]),
                              std::int32_t(f[4]), std::int32_t(f[5]), std::int32_t(f[6]), std::int32_t(f[7])};
            } else if (is(v, ICertUTCTime::iid)) {
                Ref<ICertUTCTime> t;
                if (v->read_object(t.put_void(), ICertUTCTime::iid) || !t)
                    return VeskReportError(E_INTERNAL, "Bad data for time attribute");
                TTime when{};
                if (std::uint32_t rc = t->get_time(when)) return rc;
                time_ = when;
            } else {
                return VeskReportError(E_INTERNAL, "Bad data for time attribute");
            }
        } else if (o.name == "providerManager") {
            // An unusable value is passed over here instead of reported; init then makes a manager
            // itself unless the search is limited to the stores.
            Ref<ICertProviderManager> m;
            if (is(v, ICertProviderManager::iid) && v->read_object(m.put_void(), ICertProviderManager::iid) == 0 && m)
                manager_ = std::move(m);
        } else if (o.name == "onlyCacheSearch") {
            std::uint8_t b = 0;
            if (!is(v, kAnyBoolean) || v->read_u8(&b))
                return VeskReportError(E_INTERNAL, "Bad data for onlyCacheSearch attribute");
            only_cache_ = b ? 1 : 0;
        } else if (::strcasecmp(o.name.c_str(), "TrustedStore") == 0) {
            char* text = nullptr;
            if (!is(v, kAnyText) || v->read_string(&text) || !text)
                return VeskReportError(E_INTERNAL, "Bad data for TrustedStore attribute");
            trusted_store_ = take_string(text);
        }
    }
    return 0;
}

std::uint32_t CertificateLocator::set_bad_certs(const InfoAttrList& options) {
    for (const InfoAttr& o : options) {
        if (o.name != "badCerts" && o.name != "badcerts") continue;
        if (!read_certificates(o.value.get(), bad_))
            return VeskReportError(E_DATA_ERROR, "Bad data for badCerts attribute");
    }
    return 0;
}

// An empty store name counts as not given. In a cache-only search without a given manager,
// manager_ stays null, so search must test only_cache_ before it calls provider_request or
// pair_request.
std::uint32_t CertificateLocator::init(const InfoAttrList& options) {
    if (std::uint32_t rc = apply_options(options)) return rc;
    if (std::uint32_t rc = set_bad_certs(options)) return rc;
    if (trusted_store_.empty()) trusted_store_ = "TrustedCertificates";
    if (!manager_ && !only_cache_)
        if (std::uint32_t rc = VeskCreateCertProviderManager(manager_.put())) return rc;
    return 0;
}

// The target is set after init succeeded, so a failed init leaves none for query_certificate to
// hand out.
std::uint32_t CertificateLocator::init_for_certificate(ICertCertificate* target, const InfoAttrList& options) {
    if (std::uint32_t rc = init(options)) return rc;
    target_cert_ = Ref<ICertCertificate>(target);
    return 0;
}

std::uint32_t CertificateLocator::init_for_crl(ICertCRL* target, const InfoAttrList& options) {
    if (std::uint32_t rc = init(options)) return rc;
    target_crl_ = Ref<ICertCRL>(target);
    return 0;
}

// Certificates are matched by issuer and serial number, so another object of the same certificate
// resumes the same search. A comparison that fails counts as a different target and leads to a new
// state.
CertificateLocator::SearchState* CertificateLocator::state_for(ICertCertificate* cert, ICertCRL* crl) {
    for (const auto& s : states_) {
        int same = 0;
        if (cert && s->cert && cert->same_issuer_serial(s->cert.get(), &same) == 0 && same) return s.get();
        if (crl && s->crl && crl->is_same(s->crl.get(), &same) == 0 && same) return s.get();
    }
    auto s = std::make_shared<SearchState>();
    s->cert = Ref<ICertCertificate>(cert);
    s->crl = Ref<ICertCRL>(crl);
    states_.push_back(s);
    return s.get();
}

// Applied when a candidate is about to be queued.
bool CertificateLocator::usable(SearchState& s, ICertCertificate* c) const {
    return !cert_in_list(c, s.tried) && !cert_in_list(c, bad_);
}

std::uint32_t CertificateLocator::target_issuer(SearchState& s, ICertName** out) {
    return s.cert ? certificate_reader(s.cert.get())->get_issuer(out) : s.crl->get_issuer(out);
}

// Repeated calls with the same certificate hand out its further issuers, until the answer is
// E_CERT_ISSUER_NOT_FOUND.
std::uint32_t CertificateLocator::next_issuer(ICertCertificate* cert, ICertCertificate** out) {
    if (!cert || !out) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    *out = nullptr;
    // A certificate marked bad gets no issuer at all, and no search state is made for it.
    if (cert_in_list(cert, bad_)) return not_found();
    SearchState& s = *state_for(cert, nullptr);
    // Done once per target and before search runs, so matching stop set members are examined ahead
    // of what the stores hold.
    if (!s.stop_set_scanned) {
        Ref<ICertName> issuer;
        if (std::uint32_t rc = certificate_reader(cert)->get_issuer(issuer.put())) return rc;
        for (const auto& m : stop_set_) {
            Ref<ICertName> subject;
            if (std::uint32_t rc = m->get_subject(subject.put())) return rc;
            bool equal = false;
            if (std::uint32_t rc = names_equal(issuer.get(), subject.get(), &equal)) return rc;
            if (equal && usable(s, m.get())) s.pending.push_back(m);
        }
        s.stop_set_scanned = true;
    }
    return search(s, out);
}

std::uint32_t CertificateLocator::next_crl_issuer(ICertCRL* crl, ICertCertificate** out) {
    if (!crl || !out) return VeskReportError(E_INVALID_PARAMETER, "No CRL");
    *out = nullptr;
    SearchState& s = *state_for(nullptr, crl);
    // The issuer of a CRL is not sought in the stop set; its search begins with the trusted store.
    s.stop_set_scanned = true;
    return search(s, out);
}

// Without steps_ there is no bound. Otherwise the count falls by one per step and stays at zero:
// with 2 left, two calls answer true and the third false.
bool CertificateLocator::take_step() {
    if (!steps_) return true;
    if (*steps_ == 0) return false;
    --*steps_;
    return true;
}

// Each pass of the loop costs one step, be it a candidate examined or a source asked. With 3 steps
// and both stores empty, the steps go to the trusted store, the cache and one provider request;
// the certificate that request queued is then not examined.
std::uint32_t CertificateLocator::search(SearchState& s, ICertCertificate** out) {
    for (;;) {
        if (!take_step()) {
            VESK_TRACE(TRC_VERBOSE, "CertificateLocator: Search bound reached, no further candidate examined\n");
            return VeskReportError(E_CERT_ISSUER_NOT_FOUND, "Search bound reached");
        }
        if (!s.pending.empty()) {
            Ref<ICertCertificate> c = s.pending.front();
            s.pending.pop_front();
            // Tested again although usable did so on queuing, because the bad list may have grown
            // while the candidate waited.
            if (cert_in_list(c.get(), bad_)) {
                if (s.cert) discarded("marked as bad by caller", c.get());
                continue;
            }
            AkiMatch m;
            const std::uint32_t arc = s.cert ? cert_aki_matches_issuer(s.cert.get(), c.get(), &m)
                                             : crl_aki_matches_issuer(s.crl.get(), c.get(), &m);
            // An error is not a mismatch: the candidate returns to the front and is not yet in
            // tried, so the next call examines it again.
            if (arc) {
                s.pending.push_front(c);
                return arc;
            }
            // Recorded before the remaining checks, so that rejected and accepted candidates alike
            // are kept from being queued by a later source.
            s.tried.push_back(c);
            if (!m.match) {
                discarded("extension mismatch", c.get());
                continue;
            }
            if (time_ && c->check_validity(&*time_)) {
                discarded("validity mismatch", c.get());
                continue;
            }
            // A key identifier match is verified like any other: the
            // identifier is only a claim of whoever filled the directory.
            std::uint32_t signed_by = 0;
            (void)(s.cert ? verify_signed_by(s.cert.get(), c.get(), &signed_by)
                          : crl_verify_signed_by(s.crl.get(), c.get(), &signed_by));
            // The verify result code is dropped; signed_by stays 0 when verification fails, which
            // rejects the candidate.
            if (!signed_by) {
                discarded("signature mismatch", c.get());
                continue;
            }
            *out = c.detach();
            return 0;
        }
        if (!s.trusted_searched) {
            if (std::uint32_t rc = fill_from_store(s, trusted_store_.c_str())) return rc;
            s.trusted_searched = true;
        } else if (!s.cache_searched) {
            if (std::uint32_t rc = fill_from_store(s, "CertificateCache")) return rc;
            s.cache_searched = true;
        } else if (!s.providers_exhausted && !only_cache_) {
            // A request queues at most one certificate, so the loop alternates between asking and
            // examining until the providers have no more.
            if (std::uint32_t rc = provider_request(s)) return rc;
        } else if (s.pairs_exhausted || only_cache_) {
            // The flags stay set, so further calls for this target end here again.
            return not_found();
        } else {
            if (std::uint32_t rc = pair_request(s)) return rc;
        }
    }
}

std::uint32_t CertificateLocator::fill_from_store(SearchState& s, const char* name) {
    Ref<ICertName> issuer;
    if (std::uint32_t rc = target_issuer(s, issuer.put())) return rc;
    const Buffer key_id = target_key_id(s.cert.get(), s.crl.get());
    Buffer query;
    // The query is built from the issuer name and the key identifier, the two things the lookup
    // below depends on.
    if (std::uint32_t rc = name_query(issuer.get(), {key_id.data, std::size_t(key_id.size)}, &query)) return rc;
    ObjectRefList found;
    const std::uint32_t rc =
        stored_certificates(name, query, [&](ICertCertificateStore* store, ObjectRefList& out) -> std::uint32_t {
            char* text = nullptr;
            if (std::uint32_t trc = issuer->to_string(&text)) return trc;
            const std::string key = take_string(text);
            if (std::uint32_t lrc = store->lookup_from_name(key.c_str(), out)) return lrc;
            // One find by the name's text is enough to skip the key identifier lookup.
            if (out.empty()) return find_by_key_id(key_id, store, issuer.get(), out);
            return 0;
        }, found);
    if (rc) return rc;
    // Newest first.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        Ref<ICertCertificate> c = it->query<ICertCertificate>();
        if (c && usable(s, c.get())) s.pending.push_back(std::move(c));
    }
    return 0;
}

std::uint32_t CertificateLocator::provider_request(SearchState& s) {
    Ref<ICertName> issuer;
    if (std::uint32_t rc = target_issuer(s, issuer.put())) return rc;
    EntityName name{"dn", {}};
    if (sComCreateAny(name.value.put()) || name.value->set_type(ICertName::iid) ||
        name.value->write_object(issuer.get(), ICertName::iid))
        return VeskReportError(E_NO_MEMORY, "Out of memory");
    Ref<ICertCertificate> c;
    // Kind 1 asks for CA certificates. A failing provider and an exhausted one are treated alike:
    // the search moves on to the pairs instead of reporting an error.
    if (manager_->cert_from_name(name, 1, &s.provider_iterator, c.put()) || !c) {
        s.providers_exhausted = true;
        return 0;
    }
    // An unusable certificate is dropped and 0 still returned, so search asks for the next one.
    if (usable(s, c.get())) s.pending.push_back(std::move(c));
    return 0;
}

// Takes one pair and queues at most one of its members, the one whose subject is the target's
// issuer. An error while reading the pair leaves pairs_exhausted unset, so a later call can ask
// for the next pair.
std::uint32_t CertificateLocator::pair_request(SearchState& s) {
    Ref<ICertName> issuer;
    if (std::uint32_t rc = target_issuer(s, issuer.put())) return rc;
    Ref<ICertCertificatePair> pair;
    if (manager_->cert_pair_from_name(issuer.get(), &s.pair_iterator, pair.put()) || !pair) {
        s.pairs_exhausted = true;
        return 0;
    }
    Ref<ICertCertificate> forward, reverse;
    if (std::uint32_t rc = pair->get_forward(forward.put())) return rc;
    if (std::uint32_t rc = pair->get_reverse(reverse.put())) return rc;
    Ref<ICertCertificate> candidate;
    for (ICertCertificate* member : {forward.get(), reverse.get()}) {
        // Once the forward member is the candidate, the reverse one is neither examined nor
        // cached.
        if (candidate) break;
        Buffer der;
        if (!member || member->encode(der) || !der.size) continue; // the pair does not hold it
        Ref<ICertName> subject;
        if (std::uint32_t rc = member->get_subject(subject.put())) return rc;
        bool equal = false;
        if (std::uint32_t rc = names_equal(issuer.get(), subject.get(), &equal)) return rc;
        // A member with the right name that was tried or is bad is skipped, and the other member
        // still gets its turn.
        if (equal) {
            if (usable(s, member)) candidate = Ref<ICertCertificate>(member);
            continue;
        }
        // A member with another subject goes to the cache store, where fill_from_store can find it
        // for a target that names it as issuer. If forward has another subject and reverse is the
        // issuer, forward is cached and reverse queued.
        Ref<ICertCertificateStore> cache;
        if (std::uint32_t rc = VeskOpenCertificateStore("CertificateCache", cache.put())) return rc;
        if (std::uint32_t rc = cache->add(member, InfoAttrList{})) return rc;
    }
    if (candidate) s.pending.push_back(std::move(candidate));
    return 0;
}

// Membership of the stop set suffices and spares the store lookup. A store that cannot be read
// counts as not holding the certificate.
bool CertificateLocator::is_trusted(ICertCertificate* cert) {
    if (!cert) return false;
    if (cert_in_list(cert, stop_set_)) return true;
    bool held = false;
    return store_holds(trusted_store_.empty() ? "TrustedCertificates" : trusted_store_.c_str(), cert, &held) == 0 &&
           held;
}

// The certificate is tested as its own issuer: key identifier, then name, then signature. A
// failure at any of these steps answers false.
bool CertificateLocator::is_self_signed(ICertCertificate* cert) {
    if (!cert) return false;
    // The key identifiers first: they tell most CA certificates from a root
    // without the name comparison, which is dearer when the names differ.
    AkiMatch m;
    if (cert_aki_matches_issuer(cert, cert, &m) || !m.match) return false;
    Ref<ICertName> issuer, subject;
    ICertCertificate* reader = certificate_reader(cert);
    if (reader->get_issuer(issuer.put()) || reader->get_subject(subject.put())) return false;
    bool equal = false;
    if (names_equal(issuer.get(), subject.get(), &equal) || !equal) return false;
    // Verified even when the key identifiers agree.
    std::uint32_t signed_by = 0;
    (void)verify_signed_by(cert, cert, &signed_by);
    return signed_by != 0;
}

std::uint32_t CertificateLocator::query_certificate(ICertCertificate** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    if (!target_cert_) return VeskReportError(E_NOT_FOUND, "No certificate target");
    // query_interface gives the caller a reference of its own, to be released by the caller; the
    // locator keeps its own.
    return target_cert_->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CertificateLocator::query_crl(ICertCRL** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = nullptr;
    // A locator set up by init_for_certificate has no CRL target and answers E_NOT_FOUND.
    if (!target_crl_) return VeskReportError(E_NOT_FOUND, "No CRL target");
    return target_crl_->query_interface(ICertCRL::iid, reinterpret_cast<void**>(out));
}

} // namespace vesk
