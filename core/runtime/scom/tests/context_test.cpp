/*
 * Drives the process-wide context through its worker loop, using fake endpoints, requests and
 * connections that count what is done to them. A pass first runs queued requests, then waits on
 * the registered endpoints; it answers 0 after a wake-up or served input and kSComTimeout when the
 * time ran out. The context outlives a single test, so the fixture shuts it down and takes its
 * endpoints out afterwards. The Listening tests add the listen thread, which shutdown has to stop
 * before it returns.
 */
#include "core/runtime/scom/context.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/runtime/scom/connection.h"
#include "core/runtime/scom/tests/scom_fakes.h"

namespace vesk {
namespace {

using testing::FakeProto;
using testing::FakeRequest;
using testing::FakeSocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls about every millisecond until f holds or the limit passes. The check after the loop
// catches a condition that came true during the last sleep.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

class GlobalContext : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sComInitialize(), 0u);
        ctx_ = scom_context();
        ASSERT_NE(ctx_, nullptr);
    }
    // Shutdown comes first, so that a listen thread is gone before the endpoints are taken out.
    // Removing one that is no longer registered only yields an error, which is ignored.
    void TearDown() override {
        (void)sComShutdown();
        for (auto& s : sockets_) (void)ctx_->remove_socket(s.get());
    }
    // The fixture keeps a reference of its own, so the endpoint lives until the test ends even if
    // the context has let go of it.
    sComMember<FakeSocket> add_socket() {
        auto s = sComMember<FakeSocket>::adopt(new FakeSocket());
        EXPECT_EQ(ctx_->add_socket(s.get()), 0u);
        sockets_.push_back(s);
        return s;
    }
    // The number of threads now inside a wait, read under the context's lock because those threads
    // change the list. Tests use it to be sure that a worker really sleeps before they try to wake
    // it.
    size_t waiting() {
        SpinGuard g(ctx_->lock);
        return ctx_->waiting.size();
    }
    sComGlobalContext* ctx_ = nullptr;
    std::vector<sComMember<FakeSocket>> sockets_;
};

