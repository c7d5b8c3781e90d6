#pragma once
// CQOAdmBrk: the broker object its daemon serves to every user. Each call is
// authorised by polkit for the calling process as the kernel names it, then
// done by the broker's methods, and written to syslog with the caller's uid,
// the method, the key or store and the result.
#include "adminbroker/qoadmbrk_iface.h"
#include "core/runtime/base/errors.h"

namespace vesk::adminbroker {

class CQOAdmBrk final : public IQOAdmBrk, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IQOAdmBrk>(this, id, out);
    }
    std::uint32_t reserved_3() override { return E_NOT_SUPPORTED; }
    std::uint32_t reserved_4() override { return E_NOT_SUPPORTED; }
    std::uint32_t reserved_5() override { return E_NOT_SUPPORTED; }
    std::uint32_t reserved_6() override { return E_NOT_SUPPORTED; }
    std::uint32_t RgWriteValue(const char16_t* path, const char16_t* var, std::uint32_t type, const std::uint8_t* data,
                               std::uint32_t size) override;
    std::uint32_t RgDeleteValue(const char16_t* path, const char16_t* var) override;
    std::uint32_t RgCreateKey(const char16_t* path, std::uint32_t options, std::uint32_t access,
                              std::uint32_t* disposition) override;
    std::uint32_t RgDeleteKey(const char16_t* path, const char16_t* var) override;
    std::uint32_t AddTrustedCertificate(const char16_t* store, const std::uint8_t* data, std::uint32_t size) override;
    std::uint32_t DeleteTrustedCertificate(const char16_t* store, const std::uint8_t* data,
                                           std::uint32_t size) override;
    std::uint32_t StartQoAgent() override;
    // Reads the record without trusting it (a bad one is invalid), then
    // changes the comment, the marker and the disabled flag of an account
    // of the suite's account store.
    std::uint32_t SetUserInfo(const char16_t* server, const char16_t* user, std::uint32_t level,
                              const std::uint8_t* data, std::uint32_t size) override;

private:
    ~CQOAdmBrk() override = default;
};

} // namespace vesk::adminbroker
