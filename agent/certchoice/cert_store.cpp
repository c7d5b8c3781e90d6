#include "agent/certchoice/cert_store.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <memory>

#include "agent/net/text_helpers.h"
#include "core/cert/x509obj/certificate.h"
#include "core/chain/chain_helpers.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"

namespace vesk::agent::certchoice {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr decode_cert(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
    if (x && p != der.data() + der.size()) x.reset();
    return x;
}

std::vector<std::uint8_t> name_der(const X509_NAME* name) {
    unsigned char* out = nullptr;
    int n = i2d_X509_NAME(name, &out);
    if (n <= 0) return {};
    std::vector<std::uint8_t> der(out, out + n);
    OPENSSL_free(out);
    return der;
}

std::string utf8(const std::u16string& s) { return vyx::WideToUtf8(s).value_or(""); }

bool is_separator(char16_t c) { return c == u'+' || c == u',' || c == u';' || c == u'='; }

const char* key_of(int nid) {
    switch (nid) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_countryName: return "C";
    case NID_stateOrProvinceName: return "S";
    case NID_streetAddress: return "STREET";
    case NID_title: return "T";
    case NID_givenName: return "G";
    case NID_initials: return "I";
    case NID_surname: return "SN";
    case NID_domainComponent: return "DC";
    case NID_pkcs9_emailAddress: return "E";
    case NID_serialNumber: return "SERIALNUMBER";
    case NID_postalCode: return "PostalCode";
    default: return nullptr;
    }
}

std::u16string value_text(const ASN1_STRING* value) {
    unsigned char* text = nullptr;
    int n = ASN1_STRING_to_UTF8(&text, value);
    if (n >= 0) {
        auto wide = vyx::Utf8ToWide(std::string_view(reinterpret_cast<char*>(text), std::size_t(n)));
        OPENSSL_free(text);
        if (wide) return *wide;
    }
    const std::string hex =
        "#" + net::BytesToHexString(ASN1_STRING_get0_data(value), std::uint32_t(ASN1_STRING_length(value)));
    return std::u16string(hex.begin(), hex.end());
}

std::u16string quoted(std::u16string v) {
    bool quote = v.empty() || v.front() == u' ' || v.back() == u' ' ||
                 v.find_first_of(u",+=\"<>#;\r\n") != std::u16string::npos;
    if (!quote) return v;
    std::u16string out = u"\"";
    for (char16_t c : v) {
        if (c == u'"') out.push_back(u'"');
        out.push_back(c);
    }
    out.push_back(u'"');
    return out;
}

bool equal_ignoring_case(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(wint_t(a[i])) != std::towlower(wint_t(b[i]))) return false;
    return true;
}

// NotAfter in local time as "YYYY-MM-DD "; "" when it cannot be converted.
std::u16string expiry_prefix(const std::vector<std::uint8_t>& cert_der) {
    X509Ptr x = decode_cert(cert_der);
    std::tm utc{};
    if (!x || ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &utc) != 1) return u"";
    std::time_t t = timegm(&utc);
    std::tm local{};
    if (!localtime_r(&t, &local)) return u"";
    char text[32];
    std::snprintf(text, sizeof text, "%.4d-%.2d-%.2d ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return std::u16string(text, text + std::strlen(text));
}

} // namespace

void NormalizeName(std::u16string& name) {
    std::size_t begin = name.find_first_not_of(u' ');
    if (begin == std::u16string::npos) {
        name.clear();
        return;
    }
    std::size_t end = name.find_last_not_of(u' ') + 1;
    const std::u16string in = name.substr(begin, end - begin);
    std::u16string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        if (c == u' ' && ((i > 0 && is_separator(in[i - 1])) ||
                          (i + 1 < in.size() && (in[i + 1] == u' ' || is_separator(in[i + 1])))))
            continue;
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        out.push_back(c);
    }
    name = std::move(out);
}

bool CheckNameFilter(const std::u16string& name, const std::u16string& filter) {
    for (std::size_t pos = 0; pos < filter.size();) {
        std::size_t end = filter.find(u';', pos);
        if (end == std::u16string::npos) end = filter.size();
        if (end == pos) return true; // an empty alternative before the end
        bool all = true;
        for (std::size_t p = pos; p <= end && all;) {
            std::size_t q = filter.find(u',', p);
            if (q == std::u16string::npos || q > end) q = end;
            const std::u16string part = filter.substr(p, q - p);
            VESK_TRACE(TRC_VERBOSE, "CheckNameFilter:: FILTER NAME: \n%s, \n%s\n\n", utf8(name).c_str(),
                       utf8(part).c_str());
            if (!part.empty() && name.find(part) == std::u16string::npos) all = false;
            p = q + 1;
        }
        if (all) return true;
        pos = end + 1;
    }
    return false;
}

