#include "core/cert/ext/ext_points.h"

#include <memory>
#include <span>

#include "core/cert/x509cert/name.h"

namespace vesk {

namespace {

struct ReasonName {
    std::uint32_t word;
    const char* name;
};
constexpr ReasonName kReasons[] = {
    {0x40, "keyCompromise"},        {0x20, "caCompromise"},    {0x10, "affiliationChanged"},
    {0x08, "superseded"},           {0x04, "cessationOfOperation"}, {0x02, "certificateHold"},
    {0x01, "privilegeWithdrawn"},   {0x8000, "aACompromise"},
};

struct AccessMethod {
    const char* oid;
    const char* name;
};
constexpr AccessMethod kAccessMethods[] = {
    {"1.3.6.1.5.5.7.48.1", "id-ad-ocsp"},
    {"1.3.6.1.5.5.7.48.2", "id-ad-caIssuers"},
};

struct Releaser {
    void operator()(IAsn1Type* p) const noexcept { p->release(); }
};
using PointObject = CRLDistributionPoints::element_type;
using AccessObject = AuthorityInfoAccess::element_type;
template <class O>
using Held = std::unique_ptr<O, Releaser>;

template <class O>
Held<O> make_held() {
    return Held<O>(asn1_new<O>());
}

template <std::uint32_t Tag>
std::uint32_t reason_word(const Asn1BitString<Tag>& bits) {
    std::uint32_t flags = 0;
    if (!bits.present() || bits.get_ulong(&flags)) return 0;
    return flags;
}

// The RDN kept as [1] IMPLICIT, read as the SET it is.
std::uint32_t rdn_of(std::span<const std::uint8_t> kept, Ref<ICertRDN>* out) {
    Buffer der;
    if (der.assign(kept.data(), kept.size())) return x509_detail::no_memory();
    if (der.size) der.data[0] = 0x31;
    auto* rdn = new (std::nothrow) CCertRDN;
    if (!rdn) return x509_detail::no_memory();
    Ref<ICertRDN> held = Ref<ICertRDN>::adopt(rdn);
    if (std::uint32_t rc = rdn->decode(der)) return rc;
    *out = std::move(held);
    return 0;
}

// The RDN's DER under the identifier of [1] IMPLICIT.
std::uint32_t keep_rdn(ICertRDN* rdn, Asn1Blob<129>& kept) {
    Buffer der;
    if (std::uint32_t rc = rdn->encode(der)) return rc;
    if (der.size) der.data[0] = 0xA1;
    return kept.set_buffer(der);
}

std::uint32_t point_text(DistributionPoint& dp, std::string* line) {
    line->clear();
    auto& name = dp.m_distributionPoint;
    if (name.selection() == 128) {
        std::string t;
        if (std::uint32_t rc = name.m_fullName.text(&t)) return rc;
        *line = "Fullname: " + t;
    } else if (name.selection() == 129) {
        Ref<ICertRDN> rdn;
        if (std::uint32_t rc = rdn_of(name.m_nameRelativeToCRLIssuer.bytes(), &rdn)) return rc;
        char* t = nullptr;
        if (std::uint32_t rc = rdn->to_string(&t)) return rc;
        *line = "RelativeToCRLIssuer: " + take_string(t);
    }
    if (dp.m_reasons.present()) {
        const std::uint32_t flags = reason_word(dp.m_reasons);
        *line += " Reasons: ";
        bool first = true;
        for (const ReasonName& r : kReasons) {
            if (!(flags & r.word)) continue;
            if (!first) *line += ',';
            *line += r.name;
            first = false;
        }
    }
    if (dp.m_cRLIssuer.present() && !dp.m_cRLIssuer.empty()) {
        std::string t;
        if (std::uint32_t rc = dp.m_cRLIssuer.text(&t)) return rc;
        *line += " Issuer: " + t;
    }
    return 0;
}

// One line of the text form: blank-separated key and value pairs.
std::uint32_t parse_point(std::string line, DistributionPoint& dp) {
    std::string key, value;
    while (next_token(line, " ", &key)) {
        if (!next_token(line, " ", &value)) return ext_bad_data();
        if (key == "Fullname:") {
            if (std::uint32_t rc = dp.m_distributionPoint.m_fullName.from_string(value.c_str())) return rc;
            (void)dp.m_distributionPoint.select(128);
        } else if (key == "RelativeToCRLIssuer:") {
            auto* rdn = new (std::nothrow) CCertRDN;
            if (!rdn) return x509_detail::no_memory();
            Ref<ICertRDN> held = Ref<ICertRDN>::adopt(rdn);
            if (std::uint32_t rc = rdn->from_string(value.c_str())) return rc;
            if (std::uint32_t rc = keep_rdn(rdn, dp.m_distributionPoint.m_nameRelativeToCRLIssuer)) return rc;
            (void)dp.m_distributionPoint.select(129);
        } else if (key == "Reasons:") {
            if (std::uint32_t rc = dp.m_reasons.set_bits(nullptr, 0, 0)) return rc;
            std::string piece;
            while (next_token(value, ",", &piece)) {
                std::uint32_t word = 0;
                for (const ReasonName& r : kReasons)
                    if (piece == r.name) word = r.word;
                if (!word) return ext_bad_data();
                if (std::uint32_t rc = reason_flags_set(dp.m_reasons, word)) return rc;
            }
        } else if (key == "Issuer:") {
            if (std::uint32_t rc = dp.m_cRLIssuer.from_string(value.c_str())) return rc;
        } else {
            return VeskReportError(E_DATA_ERROR, "%s", "Unknown distribution point key");
        }
    }
    return 0;
}

std::uint32_t list_value(const GeneralNames<130>& names, Ref<ISComAny>* out) {
    CertGeneralNames v;
    if (std::uint32_t rc = names.get_cert_general_names(&v)) return rc;
    return any_general_names(v, out);
}

} // namespace

std::uint32_t dp_name_value(const Asn1ExplicitTag<128, DistributionPointName, 1>& name, Ref<ISComAny>* out) {
    out->reset();
    if (name.selection() == -1) return 0;
    if (name.selection() == 128) {
        CertGeneralNames v;
        if (std::uint32_t rc = name.m_fullName.get_cert_general_names(&v)) return rc;
        return any_general_names(v, out);
    }
    if (name.selection() != 129) return ext_bad_data();
    Ref<ICertRDN> rdn;
    if (std::uint32_t rc = rdn_of(name.m_nameRelativeToCRLIssuer.bytes(), &rdn)) return rc;
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(ICertRDN::iid, &a)) return rc;
    if (std::uint32_t rc = a->write_object(rdn.get(), ICertRDN::iid)) return rc;
    *out = std::move(a);
    return 0;
}

