#include "core/cert/ext/ext_policy.h"

#include <strings.h>

#include <cstdlib>
#include <memory>

namespace vesk {

namespace {

struct Purpose {
    const char* oid;
    const char* name;
    const char* description;
};

constexpr Purpose kPurposes[] = {
    {"1.3.6.1.4.1.311.2.1.21", "msCodeInd", "Microsoft Individual Code Signing"},
    {"1.3.6.1.4.1.311.2.1.22", "msCodeCom", "Microsoft Commercial Code Signing"},
    {"1.3.6.1.4.1.311.10.3.1", "msCTLSign", "Microsoft Trust List Signing"},
    {"1.3.6.1.4.1.311.10.3.3", "msSGC", "Microsoft Server Gated Crypto"},
    {"1.3.6.1.4.1.311.10.3.4", "msEFS", "Microsoft Encrypted File System"},
    {"1.3.6.1.4.1.311.10.3.12", "msDocumentSigning", "Microsoft Document Signing"},
    {"1.3.6.1.5.5.7.3.1", "serverAuth", "TLS Web Server Authentication"},
    {"1.3.6.1.5.5.7.3.2", "clientAuth", "TLS Web Client Authentication"},
    {"1.3.6.1.5.5.7.3.3", "codeSigning", "Code Signing"},
    {"1.3.6.1.5.5.7.3.4", "emailProtection", "E-mail Protection"},
    {"1.3.6.1.5.5.7.3.5", "ipsecEndSystem", "IPSec End System"},
    {"1.3.6.1.5.5.7.3.6", "ipsecTunnel", "IPSec Tunnel"},
    {"1.3.6.1.5.5.7.3.7", "ipsecUser", "IPSec User"},
    {"1.3.6.1.5.5.7.3.8", "timeStamping", "Time Stamping"},
    {"1.3.6.1.5.5.7.3.9", "OCSPSigning", "OCSP Signing"},
    {"1.3.6.1.5.5.7.3.10", "DVCS", "dvcs"},
    {"2.16.840.1.113730.4.1", "nsSGC", "Netscape Server Gated Crypto"},
    {"2.23.133.8.3", "tcgKpAikCertificate", "TCG Attestation Identity Key Credential"},
};

struct Releaser {
    void operator()(IAsn1Type* p) const noexcept { p->release(); }
};
template <class O>
using Held = std::unique_ptr<O, Releaser>;

std::span<const std::uint8_t> span_of(const Buffer& b) { return {b.data, static_cast<std::size_t>(b.size)}; }

} // namespace

std::string DisplayText::text() const {
    std::string t;
    switch (selection()) {
    case 22: (void)m_ia5String.get_text_utf8(&t); break;
    case 26: (void)m_visibleString.get_text_utf8(&t); break;
    case 30: t = latin1_to_utf8(m_bmpString.contents()); break;
    case 12: t = m_utf8String.get_string(); break;
    default: break;
    }
    return t;
}

// --- qualifiers --------------------------------------------------------------

CCertQualifier* CCertQualifier::make(const ObjectIdentifierConst& id) {
    auto* q = new (std::nothrow) CCertQualifier;
    if (!q) return nullptr;
    if (q->id_.assign(id.data, id.size)) {
        q->release();
        return nullptr;
    }
    if (id == oidQtCps) {
        q->kind_ = Kind::Cps;
        (void)q->select(22);
    } else if (id == oidQtUnotice) {
        q->kind_ = Kind::Notice;
        (void)q->select(16);
        q->m_userNotice.m_noticeRef.set_absent();
    }
    return q;
}

IAsn1Type* PolicyQualifier::create(const ObjectIdentifierConst& oid) {
    CCertQualifier* q = CCertQualifier::make(oid);
    return q ? static_cast<IAsn1Type*>(q) : nullptr;
}

// A qualifier of an identifier we do not know is kept whole, so that a
// certificate carrying one still decodes and encodes unchanged.
std::uint32_t CCertQualifier::decode(Asn1Stream& s) {
    if (kind_ == Kind::Opaque) return opaque_.decode(s);
    return Qualifier::decode(s);
}

std::uint32_t CCertQualifier::encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) {
    if (kind_ == Kind::Opaque) return opaque_.encode(s, length, omit);
    return Qualifier::encode(s, length, omit);
}

