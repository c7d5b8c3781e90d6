// The machine role as the logon providers ask it. Apart from text.cpp, which
// programs without the registry layer compile on its own.
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"

namespace vyx {

// A site or a test without a Kerberos realm sets the role in the machine
// hive: Software\Qorvel\Logon, DWORD "MachineType" (1 to 4).
int NtGetLocalMachineType() {
    CfgKey k = nullptr;
    if (CfgOpenKey(&k, "Qorvel", "Logon", nullptr, 0) == CfgOk) {
        CfgKeyPtr key(k);
        std::uint32_t role = 0, size = sizeof role;
        if (CfgGetValue(k, "MachineType", CfgTypeDword, 0, &role, &size) == CfgOk && size == sizeof role &&
            role >= kMachineStandalone && role <= 4)
            return static_cast<int>(role);
    }
    return NtGetMachineType(nullptr, nullptr, 0);
}

} // namespace vyx
