/*
 * Converts one X.509 GeneralName between three forms: the ASN.1 choice that is encoded, a
 * "Key=value" text and the CertGeneralName struct, which pairs a type number with a typed value.
 * GeneralName is the hub, so printing or comparing a struct first loads it into a GeneralName and
 * goes on from there. The any_ helpers in the middle fix how typed values are laid out, and the
 * other extension classes use them too. Reads must follow the order of the writes, as a typed
 * value is consumed field by field. Errors are nonzero codes passed up unchanged.
 */
#include "core/cert/ext/general_name.h"

#include <cctype>
#include <cstdio>

#include "core/cert/x509cert/name.h"
#include "core/runtime/base/errors.h"

namespace vesk {

namespace {

// Context tags: 0x80 plus the number of the alternative in GeneralName, so 134 is [6], the URI.
// Alternatives 3 and 5 have no constant here and end in not_supported.
constexpr std::uint32_t kTagOther = 128, kTagMail = 129, kTagDns = 130, kTagDir = 132, kTagUri = 134,
                        kTagIp = 135, kTagOid = 136;

std::uint32_t cant_parse() { return VeskReportError(E_DATA_ERROR, "%s", "Can't parse generalName"); }
std::uint32_t not_supported() { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }

// The text of the certificate name held as DER; an empty blob is an empty name.
std::uint32_t directory_text(std::span<const std::uint8_t> der, std::string* out) {
    Buffer b;
    if (b.assign(der.data(), der.size())) return x509_detail::no_memory();
    Ref<ICertName> name;
    if (std::uint32_t rc = VeskLoadCertificateName(&b, name.put())) return rc;
    char* t = nullptr;
    // The name allocates the text; take_string copies and frees it, so nothing is left for the
    // caller to release.
    if (std::uint32_t rc = name->to_string(&t)) return rc;
    *out = take_string(t);
    return 0;
}

// Identifier 0C, a minimal DER length and the bytes.
std::string utf8_element(const Buffer& bytes) {
    std::string e(1, '\x0C');
    const std::uint64_t n = bytes.size;
    if (n < 0x80) {
        e += static_cast<char>(n);
    } else {
        std::string len;
        // Inserting at the front puts the high byte first with no leading zero, as DER demands.
        // 300 bytes give the header 0C 82 01 2C: 0x80 | 2 length octets, then 0x012C.
        for (std::uint64_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
        e += static_cast<char>(0x80 | len.size());
        e += len;
    }
    e.append(reinterpret_cast<const char*>(bytes.data), static_cast<std::size_t>(n));
    return e;
}

// A template because the mail, DNS and URI members are separate string types that share
// get_text_utf8.
template <class S>
std::uint32_t write_text(ISComAny* any, const S& member) {
    std::string t;
    if (std::uint32_t rc = member.get_text_utf8(&t)) return rc;
    return any->write_string(t.c_str());
}

} // namespace

// Takes ownership of s: it is freed here and must not be used afterwards. Null gives an empty
// string.
std::string take_string(char* s) {
    std::string t = s ? s : "";
    VeskStringFree(s);
    return t;
}

// Keeps printable ASCII and turns other bytes into a backslash and two lower-case hex digits, so a
// line feed becomes \0a. Bytes of 0x80 and above are escaped one by one, which splits UTF-8
// characters into several escapes.
std::string escape_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b >= 0x20 && b <= 0x7E) {
            out += static_cast<char>(b);
        } else {
            // Room for the backslash, two digits and the terminator; a byte cannot need more than
            // two digits.
            char h[4];
            std::snprintf(h, sizeof h, "\\%02x", b);
            out += h;
        }
    }
    return out;
}

// Used after a token is cut off, so that "Other Name: UPN=" works as well as "Other Name:UPN=".
// The cast matters because isspace is undefined for negative char values.
void trim_leading_space(std::string& token) {
    std::size_t i = 0;
    while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i]))) ++i;
    token.erase(0, i);
}