std::uint32_t CCertQualifier::text(std::string* out) const {
    std::string t = "=";
    if (kind_ == Kind::Cps) {
        std::string uri;
        if (std::uint32_t rc = m_cPSuri.get_text_utf8(&uri)) return rc;
        t += uri;
    } else if (kind_ == Kind::Notice) {
        const UserNotice& n = m_userNotice;
        if (n.m_noticeRef.present()) {
            t += n.m_noticeRef.m_organization.text();
            const auto& numbers = n.m_noticeRef.m_noticeNumbers;
            if (numbers.present() || !numbers.empty()) {
                t += ':';
                for (std::size_t i = 0; i < numbers.size(); ++i) {
                    std::int64_t v = 0;
                    if (std::uint32_t rc = numbers[i].get_long(&v)) return rc;
                    if (i) t += ',';
                    t += std::to_string(v);
                }
            }
        }
        if (n.m_explicitText.present()) t += "/" + n.m_explicitText.text();
    }
    *out = std::move(t);
    return 0;
}

std::uint32_t CCertQualifier::to_string(char** out) {
    std::string t;
    if (std::uint32_t rc = text(&t)) return rc;
    return x509_detail::out_string(t, out);
}

// CPS: the URI. User notice: "[organization[:n,n...]][/explicit text]".
std::uint32_t CCertQualifier::from_string(const char* text) {
    const std::string all = text ? text : "";
    if (kind_ == Kind::Cps) return m_cPSuri.set_cstr(all.c_str());
    if (kind_ != Kind::Notice) return 0;
    UserNotice& n = m_userNotice;
    const std::size_t slash = all.find('/');
    std::string ref = all.substr(0, slash), piece;
    if (!ref.empty()) {
        n.m_noticeRef.set_present();
        if (next_token(ref, ":", &piece))
            if (std::uint32_t rc = n.m_noticeRef.m_organization.choose(&DisplayText::m_utf8String).set_cstr(piece.c_str()))
                return rc;
        while (next_token(ref, ",", &piece)) {
            auto* number = n.m_noticeRef.m_noticeNumbers.append();
            if (!number) return x509_detail::no_memory();
            number->set_ulong(static_cast<std::uint32_t>(std::atoi(piece.c_str())));
        }
    }
    if (slash != std::string::npos)
        return n.m_explicitText.choose(&DisplayText::m_utf8String).set_cstr(all.substr(slash + 1).c_str());
    return 0;
}

// --- certificate policies ------------------------------------------------------

std::uint32_t CCertExtCertificatePolicies::to_string(char** out) {
    std::string t;
    for (std::size_t i = 0; i < value().size(); ++i) {
        PolicyInformation& p = value()[i];
        if (i) t += '\n';
        t += p.m_policyIdentifier.to_string();
        if (!p.m_policyQualifiers.present() && p.m_policyQualifiers.empty()) continue;
        for (std::size_t j = 0; j < p.m_policyQualifiers.size(); ++j) {
            PolicyQualifierInfo& q = p.m_policyQualifiers[j];
            t += ' ';
            if (q.m_policyQualifierId.equals(oidQtCps)) t += "CPS";
            else if (q.m_policyQualifierId.equals(oidQtUnotice)) t += "UserNotice";
            else t += q.m_policyQualifierId.to_string();
            if (!q.m_qualifier.present()) continue;
            Ref<ICertPolicyQualifier> qual;
            if (q.m_qualifier.get()->query_interface(ICertPolicyQualifier::iid, qual.put_void())) continue;
            char* text = nullptr;
            if (std::uint32_t rc = qual->to_string(&text)) return rc;
            t += "=" + take_string(text);
        }
    }
    return x509_detail::out_string(t, out);
}

