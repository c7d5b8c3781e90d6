/*
 * Checks profiles_ini_paths on literal ini texts and find_profiles on real folders built below a
 * temporary root. The folder tests share a fixture whose folder_ stands for the browser's folder,
 * one level under the root, so a test can also place things outside it and prove they are not
 * reached. Directories, database files and profiles.ini are laid out first and find_profiles is
 * called afterwards, because it reads the disk at that moment.
 */
#include "core/pkcs11/install/profiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "testing/temp_root.h"

namespace vesk::pkcs11_install {
namespace {

namespace fs = std::filesystem;

// Vectors are compared whole, so the order of the sections counts too: the first case lists
// Profile1 before Profile0 and expects q7w2.default first. Its Install section also names a
// profile through Default, which must not add a third entry.
TEST(ProfilesIniTest, NamesTheRelativePathsOfProfileSectionsOnly) {
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"firefox layout",
         "[Install4F96D1932A9F858E]\nDefault=k3x9.default-release\nLocked=1\n\n"
         "[Profile1]\nName=default\nIsRelative=1\nPath=q7w2.default\nDefault=1\n\n"
         "[Profile0]\nName=default-release\nIsRelative=1\nPath=k3x9.default-release\n\n"
         "[General]\nStartWithLastProfile=1\nVersion=2\n",
         {"q7w2.default", "k3x9.default-release"}},
        {"crlf lines, Path before IsRelative", "[Profile0]\r\nPath=a.b\r\nIsRelative=1\r\n", {"a.b"}},
        {"absolute profiles lie outside", "[Profile0]\nIsRelative=0\nPath=/srv/profiles/x\n", {}},
        {"IsRelative missing counts as absolute", "[Profile0]\nPath=x.default\n", {}},
        {"Path outside a profile section", "[General]\nPath=x\nIsRelative=1\n", {}},
        {"section name must be complete", "[Profile0\nPath=x\nIsRelative=1\n", {}},
        {"empty Path", "[Profile0]\nPath=\nIsRelative=1\n", {}},
        {"no final line feed", "[Profile7]\nIsRelative=1\nPath=last", {"last"}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(profiles_ini_paths(c.ini), c.paths);
    }
}

class FindProfilesTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        folder_ = root_.path() / "firefox";
        fs::create_directories(folder_);
    }
    fs::path dir(const std::string& relative) {
        fs::create_directories(folder_ / relative);
        return folder_ / relative;
    }
    // One byte is enough as content: the tests expect a database to be recognised by its file
    // name, without being opened as one.
    fs::path with_database(const std::string& relative, const char* file = "cert9.db") {
        fs::path d = dir(relative);
        std::ofstream(d / file) << "x";
        return d;
    }
    // Each call replaces the whole file, which lets a loop try one path after another. The
    // temporary stream closes at the end of the statement, so the text is on disk before
    // find_profiles runs.
    void ini(const std::string& text) { std::ofstream(folder_ / "profiles.ini") << text; }
    static std::string profile(const std::string& path) {
        return "[Profile0]\nIsRelative=1\nPath=" + path + "\n";
    }
    fs::path folder_;
};

TEST_F(FindProfilesTest, TakesIniProfilesAndFoldersWithADatabaseButNotTheOtherEntries) {
    dir("listed.default");             // named by profiles.ini, no database yet
    with_database("found.default");    // not named, holds a database
    with_database("legacy.default", "secmod.db");
    with_database("both.default");     // named and found: once
    dir("nested/inner.default");
    dir("Crash Reports/events");
    dir("Pending Pings");
    dir("plain.folder");               // neither named nor holding a database
    std::ofstream(folder_ / "installs.ini") << "[X]\nDefault=listed.default\n";
    ini("[Profile0]\nIsRelative=1\nPath=listed.default\n"
        "[Profile1]\nIsRelative=1\nPath=both.default\n"
        "[Profile2]\nIsRelative=1\nPath=nested/inner.default\n"
        "[Profile3]\nIsRelative=1\nPath=missing.default\n");

    auto found = find_profiles(folder_);
    ASSERT_TRUE(found);
    // The result is sorted by path and not in ini order: listed.default comes first in
    // profiles.ini but fourth here. missing.default is named without existing and is left out.
    std::vector<fs::path> expected = {folder_ / "both.default", folder_ / "found.default",
                                      folder_ / "legacy.default", folder_ / "listed.default",
                                      folder_ / "nested/inner.default"};
    EXPECT_EQ(*found, expected);
}

// The folder real and its sub hold no database, so the scan alone finds nothing and a profile in
// the result could only come from the ini path under test.
TEST_F(FindProfilesTest, NeverLeavesTheProfilesFolderOrFollowsLinks) {
    fs::path outside = root_.path() / "outside";
    fs::create_directories(outside);
    // With a database inside, the link's target would count as a profile if the scan followed
    // linked.default.
    std::ofstream(outside / "cert9.db") << "x";
    fs::create_directory_symlink(outside, folder_ / "linked.default");
    with_database(".hidden");
    dir("real/sub");
    fs::create_directory_symlink(outside, folder_ / "real" / "link");
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"parent folder", "../outside"},
        {"parent inside the path", "real/../../outside"},
        {"dot component", "./real"},
        {"hidden", ".hidden"},
        {"link", "linked.default"},
        {"link further down", "real/link"},
        {"absolute path marked relative", outside.string()},
        {"empty component", "real//sub"},
        {"trailing slash", "real/sub/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ini(profile(c.path));
        auto found = find_profiles(folder_);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->empty()) << found->front();
    }
}

// The first name carries a line feed, so written out unescaped it would start a line of its own
// reading library=x.
TEST_F(FindProfilesTest, SkipsNamesThatWouldChangeTheModuleDatabaseText) {
    for (const char* name : {"line\nlibrary=x", "quote'd", "double\"q", "back\\slash", "tab\there"})
        with_database(name);
    with_database("good.default");
    auto found = find_profiles(folder_);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::vector<fs::path>{folder_ / "good.default"});
}

TEST_F(FindProfilesTest, SkipsProfilesWhoseDatabaseNamesAreNotPlainFiles) {
    fs::path folder_db = with_database("folder.default");
    fs::create_directory(folder_db / "pkcs11.txt");
    fs::path linked = with_database("linked.default");
    // Reading this link's target as a file would never reach an end, and opening the fifo below
    // would block until a writer came.
    fs::create_symlink("/dev/zero", linked / "pkcs11.txt");
    fs::path fifo = dir("fifo.default");
    ASSERT_EQ(::mkfifo((fifo / "pkcs11.txt").c_str(), 0600), 0);
    // The fifo's folder holds no cert9.db, so it has to be named here to become a candidate at
    // all.
    ini(profile("fifo.default"));
    with_database("good.default");
    auto found = find_profiles(folder_);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::vector<fs::path>{folder_ / "good.default"});
}

// An empty folder is a success with an empty list; a folder that cannot be listed is a failure,
// and callers can tell the two apart.
TEST_F(FindProfilesTest, EmptyFolderHasNoProfilesAndAMissingOneCannotBeListed) {
    auto empty = find_profiles(folder_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(find_profiles(root_.path() / "absent"));
}

} // namespace
} // namespace vesk::pkcs11_install
