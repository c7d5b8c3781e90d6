// CRL points, the cache search and the fetch of one point, and base and delta
// rules.
#include "core/revocation/crl_retrieval.h"

#include "core/asn1/oid.h"
#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/ext_points.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"
#include "core/store/stream_time.h"
#include "core/verify/extension_values.h"
#include "core/verify/store_answers.h"

namespace vesk {

namespace {

// Packs the octets of a BIT STRING with the first octet lowest, so bytes 60 80 become 0x8060.
// Octets past the fourth are ignored and an empty string gives 0. Masks are comparable with each
// other, but bit 0 of the ASN.1 numbering sits at 0x80 here, not at 0x01.
std::uint32_t reason_mask(std::span<const std::uint8_t> bits) {
    std::uint32_t m = 0;
    for (std::size_t i = 0; i < bits.size() && i < 4; ++i) m |= std::uint32_t(bits[i]) << (8 * i);
    return m;
}

// The kinds are the tag numbers of GeneralName: 4 is a directory name, held in dn, and 6 a URI,
// held in text. Other forms keep their own selection number and their text.
template <std::uint32_t Tag> PointNameList point_names(const GeneralNames<Tag>& names) {
    PointNameList out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const GeneralName& g = names[i];
        PointName p;
        if (g.m_directoryName.present()) {
            Buffer der;
            // A name that cannot be read is left out without an error, so the result can be
            // shorter than the input, even empty.
            if (g.m_directoryName.get_buffer(&der) || VeskLoadCertificateName(&der, p.dn.put())) continue;
            p.kind = 4;
        } else if (g.m_uniformResourceIdentifier.present()) {
            p.kind = 6;
            p.text = g.m_uniformResourceIdentifier.get_string();
        } else {
            if (g.text(&p.text)) continue;
            p.kind = g.selection();
        }
        out.push_back(std::move(p));
    }
    return out;
}

// A distribution point named relative to the CRL issuer: that issuer's
// name with the relative name appended as its last RDN.
bool relative_name(ICertName* crl_issuer, std::span<const std::uint8_t> tagged_rdn, PointName* out) {
    // The issuer is encoded and loaded again into a separate object, because add_rdn changes the
    // name it is called on and the caller's issuer must stay as it was. The check for an empty RDN
    // also guards the write to the first byte below. *out is written only once all steps have
    // succeeded.
    Buffer base, rdn_der;
    if (!crl_issuer || tagged_rdn.empty() || crl_issuer->encode(base) ||
        rdn_der.assign(tagged_rdn.data(), tagged_rdn.size()))
        return false;
    rdn_der.data[0] = 0x31; // [1] IMPLICIT: the SET OF under its own tag
    Ref<ICertName> full;
    Ref<ICertRDN> rdn;
    IBase* at_end = nullptr;
    if (VeskLoadCertificateName(&base, full.put()) || full->add_rdn(&at_end, rdn.put()) || rdn->decode(rdn_der))
        return false;
    out->kind = 4;
    out->dn = std::move(full);
    return true;
}

// The extension's value decoded into its record; false when absent.
bool decoded_extension(ICertExtensionList* list, const ObjectIdentifierConst& oid, IAsn1Type& value, bool* bad) {
    *bad = false;
    // A false return has two meanings, which the caller tells apart by *bad: clear when there is
    // no list or the extension was not found, set when it is there but could not be read or
    // decoded.
    Ref<ICertExtension> ext;
    if (!list || find_extension(list, oid, ext)) return false;
    Buffer der;
    if (ext->get_der(der) || x509_detail::decode_der(value, der)) {
        *bad = true;
        return false;
    }
    return true;
}

// Turns each distribution point of the extension into at most one CrlPoint and appends it, so
// points already in out stay. An undecodable extension is reported but not returned as an error;
// the caller just sees no new points.
void points_from(ICertExtensionList* list, const ObjectIdentifierConst& oid, ICertName* default_issuer,
                 CrlPointList& out) {
    CRLDistributionPoints dps;
    bool bad = false;
    if (!decoded_extension(list, oid, dps, &bad)) {
        if (bad) (void)VeskReportError(E_INTERNAL, "%s", "");
        return;
    }
    for (std::size_t i = 0; i < dps.size(); ++i) {
        const DistributionPoint& dp = dps[i];
        CrlPoint p;
        p.issuer = Ref<ICertName>(default_issuer);
        // Zero stands for a point without a reasons field, so it must not be read as "covers no
        // reason".
        p.reasons = dp.m_reasons.present() ? std::int32_t(reason_mask(dp.m_reasons.bits())) : 0;
        // The selection is the context tag byte: 128 (0x80) for [0] fullName and 129 (0x81) for
        // [1] nameRelativeToCRLIssuer.
        if (dp.m_distributionPoint.present() && dp.m_distributionPoint.selection() == 128) {
            p.names = point_names(dp.m_distributionPoint.m_fullName);
            // URIs end up in both lists: urls holds the addresses, while names keeps the complete
            // set for comparing names.
            for (const PointName& n : p.names)
                if (n.kind == 6) p.urls.push_back(n.text);
        }
        if (dp.m_distributionPoint.present() && dp.m_distributionPoint.selection() == 129) {
            // Relative to the cRLIssuer when one is named, else to the
            // certificate's issuer.
            ICertName* base = default_issuer;
            // base may point into this list without holding a reference of its own, so the list
            // has to live until relative_name has run.
            PointNameList crl_issuer = point_names(dp.m_cRLIssuer);
            for (const PointName& n : crl_issuer)
                if (n.kind == 4) {
                    base = n.dn.get();
                    break;
                }
            PointName full;
            if (relative_name(base, dp.m_distributionPoint.m_nameRelativeToCRLIssuer.bytes(), &full))
                p.names.push_back(std::move(full));
        }
        if (dp.m_cRLIssuer.present()) {
            PointNameList crl_issuer = point_names(dp.m_cRLIssuer);
            p.crl_issuers = crl_issuer;
            // Without a URL the search can go only by issuer name, so the first directory name in
            // cRLIssuer replaces the certificate's issuer. When there is a URL, the certificate's
            // issuer stays in p.issuer.
            if (p.urls.empty()) {
                for (const PointName& n : crl_issuer)
                    if (n.kind == 4) {
                        p.issuer = n.dn;
                        break;
                    }
            }
            // A point that names only its cRLIssuer takes those names as its own. This move comes
            // last because the loop above still reads the list.
            if (p.names.empty()) p.names = std::move(crl_issuer);
        }
        // With neither an address nor an issuer name there is nothing to search by, so the point
        // is dropped and the remaining ones are still read.
        if (p.urls.empty() && !p.issuer) {
            (void)VeskReportError(E_UNSUPPORTED_CDP, "%s", "");
            continue;
        }
        out.push_back(std::move(p));
    }
}

bool names_equal(ICertName* a, ICertName* b) {
    int eq = 0;
    return a && b && names_match(a, b, &eq) == 0 && eq;
}

// Whether a CRL the cache added at `added` may still be used at `now`; one
// without a time of its adding is not.
bool usable_age(const TTime& added, std::int64_t now, std::int64_t age) {
    const TTime& t = added;
    // This test comes before the one for unlimited age, so an entry without a time is refused even
    // when age is -1.
    if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0) return false;
    if (age == -1) return true;
    std::int64_t at = 0;
    if (to_time_t(t, &at)) return false;
    // The limit is inclusive and in seconds: with an age of 3600, an entry added at 1000 is usable
    // up to and including 4600.
    return now <= at + age;
}

