// Reference resolution after RFC 3986 section 5 and origins after RFC 6454.
#include "webcontrol/url.h"

#include <cstdint>

namespace vesk::webcontrol {
namespace {

// Turns URL text into resolved references and comparable origins. split_uri cuts a text into
// components; resolve_reference splits base and reference, picks each component from one of them,
// cleans the path and has join_uri write the result. url_origin starts from the same split and
// reduces scheme, host and port to one normal form, which normalise_origin also returns for
// hand-written entries, so two origins can be compared as plain strings. The functions share no
// state, and failure is a nullopt or false.
bool is_alpha(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

bool valid_scheme(std::u16string_view s) {
    if (s.empty() || !is_alpha(s[0])) return false;
    for (char16_t c : s)
        if (!is_alpha(c) && !is_digit(c) && c != u'+' && c != u'-' && c != u'.') return false;
    return true;
}

} // namespace

// Cuts from the front for scheme and authority, then from the back for fragment and query; what is
// left is the path. Any text splits, so there is no failure result.
UriReference split_uri(std::u16string_view text) {
    UriReference r;
    // Stopping at the first of the four delimiters keeps a later colon out of the scheme: "a/b:c"
    // stops at "/" and is all path.
    std::size_t at = text.find_first_of(u":/?#");
    if (at != std::u16string_view::npos && text[at] == u':' && valid_scheme(text.substr(0, at))) {
        r.scheme = std::u16string(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    if (text.starts_with(u"//")) {
        text.remove_prefix(2);
        std::size_t end = text.find_first_of(u"/?#");
        if (end == std::u16string_view::npos) end = text.size();
        r.authority = std::u16string(text.substr(0, end));
        text.remove_prefix(end);
    }
    // The fragment has to go before the query is looked for, since it may hold a "?": "a#b?c" has
    // the fragment "b?c" and no query.
    std::size_t hash = text.find(u'#');
    if (hash != std::u16string_view::npos) {
        r.fragment = std::u16string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    std::size_t question = text.find(u'?');
    if (question != std::u16string_view::npos) {
        r.query = std::u16string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    r.path = std::u16string(text);
    return r;
}

std::u16string join_uri(const UriReference& r) {
    std::u16string out;
    if (r.scheme) out += *r.scheme + u":";
    if (r.authority) out += u"//" + *r.authority;
    out += r.path;
    if (r.query) out += u"?" + *r.query;
    if (r.fragment) out += u"#" + *r.fragment;
    return out;
}

// Moves segments from input to output until input is empty. For "/a/b/../c", "/a" and "/b" move
// over, "/../c" shrinks to "/c" and drops "/b", and the result is "/a/c".
std::u16string remove_dot_segments(std::u16string_view in) {
    std::u16string input(in), output;
    auto drop_last_segment = [&output] {
        // With no slash left the whole output goes, and on an empty output this does nothing, so
        // "/../x" gives "/x".
        std::size_t slash = output.rfind(u'/');
        output.erase(slash == std::u16string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.starts_with(u"../")) {
            input.erase(0, 3);
        } else if (input.starts_with(u"./")) {
            input.erase(0, 2);
        } else if (input.starts_with(u"/./")) {
            // Two of the three characters go; the remaining "/" starts the next segment.
            input.erase(0, 2);
        } else if (input == u"/.") {
            input = u"/";
        } else if (input.starts_with(u"/../")) {
            input.erase(0, 3);
            drop_last_segment();
        } else if (input == u"/..") {
            input = u"/";
            drop_last_segment();
        } else if (input == u"." || input == u"..") {
            input.clear();
        } else {
            // The search skips a leading "/", which belongs to the segment. Starting at 0 would
            // find that slash, move nothing and loop forever.
            std::size_t end = input.find(u'/', input[0] == u'/' ? 1 : 0);
            if (end == std::u16string::npos) end = input.size();
            output.append(input, 0, end);
            input.erase(0, end);
        }
    }
    return output;
}

std::optional<std::u16string> resolve_reference(std::u16string_view base_text, std::u16string_view reference) {
    const UriReference base = split_uri(base_text);
    const UriReference r = split_uri(reference);
    UriReference t;
    if (r.scheme) {
        t.scheme = r.scheme;
        t.authority = r.authority;
        t.path = remove_dot_segments(r.path);
        t.query = r.query;
    } else {
        // The base is checked here and not earlier, so a reference with its own scheme resolves
        // whatever the base is.
        if (!base.scheme) return std::nullopt;
        if (r.authority) {
            t.authority = r.authority;
            t.path = remove_dot_segments(r.path);
            t.query = r.query;
        } else {
            if (r.path.empty()) {
                t.path = base.path;
                // An empty path means the same document: "#f" keeps the base's query, while "?x"
                // replaces it, and so does a bare "?" with an empty one.
                t.query = r.query ? r.query : base.query;
            } else {
                if (r.path[0] == u'/') {
                    t.path = remove_dot_segments(r.path);
                } else {
                    // Merge (section 5.2.3).
                    std::u16string merged;
                    if (base.authority && base.path.empty()) {
                        merged = u"/" + r.path;
                    } else {
                        std::size_t slash = base.path.rfind(u'/');
                        merged = (slash == std::u16string::npos ? u"" : base.path.substr(0, slash + 1)) + r.path;
                    }
                    t.path = remove_dot_segments(merged);
                }
                t.query = r.query;
            }
            t.authority = base.authority;
        }
        t.scheme = base.scheme;
    }
    // The base's fragment is never inherited, not even by an empty reference.
    t.fragment = r.fragment;
    return join_uri(t);
}

namespace {

// "host" and ":port" of an authority, or nullopt when it names no host.
std::optional<std::string> host_and_port(std::u16string_view authority, std::uint32_t default_port) {
    // Cutting at the last "@" drops all user information, even when that part holds an "@" itself.
    if (std::size_t at = authority.rfind(u'@'); at != std::u16string_view::npos) authority.remove_prefix(at + 1);
    std::u16string_view host, port;
    // A bracketed host has colons of its own, so the port is looked for after "]"; the brackets
    // stay in the result.
    if (authority.starts_with(u"[")) {
        std::size_t close = authority.find(u']');
        if (close == std::u16string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::u16string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != u':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        std::size_t colon = authority.find(u':');
        host = authority.substr(0, colon);
        if (colon != std::u16string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    std::string out;
    for (char16_t c : host) {
        // Keeping to printable ASCII makes the narrowing to char below lossless.
        if (c <= u' ' || c >= 0x7F || c == u'/' || c == u'\\') return std::nullopt;
        out.push_back(char(lower(c)));
    }
    std::uint32_t number = default_port;
    // An empty port, as in "h:", counts as the default one.
    if (!port.empty()) {
        number = 0;
        for (char16_t c : port) {
            if (!is_digit(c)) return std::nullopt;
            number = number * 10 + std::uint32_t(c - u'0');
            // Testing after each digit keeps number small enough that the next multiplication
            // cannot overflow, however long the port text is.
            if (number > 65535) return std::nullopt;
        }
    }
    if (number != default_port) out += ":" + std::to_string(number);
    return out;
}

} // namespace

std::optional<std::string> url_origin(std::u16string_view url) {
    const UriReference r = split_uri(url);
    if (!r.scheme || !r.authority) return std::nullopt;
    std::string scheme;
    for (char16_t c : *r.scheme) scheme.push_back(char(lower(c)));
    std::uint32_t default_port = 0;
    if (scheme == "http")
        default_port = 80;
    else if (scheme == "https")
        default_port = 443;
    else
        return std::nullopt;
    auto host = host_and_port(*r.authority, default_port);
    if (!host) return std::nullopt;
    return scheme + "://" + *host;
}

std::optional<std::string> normalise_origin(std::string_view origin) {
    std::u16string wide;
    for (unsigned char c : origin) {
        if (c >= 0x80) return std::nullopt;
        wide.push_back(char16_t(c));
    }
    while (!wide.empty() && (wide.back() == u' ' || wide.back() == u'\t')) wide.pop_back();
    std::size_t lead = wide.find_first_not_of(u" \t");
    wide.erase(0, lead == std::u16string::npos ? wide.size() : lead);
    const UriReference r = split_uri(wide);
    if (r.query || r.fragment || !(r.path.empty() || r.path == u"/")) return std::nullopt;
    // url_origin would silently drop user information; an entry that has it is refused instead.
    if (r.authority && r.authority->find(u'@') != std::u16string::npos) return std::nullopt;
    return url_origin(wide);
}

bool origin_is_loopback(std::string_view origin) {
    std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view host = origin.substr(sep + 3);
    if (host.starts_with("[")) {
        std::size_t close = host.find(']');
        return close != std::string_view::npos && host.substr(0, close + 1) == "[::1]";
    }
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    std::uint32_t parts[4];
    return dotted_numbers(host, 4, 255, parts) && parts[0] == 127;
}

bool dotted_numbers(std::string_view text, std::size_t count, std::uint32_t max, std::uint32_t* out) {
    std::size_t n = 0, i = 0;
    // "<=" gives the empty part after a trailing dot its own pass, so "1.2." is refused, as is an
    // empty text.
    while (i <= text.size()) {
        std::size_t end = text.find('.', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(i, end - i);
        // The count is tested before anything is stored, so out needs room for just count numbers;
        // five digits at most keep value from overflowing. On false, out may already be partly
        // filled.
        if (n == count || part.empty() || part.size() > 5) return false;
        std::uint32_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + std::uint32_t(c - '0');
        }
        if (value > max) return false;
        out[n++] = value;
        i = end + 1;
    }
    return n == count;
}

} // namespace vesk::webcontrol
