// Counted start-up and shutdown, the start-up flags and plug-in loading from
// the machine hive.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/scom/context.h"
#include "core/runtime/startup/startup.h"
#include "testing/temp_root.h"

using namespace vesk;

namespace {

bool context_registered(const IID& type) {
    sComMember<IBase> found;
    return sComFindContext(type, ISComMarshal::iid, found.put_void()) == 0;
}

bool listening() {
    sComGlobalContext* ctx = scom_context();
    return ctx && ctx->running.load();
}

class StartupTest : public vesk::testing::RootedTest {
protected:
    void TearDown() override {
        while (start_count() > 0) VeskShutdown();
    }
};

TEST_F(StartupTest, SecondStartOnlyCountsAndLastShutdownStopsSCom) {
    ASSERT_EQ(VeskInitialize(0), 0u);
    ASSERT_EQ(VeskInitialize(0), 0u);
    EXPECT_EQ(start_count(), 2);
    EXPECT_TRUE(listening());
    EXPECT_TRUE(context_registered(kVeskErrorContextType));
    VeskShutdown();
    EXPECT_TRUE(listening());
    EXPECT_TRUE(context_registered(kVeskErrorContextType));
    VeskShutdown();
    EXPECT_FALSE(listening());
    EXPECT_FALSE(context_registered(kVeskErrorContextType));
    // Started again after a complete shutdown.
    ASSERT_EQ(VeskInitialize(0), 0u);
    EXPECT_TRUE(listening());
    EXPECT_TRUE(context_registered(kVeskErrorContextType));
}

TEST_F(StartupTest, ConcurrentFirstStartsAllSucceedAndCountEach) {
    constexpr int kThreads = 8;
    std::vector<std::uint32_t> results(kThreads, 99);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { results[i] = VeskInitialize(0); });
    for (auto& t : threads) t.join();
    for (std::uint32_t rc : results) EXPECT_EQ(rc, 0u);
    EXPECT_EQ(start_count(), kThreads);
    EXPECT_TRUE(listening());
    for (int i = 0; i < kThreads - 1; ++i) VeskShutdown();
    EXPECT_TRUE(listening());
    VeskShutdown();
    EXPECT_FALSE(listening());
}

TEST_F(StartupTest, ShutdownWithoutStartDoesNotSwallowTheNextStart) {
    VeskShutdown();
    EXPECT_EQ(start_count(), 0);
    ASSERT_EQ(VeskInitialize(1), 0u);
    EXPECT_EQ(start_count(), 1);
    EXPECT_TRUE(context_registered(kVeskErrorContextType));
}

TEST_F(StartupTest, FailedFirstStartIsNotCountedAndCanBeRetried) {
    // The listener has no way in: its endpoint folder would lie in a folder
    // anyone may change, and someone holds the abstract name.
    std::filesystem::path run = root_.path() / "run";
    std::filesystem::create_directory(run);
    std::filesystem::permissions(run, std::filesystem::perms(0777));
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "qorvel/SCOM-" + std::to_string(::getpid());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_NE(VeskInitialize(0), 0u);
    EXPECT_EQ(start_count(), 0);
    ::close(s);
    std::filesystem::permissions(run, std::filesystem::perms(0700));
    ASSERT_EQ(VeskInitialize(0), 0u);
    EXPECT_EQ(start_count(), 1);
    EXPECT_TRUE(listening());
}

struct FlagCase {
    std::int32_t flags;
    bool listener;
    bool security;
    std::uint32_t scom_flags;
};

class StartupFlagsTest : public StartupTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(StartupFlagsTest, FlagsPickListenerSecurityContextAndSComFlags) {
    const FlagCase& c = GetParam();
    ASSERT_EQ(VeskInitialize(c.flags), 0u);
    EXPECT_EQ(listening(), c.listener);
    sComGlobalContext* ctx = scom_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->listen_thread_started, c.listener);
    EXPECT_EQ(ctx->flags, c.scom_flags);
    EXPECT_TRUE(context_registered(kVeskErrorContextType));
    EXPECT_EQ(context_registered(kVeskSecurityContextType), c.security);
    VeskShutdown();
    EXPECT_FALSE(context_registered(kVeskSecurityContextType));
}

INSTANTIATE_TEST_SUITE_P(Flags, StartupFlagsTest,
                         ::testing::Values(FlagCase{0, true, false, 0}, FlagCase{1, false, false, 0},
                                           FlagCase{3, false, true, 0},
                                           FlagCase{5, false, false, sComGlobalContext::kFlagThreadBoundStubs},
                                           FlagCase{8, true, false, sComGlobalContext::kFlagNoNesting}));

// --- Plug-in modules