// The time the store added the entry, from its attributes; zero without one.
TTime added_time(const InfoAttrList& attrs) {
    const InfoAttr* added = nullptr;
    // There is no break, so if the attribute occurs more than once the last one counts.
    for (const InfoAttr& a : attrs)
        if (a.name == "addtime") added = &a;
    TTime t{};
    if (added && added->value) stream_read_time(*added->value, t);
    return t;
}

// A CRL that cannot answer the question counts as a base CRL.
bool is_delta(ICertCRL* crl) {
    int d = 0;
    return crl->is_delta(&d) == 0 && d;
}

// A non-null base_number asks for a delta CRL; the number itself is not read here. Zero is
// returned whether or not a CRL was found, so callers must look at *out.
std::uint32_t search_cache(const CrlSearchSettings& s, const std::string& url, ICertName* issuer,
                           const std::uint32_t* base_number, ICrlCandidateJudge& judge, Ref<ICertCRL>* out) {
    const std::int64_t age = base_number ? s.max_delta_age : s.max_age;
    // A maximum age of 0 turns the cache off for this kind of CRL, before the store is touched.
    if (age == 0) return 0;
    // Base or delta, the issuer's name and the address.
    std::string rest(1, base_number ? 'd' : 'b');
    // The lookup below depends on the kind, the issuer and the address, so the query has to differ
    // whenever one of them does. The issuer is passed separately; for an address u the rest reads
    // "bu" for a base and "du" for a delta.
    rest += url;
    Buffer query;
    if (std::uint32_t rc = name_query(issuer, {reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()}, &query))
        return rc;
    std::vector<StoredCrl> found;
    if (std::uint32_t rc = stored_crls(
            "CertificateCache", query,
            [&](ICertCertificateStore* cache, std::vector<StoredCrl>& out) -> std::uint32_t {
                char* issuer_text = nullptr;
                if (std::uint32_t trc = issuer->to_string(&issuer_text)) return trc;
                IndexKeyList keys{index_key_ulong(kIndexSearchType, base_number ? kSearchDeltaCrl : kSearchCrl),
                                  index_key_text(kIndexIssuerName, issuer_text)};
                VeskStringFree(issuer_text);
                // Without an address the lookup goes by kind and issuer alone, whatever address an
                // entry was stored under.
                if (!url.empty()) keys.push_back(index_key_text(kIndexAddress, url));
                std::vector<RefWithAttrs> entries;
                if (std::uint32_t lrc = cache->lookup_with_attributes(keys, entries)) return lrc;
                for (RefWithAttrs& entry : entries) {
                    StoredCrl c;
                    // One entry that is not a CRL fails the whole lookup; the entries read before
                    // it are not used.
                    if (!entry.object || entry.object->query_interface(ICertCRL::iid, c.crl.put_void()) || !c.crl)
                        return VeskReportError(E_DATA_ERROR, "Could not get CRL from cache store");
                    c.added = added_time(entry.attrs);
                    out.push_back(std::move(c));
                }
                return 0;
            },
            found))
        return rc;
    for (StoredCrl& entry : found) {
        // The current time and the age limit are not part of the query, so age is tested on each
        // search rather than inside the lookup.
        if (!usable_age(entry.added, s.now, age)) continue;
        // A result of 0 means the judge accepts the CRL, and the first one accepted ends the
        // search. The flag is false for a cached CRL and true for one just fetched.
        if (judge.judge(entry.crl.get(), false) == 0) {
            *out = std::move(entry.crl);
            return 0;
        }
    }
    return 0;
}

