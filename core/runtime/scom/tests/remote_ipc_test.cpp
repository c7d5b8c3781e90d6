// sCom across processes: every parameter type through the generic proxy,
// names and references, callbacks, segments, three processes, the idle
// close, dead peers and who is served.
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class Remote : public RemoteTest {};

TEST_F(Remote, EveryParameterTypeTravelsThroughTheProxy) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);

    std::uint32_t out = 0;
    ASSERT_EQ(t->null_call(41, &out), 0u);
    EXPECT_EQ(out, 42u);

    std::int64_t isum = 0;
    double fsum = 0;
    ASSERT_EQ(t->scalars(200, -3, 60000, -1000, 4000000000u, -7, 1ull << 40, -5, 1.5f, 2.25, &isum, &fsum), 0u);
    EXPECT_EQ(isum, 200 - 3 + 60000 - 1000 + 4000000000ll - 7 + (1ll << 40) - 5);
    EXPECT_DOUBLE_EQ(fsum, 3.75);

    char* so = nullptr;
    char16_t* wo = nullptr;
    char* io = VeskStringDup("old");
    ASSERT_EQ(t->texts("abc", u"xy", &so, &wo, &io), 0u);
    EXPECT_STREQ(so, "abc!");
    EXPECT_EQ(std::u16string(wo), u"xy!");
    EXPECT_STREQ(io, "io:old");
    VeskStringFree(so);
    VeskStringFree(io);
    VeskBufferFree(reinterpret_cast<std::uint8_t*>(wo));

    auto* mine = new Counter(5);
    ICounter* obj_out = nullptr;
    ICounter* obj_io = nullptr;
    std::uint32_t value = 0;
    ASSERT_EQ(t->objects(mine, &obj_out, &obj_io, &value), 0u);
    EXPECT_EQ(value, 5u); // the server called back into this process
    ASSERT_TRUE(obj_out && obj_io);
    EXPECT_EQ(obj_out->value(), 100u);
    EXPECT_EQ(obj_io->value(), 1u);
    // Passing the server's own object back and forth keeps one proxy.
    obj_out->release();
    obj_out = nullptr;
    ICounter* again = obj_io;
    obj_io->add_ref();
    ASSERT_EQ(t->objects(nullptr, &obj_out, &again, &value), 0u);
    EXPECT_EQ(again->value(), 2u);
    again->release();
    obj_out->release();
    obj_io->release();
    mine->release();

    ISComAny* a_in = nullptr;
    ASSERT_EQ(sComCreateAny(&a_in), 0u);
    ASSERT_EQ(a_in->set_type(kTestAnyType), 0u);
    ASSERT_EQ(a_in->write_u32(1234), 0u);
    ISComAny* a_out = nullptr;
    ISComAny* a_io = nullptr;
    ASSERT_EQ(t->anys(&a_in, &a_out, &a_io), 0u);
    std::uint32_t is = 0, v = 0;
    ASSERT_TRUE(a_out && a_io);
    ASSERT_EQ(a_out->is_type(kTestAnyType, &is), 0u);
    EXPECT_EQ(is, 1u);
    ASSERT_EQ(a_out->read_u32(&v), 0u);
    EXPECT_EQ(v, 1234u);
    ASSERT_EQ(a_io->is_type(kTestAnyType, &is), 0u);
    ASSERT_EQ(a_io->read_u32(&v), 0u);
    EXPECT_EQ(v, 1u);
    a_in->release();
    a_out->release();
    a_io->release();

    TTime tin{2026, 12, 21, 17, 0, 0, 0, 0}, tout{};
    Buffer bin, bout;
    ASSERT_EQ(bin.resize(1 << 20), 0u);
    for (std::size_t i = 0; i < bin.size; ++i) bin.data[i] = std::uint8_t(i * 7);
    ASSERT_EQ(t->structs(&tin, &tout, &bin, &bout), 0u);
    EXPECT_EQ(tout.year, 2027);
    ASSERT_EQ(bout.size, bin.size);
    EXPECT_EQ(std::memcmp(bout.data, bin.data, bin.size), 0);

    std::uint8_t d[3] = {1, 2, 3}, e[2] = {9, 8};
    std::uint8_t *od = nullptr, *oe = nullptr;
    std::uint32_t on = 0;
    std::uint64_t om = 0;
    ASSERT_EQ(t->blobs(d, 3, 2, e, &od, &on, &om, &oe), 0u);
    ASSERT_EQ(on, 3u);
    ASSERT_EQ(om, 2u);
    EXPECT_EQ(od[2], 3);
    EXPECT_EQ(oe[1], 8);
    VeskBufferFree(od);
    VeskBufferFree(oe);

    sComWordArray win{1, 2, 3}, wout{77};
    sComStructArray sin, sout;
    ASSERT_EQ(sin.resize(2, sizeof(TTime)), 0u);
    sin.as<TTime>()[1].year = 1999;
    ASSERT_EQ(t->vectors(&win, &sin, &wout, &sout), 0u);
    EXPECT_EQ(wout, (sComWordArray{3, 2, 1}));
    ASSERT_EQ(sout.count(), 2u);
    EXPECT_EQ(sout.as<TTime>()[1].year, 2000);

    std::uint32_t pid = 0, uid = 1;
    ASSERT_EQ(t->who(&pid, &uid), 0u);
    EXPECT_EQ(pid, std::uint32_t(::getpid()));
    EXPECT_EQ(uid, std::uint32_t(::geteuid()));
}

