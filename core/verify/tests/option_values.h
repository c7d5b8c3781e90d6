#pragma once
// Option values for the verification tests: typed values of the kinds the
// locator, the chain builder and the option readers take.
#include "core/cert/ext/general_name.h"
#include "core/store/retrieval/locator.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "core/verify/status.h"

#include <gtest/gtest.h>

namespace vesk::x509obj_test {

inline Ref<ISComAny> any_of(const IID& type) {
    Ref<ISComAny> a;
    EXPECT_EQ(sComCreateAny(a.put()), 0u);
    EXPECT_EQ(a->set_type(type), 0u);
    return a;
}
inline Ref<ISComAny> cert_list(const CertificateList& certs) {
    auto a = any_of(kAnyCertificateList);
    EXPECT_EQ(a->write_u32(std::uint32_t(certs.size())), 0u);
    for (const auto& c : certs) EXPECT_EQ(a->write_object(c.get(), ICertCertificate::iid), 0u);
    return a;
}
inline Ref<ISComAny> boolean(bool v) {
    auto a = any_of(kAnyBoolean);
    EXPECT_EQ(a->write_u8(v ? 1 : 0), 0u);
    return a;
}
inline Ref<ISComAny> text(const char* v) {
    auto a = any_of(kAnyText);
    EXPECT_EQ(a->write_string(v), 0u);
    return a;
}
inline Ref<ISComAny> time_value(const TTime& t) {
    auto a = any_of(kAnyTime);
    for (std::int32_t f : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisec, t.mindiff})
        EXPECT_EQ(a->write_u32(std::uint32_t(f)), 0u);
    return a;
}

// The named store of the test's VESK_ROOT with the certificates added in
// order (stores other than the cache exist once their key does).
inline void fill_store(const char* name, const CertificateList& certs) {
    vyx::CfgKey key = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", name, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgCloseKey(key, 0);
    Ref<ICertCertificateStore> s;
    ASSERT_EQ(VeskOpenCertificateStore(name, s.put()), 0u);
    for (const auto& c : certs) ASSERT_EQ(s->add(c.get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
}

} // namespace vesk::x509obj_test
