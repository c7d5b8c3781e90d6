// CRLs: decoding, lookups of revoked serials (indirect lists included),
// comparison, CRL numbers, building and signing.
#include "core/cert/x509obj/crl_impl.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/asn1/oid.h"
#include "core/cert/ext/ext_crl.h"
#include "core/cert/ext/ext_points.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/cert/x509obj/signature_memo.h"
#include "core/cert/x509obj/x509obj_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {

using x509_detail::decode_der;
using x509_detail::encode_der;
using x509obj_detail::hand_out;
using x509obj_detail::minimal_integer;
using x509obj_detail::same_bytes;
using x509obj_detail::view;

namespace {

using Position = IteratorWrap<std::size_t>;

// The value of an extension decoded into a record of its type.
std::uint32_t extension_value(ICertExtension* ext, IAsn1Type& value) {
    // A failure to fetch the bytes and a failure to decode them both come back as the return code.
    // Callers that treat the extension as optional test for 0 and carry on, and the others pass
    // the code up.
    Buffer der;
    if (std::uint32_t rc = ext->get_der(der)) return rc;
    return decode_der(value, der);
}

// The first directoryName of a certificateIssuer extension as a name.
std::uint32_t entry_issuer_name(ICertExtension* ext, Ref<ICertName>* out) {
    GeneralNames<> names;
    if (extension_value(ext, names)) return VeskReportError(E_DATA_ERROR, "%s", "Can't extract certificate issuer");
    // Names of other kinds are skipped, so a list holding a DNS name and then a directoryName
    // gives the directoryName. Only a list without any directoryName reaches the error after the
    // loop.
    for (std::size_t n = 0; n < names.size(); ++n) {
        if (!names[n].m_directoryName.present()) continue;
        Buffer der;
        if (std::uint32_t rc = names[n].m_directoryName.get_buffer(&der)) return rc;
        Ref<ICertName> name;
        // The name is built in a local reference and moved to the caller only once it has loaded,
        // so a failure here leaves the issuer the caller already holds untouched.
        if (std::uint32_t rc = VeskLoadCertificateName(&der, name.put())) return rc;
        *out = std::move(name);
        return 0;
    }
    return VeskReportError(E_NOT_SUPPORTED, "%s", "toName only supports directoryName");
}

} // namespace

// --- entries ---------------------------------------------------------------

std::uint32_t CCertCRLEntry::get_serial(Buffer& out) { return m_userCertificate.get_buffer(&out); }

std::uint32_t CCertCRLEntry::get_revocation_date(ICertUTCTime** out) {
    return hand_out(m_revocationDate, reinterpret_cast<void**>(out), ICertUTCTime::iid);
}

std::uint32_t CCertCRLEntry::get_extensions(ICertExtensionList** out) {
    return hand_out(m_crlEntryExtensions, reinterpret_cast<void**>(out), ICertExtensionList::iid);
}

// --- the list ----------------------------------------------------------------

std::uint32_t CCertCRL::get_version(std::uint16_t* version) {
    // The encoded number is one less than the version: an encoded 1 gives 2. An absent field is
    // not an error and leaves the 0 set below, and so does a field that cannot be read, though
    // that one returns its error code.
    std::uint32_t v = 0;
    *version = 0;
    if (!m_tobesigned.m_version.present()) return 0;
    if (std::uint32_t rc = m_tobesigned.m_version.get_ulong(&v)) return rc;
    *version = static_cast<std::uint16_t>(v + 1);
    return 0;
}

// Version 1 is written by leaving the field out and version 2 as the integer 1. Any other value is
// refused before anything is touched. After set_version(1), get_version gives 0, as for any list
// without the field.
std::uint32_t CCertCRL::set_version(std::uint16_t version) {
    if (std::uint32_t rc = check_changeable()) return rc;
    if (version == 1) {
        m_tobesigned.m_version.set_absent();
    } else if (version == 2) {
        m_tobesigned.m_version.set_ulong(1);
    } else {
        return VeskReportError(E_INVALID_PARAMETER, "Unsupported version");
    }
    // Once the received bytes are dropped, verify_with_issuer works over a fresh encoding of the
    // members. A change that kept them would be checked against the content from before it.
    received_tbs_.clear();
    return 0;
}