TEST_F(Remote, FailedCallFillsNoOutValuesAndDropsInOutText) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);
    std::uint32_t out = 5;
    char* io = VeskStringDup("kept?");
    TTime tout{};
    tout.year = 33;
    EXPECT_EQ(t->fail(5012, &out, &io, &tout), 5012u);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(tout.year, 33);
}

TEST_F(Remote, PublishedNamesAreFoundInEveryScope) {
    std::unique_ptr<ChildProcess> user, machine;
    ASSERT_FALSE(start(user, {"serve", "1", "test-user-object"}).empty());
    ASSERT_FALSE(start(machine, {"serve", "2", "test-machine-object"}).empty());
    for (const char* name : {"test-user-object", "test-machine-object"}) {
        auto t = connect<ITestAll>(name);
        ASSERT_TRUE(t) << name;
        std::uint32_t pid = 0, uid = 0;
        ASSERT_EQ(t->who(&pid, &uid), 0u);
        EXPECT_EQ(pid, std::uint32_t(::getpid()));
    }
    ITestAll* none = nullptr;
    EXPECT_EQ(sComConnect("no-such-object", &ITestAll::iid, reinterpret_cast<void**>(&none)), kSComNotFound);

    auto* local = new TestAll();
    ASSERT_EQ(sComPublish("in-process", 3, &ITestAll::iid, static_cast<ITestAll*>(local)), 0u);
    ITestAll* found = nullptr;
    ASSERT_EQ(sComConnect("in-process", &ITestAll::iid, reinterpret_cast<void**>(&found)), 0u);
    EXPECT_EQ(found, static_cast<ITestAll*>(local));
    found->release();
    EXPECT_EQ(sComUnpublish("in-process", nullptr), 0u);
    EXPECT_EQ(sComConnect("in-process", &ITestAll::iid, reinterpret_cast<void**>(&found)), kSComNotFound);
    local->release();
}

TEST_F(Remote, OwnObjectIsReachedThroughTheOwnEndpoint) {
    auto* local = new TestAll();
    auto t = connect_own<ITestAll>(local);
    ASSERT_TRUE(t);
    EXPECT_NE(t.get(), static_cast<ITestAll*>(local));
    std::uint32_t out = 0;
    EXPECT_EQ(t->null_call(1, &out), 0u);
    EXPECT_EQ(out, 2u);
    t.reset();
    EXPECT_EQ(sComUnpublish("unused", static_cast<ITestAll*>(local)), 0u);
    local->release();
}

// A counter whose other interface is a separate object (so a stub of its own).
class CounterWithTestAll final : public ICounter, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (id == ITestAll::iid) {
            all_->add_ref();
            *out = static_cast<ITestAll*>(all_);
            return 0;
        }
        return query_interfaces<ICounter>(this, id, out);
    }
    std::uint32_t value() override { return 9; }
    std::uint32_t add(std::uint32_t, std::uint32_t* total) override {
        *total = 9;
        return 0;
    }

