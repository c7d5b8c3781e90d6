// The PIN counter shared by the processes of one user: every wrong PIN of
// each process lowers it, none is lost.
#include <fstream>

#include "core/card/soft/tests/soft_test_util.h"
#include "testing/child_process.h"

namespace vesk::soft_test {
namespace {

TEST_F(SoftTest, TwoProcessesLoseNoDecrementOfTheCounter) {
    make_pair(root() / "shared", "auth", kAuthUsage);
    set_counter("shared", 100);
    const fs::path go = scratch_ / "go";
    testing::ChildProcess a("soft_counter_helper", {"shared", "40", go.string()});
    testing::ChildProcess b("soft_counter_helper", {"shared", "40", go.string()});
    std::ofstream(go) << "go";
    EXPECT_EQ(a.wait(std::chrono::seconds(240)), 0);
    EXPECT_EQ(b.wait(std::chrono::seconds(240)), 0);
    Ref<ICardCard> c = card("shared");
    ASSERT_TRUE(c);
    std::uint16_t remain = 0;
    ASSERT_EQ(c->pin_remain(kPinAuth, remain), 0u);
    EXPECT_EQ(remain, 20u);
}

} // namespace
} // namespace vesk::soft_test
