#pragma once
// IQOAdmBrk, the administration broker's interface over sCom, and its
// descriptor. Slots 3 to 6 are kept free, so that the methods stand in
// slots 7 to 14 as the broker's clients number them. Texts are UTF-16; byte
// arrays are a pointer and a 32-bit length.
#include <cstdint>

#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// The name the broker is published under, in the machine scope.
inline constexpr const char* kAdminBrokerName = "QoAdmBrk";

class IQOAdmBrk : public IBase {
public:
    static constexpr IID iid = make_guid("1958DF03-2504-4638-9A89-DB9BD8FB8D85");
    // Slots 3 to 6: kept free; they answer 503.
    virtual std::uint32_t reserved_3() = 0;
    virtual std::uint32_t reserved_4() = 0;
    virtual std::uint32_t reserved_5() = 0;
    virtual std::uint32_t reserved_6() = 0;
    virtual std::uint32_t RgWriteValue(const char16_t* path, const char16_t* var, std::uint32_t type,
                                       const std::uint8_t* data, std::uint32_t size) = 0;
    virtual std::uint32_t RgDeleteValue(const char16_t* path, const char16_t* var) = 0;
    virtual std::uint32_t RgCreateKey(const char16_t* path, std::uint32_t options, std::uint32_t access,
                                      std::uint32_t* disposition) = 0;
    virtual std::uint32_t RgDeleteKey(const char16_t* path, const char16_t* var) = 0;
    virtual std::uint32_t AddTrustedCertificate(const char16_t* store, const std::uint8_t* data,
                                                std::uint32_t size) = 0;
    virtual std::uint32_t DeleteTrustedCertificate(const char16_t* store, const std::uint8_t* data,
                                                   std::uint32_t size) = 0;
    virtual std::uint32_t StartQoAgent() = 0;
    virtual std::uint32_t SetUserInfo(const char16_t* server, const char16_t* user, std::uint32_t level,
                                      const std::uint8_t* data, std::uint32_t size) = 0;

protected:
    ~IQOAdmBrk() = default;
};

namespace admbrk_desc {
// Two texts, a word and bytes: RgWriteValue and SetUserInfo.
inline const sComParamDesc kTextsWordBytes[] = {{scom_param(kSComWString, kSComIn), nullptr},
                                                {scom_param(kSComWString, kSComIn), nullptr},
                                                {scom_param(kSComU32, kSComIn), nullptr},
                                                {scom_param(kSComBlobPtrLen, kSComIn), nullptr}};
inline const sComParamDesc kTwoTexts[] = {{scom_param(kSComWString, kSComIn), nullptr},
                                          {scom_param(kSComWString, kSComIn), nullptr}};
inline const sComParamDesc kCreate[] = {{scom_param(kSComWString, kSComIn), nullptr},
                                        {scom_param(kSComU32, kSComIn), nullptr},
                                        {scom_param(kSComU32, kSComIn), nullptr},
                                        {scom_param(kSComU32, kSComOut), nullptr}};
inline const sComParamDesc kTextBytes[] = {{scom_param(kSComWString, kSComIn), nullptr},
                                           {scom_param(kSComBlobPtrLen, kSComIn), nullptr}};
inline const sComMethodDesc kMethods[] = {
    {"reserved_3", 0, nullptr},     {"reserved_4", 0, nullptr},
    {"reserved_5", 0, nullptr},     {"reserved_6", 0, nullptr},
    {"RgWriteValue", 4, kTextsWordBytes},    {"RgDeleteValue", 2, kTwoTexts},
    {"RgCreateKey", 4, kCreate},    {"RgDeleteKey", 2, kTwoTexts},
    {"AddTrustedCertificate", 2, kTextBytes}, {"DeleteTrustedCertificate", 2, kTextBytes},
    {"StartQoAgent", 0, nullptr},   {"SetUserInfo", 4, kTextsWordBytes}};
inline sComInterfaceDesc kDesc{&IQOAdmBrk::iid, 12, kMethods, nullptr};
} // namespace admbrk_desc

// Enters the descriptor for marshalling in this process (once is enough).
inline void register_admin_broker_interface() {
    sComAddInterface(&admbrk_desc::kDesc);
    scom_bind_interface<IQOAdmBrk>();
}

} // namespace vesk