// Turns \xx escapes into bytes and copies everything else. Only lower-case hex digits are known,
// which is what escape_bytes writes; \0A is refused. On an error out is not touched.
std::uint32_t unescape_text(const char* text, Buffer* out) {
    static const char* digits = "0123456789abcdef";
    std::string t = text ? text : "";
    std::string bytes;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\\') {
            bytes += t[i];
            continue;
        }
        // An escape needs two characters after the backslash. With "a\4" the backslash is at 1 and
        // the size is 3, so 1 + 2 >= 3 refuses it.
        if (i + 2 >= t.size()) return VeskReportError(E_DATA_ERROR, "%s", "");
        // strchr also finds the terminator when asked for a zero character, which would count as
        // digit 16; the test in front prevents that.
        const char* hi = t[i + 1] ? std::strchr(digits, t[i + 1]) : nullptr;
        const char* lo = t[i + 2] ? std::strchr(digits, t[i + 2]) : nullptr;
        if (!hi || !lo) return VeskReportError(E_DATA_ERROR, "%s", "");
        // \41 gives 4 * 16 + 1 = 65, the letter A. The step of 2 below and the loop's own
        // increment then pass the whole escape.
        bytes += static_cast<char>((hi - digits) * 16 + (lo - digits));
        i += 2;
    }
    if (out->assign(bytes.data(), bytes.size())) return x509_detail::no_memory();
    return 0;
}

// --- typed values ------------------------------------------------------------

std::uint32_t any_new(const IID& type, Ref<ISComAny>* out) {
    // Built in a local and moved out at the end, so out receives only a value whose type has been
    // set.
    Ref<ISComAny> a;
    if (std::uint32_t rc = sComCreateAny(a.put())) return rc;
    if (std::uint32_t rc = a->set_type(type)) return rc;
    *out = std::move(a);
    return 0;
}

// Layout: a 32-bit length, then the bytes. Empty input writes just the length 0, so no null data
// pointer is passed on.
std::uint32_t any_write_buffer(ISComAny* any, std::span<const std::uint8_t> bytes) {
    if (std::uint32_t rc = any->write_u32(static_cast<std::uint32_t>(bytes.size()))) return rc;
    return bytes.empty() ? 0 : any->write_bytes(bytes.data(), bytes.size());
}

std::uint32_t any_read_buffer_copy(ISComAny* any, Buffer* out) {
    std::uint32_t n = 0;
    if (std::uint32_t rc = any->read_u32(&n)) return rc;
    // Filled in a local first, so a failed read leaves the caller's buffer alone. A length of 0
    // succeeds with an empty buffer.
    Buffer b;
    if (b.resize(n)) return x509_detail::no_memory();
    if (n)
        if (std::uint32_t rc = any->read_bytes(b.data, n)) return rc;
    *out = std::move(b);
    return 0;
}

std::uint32_t any_read_text(ISComAny* any, std::string* out) {
    char* t = nullptr;
    if (std::uint32_t rc = any->read_string(&t)) return rc;
    *out = take_string(t);
    return 0;
}

std::uint32_t any_expect(ISComAny* value, const IID& type) {
    std::uint32_t is = 0;
    // Null, a failed type query and a different type all give the same error. The order of the
    // tests counts: value must be known to be non-null before it is asked for its type.
    if (!value || value->is_type(type, &is) || !is) return VeskReportError(E_DATA_ERROR, "%s", "");
    return 0;
}

// Layout: the count, then for each name its type number and its typed value as a nested object.
std::uint32_t any_write_general_names(ISComAny* any, const CertGeneralNames& names) {
    if (std::uint32_t rc = any->write_u32(static_cast<std::uint32_t>(names.size()))) return rc;
    for (const CertGeneralName& g : names) {
        if (std::uint32_t rc = any->write_u32(g.type)) return rc;
        if (std::uint32_t rc = any->write_object(g.value.get(), ISComAny::iid)) return rc;
    }
    return 0;
}

std::uint32_t any_read_general_names(ISComAny* any, CertGeneralNames* out) {
    std::uint32_t n = 0;
    if (std::uint32_t rc = any->read_u32(&n)) return rc;
    out->clear();
    // The list grows with each name read, so a large count alone allocates nothing. If a read
    // fails midway, out holds the names read up to then.
    for (std::uint32_t i = 0; i < n; ++i) {
        CertGeneralName g;
        if (std::uint32_t rc = any->read_u32(&g.type)) return rc;
        if (std::uint32_t rc = any->read_object(g.value.put_void(), ISComAny::iid)) return rc;
        out->push_back(std::move(g));
    }
    return 0;
}

