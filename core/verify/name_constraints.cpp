/*
 * Tests the names a certificate carries against the name constraints gathered from other
 * certificates, and parses those constraints out of the extension. Constraints and names are both
 * turned into Subtree values by the same conversion, so a single containment test serves every
 * form. Adding appends to the permitted and excluded lists that checking later reads, so the order
 * of calls matters: a certificate whose own constraints were added first would be tested against
 * them. The comparison count carries over from one check to the next, which ties a state object to
 * one path.
 */
#include "core/verify/name_constraints.h"

#include <algorithm>
#include <cctype>

#include "core/asn1/oid.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/ext_names.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/verify/extension_values.h"

namespace vesk {

namespace {

// The numbers of the GeneralName alternatives, compared directly with the type that
// to_cert_general_name reports.
constexpr std::uint32_t kRfc822 = 1, kDns = 2, kDirectory = 4, kUri = 6, kIp = 7;

// Callers pair this with to_subtree, which also returns true for forms outside these five, with
// nothing but the form filled in.
bool processed_form(std::uint32_t form) {
    return form == kRfc822 || form == kDns || form == kDirectory || form == kUri || form == kIp;
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can give.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The length test must come first: the sizes are unsigned, so the subtraction would wrap for a
    // tail longer than the string.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The match key of each RDN of a name, in encoding order: RDNs compare as
// names chain.
std::uint32_t rdns_of(ICertName* name, std::vector<std::string>* out) {
    out->clear();
    IBase* it = nullptr;
    for (;;) {
        Ref<ICertRDN> rdn;
        const std::uint32_t rc = name->next_rdn(&it, rdn.put());
        // Code 2 marks the end of the RDNs and is the one successful exit; a name without RDNs
        // leaves the list empty.
        if (rc == 2) return 0;
        std::string key;
        const std::uint32_t e = rc ? rc : rdn_match_key(rdn.get(), &key);
        if (e) {
            // Leaving in the middle of the enumeration, so the iterator it still holds is given
            // back here.
            if (it) it->release();
            return e;
        }
        out->push_back(std::move(key));
    }
}

// A host name in the preferred syntax as certificates carry it: labels of
// letters, digits, "-" and "_", none empty, at most 63 octets each and 253
// in all; with `wildcard` the first label may be "*".
bool dns_name_form(const std::string& name, bool wildcard) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const std::size_t dot = name.find('.', start);
        const std::size_t end = dot == std::string::npos ? name.size() : dot;
        const std::size_t n = end - start;
        // An empty label covers a leading dot, a trailing dot and two dots in a row:
        // "example.com." fails because its last label has length 0.
        if (n == 0 || n > 63) return false;
        // The asterisk passes just as the whole first label. "*.example.com" is accepted, while
        // "f*.example.com" goes through the character loop and fails there.
        if (!(first && wildcard && n == 1 && name[start] == '*'))
            for (std::size_t i = start; i < end; ++i) {
                const char c = name[i];
                const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                if (!letter && c != '-' && c != '_') return false;
            }
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// One local part, one "@" and one host.
bool mailbox_form(const std::string& mail) {
    const std::size_t at = mail.find('@');
    return at != std::string::npos && at > 0 && mail.find('@', at + 1) == std::string::npos &&
           dns_name_form(mail.substr(at + 1), false);
}

// Whether a constraint has the form RFC 5280 gives its kind: a dNSName is a
// host name (empty: every name), an rfc822Name a mailbox, a host or a
// domain written with a leading ".".
bool constraint_form(const NameConstraintsState::Subtree& tree) {
    switch (tree.form) {
    case kDns:
        return tree.text.empty() || dns_name_form(tree.text, false);
    case kRfc822:
        if (tree.text.find('@') != std::string::npos) return mailbox_form(tree.text);
        // The leading dot is removed before the host test, which would otherwise see an empty
        // first label. An empty text is not a form here, unlike for a dNSName: text[0] is then the
        // terminating null and dns_name_form refuses the empty string.
        return dns_name_form(tree.text[0] == '.' ? tree.text.substr(1) : tree.text, false);
    default:
        return true;
    }
}

// Whether a name to test has the form of its kind; one that has not fails
// against every constraint of the kind.
bool name_form(const NameConstraintsState::Subtree& name) {
    switch (name.form) {
    case kDns: return dns_name_form(name.text, true);
    case kRfc822: return mailbox_form(name.text);
    default: return true;
    }
}

// One general name as a subtree value or a name to test: false for a form
// that has no such value (x400Address, ediPartyName) or cannot be read.
bool to_subtree(const GeneralName& g, NameConstraintsState::Subtree* out, std::uint32_t* rc) {
    *rc = 0;
    CertGeneralName name;
    // A false result with *rc still 0 means the name has no usable value; a nonzero *rc is an
    // error that both callers return. Just the directory name branch below sets it.
    if (g.to_cert_general_name(&name) || !name.value) return false;
    out->form = name.type;
    std::uint32_t is = 0;
    if (name.type == kRfc822 || name.type == kDns || name.type == kUri) {
        // The value's type is confirmed before it is read, and a failed query, another type and a
        // failed read are all treated alike, as an unusable name.
        if (name.value->is_type(kAnyText, &is) || !is || any_read_text(name.value.get(), &out->text)) return false;
    } else if (name.type == kDirectory || name.type == kIp) {
        Buffer b;
        if (name.value->is_type(kAnyBytes, &is) || !is || any_read_buffer_copy(name.value.get(), &b)) return false;
        if (name.type == kIp) {
            out->bytes.assign(reinterpret_cast<const char*>(b.data), b.size);
        } else {
            Ref<ICertName> dn;
            if ((*rc = VeskLoadCertificateName(&b, dn.put())) || (*rc = rdns_of(dn.get(), &out->rdns))) return false;
        }
    }
    return true;
}

// The host of a URI's authority ("scheme://[userinfo@]host[:port]..."),
// empty when it has none.
std::string uri_host(const std::string& uri) {
    const std::size_t colon = uri.find(':');
    // Once "//" is found after the colon, the text is at least colon + 3 long, so the substr that
    // follows cannot throw.
    if (colon == std::string::npos || uri.compare(colon + 1, 2, "//") != 0) return {};
    std::string authority = uri.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    // A bracketed address contains colons, so it is cut at the bracket instead of the port colon:
    // "[::1]:443" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is
    // empty.
    if (!authority.empty() && authority[0] == '[') return lower(authority.substr(0, authority.find(']') + 1));
    return lower(authority.substr(0, authority.find(':')));
}

// A host name within a DNS subtree: the constraint itself or any name made by
// adding labels on its left.
bool dns_within(const std::string& name, const std::string& constraint) {
    const std::string n = lower(name), c = lower(constraint);
    if (c.empty()) return true;
    // The added dot keeps the match on a label boundary: "a.example.com" is within "example.com",
    // but "badexample.com" is not.
    return n == c || ends_with(n, "." + c);
}

// Reads the fields that belong to tree.form, so callers compare the two forms first.
bool within(const NameConstraintsState::Subtree& name, const NameConstraintsState::Subtree& tree) {
    switch (tree.form) {
    case kDirectory:
        // The constraint must be a leading run of the name's RDNs; one with no RDNs holds every
        // directory name. The size test guards std::equal, which reads as many elements of the
        // name as the constraint has.
        return tree.rdns.size() <= name.rdns.size() && std::equal(tree.rdns.begin(), tree.rdns.end(), name.rdns.begin());
    case kDns:
        return dns_within(name.text, tree.text);
    case kRfc822: {
        // A mailbox, all mailboxes of one host, or those of a domain (".");
        // both sides have one "@" at most (their forms were checked).
        const std::size_t at = name.text.find('@');
        if (at == std::string::npos) return false;
        const std::string host = lower(name.text.substr(at + 1));
        if (const std::size_t tat = tree.text.find('@'); tat != std::string::npos)
            return name.text.compare(0, at, tree.text, 0, tat) == 0 && host == lower(tree.text.substr(tat + 1));
        // The dot stays part of the tail: ".example.com" holds mailboxes at "a.example.com" but
        // not those at "example.com" itself.
        if (!tree.text.empty() && tree.text[0] == '.') return ends_with(host, lower(tree.text));
        return host == lower(tree.text);
    }
    case kUri: {
        const std::string host = uri_host(name.text);
        if (host.empty()) return false;
        if (!tree.text.empty() && tree.text[0] == '.') return ends_with(host, lower(tree.text));
        return host == lower(tree.text);
    }
    case kIp: {
        const std::size_t n = name.bytes.size();
        // The constraint is an address followed by a mask of equal length, 8 octets for IPv4 and
        // 32 for IPv6. An IPv4 name is therefore not within an IPv6 subtree, nor the reverse.
        if ((n != 4 && n != 16) || tree.bytes.size() != 2 * n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            const auto mask = static_cast<unsigned char>(tree.bytes[n + i]);
            if ((static_cast<unsigned char>(name.bytes[i]) & mask) != (static_cast<unsigned char>(tree.bytes[i]) & mask))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

// Directory names and addresses are kept as encoded keys and raw octets, so messages name their
// kind instead of printing them.
std::string describe(const NameConstraintsState::Subtree& name) {
    switch (name.form) {
    case kDirectory: return "the directory name";
    case kIp: return "an IP address";
    default: return "\"" + name.text + "\"";
    }
}

} // namespace

std::uint32_t NameConstraintsState::check(ICertCertificate* cert, ICertExtensionList* list) {
    // With nothing gathered, the certificate is not read at all, so an unreadable alternative name
    // extension causes no error here.
    if (permitted_.empty() && excluded_.empty()) return 0;
    std::vector<Subtree> names;

    Ref<ICertExtension> san;
    const bool has_san = list && find_extension(list, oidCeSubjectAltName, san) == 0;
    SubjectAltName value;
    if (has_san) {
        Buffer der;
        // An extension that is present but cannot be decoded ends the check; going on would leave
        // its names untested.
        if (san->get_der(der) || ext_detail::value_from_der(value, der))
            return VeskChainError(E_INTERNAL, "Failed to process subject alternative name extension");
    }
    // Each name the certificate carries (its alternative names, its subject
    // and, without them, its e-mail address) meets each subtree once at
    // most: the work is bounded per path, and judged before any name is read.
    std::uint64_t trees = excluded_.size();
    for (const auto& l : permitted_) trees += l.size();
    // With alternative names the factor is their number plus one for the subject; without them it
    // is 2, for the subject and its e-mail address. Nine alternative names against 20 subtrees
    // count as 200, even where the forms differ and no comparison takes place.
    const std::uint64_t work = (has_san ? std::uint64_t(value.size()) + 1 : 2) * trees;
    // comparisons_ grows just after this test has passed, so it stays at or below the bound and
    // the unsigned subtraction cannot wrap.
    if (work > kMaxComparisons - comparisons_) {
        VESK_TRACE(TRC_INFO, "VESK: Name constraints would take more than %u name and subtree comparisons\n",
                   unsigned(kMaxComparisons));
        return VeskReportError(E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED,
                               "Name constraints would take more than %u name and subtree comparisons",
                               unsigned(kMaxComparisons));
    }
    comparisons_ += work;
    if (has_san) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            Subtree s;
            std::uint32_t rc = 0;
            // Names that are unusable or of an unprocessed form are left out and so meet no
            // constraint; a directory name that fails to load stops the check.
            if (to_subtree(value[i], &s, &rc) && processed_form(s.form)) names.push_back(std::move(s));
            else if (rc) return rc;
        }
    }
    {
        Ref<ICertName> subject;
        if (std::uint32_t rc = certificate_reader(cert)->get_subject(subject.put())) return rc;
        Subtree dn;
        dn.form = kDirectory;
        if (std::uint32_t rc = rdns_of(subject.get(), &dn.rdns)) return rc;
        // Without alternative names, the e-mail address of the subject name
        // stands for its rfc822Name.
        if (!has_san) {
            Buffer type, contents;
            Ref<ICertAVA> ava;
            std::uint16_t subtype = 0;
            // A failure at any step here means the subject offers no e-mail address, and the check
            // goes on without one.
            if (type.assign(oidEmailAddress.data, oidEmailAddress.size) == 0 &&
                subject->find_ava(type, ava.put()) == 0 && ava && ava->get_value(contents, &subtype) == 0) {
                Subtree mail;
                mail.form = kRfc822;
                mail.text.assign(reinterpret_cast<const char*>(contents.data), contents.size);
                names.push_back(std::move(mail));
            }
        }
        // An empty subject is not a name to test; otherwise a permitted directory subtree would
        // refuse a certificate identified by its alternative names alone.
        if (!dn.rdns.empty()) names.push_back(std::move(dn));
    }

    // Limits the form test below to kinds that some subtree constrains, so a malformed name of an
    // unconstrained kind does not fail the certificate.
    auto constrains = [&](std::uint32_t form) {
        for (const auto& list : permitted_)
            for (const Subtree& t : list)
                if (t.form == form) return true;
        for (const Subtree& t : excluded_)
            if (t.form == form) return true;
        return false;
    };
    for (const Subtree& name : names) {
        if (!name_form(name) && constrains(name.form))
            return VeskReportError(E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED,
                                   "%s does not have the form of its kind of name", describe(name).c_str());
        // Each list must admit the name by itself, which intersects the certificates' permissions.
        // If one permits "example.com" and another "a.example.com" and "b.test", then "x.b.test"
        // passes the second list and fails the first.
        for (const auto& trees : permitted_) {
            bool constrained = false, admitted = false;
            for (const Subtree& t : trees) {
                if (t.form != name.form) continue;
                constrained = true;
                if (within(name, t)) {
                    admitted = true;
                    break;
                }
            }
            // A list without a subtree of this form places no limit on the name.
            if (constrained && !admitted)
                return VeskReportError(E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED, "%s is outside the permitted subtrees",
                                       describe(name).c_str());
        }
        // Exclusions are tested even after every permitted list has admitted the name, so an
        // exclusion wins over a permission.
        for (const Subtree& t : excluded_)
            if (t.form == name.form && within(name, t))
                return VeskReportError(E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED, "%s is inside an excluded subtree",
                                       describe(name).c_str());
    }
    return 0;
}

std::uint32_t NameConstraintsState::add(ICertExtensionList* list, bool critical) {
    if (!list) return 0;
    Ref<ICertExtension> ext;
    // Any failure to find the extension is taken as the certificate having no constraints.
    if (find_extension(list, oidCeNameConstraints, ext)) return 0;
    Buffer der;
    NameConstraints value;
    if (ext->get_der(der) || ext_detail::value_from_der(value, der))
        return VeskChainError(E_INTERNAL, "Failed to process name constraints extension");

    auto gather = [&](const auto& subtrees, std::vector<Subtree>& out) -> std::uint32_t {
        for (std::size_t i = 0; i < subtrees.size(); ++i) {
            const GeneralSubtree& g = subtrees[i];
            std::int64_t minimum = 0;
            // An absent minimum counts as 0. One that is present but does not fit or cannot be
            // read becomes -1, which makes the subtree unusable below.
            if (g.m_minimum.present() && g.m_minimum.get_long(&minimum)) minimum = -1;
            Subtree s;
            std::uint32_t rc = 0;
            const bool usable = to_subtree(g.m_base, &s, &rc) && processed_form(s.form) && minimum == 0 &&
                                !g.m_maximum.present();
            // Read errors and, below, malformed constraints fail whether or not the extension is
            // critical; critical decides just the fate of unusable subtrees, and in a non-critical
            // extension those are dropped without a report.
            if (rc) return rc;
            if (usable && !constraint_form(s))
                return VeskReportError(E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED,
                                       "The name constraint %s does not have the form of its kind of name",
                                       describe(s).c_str());
            if (usable) {
                out.push_back(std::move(s));
            } else if (critical) {
                return VeskReportError(E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED, "%s",
                                       "a critical name constraint has a form that is not processed");
            }
        }
        return 0;
    };
    // Permitted subtrees are collected apart so that they form one list per certificate, as check
    // relies on. Excluded ones go straight into the shared list, because a hit in any of them is
    // enough.
    std::vector<Subtree> permitted;
    if (std::uint32_t rc = gather(value.m_permittedSubtrees, permitted)) return rc;
    if (std::uint32_t rc = gather(value.m_excludedSubtrees, excluded_)) return rc;
    // An empty list is not stored; it would limit nothing, and it would keep the early return in
    // check from being taken.
    if (!permitted.empty()) permitted_.push_back(std::move(permitted));
    return 0;
}

} // namespace vesk