TEST_F(GlobalContext, WorkWithoutInputTimesOutAtOnce) {
    auto start = Clock::now();
    EXPECT_EQ(sComWork(0), kSComTimeout);
    add_socket();
    EXPECT_EQ(sComWork(0), kSComTimeout);
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(GlobalContext, QueuedWakeUpEndsTheWaitEarly) {
    add_socket();
    vyx::ThHandle self = vyx::ThSelf();
    // Queued before the wait begins, so the pass must also notice a wake-up that is already
    // pending. A lost one would cost the full 10000 ms.
    ASSERT_NE(vyx::ThQueueApc(self, 0), 0);
    auto start = Clock::now();
    EXPECT_EQ(sComWork(10000), 0u);
    EXPECT_LT(Clock::now() - start, 5s);
    // Also with nothing to wait on.
    for (auto& s : sockets_) (void)ctx_->remove_socket(s.get());
    ASSERT_NE(vyx::ThQueueApc(self, 0), 0);
    EXPECT_EQ(sComWork(10000), 0u);
    vyx::ThClose(self);
}

// An endpoint that other threads wait on for their replies is theirs to
// read: a thread that waits for none neither wakes for it nor reads it.
TEST_F(GlobalContext, EndpointLeftToItsWaitersIsNeitherWaitedOnNorRead) {
    auto s = add_socket();
    s->leave_to_waiters = true;
    s->signal();
    // The endpoint is ready all this time, so running into the timeout shows that it was left out
    // of the wait altogether.
    EXPECT_EQ(sComWork(100), kSComTimeout);
    EXPECT_EQ(s->inputs.load(), 0);
    s->leave_to_waiters = false;
    // No second signal is needed: the input left unread above is still pending once the endpoint
    // may be served.
    EXPECT_EQ(sComWork(5000), 0u);
    EXPECT_EQ(s->inputs.load(), 1);
}

TEST_F(GlobalContext, QueryOutsideACallAnswersNoCall) {
    std::uint32_t pid = 0;
    EXPECT_EQ(sComQuery(1, &pid, 4), kSComNoCall);
    // Outside a call the answer does not depend on the kind asked for.
    EXPECT_EQ(sComQuery(7, &pid, 4), kSComNoCall);
}

TEST_F(GlobalContext, QueryInsideACallAsksTheCallersConnection) {
    auto conn = sComMember<FakeProto>::adopt(new FakeProto(4242));
    // Marks this thread as serving a call that came in over conn; queries then answer from that
    // connection, here with its process id 4242.
    scom_set_current_call(conn.get(), nullptr, 3);
    std::uint32_t pid = 0;
    EXPECT_EQ(sComQuery(1, &pid, 4), 0u);
    EXPECT_EQ(pid, 4242u);
    // With a call in place the arguments count: kind 3 is refused, and kind 1 fails when the size
    // is 8 instead of 4.
    EXPECT_EQ(sComQuery(3, &pid, 4), kSComBadQueryKind);
    EXPECT_EQ(sComQuery(1, &pid, 8), kSComBadQuerySize);
    scom_set_current_call(nullptr, nullptr, 0);
    EXPECT_EQ(sComQuery(1, &pid, 4), kSComNoCall);
}

TEST_F(GlobalContext, WaitEndsByTheNearestIdleDeadline) {
    auto later = add_socket();
    auto sooner = add_socket();
    later->deadline = scom_now_seconds() + 30;
    sooner->deadline = scom_now_seconds() + 1;
    auto began = std::chrono::steady_clock::now();
    // The limit of 10000 ms is cut short by the nearer deadline, and a wait that ends this way
    // still counts as a timeout.
    EXPECT_EQ(sComWork(10000), kSComTimeout);
    auto waited = std::chrono::steady_clock::now() - began;
    // Deadlines are whole seconds, so now + 1 is about a second away at most. The bound leaves
    // another second of slack and is still far below the 30 seconds of the other endpoint.
    EXPECT_LE(waited, std::chrono::milliseconds(2100));
    // Woken at the deadline's second, when idle_check sees it due.
    EXPECT_GE(scom_now_seconds(), sooner->deadline);
}

TEST_F(GlobalContext, ReadyEndpointTakesItsInputAndIsClosedWhenThatFails) {
    auto quiet = add_socket();
    auto busy = add_socket();
    busy->signal();
    EXPECT_EQ(sComWork(1000), 0u);
    EXPECT_EQ(busy->inputs, 1);
    EXPECT_EQ(quiet->inputs, 0);
    // A pass checks the silent endpoint for idleness too. The loop may go round more than once,
    // hence at least one check.
    EXPECT_GE(quiet->idle_checks, 1);
    EXPECT_EQ(busy->closes, 0);

    // A failing input handler costs only its own endpoint: that one is closed, the other stays
    // open, and the pass still answers 0.
    busy->on_input_action = [](bool) { return kSComEndOfConnection; };
    busy->signal();
    EXPECT_EQ(sComWork(1000), 0u);
    EXPECT_EQ(busy->closes, 1);
    EXPECT_EQ(quiet->closes, 0);
}

// The worker loop's set grows with the handles; a select-style limit of 1024
// does not apply.
TEST_F(GlobalContext, EndpointWithAHandleAbove1024IsServed) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = lim;
    // Raises only the soft limit, which needs no privilege while it stays within the hard limit
    // checked above.
    raised.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 1200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> fillers;
    // dup returns the lowest free descriptor, so filling up to 1040 leaves no gap below it and the
    // endpoint created next gets a handle above 1024.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        fillers.push_back(fd);
        if (fd >= 1040) break;
    }
    auto high = add_socket();
    int h = -1;
    ASSERT_EQ(high->get_handle(&h), 0u);
    EXPECT_GE(h, 1024);
    high->signal();
    EXPECT_EQ(sComWork(1000), 0u);
    EXPECT_EQ(high->inputs, 1);
    for (int fd : fillers) ::close(fd);
}

TEST_F(GlobalContext, EndpointIsRegisteredOnce) {
    auto s = add_socket();
    EXPECT_EQ(ctx_->add_socket(s.get()), kSComAlreadyThere);
    EXPECT_EQ(ctx_->remove_socket(s.get()), 0u);
    // One removal is enough, which shows that the refused second add left no further entry.
    EXPECT_EQ(ctx_->remove_socket(s.get()), kSComNotFound);
}