// The methods that change the list itself call this first, so a shared list is refused before any
// of its members is written. The getters do not call it and stay usable on a shared list.
std::uint32_t CCertCRL::check_changeable() const {
    return frozen_ ? VeskReportError(E_NOT_SUPPORTED, "The CRL is shared and cannot be changed") : 0;
}

// This reads the algorithm that stands beside the signature, not the copy inside the signed part.
// set_sign_alg writes both, and verify_with_issuer hands both to the check.
std::uint32_t CCertCRL::get_sign_alg(Buffer& out) { return m_algorithm.m_algorithm.get_buffer(&out); }

std::uint32_t CCertCRL::set_sign_alg(const Buffer& oid) {
    if (std::uint32_t rc = check_changeable()) return rc;
    for (AlgorithmIdentifier* a : {&m_tobesigned.m_sign_alg, &m_algorithm}) {
        if (std::uint32_t rc = x509obj_detail::set_alg(*a, oid, x509obj_detail::kNullParameters)) return rc;
    }
    received_tbs_.clear();
    return 0;
}

std::uint32_t CCertCRL::get_issuer(ICertName** out) {
    // Asking for a member may make its object, which writes to the list even when it is shared.
    // The lock keeps two holders from doing that at once, and verify_with_issuer takes it too
    // before it looks at these members.
    std::lock_guard hold(members_lock_);
    return hand_out(m_tobesigned.m_issuer, reinterpret_cast<void**>(out), ICertName::iid);
}

std::uint32_t CCertCRL::get_this_update(ICertUTCTime** out) {
    std::lock_guard hold(members_lock_);
    return hand_out(m_tobesigned.m_thisUpdate, reinterpret_cast<void**>(out), ICertUTCTime::iid);
}

std::uint32_t CCertCRL::get_next_update(ICertUTCTime** out) {
    std::lock_guard hold(members_lock_);
    return hand_out(m_tobesigned.m_nextUpdate, reinterpret_cast<void**>(out), ICertUTCTime::iid);
}

// The caller may change the list it gets without this object hearing of it, so the handout is
// noted and verify_with_issuer then compares contents. Code in this class uses own_extensions
// instead, which leaves the flag alone and spares that comparison.
std::uint32_t CCertCRL::get_extensions(ICertExtensionList** out) {
    if (std::uint32_t rc = own_extensions(out)) return rc;
    handed_out_ = true;
    return 0;
}

std::uint32_t CCertCRL::own_extensions(ICertExtensionList** out) {
    std::uint32_t v = 0;
    // Extensions exist from v2 on, which is encoded as 1. An absent version, an unreadable one and
    // any other number are all turned away here, before the member is asked for.
    if (!m_tobesigned.m_version.present() || m_tobesigned.m_version.get_ulong(&v) || v != 1) {
        if (vyx::DbgEnabled(vyx::TRC_LOGIC)) vyx::DbgTrace(vyx::TRC_LOGIC.name, "VESK: No extensions on V1 CRL\n");
        return VeskReportError(E_DATA_ERROR, "No extensions on V1 CRL");
    }
    std::lock_guard hold(members_lock_);
    return hand_out(m_tobesigned.m_extensions, reinterpret_cast<void**>(out), ICertExtensionList::iid);
}