private:
    ~CounterWithTestAll() override { all_->release(); }
    TestAll* all_ = new TestAll();
};

TEST_F(Remote, ReferenceAskedForAnotherInterfaceThanItsProxyIsQueriedAtTheObject) {
    auto* both = new CounterWithTestAll();
    auto* plain = new TestAll();
    char *both_text = nullptr, *plain_text = nullptr;
    ASSERT_EQ(sComObjectToString(static_cast<ICounter*>(both), &ICounter::iid, &both_text), 0u);
    ASSERT_EQ(sComObjectToString(static_cast<ITestAll*>(plain), &ITestAll::iid, &plain_text), 0u);
    {
        auto c = connect<ICounter>(both_text);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->value(), 9u);
        // The same reference again, as the other interface: an ITestAll that works.
        auto t = connect<ITestAll>(both_text);
        ASSERT_TRUE(t);
        EXPECT_NE(static_cast<void*>(t.get()), static_cast<void*>(c.get()));
        std::uint32_t out = 0;
        EXPECT_EQ(t->null_call(1, &out), 0u);
        EXPECT_EQ(out, 2u);
        EXPECT_EQ(c->value(), 9u);

        // An interface the object does not have is refused.
        auto p = connect<ITestAll>(plain_text);
        ASSERT_TRUE(p);
        void* none = nullptr;
        EXPECT_EQ(sComConnect(plain_text, &ICounter::iid, &none), kSComNoInterface);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(p->null_call(4, &out), 0u);
    }
    VeskStringFree(both_text);
    VeskStringFree(plain_text);
    EXPECT_EQ(sComUnpublish("unused", static_cast<ICounter*>(both)), 0u);
    EXPECT_EQ(sComUnpublish("unused", static_cast<ITestAll*>(plain)), 0u);
    both->release();
    plain->release();
}

// A stand-in for start-up's impersonation stack. While the thread acts for
// nobody, the name is published in "the process user's registry"; acting
// for someone takes it away again.
struct FakeImpersonation {
    static inline std::vector<ICounter*> stack;
    static inline std::vector<std::string> calls;
    static inline IBase* object = nullptr;
    static std::uint32_t current(const IID*, void** out) {
        calls.push_back("current");
        if (stack.empty()) return 3;
        stack.back()->add_ref();
        *out = stack.back();
        return 0;
    }
    static std::uint32_t revert() {
        calls.push_back("revert");
        stack.back()->release();
        stack.pop_back();
        if (stack.empty()) { EXPECT_EQ(sComPublish("svc-own-user", 1, &ITestAll::iid, object), 0u); }
        return 0;
    }
    static std::uint32_t impersonate(ISecCredentials* c) {
        calls.push_back("impersonate");
        vyx::CfgKey key = nullptr;
        if (stack.empty() &&
            vyx::CfgOpenKey(&key, "Qorvel", "sCom", "Objects", vyx::CfgFlagUser | vyx::CfgFlagWrite) == vyx::CfgOk) {
            vyx::CfgKeyPtr k(key);
            EXPECT_EQ(vyx::CfgDeleteTree(key, "svc-own-user"), vyx::CfgOk);
        }
        auto* counter = reinterpret_cast<ICounter*>(c);
        counter->add_ref();
        stack.push_back(counter);
        return 0;
    }
};

