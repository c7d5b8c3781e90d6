// The credential and soft token exports: the registry lists and their
// iterator, deletion, the credential files, and the export that writes
// nothing.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "clientapi/soft/qoapi_soft.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Works on registry keys below a temporary root. Flag CfgFlagUser selects the user's tree, where
// soft tokens are listed, and 0 the machine's, where local credentials are.
class KvapiSoftTokens : public vesk::testing::RootedTest {
protected:
    // The helpers return void because ASSERT_EQ leaves the function with a plain return. A failed
    // assertion therefore ends the helper, and the test itself goes on.
    static void make_key(std::uint32_t flags, const std::string& path) {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", path.c_str(), flags | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
    }
    // Creates the key as well if it is absent. The lists look at names only, so the stored 1 has
    // no meaning.
    static void set_value(std::uint32_t flags, const std::string& path, const char* name) {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", path.c_str(), flags | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
        const std::uint32_t v = 1;
        ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeDword, 0, 0, &v, sizeof v), vyx::CfgOk);
    }
    // Walks a list to its end: a null iterator starts it, each call gives one name, and the end is
    // a successful call that sets the iterator to null and the name to empty. Two names thus take
    // three calls. The guard stops a list that never ends after 100 calls.
    template <class List>
    static std::vector<std::string> all(List list) {
        std::vector<std::string> out;
        void* it = nullptr;
        char name[64];
        for (int guard = 0; guard < 100; ++guard) {
            EXPECT_EQ(list(&it, name, int(sizeof name)), 0u);
            if (!it) {
                EXPECT_EQ(name[0], 0);
                break;
            }
            out.push_back(name);
        }
        return out;
    }
};

TEST_F(KvapiSoftTokens, ListsWalkSubkeysOnly) {
    void* it = nullptr;
    char name[16] = "x";
    // A missing list key is an error, while a key without subkeys, as below, is an empty list that
    // succeeds.
    EXPECT_EQ(QOAPI_ListSoftTokens(&it, name, sizeof name), kQoapiNoRegistryKey);
    EXPECT_EQ(QOAPI_ListLocalCredentials(&it, name, sizeof name), kQoapiNoRegistryKey);

    make_key(vyx::CfgFlagUser, "SoftToken");
    EXPECT_TRUE(all(QOAPI_ListSoftTokens).empty());
    set_value(vyx::CfgFlagUser, "SoftToken", "only a value");
    EXPECT_TRUE(all(QOAPI_ListSoftTokens).empty());
    make_key(vyx::CfgFlagUser, "SoftToken\\Anna Berg");
    make_key(vyx::CfgFlagUser, "SoftToken\\Bo");
    auto names = all(QOAPI_ListSoftTokens);
    // The test relies on no particular order of the registry's subkeys.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Anna Berg", "Bo"}));

    make_key(0, "Credentials\\machine one");
    EXPECT_EQ(all(QOAPI_ListLocalCredentials), std::vector<std::string>{"machine one"});
    // A short buffer gets the start of the name.
    it = nullptr;
    char small[4];
    ASSERT_EQ(QOAPI_ListLocalCredentials(&it, small, sizeof small), 0u);
    // Four bytes hold "mac" and the terminating zero. The cut is no error, and the next call still
    // finds the end of the list, so the iterator does not depend on the name that was returned.
    EXPECT_STREQ(small, "mac");
    ASSERT_EQ(QOAPI_ListLocalCredentials(&it, small, sizeof small), 0u);
    EXPECT_EQ(it, nullptr);
}

TEST_F(KvapiSoftTokens, Deletion) {
    EXPECT_EQ(QOAPI_DeleteSoftToken("Anna Berg"), kQoapiNoRegistryKey);
    // The token gets a subkey, so deleting it has to remove a tree and not just an empty key.
    make_key(vyx::CfgFlagUser, "SoftToken\\Anna Berg\\below");
    make_key(vyx::CfgFlagUser, "SoftToken\\Kept");
    // The list key exists by now, so the answer differs from the first call's, where there was no
    // list at all.
    EXPECT_EQ(QOAPI_DeleteSoftToken("Nobody"), kQoapiNoSuchSoftToken);
    // A name never walks out of the list.
    EXPECT_EQ(QOAPI_DeleteSoftToken("Kept\\..\\Kept"), kQoapiNoSuchSoftToken);
    // An empty name would stand for the list key itself and must not take "Kept" with it.
    EXPECT_EQ(QOAPI_DeleteSoftToken(""), kQoapiNoSuchSoftToken);
    // The entry goes before the card server is asked to refresh (there is
    // none to ask here).
    (void)QOAPI_DeleteSoftToken("Anna Berg");
    EXPECT_EQ(all(QOAPI_ListSoftTokens), std::vector<std::string>{"Kept"});

    make_key(0, "Credentials\\one");
    // A local credential may be a subkey, like "one", or a value of the Credentials key, like
    // "two"; deletion has to find both kinds. A name that is neither gives 0xFFFFFFFF.
    set_value(0, "Credentials", "two");
    EXPECT_EQ(QOAPI_DeleteLocalCred("three"), 0xFFFFFFFFu);
    EXPECT_EQ(QOAPI_DeleteLocalCred("two"), 0u);
    EXPECT_EQ(QOAPI_DeleteLocalCred("one"), 0u);
    EXPECT_TRUE(all(QOAPI_ListLocalCredentials).empty());
}

TEST_F(KvapiSoftTokens, GetSoftTokensWritesNothing) {
    const fs::path root = root_.path();
    // Counts every file and directory below the root, so anything newly created changes the number
    // wherever it lies.
    const auto count = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root)) ++n;
        return n;
    };
    const std::size_t before = count();
    EXPECT_EQ(QOAPI_GetSoftTokens(), 0u);
    EXPECT_EQ(count(), before);
    vyx::CfgKey raw = nullptr;
    // Opened without the create flag, so the check itself cannot bring the key into being.
    EXPECT_NE(vyx::CfgOpenKey(&raw, "Qorvel", "Kelvaro", "Settings", 0), vyx::CfgOk);
}

TEST_F(KvapiSoftTokens, CredentialFiles) {
    EXPECT_EQ(QOAPI_ImportCredFromFile((root_.path() / "missing.crd").c_str()), kQoapiCannotOpenFile);
    std::ofstream(root_.path() / "some.crd") << "credentials";
    EXPECT_EQ(QOAPI_ImportCredFromFile((root_.path() / "some.crd").c_str()), 507u);
    QoapiCredHandle creds;
    EXPECT_EQ(QOAPI_ExportCredToFile(&creds, (root_.path() / "out.crd").c_str()), 507u);
    // The refused export must not leave even an empty file behind.
    EXPECT_FALSE(fs::exists(root_.path() / "out.crd"));
    // Without a host the dialogs are cancelled.
    EXPECT_EQ(QOAPI_ImportCredFromFile(nullptr), kQoapiCanceled);
}

TEST_F(KvapiSoftTokens, LauncherWithoutAHostIsCancelled) {
    EXPECT_EQ(QOAPI_InstallSoftTokenWizard(), kQoapiCanceled);
    EXPECT_EQ(QOAPI_ExportSoftTokenWizard(nullptr), 500u);
}

} // namespace
