// libFuzzer target: the access-name splitting and the UPN decoding of the
// identity providers over arbitrary input. The first byte picks what the
// rest is: an access name of one of the types with a rule of their own, a
// disk entry's name, or an otherName value. Besides "no crash, no
// out-of-bounds read" it checks what the providers rely on: the parts are
// the name's own text, nothing is cut, and a UPN reads back to itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/card/providers/access_names.h"
#include "core/card/providers/san_upn.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

bool is_separator(char c) { return c == '/' || c == '\\'; }

void check_access_name(std::string_view type, std::string_view name) {
    const AccessName parts = split_access_name(name);
    const std::size_t sep = name.find_first_of("/\\");
    if (parts.rest.has_value() != (sep != std::string_view::npos)) broken("rest without a separator");
    if (parts.rest && *parts.rest != name.substr(sep + 1)) broken("rest is not the text after the separator");
    if (parts.first) {
        if (parts.first->empty()) broken("empty first token");
        for (char c : *parts.first)
            if (is_separator(c)) broken("separator in the first token");
        if (name.find(*parts.first) == std::string_view::npos) broken("first token not from the name");
    } else if (name.find_first_not_of("/\\") != std::string_view::npos) {
        broken("no first token in a name with text");
    }
    const IdentityNames n = identity_names(type, name);
    if (type == "AD") {
        std::string display = parts.first.value_or("");
        if (parts.rest) display += " (" + *parts.rest + ")";
        if (n.display != display || n.userid != parts.first.value_or("") || !n.parameters.empty())
            broken("AD names");
    } else if (type == "NTDOMAIN" || type == "NDS") {
        if (n.display != name || n.userid != parts.rest.value_or("") || n.parameters != parts.first.value_or(""))
            broken("domain names");
    } else if (n.display != name || n.userid != name || !n.parameters.empty()) {
        broken("plain names");
    }
}

void check_disk_name(std::string_view name) {
    const DiskName d = split_disk_name(name);
    const std::size_t first = name.find_first_of("/\\");
    const std::size_t second = first == std::string_view::npos ? first : name.find_first_of("/\\", first + 1);
    if (second == std::string_view::npos) {
        if (d.disk != name || d.number != 0 || !d.text.empty()) broken("short disk name");
        return;
    }
    if (d.disk != name.substr(0, first) || d.text != name.substr(second + 1)) broken("disk parts");
    std::uint64_t digits = 0;
    for (std::size_t i = first + 1; i < second && name[i] >= '0' && name[i] <= '9'; ++i) {
        digits = digits * 10 + std::uint64_t(name[i] - '0');
        if (digits > 0xFFFFFFFFu) {
            digits = 0xFFFFFFFFu;
            break;
        }
    }
    if (d.number != digits) broken("disk number");
}

// The UTF8String element of a text, length in its minimal form.
std::vector<std::uint8_t> utf8_element(const std::string& text) {
    std::vector<std::uint8_t> out{0x0C};
    const std::size_t n = text.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        std::vector<std::uint8_t> len;
        for (std::size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

constexpr const char* kTypes[] = {"NTDOMAIN", "NDS", "AD", "CRTINFO", "ED", "ad"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // An exact-size copy, so that any read past the input is caught.
    const std::vector<char> rest(data + 1, data + size);
    const std::string_view text(rest.data(), rest.size());
    switch (data[0] % 3) {
    case 0:
        check_access_name(kTypes[(data[0] / 3) % std::size(kTypes)], text);
        break;
    case 1:
        check_disk_name(text);
        break;
    default: {
        std::string upn;
        const bool ok = upn_from_other_name_value(
            {reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()}, upn);
        if (ok == upn.empty()) broken("result and text disagree");
        if (ok) {
            if (upn.size() + 2 > rest.size()) broken("UPN longer than its value");
            std::string again;
            if (!upn_from_other_name_value(utf8_element(upn), again) || again != upn) broken("UPN does not read back");
        }
        break;
    }
    }
    return 0;
}