// Walks the candidates the manager offers for one address, or for the issuer name when url is
// empty, until one passes every test. As in search_cache, 0 with an empty *out means that nothing
// suitable was found.
std::uint32_t search_fetch(const CrlSearchSettings& s, const std::string& url, ICertName* issuer,
                           const std::uint32_t* base_number, ICrlCandidateJudge& judge, Ref<ICertCRL>* out) {
    IBase* it = nullptr;
    // Holds the address of the iterator variable, not its value, because each manager call may
    // change it. Whatever it holds at any return is released once.
    struct Release {
        IBase** it;
        ~Release() {
            if (*it) (*it)->release();
        }
    } release{&it};
    for (;;) {
        Ref<ICertCRL> crl;
        std::uint32_t rc = 0;
        if (!url.empty()) {
            VESK_TRACE(TRC_VERBOSE, "VESK: Trying to get CRL from: %s\n", url.c_str());
            rc = s.manager->crl_from_url(url.c_str(), &it, crl.put());
        } else {
            rc = s.manager->crl_from_name(issuer, &it, crl.put());
        }
        // Reaching the end of the iteration is the normal way out and is not traced as an error.
        if (rc && rc != kIteratorEnd)
            VESK_TRACE(TRC_ERROR, "VESK: No CRL from %s (%s)\n", url.empty() ? "the repositories" : url.c_str(),
                       VeskGetErrorDesc());
        // Any failure ends this address, not just the end of the iteration; the tests further down
        // use continue to ask for the next candidate.
        if (rc || !crl) return 0;
        Buffer der;
        if (crl->encode(der) || der.size > kMaxCrlSize) {
            VESK_TRACE(TRC_ERROR, "VESK: CRL of %llu bytes from a repository not used\n",
                       static_cast<unsigned long long>(der.size));
            continue;
        }
        // A base search drops deltas and a delta search drops bases, since one source can offer
        // both.
        if (is_delta(crl.get()) != (base_number != nullptr)) continue;
        // One past its nextUpdate is dropped; one without a nextUpdate (no
        // time to read) is left to the checker, which searches it but never
        // trusts it fully.
        Ref<ICertUTCTime> next;
        TTime next_time{};
        // The comparison is strict, so a CRL whose nextUpdate equals the verification time is
        // still considered.
        if (crl->get_next_update(next.put()) == 0 && next && next->get_time(next_time) == 0 &&
            VeskCompareTime(next_time, s.time) < 0)
            continue;
        Ref<ICertName> crl_issuer;
        if (std::uint32_t rc2 = crl->get_issuer(crl_issuer.put())) return rc2;
        if (!names_equal(crl_issuer.get(), issuer)) continue;
        if (judge.judge(crl.get(), true) != 0) continue;
        // Caching comes after the judge, so rejected CRLs never enter the store from here. If
        // storing fails, the function returns before *out is set and the accepted CRL is not
        // handed out.
        if (std::uint32_t rc2 = cache_crl(crl.get(), url)) return rc2;
        *out = std::move(crl);
        return 0;
    }
}

} // namespace

