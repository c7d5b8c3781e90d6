#pragma once
// A private VESK_ROOT for one test: registry hives, endpoints and logs of the
// test live in a fresh temporary folder that is removed afterwards.
#include <filesystem>
#include <string>

namespace vesk::testing {

class TempRoot {
public:
    TempRoot();                       // makes the folder and sets VESK_ROOT to it
    ~TempRoot();                      // restores VESK_ROOT and removes the folder
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string saved_;
    bool had_saved_ = false;
};

// A gtest fixture that gives every test its own TempRoot.
} // namespace vesk::testing

#include <gtest/gtest.h>
namespace vesk::testing {
class RootedTest : public ::testing::Test {
protected:
    // The root readable by every user, with a sticky run folder all may
    // write: what programs of other users started by a test need.
    void share_root_with_every_user() {
        namespace fs = std::filesystem;
        fs::permissions(root_.path(), fs::perms(0755));
        fs::create_directory(root_.path() / "run");
        fs::permissions(root_.path() / "run", fs::perms(01777));
    }

    TempRoot root_;
};
} // namespace vesk::testing
