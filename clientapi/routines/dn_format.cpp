#include <vector>

#include "clientapi/routines/library_strings.h"
#include "clientapi/routines/routines.h"
#include "clientapi/routines/text.h"

namespace vesk::kvapi {

namespace {

// The non-empty pieces of `text` between any of `separators`.
std::vector<std::u16string_view> cut(std::u16string_view text, std::u16string_view separators) {
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::u16string_view::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool take(std::u16string_view part, std::u16string_view prefix, std::u16string_view* value) {
    if (!part.starts_with(prefix)) return false;
    *value = part.substr(prefix.size());
    return true;
}

// Longest first part that still goes on the label line whole.
constexpr std::size_t kPrintFirstPartMax = 48;

} // namespace

std::u16string FormatDnForDisplay(std::u16string_view dn) {
    std::u16string_view cn, gn, s, v;
    std::u16string rest;
    for (std::u16string_view part : cut(dn, u",+")) {
        if (take(part, u"CN=", &v)) cn = v;
        else if (take(part, u"GN=", &v)) gn = v;
        else if (take(part, u"S=", &v)) s = v;
        else if (take(part, u"OU=", &v) || take(part, u"O=", &v) || take(part, u"L=", &v) || take(part, u"C=", &v)) {
            if (!rest.empty()) rest += u',';
            rest += v;
        }
    }
    auto join = [&](std::u16string_view first, std::u16string_view second) {
        std::u16string out(first);
        if (!second.empty()) out.append(u" ").append(second);
        return out.append(u",").append(rest);
    };
    if (!gn.empty() && !s.empty() && !rest.empty()) return join(gn, s);
    if (!cn.empty() && !s.empty() && !rest.empty()) return join(cn, s);
    if (cn.empty() || rest.empty()) return std::u16string(dn);
    return join(cn, {});
}

std::u16string FormatDnForPrint(std::u16string_view label, std::u16string_view dn) {
    const std::u16string_view line = library_string(kStrPrintLine);
    std::u16string out;
    std::vector<std::u16string_view> parts = cut(dn, u",");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::u16string_view part = parts[i];
        if (i > 0) {
            out += format_message(line, {u"\t", part}, false);
            continue;
        }
        if (part.size() <= kPrintFirstPartMax || part.find(u'+') == std::u16string_view::npos) {
            out += format_message(line, {label, part}, false);
            continue;
        }
        std::vector<std::u16string_view> pieces = cut(part, u"+");
        out += format_message(line, {label, part.substr(0, part.find(u'+'))}, false);
        // The piece before the first '+' is on the label line (unless the
        // part began with '+', when every piece is a continuation).
        for (std::size_t k = part.front() == u'+' ? 0 : 1; k < pieces.size(); ++k)
            out += format_message(library_string(kStrPrintContinuation), {pieces[k]}, false);
    }
    return out;
}

} // namespace vesk::kvapi