std::u16string NameToStr(const std::vector<std::uint8_t>& der, std::uint32_t type) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509_NAME, NameFree> name(d2i_X509_NAME(nullptr, &p, long(der.size())));
    if (!name) return u"";
    const bool x500 = (type & 0xFF) == CERT_X500_NAME_STR;
    const bool reverse = (type & CERT_NAME_STR_REVERSE_FLAG) != 0;
    // The entries grouped by RDN, in encoding order.
    std::vector<std::vector<std::u16string>> rdns;
    int last_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name.get()); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name.get(), i);
        if (X509_NAME_ENTRY_set(e) != last_set) {
            rdns.emplace_back();
            last_set = X509_NAME_ENTRY_set(e);
        }
        std::u16string ava;
        if (x500) {
            const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
            if (const char* key = key_of(OBJ_obj2nid(obj))) {
                ava.assign(key, key + std::strlen(key));
            } else {
                char oid[128] = {};
                OBJ_obj2txt(oid, sizeof oid, obj, 1);
                ava = u"OID.";
                ava.append(oid, oid + std::strlen(oid));
            }
            ava.push_back(u'=');
        }
        ava += quoted(value_text(X509_NAME_ENTRY_get_data(e)));
        rdns.back().push_back(std::move(ava));
    }
    if (reverse) std::reverse(rdns.begin(), rdns.end());
    std::u16string out;
    for (const auto& rdn : rdns) {
        if (!out.empty()) out += u", ";
        for (std::size_t k = 0; k < rdn.size(); ++k) {
            if (k) out += u" + ";
            out += rdn[k];
        }
    }
    VESK_TRACE(TRC_LOGIC, "%s: %s\n", "CCertStore::NameToStr", utf8(out).c_str());
    return out;
}

bool GetCommonName(const std::vector<std::uint8_t>& der, std::u16string& out) {
    const std::u16string text = NameToStr(der, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG);
    std::size_t at = text.find(u"cn=");
    if (at == std::u16string::npos) at = text.find(u"CN=");
    if (at == std::u16string::npos) {
        out.clear();
        return false;
    }
    at += 3;
    std::size_t end = text.find_first_of(u",+", at);
    if (end == std::u16string::npos) end = text.size();
    while (end > at && text[end - 1] == u' ') --end;
    out = text.substr(at, end - at);
    return true;
}

bool CertNames(const std::vector<std::uint8_t>& cert_der, std::vector<std::uint8_t>* issuer,
               std::vector<std::uint8_t>* subject) {
    X509Ptr x = decode_cert(cert_der);
    if (!x) return false;
    if (issuer) *issuer = name_der(X509_get_issuer_name(x.get()));
    if (subject) *subject = name_der(X509_get_subject_name(x.get()));
    return true;
}

bool IsSignCert(const std::vector<std::uint8_t>& cert_der) {
    X509Ptr x = decode_cert(cert_der);
    if (!x) return false;
    if (X509_get_ext_by_NID(x.get(), NID_key_usage, -1) < 0) return true;
    int critical = 0;
    auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_key_usage, &critical, nullptr));
    if (!bits) {
        VESK_TRACE(TRC_ERROR, "%s CryptDecodeObject KEY_USAGE: 0x%lx\n", "CCertStore::IsSignCert", 0x80092002ul);
        return false;
    }
    const bool sign = ASN1_STRING_length(bits) > 0 && (ASN1_STRING_get0_data(bits)[0] & 0x40) != 0;
    ASN1_BIT_STRING_free(bits);
    return sign;
}

CCertStore::CCertStore(const std::u16string& issuers, const std::u16string& subjects, bool authentication)
    : m_authentication(authentication) {
    Init(issuers, subjects);
}

CCertStore::~CCertStore() { Clear(); }

void CCertStore::Init(const std::u16string& issuers, const std::u16string& subjects) {
    VESK_TRACE(TRC_INFO, "%s issuers: %s, subjects: %s\n", "CCertStore::Init", utf8(issuers).c_str(),
               utf8(subjects).c_str());
    m_issuers = issuers;
    NormalizeName(m_issuers);
    m_subjects = subjects;
    NormalizeName(m_subjects);
}

