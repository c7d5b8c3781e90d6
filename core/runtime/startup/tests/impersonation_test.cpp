// The thread's impersonation stack, the credentials a thread acts for and the
// answers of the two call contexts inside one process.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/stream.h"
#include "core/runtime/startup/tests/startup_test_iface.h"
#include "testing/temp_root.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

ISecCredentials* as_cred(TestCred* c) { return reinterpret_cast<ISecCredentials*>(static_cast<ITestCred*>(c)); }

std::string current_id() {
    sComMember<ITestCred> c;
    if (VeskGetCurrentImpersonate(&ITestCred::iid, c.put_void()) != 0) return "<none>";
    char* id = nullptr;
    EXPECT_EQ(c->get_id(&id), 0u);
    std::string r = id;
    VeskStringFree(id);
    return r;
}

sComMember<TestCred> cred(const char* id) {
    sComMember<TestCred> c;
    c.attach(new TestCred(id));
    return c;
}

TEST(Impersonation, NestedImpersonationsRevertInReverseOrder) {
    auto a = cred("a"), b = cred("b");
    EXPECT_EQ(current_id(), "<none>");
    ASSERT_EQ(VeskImpersonate(as_cred(a.get())), 0u);
    ASSERT_EQ(VeskImpersonate(as_cred(b.get())), 0u);
    EXPECT_EQ(current_id(), "b");
    EXPECT_EQ(a->count(), 2u);
    EXPECT_EQ(VeskRevertToSelf(), 0u);
    EXPECT_EQ(current_id(), "a");
    EXPECT_EQ(b->count(), 1u);
    EXPECT_EQ(VeskRevertToSelf(), 0u);
    EXPECT_EQ(current_id(), "<none>");
    EXPECT_EQ(a->count(), 1u);
    EXPECT_EQ(VeskRevertToSelf(), 0u);
}

TEST(Impersonation, NullIsRefusedAndNoneGivesThree) {
    EXPECT_EQ(VeskImpersonate(nullptr), 0xFFFFFFFFu);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(VeskGetCurrentImpersonate(&ITestCred::iid, &out), E_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
}

TEST(Impersonation, ImpersonationBelongsToOneThread) {
    auto a = cred("a");
    ASSERT_EQ(VeskImpersonate(as_cred(a.get())), 0u);
    std::string seen;
    std::thread([&] { seen = current_id(); }).join();
    EXPECT_EQ(seen, "<none>");
    (void)VeskRevertToSelf();
}

sComMember<TestCred> g_session_cred;
int g_source_calls = 0;
std::uint32_t session_source(IBase** out) {
    ++g_source_calls;
    g_session_cred.get()->query_interface(IBase::iid, reinterpret_cast<void**>(out));
    return 0;
}

TEST(Credentials, ThreadImpersonationFirstThenProcessCredentialsFromTheSource) {
    sComMember<IBase> c;
    forget_process_credentials();
    set_credential_source(nullptr);
    EXPECT_EQ(VeskGetCredentials(reinterpret_cast<ISecCredentials**>(c.put())), E_NO_USER_LOGGED_ON);
    g_session_cred = cred("session");
    set_credential_source(session_source);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(VeskGetCredentials(reinterpret_cast<ISecCredentials**>(c.put())), 0u);
        EXPECT_EQ(c.get(), static_cast<IBase*>(static_cast<ITestCred*>(g_session_cred.get())));
    }
    EXPECT_EQ(g_source_calls, 1); // kept for the process
    auto a = cred("a");
    ASSERT_EQ(VeskImpersonate(as_cred(a.get())), 0u);
    ASSERT_EQ(VeskGetCredentials(reinterpret_cast<ISecCredentials**>(c.put())), 0u);
    EXPECT_EQ(c.get(), static_cast<IBase*>(static_cast<ITestCred*>(a.get())));
    (void)VeskRevertToSelf();
    c.reset();
    forget_process_credentials();
    set_credential_source(nullptr);
    g_session_cred.reset();
}

int g_exits = 0;
TEST(CardServer, ExitRunsTheCardManagersHook) {
    VeskExitCardServer(); // no card manager yet: nothing happens
    set_card_server_exit([] { ++g_exits; });
    VeskExitCardServer();
    EXPECT_EQ(g_exits, 1);
    set_card_server_exit(nullptr);
}

