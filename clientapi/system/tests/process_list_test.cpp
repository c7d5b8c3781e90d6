// The process list and its searches against a child of the test, run under
// a program name of the test's own so that no other program on the machine
// answers to it.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "clientapi/system/processes.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using vesk::testing::ChildProcess;

class ProcessList : public vesk::testing::RootedTest {
protected:
    // A copy of the sleeper under a name no other process has.
    std::string program() {
        name_ = "kvsys-sleeper-" + std::to_string(::getpid());
        const auto path = root_.path() / name_;
        std::filesystem::copy_file(vesk::testing::helper_path("sleeper_helper"), path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path.string();
    }
    std::unique_ptr<ChildProcess> start(const char* mode) {
        const std::string ready = (root_.path() / "ready").string();
        auto child = std::make_unique<ChildProcess>(program(), std::vector<std::string>{mode, ready});
        EXPECT_EQ(vesk::testing::wait_for_line(ready), "ready");
        return child;
    }
    std::string name_;
};

TEST_F(ProcessList, FindsAChildByNameAndById) {
    auto child = start("end");
    const std::uint32_t pid = std::uint32_t(child->pid());
    EXPECT_EQ(CProcessMgr::FindProcessByName(name_), pid);
    // Names are compared without regard to case, but otherwise unchanged.
    std::string upper = name_;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(CProcessMgr::FindProcessByName(upper), pid);
    EXPECT_EQ(CProcessMgr::FindProcessByName(name_ + ".exe"), 0u);
    EXPECT_EQ(CProcessMgr::FindProcessByName((root_.path() / name_).string()), 0u);
    EXPECT_EQ(CProcessMgr::FindProcessById(pid), pid);
    EXPECT_EQ(CProcessMgr::FindProcessById(0), 0u);
    EXPECT_EQ(process_name(pid), name_);
}

TEST_F(ProcessList, NextWalksTheSnapshotOnceThenGivesNull) {
    auto list = CreateProcessList();
    EXPECT_EQ(list->Next(), nullptr); // before a snapshot: empty
    ASSERT_EQ(list->Refresh(), 1);
    std::size_t n = 0;
    bool self = false;
    while (const CProcess* p = list->Next()) {
        ++n;
        EXPECT_NE(p->id(), 0u);
        if (p->id() == std::uint32_t(::getpid())) self = true;
    }
    EXPECT_TRUE(self);
    EXPECT_GT(n, 1u);
    EXPECT_EQ(list->Next(), nullptr);
}

TEST_F(ProcessList, CloseProgramSendsTheRequestToClose) {
    auto child = start("end");
    EXPECT_EQ(CProcessMgr::CloseProgram(std::uint32_t(child->pid())), 1);
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), -SIGTERM);
    EXPECT_EQ(CProcessMgr::CloseProgram(0), 0);
}

TEST_F(ProcessList, AHandleTellsThatItsProcessEnded) {
    auto child = start("ignore");
    auto handle = ProcessHandle::open(std::uint32_t(child->pid()));
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->terminate());
    EXPECT_FALSE(handle->ended());
    child->kill();
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), -SIGKILL);
    EXPECT_TRUE(handle->ended());
}

} // namespace
} // namespace vesk::kvapi
