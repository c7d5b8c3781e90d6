/*
 * Turns certificates, CRLs, names, serial numbers and times into one-line texts, reads the
 * revocation data a CRL carries in its extensions, and converts between time counts and calendar
 * times. Extension reads go from the list to find_ext by OID, then either through value_of to a
 * typed value that an any_ reader checks and unpacks, or to the extension's own text. The objects'
 * methods give 0 for success; on anything else the text functions return a fixed placeholder and
 * the lookups false or null. No state is kept between calls.
 */
#include "core/cert/ext/cert_text.h"

#include <cstdio>
#include <ctime>

#include "core/cert/ext/ext_crl.h"
#include "core/cert/ext/ext_points.h"
#include "core/cert/x509obj/crl.h"

namespace vesk {

namespace {

// A failed copy of the OID and an extension that is not found look the same to callers: both give
// a null reference.
Ref<ICertExtension> find_ext(ICertExtensionList& list, const ObjectIdentifierConst& oid) {
    Buffer b;
    Ref<ICertExtension> e;
    if (b.assign(oid.data, oid.size) || list.find_extension(b, e.put())) return {};
    return e;
}

Ref<ISComAny> value_of(ICertExtensionList& list, const ObjectIdentifierConst& oid) {
    Ref<ICertExtension> e = find_ext(list, oid);
    Ref<ISComAny> v;
    // CCertExtension's default get_value gives 0 and writes nothing, so v can be null even after a
    // successful call; the any_ readers test for that.
    if (!e || e->get_value(v.put())) return {};
    return v;
}

// The extension list of a CRL; null for a v1 list (which records why).
Ref<ICertExtensionList> extensions_of(ICertCRL* crl) {
    Ref<ICertExtensionList> list;
    if (!crl || crl->get_extensions(list.put())) return {};
    return list;
}

} // namespace

bool any_get_ulong(ISComAny* value, std::uint32_t* out) {
    std::uint32_t is = 0;
    if (!value || value->is_type(kAnyDeltaCrl, &is) || !is) return false;
    return value->read_u32(out) == 0;
}

bool any_read_idp(ISComAny* value, IdpInfo* out) {
    // Dropped before the type check, so a failed read never leaves the caller with a distribution
    // point from an earlier one; the other fields change only on success.
    out->distributionPoint.reset();
    std::uint32_t is = 0;
    if (!value || value->is_type(kAnyIssuingDistributionPoint, &is) || !is) return false;
    IdpInfo r;
    std::uint8_t user = 0, ca = 0, indirect = 0, attr = 0;
    // The fields are read by position alone: object, user, CA, reasons, indirect, attribute. A
    // changed order would put values into the wrong fields.
    if (value->read_object(r.distributionPoint.put_void(), ISComAny::iid) || value->read_u8(&user) ||
        value->read_u8(&ca) || value->read_u32(&r.onlySomeReasons) || value->read_u8(&indirect) ||
        value->read_u8(&attr))
        return false;
    r.onlyContainsUserCerts = user ? 1 : 0;
    r.onlyContainsCACerts = ca ? 1 : 0;
    r.indirectCRL = indirect ? 1 : 0;
    r.onlyContainsAttributeCerts = attr ? 1 : 0;
    *out = std::move(r);
    return true;
}

bool delta_crl_indicator(ICertExtensionList& extensions, std::uint32_t* base) {
    Ref<ISComAny> v = value_of(extensions, oidCeDeltaCRLIndicator);
    return any_get_ulong(v.get(), base);
}

bool issuing_distribution_point(ICertExtensionList& extensions, IdpInfo* out) {
    Ref<ISComAny> v = value_of(extensions, oidCeIssuingDistributionPoint);
    return any_read_idp(v.get(), out);
}

bool crl_number_text(ICertExtensionList& extensions, std::string* out) {
    // Uses the extension's text rather than its typed value, which holds only 32 bits, so a long
    // number prints whole.
    Ref<ICertExtension> e = find_ext(extensions, oidCeCRLNumber);
    char* t = nullptr;
    if (!e || e->to_string(&t) || !t) return false;
    *out = take_string(t);
    return true;
}

std::string to_string(const TTime& t) {
    char s[64];
    std::snprintf(s, sizeof s, "%d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return s;
}

std::string to_string(std::uint8_t value, int mode) {
    char s[8];
    std::snprintf(s, sizeof s, mode == 1 ? "%02X" : "%u", static_cast<unsigned>(value));
    return s;
}

std::string serial_to_string(const Buffer& serial) {
    static const char* d = "0123456789ABCDEF";
    std::string s = "\"";
    for (std::uint64_t i = 0; i < serial.size; ++i) {
        if (i) s += ' ';
        s += d[serial.data[i] >> 4];
        s += d[serial.data[i] & 15];
    }
    return s + "\"";
}

std::string to_string(ICertName* name) {
    char* t = nullptr;
    if (!name || name->to_string(&t) || !t) return "<failure to get DN>";
    return take_string(t);
}

std::string certificate_text(ICertName* subject, ICertName* issuer, const Buffer* serial) {
    char* s = nullptr;
    char* i = nullptr;
    if (!subject || !issuer || !serial || subject->to_string(&s) || !s) return "<failure to get certificate as string>";
    const std::string subject_text = take_string(s);
    if (issuer->to_string(&i) || !i) return "<failure to get certificate as string>";
    return "Subject: \"" + subject_text + "\" Issuer: \"" + take_string(i) + "\" Serial: " + serial_to_string(*serial);
}

std::string crl_text(ICertName* issuer, const char* crl_number) {
    char* i = nullptr;
    if (!issuer || issuer->to_string(&i) || !i) return "<failure to get CRL as string>";
    return "Issuer: \"" + take_string(i) + "\" CRL Number: " + (crl_number ? crl_number : "not present");
}

std::string to_string(ICertCertificate* cert) {
    Ref<ICertName> subject, issuer;
    Buffer serial;
    if (!cert || cert->get_subject(subject.put()) || cert->get_issuer(issuer.put()) || cert->get_serial(serial))
        return certificate_text(nullptr, nullptr, nullptr);
    return certificate_text(subject.get(), issuer.get(), &serial);
}

std::string to_string(ICertCRL* crl) {
    Ref<ICertName> issuer;
    if (!crl || crl->get_issuer(issuer.put())) return crl_text(nullptr, nullptr);
    // Declared out here because crl_text gets a pointer into it through c_str().
    std::string number;
    Ref<ICertExtensionList> list = extensions_of(crl);
    const bool has_number = list && crl_number_text(*list, &number);
    return crl_text(issuer.get(), has_number ? number.c_str() : nullptr);
}

std::unique_ptr<IdpInfo> getIssuingDistributionPoint(ICertCRL* crl) {
    Ref<ICertExtensionList> list = extensions_of(crl);
    std::unique_ptr<IdpInfo> info(new (std::nothrow) IdpInfo);
    if (!list || !info || !issuing_distribution_point(*list, info.get())) return nullptr;
    return info;
}

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t* getCRLNumber(ICertCRL* crl) {
    std::uint32_t n = 0;
    if (!crl || crl->get_crl_number(&n)) return nullptr;
    return new (std::nothrow) std::uint32_t(n);
}

// Null stands for a missing indicator, a failed read and a failed allocation alike, while a base
// number of 0 still comes back as a real u32.
extern "C" std::uint32_t* getDeltaCRLIndicator(ICertCRL* crl) {
    Ref<ICertExtensionList> list = extensions_of(crl);
    std::uint32_t base = 0;
    if (!list || !delta_crl_indicator(*list, &base)) return nullptr;
    return new (std::nothrow) std::uint32_t(base);
}

extern "C" std::uint32_t get_now_time_t(std::int64_t* out) {
    *out = static_cast<std::int64_t>(std::time(nullptr));
    return 0;
}

extern "C" std::uint32_t get_now(TTime* out) {
    std::int64_t now = 0;
    (void)get_now_time_t(&now);
    return to_time(now, out);
}

extern "C" std::uint32_t to_time(std::int64_t count, TTime* out) {
    const std::time_t t = static_cast<std::time_t>(count);
    std::tm tm{};
    // gmtime_r gives null when the year does not fit its int field. Otherwise tm_year counts from
    // 1900 and tm_mon from 0, hence the offsets when the result is copied.
    if (!gmtime_r(&t, &tm)) return VeskReportError(E_DATA_ERROR, "%s", "Bad time");
    *out = TTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 0};
    return 0;
}

// Gauss's day count of the proleptic Gregorian calendar, March as month 1.
extern "C" std::uint32_t to_time_t(const TTime& time, std::int64_t* out) {
    std::int64_t m = static_cast<std::int64_t>(time.month) - 2, y = time.year;
    // January and February count as months 11 and 12 of the year before, which puts the leap day
    // at the year's end.
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    // 367 * m / 12 in whole numbers gives the days before the month plus a constant: 30, 61, 91
    // for March, April, May. For 1970-01-01, m is 11 and y is 1969: 336 + 492 - 19 + 4 + 718685 +
    // 1 - 719499 = 0.
    const std::int64_t days = 367 * m / 12 + y / 4 - y / 100 + y / 400 + 365 * y + time.day - 719499;
    *out = ((days * 24 + time.hour) * 60 + time.minute) * 60 + time.second;
    return 0;
}
