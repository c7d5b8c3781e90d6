// What a served call learns of its caller from the kernel: the caller's pid,
// uid and process start time, as its own /proc entry gives them.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

// Field 22 of /proc/<pid>/stat, read here on its own.
std::uint64_t start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) fields >> field;
    std::uint64_t start = 0;
    fields >> start;
    return start;
}

// A counter whose add asks who calls it.
class Probe final : public ICounter, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICounter>(this, id, out);
    }
    std::uint32_t value() override { return 0; }
    std::uint32_t add(std::uint32_t, std::uint32_t* total) override {
        std::lock_guard g(m_);
        *total = 1;
        rc_pid = sComQuery(1, &pid, 4);
        rc_uid = sComQuery(2, &uid, 4);
        rc_start = sComQuery(3, &start, 8);
        std::uint32_t short_start = 0;
        rc_short = sComQuery(3, &short_start, 4);
        return 0;
    }
    std::mutex m_;
    std::uint32_t pid = 0, uid = 0, rc_pid = 1, rc_uid = 1, rc_start = 1, rc_short = 0;
    std::uint64_t start = 0;

private:
    ~Probe() override = default;
};

class SComPeer : public RemoteTest {};

TEST_F(SComPeer, AServedCallKnowsTheCallersStartTime) {
    std::unique_ptr<ChildProcess> server;
    auto t = connect<ITestAll>(start(server, {"serve"}));
    ASSERT_TRUE(t);
    auto probe = sComMember<Probe>::adopt(new Probe());
    std::uint32_t sum = 0;
    // The helper calls the probe back: this process serves the helper's call.
    ASSERT_EQ(t->call_back(probe.get(), 1, &sum), 0u);
    std::lock_guard g(probe->m_);
    ASSERT_EQ(probe->rc_pid, 0u);
    ASSERT_EQ(probe->rc_uid, 0u);
    ASSERT_EQ(probe->rc_start, 0u);
    EXPECT_EQ(probe->pid, std::uint32_t(server->pid()));
    EXPECT_EQ(probe->uid, std::uint32_t(::geteuid()));
    EXPECT_NE(probe->start, 0u);
    EXPECT_EQ(probe->start, start_time_of(server->pid()));
    EXPECT_GE(probe->start, start_time_of(::getpid())); // the helper started after this process
    EXPECT_EQ(probe->rc_short, kSComBadQuerySize);
}

TEST_F(SComPeer, AThreadThatServesNoCallHasNoPeer) {
    std::uint64_t start = 7;
    std::uint32_t pid = 0;
    EXPECT_EQ(sComQuery(3, &start, 8), sComQuery(1, &pid, 4));
    EXPECT_EQ(sComQuery(3, &start, 8), kSComNoCall);
    EXPECT_EQ(start, 7u);
}

} // namespace
} // namespace vesk::testing
