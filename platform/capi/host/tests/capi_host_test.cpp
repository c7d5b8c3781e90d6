// The host: which modules it loads, the handles it hands out, and the
// registration program.
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

// Each test has a root of its own from RootedTest, which holds the hive. scratch_ holds module
// copies, so changing their owner or mode leaves the built provider alone.
class CapiHost : public vesk::testing::RootedTest {
public:
    // A copy of the software provider in a folder of its own, with modes.
    std::string copy_module(const std::string& leaf, fs::perms folder, fs::perms file) {
        // A new folder per copy (m1, m2 and so on), so the modes set for one case cannot affect
        // another.
        fs::path dir = scratch_.path() / ("m" + std::to_string(++copies_));
        fs::create_directory(dir);
        fs::copy_file(VESK_CAPI_SOFT, dir / leaf);
        // The modes are set explicitly, since those of a new folder depend on the process's umask.
        // The file comes first, while the folder still has the modes it was created with.
        fs::permissions(dir / leaf, file);
        fs::permissions(dir, folder);
        return (dir / leaf).string();
    }

    // Gives 0 when the provider loads, otherwise the code of the refusal. The last error is
    // cleared first, so a code left by an earlier call cannot pass for this one's, and a context
    // that was opened is released at once.
    DWORD acquire(const char* name, DWORD type) {
        HCRYPTPROV p = 0;
        vyx::SetLastError(0);
        if (CryptAcquireContextA(&p, nullptr, name, type, CRYPT_VERIFYCONTEXT)) {
            EXPECT_TRUE(CryptReleaseContext(p, 0));
            return 0;
        }
        return vyx::GetLastError();
    }

    // Runs the registration program as a process of its own. VESK_ROOT points it at the test's
    // root, so it writes the hive that acquire() and list_providers() read in this process.
    std::string tool(const std::string& args, int* status) {
        return run_command("VESK_ROOT=" + shell_quote(root_.path().string()) + " " + VESK_CAPI_TOOL + " " + args + " 2>&1",
                           status);
    }

    vesk::testing::TempDir scratch_;
    int copies_ = 0;
};

struct LoadCase {
    const char* what;
    // A function rather than a path, so that the module copy is made only when its case runs and
    // failed expectations appear under that case's trace.
    std::function<std::string(CapiHost*)> image; // the "Image Path" to register
    DWORD registered_type;
    DWORD asked_type;
    DWORD code; // 0: loads
};