std::uint32_t CCertCRL::add_revoked(const Buffer& serial, const TTime& when, ICertCRLEntry** out) {
    if (std::uint32_t rc = check_changeable()) return rc;
    Ref<CCertCRLEntry> entry = Ref<CCertCRLEntry>::adopt(asn1_new<CCertCRLEntry>());
    if (!entry) return x509_detail::no_memory();
    if (std::uint32_t rc = asn1_octets_set_value(entry->m_userCertificate, serial.size, serial.data)) return rc;
    if (!entry->m_revocationDate.make()) return x509_detail::no_memory();
    // A UTCTime carries a two-digit year that X.509 reads as 1950 to 2049, so both of those years
    // are accepted and 2050 is refused.
    if (when.year < 1950) return VeskReportError(5017, "Year is less than 1950");
    if (when.year > 2049) return VeskReportError(5017, "Year is greater than 2050");
    if (std::uint32_t rc = entry->m_revocationDate->set_time(when)) return rc;
    // The entry joins the list only after its serial and date are set, so a failure above leaves
    // the list as it was.
    if (std::uint32_t rc = m_tobesigned.m_revokedCertificates.push_back(entry.get())) return rc;
    received_tbs_.clear();
    {
        std::lock_guard hold(index_lock_);
        index_valid_ = false;
    }
    // The local reference lets go of the entry on return, so the caller needs a reference of its
    // own, which it must release.
    entry->add_ref();
    *out = entry.get();
    return 0;
}

std::uint32_t CCertCRL::next_revoked(IBase** it, ICertCRLEntry** out) {
    // The first call makes the iterator at position 0, and each later call steps forward before
    // reading. A caller that stops before the end still holds the iterator and has to release it.
    if (!*it) {
        auto* w = new (std::nothrow) Position(0);
        if (!w) return x509_detail::no_memory();
        *it = w;
    } else {
        ++Position::from(*it)->position;
    }
    const std::size_t at = Position::from(*it)->position;
    if (at >= m_tobesigned.m_revokedCertificates.size()) {
        // The caller's pointer is nulled along with the release. Calling again after the end
        // therefore starts a new walk from the first entry and does not touch a freed iterator.
        std::exchange(*it, nullptr)->release();
        return kIteratorEnd;
    }
    CCertCRLEntry& e = m_tobesigned.m_revokedCertificates[at];
    {
        // The caller may change the entry it gets.
        std::lock_guard hold(index_lock_);
        // The index holds pointers into the serial bytes of the entries, so a changed serial could
        // leave it pointing at old memory or sorted wrongly. The next lookup builds it again.
        index_valid_ = false;
    }
    handed_out_ = true;
    e.add_ref();
    *out = &e;
    return 0;
}

namespace {

// The status of a revoked entry: its date and its reason code (0 without one).
std::uint32_t entry_status(CCertCRLEntry& e, CrlRevocationStatus* status) {
    TTime when{};
    // An entry without a date is an error and not an answer: status is filled in only at the end,
    // so revoked keeps the 0 that check_revoked gave it.
    if (!e.m_revocationDate) return VeskReportError(E_CERT_VALUE_MISSING, "Revocation date missing");
    if (std::uint32_t rc = e.m_revocationDate->get_time(when)) return rc;
    std::uint32_t reason = 0;
    if (e.m_crlEntryExtensions) {
        Ref<ICertExtension> rcext;
        if (e.m_crlEntryExtensions->find_extension(oidCeReasonCode, rcext.put()) == 0 && rcext) {
            ReasonCode code;
            std::uint32_t r = 0;
            // The reason is optional detail. If it cannot be decoded, the entry still counts as
            // revoked, with reason 0.
            if (extension_value(rcext.get(), code) == 0 && code.get_ulong(&r) == 0) reason = r;
        }
    }
    status->revoked = 1;
    status->time = when;
    status->reason = reason;
    return 0;
}

// The first eight bytes of a minimal serial as a big-endian number (zeros
// after a shorter one): with the length it orders most pairs by itself.
std::uint64_t serial_prefix(std::span<const std::uint8_t> s) noexcept {
    // For example, the serial 01 02 gives 0x0102000000000000. The serials 01 and 01 00 both give
    // 0x0100000000000000, which is why the length has to be compared as well.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | (i < s.size() ? s[i] : 0);
    return v;
}

} // namespace