// One common name is enough. Names of different kinds never match, and an empty list on either
// side gives false.
bool point_names_meet(const PointNameList& a, const PointNameList& b) {
    for (const PointName& x : a)
        for (const PointName& y : b) {
            if (x.kind != y.kind) continue;
            // Directory names are compared as names, where a null or a failed comparison counts as
            // different; all other kinds need exactly equal text.
            if (x.kind == 4 ? names_equal(x.dn.get(), y.dn.get()) : x.text == y.text) return true;
        }
    return false;
}

// The certificate's names and extensions are only read here (a relative
// point name is joined to a copy of its issuer's).
void crl_points_of_certificate(ICertCertificate* cert, CrlPointList& out) {
    Ref<ICertExtensionList> list;
    Ref<ICertName> issuer;
    cert = certificate_reader(cert);
    // If either read fails, out is left unchanged and the caller cannot tell this from a
    // certificate without points.
    if (cert->get_extensions(list.put()) || cert->get_issuer(issuer.put())) return;
    points_from(list.get(), oidCeCRLDistributionPoints, issuer.get(), out);
}

// The freshestCRL extension has the same syntax as the CRL distribution points, so points_from
// decodes both and only the OID differs.
void delta_points_of_certificate(ICertCertificate* cert, CrlPointList& out) {
    Ref<ICertExtensionList> list;
    Ref<ICertName> issuer;
    cert = certificate_reader(cert);
    if (cert->get_extensions(list.put()) || cert->get_issuer(issuer.put())) return;
    points_from(list.get(), oidCeFreshestCRL, issuer.get(), out);
}