std::uint32_t any_general_names(const CertGeneralNames& names, Ref<ISComAny>* out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyGeneralNames, &a)) return rc;
    if (std::uint32_t rc = any_write_general_names(a.get(), names)) return rc;
    *out = std::move(a);
    return 0;
}

// --- GeneralName -------------------------------------------------------------

std::uint32_t GeneralName::text(std::string* out) const {
    std::string t;
    switch (selection()) {
    case kTagMail:
        if (std::uint32_t rc = m_rfc822Name.get_text_utf8(&t)) return rc;
        *out = "Mail=" + t;
        return 0;
    case kTagDns:
        if (std::uint32_t rc = m_dNSName.get_text_utf8(&t)) return rc;
        *out = "Host=" + t;
        return 0;
    case kTagUri:
        if (std::uint32_t rc = m_uniformResourceIdentifier.get_text_utf8(&t)) return rc;
        *out = "URL=" + t;
        return 0;
    case kTagDir:
        if (std::uint32_t rc = directory_text(m_directoryName.bytes(), &t)) return rc;
        *out = "DN=\"" + t + "\"";
        return 0;
    case kTagIp: {
        auto a = m_iPAddress.contents();
        // Four octets are IPv4 and print as dotted decimals. Other lengths print as plain hex
        // without separators, so the 16 octets of an IPv6 address give 32 digits.
        if (a.size() == 4) {
            char ip[32];
            std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
            *out = std::string("IP=") + ip;
            return 0;
        }
        static const char* hex = "0123456789ABCDEF";
        *out = "IP=";
        // High half first: 0x2F prints as 2F.
        for (std::uint8_t b : a) {
            *out += hex[b >> 4];
            *out += hex[b & 15];
        }
        return 0;
    }
    case kTagOid:
        *out = "OID=" + m_registeredID.to_string();
        return 0;
    case kTagOther: {
        auto v = m_otherName.m_value.bytes();
        // Example: 0C 03 61 62 63 has size 5 = 3 + 2, so the two header bytes are skipped and
        // "abc" is printed. A length octet of 0x80 or more starts the long form, and then the
        // whole element is printed, header included.
        if (m_otherName.m_id.equals(oidNtPrincipalName)) {
            // The characters of a short UTF8String; anything else whole. Both
            // escaped, so that control bytes never reach a log line raw.
            if (v.size() >= 2 && v[0] == 0x0C && v[1] < 0x80 && v.size() == std::size_t(v[1]) + 2)
                *out = "Other Name:UPN=" + escape_bytes(v.subspan(2));
            else
                *out = "Other Name:UPN=" + escape_bytes(v);
            return 0;
        }
        *out = "Other Name:OID=" + m_otherName.m_id.to_string() + " Value=" + escape_bytes(v);
        return 0;
    }
    default:
        // Reached when nothing is selected, and for alternatives without a case above.
        return not_supported();
    }
}

std::uint32_t GeneralName::to_string(char** out) const {
    std::string t;
    if (std::uint32_t rc = text(&t)) return rc;
    return x509_detail::out_string(t, out);
}