// Length comes first, then the prefix, then the bytes after the eighth, which are all that can
// still differ. This is not numeric order by design of the prefix alone: it works because minimal
// serials of different length are never equal. Position comes last, so entries with the same
// serial stay in list order even though std::sort is not stable.
bool CCertCRL::IndexEntry::operator<(const IndexEntry& o) const noexcept {
    if (size != o.size) return size < o.size;
    if (prefix != o.prefix) return prefix < o.prefix;
    if (size > 8) {
        if (int c = std::memcmp(serial + 8, o.serial + 8, size - 8)) return c < 0;
    }
    return position < o.position;
}

// The caller must hold index_lock_, as find_serial does; this method does not take it.
void CCertCRL::build_index() {
    auto& entries = m_tobesigned.m_revokedCertificates;
    // The serial views point into the entries, which stay as they are while
    // the index is valid: adding or handing out an entry marks it stale.
    index_.resize(entries.size());
    for (std::size_t i = 0; i < index_.size(); ++i) {
        const auto serial = minimal_integer(entries[i].m_userCertificate.contents());
        index_[i] = {serial_prefix(serial), serial.data(), static_cast<std::uint32_t>(serial.size()),
                     static_cast<std::uint32_t>(i)};
    }
    // Issuers often list serials in order already.
    if (!std::is_sorted(index_.begin(), index_.end())) std::sort(index_.begin(), index_.end());
    index_valid_ = true;
}

CCertCRLEntry* CCertCRL::find_serial(std::span<const std::uint8_t> serial) {
    auto& entries = m_tobesigned.m_revokedCertificates;
    const auto target = minimal_integer(serial);
    std::lock_guard hold(index_lock_);
    // The size check also catches entries that were added or removed without the index being
    // marked stale.
    if (!index_valid_ || index_.size() != entries.size()) build_index();
    // The first entry of that serial sorts below every other one of it.
    const IndexEntry key{serial_prefix(target), target.data(), static_cast<std::uint32_t>(target.size()), 0};
    auto at = std::lower_bound(index_.begin(), index_.end(), key);
    // lower_bound gives the first entry not below the key, which may be a different, larger serial
    // or the end, so equality is checked here. The first eight bytes are already covered by the
    // prefix.
    if (at == index_.end() || at->size != key.size || at->prefix != key.prefix ||
        (key.size > 8 && std::memcmp(at->serial + 8, key.serial + 8, key.size - 8) != 0))
        return nullptr;
    // The result is a plain pointer into the list without a reference of its own, so it is good
    // only while the list keeps that entry.
    return &entries[at->position];
}

