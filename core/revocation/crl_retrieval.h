#pragma once
// CRL points (where a certificate's CRLs may be found), the search of one
// point for base and delta CRLs in "CertificateCache" or through the
// provider manager, and the rules that join a base CRL and its delta.
#include <cstdint>
#include <string>
#include <vector>

#include "core/cert/x509obj/crl.h"
#include "core/store/retrieval/provider_manager.h"

namespace vesk {

// A set of revocation reasons: the octets of a ReasonFlags BIT STRING, the
// first in the lowest 8 bits (keyCompromise 0x40, aACompromise 0x8000).
// Every reason: keyCompromise to privilegeWithdrawn and aACompromise.
inline constexpr std::uint32_t kAllReasons = 0x807f;

// One general name as scope checks compare it: a directoryName as a name
// object, every other form by its text.
struct PointName {
    int kind = 0; // the GeneralName alternative's number (4 directoryName, 6 URI)
    std::string text;
    Ref<ICertName> dn;
};
using PointNameList = std::vector<PointName>;
[[nodiscard]] bool point_names_meet(const PointNameList& a, const PointNameList& b);

struct CrlPoint {
    std::vector<std::string> urls;
    std::int32_t reasons = 0; // 0: all reasons
    Ref<ICertName> issuer;
    // The distribution point's full name (a name relative to the CRL issuer
    // joined to that issuer's), else its cRLIssuer (scope tests).
    PointNameList names;
    // Its cRLIssuer: who may issue the (indirect) CRL for it.
    PointNameList crl_issuers;
};
using CrlPointList = std::vector<CrlPoint>;

void crl_points_of_certificate(ICertCertificate* cert, CrlPointList& out);
void delta_points_of_certificate(ICertCertificate* cert, CrlPointList& out);
void delta_points_of_crl(ICertCRL* crl, CrlPointList& out);
[[nodiscard]] std::uint32_t issuer_name_point(ICertCertificate* cert, CrlPoint* out);

// What a search needs from the checker.
struct CrlSearchSettings {
    TTime time{};
    std::int64_t now = 0;
    std::int64_t max_age = -1;
    std::int64_t max_delta_age = -1;
    ICertProviderManager* manager = nullptr;
};

// Judges a CRL a search hands out: 0 accepts it (the search ends with it),
// anything else passes it over and the search goes on.
class ICrlCandidateJudge {
public:
    virtual std::uint32_t judge(ICertCRL* crl, bool fetched) = 0;

protected:
    ~ICrlCandidateJudge() = default;
};

// Every base CRL (or, with a base CRL number, every delta CRL) the point's
// URLs, or its issuer name without URLs, hand out, until the judge accepts
// one: *out that CRL, or null when none was accepted. A fetched CRL the
// judge accepts is added to "CertificateCache"; the others are dropped.
[[nodiscard]] std::uint32_t search_point(const CrlSearchSettings& s, const std::vector<std::string>& urls,
                                         ICertName* issuer, const std::uint32_t* base_number, bool cache_only,
                                         ICrlCandidateJudge& judge, Ref<ICertCRL>* out);

// The URLs where the base CRL's delta CRLs are looked for: the base's own
// freshest-CRL points last first, then the certificate's delta point's.
[[nodiscard]] std::vector<std::string> delta_urls(ICertCRL* base, const CrlPoint* delta_point);

// Without nextUpdate, or with one that cannot be read, a CRL counts as
// expired: nothing promises it is current.
[[nodiscard]] VESK_EXPORT bool crl_expired(ICertCRL* crl, const TTime& time);

// The scope a CRL's issuing distribution point gives it.
struct CrlScope {
    bool has_idp = false;
    bool only_user = false, only_ca = false, only_attribute = false, indirect = false;
    std::int32_t reasons = 0; // onlySomeReasons, 0 without
    bool named = false;       // a distribution point name is given
    PointNameList names;      // ... as full names (a relative one joined to the issuer's)
};
[[nodiscard]] std::uint32_t crl_scope(ICertCRL* crl, CrlScope* out);
// A critical CRL extension this system does not process: such a CRL must
// not be used.
[[nodiscard]] bool has_unknown_critical_extension(ICertCRL* crl);
// A cRLNumber marked critical, which RFC 5280 (5.2.3) forbids: the CRL is
// malformed and not used.
[[nodiscard]] bool has_critical_crl_number(ICertCRL* crl);

// A base CRL and its delta: 0 when they may be joined, 5029 with the reason
// otherwise.
[[nodiscard]] VESK_EXPORT std::uint32_t check_base_delta(ICertCRL* base, ICertCRL* delta);

// -1 not revoked, else the reason of the deciding entry (date in *when).
[[nodiscard]] std::uint32_t find_in_pair(ICertCRL* base, ICertCRL* delta, ICertCertificate* cert, const TTime& time,
                                         std::int32_t* outcome, TTime* when);

// Adds a CRL to "CertificateCache", with its address when there is one.
[[nodiscard]] std::uint32_t cache_crl(ICertCRL* crl, const std::string& url);

// CRLs whose DER is longer than this are not taken from a repository.
inline constexpr std::size_t kMaxCrlSize = 64u << 20;

} // namespace vesk
