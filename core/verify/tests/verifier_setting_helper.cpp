// Another process's write of a verification setting, for the test that the
// next verifier sees it:
//   verifier_setting_helper <value name> <text>
// writes the text as a string value under Qorvel\Vesk\Config\Verification of
// the machine part of the registry. Exit 0 on success.
#include <cstring>

#include "core/runtime/os/registry_config.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Config\\Verification", vyx::CfgFlagWrite | vyx::CfgFlagCreate) !=
        vyx::CfgOk)
        return 3;
    vyx::CfgKeyPtr key(raw);
    const std::uint32_t size = std::uint32_t(std::strlen(argv[2]) + 1);
    return vyx::CfgSetValue(key.get(), argv[1], vyx::CfgTypeString, 0, 0, argv[2], size) == vyx::CfgOk ? 0 : 4;
}