std::uint32_t CCertCRL::check_revoked(ICertCertificate* cert, CrlRevocationStatus* status) {
    // This is set before anything can fail, so revoked is 0 on an error as well. The return code
    // must be looked at before the answer, and time and reason are filled in only for a revoked
    // certificate.
    status->revoked = 0;
    auto& entries = m_tobesigned.m_revokedCertificates;
    // An empty list answers before the certificate is looked at, so a null certificate is an error
    // only when there are entries to search.
    if (entries.empty()) return 0;
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    Buffer cert_serial;
    if (std::uint32_t rc = cert->get_serial(cert_serial)) return rc;

    bool indirect = false;
    std::uint32_t v = 0;
    if (m_tobesigned.m_version.present() && m_tobesigned.m_version.get_ulong(&v) == 0 && v == 1 &&
        m_tobesigned.m_extensions) {
        Ref<ICertExtension> idp;
        if (m_tobesigned.m_extensions->find_extension(oidCeIssuingDistributionPoint, idp.put()) == 0 && idp) {
            IssuingDistributionPoint value;
            // If this extension is there but cannot be decoded, it is unknown whether entries
            // belong to other issuers, so the lookup fails instead of treating the list as a
            // direct one.
            if (std::uint32_t rc = extension_value(idp.get(), value)) return rc;
            indirect = value.m_indirectCRL.get();
        }
    }
    // In a direct list the serial alone picks the entry, so the sorted index can be used. The
    // index knows nothing of issuers and cannot serve an indirect list.
    if (!indirect) {
        // Serial numbers are integers: 00 01 and 01 are the same number.
        CCertCRLEntry* e = find_serial(view(cert_serial));
        return e ? entry_status(*e, status) : 0;
    }

    // An indirect list names an entry's issuer in its certificateIssuer, which
    // holds for the entries after it too: walk the list in order.
    Ref<ICertName> cert_issuer, entry_issuer;
    if (std::uint32_t rc = cert->get_issuer(cert_issuer.put())) return rc;
    // Until an entry names another issuer, entries belong to the issuer of the list itself.
    if (std::uint32_t rc = get_issuer(entry_issuer.put())) return rc;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        CCertCRLEntry& e = entries[i];
        // The issuer has to be updated before the serial is compared. If entry 0 names issuer X
        // and entry 1 names none, entry 1 belongs to X too, even when the serial of entry 0 does
        // not match and is skipped.
        if (e.m_crlEntryExtensions) {
            Ref<ICertExtension> ci;
            // A certificateIssuer that cannot be read leaves the issuer as it
            // was; its failure stays in the error record.
            if (e.m_crlEntryExtensions->find_extension(oidCeCertificateIssuer, ci.put()) == 0 && ci) {
                Ref<ICertName> name;
                if (entry_issuer_name(ci.get(), &name) == 0) entry_issuer = std::move(name);
            }
        }
        if (!same_bytes(minimal_integer(e.m_userCertificate.contents()), minimal_integer(view(cert_serial))))
            continue;
        int equal = 0;
        if (std::uint32_t rc = cert_issuer->is_equal(entry_issuer.get(), &equal)) return rc;
        // Two issuers may use the same serial, so a match under another issuer does not end the
        // search.
        if (!equal) continue;
        return entry_status(e, status);
    }
    return 0;
}

std::uint32_t CCertCRL::sign(IAlgPrivateKey* key) {
    if (std::uint32_t rc = check_changeable()) return rc;
    if (std::uint32_t rc = x509obj_detail::sign_over(key, m_tobesigned, m_algorithm, m_encrypted)) return rc;
    // The received bytes belong to the earlier signature. With them gone, the new one is verified
    // over the encoding of the current members.
    received_tbs_.clear();
    return 0;
}

std::uint32_t CCertCRL::verify_with_issuer(ICertCertificate* issuer) {
    Ref<IAlgPublicKey> key;
    if (std::uint32_t rc = x509obj_detail::issuer_key(issuer, "No issuer certificate", key)) return rc;
    // The bytes that were signed are the ones received; a list built here has
    // none, and one whose issuer or times were changed through their objects
    // no longer has them: those are checked over their encoding.
    const auto& t = m_tobesigned;
    bool as_received = false;
    {
        // Another holder of a shared list may be making a member just now.
        std::lock_guard hold(members_lock_);
        as_received = received_tbs_.size && !(t.m_issuer && t.m_issuer->modified()) &&
                      !(t.m_thisUpdate && t.m_thisUpdate->changed()) &&
                      !(t.m_nextUpdate && t.m_nextUpdate->changed());
    }
    // This comes last and only if the bytes still qualify, because it may decode and encode the
    // whole list.
    as_received = as_received && !handed_out_changed();
    auto signed_bytes = [&](Buffer& tbs) -> std::uint32_t {
        if (!as_received) return encode_der(m_tobesigned, tbs);
        tbs = received_tbs_;
        return 0;
    };
    // Found good before in this verification: the same list as received,
    // signature and issuer.
    Buffer issuer_der, signature;
    // The memo is used only for a list as received. If the issuer cannot be encoded or the
    // signature cannot be read here, that is no error in itself: the memo is left out and the full
    // check below decides.
    const bool memo = as_received && signature_memo_active() && issuer->encode(issuer_der) == 0 &&
                      asn1_bitstring_get_value(m_encrypted, &signature) == 0;
    if (memo && signature_known_good(received_tbs_.span(), signature.span(), issuer_der.span())) return 0;
    const std::uint32_t rc =
        x509obj_detail::verify_over(key.get(), m_algorithm, &m_tobesigned.m_sign_alg, m_encrypted, signed_bytes);
    // Only successes are remembered, so a failed signature is checked in full each time.
    if (rc == 0 && memo) remember_good_signature(received_tbs_.span(), signature.span(), issuer_der.span());
    return rc;
}