std::uint32_t any_read_distribution_points(ISComAny* any, std::vector<DistributionPointValue>* out) {
    std::uint32_t n = 0;
    if (std::uint32_t rc = any->read_u32(&n)) return rc;
    out->clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        DistributionPointValue v;
        if (std::uint32_t rc = any->read_object(v.name.put_void(), ISComAny::iid)) return rc;
        if (std::uint32_t rc = any->read_u32(&v.reasons)) return rc;
        if (std::uint32_t rc = any->read_object(v.crlIssuer.put_void(), ISComAny::iid)) return rc;
        out->push_back(std::move(v));
    }
    return 0;
}

std::uint32_t any_read_access_descriptions(ISComAny* any, std::vector<AccessDescriptionValue>* out) {
    std::uint32_t n = 0;
    if (std::uint32_t rc = any->read_u32(&n)) return rc;
    out->clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        AccessDescriptionValue v;
        if (std::uint32_t rc = any_read_buffer_copy(any, &v.accessMethod)) return rc;
        if (std::uint32_t rc = any->read_u32(&v.accessLocation.type)) return rc;
        if (std::uint32_t rc = any->read_object(v.accessLocation.value.put_void(), ISComAny::iid)) return rc;
        out->push_back(std::move(v));
    }
    return 0;
}

// --- CRL distribution points -------------------------------------------------

std::uint32_t CCertExtCRLDistributionPoints::to_string(char** out) {
    std::string t, line;
    for (std::size_t i = 0; i < value().size(); ++i) {
        if (std::uint32_t rc = point_text(value()[i], &line)) return rc;
        if (!t.empty()) t += '\n';
        t += line;
    }
    return x509_detail::out_string(t, out);
}