void delta_points_of_crl(ICertCRL* crl, CrlPointList& out) {
    Ref<ICertExtensionList> list;
    Ref<ICertName> issuer;
    std::uint16_t version = 0;
    // Only version 2 CRLs can carry extensions, so others yield no delta points.
    if (crl->get_version(&version) || version != 2) return;
    if (crl->get_extensions(list.put()) || crl->get_issuer(issuer.put())) return;
    points_from(list.get(), oidCeFreshestCRL, issuer.get(), out);
}

// Makes a point holding just the issuer. Its empty URL list makes search_point look by that name
// instead of by address.
std::uint32_t issuer_name_point(ICertCertificate* cert, CrlPoint* out) {
    *out = CrlPoint{};
    return certificate_reader(cert)->get_issuer(out->issuer.put());
}

// Addresses from the base CRL itself go ahead of those of delta_point, which may be null. Each of
// the CRL's points is inserted at the front, so later points come first: own points {a, b} and {c}
// with a delta point {d} give c, a, b, d. Duplicates are kept.
std::vector<std::string> delta_urls(ICertCRL* base, const CrlPoint* delta_point) {
    std::vector<std::string> urls;
    if (delta_point) urls = delta_point->urls;
    CrlPointList own;
    delta_points_of_crl(base, own);
    for (const CrlPoint& p : own) urls.insert(urls.begin(), p.urls.begin(), p.urls.end());
    return urls;
}

std::uint32_t search_point(const CrlSearchSettings& s, const std::vector<std::string>& urls, ICertName* issuer,
                           const std::uint32_t* base_number, bool cache_only, ICrlCandidateJudge& judge,
                           Ref<ICertCRL>* out) {
    out->reset();
    if (!cache_only) {
        if (std::uint32_t rc = s.manager->set_filter(2)) return rc;
    }
    // With no URLs the loop still has to run once; the single empty string is what both search
    // functions take as a search by issuer name.
    const std::vector<std::string> list = urls.empty() ? std::vector<std::string>{std::string()} : urls;
    std::uint32_t result = 0;
    for (const std::string& url : list) {
        // A source that fails hands out nothing; the next URL is tried.
        if (cache_only)
            (void)search_cache(s, url, issuer, base_number, judge, out);
        else
            (void)search_fetch(s, url, issuer, base_number, judge, out);
        if (*out) break;
    }
    // The loop has no early return, so the filter is set back to 0 after every fetch that got this
    // far. A failure here is returned even when *out already holds a CRL.
    if (!cache_only) result = s.manager->set_filter(0);
    return result;
}

std::uint32_t crl_scope(ICertCRL* crl, CrlScope* out) {
    *out = CrlScope{};
    std::uint16_t version = 0;
    Ref<ICertExtensionList> exts;
    // These cases return success with the default scope, as does a version 2 CRL without the
    // extension. Only an extension that is present but undecodable is an error.
    if (crl->get_version(&version) || version != 2 || crl->get_extensions(exts.put())) return 0;
    IssuingDistributionPoint idp;
    bool bad = false;
    if (!decoded_extension(exts.get(), oidCeIssuingDistributionPoint, idp, &bad))
        return bad ? VeskReportError(E_DATA_ERROR, "Bad issuing distribution point") : 0;
    out->has_idp = true;
    out->only_user = idp.m_onlyContainsUserCerts.get();
    out->only_ca = idp.m_onlyContainsCACerts.get();
    out->only_attribute = idp.m_onlyContainsAttributeCerts.get();
    out->indirect = idp.m_indirectCRL.get();
    if (idp.m_onlySomeReasons.present()) out->reasons = std::int32_t(reason_mask(idp.m_onlySomeReasons.bits()));
    if (idp.m_distributionPoint.present() && idp.m_distributionPoint.selection() != -1) {
        // Set before the names are read, so named with an empty names list means that the CRL does
        // name a point but none of its names could be read.
        out->named = true;
        if (idp.m_distributionPoint.selection() == 128) {
            out->names = point_names(idp.m_distributionPoint.m_fullName);
        } else {
            Ref<ICertName> issuer;
            PointName full;
            // Here the relative name is joined to the CRL's own issuer, while points_from starts
            // from the certificate's issuer or the cRLIssuer.
            if (crl->get_issuer(issuer.put()) == 0 &&
                relative_name(issuer.get(), idp.m_distributionPoint.m_nameRelativeToCRLIssuer.bytes(), &full))
                out->names.push_back(std::move(full));
        }
    }
    return 0;
}

