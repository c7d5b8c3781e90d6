#pragma once
// Time values of certificates, CRLs and attribute certificates: the one
// interface ICertUTCTime over the X.509 Time CHOICE (CCertUTCTime) and over a
// plain GeneralizedTime (CCertGtTime), the conversions between stored time
// texts and TTime, and the Validity record.
//
// TTime.mindiff carries the four offset digits hhmm of a time text read as
// one signed decimal number (+0130 gives 130); it is not turned into minutes.
#include <cstdint>

#include "core/asn1/asn1.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

namespace vesk {

class ICertUTCTime : public IBase {
public:
    static constexpr IID iid = make_guid("ECD76329-025C-49E2-AEB5-2FAC0E5503A5");

    // YYMMDDhhmmss, then +hhmm / -hhmm when the offset field is not 0.
    [[nodiscard]] virtual std::uint32_t to_string(char** out) = 0;
    [[nodiscard]] virtual std::uint32_t encode(Buffer& out) = 0;
    [[nodiscard]] virtual std::uint32_t decode(const Buffer& der) = 0;
    [[nodiscard]] virtual std::uint32_t set_seconds(std::int64_t seconds) = 0;
    [[nodiscard]] virtual std::uint32_t set_time(const TTime& t) = 0;
    [[nodiscard]] virtual std::uint32_t get_seconds(std::int64_t* seconds) = 0;
    [[nodiscard]] virtual std::uint32_t get_time(TTime& t) = 0;
    [[nodiscard]] virtual std::uint32_t set_now() = 0;

protected:
    ~ICertUTCTime() = default;
};

// Time values keep their text undecoded; these read and write it.
//   UTCTime:          YYMMDDhhmm[ss](Z|z|+hhmm|-hhmm), YY >= 50 is 19YY.
//   GeneralizedTime:  exactly YYYYMMDDhhmmss and one more character.
// Every digit position must hold a digit (1057 otherwise); t is zeroed first
// and keeps the fields read so far on failure.
[[nodiscard]] std::uint32_t asn1_utctime_get_value(const Asn1UTCTime<>& member, TTime* t);
// YYMMDDhhmmss then Z (offset 0) or the sign and four offset digits. The year
// is not checked here (callers keep it within 1950-2049); fields that do not
// fit their digits give 5017.
[[nodiscard]] std::uint32_t asn1_utctime_set_value(Asn1UTCTime<>& member, const TTime& t);
[[nodiscard]] std::uint32_t asn1_gtime_get_value(const Asn1GeneralizedTime<>& member, TTime* t);
// YYYYMMDDhhmmssZ; millisec and the offset are not written.
[[nodiscard]] std::uint32_t asn1_gtime_set_value(Asn1GeneralizedTime<>& member, const TTime& t);

// Seconds since 1970-01-01 00:00:00 of a civil date and time (milliseconds
// and the offset field ignored), and back (millisec and mindiff 0). 64-bit,
// so times before 1970 are negative and nothing wraps in 2038 or 2106.
std::int64_t time_to_seconds(const TTime& t) noexcept;
TTime seconds_to_time(std::int64_t seconds) noexcept;

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
struct X509Time : Asn1Choice<X509Time> {
    Asn1UTCTime<> m_utcTime;
    Asn1GeneralizedTime<> m_generalizedTime;
    ASN1_CHOICE("X509Time", ASN1_ALTERNATIVE(m_utcTime), ASN1_ALTERNATIVE(m_generalizedTime))
};

// The time of a certificate or CRL. Setters always store UTCTime; only a
// decode selects GeneralizedTime.
class CCertUTCTime final : public ICertUTCTime, public X509Time, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using X509Time::decode;
    using X509Time::encode;

    CCertUTCTime() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertUTCTime, IAsn1Type>(this, id, out);
    }
    std::uint32_t to_string(char** out) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;
    std::uint32_t set_seconds(std::int64_t seconds) override;
    std::uint32_t set_time(const TTime& t) override;
    std::uint32_t get_seconds(std::int64_t* seconds) override;
    std::uint32_t get_time(TTime& t) override;
    std::uint32_t set_now() override;

    // Set by every setter, never cleared: the owner re-encodes when it is set.
    std::uint32_t changed() const noexcept { return changed_; }

private:
    ~CCertUTCTime() override = default;
    std::uint32_t changed_ = 0;
};

// A GeneralizedTime behind the same interface (attribute certificate validity).
class CCertGtTime final : public ICertUTCTime, public Asn1GeneralizedTime<>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Asn1GeneralizedTime<>::decode;
    using Asn1GeneralizedTime<>::encode;

    CCertGtTime() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertUTCTime, IAsn1Type>(this, id, out);
    }
    std::uint32_t to_string(char** out) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;
    std::uint32_t set_seconds(std::int64_t seconds) override;
    std::uint32_t set_time(const TTime& t) override;
    std::uint32_t get_seconds(std::int64_t* seconds) override;
    std::uint32_t get_time(TTime& t) override;
    std::uint32_t set_now() override;

    std::uint32_t changed() const noexcept { return changed_; }

private:
    ~CCertGtTime() override = default;
    std::uint32_t changed_ = 0;
};

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
struct Validity : Asn1Sequence<Validity> {
    Asn1Ref<CCertUTCTime> m_notbefore;
    Asn1Ref<CCertUTCTime> m_notafter;
    ASN1_SEQUENCE("Validity", ASN1_COMPONENT(m_notbefore), ASN1_COMPONENT(m_notafter))
};

} // namespace vesk
