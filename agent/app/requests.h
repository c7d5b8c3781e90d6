#pragma once
// The agent's request records and how they are read from the command line
// and turned into session fields.
//
// A record keeps its fields as UTF-16 text of at most 767 units and a NUL,
// in the byte layout that crosses from a second start to the running agent:
//
//   wChallangeData (4608 bytes): HOST at 0, OPT at 1536, OTHER at 3072
//   wRacData       (3072 bytes): HOST at 0, OPT at 1536
//
// Arguments are taken as the process receives them (no command-line
// splitting of its own): each one is a request URL, "InstallEID" or
// something else.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::agent {

inline constexpr std::size_t kFieldUnits = 768;
// The working buffer of one argument: 1023 units and the NUL.
inline constexpr std::size_t kArgumentUnits = 1024;
inline constexpr std::uint32_t kKindChallenge = 1337;
inline constexpr std::uint32_t kKindRac = 1338;

using Field = char16_t[kFieldUnits];

// Stores text in a field; false when it does not fit (767 units at most).
[[nodiscard]] bool set_field(Field& field, std::u16string_view text);
// The text of a field, read no further than its 768 units; nullopt when no
// NUL ends it there.
std::optional<std::u16string> field_text(const Field& field);

struct wChallangeData {
    Field HOST;
    Field OPT;
    Field OTHER;
    wChallangeData();
    ~wChallangeData();
    wChallangeData(const wChallangeData&) = delete;
    wChallangeData& operator=(const wChallangeData&) = delete;
};
static_assert(sizeof(wChallangeData) == 4608);

struct wRacData {
    Field HOST;
    Field OPT;
    wRacData();
    ~wRacData();
    wRacData(const wRacData&) = delete;
    wRacData& operator=(const wRacData&) = delete;
};
static_assert(sizeof(wRacData) == 3072);

// What one argument asks for.
enum class ArgumentKind { Other, Challenge, Rac, InstallEID, TooLong };

struct ParsedArgument {
    ArgumentKind kind = ArgumentKind::Other;
    std::unique_ptr<wChallangeData> challenge; // for Challenge
    std::unique_ptr<wRacData> rac;             // for Rac
};

// Reads one argument (UTF-8 as received). A request URL whose argument,
// token or field does not fit, or whose text is no valid UTF-8, is TooLong:
// the start ends with 0 for it.
ParsedArgument parse_argument(std::string_view argument);

// The session fields of a request: HOST "host[:port][/LOCATION=COOKIE]",
// OPT after its first "=".
struct SessionFields {
    std::u16string HOST;
    std::uint32_t PORT = 443;
    std::u16string LOCATION;
    std::u16string COOKIE;
    std::u16string OPT;
};
SessionFields session_fields(std::u16string_view host, std::u16string_view opt);

// The allow-list of request servers: an entry is a host name (any case)
// or "*.domain", which admits every host below that domain (not the domain
// itself). An empty list admits nobody.
bool host_allowed(std::u16string_view host, const std::vector<std::string>& allowed);
// The machine's list: the string values of the key kAllowedServersKey
// (empty when there is none).
std::vector<std::string> allowed_servers();
inline constexpr const char* kAllowedServersKey = "Software\\Brovanta\\Kelvaro\\AllowedServers";

// UTF-8 for traces; invalid text shows as "?".
std::string narrow(std::u16string_view text);

} // namespace vesk::agent
