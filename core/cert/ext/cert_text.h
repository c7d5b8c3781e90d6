#pragma once
// Time counts and calendar times, the CRL numbers revocation checking
// compares, and the one-line texts that traces and messages print for names,
// serial numbers and times.
#include <cstdint>
#include <memory>
#include <string>

#include "core/cert/ext/ext_base.h"
#include "core/cert/x509cert/name.h"

namespace vesk {

class ICertCertificate;
class ICertCRL;

// The scope of a CRL as its issuing distribution point gives it.
struct IdpInfo {
    Ref<ISComAny> distributionPoint;  // the point's name value, or null
    std::uint8_t onlyContainsUserCerts = 0;
    std::uint8_t onlyContainsCACerts = 0;
    std::uint32_t onlySomeReasons = 0;
    std::uint8_t indirectCRL = 0;
    std::uint8_t onlyContainsAttributeCerts = 0;
};

// True when the value is a delta-CRL indicator value; its u32 in *out.
bool any_get_ulong(ISComAny* value, std::uint32_t* out);
// Fills the record from an issuing distribution point value; false when the
// value is of another type or ends early.
bool any_read_idp(ISComAny* value, IdpInfo* out);

// From the extensions of a CRL: the base CRL number of a delta CRL and the
// issuing distribution point; false when absent or not readable. Nothing is
// recorded here beyond what the extensions record.
bool delta_crl_indicator(ICertExtensionList& extensions, std::uint32_t* base);
bool issuing_distribution_point(ICertExtensionList& extensions, IdpInfo* out);
// The CRL number in decimal, however long; false when absent.
bool crl_number_text(ICertExtensionList& extensions, std::string* out);

// "2024-01-05 07:08:09" (no zone, no milliseconds).
std::string to_string(const TTime& t);
// Mode 1: two upper-case hex digits; otherwise decimal.
std::string to_string(std::uint8_t value, int mode);
// The bytes as upper-case hex pairs separated by blanks, in double quotes.
std::string serial_to_string(const Buffer& serial);
// The name's text form, or "<failure to get DN>".
std::string to_string(ICertName* name);

} // namespace vesk

extern "C" {
// The current time count (seconds since 1970-01-01 00:00:00 UTC); 0.
[[nodiscard]] VESK_EXPORT std::uint32_t get_now_time_t(std::int64_t* out);
// The current time in UTC; 504 "Bad time" when it cannot be broken down.
[[nodiscard]] VESK_EXPORT std::uint32_t get_now(TTime* out);
// A time count as a UTC calendar time; 504 "Bad time".
[[nodiscard]] VESK_EXPORT std::uint32_t to_time(std::int64_t count, TTime* out);
// A UTC calendar time as a time count, in 64 bits (exact for every year
// from 1 on); fields are not checked. Always 0.
[[nodiscard]] VESK_EXPORT std::uint32_t to_time_t(const TTime& time, std::int64_t* out);
}

namespace vesk {

// The one-line description of a certificate from its subject, issuer and
// serial number: Subject: "<dn>" Issuer: "<dn>" Serial: "<hex>", or
// "<failure to get certificate as string>" when any of them is missing.
std::string certificate_text(ICertName* subject, ICertName* issuer, const Buffer* serial);
// Issuer: "<dn>" CRL Number: <n>, the number "not present" when null, or
// "<failure to get CRL as string>" without an issuer.
std::string crl_text(ICertName* issuer, const char* crl_number);

// The same lines read from the objects; they never fail.
std::string to_string(ICertCertificate* cert);
std::string to_string(ICertCRL* crl);

// The issuing distribution point of a CRL; null for a v1 list, a list
// without the extension or a value that cannot be read. Nothing is recorded
// here beyond what the list records.
std::unique_ptr<IdpInfo> getIssuingDistributionPoint(ICertCRL* crl);

} // namespace vesk

extern "C" {
// The CRL number of a list, and the base CRL number of a delta list, each
// in a new u32 that the caller deletes; null when the list has none (what
// the list records on the way stays in the error record).
[[nodiscard]] VESK_EXPORT std::uint32_t* getCRLNumber(vesk::ICertCRL* crl);
[[nodiscard]] VESK_EXPORT std::uint32_t* getDeltaCRLIndicator(vesk::ICertCRL* crl);
}