std::uint32_t GeneralName::from_string(const char* text) {
    std::string rest = text ? text : "";
    std::string key;
    // Splitting at either sign lets one call handle "Mail=..." and "Other Name:UPN=...". Keys must
    // match exactly, case included. The alternative is chosen before its value is parsed, so a
    // later error can leave this object changed; treat it as unusable after a failure.
    if (!next_token(rest, "=:", &key)) return cant_parse();
    if (key == "Mail") return asn1_string_set_cstr(choose(&GeneralName::m_rfc822Name), rest.c_str());
    if (key == "Host") return asn1_string_set_cstr(choose(&GeneralName::m_dNSName), rest.c_str());
    if (key == "URL") return asn1_string_set_cstr(choose(&GeneralName::m_uniformResourceIdentifier), rest.c_str());
    if (key == "DN") {
        auto& dir = choose(&GeneralName::m_directoryName);
        Ref<ICertName> name;
        Buffer none;
        // An empty buffer loads an empty name, which then serves as the parser for the text.
        if (std::uint32_t rc = VeskLoadCertificateName(&none, name.put())) return rc;
        // The printer quotes the name; take its own output back.
        if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
        if (std::uint32_t rc = name->from_string(rest.c_str())) return rc;
        Buffer der;
        // The member holds the encoded name, so the parsed name has to be turned back into DER
        // first.
        if (std::uint32_t rc = name->encode(der)) return rc;
        return dir.set_buffer(der);
    }
    if (key == "OID") return choose(&GeneralName::m_registeredID).set_dotted(rest.c_str());
    if (key != "Other Name") return cant_parse();
    auto& other = choose(&GeneralName::m_otherName);
    std::string key2;
    if (!next_token(rest, "=", &key2)) return cant_parse();
    trim_leading_space(key2);
    if (key2 == "UPN") {
        std::string value;
        // The value runs to the end of the line, so it may contain blanks and further equals
        // signs.
        if (!next_token(rest, "\n", &value)) return cant_parse();
        if (std::uint32_t rc = other.m_id.set(oidNtPrincipalName)) return rc;
        Buffer bytes;
        if (std::uint32_t rc = unescape_text(value.c_str(), &bytes)) return rc;
        // Text that was printed without its header gets it back here: "ab" is stored as 0C 02 61
        // 62.
        const std::string e = utf8_element(bytes);
        return other.m_value.assign(reinterpret_cast<const std::uint8_t*>(e.data()), e.size());
    }
    if (key2 != "OID") return cant_parse();
    std::string dotted, word, value;
    // The identifier ends at the first blank; what follows must be "Value=" and the escaped bytes.
    if (!next_token(rest, " ", &dotted)) return cant_parse();
    if (std::uint32_t rc = other.m_id.set_dotted(dotted.c_str())) return rc;
    if (!next_token(rest, "=", &word)) return cant_parse();
    trim_leading_space(word);
    if (word != "Value" || !next_token(rest, "\n", &value)) return cant_parse();
    Buffer bytes;
    if (std::uint32_t rc = unescape_text(value.c_str(), &bytes)) return rc;
    // Unlike UPN, nothing is wrapped around the bytes: the generic form prints the whole encoded
    // element, so it is stored as given.
    return other.m_value.set_buffer(bytes);
}

// The type number is the tag less 128, for example 134 - 128 = 6 for a URI. from_cert_general_name
// undoes this with its table.
std::uint32_t GeneralName::to_cert_general_name(CertGeneralName* out) const {
    Ref<ISComAny> a;
    std::uint32_t kind = 0;
    std::uint32_t rc = 0;
    switch (selection()) {
    case kTagOther:
        kind = 0;
        if ((rc = any_new(kAnyOtherName, &a))) return rc;
        // An other name is two length-prefixed runs in one typed value, the identifier first; the
        // reverse method reads them in that order.
        if ((rc = any_write_buffer(a.get(), m_otherName.m_id.contents()))) return rc;
        rc = any_write_buffer(a.get(), m_otherName.m_value.bytes());
        break;
    case kTagMail:
        kind = 1;
        if ((rc = any_new(kAnyText, &a))) return rc;
        rc = write_text(a.get(), m_rfc822Name);
        break;
    case kTagDns:
        kind = 2;
        if ((rc = any_new(kAnyText, &a))) return rc;
        rc = write_text(a.get(), m_dNSName);
        break;
    case kTagUri:
        kind = 6;
        if ((rc = any_new(kAnyText, &a))) return rc;
        rc = write_text(a.get(), m_uniformResourceIdentifier);
        break;
    case kTagDir:
        kind = 4;
        if ((rc = any_new(kAnyBytes, &a))) return rc;
        rc = any_write_buffer(a.get(), m_directoryName.bytes());
        break;
    case kTagIp:
        kind = 7;
        if ((rc = any_new(kAnyBytes, &a))) return rc;
        rc = any_write_buffer(a.get(), m_iPAddress.contents());
        break;
    case kTagOid:
        kind = 8;
        if ((rc = any_new(kAnyOid, &a))) return rc;
        rc = any_write_buffer(a.get(), m_registeredID.contents());
        break;
    default:
        return not_supported();
    }
    // Catches the last write of whichever case ran. out is filled only below this point, so a
    // failure leaves it as it was.
    if (rc) return rc;
    out->type = kind;
    out->value = std::move(a);
    return 0;
}

