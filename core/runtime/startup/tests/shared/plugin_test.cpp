// The algorithm plug-in named in the machine hive is loaded by the first
// start-up and its algorithms are found in the registry.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime/alg/registry.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "testing/temp_root.h"

using namespace vesk;

namespace {

class PluginTest : public vesk::testing::RootedTest {
protected:
    void TearDown() override { VeskShutdown(); }
    void name_modules(const std::string& modules) {
        std::string dir = std::filesystem::path(VESK_ALG_MODULE_PATH).parent_path().string();
        vyx::CfgKey key = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr k(key);
        ASSERT_EQ(vyx::CfgSetValue(key, "InstallDir", vyx::CfgTypeString, 0, 0, dir.c_str(),
                                   std::uint32_t(dir.size() + 1)),
                  vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(key, "Modules", vyx::CfgTypeString, 0, 0, modules.c_str(),
                                   std::uint32_t(modules.size() + 1)),
                  vyx::CfgOk);
    }
    std::uint32_t find_sha256() {
        sComMember<IAlgAlgorithm> alg;
        return VeskAlgFromName("sha256", AlgType::hash, Buffer{}, alg.put());
    }
};

TEST_F(PluginTest, ListedAlgorithmModuleRegistersItsAlgorithms) {
    EXPECT_EQ(find_sha256(), E_ALG_NOT_FOUND);
    name_modules("veskalg");
    ASSERT_EQ(VeskInitialize(1), 0u);
    EXPECT_EQ(find_sha256(), 0u);
}

TEST_F(PluginTest, UnlistedAlgorithmModuleIsNotLoaded) {
    name_modules("");
    ASSERT_EQ(VeskInitialize(1), 0u);
    EXPECT_EQ(find_sha256(), E_ALG_NOT_FOUND);
}

} // namespace
