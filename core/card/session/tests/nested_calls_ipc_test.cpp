// Credentials across a call nested over three processes: this process acts
// for T and calls B, which acts for its own B around its call to C. Each
// serving step sees its caller's credentials, and each side is back to what
// it acted for before once the inner call returned.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/card/session/session.h"
#include "core/card/session/tests/nest_iface.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

using namespace vesk;
using namespace vesk::nest_test;
using namespace vesk::testing;

namespace {

class NestedCallsTest : public RootedTest {
protected:
    void TearDown() override {
        b_.reset();
        c_.reset();
        VeskShutdown();
    }
    Ref<INest> start(std::unique_ptr<ChildProcess>& child, const char* name) {
        const auto file = root_.path() / (std::string("ior-") + name);
        child = std::make_unique<ChildProcess>("nest_peer_helper", std::vector<std::string>{file.string(), name});
        const std::string text = wait_for_line(file);
        Ref<INest> n;
        EXPECT_EQ(sComConnect(text.c_str(), &INest::iid, n.put_void()), 0u) << text;
        return n;
    }
    std::unique_ptr<ChildProcess> b_proc_, c_proc_;
    Ref<INest> b_, c_;
};

TEST_F(NestedCallsTest, EachStepServesItsCallersCredentialsAndUnwinds) {
    ASSERT_EQ(VeskInitialize(kVeskInitSecurityContext), 0u);
    register_nest_interface();
    b_ = start(b_proc_, "B");
    c_ = start(c_proc_, "C");
    ASSERT_TRUE(b_ && c_);
    Ref<ISecCredentials> t;
    ASSERT_EQ(VeskCreateCredentials("T", kPrincipalPerson, kCredentialSoft, t.put()), 0u);
    ASSERT_EQ(VeskImpersonate(t.get()), 0u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        LibString seen;
        ASSERT_EQ(b_->nest(c_.get(), seen.put()), 0u) << VeskGetErrorDesc();
        // B served T, C served B and was back to B after, B was back to T.
        EXPECT_STREQ(seen.c_str(), "T/[B//B]/T");
        EXPECT_EQ(acting_for(), "T");
        // The direct call to C serves T, not what C's last caller was.
        ASSERT_EQ(c_->nest(nullptr, seen.put()), 0u);
        EXPECT_STREQ(seen.c_str(), "T//T");
    }
    EXPECT_EQ(VeskRevertToSelf(), 0u);
    // Acting for nobody: nothing is sent, and the callee serves nobody.
    LibString seen;
    ASSERT_EQ(c_->nest(nullptr, seen.put()), 0u);
    EXPECT_STREQ(seen.c_str(), "-//-");
}

} // namespace
