// User nobody holds every lock file it can open, in the machine's shared
// folder and in the runtime folder, while root signs with its soft EID and
// adds to the machine's certificate cache: the signature takes its usual
// time, the add succeeds or answers busy within its bound, nothing hangs.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "core/cert/x509obj/certificate.h"
#include "core/card/soft/tests/soft_test_util.h"
#include "core/store/certdb/store.h"

namespace vesk::soft_test {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A child of user nobody that flocks every file it can open under the
// folders, says how many it holds, and keeps them until the test lets go
// (20 s at most).
class LockHolder {
public:
    explicit LockHolder(const std::vector<fs::path>& folders) {
        int ready[2], stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            std::uint32_t held = 0;
            for (const fs::path& top : folders) {
                std::error_code ec;
                for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
                     !ec && it != end; it.increment(ec)) {
                    int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                    if (fd < 0) continue;
                    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
                    else ::close(fd);
                }
            }
            if (::write(ready[1], &held, sizeof held) != ssize_t(sizeof held)) ::_exit(101);
            pollfd p{stop[0], POLLIN, 0};
            (void)::poll(&p, 1, 20000);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        pollfd p{ready[0], POLLIN, 0};
        if (pid_ > 0 && ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &held_, sizeof held_) == ssize_t(sizeof held_))
            ok_ = true;
        ::close(ready[0]);
    }
    ~LockHolder() { (void)release(); }
    bool ok() const { return ok_; }
    std::uint32_t held() const { return held_; }
    // Lets go; the child's exit status.
    int release() {
        if (stop_ >= 0) ::close(std::exchange(stop_, -1));
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t p = std::exchange(pid_, -1);
        if (::waitpid(p, &status, 0) != p || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    bool ok_ = false;
    std::uint32_t held_ = 0;
};

class HostileLocalUsersLocks : public SoftTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run as root, to become nobody";
        SoftTest::SetUp();
        share_root_with_every_user();
    }
    // One signature with the right PIN by the signature key; its time in ms,
    // negative when it failed.
    double sign_once(ICardCard* card) {
        auto start = Clock::now();
        if (card->verify_pin("12345", kPinSign) != 0) return -1;
        Buffer sig;
        if (sign_with(card, "sign", "a signature", sig) != 0) return -1;
        return ms_since(start);
    }
    static Ref<ICertCertificate> load(const fs::path& file) {
        auto der = testing::read_file(file);
        Buffer b;
        EXPECT_EQ(b.assign(der.data(), der.size()), 0u);
        Ref<ICertCertificate> c;
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u);
        return c;
    }
};

TEST_F(HostileLocalUsersLocks, NobodyHoldingEveryLockFileFreezesNeitherASoftEidNorTheCertificateStore) {
    make_eid(root() / "alice");
    set_counter("alice", 3);
    Ref<ICardCard> card = this->card("alice");
    ASSERT_TRUE(card);
    Ref<ICertCertificateStore> store;
    ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", store.put()), 0u) << last_error();
    // Both have taken their locks once, so every lock file there is to hold
    // has been made.
    double usual = sign_once(card.get());
    ASSERT_GE(usual, 0) << last_error();
    ASSERT_EQ(store->add(load(root() / "alice" / "auth.crt").get(), {}), 0u) << last_error();

    LockHolder nobody({paths::shared_dir(), paths::runtime_dir()});
    ASSERT_TRUE(nobody.ok());
    EXPECT_GT(nobody.held(), 0u); // the store's machine-wide lock at least

    // On a thread of its own, so that a signature that waits for nobody's
    // lock fails the test instead of hanging it.
    auto signing = std::async(std::launch::async, [&] { return sign_once(card.get()); });
    ASSERT_EQ(signing.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the signature hangs";
    double during = signing.get();
    EXPECT_GE(during, 0) << last_error();
    EXPECT_LT(during, 5 * usual + 2000) << "usual " << usual << " ms";

    auto start = Clock::now();
    std::uint32_t rc = store->add(load(root() / "alice" / "sign.crt").get(), {});
    double took = ms_since(start);
    if (rc != 0) {
        EXPECT_EQ(rc, E_STORE_ERROR);
        EXPECT_NE(last_error().find("busy"), std::string::npos) << last_error();
    }
    EXPECT_LT(took, 10000.0);
    EXPECT_EQ(nobody.release(), 0);

    // Once nobody lets go, the store takes the certificate.
    EXPECT_EQ(store->add(load(root() / "alice" / "sign.crt").get(), {}), 0u) << last_error();
}

} // namespace
} // namespace vesk::soft_test
