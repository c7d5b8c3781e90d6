#include "agent/app/requests.h"

#include "agent/shell/machine_values.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"

namespace vesk::agent {

bool set_field(Field& field, std::u16string_view text) {
    if (text.size() >= kFieldUnits) return false;
    std::memset(field, 0, sizeof field);
    if (!text.empty()) std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
    return true;
}

std::optional<std::u16string> field_text(const Field& field) {
    for (std::size_t i = 0; i < kFieldUnits; ++i)
        if (field[i] == 0) return std::u16string(field, i);
    return std::nullopt;
}

wChallangeData::wChallangeData() : HOST{}, OPT{}, OTHER{} {
    VESK_TRACE(TRC_VERBOSE, "wChallangeData: CTOR address in HEX: %X\n", unsigned(reinterpret_cast<std::uintptr_t>(this)));
}
wChallangeData::~wChallangeData() { VESK_TRACE(TRC_VERBOSE, "wChallangeData: DTOR\n"); }

wRacData::wRacData() : HOST{}, OPT{} {
    VESK_TRACE(TRC_VERBOSE, "wRacData: CTOR address in HEX: %X\n", unsigned(reinterpret_cast<std::uintptr_t>(this)));
}
wRacData::~wRacData() { VESK_TRACE(TRC_VERBOSE, "wRacData: DTOR\n"); }

namespace {

constexpr std::u16string_view kRacPrefix = u"com-brovanta-auth://rac://";
constexpr std::u16string_view kChallengePrefix = u"com-brovanta-auth://";

std::vector<std::u16string_view> split_tokens(std::u16string_view text) {
    std::vector<std::u16string_view> out;
    for (;;) {
        const auto amp = text.find(u'&');
        out.push_back(text.substr(0, amp));
        if (amp == std::u16string_view::npos) return out;
        text.remove_prefix(amp + 1);
    }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

ParsedArgument parse_argument(std::string_view argument) {
    ParsedArgument out;
    if (equals_ignoring_case(argument, "InstallEID")) {
        out.kind = ArgumentKind::InstallEID;
        return out;
    }
    if (argument.substr(0, kChallengePrefix.size()) != "com-brovanta-auth://") return out;
    const auto wide = vyx::Utf8ToWide(argument);
    if (!wide || wide->size() >= kArgumentUnits) {
        out.kind = ArgumentKind::TooLong;
        return out;
    }
    const std::u16string_view text = *wide;
    const bool rac = text.substr(0, kRacPrefix.size()) == kRacPrefix;
    std::u16string_view host, opt, other;
    bool have_host = false;
    for (std::u16string_view token : split_tokens(text.substr(rac ? kRacPrefix.size() : kChallengePrefix.size()))) {
        if (token.size() >= kFieldUnits) {
            out.kind = ArgumentKind::TooLong;
            return out;
        }
        if (token.substr(0, 3) == u"opt") {
            opt = token;
        } else if (!have_host) {
            host = token;
            have_host = true;
        } else {
            other = token;
        }
    }
    bool fits = true;
    if (rac) {
        out.rac = std::make_unique<wRacData>();
        fits = set_field(out.rac->HOST, host) && set_field(out.rac->OPT, opt);
        out.kind = ArgumentKind::Rac;
    } else {
        out.challenge = std::make_unique<wChallangeData>();
        fits = set_field(out.challenge->HOST, host) && set_field(out.challenge->OPT, opt) &&
               set_field(out.challenge->OTHER, other);
        out.kind = ArgumentKind::Challenge;
    }
    if (!fits) {
        out = ParsedArgument{};
        out.kind = ArgumentKind::TooLong;
    }
    return out;
}

SessionFields session_fields(std::u16string_view host, std::u16string_view opt) {
    SessionFields f;
    const auto slash = host.find(u'/');
    const std::u16string_view server = host.substr(0, slash);
    const auto colon = server.find(u':');
    if (colon != std::u16string_view::npos) {
        // Read as unsigned: the leading digits, saturating.
        std::uint64_t port = 0;
        for (std::size_t i = colon + 1; i < server.size() && server[i] >= u'0' && server[i] <= u'9'; ++i)
            port = std::min<std::uint64_t>(port * 10 + (server[i] - u'0'), 0xFFFFFFFFu);
        f.PORT = std::uint32_t(port);
        f.HOST = server.substr(0, colon);
    } else {
        f.HOST = server;
    }
    const std::u16string_view rest = slash == std::u16string_view::npos ? host : host.substr(slash + 1);
    const auto eq = rest.find(u'=');
    if (eq == std::u16string_view::npos) {
        f.LOCATION = rest;
        f.COOKIE = rest;
    } else {
        f.LOCATION = rest.substr(0, eq);
        f.COOKIE = rest.substr(eq + 1);
    }
    const auto opt_eq = opt.find(u'=');
    f.OPT = opt_eq == std::u16string_view::npos ? opt : opt.substr(opt_eq + 1);
    return f;
}

namespace {
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}
} // namespace

bool host_allowed(std::u16string_view host, const std::vector<std::string>& allowed) {
    const auto utf8 = vyx::WideToUtf8(host);
    if (!utf8 || utf8->empty()) return false;
    const std::string h = lower(*utf8);
    for (const std::string& entry : allowed) {
        const std::string e = lower(entry);
        if (e.empty()) continue;
        if (e.rfind("*.", 0) == 0) {
            const std::string suffix = e.substr(1); // ".domain"
            if (suffix.size() > 1 && h.size() > suffix.size() &&
                h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        } else if (e == h) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> allowed_servers() { return kelvaro_list("AllowedServers"); }

std::string narrow(std::u16string_view text) {
    auto s = vyx::WideToUtf8(text);
    return s ? *s : "?";
}

} // namespace vesk::agent
