// The DSML 1.0 document of an LDAP search result, and LDAP URL parsing.
//
// Layout, one element per line:
//   <?xml version="1.0"?>
//   <dsml:dsml xmlns:dsml="http://www.dsml.org/DSML">
//   <dsml:directory-entries>
//    <dsml:entry dn="...">
//     <dsml:attr name="...">
//      <dsml:value>text</dsml:value>  or  <dsml:value encoding="base64">...</dsml:value>
//     </dsml:attr>
//     <dsml:objectclass>
//      <dsml:oc-value>...</dsml:oc-value>
//     </dsml:objectclass>
//    </dsml:entry>
//   </dsml:directory-entries>
//   </dsml:dsml>
// Every text that reaches the document (DNs, attribute names, text values,
// object classes) is escaped, so no directory content adds markup.
#include <charconv>
#include <string>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"
#include "core/store/retrieval/dsml_reader.h"
#include "core/store/retrieval/url_moniker.h"

namespace vesk {
namespace {

// The six Windows-1252 letters that a text value may carry: Ä Å Ö ä å ö.
const char* windows_1252_letter(std::uint8_t b) {
    switch (b) {
    case 0xC4: return "\xC3\x84";
    case 0xC5: return "\xC3\x85";
    case 0xD6: return "\xC3\x96";
    case 0xE4: return "\xC3\xA4";
    case 0xE5: return "\xC3\xA5";
    case 0xF6: return "\xC3\xB6";
    default: return nullptr;
    }
}

// Printable ASCII and the six letters (an empty value counts as text).
bool is_text(std::string_view bytes) {
    for (char c : bytes) {
        auto b = static_cast<std::uint8_t>(c);
        if ((b < 0x20 || b > 0x7E) && !windows_1252_letter(b)) return false;
    }
    return true;
}

// Converts the six letters as Windows-1252, whatever the locale.
std::string text_to_utf8(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (const char* u = windows_1252_letter(static_cast<std::uint8_t>(c))) out += u;
        else out += c;
    }
    return out;
}

// A DN or name as UTF-8: text in the Windows-1252 sense is converted; other
// bytes (a DN is UTF-8 already) stay as they are.
std::string name_to_utf8(std::string_view bytes) { return is_text(bytes) ? text_to_utf8(bytes) : std::string(bytes); }

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        case '>': out += "&gt;"; break;
        case '<': out += "&lt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string_view as_text(const std::vector<std::uint8_t>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}


} // namespace

std::string render_dsml(const std::vector<DsmlEntry>& entries) {
    std::string d = "<?xml version=\"1.0\"?>\n<dsml:dsml xmlns:dsml=\"http://www.dsml.org/DSML\">\n"
                    "<dsml:directory-entries>\n";
    for (const DsmlEntry& e : entries) {
        d += " <dsml:entry dn=\"" + xml_escape(name_to_utf8(e.dn)) + "\">\n";
        for (const DsmlAttribute& a : e.attributes) {
            if (iequals(a.name, "objectclass")) {
                d += "  <dsml:objectclass>\n";
                for (const auto& v : a.values)
                    d += "   <dsml:oc-value>" + xml_escape(name_to_utf8(as_text(v))) + "</dsml:oc-value>\n";
                d += "  </dsml:objectclass>\n";
                continue;
            }
            d += "  <dsml:attr name=\"" + xml_escape(name_to_utf8(a.name)) + "\">\n";
            for (const auto& v : a.values) {
                if (is_text(as_text(v)))
                    d += "   <dsml:value>" + xml_escape(text_to_utf8(as_text(v))) + "</dsml:value>\n";
                else
                    d += "   <dsml:value encoding=\"base64\">" + vyx::Base64Encode(v, false) + "</dsml:value>\n";
            }
            d += "  </dsml:attr>\n";
        }
        d += " </dsml:entry>\n";
    }
    d += "</dsml:directory-entries>\n</dsml:dsml>\n";
    return d;
}

std::uint32_t percent_decode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned byte = 0;
        if (i + 2 >= text.size()) return VeskReportError(E_DATA_ERROR, "Bad percent escape in URL");
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
        if (ec != std::errc() || end != text.data() + i + 3)
            return VeskReportError(E_DATA_ERROR, "Bad percent escape in URL");
        out += char(byte);
        i += 2;
    }
    return 0;
}

std::uint32_t parse_ldap_url(std::string_view url, bool secure, LdapUrlParts& out) {
    out = LdapUrlParts{};
    out.port = secure ? 636 : 389;
    if (url.size() >= 7 && iequals(url.substr(0, 7), "ldap://")) url.remove_prefix(7);
    else if (url.size() >= 8 && iequals(url.substr(0, 8), "ldaps://")) url.remove_prefix(8);
    std::size_t slash = url.find('/');
    if (slash == std::string_view::npos) return VeskReportError(E_DATA_ERROR, "%s", "");
    std::string_view hostport = url.substr(0, slash);
    std::size_t colon = hostport.find(':');
    if (colon != std::string_view::npos) {
        out.host.assign(hostport.substr(0, colon));
        // Read like atoi: leading digits, nothing numeric gives 0.
        unsigned long port = 0;
        for (char c : hostport.substr(colon + 1)) {
            if (c < '0' || c > '9') break;
            port = port * 10 + unsigned(c - '0');
            if (port > 0xFFFFFFFFul) break;
        }
        out.port = static_cast<std::uint16_t>(port);
    } else {
        out.host.assign(hostport);
    }
    std::string_view rest = url.substr(slash + 1);
    std::string_view parts[5];
    bool present[5] = {};
    for (int i = 0; i < 5; ++i) {
        std::size_t q = rest.find('?');
        parts[i] = rest.substr(0, q);
        present[i] = true;
        if (q == std::string_view::npos) break;
        rest = rest.substr(q + 1);
    }
    std::string decoded;
    if (!parts[0].empty()) {
        if (std::uint32_t rc = percent_decode(parts[0], out.base)) return rc;
        out.has_base = true;
    }
    if (present[1] && !parts[1].empty()) {
        if (std::uint32_t rc = percent_decode(parts[1], decoded)) return rc;
        std::string_view list = decoded;
        for (std::size_t i = 0; i <= list.size();) {
            std::size_t j = list.find(',', i);
            if (j == std::string_view::npos) j = list.size();
            if (j > i) out.attributes.emplace_back(list.substr(i, j - i));
            i = j + 1;
        }
    }
    if (present[2] && !parts[2].empty()) {
        if (iequals(parts[2], "base")) out.scope = 0;
        else if (iequals(parts[2], "one")) out.scope = 1;
        else if (iequals(parts[2], "sub")) out.scope = 2;
        else return VeskReportError(E_DATA_ERROR, "%s", "");
    }
    if (present[3] && !parts[3].empty())
        if (std::uint32_t rc = percent_decode(parts[3], out.filter)) return rc;
    if (present[4] && !parts[4].empty())
        if (std::uint32_t rc = percent_decode(parts[4], out.extensions)) return rc;
    return 0;
}

} // namespace vesk
