// The DSML reply reader: the subset of DSML 1.0 the LDAP moniker writes.
// Element names play no part; the first attribute of an element names its
// kind (an attr's name, or a value's encoding attribute, which inherits the
// kind of the enclosing attribute), an element without attributes has kind
// 0. The text of an element of a kind other than 0 is gathered until its end
// tag, freed of white space and decoded as Base64. Nothing is promised about
// the values beyond that they decoded.
#include <expat.h>

#include <cctype>
#include <strings.h>

#include <cstring>
#include <string>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/retrieval/dsml_reader.h"
#include "platform/http/http_limits.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;


UrlValueKind kind_of_name(std::string_view v, UrlValueKind enclosing) {
    struct Row {
        const char* name;
        UrlValueKind kind;
    };
    static const Row rows[] = {
        {"cacertificate", UrlValueKind::certificate},
        {"usercertificate", UrlValueKind::certificate},
        {"usersmimecertificate", UrlValueKind::certificate},
        {"certificaterevocationlist", UrlValueKind::crl},
        {"authorityrevocationlist", UrlValueKind::crl},
        {"crosscertificatepair", UrlValueKind::pair},
    };
    for (const Row& r : rows) {
        std::size_t n = std::strlen(r.name);
        if (iequals(v, r.name) || (v.size() == n + 7 && iequals(v.substr(0, n), r.name) && iequals(v.substr(n), ";binary")))
            return r.kind;
    }
    return enclosing;
}

struct Level {
    UrlValueKind kind;
    std::string text;
};

struct Reader {
    std::vector<Level> stack;
    DsmlValues* out;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* r = static_cast<Reader*>(user);
    UrlValueKind top = r->stack.empty() ? UrlValueKind::none : r->stack.back().kind;
    UrlValueKind kind = UrlValueKind::none;
    if (attrs && attrs[0] && attrs[1] && attrs[1][0]) kind = kind_of_name(attrs[1], top);
    r->stack.push_back({kind, {}});
}

void XMLCALL on_text(void* user, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(user);
    if (r->stack.empty() || r->stack.back().kind == UrlValueKind::none || len <= 0) return;
    r->stack.back().text.append(s, std::size_t(len));
}

void XMLCALL on_end(void* user, const XML_Char* name) {
    auto* r = static_cast<Reader*>(user);
    if (r->stack.empty()) return;
    Level level = std::move(r->stack.back());
    r->stack.pop_back();
    if (level.kind == UrlValueKind::none) return;
    // A value broken over indented lines is one value: white space goes.
    std::string t;
    for (char c : level.text)
        if (!std::isspace(static_cast<unsigned char>(c))) t += c;
    if (t.empty()) return;
    Bytes der;
    if (!decode_value_base64(t, der)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to decode base64\n");
        (void)VeskReportError(E_DATA_ERROR, "Failed to decode base64");
        VESK_TRACE(TRC_ERROR, "VESK: Failed to base64 data from XML reply (%s)\n", "Failed to decode base64");
        return;
    }
    r->out->values.push_back({level.kind, std::move(der)});
}

// No external entity is ever read.
int XMLCALL refuse_external(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool decode_value_base64(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    int group[4];
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            // Padding in the third or fourth place ends the value.
            if (n < 2) return false;
            out.push_back(std::uint8_t(group[0] << 2 | group[1] >> 4));
            if (n == 3) out.push_back(std::uint8_t((group[1] & 15) << 4 | group[2] >> 2));
            return !out.empty();
        }
        int d = base64_digit(c);
        if (d < 0) return false;
        group[n++] = d;
        if (n == 4) {
            out.push_back(std::uint8_t(group[0] << 2 | group[1] >> 4));
            out.push_back(std::uint8_t((group[1] & 15) << 4 | group[2] >> 2));
            out.push_back(std::uint8_t((group[2] & 3) << 6 | group[3]));
            n = 0;
        }
    }
    // One or two characters left over are ignored; three are not.
    if (n == 3) return false;
    return !out.empty();
}

void parse_dsml(std::span<const std::uint8_t> reply, DsmlValues& out) {
    out = DsmlValues{};
    if (reply.size() > http::kMaxBody) {
        out.xml_error = true;
        return;
    }
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p) {
        out.xml_error = true;
        return;
    }
    Reader r{{}, &out};
    XML_SetUserData(p, &r);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(p, refuse_external);
    if (XML_Parse(p, reinterpret_cast<const char*>(reply.data()), int(reply.size()), 1) != XML_STATUS_OK) {
        VESK_TRACE(TRC_ERROR, "VESK: XML parser error (%s)\n", XML_ErrorString(XML_GetErrorCode(p)));
        out.xml_error = true;
    }
    XML_ParserFree(p);
}

} // namespace vesk
