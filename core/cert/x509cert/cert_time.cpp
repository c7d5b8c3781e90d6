#include "core/cert/x509cert/cert_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/cert/x509cert/x509_util.h"
#include "core/runtime/base/errors.h"

namespace vesk {

namespace {

std::uint32_t bad_time_text() { return VeskReportError(1057, "%s", ""); }

// Two digit characters at p into *v; false when either is no digit.
bool two_digits(const std::uint8_t* p, std::int32_t* v) noexcept {
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    *v = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

bool is_digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

// Fields that a time text writes with fixed digit counts.
bool fits(const TTime& t, std::int32_t year_max) noexcept {
    auto two = [](std::int32_t v) { return v >= 0 && v <= 99; };
    return t.year >= 0 && t.year <= year_max && two(t.month) && two(t.day) && two(t.hour) && two(t.minute) &&
           two(t.second) && t.mindiff >= -9999 && t.mindiff <= 9999;
}

std::uint32_t year_check(const TTime& t) {
    if (t.year < 1950) return VeskReportError(E_TIME_ERROR, "%s", "Year is less than 1950");
    if (t.year >= 2050) return VeskReportError(E_TIME_ERROR, "%s", "Year is greater than 2050");
    return 0;
}

std::uint32_t time_text(const TTime& t, char** out) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour,
                          t.minute, t.second);
    if (t.mindiff > 0) std::snprintf(text + n, sizeof text - n, "+%04d", t.mindiff);
    else if (t.mindiff < 0) std::snprintf(text + n, sizeof text - n, "-%04lld", -static_cast<long long>(t.mindiff));
    return x509_detail::out_string(text, out);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

} // namespace

// UTCTime contents: YYMMDDhhmm, optional ss, then Z/z as the last character
// or a sign with four offset digits (anything after them is ignored).
std::uint32_t asn1_utctime_get_value(const Asn1UTCTime<>& member, TTime* t) {
    *t = TTime{};
    auto c = member.contents();
    if (c.size() < 11) return bad_time_text();
    const std::uint8_t* p = c.data();
    std::int32_t yy = 0;
    if (!two_digits(p, &yy)) return bad_time_text();
    t->year = yy >= 50 ? 1900 + yy : 2000 + yy;
    if (!two_digits(p + 2, &t->month) || !two_digits(p + 4, &t->day) || !two_digits(p + 6, &t->hour) ||
        !two_digits(p + 8, &t->minute))
        return bad_time_text();
    std::size_t at = 10;
    if (is_digit(p[at])) {
        if (c.size() - at < 2 || !two_digits(p + at, &t->second)) return bad_time_text();
        at += 2;
    }
    if (at + 1 == c.size() && (p[at] == 'Z' || p[at] == 'z')) return 0;
    if (at < c.size() && (p[at] == '+' || p[at] == '-') && c.size() - at - 1 >= 4) {
        std::int32_t hh = 0, mm = 0;
        if (!two_digits(p + at + 1, &hh) || !two_digits(p + at + 3, &mm)) return bad_time_text();
        t->mindiff = (p[at] == '-' ? -1 : 1) * (hh * 100 + mm);
        return 0;
    }
    return bad_time_text();
}

std::uint32_t asn1_utctime_set_value(Asn1UTCTime<>& member, const TTime& t) {
    if (!fits(t, 2099) || t.year < 1900) return VeskReportError(E_TIME_ERROR, "%s", "Time field out of range");
    char text[24];
    int n = std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", t.year < 2000 ? t.year - 1900 : t.year - 2000,
                          t.month, t.day, t.hour, t.minute, t.second);
    if (t.mindiff == 0) n += std::snprintf(text + n, sizeof text - n, "Z");
    else n += std::snprintf(text + n, sizeof text - n, "%c%04d", t.mindiff > 0 ? '+' : '-', std::abs(t.mindiff));
    return member.set_contents(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::uint64_t>(n));
}

std::uint32_t asn1_gtime_get_value(const Asn1GeneralizedTime<>& member, TTime* t) {
    *t = TTime{};
    auto c = member.contents();
    if (c.size() != 15) return bad_time_text();
    const std::uint8_t* p = c.data();
    std::int32_t hi = 0, lo = 0;
    if (!two_digits(p, &hi) || !two_digits(p + 2, &lo)) return bad_time_text();
    t->year = hi * 100 + lo;
    if (!two_digits(p + 4, &t->month) || !two_digits(p + 6, &t->day) || !two_digits(p + 8, &t->hour) ||
        !two_digits(p + 10, &t->minute) || !two_digits(p + 12, &t->second))
        return bad_time_text();
    return 0;
}

std::uint32_t asn1_gtime_set_value(Asn1GeneralizedTime<>& member, const TTime& t) {
    if (!fits(t, 9999)) return VeskReportError(E_TIME_ERROR, "%s", "Time field out of range");
    char text[24];
    int n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    return member.set_contents(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::uint64_t>(n));
}

std::int64_t time_to_seconds(const TTime& t) noexcept {
    std::int64_t m = t.month - 2;
    std::int64_t y = t.year;
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    const std::int64_t days = floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) + 367 * m / 12 + t.day +
                              365 * y - 719499;
    return ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