TEST(Contexts, AnswerOnlyIBaseAndMarshalQueries) {
    for (ISComMarshal* m : {error_context(), security_context()}) {
        void* out = nullptr;
        EXPECT_EQ(m->query_interface(IBase::iid, &out), 0u);
        EXPECT_EQ(m->query_interface(ISComMarshal::iid, &out), 0u);
        EXPECT_EQ(m->query_interface(IProbe::iid, &out), kSComNoInterface);
        EXPECT_EQ(m->add_ref(), 1u);
        EXPECT_EQ(m->release(), 1u);
    }
}

TEST(Contexts, ErrorRecordIsSentOnlyWithRepliesAndResetBeforeEachServedCall) {
    ISComMarshal* m = error_context();
    IID t{};
    (void)VeskReportError(E_CERT_EXPIRED, "earlier caller");
    (void)VeskStatisticAdd(kVeskStatThread, "x", 3);
    EXPECT_EQ(m->get_type(&t, 1), kSComNotFound);
    EXPECT_EQ(t, kVeskErrorContextType);
    EXPECT_EQ(m->get_type(&t, 8), kSComNotFound);
    EXPECT_EQ(m->get_type(&t, 4), kSComNotFound);
    EXPECT_STREQ(VeskGetErrorDesc(), "");
    EXPECT_EQ(thread_state(false)->last_error, 0u);
    EXPECT_TRUE(thread_state(false)->statistics.empty());
    EXPECT_EQ(m->get_type(&t, 2), 0u);
}

TEST(Contexts, ErrorRecordTravelsThroughTheStream) {
    ASSERT_EQ(sComInitialize(), 0u);
    ISComMarshal* m = error_context();
    sComMember<sComStream> s;
    ASSERT_EQ(sComCreateLocalMarshalStream(s.put()), 0u);
    IID t{};
    (void)m->get_type(&t, 4);
    (void)VeskReportError(E_CERT_EXPIRED, "served detail");
    (void)VeskStatisticAdd(kVeskStatThread, "reads", 2);
    ASSERT_EQ(m->marshal(s.get(), 2), 0u);
    std::string sent = VeskGetErrorDesc();
    std::thread([&] {
        (void)VeskStatisticAdd(kVeskStatThread, "reads", 1);
        ASSERT_EQ(m->unmarshal(s.get(), 2), 0u);
        EXPECT_EQ(thread_state(false)->last_error, E_CERT_EXPIRED);
        EXPECT_EQ(sent, VeskGetErrorDesc());
        EXPECT_EQ(thread_state(false)->statistics["reads"], 3u);
        EXPECT_EQ(thread_state(false)->statistics["scom-call"], 1u);
    }).join();
}

TEST(Contexts, SecurityContextWithoutCredentialsSendsNothingAndKeepsTheErrorRecord) {
    set_credential_source(nullptr);
    forget_process_credentials();
    (void)VeskReportError(E_CERT_EXPIRED, "mine");
    std::string before = VeskGetErrorDesc();
    IID t{};
    EXPECT_EQ(security_context()->get_type(&t, 1), kSComNotFound);
    EXPECT_EQ(t, kVeskSecurityContextType);
    EXPECT_EQ(before, VeskGetErrorDesc());
    auto a = cred("a");
    ASSERT_EQ(VeskImpersonate(as_cred(a.get())), 0u);
    EXPECT_EQ(security_context()->get_type(&t, 1), 0u);
    (void)VeskRevertToSelf();
}

TEST(Contexts, CredentialsOutsideACallFromAnotherProcessAreRefused) {
    ASSERT_EQ(sComInitialize(), 0u);
    sComMember<sComStream> s;
    ASSERT_EQ(sComCreateLocalMarshalStream(s.put()), 0u);
    auto a = cred("a");
    ASSERT_EQ(s->write_object(static_cast<ITestCred*>(a.get()), ITestCred::iid), 0u);
    IID t{};
    (void)security_context()->get_type(&t, 4);
    EXPECT_EQ(security_context()->unmarshal(s.get(), 1), E_ACCESS_DENIED);
    EXPECT_EQ(current_id(), "<none>");
    (void)security_context()->get_type(&t, 2);
}

} // namespace
