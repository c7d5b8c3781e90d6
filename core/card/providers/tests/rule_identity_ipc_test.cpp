// A rule identity served by another process: the serving side decides from
// the kernel's word on the caller whether reading the password may change
// the account. Root gets a password set on the account first; user nobody
// gets 501 and the account backend sees nothing.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using vesk::testing::shell_quote;

class IdentityProviderRuleIpcTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run as root, to become nobody";
        share_root_with_every_user();
        int status = 0;
        const std::string prepared = vesk::testing::run_command(
            shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " + shell_quote(root_.path().string()) +
                " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << prepared;
        ior_ = root_.path() / "identity.ior";
        log_ = root_.path() / "accounts.log";
        server_ = std::make_unique<vesk::testing::ChildProcess>(
            "rule_identity_helper", std::vector<std::string>{"serve", ior_.string(), log_.string()});
        reference_ = vesk::testing::wait_for_line(ior_);
        ASSERT_FALSE(reference_.empty()) << "the helper published nothing";
    }
    // The client helper's output and exit code, run behind the prefix.
    std::string call(const std::string& prefix, int* code) {
        int status = 0;
        std::string out = vesk::testing::run_command(
            prefix + shell_quote(vesk::testing::helper_path("rule_identity_helper")) + " call " +
                shell_quote(reference_) + " 2>&1",
            &status);
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }
    std::string log() {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path ior_, log_;
    std::string reference_;
    std::unique_ptr<vesk::testing::ChildProcess> server_;
};

TEST_F(IdentityProviderRuleIpcTest, OnlyARootCallerChangesTheAccount) {
    int status = -1;
    const std::string refused = call("setpriv --reuid=65534 --regid=65534 --clear-groups ", &status);
    EXPECT_EQ(status, 1) << refused;
    EXPECT_EQ(log(), "");

    std::string password = call("", &status);
    ASSERT_EQ(status, 0) << password;
    while (!password.empty() && password.back() == '\n') password.pop_back();
    EXPECT_EQ(password.size(), 14u);
    EXPECT_EQ(log(), "get kiosk\nset kiosk " + password + "\n");
}

} // namespace
} // namespace vesk
