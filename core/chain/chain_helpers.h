#pragma once
// Small operations the verification steps share: reading boolean and time
// option values, building a chain with a fresh builder, and taking a
// certificate out of "CertificateCache" once it failed verification.
#include <cstdint>

#include "core/chain/chain_builder.h"

namespace vesk {

// True when the value is present and a boolean; *flag is then 1 for a
// non-zero byte, else 0. False, *flag untouched, otherwise.
VESK_EXPORT bool any_get_bool(ISComAny* value, std::uint32_t* flag);
// True when the value is present and a time holding all eight fields; *out
// is then that time brought to UTC (a non-zero difference to UTC is applied
// and cleared), since verification compares time fields. False, *out
// untouched, otherwise.
VESK_EXPORT bool any_get_time(ISComAny* value, TTime* out);

// Removes the certificate with the same identity from "CertificateCache":
// 0, the store's code, or 102 "Failed to find cert in cache store".
[[nodiscard]] VESK_EXPORT std::uint32_t remove_cached_certificate(ICertCertificate* cert);

} // namespace vesk

extern "C" {
// Builds a chain for the certificate with a new chain builder: the builder's
// code (0 for a complete chain) with its chain, complete or partial, in the
// caller's list.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskBuildCertificateChain(vesk::ICertCertificate* cert,
                                                                  const vesk::InfoAttrList& options,
                                                                  vesk::CertificateList& chain);
}
