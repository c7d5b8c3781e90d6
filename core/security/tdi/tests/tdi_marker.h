#pragma once
// The TDI helper's registry marker as the agents read it (test code only):
// the value "TdiHelper" under HKLM Software\Qorvel\Vesk\LogonHelper, "" when
// it is not there.
#include <string>

#include "core/runtime/os/registry_config.h"

namespace vesk::tdi::test {

inline std::string marker() {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "LogonHelper", 0) != vyx::CfgOk) return "";
    vyx::CfgKeyPtr hold(k);
    char buf[128] = {};
    std::uint32_t n = sizeof buf - 1;
    if (vyx::CfgGetValue(k, "TdiHelper", vyx::CfgTypeString, 0, buf, &n) != vyx::CfgOk) return "";
    return buf;
}

} // namespace vesk::tdi::test