// One distribution point per line; the points before a failing line stay.
std::uint32_t CCertExtCRLDistributionPoints::from_string(const char* text) {
    std::string rest = text ? text : "", line;
    while (next_token(rest, "\n", &line)) {
        Held<PointObject> dp = make_held<PointObject>();
        if (!dp) return x509_detail::no_memory();
        if (std::uint32_t rc = parse_point(line, *dp)) return rc;
        if (std::uint32_t rc = value().push_back(dp.get())) return rc;
    }
    return 0;
}

std::uint32_t CCertExtCRLDistributionPoints::get_value(ISComAny** out) {
    std::vector<DistributionPointValue> points;
    for (std::size_t i = 0; i < value().size(); ++i) {
        DistributionPoint& dp = value()[i];
        DistributionPointValue v;
        if (std::uint32_t rc = dp_name_value(dp.m_distributionPoint, &v.name)) return rc;
        v.reasons = reason_word(dp.m_reasons);
        if (dp.m_cRLIssuer.present() && !dp.m_cRLIssuer.empty())
            if (std::uint32_t rc = list_value(dp.m_cRLIssuer, &v.crlIssuer)) return rc;
        points.push_back(std::move(v));
    }
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyDistributionPoints, &a)) return rc;
    if (std::uint32_t rc = a->write_u32(static_cast<std::uint32_t>(points.size()))) return rc;
    for (const DistributionPointValue& v : points) {
        if (std::uint32_t rc = a->write_object(v.name.get(), ISComAny::iid)) return rc;
        if (std::uint32_t rc = a->write_u32(v.reasons)) return rc;
        if (std::uint32_t rc = a->write_object(v.crlIssuer.get(), ISComAny::iid)) return rc;
    }
    return any_hand_out(a, out);
}

std::uint32_t CCertExtCRLDistributionPoints::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyDistributionPoints)) return rc;
    std::vector<DistributionPointValue> points;
    if (any_read_distribution_points(in, &points)) return ext_bad_data();
    value().clear();
    for (const DistributionPointValue& v : points) {
        Held<PointObject> dp = make_held<PointObject>();
        if (!dp) return x509_detail::no_memory();
        std::uint32_t is = 0;
        if (v.name && v.name->is_type(ICertRDN::iid, &is) == 0 && is) {
            Ref<ICertRDN> rdn;
            if (v.name->read_object(rdn.put_void(), ICertRDN::iid) || !rdn) return ext_bad_data();
            if (std::uint32_t rc = keep_rdn(rdn.get(), dp->m_distributionPoint.m_nameRelativeToCRLIssuer)) return rc;
            (void)dp->m_distributionPoint.select(129);
        } else if (v.name) {
            CertGeneralNames names;
            if (std::uint32_t rc = any_expect(v.name.get(), kAnyGeneralNames)) return rc;
            if (any_read_general_names(v.name.get(), &names)) return ext_bad_data();
            if (std::uint32_t rc = dp->m_distributionPoint.m_fullName.set_cert_general_names(names)) return rc;
            (void)dp->m_distributionPoint.select(128);
        }
        if (v.reasons)
            if (std::uint32_t rc = dp->m_reasons.set_ulong(v.reasons)) return rc;
        if (v.crlIssuer) {
            CertGeneralNames names;
            if (std::uint32_t rc = any_expect(v.crlIssuer.get(), kAnyGeneralNames)) return rc;
            if (any_read_general_names(v.crlIssuer.get(), &names)) return ext_bad_data();
            if (std::uint32_t rc = dp->m_cRLIssuer.set_cert_general_names(names)) return rc;
        }
        if (std::uint32_t rc = value().push_back(dp.get())) return rc;
    }
    return 0;
}

// --- issuing distribution point ------------------------------------------------

