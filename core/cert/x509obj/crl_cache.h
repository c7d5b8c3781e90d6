#pragma once
// The process's parsed-CRL cache: CRLs decoded once, keyed by the SHA-256
// of their DER, kept within a total size (least recently used out), and
// the issuers whose signature on each already verified. A large CRL met
// by every verification is then decoded and verified once, not per check.
//
// A CRL handed out from here is shared by every holder: it is read-only
// (its setters, sign and decode fail with E_NOT_SUPPORTED), and nothing
// may change it through the objects it hands out either.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/cert/x509obj/crl.h"

namespace vesk {

// The CRL of that DER: the cached one, else decoded now and kept when it
// fits the bound. A decoding error is returned (nothing cached).
[[nodiscard]] VESK_EXPORT std::uint32_t load_shared_crl(const Buffer& der, ICertCRL** out);

// The CRL stored at `place` (the store's name for the entry) while the
// file that holds it is in `state` (vyx::CfgKeyState before the DER is read;
// 0: unknown): handed out as above without a read when the cache last met
// that place in that very state, else read(der) gives the DER and it is
// loaded as by load_shared_crl. A write to the file by any process changes
// the state, so the DER is read again after it.
[[nodiscard]] VESK_EXPORT std::uint32_t load_shared_crl_at(std::string_view place, std::uint64_t state,
                                                           const std::function<std::uint32_t(Buffer&)>& read,
                                                           ICertCRL** out);

// Whether the CRL is one handed out from here, read-only and so safe to
// hand to any number of holders.
[[nodiscard]] bool crl_is_shared(ICertCRL* crl);

// A CRL handed out from here handed out again by one who kept it (a hit,
// now the most recently used); false when the cache no longer holds it, and
// the keeper should load it again.
[[nodiscard]] bool crl_cache_reuse(ICertCRL* crl);

// Verifies crl's signature with issuer's key, once per issuer identity
// (issuer_id: the issuer certificate's identity) while the CRL stays
// cached; CRLs not from the cache are verified on every call.
[[nodiscard]] VESK_EXPORT std::uint32_t verify_crl_once(ICertCRL* crl, ICertCertificate* issuer,
                                                        const Buffer& issuer_id);

// What the cache did since the process started (or the last clear).
struct CrlCacheCounters {
    std::uint64_t decodes = 0;       // CRLs decoded by load_shared_crl
    std::uint64_t hits = 0;          // CRLs handed out from the cache
    std::uint64_t verifications = 0; // signatures checked by verify_crl_once
    std::uint64_t evictions = 0;
    std::size_t entries = 0;
    std::size_t size = 0; // charged size of what is cached
};
[[nodiscard]] VESK_EXPORT CrlCacheCounters crl_cache_counters();

// The total size the cache keeps (default kCrlCacheBound); a smaller bound
// evicts at once. A CRL whose charged size exceeds the bound is decoded for
// its caller and not kept.
inline constexpr std::size_t kCrlCacheBound = 64u << 20;
VESK_EXPORT void crl_cache_set_bound(std::size_t bytes);
// Empties the cache and its counters.
VESK_EXPORT void crl_cache_clear();

} // namespace vesk