TEST_F(GlobalContext, QueuedRequestWaitsForTheNextWorkerPass) {
    auto req = sComMember<FakeRequest>::adopt(new FakeRequest());
    ctx_->queue_request(req.get());
    EXPECT_EQ(req->runs, 0);
    // The request runs in this pass, but running one is neither input nor a wake-up, so the result
    // is still a timeout.
    EXPECT_EQ(sComWork(0), kSComTimeout);
    EXPECT_EQ(req->runs, 1);
    // A request leaves the queue when it is taken, so a further pass does not run it again.
    EXPECT_EQ(sComWork(0), kSComTimeout);
    EXPECT_EQ(req->runs, 1);
}

// The woken thread runs the request at the start of its next pass (and then
// waits again, which the test ends with a wake-up).
TEST_F(GlobalContext, WaitingThreadIsWokenForAQueuedRequest) {
    add_socket();
    auto req = sComMember<FakeRequest>::adopt(new FakeRequest());
    std::atomic<sComThreadState*> state{nullptr};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        sComThreadState* st = scom_thread_state();
        st->add_ref(); // outlives the thread until the test lets go
        state = st;
        while (!stop) (void)sComWork(10000);
    });
    // Only a thread already in its wait tests the wake-up; otherwise the worker's first pass could
    // find the request without one.
    ASSERT_TRUE(eventually([&] { return state.load() && waiting() == 1; }));
    ctx_->queue_request(req.get());
    EXPECT_TRUE(eventually([&] { return req->runs == 1; }, 3000ms));
    // Set before the wake-up. The other way round, the worker could see stop still false and go
    // back to waiting for up to 10000 ms.
    stop = true;
    state.load()->wake();
    worker.join();
    state.load()->release();
}

TEST_F(GlobalContext, RequestForAThreadRunsOnThatThread) {
    auto req = sComMember<FakeRequest>::adopt(new FakeRequest());
    std::atomic<sComThreadState*> state{nullptr};
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        sComThreadState* st = scom_thread_state();
        st->add_ref(); // outlives the thread until the test lets go
        state = st;
        while (!stop) (void)sComWork(10000);
    });
    ASSERT_TRUE(eventually([&] { return state.load() && waiting() == 1; }));
    // Goes into the queue of that one thread and wakes it. The test's own thread makes no worker
    // pass here, so the run can only have happened on the owner.
    state.load()->enqueue(req.get());
    EXPECT_TRUE(eventually([&] { return req->runs == 1; }, 3000ms));
    stop = true;
    state.load()->wake();
    owner.join();
    state.load()->release();
}

TEST_F(GlobalContext, WithoutNestingAThreadServingACallLeavesQueuedRequests) {
    // The flags belong to the shared context and are put back at the end.
    std::uint32_t saved = ctx_->flags;
    ctx_->flags |= sComGlobalContext::kFlagNoNesting;
    auto conn = sComMember<FakeProto>::adopt(new FakeProto(4242));
    auto req = sComMember<FakeRequest>::adopt(new FakeRequest());
    scom_set_current_call(conn.get(), nullptr, 3);
    ctx_->queue_request(req.get());
    // While this thread has a current call, the pass leaves the request in the queue. It is not
    // lost: once the call is cleared, the next pass runs it.
    EXPECT_EQ(sComWork(0), kSComTimeout);
    EXPECT_EQ(req->runs, 0);
    scom_set_current_call(nullptr, nullptr, 0);
    EXPECT_EQ(sComWork(0), kSComTimeout);
    EXPECT_EQ(req->runs, 1);
    ctx_->flags = saved;
}

TEST_F(GlobalContext, QueueOnlyPassExecutesNothingQueued) {
    auto req = sComMember<FakeRequest>::adopt(new FakeRequest());
    ctx_->queue_request(req.get());
    // The third argument keeps this pass from running queued requests; the ordinary pass after it
    // picks the request up.
    EXPECT_EQ(sComWorkerLoop(ctx_, 0, true), kSComTimeout);
    EXPECT_EQ(req->runs, 0);
    EXPECT_EQ(sComWork(0), kSComTimeout);
    EXPECT_EQ(req->runs, 1);
}