// "<policy oid> [CPS=<uri>] [UserNotice=<notice>] [<oid>]" per line; appends.
std::uint32_t CCertExtCertificatePolicies::from_string(const char* text) {
    std::string rest = text ? text : "", line;
    while (next_token(rest, "\n", &line)) {
        Held<CertificatePolicies::element_type> policy(asn1_new<CertificatePolicies::element_type>());
        if (!policy) return x509_detail::no_memory();
        std::string first, token;
        if (!next_token(line, " ", &first)) return ext_bad_data();
        if (std::uint32_t rc = policy->m_policyIdentifier.set_dotted(first.c_str())) return rc;
        while (next_token(line, " ", &token)) {
            std::string label, arg;
            (void)next_token(token, "=", &label);
            const bool has_value = next_token(token, "=", &arg);
            auto* info = policy->m_policyQualifiers.append();
            if (!info) return x509_detail::no_memory();
            if (!has_value) {
                if (std::uint32_t rc = info->m_policyQualifierId.set_dotted(label.c_str())) return rc;
                continue;
            }
            if (label == "CPS") {
                if (std::uint32_t rc = info->m_policyQualifierId.set(oidQtCps)) return rc;
            } else if (label == "UserNotice") {
                if (std::uint32_t rc = info->m_policyQualifierId.set(oidQtUnotice)) return rc;
            } else if (std::uint32_t rc = info->m_policyQualifierId.set_dotted(label.c_str())) {
                return rc;
            }
            const ObjectIdentifierConst id = info->m_policyQualifierId.value();
            if (!(id == oidQtCps) && !(id == oidQtUnotice)) return ext_bad_data();
            CCertQualifier* q = CCertQualifier::make(id);
            if (!q) return x509_detail::no_memory();
            info->m_qualifier.set(static_cast<IAsn1Type*>(q));
            q->release();
            if (std::uint32_t rc = q->from_string(arg.c_str())) return rc;
        }
        if (std::uint32_t rc = value().push_back(policy.get())) return rc;
    }
    return 0;
}

std::uint32_t CCertExtCertificatePolicies::get_value(ISComAny** out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyPolicies, &a)) return rc;
    if (std::uint32_t rc = a->write_u32(static_cast<std::uint32_t>(value().size()))) return rc;
    for (std::size_t i = 0; i < value().size(); ++i) {
        PolicyInformation& p = value()[i];
        if (std::uint32_t rc = any_write_buffer(a.get(), p.m_policyIdentifier.contents())) return rc;
        if (std::uint32_t rc = a->write_u32(static_cast<std::uint32_t>(p.m_policyQualifiers.size()))) return rc;
        for (std::size_t j = 0; j < p.m_policyQualifiers.size(); ++j) {
            PolicyQualifierInfo& q = p.m_policyQualifiers[j];
            Buffer der;
            if (q.m_qualifier.present())
                if (std::uint32_t rc = ext_detail::value_der(*q.m_qualifier.get(), der)) return rc;
            if (std::uint32_t rc = any_write_buffer(a.get(), q.m_policyQualifierId.contents())) return rc;
            if (std::uint32_t rc = any_write_buffer(a.get(), span_of(der))) return rc;
        }
    }
    return any_hand_out(a, out);
}

// --- policy mappings -----------------------------------------------------------

std::uint32_t CCertExtPolicyMappings::to_string(char** out) {
    std::string t;
    for (std::size_t i = 0; i < value().size(); ++i) {
        if (i) t += '\n';
        t += value()[i].m_issuerDomainPolicy.to_string() + "=" + value()[i].m_subjectDomainPolicy.to_string();
    }
    return x509_detail::out_string(t, out);
}
std::uint32_t CCertExtPolicyMappings::from_string(const char*) { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }

std::uint32_t CCertExtPolicyMappings::get_value(ISComAny** out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyPolicyMappings, &a)) return rc;
    if (std::uint32_t rc = a->write_u32(static_cast<std::uint32_t>(value().size()))) return rc;
    for (std::size_t i = 0; i < value().size(); ++i) {
        if (std::uint32_t rc = any_write_buffer(a.get(), value()[i].m_issuerDomainPolicy.contents())) return rc;
        if (std::uint32_t rc = any_write_buffer(a.get(), value()[i].m_subjectDomainPolicy.contents())) return rc;
    }
    return any_hand_out(a, out);
}

std::uint32_t CCertExtPolicyMappings::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyPolicyMappings)) return rc;
    std::uint32_t n = 0;
    if (in->read_u32(&n)) return ext_bad_data();
    std::vector<std::pair<Buffer, Buffer>> pairs;
    for (std::uint32_t i = 0; i < n; ++i) {
        Buffer a, b;
        if (any_read_buffer_copy(in, &a) || any_read_buffer_copy(in, &b)) return ext_bad_data();
        pairs.emplace_back(std::move(a), std::move(b));
    }
    value().clear();
    value().set_present();
    for (const auto& [issuer, subject] : pairs) {
        auto* m = value().append();
        if (!m) return x509_detail::no_memory();
        if (std::uint32_t rc = m->m_issuerDomainPolicy.set_contents(issuer.data, issuer.size)) return rc;
        if (std::uint32_t rc = m->m_subjectDomainPolicy.set_contents(subject.data, subject.size)) return rc;
    }
    return 0;
}

// --- extended key usage ----------------------------------------------------------

std::uint32_t CCertExtExtKeyUsage::to_string(char** out) {
    std::string t;
    for (std::size_t i = 0; i < value().size(); ++i) {
        std::string dotted = value()[i].to_string();
        for (const Purpose& p : kPurposes)
            if (dotted == p.oid) {
                dotted = p.description;
                break;
            }
        if (i) t += ',';
        t += dotted;
    }
    return x509_detail::out_string(t, out);
}

// Comma-separated short names, descriptions (any case) or dotted OIDs; appends.
std::uint32_t CCertExtExtKeyUsage::from_string(const char* text) {
    std::string rest = text ? text : "", piece;
    while (next_token(rest, ",", &piece)) {
        std::string dotted = piece;
        for (const Purpose& p : kPurposes)
            if (strcasecmp(piece.c_str(), p.name) == 0 || strcasecmp(piece.c_str(), p.description) == 0) {
                dotted = p.oid;
                break;
            }
        std::uint8_t* block = nullptr;
        if (std::uint32_t rc = Asn1StringToOid(dotted.c_str(), &block)) return rc;
        auto* oid = value().append();
        if (!oid) {
            asn1_heap().release(block);
            return x509_detail::no_memory();
        }
        const std::uint32_t rc = oid->set_contents(asn1_block_contents(block), asn1_block_contents_length(block));
        asn1_heap().release(block);
        if (rc) return rc;
    }
    return 0;
}

std::uint32_t CCertExtExtKeyUsage::get_value(ISComAny** out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyKeyPurposes, &a)) return rc;
    if (std::uint32_t rc = a->write_u32(static_cast<std::uint32_t>(value().size()))) return rc;
    for (std::size_t i = 0; i < value().size(); ++i)
        if (std::uint32_t rc = any_write_buffer(a.get(), value()[i].contents())) return rc;
    return any_hand_out(a, out);
}

std::uint32_t CCertExtExtKeyUsage::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyKeyPurposes)) return rc;
    std::uint32_t n = 0;
    if (in->read_u32(&n)) return ext_bad_data();
    std::vector<Buffer> oids;
    for (std::uint32_t i = 0; i < n; ++i) {
        Buffer b;
        if (any_read_buffer_copy(in, &b)) return ext_bad_data();
        oids.push_back(std::move(b));
    }
    value().clear();
    value().set_present();
    for (const Buffer& b : oids) {
        auto* oid = value().append();
        if (!oid) return x509_detail::no_memory();
        if (std::uint32_t rc = oid->set_contents(b.data, b.size)) return rc;
    }
    return 0;
}

} // namespace vesk