void CCertStore::Clear() {
    m_chain.clear();
    m_hStore.close();
    m_certificates.clear();
    m_names.clear();
    m_selectedCert = nullptr;
}

void CCertStore::ListCertificates() {
    VESK_TRACE(TRC_LOGIC, "%s\n", "CCertStore::ListCertificates");
    Clear();
    std::vector<sysstore::StoredCertificate> all;
    std::uint32_t rc = m_hStore.open("MY");
    if (rc == 0) rc = m_hStore.enumerate(all);
    if (rc != 0) {
        VESK_TRACE(TRC_ERROR, "%s CertOpenSystemStore: 0x%lx\n", "CCertStore::ListCertificates", (unsigned long)rc);
        m_hStore.close();
        throw SignerError{1};
    }
    for (auto& c : all) {
        X509Ptr x = decode_cert(c.der);
        if (!x) continue;
        // Expired: NotAfter before now (NotBefore is not looked at).
        if (X509_cmp_current_time(X509_get0_notAfter(x.get())) <= 0) continue;
        if (IsSignCert(c.der) == m_authentication) continue;
        if (!c.properties.key_provider) continue;
        auto matches = [](const X509_NAME* name, const std::u16string& filter) {
            std::u16string text = NameToStr(name_der(name), CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG);
            NormalizeName(text);
            return CheckNameFilter(text, filter);
        };
        if (!m_issuers.empty() && !matches(X509_get_issuer_name(x.get()), m_issuers)) continue;
        if (!m_subjects.empty() && !matches(X509_get_subject_name(x.get()), m_subjects)) continue;
        m_certificates.push_back(std::move(c));
    }
    build_names();
}

bool CCertStore::GetCertificateChain() {
    if (!m_selectedCert) return false;
    Buffer der;
    Ref<ICertCertificate> cert;
    std::uint32_t rc = der.assign(m_selectedCert->der.data(), m_selectedCert->der.size());
    if (rc == 0) rc = VeskLoadCertificate(&der, cert.put());
    CertificateList chain;
    if (rc == 0) rc = VeskBuildCertificateChain(cert.get(), InfoAttrList{}, chain);
    // A chain cut short (no root found) still goes into the signature.
    if (chain.empty()) {
        VESK_TRACE(TRC_ERROR, "%s CertGetCertificateChain: 0x%lx\n", "CCertStore::GetCertificateChain",
                   (unsigned long)rc);
        return false;
    }
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& element : chain) {
        Buffer b;
        if (!element || element->encode(b) != 0) return false;
        out.emplace_back(b.data, b.data + b.size);
    }
    std::vector<std::uint8_t> issuer, subject;
    if (CertNames(out.back(), &issuer, &subject) && issuer == subject) out.pop_back();
    for (auto& e : out) m_chain.push_back(std::move(e));
    return true;
}

void CCertStore::build_names() {
    m_names.clear();
    std::vector<std::vector<std::uint8_t>> subjects;
    for (const auto& c : m_certificates) {
        X509Ptr x = decode_cert(c.der);
        subjects.push_back(x ? name_der(X509_get_subject_name(x.get())) : std::vector<std::uint8_t>{});
        std::u16string name;
        if (!GetCommonName(subjects.back(), name))
            name = NameToStr(subjects.back(), CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG);
        m_names.push_back(std::move(name));
    }
    // From the end towards the start; the names of a colliding group go to
    // the simple name, then the expiry date, then the position, which is
    // unique, so the pass stops there.
    std::size_t last = m_names.empty() ? 0 : m_names.size() - 1;
    int level = 0;
    while (last >= 1) {
        std::size_t j = 0;
        while (j < last && !equal_ignoring_case(m_names[j], m_names[last])) ++j;
        if (j == last || level >= 3) {
            level = 0;
            --last;
            continue;
        }
        ++level;
        const std::u16string name = m_names[last];
        for (std::size_t i = j; i <= last; ++i) {
            if (!equal_ignoring_case(m_names[i], name)) continue;
            if (level == 1) {
                m_names[i] = NameToStr(subjects[i], CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG);
            } else if (level == 2) {
                m_names[i] = expiry_prefix(m_certificates[i].der) + m_names[i];
            } else {
                const std::string pos = std::to_string(i + 1) + " ";
                m_names[i] = std::u16string(pos.begin(), pos.end()) + m_names[i];
            }
        }
    }
}

} // namespace vesk::agent::certchoice