// A reply filed for the caller while it serves a queued request (read by
// itself, or its wake-up taken by a wait nested in the request) ends the pass
// before the next request and before any wait.
TEST_F(GlobalContext, PassEndsWithoutWaitingOnceAReplyWasFiledForTheWaiter) {
    sComThreadState* st = scom_thread_state();
    ASSERT_NE(st, nullptr);
    // The count of filed replies as the caller last saw it. The loop ends a pass when the thread's
    // count differs, and leaves seen alone, so the same difference also ends the next pass until
    // the caller reloads it.
    std::uint32_t seen = st->replies_filed.load();
    auto first = sComMember<FakeRequest>::adopt(new FakeRequest());
    auto second = sComMember<FakeRequest>::adopt(new FakeRequest());
    // Stands in for a reply that arrives while the first request runs: the count moves to seen +
    // 1, and the second request stays queued.
    first->on_process = [st] { st->replies_filed.fetch_add(1); };
    ctx_->queue_request(first.get());
    ctx_->queue_request(second.get());
    auto began = Clock::now();
    EXPECT_EQ(sComWorkerLoop(ctx_, 3000, false, &seen), 0u);
    EXPECT_LT(Clock::now() - began, 1000ms);
    EXPECT_EQ(first->runs, 1);
    EXPECT_EQ(second->runs, 0);
    // A count that moved before the pass began: no wait either.
    began = Clock::now();
    EXPECT_EQ(sComWorkerLoop(ctx_, 3000, true, &seen), 0u);
    EXPECT_LT(Clock::now() - began, 1000ms);
    // Nothing new: the pass serves the rest and waits its time.
    seen = st->replies_filed.load();
    EXPECT_EQ(sComWorkerLoop(ctx_, 0, false, &seen), kSComTimeout);
    EXPECT_EQ(second->runs, 1);
}

TEST_F(GlobalContext, ContextTypeRegisteredTwiceKeepsTheSecond) {
    constexpr IID type = make_guid("6F689406-9B10-4FFA-8F83-9077D7D8CE00");
    auto* first = new testing::Thing(1);
    auto* second = new testing::Thing(2);
    ASSERT_EQ(sComRegisterContext(type, first), 0u);
    // One reference is the test's and one the registration's. Registering the same type again
    // succeeds and releases the object it displaces, which brings this count back to 1.
    EXPECT_EQ(first->count(), 2u);
    ASSERT_EQ(sComRegisterContext(type, second), 0u);
    EXPECT_EQ(first->count(), 1u);
    testing::IThing* found = nullptr;
    ASSERT_EQ(sComFindContext(type, testing::IThing::iid, reinterpret_cast<void**>(&found)), 0u);
    EXPECT_EQ(found, second);
    found->release();
    EXPECT_EQ(ctx_->context_snapshot().size(), 1u);
    ASSERT_EQ(sComUnregisterContext(type), 0u);
    EXPECT_EQ(second->count(), 1u);
    EXPECT_EQ(sComUnregisterContext(type), kSComNotFound);
    // Looking up a type that is gone has its own error, unlike unregistering it.
    EXPECT_EQ(sComFindContext(type, IBase::iid, reinterpret_cast<void**>(&found)), kSComNoContext);
    first->release();
    second->release();
}

TEST_F(GlobalContext, ConnectionComesFromThePeerTableOrTheConnector) {
    // Far above the highest process id Linux gives out, so no running process can answer and the
    // first attempt has to fail.
    std::uint32_t pid = 0x7FFF0100;
    ISComProto* out = nullptr;
    EXPECT_EQ(sComIpcConnect(pid, &out), kSComConnectFailed);
    auto conn = sComMember<FakeProto>::adopt(new FakeProto(pid));
    ctx_->set_peer(pid, conn.get());
    // The entry in the peer table now answers in place of a new connection, with a reference that
    // the caller must release.
    ASSERT_EQ(sComIpcConnect(pid, &out), 0u);
    EXPECT_EQ(out, conn.get());
    out->release();
    ctx_->remove_peer(pid, nullptr);
    EXPECT_EQ(ctx_->find_peer(pid, &out), kSComNotFound);
}

TEST_F(GlobalContext, RequestIdsCountUp) {
    std::uint32_t a = ctx_->take_request_id();
    // The ids are consecutive only because no other thread takes one meanwhile.
    EXPECT_EQ(ctx_->take_request_id(), a + 1);
}

// --- Listener, listen thread and shutdown

