#pragma once
// CAdmBrk, the client of the administration broker: the machine changes of
// the client pages go to the broker daemon, found by its published name
// (the system manager is asked to start it when it is not there), which
// asks polkit about this process for every call. Without a broker a root
// caller does the work itself; any other caller is refused.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/cert/x509obj/certificate.h"

namespace vesk::kvapi {

class CAdmBrk {
public:
    // The process's holder.
    static CAdmBrk& GetInstance();

    // 0 when the broker can be reached (started when it was not), or when
    // the caller is root and does the work itself; else E_FAIL (0x80004005).
    [[nodiscard]] std::uint32_t RequestElevation();
    [[nodiscard]] std::uint32_t StartQoAgent();
    // `path` below the machine hive ("SOFTWARE\..."), `type` a registry
    // type (REG_SZ 1, REG_BINARY 3, REG_DWORD 4).
    [[nodiscard]] std::uint32_t RgWriteValue(std::u16string_view path, std::u16string_view var, std::uint32_t type,
                                             std::span<const std::uint8_t> data);
    // Removes a value the table allows; CfgNotFound (7) when it is not there.
    [[nodiscard]] std::uint32_t RgDeleteValue(std::u16string_view path, std::u16string_view var);
    [[nodiscard]] std::uint32_t AddTrustedCertificate(std::u16string_view store, ICertCertificate* cert);

private:
    CAdmBrk() = default;
};

inline constexpr std::uint32_t kBrokerFail = 0x80004005;
inline constexpr std::uint32_t kBrokerAccessDenied = 5;

} // namespace vesk::kvapi