bool CCertCRL::handed_out_changed() {
    // With nothing handed out there is nothing to compare, which spares the usual case the work
    // below.
    if (!handed_out_) return false;
    // The extension list or an entry went out and may have been changed
    // through it: the list as received, encoded here, against the list now.
    CertificateListToBeSigned received;
    Asn1BerStream s(received_tbs_);
    Buffer before, now;
    // Both sides go through the same encoder, so a sender's unusual encoding does not count as a
    // change, only a difference in content does. If any step fails the list counts as changed, and
    // verification falls back to its encoding.
    if (received.decode(s) || encode_der(received, before) || encode_der(m_tobesigned, now)) return true;
    return !same_bytes(view(before), view(now));
}

std::uint32_t CCertCRL::is_same(ICertCRL* other, int* same) {
    if (!other) return 0;
    Ref<ICertName> mine, theirs;
    if (std::uint32_t rc = get_issuer(mine.put())) return rc;
    if (std::uint32_t rc = other->get_issuer(theirs.put())) return rc;
    int equal = 0;
    if (std::uint32_t rc = mine->is_equal(theirs.get(), &equal)) return rc;
    // Lists of different issuers are never the same, whatever their numbers, since each issuer
    // counts its own.
    if (!equal) {
        *same = 0;
        return 0;
    }
    std::uint32_t a = 0, b = 0;
    // Any failure to get a number counts as having none, including a v1 list. Only when both lists
    // lack one are the full encodings compared.
    const bool has_a = get_crl_number(&a) == 0;
    const bool has_b = other->get_crl_number(&b) == 0;
    if (!has_a && !has_b) {
        Buffer ea, eb;
        if (std::uint32_t rc = encode(ea)) return rc;
        if (std::uint32_t rc = other->encode(eb)) return rc;
        *same = same_bytes(view(ea), view(eb)) ? 1 : 0;
        return 0;
    }
    if (has_a != has_b || a != b) {
        *same = 0;
        return 0;
    }
    // A full list and a delta list may carry the same number: two lists numbered 7 are the same
    // only if both are deltas or neither is.
    int da = 0, db = 0;
    if (std::uint32_t rc = is_delta(&da)) return rc;
    if (std::uint32_t rc = other->is_delta(&db)) return rc;
    *same = da == db ? 1 : 0;
    return 0;
}

std::uint32_t CCertCRL::get_crl_number(std::uint32_t* number) {
    Ref<ICertExtensionList> list;
    // A v1 list fails here with the error of own_extensions, while a v2 list without a readable
    // extension gives 102.
    if (std::uint32_t rc = own_extensions(list.put())) return rc;
    Ref<ICertExtension> ext;
    Buffer oid;
    if (oid.assign(oidCeCRLNumber.data, oidCeCRLNumber.size)) return x509_detail::no_memory();
    if (list->find_extension(oid, ext.put()) || !ext)
        return VeskReportError(102, "CRL Number extension not present in CRL");
    CRLNumber value;
    if (extension_value(ext.get(), value))
        return VeskChainError(102, "CRL Number extension not present in CRL");
    if (std::uint32_t rc = value.get_ulong(number)) return rc;
    return 0;
}