class Listening : public GlobalContext {
protected:
    // The listen thread sets itself up on its own time, so the helper returns only once its state
    // is visible under the lock.
    void start() {
        listener_ = sComMember<FakeSocket>::adopt(new FakeSocket());
        ASSERT_EQ(scom_start_listening(listener_.get(), true), 0u);
        ASSERT_TRUE(eventually([&] {
            SpinGuard g(ctx_->lock);
            return bool(ctx_->listen_state);
        }));
    }
    // All three marks are read under one lock, so a shutdown that is half done cannot pass for a
    // finished one.
    bool listen_thread_gone() {
        SpinGuard g(ctx_->lock);
        return !ctx_->listen_thread_started && !ctx_->listen_state && !ctx_->running;
    }
    sComMember<FakeSocket> listener_;
};

TEST_F(Listening, ShutdownStopsTheListenThreadAndClosesTheEndpoints) {
    start();
    auto conn = add_socket();
    EXPECT_EQ(sComShutdown(), 0u);
    EXPECT_TRUE(listen_thread_gone());
    EXPECT_GE(listener_->closes, 1);
    EXPECT_EQ(conn->closes, 1);
    // A second shutdown succeeds and does not close the endpoint again.
    EXPECT_EQ(sComShutdown(), 0u);
    EXPECT_EQ(conn->closes, 1);
}

TEST_F(Listening, ShutdownRightAfterTheStartDoesNotWaitOutAWaitSlice) {
    listener_ = sComMember<FakeSocket>::adopt(new FakeSocket());
    // Unlike start(), this does not wait for the thread to come up, so the request to stop may
    // arrive before its first wait and must not get lost.
    ASSERT_EQ(scom_start_listening(listener_.get(), true), 0u);
    auto start = Clock::now();
    EXPECT_EQ(sComShutdown(), 0u);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(listen_thread_gone());
}

TEST_F(Listening, ListenThreadServesInputOfEndpointsAddedLater) {
    start();
    // Let the listen thread enter its wait first.
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    auto conn = add_socket();
    // The thread sleeps on a set made before conn was added; the wake-up starts a new round that
    // includes it.
    ctx_->wake_listen_thread();
    conn->signal();
    EXPECT_TRUE(eventually([&] { return conn->inputs == 1; }));
}

TEST_F(Listening, ShutdownWaitsForTheRequestTheListenThreadServes) {
    start();
    std::atomic<bool> serving{false}, done{false};
    // Runs on the listen thread. done is set only at the end of the 300 ms, so finding it true
    // after shutdown proves that shutdown waited for the handler.
    listener_->on_input_action = [&](bool) -> std::uint32_t {
        serving = true;
        std::this_thread::sleep_for(300ms);
        done = true;
        return 0;
    };
    listener_->signal();
    ASSERT_TRUE(eventually([&] { return serving.load(); }));
    EXPECT_EQ(sComShutdown(), 0u);
    EXPECT_TRUE(done);
    EXPECT_TRUE(listen_thread_gone());
}

TEST_F(Listening, ShutdownWaitsForAHeldLock) {
    start();
    std::atomic<bool> held{false};
    std::thread holder([&] {
        (void)vyx::ThSpinLock(&ctx_->lock);
        held = true;
        std::this_thread::sleep_for(200ms);
        vyx::ThSpinUnlock(&ctx_->lock);
    });
    // Shutdown must meet the lock while it is held; it has to wait for it, not give up or skip
    // stopping the thread.
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    EXPECT_EQ(sComShutdown(), 0u);
    holder.join();
    EXPECT_TRUE(listen_thread_gone());
    EXPECT_GE(listener_->closes, 1);
}

TEST_F(Listening, ListenerCloseFailureIsReportedAfterTheThreadIsStopped) {
    start();
    // The error of closing becomes the result of shutdown, but must not cut short the stopping of
    // the thread.
    listener_->close_result = kSComWriteFailed;
    EXPECT_EQ(sComShutdown(), kSComWriteFailed);
    EXPECT_TRUE(listen_thread_gone());
}

TEST_F(Listening, StartingTwiceKeepsTheFirstListener) {
    start();
    auto other = sComMember<FakeSocket>::adopt(new FakeSocket());
    // A second start reports success although its listener is not taken.
    EXPECT_EQ(scom_start_listening(other.get(), true), 0u);
    // The guard is released when the test body ends, before TearDown calls shutdown, which needs
    // the same lock.
    SpinGuard g(ctx_->lock);
    EXPECT_EQ(ctx_->listener.get(), listener_.get());
}

} // namespace
} // namespace vesk