std::uint32_t GeneralName::from_cert_general_name(const CertGeneralName& in) {
    // Indexed by type number; 0 marks the unsupported types 3 and 5. Type 4 gives 132.
    static constexpr std::uint32_t tags[9] = {kTagOther, kTagMail, kTagDns, 0, kTagDir, 0, kTagUri, kTagIp, kTagOid};
    // The range test must come first, as it keeps the index inside the table.
    if (in.type > 8 || tags[in.type] == 0) return not_supported();
    (void)select(static_cast<std::int32_t>(tags[in.type]));
    // Picks the typed value that to_cert_general_name makes for this type; directory names and IP
    // addresses, 4 and 7, fall through to plain bytes.
    const IID& type = in.type == 0 ? kAnyOtherName
                      : (in.type == 1 || in.type == 2 || in.type == 6) ? kAnyText
                      : in.type == 8 ? kAnyOid
                                     : kAnyBytes;
    ISComAny* v = in.value.get();
    // The alternative has already been selected, so an error from here on leaves this object with
    // the new choice and no matching value.
    if (std::uint32_t rc = any_expect(v, type)) return rc;
    if (type == kAnyText) {
        std::string t;
        if (std::uint32_t rc = any_read_text(v, &t)) return rc;
        const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
        if (in.type == 1) return m_rfc822Name.set_contents(p, t.size());
        if (in.type == 2) return m_dNSName.set_contents(p, t.size());
        return m_uniformResourceIdentifier.set_contents(p, t.size());
    }
    // The types left all start with one length-prefixed run; only type 0 has a second.
    Buffer first;
    if (std::uint32_t rc = any_read_buffer_copy(v, &first)) return rc;
    switch (in.type) {
    case 0: {
        Buffer second;
        if (std::uint32_t rc = any_read_buffer_copy(v, &second)) return rc;
        if (std::uint32_t rc = m_otherName.m_id.set_contents(first.data, first.size)) return rc;
        return m_otherName.m_value.set_buffer(second);
    }
    case 4: return m_directoryName.set_buffer(first);
    case 7: return m_iPAddress.set_buffer(first);
    default: return m_registeredID.set_contents(first.data, first.size);
    }
}

// --- equality ------------------------------------------------------------------

namespace {
// The DER of the name a CertGeneralName makes; false when it makes none.
bool der_of(const CertGeneralName& g, Buffer* out) {
    // A fresh GeneralName checks the type and value as it loads them, so a malformed struct shows
    // up as false.
    GeneralName n;
    if (n.from_cert_general_name(g)) return false;
    return x509_detail::encode_der(n, *out) == 0;
}
} // namespace

// Compares encodings, not the typed value objects, so two separately built values with the same
// content are equal. A name that cannot be encoded equals nothing, not even itself.
bool operator==(const CertGeneralName& a, const CertGeneralName& b) {
    if (a.type != b.type) return false;
    Buffer da, db;
    if (!der_of(a, &da) || !der_of(b, &db)) return false;
    return da == db;
}

// Order matters: the same names in another order are not equal. Two empty lists are.
bool operator==(const CertGeneralNames& a, const CertGeneralNames& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

} // namespace vesk

using namespace vesk;

// Loading comes first, so a struct of an unsupported type or with a mismatched value returns its
// error before any text is made.
extern "C" std::uint32_t VeskGeneralNamePrint(const CertGeneralName& name, char** out) {
    GeneralName n;
    if (std::uint32_t rc = n.from_cert_general_name(name)) return rc;
    return n.to_string(out);
}

// The list is converted as a whole, and an error from that step means nothing is printed.
extern "C" std::uint32_t VeskGeneralNamesPrint(const CertGeneralNames& names, char** out) {
    GeneralNames<16> list;
    if (std::uint32_t rc = list.set_cert_general_names(names)) return rc;
    return list.to_string(out);
}
