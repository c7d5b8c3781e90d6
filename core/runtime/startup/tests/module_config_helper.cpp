// Names plug-in modules in the machine hive of the VESK_ROOT it inherits, for
// tests that link only the shared core library (which keeps the registry
// layer to itself):
//   module_config_helper <InstallDir> <Modules>
// Exit 0 when both values are written, 1 otherwise.
#include <cstdint>
#include <cstring>

#include "core/runtime/os/registry_config.h"

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return 1;
    vyx::CfgKeyPtr closer(key);
    for (int i = 0; i < 2; ++i) {
        const char* name = i == 0 ? "InstallDir" : "Modules";
        const char* value = argv[1 + i];
        if (vyx::CfgSetValue(key, name, vyx::CfgTypeString, 0, 0, value, std::uint32_t(std::strlen(value) + 1)) !=
            vyx::CfgOk)
            return 1;
    }
    return 0;
}