std::uint32_t CCertExtIssuingDistributionPoint::get_value(ISComAny** out) {
    IssuingDistributionPoint& v = value();
    Ref<ISComAny> name;
    if (std::uint32_t rc = dp_name_value(v.m_distributionPoint, &name)) return rc;
    auto flag = [](std::uint8_t raw) -> std::uint8_t { return raw != 0 && raw != 254 ? 1 : 0; };
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyIssuingDistributionPoint, &a)) return rc;
    std::uint32_t rc = a->write_object(name.get(), ISComAny::iid);
    if (!rc) rc = a->write_u8(flag(v.m_onlyContainsUserCerts.raw()));
    if (!rc) rc = a->write_u8(flag(v.m_onlyContainsCACerts.raw()));
    if (!rc) rc = a->write_u32(reason_word(v.m_onlySomeReasons));
    if (!rc) rc = a->write_u8(flag(v.m_indirectCRL.raw()));
    if (!rc) rc = a->write_u8(flag(v.m_onlyContainsAttributeCerts.raw()));
    if (rc) return rc;
    return any_hand_out(a, out);
}

// --- authority information access ---------------------------------------------

std::uint32_t CCertExtAuthorityInfoAccess::to_string(char** out) {
    std::string t;
    for (std::size_t i = 0; i < value().size(); ++i) {
        AccessDescription& d = value()[i];
        std::string method = d.m_accessMethod.to_string(), location;
        for (const AccessMethod& m : kAccessMethods)
            if (method == m.oid) method = m.name;
        if (std::uint32_t rc = d.m_accessLocation.text(&location)) return rc;
        if (!t.empty()) t += '\n';
        t += method + " " + location;
    }
    return x509_detail::out_string(t, out);
}

// "<method name or dotted OID> <general name>" per line.
std::uint32_t CCertExtAuthorityInfoAccess::from_string(const char* text) {
    std::string rest = text ? text : "", line;
    while (next_token(rest, "\n", &line)) {
        std::string method, location;
        if (!next_token(line, " ", &method)) return ext_bad_data();
        for (const AccessMethod& m : kAccessMethods)
            if (method == m.name) method = m.oid;
        Held<AccessObject> d = make_held<AccessObject>();
        if (!d) return x509_detail::no_memory();
        if (std::uint32_t rc = d->m_accessMethod.set_dotted(method.c_str())) return rc;
        if (!next_token(line, " ", &location)) return ext_bad_data();
        if (std::uint32_t rc = d->m_accessLocation.from_string(location.c_str())) return rc;
        if (std::uint32_t rc = value().push_back(d.get())) return rc;
    }
    return 0;
}

std::uint32_t CCertExtAuthorityInfoAccess::get_value(ISComAny** out) {
    std::vector<AccessDescriptionValue> list;
    for (std::size_t i = 0; i < value().size(); ++i) {
        AccessDescriptionValue v;
        if (std::uint32_t rc = value()[i].m_accessMethod.get_buffer(&v.accessMethod)) return rc;
        if (std::uint32_t rc = value()[i].m_accessLocation.to_cert_general_name(&v.accessLocation)) return rc;
        list.push_back(std::move(v));
    }
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyAccessDescriptions, &a)) return rc;
    if (std::uint32_t rc = a->write_u32(static_cast<std::uint32_t>(list.size()))) return rc;
    for (const AccessDescriptionValue& v : list) {
        if (std::uint32_t rc = any_write_buffer(a.get(), {v.accessMethod.data, static_cast<std::size_t>(v.accessMethod.size)}))
            return rc;
        if (std::uint32_t rc = a->write_u32(v.accessLocation.type)) return rc;
        if (std::uint32_t rc = a->write_object(v.accessLocation.value.get(), ISComAny::iid)) return rc;
    }
    return any_hand_out(a, out);
}

std::uint32_t CCertExtAuthorityInfoAccess::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyAccessDescriptions)) return rc;
    std::vector<AccessDescriptionValue> list;
    if (any_read_access_descriptions(in, &list)) return ext_bad_data();
    value().clear();
    for (const AccessDescriptionValue& v : list) {
        Held<AccessObject> d = make_held<AccessObject>();
        if (!d) return x509_detail::no_memory();
        if (std::uint32_t rc = d->m_accessMethod.set_contents(v.accessMethod.data, v.accessMethod.size)) return rc;
        if (std::uint32_t rc = d->m_accessLocation.from_cert_general_name(v.accessLocation)) return rc;
        if (std::uint32_t rc = value().push_back(d.get())) return rc;
    }
    return 0;
}

} // namespace vesk
