#pragma once
// The work of the administration broker's methods, for a caller already
// authorised: machine values and keys that the table allows, the machine's
// trusted certificates, and the start of the agent service. Every method
// keeps no state and returns 0 or its failure's code.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::adminbroker {

// Results of the broker's own refusals (the codes its callers know).
inline constexpr std::uint32_t kFail = 0x80004005;       // a path outside the table
inline constexpr std::uint32_t kInvalidArg = 0x80070057; // bad arguments
// A value or subkey that is not there.
inline constexpr std::uint32_t kNotThere = 1;

// Registry types of the callers (the Windows numbers).
inline constexpr std::uint32_t kRegDword = 4;

// The one store whose certificates the broker changes.
inline constexpr std::string_view kTrustedStore = "TrustedCertificates";

[[nodiscard]] std::uint32_t RgWriteValue(std::string_view path, std::string_view var, std::uint32_t type,
                                         std::span<const std::uint8_t> data);
[[nodiscard]] std::uint32_t RgDeleteValue(std::string_view path, std::string_view var);
// *disposition: 1 created, 2 there already.
[[nodiscard]] std::uint32_t RgCreateKey(std::string_view path, std::uint32_t* disposition);
// Deletes the subkey `var` of `path` with everything below it; 1 when there
// is no such subkey.
[[nodiscard]] std::uint32_t RgDeleteKey(std::string_view path, std::string_view var);
[[nodiscard]] std::uint32_t AddTrustedCertificate(std::string_view store, std::span<const std::uint8_t> der);
// Deletes the first stored certificate with the same issuer and serial; 1
// when none matched.
[[nodiscard]] std::uint32_t DeleteTrustedCertificate(std::string_view store, std::span<const std::uint8_t> der);
[[nodiscard]] std::uint32_t StartQoAgent();

// The account store's answer for an account it does not hold (the
// network-management code for an unknown user).
inline constexpr std::uint32_t kUserNotFound = 2221;
// What SetUserInfo may change of an account of the suite's account store:
// its comment and user comment (the binding marker) for level 2, and its
// disabled flag (level 1008 and 2). Nothing else of a record is used.
struct AccountChange {
    std::uint32_t level = 0;
    std::string name; // level 2: the record's account name
    std::string comment;
    std::string user_comment;
    bool disabled = false;
};
// Applies the change to the account `user` of the store, all of it or
// nothing; 2221 when the store does not hold the account, E_INVALIDARG when
// a level 2 record names another account.
[[nodiscard]] std::uint32_t SetUserInfo(std::string_view user, const AccountChange& change);

} // namespace vesk::adminbroker
