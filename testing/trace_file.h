#pragma once
// Every trace level of every module, and of this program by its own name,
// into one file: for tests that read what was traced (or that no secret was).
#include <filesystem>
#include <string>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::testing {

// "" when set (and the trace restarted on it), else what failed.
inline std::string trace_everything_to(const std::filesystem::path& file) {
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    for (const char* module : {"*", program.c_str()}) {
        vyx::CfgKey d = nullptr;
        if (vyx::CfgOpenKey(&d, "Qorvel", "Debug", module, vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
            return std::string("cannot open Qorvel\\Debug\\") + module;
        vyx::CfgKeyPtr hold(d);
        const std::uint32_t all = 0xFFFFFFFF;
        if (vyx::CfgSetValue(d, "DebugFlags", vyx::CfgTypeDword, 0, 0, &all, 4) != vyx::CfgOk)
            return std::string("cannot set DebugFlags of ") + module;
    }
    vyx::CfgKey q = nullptr;
    if (vyx::CfgOpenKey(&q, "Qorvel", nullptr, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return "cannot open Qorvel";
    vyx::CfgKeyPtr hold(q);
    const std::string path = file.string();
    if (vyx::CfgSetValue(q, "DbgTraceFile", vyx::CfgTypeString, 0, 0, path.c_str(), std::uint32_t(path.size() + 1)) !=
        vyx::CfgOk)
        return "cannot set DbgTraceFile";
    vyx::DbgReset();
    return "";
}

} // namespace vesk::testing
