// The connection protocol seen from a raw transport peer, and callbacks in a
// process that forbids nested execution.
#include <atomic>
#include <set>
#include <thread>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc.h"
#include "core/runtime/scom/connection.h"
#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

class Protocol : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        std::string ior = start(server_, {"serve"});
        ASSERT_EQ(ior.size(), 44u);
        for (int i = 0; i < 8; ++i) stub_[i] = std::uint8_t(std::stoul(ior.substr(4 + 16 + 2 * i, 2), nullptr, 16));
    }
    std::vector<std::uint8_t> request(std::uint32_t id, std::uint32_t slot) {
        auto m = words({1, id});
        m.insert(m.end(), stub_, stub_ + 8);
        auto s = words({slot});
        m.insert(m.end(), s.begin(), s.end());
        return m;
    }
    std::unique_ptr<ChildProcess> server_;
    std::uint8_t stub_[8];
};

TEST_F(Protocol, RequestsGetTheResultCodesOfTheirFaults) {
    RawPeer peer(server_->pid());
    ASSERT_TRUE(peer.ok());
    struct Case {
        std::vector<std::uint8_t> message;
        std::uint32_t id, code;
    } cases[] = {
        {request(5, 3 + 15), 5, kSComBadMethod},          // one past the last method
        {words({1, 6, 0, 0, 3}), 6, kSComNoObject},       // no such stub
        {words({11, 7, 1, 2}), 7, kSComEndOfConnection}, // last segment without a first
        {request(8, 3), 8, kSComReadPastEnd},             // null_call without its argument
        // The first segment of a request for no object is answered at once.
        {words({10, 10, 0, 0, 3}), 10, kSComNoObject},
    };
    // A reply nobody waits for is dropped on the way.
    ASSERT_TRUE(peer.send(words({2, 999, 0})));
    for (auto& c : cases) {
        ASSERT_TRUE(peer.send(c.message));
        bool gone = false;
        auto reply = peer.recv(&gone);
        ASSERT_EQ(reply.size(), 12u) << c.id;
        EXPECT_EQ(word_at(&reply[0]), 2u);
        EXPECT_EQ(word_at(&reply[4]), c.id);
        EXPECT_EQ(word_at(&reply[8]), c.code) << c.id;
    }
    // Its last segment is dropped without a reply.
    ASSERT_TRUE(peer.send(words({11, 10, 0, 0, 3})));
    auto ok = request(9, 3);
    auto arg = words({41});
    ok.insert(ok.end(), arg.begin(), arg.end());
    ASSERT_TRUE(peer.send(ok));
    bool gone = false;
    auto reply = peer.recv(&gone);
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(word_at(&reply[4]), 9u);
    EXPECT_EQ(word_at(&reply[8]), 0u);
    EXPECT_EQ(word_at(&reply[12]), 42u);
}

TEST_F(Protocol, SegmentedMessageBeyondTheLimitClosesTheConnection) {
    RawPeer peer(server_->pid());
    ASSERT_TRUE(peer.ok());
    std::vector<std::uint8_t> piece(65536, 0xAB);
    auto head = words({10, 3});
    std::copy(head.begin(), head.end(), piece.begin());
    std::copy(stub_, stub_ + 8, piece.begin() + 8); // an object the peer may call: the bytes are kept
    bool refused = false;
    for (int i = 0; i < 1100 && !refused; ++i) refused = !peer.send(piece);
    bool gone = false;
    auto reply = peer.recv(&gone);
    EXPECT_TRUE(gone || refused);
    EXPECT_TRUE(reply.empty());
}

TEST_F(Protocol, SegmentOfAnotherRequestClosesTheConnection) {
    RawPeer peer(server_->pid());
    ASSERT_TRUE(peer.ok());
    std::vector<std::uint8_t> piece(65536, 0);
    auto head = words({10, 3});
    std::copy(head.begin(), head.end(), piece.begin());
    std::copy(stub_, stub_ + 8, piece.begin() + 8);
    ASSERT_TRUE(peer.send(piece));
    ASSERT_TRUE(peer.send(words({11, 4, 0})));
    bool gone = false;
    auto reply = peer.recv(&gone);
    EXPECT_TRUE(gone);
}

// A whole message that comes between the segments of another is served as
// it is, and the segmented one is still rebuilt whole.
TEST_F(Protocol, WholeRequestBetweenTheSegmentsOfAnotherIsAnsweredAndBothComplete) {
    RawPeer peer(server_->pid());
    ASSERT_TRUE(peer.ok());
    // null_call(41) as request 20 in two segments: the padding after the
    // argument reads as context tags of no kind.
    std::vector<std::uint8_t> first(65536, 0);
    auto head = request(20, 3);
    auto arg = words({41});
    head.insert(head.end(), arg.begin(), arg.end());
    head[3] = 10;
    std::copy(head.begin(), head.end(), first.begin());
    std::vector<std::uint8_t> last(4096, 0);
    auto tail = words({11, 20});
    std::copy(tail.begin(), tail.end(), last.begin());
    auto between = request(21, 3);
    auto seven = words({7});
    between.insert(between.end(), seven.begin(), seven.end());
    ASSERT_TRUE(peer.send(first));
    ASSERT_TRUE(peer.send(between));
    ASSERT_TRUE(peer.send(last));
    for (std::uint32_t id : {21u, 20u}) {
        bool gone = false;
        auto reply = peer.recv(&gone);
        ASSERT_EQ(reply.size(), 16u) << id;
        EXPECT_EQ(word_at(&reply[0]), 2u);
        EXPECT_EQ(word_at(&reply[4]), id);
        EXPECT_EQ(word_at(&reply[8]), 0u);
        EXPECT_EQ(word_at(&reply[12]), id == 21 ? 8u : 42u);
    }
}