TEST_F(CapiHost, LoadsOnlyTrustedCompleteModules) {
    const fs::perms rwxr_xr_x = fs::perms(0755), rw_r_r = fs::perms(0644);
    const LoadCase cases[] = {
        {"root's module in a root folder", [&](CapiHost* t) { return t->copy_module("capi_soft.so", rwxr_xr_x, rw_r_r); },
         PROV_RSA_AES, PROV_RSA_AES, 0},
        {"relative path", [](CapiHost*) { return std::string("capi_soft.so"); }, PROV_RSA_AES, PROV_RSA_AES,
         NTE_PROV_DLL_NOT_FOUND},
        {"path through ..", [&](CapiHost* t) {
             // The second copy of the run, so the path ends in m2/../m2/capi_soft.so. It is
             // absolute and leads back to the same file, and is therefore accepted, unlike the
             // relative path.
             std::string p = t->copy_module("capi_soft.so", rwxr_xr_x, rw_r_r);
             return (fs::path(p).parent_path() / ".." / fs::path(p).parent_path().filename() / "capi_soft.so").string();
         },
         PROV_RSA_AES, PROV_RSA_AES, 0},
        {"file writable by others", [&](CapiHost* t) { return t->copy_module("capi_soft.so", rwxr_xr_x, fs::perms(0666)); },
         PROV_RSA_AES, PROV_RSA_AES, NTE_PROV_DLL_NOT_FOUND},
        {"file of another user", [&](CapiHost* t) {
             std::string p = t->copy_module("capi_soft.so", rwxr_xr_x, rw_r_r);
             // Giving a file to another user needs root, and so does this test. The modes stay as
             // in the accepted case, so only the owner can cause the refusal.
             EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             return p;
         },
         PROV_RSA_AES, PROV_RSA_AES, NTE_PROV_DLL_NOT_FOUND},
        {"folder writable by others", [&](CapiHost* t) { return t->copy_module("capi_soft.so", fs::perms(0777), rw_r_r); },
         PROV_RSA_AES, PROV_RSA_AES, NTE_PROV_DLL_NOT_FOUND},
        {"missing file", [&](CapiHost* t) { return (t->scratch_.path() / "none.so").string(); }, PROV_RSA_AES,
         PROV_RSA_AES, NTE_PROV_DLL_NOT_FOUND},
        {"module without CPDuplicateKey", [](CapiHost*) { return std::string(VESK_CAPI_STUB); }, PROV_RSA_AES,
         PROV_RSA_AES, NTE_PROVIDER_DLL_FAIL},
        {"other provider type", [](CapiHost*) { return std::string(VESK_CAPI_SOFT); }, PROV_RSA_AES, PROV_RSA_FULL,
         NTE_PROV_TYPE_NO_MATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = std::string("Test provider ") + c.what;
        // Registering succeeds for the bad modules as well, because register_provider does not
        // look at the image; the refusal has to come from acquiring. Each case has its own name,
        // so no entry overwrites another.
        ASSERT_EQ(register_provider(name, c.image(this), c.registered_type, false), 0u);
        EXPECT_EQ(acquire(name.c_str(), c.asked_type), c.code) << std::hex << vyx::GetLastError();
    }
}

TEST_F(CapiHost, FindsProvidersInTheMachineHiveOnly) {
    // An entry in the user's hive is never read.
    vyx::CfgKey key = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&key, nullptr, nullptr, "Microsoft\\Cryptography\\Defaults\\Provider\\User one",
                              vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              0u);
    {
        // The block ends the holder's life before the lookups, so the entry is complete and its
        // key let go by then.
        vyx::CfgKeyPtr holder(key);
        std::string image = VESK_CAPI_SOFT;
        DWORD type = PROV_RSA_AES;
        ASSERT_EQ(vyx::CfgSetValue(key, "Image Path", vyx::CfgTypeString, 0, 0, image.c_str(), DWORD(image.size() + 1)), 0u);
        ASSERT_EQ(vyx::CfgSetValue(key, "Type", vyx::CfgTypeDword, 0, 0, &type, sizeof type), 0u);
    }
    // The entry is complete and its image loadable, so only its place in the user's hive explains
    // the refusal.
    EXPECT_EQ(acquire("User one", PROV_RSA_AES), NTE_KEYSET_NOT_DEF);
    EXPECT_EQ(acquire("Nobody registered this", PROV_RSA_AES), NTE_KEYSET_NOT_DEF);
    // A name that contains backslashes must be answered like an unknown one and not followed as a
    // path.
    EXPECT_EQ(acquire("Microsoft\\..\\User one", PROV_RSA_AES), NTE_KEYSET_NOT_DEF);
    // Without a name: the default of the type, when there is one.
    EXPECT_EQ(acquire(nullptr, PROV_RSA_AES), NTE_PROV_TYPE_NOT_DEF);
    ASSERT_EQ(register_provider(kEnhancedAesProvider, VESK_CAPI_SOFT, PROV_RSA_AES, false), 0u);
    // Registering a provider does not make it the default; that takes this second call, after
    // which a null name finds it.
    ASSERT_EQ(set_default_provider(PROV_RSA_AES, kEnhancedAesProvider), 0u);
    EXPECT_EQ(acquire(nullptr, PROV_RSA_AES), 0u);
    HCRYPTPROV p = 0;
    // The wide entry must reach the same registered provider from a UTF-16 name, as no other
    // provider is in the machine hive here.
    ASSERT_TRUE(CryptAcquireContextW(&p, nullptr, u"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                     PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
}

TEST_F(CapiHost, HandlesNotHandedOutAreRefusedByKind) {
    ASSERT_EQ(register_provider(kEnhancedAesProvider, VESK_CAPI_SOFT, PROV_RSA_AES, false), 0u);
    HCRYPTPROV prov = 0;
    // The context, key and hash are real, so the cases below can offer a live handle of the wrong
    // kind and not just made-up numbers.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, kEnhancedAesProvider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, CALG_AES_128, 0, &key));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    BYTE buf[16];
    DWORD n = 0;
    struct Case {
        const char* what;
        // Wrapped in a function so that each call runs inside the loop, directly before its last
        // error is read. Made while the table is built, the calls would overwrite each other's
        // codes.
        std::function<BOOL()> call;
        DWORD code;
    } const cases[] = {
        {"made-up context", [&] { return CryptGenRandom(0x4711, 16, buf); }, NTE_BAD_UID},
        {"null context", [&] { return CryptGenRandom(0, 16, buf); }, NTE_BAD_UID},
        {"key as context", [&] { return CryptGenRandom(key, 16, buf); }, NTE_BAD_UID},
        {"hash as key", [&] { return CryptGetKeyParam(hash, KP_ALGID, buf, &(n = 4), 0); }, NTE_BAD_KEY},
        {"context as hash", [&] { return CryptHashData(prov, buf, 1, 0); }, NTE_BAD_HASH},
        {"null output", [&] { return CryptGenKey(prov, CALG_AES_128, 0, nullptr); }, ERROR_INVALID_PARAMETER},
        {"release flags", [&] { return CryptReleaseContext(prov, 1); }, NTE_BAD_FLAGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(vyx::GetLastError(), c.code) << std::hex << vyx::GetLastError();
    }
    // The context survived the refused release; once released, it and its
    // keys and hashes are gone.
    ASSERT_TRUE(CryptGenRandom(prov, sizeof buf, buf));
    // The context is released while its key and hash still exist. Destroying them afterwards must
    // fail with the code of their own kind, which shows that their handles went with the context.
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(CryptGenRandom(prov, sizeof buf, buf));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_UID);
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_HASH);
}

TEST_F(CapiHost, ToolRegistersTheDefaultsAndRefusesUntrustedModules) {
    int status = 0;
    std::string out = tool("register-defaults " + std::string(VESK_CAPI_SOFT), &status);
    ASSERT_EQ(status, 0) << out;
    out = tool("list", &status);
    EXPECT_EQ(status, 0);
    // The list has one line per provider with name, type and image separated by tabs: PROV_RSA_AES
    // is 24 and PROV_RSA_FULL is 1.
    EXPECT_NE(out.find(std::string(kEnhancedAesProvider) + "\t24\t" + VESK_CAPI_SOFT), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(kEnhancedProvider) + "\t1\t" + VESK_CAPI_SOFT), std::string::npos) << out;
    EXPECT_EQ(acquire(kEnhancedProvider, PROV_RSA_FULL), 0u);
    // A null name works here without set_default_provider, so the tool must have written the
    // default of the type as well.
    EXPECT_EQ(acquire(nullptr, PROV_RSA_FULL), 0u);

    struct Case {
        const char* what;
        // Built together with the table, so the module copies with their open modes exist before
        // the first command runs.
        std::string args;
    } const cases[] = {
        {"relative module", "register capi_soft.so"},
        {"module writable by others", "register " + copy_module("capi_soft.so", fs::perms(0755), fs::perms(0666))},
        {"default module writable by others",
         "register-defaults " + copy_module("capi_soft.so", fs::perms(0755), fs::perms(0666))},
        {"unknown command", "frobnicate"},
    };
    // The state after the successful registration; a refused command must leave the number of
    // entries and their images as they were.
    std::vector<ProviderEntry> before, after;
    ASSERT_EQ(list_providers(&before), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        out = tool(c.args, &status);
        EXPECT_NE(status, 0) << out;
        ASSERT_EQ(list_providers(&after), 0u);
        EXPECT_EQ(after.size(), before.size());
        // Bounded by both lists, so a differing count is reported above without reading past the
        // shorter one.
        for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) EXPECT_EQ(after[i].image, before[i].image);
    }
}

} // namespace
