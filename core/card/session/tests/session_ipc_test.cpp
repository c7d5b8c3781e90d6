// The process's session as the session manager daemon answers for it.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/card/manager/session_manager.h"
#include "core/card/session/session.h"
#include "core/runtime/scom/rpc.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

using namespace vesk;
using namespace vesk::testing;
using namespace std::chrono_literals;

namespace {

class SessionIpcTest : public RootedTest {};

// With vesksm running: it keeps no sessions, so the process has none (102)
// and does not ask again (3); VeskGetCredentials passes that on. The
// security context is on, so the calls to vesksm ask for the caller's
// credentials while the session is being looked for.
TEST_F(SessionIpcTest, GetSessionWithoutASessionAnswers102Then3) {
    ChildProcess sessman(std::string(VESK_BIN_DIR) + "/vesksm");
    ASSERT_EQ(VeskInitialize(kVeskInitSecurityContext), 0u);
    register_session_manager_descriptor();
    bool up = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !up && std::chrono::steady_clock::now() < until;) {
        Ref<IVeskSessionManager> sm;
        up = sComConnect(kSessionManagerName, &IVeskSessionManager::iid, sm.put_void()) == 0;
        if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << "vesksm did not publish its object";
    Ref<ISecSession> s;
    EXPECT_EQ(VeskGetSession(s.put()), kSComNotFound);
    EXPECT_EQ(VeskGetSession(s.put()), E_NOT_FOUND);
    EXPECT_FALSE(s);
    Ref<ISecCredentials> c;
    EXPECT_EQ(VeskGetCredentials(c.put()), E_NOT_FOUND);
    VeskShutdown();
}

} // namespace
