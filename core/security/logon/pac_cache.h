#pragma once
// The registry cache of the privilege attribute certificates (PACs) of the
// card users, so that a logon works while the directory cannot be reached:
// machine key Software\Qorvel\Holtrane\PacCache, one subkey per user with
// the values Pac0 ... Pac<n-1> (the encoded PACs, no gaps) and LastUsed (8
// bytes, seconds since 1970, little-endian, under the DWORD type). At most
// kPacCacheUsers users after every store.
#include <cstdint>
#include <vector>

#include "core/runtime/base/export.h"
#include "core/runtime/base/strings.h"
#include "core/security/logon/logon_context.h"

namespace vesk {

using PacList = std::vector<Buffer>;

// Larger values count as unreadable.
inline constexpr std::uint32_t kPacValueMax = 32768;
inline constexpr std::size_t kPacCacheUsers = 10;

// Appends the cached PACs of the context's user: 0, or 102 when nothing is
// cached (an entry without one readable PAC is deleted).
[[nodiscard]] VESK_EXPORT std::uint32_t PacFromCache(const CContext2& context, PacList& out);
// Stores the list for the context's user, dated `now`; makes room first by
// deleting the users written longest ago (ties by name). Failures are traced.
VESK_EXPORT void PacStoreInCache(const CContext2& context, const PacList& pacs, std::int64_t now);
// True when the list holds a PAC the user's cache entry lacks; a user without
// an entry has nothing new.
VESK_EXPORT bool PacCheckCache(const CContext2& context, const PacList& pacs);
// Deletes the cached PACs of `user` (the entry and LastUsed stay) and empties
// the context's providers.
VESK_EXPORT void ClearPacCache(CContext2& context, const char* user);

// The PACs of the certificates' users: the "userPac" values of each
// subject's object in the local directory, else (no PAC found there) the
// cache, which sets the context's cache status. A subject the directory
// does not know loses its cached PACs. True when a user was found.
VESK_EXPORT bool GetPacList(CContext2& context, const CertList& certs, PacList& out);
// A CCredentialProvider for every PAC that decodes and names its issuer; the
// number made.
VESK_EXPORT std::size_t ProcessPacs(CContext2& context, const PacList& pacs);
// The legacy form: only PACs that open with the credential's "auth" private
// key make a provider; without that key none does (0).
VESK_EXPORT std::size_t ProcessPacsWithKey(CContext2& context, const PacList& pacs, ISecCredentials* credentials);

} // namespace vesk