TTime seconds_to_time(std::int64_t seconds) noexcept {
    // Days to civil date (proleptic Gregorian), eras of 400 years.
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t rest = seconds - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    TTime t{};
    t.year = static_cast<std::int32_t>(y);
    t.month = static_cast<std::int32_t>(m);
    t.day = static_cast<std::int32_t>(d);
    t.hour = static_cast<std::int32_t>(rest / 3600);
    t.minute = static_cast<std::int32_t>(rest / 60 % 60);
    t.second = static_cast<std::int32_t>(rest % 60);
    return t;
}

namespace {
// Years outside what TTime's 32-bit year and the time texts can hold.
bool seconds_in_range(std::int64_t s) noexcept {
    constexpr std::int64_t kLimit = std::int64_t{1} << 46; // about 2.2 million years
    return s > -kLimit && s < kLimit;
}
} // namespace

// --- CCertUTCTime ---------------------------------------------------------

std::uint32_t CCertUTCTime::to_string(char** out) {
    TTime t{};
    if (std::uint32_t rc = get_time(t)) return rc;
    return time_text(t, out);
}

std::uint32_t CCertUTCTime::encode(Buffer& out) { return x509_detail::encode_der(static_cast<X509Time&>(*this), out); }

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }. Success
// selects the alternative found; its text is only examined by get_time. A
// decode that fails keeps the time held before.
std::uint32_t CCertUTCTime::decode(const Buffer& der) {
    X509Time fresh;
    if (std::uint32_t rc = x509_detail::decode_der(fresh, der)) return rc; // the held time stays
    static_cast<X509Time&>(*this) = fresh;
    return 0;
}

std::uint32_t CCertUTCTime::set_seconds(std::int64_t seconds) {
    changed_ = 1;
    if (!seconds_in_range(seconds))
        return VeskReportError(E_TIME_ERROR, "%s", seconds < 0 ? "Year is less than 1950" : "Year is greater than 2050");
    return set_time(seconds_to_time(seconds));
}

std::uint32_t CCertUTCTime::set_time(const TTime& t) {
    if (std::uint32_t rc = year_check(t)) return rc;
    Asn1UTCTime<> staged;
    if (std::uint32_t rc = asn1_utctime_set_value(staged, t)) return rc;
    changed_ = 1;
    m_utcTime.share_block(staged.value_block());
    (void)select(23);
    return 0;
}

std::uint32_t CCertUTCTime::get_seconds(std::int64_t* seconds) {
    TTime t{};
    if (std::uint32_t rc = get_time(t)) return rc;
    *seconds = time_to_seconds(t);
    return 0;
}

std::uint32_t CCertUTCTime::get_time(TTime& t) {
    switch (selection()) {
    case 23: return asn1_utctime_get_value(m_utcTime, &t);
    case 24: return asn1_gtime_get_value(m_generalizedTime, &t);
    default: return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    }
}

std::uint32_t CCertUTCTime::set_now() { return set_seconds(static_cast<std::int64_t>(std::time(nullptr))); }

// --- CCertGtTime ----------------------------------------------------------

std::uint32_t CCertGtTime::to_string(char** out) {
    TTime t{};
    if (std::uint32_t rc = get_time(t)) return rc;
    return time_text(t, out);
}

std::uint32_t CCertGtTime::encode(Buffer& out) {
    return x509_detail::encode_der(static_cast<Asn1GeneralizedTime<>&>(*this), out);
}

// GeneralizedTime (tag 24); the text is only examined by get_time. A decode
// that fails keeps the value held before.
std::uint32_t CCertGtTime::decode(const Buffer& der) {
    x509_detail::BlockGuard<Asn1GeneralizedTime<>> guard(*this);
    std::uint32_t rc = x509_detail::decode_der(static_cast<Asn1GeneralizedTime<>&>(*this), der);
    if (rc == 0) guard.keep();
    return rc;
}

std::uint32_t CCertGtTime::set_seconds(std::int64_t seconds) {
    changed_ = 1;
    if (!seconds_in_range(seconds))
        return VeskReportError(E_TIME_ERROR, "%s", seconds < 0 ? "Year is less than 1950" : "Year is greater than 2050");
    return set_time(seconds_to_time(seconds));
}

std::uint32_t CCertGtTime::set_time(const TTime& t) {
    if (std::uint32_t rc = year_check(t)) return rc;
    Asn1GeneralizedTime<> staged;
    if (std::uint32_t rc = asn1_gtime_set_value(staged, t)) return rc;
    changed_ = 1;
    share_block(staged.value_block());
    return 0;
}

std::uint32_t CCertGtTime::get_seconds(std::int64_t* seconds) {
    TTime t{};
    if (std::uint32_t rc = get_time(t)) return rc;
    *seconds = time_to_seconds(t);
    return 0;
}

std::uint32_t CCertGtTime::get_time(TTime& t) {
    if (!present()) {
        t = TTime{};
        return VeskReportError(E_NOT_IMPLEMENTED, "%s", "");
    }
    return asn1_gtime_get_value(*this, &t);
}

std::uint32_t CCertGtTime::set_now() { return set_seconds(static_cast<std::int64_t>(std::time(nullptr))); }

} // namespace vesk