TEST_F(Remote, ImpersonatingThreadFindsANameOfTheProcessUserAndStillImpersonatesAfterwards) {
    auto* local = new TestAll();
    FakeImpersonation::object = static_cast<ITestAll*>(local);
    auto* outer = new Counter(1);
    auto* inner = new Counter(2);
    outer->add_ref();
    inner->add_ref();
    FakeImpersonation::stack = {outer, inner}; // each holds a reference
    scom_set_impersonation_hooks(&ICounter::iid, &FakeImpersonation::current, &FakeImpersonation::revert,
                                 &FakeImpersonation::impersonate);
    {
        auto t = connect<ITestAll>("svc-own-user");
        ASSERT_TRUE(t);
        std::uint32_t out = 0;
        EXPECT_EQ(t->null_call(1, &out), 0u);
    }
    EXPECT_EQ(FakeImpersonation::stack, (std::vector<ICounter*>{outer, inner}));
    EXPECT_EQ(FakeImpersonation::calls, (std::vector<std::string>{"current", "revert", "current", "revert", "current",
                                                                  "impersonate", "impersonate"}));
    // A name nobody has: looked for as the process's user, then refused,
    // with the impersonation as it was.
    FakeImpersonation::calls.clear();
    void* none = nullptr;
    EXPECT_EQ(sComConnect("svc-nowhere", &ITestAll::iid, &none), kSComNotFound);
    EXPECT_EQ(FakeImpersonation::stack, (std::vector<ICounter*>{outer, inner}));
    EXPECT_EQ(FakeImpersonation::calls.size(), 7u);
    // Acting for nobody: nothing to revert.
    for (ICounter* c : FakeImpersonation::stack) c->release();
    FakeImpersonation::stack.clear();
    FakeImpersonation::calls.clear();
    EXPECT_EQ(sComConnect("svc-nowhere", &ITestAll::iid, &none), kSComNotFound);
    EXPECT_EQ(FakeImpersonation::calls, (std::vector<std::string>{"current"}));

    scom_set_impersonation_hooks(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(sComUnpublish("svc-own-user", static_cast<ITestAll*>(local)), 0u);
    outer->release();
    inner->release();
    local->release();
}

TEST_F(Remote, BadReferenceTextsAreRefused) {
    void* out = nullptr;
    std::string good = "IOR:" + std::string(40, '0');
    for (std::string text : {std::string("IOR:"), std::string("ior:12"), good.substr(0, 43),
                             "IOR:" + std::string(39, '0') + "g", "IOR:0x" + std::string(38, '0')})
        EXPECT_EQ(sComConnect(text.c_str(), &ITestAll::iid, &out), kSComNotFound) << text;
    // Kind 0 is no object; the prefix is not case-sensitive; what follows the
    // digits is ignored.
    EXPECT_EQ(sComConnect((good + "trailing").c_str(), &ITestAll::iid, &out), kSComNotAnObject);
    EXPECT_EQ(sComConnect(("ior:" + std::string(40, '0')).c_str(), &ITestAll::iid, &out), kSComNotAnObject);
}

TEST_F(Remote, NestedCallbacksAreServedWhileTheCallerWaits) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);
    auto* cb = new Counter(0);
    std::uint32_t sum = 0;
    ASSERT_EQ(t->call_back(cb, 4, &sum), 0u);
    EXPECT_EQ(sum, 1u + 2 + 3 + 4);
    cb->release();
}

// Callers look for their replies for a moment before they sleep for them:
// replies that come within the look, just after it or much later, and the
// peer's callbacks during it, each reach their own caller among several
// threads on one connection; a peer that dies under fast calls ends them.
TEST_F(Remote, RepliesReachTheirCallersWhetherTheyComeWithinTheLookForThemOrAfter) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);
    constexpr int kThreads = 4, kRounds = 300;
    std::vector<std::future<std::string>> callers;
    for (int k = 0; k < kThreads; ++k)
        callers.push_back(std::async(std::launch::async, [&, k]() -> std::string {
            auto* cb = new Counter(0);
            std::uint32_t total = 0;
            std::string failed;
            for (std::uint32_t i = 0; i < kRounds && failed.empty(); ++i) {
                std::uint32_t out = 0, sum = 0;
                std::uint32_t in = std::uint32_t(k) << 16 | i;
                if (t->null_call(in, &out) != 0 || out != in + 1) failed = "null call " + std::to_string(i);
                else if (i % 3 == 0 && (t->call_back(cb, 2, &sum) != 0 || sum != 2 * total + 3))
                    failed = "call back " + std::to_string(i);
                else if (i % 3 == 0) total += 2;
                // One that takes longer now and then: a miss, after which
                // the look backs off.
                if (failed.empty() && i % 50 == std::uint32_t(k) && (t->block(1, &out) != 0 || out != 1))
                    failed = "block " + std::to_string(i);
            }
            cb->release();
            return failed;
        }));
    for (auto& c : callers) {
        ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(c.get(), "");
    }

    std::atomic<bool> stop{false};
    std::vector<std::future<std::uint32_t>> fast;
    for (int k = 0; k < kThreads; ++k)
        fast.push_back(std::async(std::launch::async, [&]() -> std::uint32_t {
            std::uint32_t out = 0;
            while (!stop.load())
                if (std::uint32_t rc = t->null_call(1, &out)) return rc;
            return 0;
        }));
    std::this_thread::sleep_for(milliseconds(200));
    auto killed = steady_clock::now();
    server->kill();
    std::vector<bool> ended;
    for (auto& f : fast) ended.push_back(f.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    EXPECT_LT(steady_clock::now() - killed, std::chrono::seconds(3));
    stop = true;
    for (int k = 0; k < kThreads; ++k) {
        EXPECT_TRUE(ended[k]) << k;
        EXPECT_EQ(fast[k].get(), kSComPeerGone) << k;
    }
}

