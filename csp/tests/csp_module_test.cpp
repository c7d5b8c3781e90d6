// kvcsp.so as the host and the registration program see it.
#include <filesystem>
#include <string>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/registry_config.h"
#include "platform/capi/host/crypt.h"
#include "platform/capi/host/registration.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk::capi;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

constexpr const char* kCsp = "Kelvaro CSP";

// The helpers run the registration tool as a child process, while the tests look at the registry
// from this process, so both must work on the same root.
class CspGlobalsModule : public vesk::testing::RootedTest {
protected:
    // The root is set in front of the command, so only the child gets it this way. The arguments
    // reach the shell unquoted. Error output is merged in, so tests can search the result for
    // refusal messages.
    std::string tool(const std::string& args, int* status) {
        return run_command("VESK_ROOT=" + shell_quote(root_.path().string()) + " " + VESK_CAPI_TOOL + " " + args + " 2>&1",
                           status);
    }
    bool registered() {
        std::vector<ProviderEntry> all;
        EXPECT_EQ(list_providers(&all), 0u);
        for (const auto& p : all)
            if (p.name == kCsp) return true;
        return false;
    }
    // Numbered directories (m1, m2) keep copies with the same leaf name apart. Both modes are set
    // explicitly, so the file's mode is the only permission that differs between copies.
    std::string copy_csp(const std::string& leaf, fs::perms file) {
        fs::path dir = scratch_.path() / ("m" + std::to_string(++copies_));
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms(0755));
        fs::copy_file(VESK_KVCSP, dir / leaf);
        fs::permissions(dir / leaf, file);
        return (dir / leaf).string();
    }

    vesk::testing::TempDir scratch_;
    int copies_ = 0;
};

TEST_F(CspGlobalsModule, RegisterWritesTheProviderKeyAndTheHostLoadsIt) {
    int status = 0;
    std::string out = tool(std::string("register ") + VESK_KVCSP, &status);
    ASSERT_EQ(status, 0) << out;
    vyx::CfgKey key = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&key, nullptr, nullptr, "Microsoft\\Cryptography\\Defaults\\Provider\\Kelvaro CSP", 0), 0u);
    vyx::CfgKeyPtr holder(key);
    char image[4096] = {};
    // One byte less than the zeroed buffer, so the path stays terminated even if the value fills
    // all the space offered.
    std::uint32_t n = sizeof image - 1;
    ASSERT_EQ(vyx::CfgGetValue(key, "Image Path", vyx::CfgTypeString, 0, image, &n), 0u);
    EXPECT_EQ(fs::path(image), fs::canonical(VESK_KVCSP));
    for (const auto& [value, want] : {std::pair{"Type", 1u}, std::pair{"SigInFile", 0u}}) {
        // 99 is neither expected value, so a call that succeeds without writing fails the
        // comparison.
        std::uint32_t v = 99, size = sizeof v;
        ASSERT_EQ(vyx::CfgGetValue(key, value, vyx::CfgTypeDword, 0, &v, &size), 0u) << value;
        EXPECT_EQ(v, want) << value;
    }
    std::uint32_t type = 0, size = 0;
    EXPECT_EQ(vyx::CfgQueryValue(key, "Signature", &type, nullptr, &size), vyx::CfgNotFound);
    // The key is closed here, before the later steps unregister the provider it belongs to.
    holder.reset();

    // The host loads it by that entry, and its start-up runs: with the
    // software providers registered, what fails is only what needs a card
    // server (none runs here).
    out = tool("register-defaults " + std::string(VESK_CAPI_SOFT), &status);
    ASSERT_EQ(status, 0) << out;
    HCRYPTPROV p = 0;
    BOOL ok = CryptAcquireContextA(&p, nullptr, kCsp, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
    // Read at once, before the calls below can replace it.
    DWORD e = vyx::GetLastError();
    // RTLD_NOLOAD loads nothing itself, so a handle proves the acquisition brought the module in,
    // whether or not it succeeded.
    EXPECT_NE(::dlopen(fs::canonical(VESK_KVCSP).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    if (ok) {
        BYTE buf[16] = {};
        EXPECT_TRUE(CryptGenRandom(p, sizeof buf, buf));
        EXPECT_TRUE(CryptReleaseContext(p, 0));
    } else {
        // The mask drops the low 16 bits: 0x8009001D becomes 0x80090000 and fails here, while the
        // smart card code 0x8010001D becomes 0x80100000 and passes.
        EXPECT_NE(e & 0xFFFF0000u, 0x80090000u) << std::hex << e; // not a CryptoAPI loading code
        std::printf("acquisition without a card server: %x\n", unsigned(e));
    }

    out = tool(std::string("unregister ") + VESK_KVCSP, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(registered());
    // Also when there is nothing to remove.
    out = tool(std::string("unregister ") + VESK_KVCSP, &status);
    EXPECT_EQ(status, 0) << out;
}

TEST_F(CspGlobalsModule, RefusedModulesLeaveNothingRegistered) {
    struct Case {
        const char* what;
        std::string module;
        const char* says;
    } const cases[] = {
        {"no extension", copy_csp("kvcsp", fs::perms(0644)), "0x8007007B"},
        {"relative path", "kvcsp.so", "absolute path"},
        {"writable by others", copy_csp("kvcsp.so", fs::perms(0666)), "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = 0;
        std::string out = tool("register " + c.module, &status);
        EXPECT_NE(status, 0);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // The exit status alone would not reveal an entry written before the refusal.
        EXPECT_FALSE(registered());
    }
}

// Both run inside other programs: no GUI toolkit may come with them.
TEST(CspGlobalsLibraries, CspAndHostLinkNoToolkit) {
    for (const char* library : {VESK_KVCSP, VESK_CAPI_HOST, VESK_CAPI_SOFT}) {
        SCOPED_TRACE(library);
        int status = 0;
        // ldd also lists indirect dependencies, so a toolkit pulled in by another library is found
        // too.
        const std::string out = run_command("ldd " + shell_quote(library) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        // Proves that ldd printed a real list; empty output would pass every absence check below.
        ASSERT_NE(out.find("libc.so"), std::string::npos) << out;
        for (const char* toolkit : {"libQt", "libgtk", "libgdk", "libwx_", "libfltk", "libX11", "libwayland-client"})
            EXPECT_EQ(out.find(toolkit), std::string::npos) << toolkit << " in:\n" << out;
    }
}

} // namespace