namespace {

// Whether `hit` holds for the OID of a critical extension of a version 2 CRL.
template <class F>
bool any_critical_extension(ICertCRL* crl, F hit) {
    std::uint16_t version = 0;
    Ref<ICertExtensionList> list;
    // False therefore covers both "no such extension" and "extensions could not be read or do not
    // apply".
    if (crl->get_version(&version) || version != 2 || crl->get_extensions(list.put()) || !list) return false;
    IBase* it = nullptr;
    for (;;) {
        Ref<ICertExtension> ext;
        int critical = 0;
        // Code 2 is taken as the end of the list, with no iterator left to release; after any
        // other code the iterator is released here.
        if (const std::uint32_t rc = list->next_extension(&it, ext.put(), &critical)) {
            if (rc != 2 && it) it->release();
            return false;
        }
        if (!critical) continue;
        Buffer id;
        if (ext->get_oid(id)) continue;
        if (hit(id)) {
            // Stopping at a hit leaves the iteration unfinished, so the iterator has to be
            // released by hand.
            if (it) it->release();
            return true;
        }
    }
}

// Compares the bare OID content, without tag and length: 0x55 is 2*40+5 and 0x1D is 29, so this
// matches 2.5.29.n. The size is tested first, so the three bytes exist when they are read.
bool id_ce(const Buffer& id, std::uint8_t n) { return id.size == 3 && id.data[0] == 0x55 && id.data[1] == 0x1D && id.data[2] == n; }

} // namespace