TEST_F(Remote, MessagesAroundTheSegmentSizeAndOneMebibytePass) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);
    // Request = 24 + n bytes, reply = 16 + n bytes.
    for (std::uint32_t n : {65512u, 65513u, 65520u, 65521u, 131056u, 131057u, 1u << 20, 3u << 20}) {
        std::vector<std::uint8_t> in(n);
        for (std::uint32_t i = 0; i < n; ++i) in[i] = std::uint8_t(i ^ (i >> 8));
        std::uint8_t* od = nullptr;
        std::uint32_t on = 0;
        ASSERT_EQ(t->echo(in.data(), n, &od, &on), 0u) << n;
        ASSERT_EQ(on, n);
        EXPECT_EQ(std::memcmp(od, in.data(), n), 0) << n;
        VeskBufferFree(od);
    }
}

TEST_F(Remote, TwoLargeBlobsAmongOtherValuesPassInOrder) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);
    // Blobs from 16 KiB on go out from the caller's memory, smaller ones are
    // copied in; the values between them and the segment bounds fall
    // anywhere.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {16383, 16384}, {16384, 16383}, {16384, 49000}, {65490, 65536}, {70000, 200000}, {1u << 20, 300001},
    };
    for (auto [n, m] : cases) {
        std::vector<std::uint8_t> d(n), e(m);
        for (std::uint32_t i = 0; i < n; ++i) d[i] = std::uint8_t(i ^ (i >> 8));
        for (std::uint32_t i = 0; i < m; ++i) e[i] = std::uint8_t(~i ^ (i >> 9));
        const auto d0 = d, e0 = e;
        std::uint8_t *od = nullptr, *oe = nullptr;
        std::uint32_t on = 0;
        std::uint64_t om = 0;
        ASSERT_EQ(t->blobs(d.data(), n, m, e.data(), &od, &on, &om, &oe), 0u) << n << " " << m;
        ASSERT_EQ(on, n);
        ASSERT_EQ(om, m);
        EXPECT_EQ(std::memcmp(od, d.data(), n), 0) << n << " " << m;
        EXPECT_EQ(std::memcmp(oe, e.data(), m), 0) << n << " " << m;
        EXPECT_TRUE(d == d0 && e == e0) << "the caller's blobs stay as they were";
        VeskBufferFree(od);
        VeskBufferFree(oe);
    }
}

TEST_F(Remote, ReferencesPassedAmongThreeProcessesStayUsable) {
    std::unique_ptr<ChildProcess> server, counter;
    std::string server_ior = start(server, {"serve"});
    std::string counter_ior = start(counter, {"counter", "40"});
    ASSERT_FALSE(server_ior.empty());
    ASSERT_FALSE(counter_ior.empty());
    ChildProcess hand("scom_peer_helper", {"hand", server_ior, counter_ior});
    ASSERT_EQ(hand.wait(std::chrono::seconds(20)), 0);

    auto t = connect<ITestAll>(server_ior);
    ASSERT_TRUE(t);
    // The server hands on the counter of the third process; this process
    // takes it over from that process and acknowledges.
    for (int round = 0; round < 2; ++round) {
        ICounter* c = nullptr;
        ASSERT_EQ(t->give_kept(&c), 0u);
        ASSERT_TRUE(c);
        std::uint32_t total = 0;
        ASSERT_EQ(c->add(1, &total), 0u);
        EXPECT_EQ(total, 41u + round);
        c->release();
    }
}