std::uint32_t CCertCRL::set_crl_number(std::uint32_t number) {
    if (std::uint32_t rc = check_changeable()) return rc;
    std::uint32_t v = 0;
    // This catches a version written out as 0. A list with no version field passes this test and
    // is refused by own_extensions below.
    if (m_tobesigned.m_version.present() && m_tobesigned.m_version.get_ulong(&v) == 0 && v == 0)
        return VeskReportError(E_DATA_ERROR, "Attempt to set extension to v1 CRL");
    Ref<ICertExtensionList> list;
    if (std::uint32_t rc = own_extensions(list.put())) return rc;
    Buffer oid;
    if (oid.assign(oidCeCRLNumber.data, oidCeCRLNumber.size)) return x509_detail::no_memory();
    Ref<ICertExtension> ext;
    // An extension already present is kept and given a new value, so setting the number twice does
    // not add a second one.
    if (list->find_extension(oid, ext.put()) || !ext) {
        // cRLNumber is a non-critical extension (RFC 5280 5.2.3).
        IBase* at_end = nullptr;
        if (std::uint32_t rc = list->add_extension(&at_end, oid, 0, ext.put())) return rc;
    }
    CRLNumber value;
    value.set_ulong(number);
    Buffer der;
    if (std::uint32_t rc = encode_der(value, der)) return rc;
    if (std::uint32_t rc = ext->set_der(der)) return rc;
    received_tbs_.clear();
    return 0;
}

std::uint32_t CCertCRL::is_delta(int* delta) {
    *delta = 0;
    std::uint32_t v = 0;
    // A list that is not v2, has no extensions or lacks the indicator is simply not a delta, with
    // return code 0. Only an indicator that is present but cannot be decoded gives an error, and
    // delta stays 0 then.
    if (!m_tobesigned.m_version.present() || m_tobesigned.m_version.get_ulong(&v) || v != 1) return 0;
    if (!m_tobesigned.m_extensions) return 0;
    Ref<ICertExtension> ext;
    if (m_tobesigned.m_extensions->find_extension(oidCeDeltaCRLIndicator, ext.put()) || !ext) return 0;
    DeltaCRLIndicator value;
    if (std::uint32_t rc = extension_value(ext.get(), value)) return rc;
    *delta = 1;
    return 0;
}

std::uint32_t CCertCRL::encode(Buffer& out) {
    Asn1BerStream s;
    std::uint64_t n = 0;
    // The encoding is made from the members as they now stand; the bytes kept from decode serve
    // verification only.
    if (std::uint32_t rc = CertificateList::encode(s, &n, 0)) return rc;
    return s.to_buffer(&out);
}

std::uint32_t CCertCRL::decode(const Buffer& der) {
    if (std::uint32_t rc = check_changeable()) return rc;
    Asn1BerStream s(der);
    const std::uint32_t decoded = CertificateList::decode(s);
    {
        std::lock_guard hold(index_lock_);
        // The index is marked stale before the result is looked at, because even a failed decode
        // may have replaced some of the entries it points into.
        index_valid_ = false; // built by the first lookup
    }
    // A list left half decoded has no received bytes to verify against.
    if (decoded) {
        received_tbs_.clear();
        return decoded;
    }
    // Keep the signed part as it came, so verification never depends on
    // re-encoding it exactly.
    SignedBlob blob;
    // The first stream has been read already, so the second pass over the same bytes needs a new
    // one.
    Asn1BerStream again(der);
    received_tbs_.clear();
    // Failing to split off the signed part does not fail the decode. The list then has no received
    // bytes, since they were cleared just above, and is verified over its encoding.
    if (blob.decode(again) == 0) {
        if (std::uint32_t rc = blob.m_tobesigned.get_buffer(&received_tbs_)) return rc;
    }
    return 0;
}

} // namespace vesk

extern "C" std::uint32_t VeskLoadCrl(const vesk::Buffer* der, vesk::ICertCRL** out) {
    // The function that makes an empty CCertCRL is passed along, so the shared loader can create
    // the object before decoding into it.
    return vesk::x509obj_detail::load_object(der, out, vesk::asn1_new<vesk::CCertCRL>);
}
