// The local directory shared between processes: changes written by one are
// read by another, and an entry is used through its sCom descriptor.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/scom/rpc.h"
#include "core/store/directory/tests/directory_test_util.h"
#include "testing/child_process.h"
#include "testing/command.h"

namespace vesk::testing {
namespace {

// Gives the first line of the file once it is there and not empty, or an empty string after 20
// seconds. The helper writes its text to a .tmp file and renames it, so a file found under the
// final name is complete.
std::string wait_for_text(const std::filesystem::path& file) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        std::string text;
        if (in && std::getline(in, text) && !text.empty()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

class LocalDirectoryProcessTest : public RootedTest {
protected:
    // The entry is made as a bare registry key, because opening a local name that has no key
    // fails.
    void SetUp() override { machine_key("LocalDirectory\\c=SE"); }
};

TEST_F(LocalDirectoryProcessTest, AChangeIsSeenByAnotherProcess) {
    Ref<IDsObject> o;
    ASSERT_EQ(VeskDsOpenObject("local:///c=SE", nullptr, o.put()), 0u);
    ASSERT_EQ(set_values(o.get(), "mail", {"first", "second"}), 0u);
    int status = -1;
    std::string out = run_command(shell_quote(helper_path("local_directory_helper")) + " read c=SE mail", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "first\nsecond\n");
    // The same open object replaces the list, and a newly started helper must print "third" alone:
    // the old values are replaced, not added to.
    ASSERT_EQ(set_values(o.get(), "mail", {"third"}), 0u);
    EXPECT_EQ(run_command(shell_quote(helper_path("local_directory_helper")) + " read c=SE mail"), "third\n");
}

TEST_F(LocalDirectoryProcessTest, AContainerIsUsedThroughItsDescriptor) {
    machine_key("LocalDirectory\\c=SE\\o=One");
    machine_key("LocalDirectory\\c=SE\\o=Two");
    {
        Ref<IDsObject> o;
        ASSERT_EQ(VeskDsOpenObject("local:///c=SE", nullptr, o.put()), 0u);
        // The second value is a zero byte and 0xFF. It needs the explicit length 2, since a plain
        // C string would end at the zero.
        ASSERT_EQ(set_values(o.get(), "description", {"Sweden", std::string_view("\x00\xff", 2)}), 0u);
    }
    ASSERT_EQ(sComInitialize(), 0u);
    register_directory_descriptors();
    scom_bind_interface<IDsObject>();
    scom_bind_interface<IDsContainer>();
    ASSERT_EQ(sComListen(1), 0u);
    auto file = root_.path() / "ior";
    ChildProcess child("local_directory_helper", {"serve", "c=SE", file.string()});
    std::string ior = wait_for_text(file);
    ASSERT_FALSE(ior.empty());
    {
        // The inner block releases the remote reference while the helper still runs, before the
        // kill below.
        Ref<IDsContainer> remote;
        ASSERT_EQ(sComConnect(ior.c_str(), &IDsContainer::iid, remote.put_void()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(children_of(remote.get()), (std::vector<std::string>{"o=One", "o=Two"}));
        EXPECT_EQ(values_of(remote.get(), "description"),
                  (std::vector<std::string>{"Sweden", std::string("\x00\xff", 2)}));
        std::uint32_t rc = 0;
        values_of(remote.get(), "nothing", &rc);
        // Result 3, for an attribute the entry lacks, comes back through the remote call
        // unchanged.
        EXPECT_EQ(rc, 3u);
        char* name = nullptr;
        ASSERT_EQ(remote->get_name(&name), 0u);
        EXPECT_EQ(take_string(name), "local://c=SE");
    }
    // After writing its reference the helper pauses forever, so it has to be killed.
    child.kill();
    (void)sComShutdown();
}

} // namespace
} // namespace vesk::testing