TEST_F(Remote, TwoProcessesConnectingToEachOtherAtOnceAreBothAnswered) {
    // Each connects to the other while its listen thread serves a call of
    // ours whose reply needs that process's global mutex.
    auto a_file = root_.path() / "cross-a";
    auto b_file = root_.path() / "cross-b";
    auto go_file = root_.path() / "cross-go";
    ChildProcess a("scom_peer_helper", {"cross", a_file.string(), b_file.string(), go_file.string()});
    ChildProcess b("scom_peer_helper", {"cross", b_file.string(), a_file.string(), go_file.string()});
    auto ta = connect<ITestAll>(wait_for_text(a_file));
    auto tb = connect<ITestAll>(wait_for_text(b_file));
    ASSERT_TRUE(ta && tb);
    // Both are up: the moment is set now, however long they took to start.
    auto now = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto at = std::chrono::system_clock::time_point(now + milliseconds(500));
    {
        std::ofstream(go_file.string() + ".tmp") << (now + milliseconds(500)).count() << "\n";
    }
    std::filesystem::rename(go_file.string() + ".tmp", go_file);
    std::this_thread::sleep_until(at);
    auto slow = [](ITestAll* t) {
        ICounter* out = nullptr;
        ICounter* io = nullptr;
        std::uint32_t value = 0;
        std::uint32_t rc = t->objects(nullptr, &out, &io, &value);
        if (out) out->release();
        if (io) io->release();
        return rc;
    };
    auto ca = std::async(std::launch::async, slow, ta.get());
    auto cb = std::async(std::launch::async, slow, tb.get());
    EXPECT_EQ(wait_for_text(a_file.string() + ".result", std::chrono::seconds(30)), "answered");
    EXPECT_EQ(wait_for_text(b_file.string() + ".result", std::chrono::seconds(30)), "answered");
    EXPECT_EQ(ca.get(), 0u);
    EXPECT_EQ(cb.get(), 0u);
}

TEST_F(Remote, IdleConnectionClosesAfterFiveSeconds) {
    std::unique_ptr<ChildProcess> server;
    std::string ior = start(server, {"serve"});
    {
        auto t = connect<ITestAll>(ior);
        ASSERT_TRUE(t);
        std::uint32_t out = 0;
        ASSERT_EQ(t->null_call(1, &out), 0u);
    }
    sComGlobalContext* ctx = scom_context();
    sComMember<ISComProto> conn;
    ASSERT_EQ(ctx->find_peer(std::uint32_t(server->pid()), conn.put()), 0u);
    conn.reset();
    // Only the listen threads of both processes run their worker loops.
    auto released = steady_clock::now();
    bool gone = false;
    while (!gone && steady_clock::now() - released < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(milliseconds(50));
        gone = ctx->find_peer(std::uint32_t(server->pid()), conn.put()) != 0;
        conn.reset();
    }
    ASSERT_TRUE(gone);
    EXPECT_GE(steady_clock::now() - released, std::chrono::milliseconds(3900));
    EXPECT_LE(steady_clock::now() - released, std::chrono::milliseconds(6500));
}

TEST_F(Remote, DeadPeerGivesPeerGoneToItsWaitingCallers) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);
    auto call = std::async(std::launch::async, [&] {
        std::uint32_t out = 0;
        return t->block(60000, &out);
    });
    std::this_thread::sleep_for(milliseconds(300));
    auto killed = steady_clock::now();
    server->kill();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(call.get(), kSComPeerGone);
    EXPECT_LT(steady_clock::now() - killed, std::chrono::seconds(3));
    std::uint32_t out = 0;
    EXPECT_EQ(t->null_call(1, &out), kSComPeerGone);
}

TEST_F(Remote, AnotherUserIsRefusedUnlessThePublisherAllowsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    std::unique_ptr<ChildProcess> closed, open;
    std::string closed_ior = start(closed, {"serve", "2", "closed-object"});
    std::string open_ior = start(open, {"serve", "2", "open-object", "65534"});
    ChildProcess refused("scom_peer_helper", {"as-nobody", closed_ior});
    EXPECT_EQ(refused.wait(std::chrono::seconds(20)), 1);
    ChildProcess served("scom_peer_helper", {"as-nobody", open_ior});
    EXPECT_EQ(served.wait(std::chrono::seconds(20)), 0);
}

