/*
 * Checks that a named lock held by a helper process makes our waits time out, and that it can be
 * acquired once that process is killed without releasing it.
 */
#include "core/runtime/os/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vyx {
namespace {

class NamedLockIpcTest : public vesk::testing::RootedTest {};

TEST_F(NamedLockIpcTest, LockHeldByAKilledProcessIsAcquired) {
    ThNamedLock l = nullptr;
    ASSERT_EQ(ThOpenNamedLock(&l, "cert-store"), 0);
    vesk::testing::ChildProcess child("named_lock_holder_helper", {"cert-store"});
    // Wait until the child holds it: our attempts time out.
    int rc = 0;
    // Result 0 means we got the lock first, so it is released at once to let the child in; 500
    // tries 10 ms apart give it about five seconds.
    for (int i = 0; i < 500 && (rc = ThWaitNamedLock(l, 0)) == 0; ++i) {
        ThReleaseNamedLock(l);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rc, 1) << "the helper never took the lock";
    EXPECT_EQ(ThWaitNamedLock(l, 50), 1);
    child.kill();
    // Ended by signal 9, so the helper had no chance to release.
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), -9);
    EXPECT_EQ(ThWaitNamedLock(l, 5000), 0);
    ThReleaseNamedLock(l);
    ThCloseNamedLock(l);
}

} // namespace
} // namespace vyx
