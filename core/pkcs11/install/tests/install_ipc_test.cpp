// Runs Install through veskrun in a child process with a private HOME and
// VESK_ROOT, against the system's NSS, and reads the profiles back with NSS's
// own modutil. NSS loads the core library itself as the PKCS#11 module it
// registers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "core/pkcs11/install/nss_library.h"
#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::pkcs11_install {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::string> on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The sanitizer runtime this test runs with, if any (from our own mappings).
std::string sanitizer_runtime() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find("/libasan.so", slash) != std::string::npos)
            return line.substr(slash);
    }
    return "";
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Sets variables for the life of the object (the child inherits them).
class ScopedEnv {
public:
    explicit ScopedEnv(const Env& env) {
        for (const auto& [name, value] : env) {
            const char* old = std::getenv(name.c_str());
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Ran {
    int status = -1; // exit status; -signal; -1000 on time-out
    std::string output; // stdout and stderr together
};

// Runs a program with the given variables added, its output in `log`.
Ran run(const fs::path& log, const std::vector<std::string>& argv, const Env& env = {}) {
    ScopedEnv scoped(env);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::optional<int> status;
    {
        vesk::testing::ChildProcess child(argv[0], {argv.begin() + 1, argv.end()});
        ::dup2(saved_out, 1);
        ::dup2(saved_err, 2);
        status = child.wait(std::chrono::seconds(60));
    }
    ::close(saved_out);
    ::close(saved_err);
    ::close(out);
    return {status ? *status : -1000, slurp(log)};
}

class InstallTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        home_ = root_.path() / "home";
        fs::create_directories(home_);
        firefox_ = home_ / ".mozilla" / "firefox";
        thunderbird_ = home_ / ".thunderbird";
        // Every trace line of the run (TRC_ERROR and TRC_INFO), on stderr.
        set_machine_value("Debug", "*", "DebugFlags", 0x12u);
        nss_ = nss_library_path();
        asan_ = sanitizer_runtime();
    }

    void set_machine_value(const char* product, const char* path, const char* name, std::uint32_t v) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", product, path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeDword, 0, 0, &v, 4), vyx::CfgOk);
    }
    void set_nss_library(const std::string& s) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "NssLibrary", vyx::CfgTypeString, 0, 0, s.c_str(), std::uint32_t(s.size() + 1)), vyx::CfgOk);
    }

    // Skips the test when NSS or its tools are missing.
    bool have_nss_tools() {
        certutil_ = on_path("certutil").value_or("");
        modutil_ = on_path("modutil").value_or("");
        return !nss_.empty() && !certutil_.empty() && !modutil_.empty();
    }

    // A profile with fresh, empty NSS databases made by certutil.
    fs::path make_profile(const fs::path& folder, const std::string& name) {
        fs::path dir = folder / name;
        fs::create_directories(dir);
        Ran r = run(root_.path() / "certutil.log",
                    {certutil_, "-N", "-d", "sql:" + dir.string(), "--empty-password"});
        EXPECT_EQ(r.status, 0) << r.output;
        return dir;
    }

    // The environment of an Install run. NSS keeps allocations in its own
    // static data; when it is unloaded at the end of a program's registration
    // they look lost to LeakSanitizer, without a module name to suppress them
    // by. Preloading the NSS libraries keeps them mapped, so that the leak
    // check still covers our code but not NSS's unloading.
    Env install_env(bool loads_nss) {
        Env env{{"HOME", home_.string()}, {"VESK_TRACE_STDERR", "1"}};
        if (loads_nss && !asan_.empty() && !nss_.empty()) {
            fs::path dir = fs::path(nss_).parent_path();
            env.push_back({"LD_PRELOAD", asan_ + " " + nss_ + " " + (dir / "libsoftokn3.so").string()});
        }
        return env;
    }

    Ran install(const std::string& library, bool loads_nss) {
        return run(root_.path() / "install.log", {VESK_RUN, library, "Install"}, install_env(loads_nss));
    }

    // modutil's listing; it loads the registered modules, so the sanitized
    // core library needs the sanitizer runtime in modutil too.
    std::string modules(const fs::path& profile) {
        Env env;
        if (!asan_.empty()) env = {{"LD_PRELOAD", asan_}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        Ran r = run(root_.path() / "modutil.log", {modutil_, "-dbdir", "sql:" + profile.string(), "-list"}, env);
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }

    static std::string library() { return fs::canonical(VESK_CORE_LIBRARY).string(); }

    fs::path home_, firefox_, thunderbird_;
    std::string nss_, asan_, certutil_, modutil_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(InstallTest, NeitherProgramInstalledTracesNotInstalledForBothAndShowsNothing) {
    Ran r = install(VESK_CORE_LIBRARY, false);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallFirefox START\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallFirefox: NOT INSTALLED\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallThunderbird START\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallThunderbird: NOT INSTALLED\n")) << r.output;
    EXPECT_FALSE(contains(r.output, "Kelvaro: ")) << r.output;
}

TEST_F(InstallTest, UnusableNssLibraryShowsTheFailureAndSkipsThunderbird) {
    struct Case {
        const char* name;
        std::string setting;
        const char* detail;
    };
    const Case cases[] = {
        {"missing file", (root_.path() / "nowhere" / "libnss3.so").string(), "Failed to load nss3.dll"},
        {"bare name for the search path", "libnss3.so", "Failed to load nss3.dll"},
        {"a library without NSS's functions", library(), "Failed to use nss3.dll"},
    };
    fs::create_directories(firefox_);
    fs::create_directories(thunderbird_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_nss_library(c.setting);
        Ran r = install(VESK_CORE_LIBRARY, false);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallFirefox: InstallMozillaLoadNSS ERROR return hex: 19CA\n"))
            << r.output;
        EXPECT_TRUE(contains(r.output, std::string("Kelvaro: Failed to install Firefox PKCS#11 module. Not installed ") +
                                           c.detail + "\n"))
            << r.output;
        EXPECT_FALSE(contains(r.output, "InstallThunderbird")) << r.output;
    }
}

TEST_F(InstallTest, EmptyProfilesFoldersSucceed) {
    if (nss_.empty()) GTEST_SKIP() << "no libnss3 on this machine";
    fs::create_directories(firefox_);
    fs::create_directories(thunderbird_);
    Ran r = install(VESK_CORE_LIBRARY, true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallFirefox DONE\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallThunderbird DONE\n")) << r.output;
    EXPECT_FALSE(contains(r.output, "Kelvaro: ")) << r.output;
}

TEST_F(InstallTest, RegistersTheLibraryInEveryProfileOfBothPrograms) {
    if (!have_nss_tools()) GTEST_SKIP() << "NSS tools (certutil, modutil) not installed";
    // Firefox: one profile with databases, one named by profiles.ini that was
    // never opened, the folder's other entries, and a damaged profile (one
    // failing profile beside good ones is no failure).
    fs::path used = make_profile(firefox_, "k3x9.default-release");
    fs::path fresh = firefox_ / "q7w2.default";
    fs::create_directories(fresh);
    fs::create_directories(firefox_ / "Crash Reports" / "events");
    fs::create_directories(firefox_ / "Pending Pings");
    std::ofstream(firefox_ / "installs.ini") << "[4F96D1932A9F858E]\nDefault=k3x9.default-release\nLocked=1\n";
    std::ofstream(firefox_ / "profiles.ini")
        << "[Install4F96D1932A9F858E]\nDefault=k3x9.default-release\nLocked=1\n\n"
           "[Profile1]\nName=default\nIsRelative=1\nPath=q7w2.default\nDefault=1\n\n"
           "[Profile0]\nName=default-release\nIsRelative=1\nPath=k3x9.default-release\n\n"
           "[General]\nStartWithLastProfile=1\nVersion=2\n";
    fs::path damaged = firefox_ / "damaged.default";
    fs::create_directories(damaged);
    std::ofstream(damaged / "cert9.db") << "this is no database";
    // Thunderbird: one profile, no profiles.ini.
    fs::path mail = make_profile(thunderbird_, "m4ab.default");

    Ran r = install(library(), true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(contains(r.output, "Kelvaro: ")) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallFirefox DONE\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallThunderbird DONE\n")) << r.output;
    for (const fs::path& profile : {used, fresh, mail}) {
        SCOPED_TRACE(profile.string());
        std::string listing = modules(profile);
        EXPECT_TRUE(contains(listing, ". Kelvaro\n")) << listing;
        EXPECT_TRUE(contains(listing, "library name: " + library() + "\n")) << listing;
    }
    EXPECT_FALSE(fs::exists(firefox_ / "Crash Reports" / "cert9.db"));
    EXPECT_FALSE(fs::exists(firefox_ / "Pending Pings" / "pkcs11.txt"));
}

TEST_F(InstallTest, ProfileThatAlreadyListsTheModuleIsLeftUntouched) {
    if (!have_nss_tools()) GTEST_SKIP() << "NSS tools (certutil, modutil) not installed";
    fs::path listed = make_profile(firefox_, "a1.default");
    fs::path other = fs::path(nss_).parent_path() / "libnssckbi.so";
    if (!fs::exists(other)) GTEST_SKIP() << "no second PKCS#11 library to pre-register";
    Ran added = run(root_.path() / "modutil-add.log",
                    {modutil_, "-dbdir", "sql:" + listed.string(), "-add", "Kelvaro", "-libfile", other.string(), "-force"});
    ASSERT_EQ(added.status, 0) << added.output;
    std::string before = slurp(listed / "pkcs11.txt");

    Ran r = install(library(), true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallFirefox DONE\n")) << r.output;
    EXPECT_EQ(slurp(listed / "pkcs11.txt"), before);
    std::string listing = modules(listed);
    EXPECT_EQ(count(listing, ". Kelvaro\n"), 1u) << listing;
    EXPECT_TRUE(contains(listing, "library name: " + other.string() + "\n")) << listing;
}

TEST_F(InstallTest, FailingFirefoxProfilesAreTracedNotShownAndThunderbirdIsStillRegistered) {
    if (!have_nss_tools()) GTEST_SKIP() << "NSS tools (certutil, modutil) not installed";
    fs::create_directories(firefox_ / "bad.default");
    std::ofstream(firefox_ / "bad.default" / "cert9.db") << "this is no database";
    fs::path mail = make_profile(thunderbird_, "m1.default");

    Ran r = install(library(), true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output,
                         "VESK_CORE:: InstallFirefox: InstallMozillaEnumProfiles ERROR return HR hex: 19CB, RC int: 0\n"))
        << r.output;
    EXPECT_FALSE(contains(r.output, "Kelvaro: ")) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallThunderbird DONE\n")) << r.output;
    EXPECT_TRUE(contains(modules(mail), "library name: " + library() + "\n"));
}

TEST_F(InstallTest, FailingThunderbirdProfilesAreShown) {
    if (!have_nss_tools()) GTEST_SKIP() << "NSS tools (certutil, modutil) not installed";
    fs::path web = make_profile(firefox_, "w1.default");
    fs::create_directories(thunderbird_ / "bad.default");
    std::ofstream(thunderbird_ / "bad.default" / "cert9.db") << "this is no database";

    Ran r = install(library(), true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "VESK_CORE:: InstallFirefox DONE\n")) << r.output;
    EXPECT_TRUE(contains(r.output,
                         "VESK_CORE:: InstallThunderbird: InstallMozillaEnumProfiles ERROR return HR hex: 19CB, RC int: 0\n"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "Kelvaro: Failed to install Thunderbird PKCS#11 module. Installed failed \n"))
        << r.output;
    EXPECT_TRUE(contains(modules(web), "library name: " + library() + "\n"));
}

} // namespace
} // namespace vesk::pkcs11_install
