// The call contexts across two processes: the serving thread's error record
// comes back with every reply, and the caller's credentials go with each call
// when the caller asked for the security context.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/startup/tests/startup_test_iface.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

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

std::uint32_t thread_error() {
    VeskThreadState* ts = thread_state(false);
    return ts ? ts->last_error : 0;
}

std::uint32_t thread_counter(const char* name) {
    VeskStatisticList list;
    if (VeskStatisticGet(kVeskStatThread, list)) return 0;
    for (auto& e : list)
        if (std::string(e.name) == name) return e.value;
    return 0;
}

class ContextsTest : public RootedTest {
protected:
    void TearDown() override {
        (void)VeskRevertToSelf();
        probe_.reset();
        server_.reset();
        VeskShutdown();
    }
    // Starts this process with `flags` and the helper with `server_flags`.
    void start(std::int32_t flags, std::int32_t server_flags) {
        ASSERT_EQ(VeskInitialize(flags), 0u);
        register_probe_interfaces();
        probe_ = start_helper(server_, "ior", server_flags);
        ASSERT_TRUE(probe_);
    }
    sComMember<IProbe> start_helper(std::unique_ptr<ChildProcess>& child, const char* name, std::int32_t flags) {
        auto file = root_.path() / name;
        child = std::make_unique<ChildProcess>("startup_peer_helper",
                                               std::vector<std::string>{file.string(), std::to_string(flags)});
        std::string text = wait_for_text(file);
        sComMember<IProbe> p;
        EXPECT_EQ(sComConnect(text.c_str(), &IProbe::iid, p.put_void()), 0u) << text;
        return p;
    }
    std::string whoami() {
        char* id = nullptr;
        EXPECT_EQ(probe_->whoami(&id), 0u);
        std::string r = id ? id : "<null>";
        VeskStringFree(id);
        return r;
    }
    std::unique_ptr<ChildProcess> server_;
    sComMember<IProbe> probe_;
};

TEST_F(ContextsTest, FailingCallLeavesCalleeErrorAndFollowingSuccessClearsIt) {
    start(0, 0);
    std::uint32_t calls = thread_counter("scom-call");
    EXPECT_EQ(probe_->fail(E_CERT_EXPIRED), E_CERT_EXPIRED);
    EXPECT_EQ(thread_error(), E_CERT_EXPIRED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("remote detail 5020"), std::string::npos) << VeskGetErrorDesc();
    EXPECT_EQ(thread_counter("scom-call"), calls + 1);
    EXPECT_EQ(probe_->ok(), 0u);
    EXPECT_EQ(thread_error(), 0u);
    EXPECT_STREQ(VeskGetErrorDesc(), "");
    EXPECT_EQ(thread_counter("scom-call"), calls + 2);
}

TEST_F(ContextsTest, CallUnderSecurityContextRunsWithCallersCredentials) {
    start(kVeskInitSecurityContext, kVeskInitSecurityContext);
    sComMember<TestCred> alice;
    alice.attach(new TestCred("alice"));
    ASSERT_EQ(VeskImpersonate(reinterpret_cast<ISecCredentials*>(static_cast<ITestCred*>(alice.get()))), 0u);
    EXPECT_EQ(whoami(), "alice");
    EXPECT_EQ(whoami(), "alice");
    // The serving thread went back to itself after each call.
    ASSERT_EQ(VeskRevertToSelf(), 0u);
    EXPECT_EQ(whoami(), "");
}

// While the other process serves relay for us (acting for alice), it calls
// us back, and we ask it a query in turn, which it serves nested.
class QueryingBack final : public IProbe, public sComBase {
public:
    explicit QueryingBack(IProbe* target) : target_(target) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IProbe>(this, id, out);
    }
    std::uint32_t fail(std::uint32_t code) override { return code; }
    std::uint32_t ok() override {
        sComMember<ITestCred> none;
        query_result = target_->query_interface(ITestCred::iid, none.put_void());
        return 0;
    }
    std::uint32_t whoami(char**) override { return 500; }
    std::uint32_t make_cred(ITestCred**) override { return 500; }
    std::uint32_t relay(IProbe*) override { return 500; }

    std::uint32_t query_result = 0;

private:
    ~QueryingBack() override = default;
    IProbe* target_;
};

TEST_F(ContextsTest, NestedQueryDoesNotKeepTheOuterCallImpersonating) {
    start(kVeskInitSecurityContext, kVeskInitSecurityContext);
    sComMember<TestCred> alice;
    alice.attach(new TestCred("alice"));
    ASSERT_EQ(VeskImpersonate(reinterpret_cast<ISecCredentials*>(static_cast<ITestCred*>(alice.get()))), 0u);
    sComMember<QueryingBack> back;
    back.attach(new QueryingBack(probe_.get()));
    EXPECT_EQ(probe_->relay(back.get()), 0u);
    EXPECT_EQ(back->query_result, kSComNoInterface);
    ASSERT_EQ(VeskRevertToSelf(), 0u);
    EXPECT_EQ(whoami(), "");
}

TEST_F(ContextsTest, CallerWithoutSecurityContextSendsNoCredentials) {
    start(0, kVeskInitSecurityContext);
    sComMember<TestCred> alice;
    alice.attach(new TestCred("alice"));
    ASSERT_EQ(VeskImpersonate(reinterpret_cast<ISecCredentials*>(static_cast<ITestCred*>(alice.get()))), 0u);
    EXPECT_EQ(whoami(), "");
}

TEST_F(ContextsTest, CredentialsOfAThirdProcessAreRefused) {
    start(kVeskInitSecurityContext, kVeskInitSecurityContext);
    std::unique_ptr<ChildProcess> other;
    sComMember<IProbe> other_probe = start_helper(other, "ior-other", kVeskInitSecurityContext);
    ASSERT_TRUE(other_probe);
    sComMember<ITestCred> theirs;
    ASSERT_EQ(other_probe->make_cred(theirs.put()), 0u);
    ASSERT_TRUE(theirs);
    ASSERT_EQ(VeskImpersonate(reinterpret_cast<ISecCredentials*>(theirs.get())), 0u);
    char* id = nullptr;
    EXPECT_EQ(probe_->whoami(&id), E_ACCESS_DENIED);
    VeskStringFree(id);
    EXPECT_EQ(thread_error(), E_ACCESS_DENIED);
    // The process the credentials live in takes them.
    EXPECT_EQ(other_probe->whoami(&id), 0u);
    EXPECT_STREQ(id, "callee");
    VeskStringFree(id);
    ASSERT_EQ(VeskRevertToSelf(), 0u);
    EXPECT_EQ(whoami(), "");
}

} // namespace
