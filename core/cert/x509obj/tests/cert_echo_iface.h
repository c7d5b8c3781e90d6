#pragma once
// The interface of the by-value tests: the helper process serves it and
// receives and hands back certificates, which travel by value.
#include <cstdint>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/scom.h"

namespace vesk::x509obj_test {

class ICertEcho : public IBase {
public:
    static constexpr IID iid = make_guid("5A0E4C3B-7D21-4F86-9B3E-2C61D8A4F017");
    // What the serving process sees of the certificate it got:
    // "<subject>|<SHA-1 fingerprint hex>|<code of verifying it with its own key>|<by value: 1 or 0>",
    // "null" for no certificate.
    virtual std::uint32_t describe(ICertCertificate* cert, char** text) = 0;
    // The certificate handed back as it came.
    virtual std::uint32_t bounce(ICertCertificate* in, ICertCertificate** out) = 0;

protected:
    ~ICertEcho() = default;
};

inline const sComParamDesc kEchoDescribe[] = {{scom_param(kSComInterface, kSComIn), &ICertCertificate::iid},
                                              {scom_param(kSComString, kSComOut), nullptr}};
inline const sComParamDesc kEchoBounce[] = {{scom_param(kSComInterface, kSComIn), &ICertCertificate::iid},
                                            {scom_param(kSComInterface, kSComOut), &ICertCertificate::iid}};
inline const sComMethodDesc kEchoMethods[] = {{"describe", 2, kEchoDescribe}, {"bounce", 2, kEchoBounce}};
inline sComInterfaceDesc kEchoDesc{&ICertEcho::iid, 2, kEchoMethods, nullptr};

// The proxies' type binding (scom_bind_interface) is not exported from the
// library these tests link, so the test programs are built without the
// sanitizer's dynamic-type check (tests/CMakeLists.txt).
inline void register_echo_interface() {
    sComAddInterface(&kEchoDesc);
    scom_bind_interface<ICertEcho>();
}

} // namespace vesk::x509obj_test