TEST_F(Remote, ReferenceToAThirdProcessIsFollowedOnlyFromAPeerThatMayReachIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    std::unique_ptr<ChildProcess> server, counter;
    std::string server_ior = start(server, {"serve", "2", "open-object", "65534"});
    std::string counter_ior = start(counter, {"counter", "40"});
    ChildProcess nobody("scom_peer_helper", {"as-nobody-hand", server_ior, counter_ior});
    EXPECT_EQ(nobody.wait(std::chrono::seconds(20)), int(kSComNoObject));
    // Root may hand it.
    ChildProcess root("scom_peer_helper", {"hand", server_ior, counter_ior});
    EXPECT_EQ(root.wait(std::chrono::seconds(20)), 0);
}

TEST_F(Remote, ProxyAnswersItsOwnQueriesAndAsksTheObjectForOthers) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);
    void* same = nullptr;
    ASSERT_EQ(t->query_interface(ITestAll::iid, &same), 0u);
    EXPECT_EQ(same, t.get());
    static_cast<IBase*>(same)->release();
    sComObjectRef ref{};
    ASSERT_EQ(t->query_interface(kISComProxyIid, reinterpret_cast<void**>(&ref)), 0u);
    EXPECT_EQ(ref.kind, kSComRefObject);
    EXPECT_EQ(ref.pid, std::uint32_t(server->pid()));
    void* other = nullptr;
    EXPECT_EQ(t->query_interface(ICounter::iid, &other), kSComNoInterface);
    EXPECT_EQ(t->query_interface(ISComMarshal::iid, &other), kSComNoInterface);
    EXPECT_EQ(other, nullptr);
}

// A call context that sends a number with each request and each reply.
class NumberContext final : public ISComMarshal, public sComBase {
public:
    static constexpr IID type = make_guid("7A1B2C3D-4E5F-4061-8273-9485A6B7C8D9");
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISComMarshal>(this, id, out);
    }
    std::uint32_t get_type(IID* t, std::uint32_t) override {
        *t = type;
        return 0;
    }
    std::uint32_t marshal(ISComMarshalStream* s, std::uint32_t direction) override {
        return s->write_u32(direction == 1 ? 1000 + ++requests_sent : 2000 + ++replies_sent);
    }
    std::uint32_t unmarshal(ISComMarshalStream* s, std::uint32_t direction) override {
        std::uint32_t v = 0;
        std::uint32_t rc = s->read_u32(&v);
        (direction == 1 ? request_seen : reply_seen) = v;
        return rc;
    }
    std::atomic<std::uint32_t> requests_sent{0}, replies_sent{0}, request_seen{0}, reply_seen{0};

private:
    ~NumberContext() override = default;
};

TEST_F(Remote, CallContextsTravelWithRequestAndReply) {
    auto* ctx = new NumberContext();
    ASSERT_EQ(sComRegisterContext(NumberContext::type, static_cast<ISComMarshal*>(ctx)), 0u);
    auto* local = new TestAll();
    char* text = nullptr;
    ASSERT_EQ(sComObjectToString(static_cast<ITestAll*>(local), &ITestAll::iid, &text), 0u);
    auto t = connect<ITestAll>(text);
    VeskStringFree(text);
    ASSERT_TRUE(t);
    std::uint32_t out = 0;
    ASSERT_EQ(t->null_call(1, &out), 0u);
    EXPECT_EQ(ctx->request_seen.load(), 1001u);
    EXPECT_EQ(ctx->reply_seen.load(), 2001u);
    // A failing call still brings the callee's record back.
    char* io = nullptr;
    TTime tt{};
    EXPECT_EQ(t->fail(5001, &out, &io, &tt), 5001u);
    EXPECT_EQ(ctx->reply_seen.load(), 2002u);
    t.reset();
    EXPECT_EQ(sComUnregisterContext(NumberContext::type), 0u);
    EXPECT_EQ(sComUnpublish("unused", static_cast<ITestAll*>(local)), 0u);
    local->release();
    ctx->release();
}

} // namespace
} // namespace vesk::testing
