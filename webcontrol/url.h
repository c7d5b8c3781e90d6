#pragma once
// URLs of the signing control: references resolved against the page as RFC
// 3986 section 5 says, and the origins (RFC 6454) the machine's policy
// names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::webcontrol {

// The components of a URI reference (RFC 3986 section 3); a component
// that is absent is nullopt, unlike one that is present and empty.
struct UriReference {
    std::optional<std::u16string> scheme;
    std::optional<std::u16string> authority;
    std::u16string path;
    std::optional<std::u16string> query;
    std::optional<std::u16string> fragment;
};

// Splits by the RFC's appendix B; a scheme must be ALPHA *( ALPHA / DIGIT /
// "+" / "-" / "." ), else the text before ":" stays part of the path.
UriReference split_uri(std::u16string_view text);
std::u16string join_uri(const UriReference& r);
// Section 5.2.4.
std::u16string remove_dot_segments(std::u16string_view path);
// Section 5.2.2 (strict: a reference with a scheme is taken whole). The
// base must be absolute (have a scheme); otherwise nullopt.
std::optional<std::u16string> resolve_reference(std::u16string_view base, std::u16string_view reference);

// The origin of an http or https URL: "scheme://host" plus ":port" when the
// port is not the scheme's default, scheme and host in lower case, user
// information dropped. Nullopt for other schemes, a missing host or a
// port that is no number up to 65535.
std::optional<std::string> url_origin(std::u16string_view url);
// The same for an origin as an administrator writes it (a trailing "/" is
// allowed); nullopt when it is no http(s) origin.
std::optional<std::string> normalise_origin(std::string_view origin);
// The numbers of a text of `count` decimal parts joined by ".", each at
// most `max`; false for anything else.
bool dotted_numbers(std::string_view text, std::size_t count, std::uint32_t max, std::uint32_t* out);
// True for an origin whose host is localhost, 127.0.0.0/8 or [::1].
bool origin_is_loopback(std::string_view origin);

} // namespace vesk::webcontrol