void write_vesk_key(const std::string& dir, const std::string& modules, bool multi) {
    vyx::CfgKey key = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr k(key);
    ASSERT_EQ(vyx::CfgSetValue(key, "InstallDir", vyx::CfgTypeString, 0, 0, dir.c_str(),
                               std::uint32_t(dir.size() + 1)),
              vyx::CfgOk);
    std::string m = modules;
    if (multi) {
        for (char& ch : m)
            if (ch == ',') ch = '\0';
        m.push_back('\0');
    }
    ASSERT_EQ(vyx::CfgSetValue(key, "Modules", vyx::CfgTypeString, 0, multi ? 1 : 0, m.c_str(),
                               std::uint32_t(m.size() + 1)),
              vyx::CfgOk);
}

bool module_loaded(const std::string& name) {
    std::string path = std::string(VESK_TEST_BINDIR) + "/" + name + ".so";
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    ::dlclose(h);
    return true;
}

std::string started_order() {
    const char* v = std::getenv("VESK_TEST_MODULE_ORDER");
    return v ? v : "";
}

struct ModuleCase {
    const char* label;
    const char* modules;
    bool multi;
    const char* started; // VeskInitModule calls in order
    std::vector<std::pair<const char*, bool>> loaded;
};

class ModuleLoadTest : public StartupTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ModuleLoadTest, ListedModulesAreStartedInOrderAndFailedOnesUnloaded) {
    const ModuleCase& c = GetParam();
    ::unsetenv("VESK_TEST_MODULE_ORDER");
    write_vesk_key(VESK_TEST_BINDIR, c.modules, c.multi);
    ASSERT_EQ(VeskInitialize(1), 0u);
    EXPECT_EQ(started_order(), c.started);
    for (auto& [name, loaded] : c.loaded) EXPECT_EQ(module_loaded(name), loaded) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ModuleLoadTest,
    ::testing::Values(
        ModuleCase{"CommaAndBlank", "startup_mod_second, startup_mod_first", false,
                   "startup_mod_second,startup_mod_first",
                   {{"startup_mod_second", true}, {"startup_mod_first", true}}},
        ModuleCase{"MultiString", "startup_mod_second,startup_mod_first", true, "startup_mod_second,startup_mod_first",
                   {{"startup_mod_second", true}, {"startup_mod_first", true}}},
        ModuleCase{"NoExportStaysLoaded", "startup_mod_noexport startup_mod_first", false, "startup_mod_first",
                   {{"startup_mod_noexport", true}, {"startup_mod_first", true}}},
        ModuleCase{"FailingInitIsUnloaded", "startup_mod_fail,,startup_mod_first", false,
                   "startup_mod_fail,startup_mod_first",
                   {{"startup_mod_fail", false}, {"startup_mod_first", true}}},
        ModuleCase{"MissingModuleIsSkipped", "no_such_module startup_mod_first", false, "startup_mod_first",
                   {{"startup_mod_first", true}}},
        ModuleCase{"NamesThatLeaveTheFolderAreRefused",
                   "../testbin/startup_mod_first,sub/startup_mod_second,..", false, "",
                   {{"startup_mod_first", false}, {"startup_mod_second", false}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StartupTest, RelativeInstallDirLoadsNothing) {
    ::unsetenv("VESK_TEST_MODULE_ORDER");
    std::string bindir = VESK_TEST_BINDIR;
    ASSERT_EQ(::chdir(bindir.c_str()), 0);
    write_vesk_key(".", "startup_mod_first", false);
    ASSERT_EQ(VeskInitialize(1), 0u);
    EXPECT_EQ(started_order(), "");
    EXPECT_FALSE(module_loaded("startup_mod_first"));
}

TEST_F(StartupTest, ModulesAreReadFromTheMachineHiveOnly) {
    ::unsetenv("VESK_TEST_MODULE_ORDER");
    vyx::CfgKey key = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", nullptr,
                              vyx::CfgFlagWrite | vyx::CfgFlagCreate | vyx::CfgFlagUser),
              vyx::CfgOk);
    vyx::CfgKeyPtr k(key);
    std::string dir = VESK_TEST_BINDIR, mods = "startup_mod_first";
    ASSERT_EQ(vyx::CfgSetValue(key, "InstallDir", vyx::CfgTypeString, 0, 0, dir.c_str(), std::uint32_t(dir.size() + 1)),
              vyx::CfgOk);
    ASSERT_EQ(vyx::CfgSetValue(key, "Modules", vyx::CfgTypeString, 0, 0, mods.c_str(), std::uint32_t(mods.size() + 1)),
              vyx::CfgOk);
    ASSERT_EQ(VeskInitialize(1), 0u);
    EXPECT_EQ(started_order(), "");
}

} // namespace
