// Classes made by modules named in the machine hive.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/scom/tests/scom_test_iface.h"
#include "testing/temp_root.h"

namespace vesk::testing {
namespace {

// An absolute path; the Relative case below shows that a path without a leading slash is refused.
const std::string kModule = std::string(VESK_TEST_BINDIR) + "/libscom_test_class.so";

class ClassModule : public RootedTest {
protected:
    void SetUp() override { ASSERT_EQ(sComInitialize(), 0u); }
    // Creates the class key and, unless module is empty, its Module value. An empty module thus
    // gives a key without the value, as NoModule needs. The stored size includes the terminating
    // zero.
    void register_class(const char* name, const std::string& module) {
        vyx::CfgKey k = nullptr;
        std::string path = std::string("Classes\\") + name;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "sCom", path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        vyx::CfgKeyPtr key(k);
        if (!module.empty()) {
            ASSERT_EQ(vyx::CfgSetValue(k, "Module", vyx::CfgTypeString, 0, 0, module.c_str(),
                                       std::uint32_t(module.size() + 1)),
                      0u); }
    }
};

TEST_F(ClassModule, RegisteredModuleMakesTheObject) {
    if (::geteuid() != 0) GTEST_SKIP() << "module folders are owned by the build user";
    register_class("TestCounter", kModule);
    ICounter* c = nullptr;
    ASSERT_EQ(sComLoadInstance("TestCounter", reinterpret_cast<void**>(&c)), 0u);
    EXPECT_EQ(c->value(), 5u);
    c->release();
}

TEST_F(ClassModule, NamesAndModulesThatCannotBeTrustedAreRefused) {
    void* out = nullptr;
    EXPECT_EQ(sComLoadInstance("TestCounter", &out), kSComClassNotRegistered);
    // Names with path separators, two dots or no characters get the same answer as a name without
    // a key.
    for (const char* bad : {"../TestCounter", "a/b", "x..y", ""})
        EXPECT_EQ(sComLoadInstance(bad, &out), kSComClassNotRegistered) << bad;

    // From here on the key exists, so the failure changes from not registered to unusable.
    register_class("NoModule", "");
    EXPECT_EQ(sComLoadInstance("NoModule", &out), kSComClassUnusable);
    register_class("Relative", "testbin/libscom_test_class.so");
    EXPECT_EQ(sComLoadInstance("Relative", &out), kSComClassUnusable);

    // The same module in a folder anyone may write to.
    auto open_dir = root_.path() / "open";
    // The mode is set in a step of its own, because the umask may strip write permission from a
    // newly created folder.
    std::filesystem::create_directories(open_dir);
    ::chmod(open_dir.c_str(), 0777);
    auto copy = open_dir / "libscom_test_class.so";
    // The copy has the same content and an absolute path, which leaves its folder as the reason
    // for the refusal.
    std::filesystem::copy_file(kModule, copy);
    register_class("Writable", copy.string());
    EXPECT_EQ(sComLoadInstance("Writable", &out), kSComClassUnusable);
    EXPECT_EQ(out, nullptr);
}

} // namespace
} // namespace vesk::testing