// This process exports to a raw peer of its own: cookies of exports, remote
// add_ref and release.
class Exporter : public RemoteTest {
protected:
    std::vector<std::uint8_t> call(RawPeer& peer, const std::uint8_t* stub, std::uint32_t id, std::uint32_t slot,
                                   std::initializer_list<std::uint32_t> args) {
        auto m = words({1, id});
        m.insert(m.end(), stub, stub + 8);
        auto rest = words({slot});
        m.insert(m.end(), rest.begin(), rest.end());
        auto a = words(args);
        m.insert(m.end(), a.begin(), a.end());
        EXPECT_TRUE(peer.send(m));
        bool gone = false;
        return peer.recv(&gone);
    }
    sComIpcProto* accepted() {
        for (int i = 0; i < 200; ++i) {
            sComMember<ISComProto> c;
            if (scom_context()->find_peer(std::uint32_t(::getpid()), c.put()) == 0)
                return static_cast<sComIpcProto*>(c.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
};

TEST_F(Exporter, CookiesCountExportsAndOnlyTheNewestReleases) {
    auto* obj = new TestAll();
    auto* counter = new Counter(3);
    ASSERT_EQ(obj->keep(counter), 0u);
    char* text = nullptr;
    ASSERT_EQ(sComObjectToString(static_cast<ITestAll*>(obj), &ITestAll::iid, &text), 0u);
    std::uint8_t stub[8];
    for (int i = 0; i < 8; ++i) stub[i] = std::uint8_t(std::stoul(std::string(text + 20 + 2 * i, 2), nullptr, 16));
    VeskStringFree(text);
    RawPeer peer(::getpid());
    ASSERT_TRUE(peer.ok());

    // give_kept three times: one export entry, cookies 1, 2, 3.
    std::uint8_t counter_stub[8] = {};
    for (std::uint32_t round = 1; round <= 3; ++round) {
        auto reply = call(peer, stub, 10 + round, 14, {});
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(word_at(&reply[8]), 0u);
        sComObjectRef ref{};
        std::memcpy(&ref, &reply[12], 20);
        EXPECT_EQ(ref.kind, kSComRefObject);
        EXPECT_EQ(ref.cookie, round);
        std::memcpy(counter_stub, ref.stub_id.bytes, 8);
    }
    sComIpcProto* conn = accepted();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->export_count(), 1u);
    // A release that crossed a newer export changes nothing.
    auto reply = call(peer, counter_stub, 20, 2, {2});
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(word_at(&reply[8]), 0u);
    EXPECT_EQ(conn->export_count(), 1u);
    reply = call(peer, counter_stub, 21, 2, {3});
    EXPECT_EQ(conn->export_count(), 0u);
    // The counter is still held by the object, so its stub is gone only
    // with the export: a call on it now finds no stub.
    reply = call(peer, counter_stub, 22, 3, {});
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(word_at(&reply[8]), kSComNoObject);

    // A remote add_ref from a peer without an entry makes one with its cookie.
    reply = call(peer, stub, 23, 1, {7});
    EXPECT_EQ(conn->export_count(), 1u);
    reply = call(peer, stub, 24, 1, {8}); // already known: ignored
    reply = call(peer, stub, 25, 2, {8});
    EXPECT_EQ(conn->export_count(), 1u);
    reply = call(peer, stub, 26, 2, {7});
    EXPECT_EQ(conn->export_count(), 0u);

    EXPECT_EQ(sComUnpublish("none", static_cast<ITestAll*>(obj)), 0u);
    obj->release();
    counter->release();
}

// Records the threads that run its add.
class ThreadCounter final : public ICounter, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICounter>(this, id, out);
    }
    std::uint32_t value() override { return 0; }
    std::uint32_t add(std::uint32_t n, std::uint32_t* total) override {
        std::lock_guard g(m_);
        threads.insert(std::this_thread::get_id());
        v_ += n;
        *total = v_;
        return 0;
    }
    std::mutex m_;
    std::set<std::thread::id> threads;
    std::uint32_t v_ = 0;

private:
    ~ThreadCounter() override = default;
};

class NoNesting : public RemoteTest {
protected:
    void SetUp() override {
        ASSERT_EQ(sComInitializeWithFlags(sComGlobalContext::kFlagNoNesting), 0u);
        RemoteTest::SetUp();
    }
};

TEST_F(NoNesting, CallbacksWaitForAnotherThreadInsteadOfNestingInTheCaller) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);
    auto* cb = new ThreadCounter();
    std::uint32_t sum = 0;
    ASSERT_EQ(t->call_back(cb, 3, &sum), 0u);
    EXPECT_EQ(sum, 1u + 2 + 3);
    EXPECT_EQ(cb->threads.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(cb->threads.empty());
    cb->release();
}

} // namespace
} // namespace vesk::testing