bool has_unknown_critical_extension(ICertCRL* crl) {
    // authorityKeyIdentifier, issuerAltName, cRLNumber, deltaCRLIndicator,
    // issuingDistributionPoint, freshestCRL; authorityInfoAccess.
    static constexpr std::uint8_t kKnownCe[] = {35, 18, 20, 27, 28, 46};
    // Content octets of 1.3.6.1.5.5.7.1.1, where 0x2B is 1*40+3. It lies outside the 2.5.29 arc,
    // so id_ce cannot match it.
    static constexpr std::uint8_t kAia[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
    return any_critical_extension(crl, [](const Buffer& id) {
        bool known = id.size == sizeof kAia && std::equal(kAia, kAia + sizeof kAia, id.data);
        for (std::uint8_t n : kKnownCe) known = known || id_ce(id, n);
        return !known;
    });
}

bool has_critical_crl_number(ICertCRL* crl) {
    return any_critical_extension(crl, [](const Buffer& id) { return id_ce(id, 20); });
}

// A missing or unreadable nextUpdate counts as expired, whereas search_fetch lets such a CRL
// through. A nextUpdate equal to time is not yet expired.
bool crl_expired(ICertCRL* crl, const TTime& time) {
    Ref<ICertUTCTime> next;
    if (crl->get_next_update(next.put()) || !next) return true;
    TTime t{};
    if (next->get_time(t)) return true;
    return VeskCompareTime(t, time) < 0;
}

// A null delta passes, so callers with only a base CRL need no separate case.
std::uint32_t check_base_delta(ICertCRL* base, ICertCRL* delta) {
    if (!delta) return 0;
    Ref<ICertName> bi, di;
    if (std::uint32_t rc = base->get_issuer(bi.put())) return rc;
    if (std::uint32_t rc = delta->get_issuer(di.put())) return rc;
    int eq = 0;
    if (std::uint32_t rc = names_match(bi.get(), di.get(), &eq)) return rc;
    if (!eq) return VeskReportError(E_CRL_BAD_DELTA, "Issuer name of base CRL and delta CRL did not match");
    Ref<ICertExtensionList> be, de;
    (void)base->get_extensions(be.put());
    (void)delta->get_extensions(de.put());
    // The delta must continue this base: it names a base CRL number not
    // newer than this base, and is newer itself.
    std::uint32_t base_number = 0, delta_number = 0, delta_base = 0;
    // A delta numbered 9 with indicator 5 fits bases 5 to 8: base 4 would miss earlier changes,
    // and base 9 is already as new as the delta. The test for a null list must come first because
    // the indicator call dereferences it.
    if (!de || !delta_crl_indicator(*de, &delta_base) || base->get_crl_number(&base_number) ||
        delta->get_crl_number(&delta_number) || delta_base > base_number || delta_number <= base_number)
        return VeskReportError(E_CRL_BAD_DELTA, "Delta CRL does not belong to base CRL");
    IssuingDistributionPoint bidp, didp;
    bool bad = false;
    const bool has_b = decoded_extension(be.get(), oidCeIssuingDistributionPoint, bidp, &bad);
    const bool has_d = decoded_extension(de.get(), oidCeIssuingDistributionPoint, didp, &bad);
    if (!has_b && has_d)
        return VeskReportError(E_CRL_BAD_DELTA, "Base CRL omits IDP extension, but delta CRL does not - illegal");
    if (has_b && has_d &&
        (bidp.m_onlyContainsUserCerts.get() != didp.m_onlyContainsUserCerts.get() ||
         bidp.m_onlyContainsCACerts.get() != didp.m_onlyContainsCACerts.get() ||
         reason_mask(bidp.m_onlySomeReasons.bits()) != reason_mask(didp.m_onlySomeReasons.bits()) ||
         bidp.m_indirectCRL.get() != didp.m_indirectCRL.get() ||
         bidp.m_onlyContainsAttributeCerts.get() != didp.m_onlyContainsAttributeCerts.get()))
        return VeskReportError(E_CRL_BAD_DELTA, "Base and delta CRL differs in scope - illegal");
    return 0;
}

// *outcome is -1 when the certificate does not count as revoked at time, otherwise the reason
// code. *when is written only in the second case, so it must not be read after -1.
std::uint32_t find_in_pair(ICertCRL* base, ICertCRL* delta, ICertCertificate* cert, const TTime& time,
                           std::int32_t* outcome, TTime* when) {
    *outcome = -1;
    CrlRevocationStatus st{};
    bool decided = false;
    if (delta) {
        if (std::uint32_t rc = delta->check_revoked(cert, &st)) return rc;
        // The delta settles the matter only with an entry dated strictly before time; otherwise
        // the base is asked.
        decided = st.revoked && VeskCompareTime(st.time, time) < 0;
    }
    if (!decided) {
        // Cleared so that nothing from an undecided delta answer remains when the base is asked.
        st = CrlRevocationStatus{};
        if (std::uint32_t rc = base->check_revoked(cert, &st)) return rc;
        // A revocation at exactly the verification time does not count, the same rule as for the
        // delta.
        if (!st.revoked || VeskCompareTime(st.time, time) >= 0) return 0;
    }
    // A delta entry with this reason has already kept the base from being asked, so a hold the
    // base still lists no longer counts.
    if (st.reason == 8) return 0; // removeFromCRL
    *outcome = std::int32_t(st.reason);
    *when = st.time;
    return 0;
}

std::uint32_t cache_crl(ICertCRL* crl, const std::string& url) {
    Ref<ICertCertificateStore> cache;
    if (std::uint32_t rc = open_certificate_store("CertificateCache", cache.put())) return rc;
    InfoAttrList options;
    // A CRL found by issuer name has no address, so it is stored without that attribute.
    if (!url.empty()) {
        Ref<ISComAny> v;
        if (std::uint32_t rc = any_new(kAnyText, &v)) return rc;
        if (std::uint32_t rc = v->write_string(url.c_str())) return rc;
        options.push_back(InfoAttr{"address", std::move(v)});
    }
    return cache->add(crl, options);
}

} // namespace vesk
