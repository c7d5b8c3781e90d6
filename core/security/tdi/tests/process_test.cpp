// Process objects: sharing per pid, a pid taken over by another process,
// the watcher forgetting ended processes, credentials through the UI
// service, card removal, the per-application rules and the connect
// question.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/security/tdi/process.h"
#include "core/security/tdi/tests/tdi_fixture.h"

namespace vesk::tdi::test {
namespace {

// A child process running a program (sleep by default) until killed.
class Child {
public:
    explicit Child(const std::string& program = "/bin/sleep") {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), program.c_str(), "60", nullptr);
            ::_exit(127);
        }
        // Wait until the exec has happened.
        for (int i = 0; i < 5000; ++i) {
            std::error_code ec;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).filename() ==
                std::filesystem::path(program).filename())
                break;
            ::usleep(1000);
        }
    }
    ~Child() { end(); }
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::uint32_t pid() const { return std::uint32_t(pid_); }
    // The signal that ended the child, once it ended (0 when it exited).
    int ended_by() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = -1;
};

class TdiProcessTest : public TdiFixture {
protected:
    void TearDown() override {
        manager_.stop();
        TdiFixture::TearDown();
    }
    CProcMan manager_;
};

TEST_F(TdiProcessTest, OnePidSharesOneObjectAndEndedOrForeignOnesAreNotReused) {
    Child child;
    sComMember<CProcess> a = manager_.get_process(0, child.pid());
    sComMember<CProcess> b = manager_.get_process(0, child.pid());
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->application(), "sleep");
    // Another session is another process as far as credentials go.
    sComMember<CProcess> other = manager_.get_process(5, child.pid());
    EXPECT_NE(other.get(), a.get());
    child.end();
    // The pid now names no process of ours: a new object, without the
    // credential the old one held.
    sComMember<CProcess> after = manager_.get_process(5, child.pid());
    EXPECT_NE(after.get(), other.get());
    EXPECT_FALSE(after->credential_ready());
}

TEST_F(TdiProcessTest, TheWatcherForgetsAProcessThatEnded) {
    manager_.start();
    Child child;
    (void)manager_.get_process(0, child.pid());
    ASSERT_EQ(manager_.listed(), std::vector<std::uint32_t>{child.pid()});
    const std::uint32_t pid = child.pid();
    child.end();
    EXPECT_TRUE(manager_.wait_unlisted(pid, 30000));
}

TEST_F(TdiProcessTest, PidsZeroAndFourAreNotOpenedNorListed) {
    sComMember<CProcess> zero = manager_.get_process(0, 0);
    EXPECT_EQ(zero->application(), "No process");
    sComMember<CProcess> four = manager_.get_process(0, 4);
    EXPECT_EQ(four->application(), "system");
    EXPECT_LT(four->handle(), 0);
    EXPECT_TRUE(manager_.listed().empty());
}

TEST_F(TdiProcessTest, ApplicationRulesFollowTheLowerCasedImageName) {
    struct Case {
        const char* file;
        bool no_attach, lower;
    };
    for (const Case& k : {Case{"NTVDM.EXE", true, true}, Case{"vncviewer.exe", true, false},
                          Case{"other.exe", false, false}}) {
        SCOPED_TRACE(k.file);
        const auto copy = root_.path() / k.file;
        std::filesystem::copy_file("/bin/sleep", copy);
        Child child(copy.string());
        sComMember<CProcess> p = manager_.get_process(0, child.pid());
        EXPECT_EQ(p->no_input_attach(), k.no_attach);
        EXPECT_EQ(p->lower_priority(), k.lower);
        if (k.lower) {
            p->set_lower_priority();
            errno = 0;
            EXPECT_EQ(::getpriority(PRIO_PROCESS, child.pid()), 19);
            p->restore_priority();
            EXPECT_EQ(::getpriority(PRIO_PROCESS, child.pid()), 0);
        }
    }
}

TEST_F(TdiProcessTest, ALogonThatAnswersWithoutACredentialIsAFailure) {
    sComMember<CProcess> p = manager_.get_process(0, std::uint32_t(::getpid()));
    helper_->logon_result = 0;
    sComMember<ISecCredentials> out;
    EXPECT_EQ(p->get_credential(1, out.put(), nullptr, nullptr), E_DATA_ERROR);
    EXPECT_FALSE(out);
    EXPECT_EQ(helper_->logons, 1);
}

TEST_F(TdiProcessTest, WaitersShareOneSelectionAndItsOutcome) {
    sComMember<CProcess> p = manager_.get_process(0, std::uint32_t(::getpid()));
    helper_->logon_result = E_CRED_NOT_READY;
    auto first = sComMember<TConnection>::adopt(RecordingConnection::make(ConnectionArgs{}));
    auto second = sComMember<TConnection>::adopt(RecordingConnection::make(ConnectionArgs{}));
    sComMember<ISecCredentials> out;
    EXPECT_EQ(p->get_credential(1, out.put(), nullptr, first.get()), E_CRED_NOT_READY);
    EXPECT_EQ(p->get_credential(1, out.put(), nullptr, second.get()), E_CRED_NOT_READY);
    EXPECT_EQ(helper_->logons, 1);
    EXPECT_EQ(helper_->last_callback, static_cast<ICredCallback*>(p.get()));
    auto cred = sComMember<EmptyCredentials>::adopt(new EmptyCredentials);
    EXPECT_EQ(p->on_cred_callback(cred.get(), 0), 0u);
    for (TConnection* c : {first.get(), second.get()}) {
        auto* r = static_cast<RecordingConnection*>(c);
        ASSERT_EQ(r->callbacks, std::vector<std::uint32_t>{0u});
        EXPECT_TRUE(r->callback_had_credential);
    }
    // Ready now: the next connection gets it at once.
    EXPECT_EQ(p->get_credential(1, out.put(), nullptr, nullptr), 0u);
    EXPECT_EQ(out.get(), static_cast<ISecCredentials*>(cred.get()));
    EXPECT_EQ(helper_->logons, 1);
    // The card went: the next request asks again.
    EXPECT_EQ(p->card_out("Any Reader"), 0u);
    EXPECT_FALSE(p->credential_ready());
    EXPECT_EQ(p->get_credential(1, out.put(), nullptr, first.get()), E_CRED_NOT_READY);
    EXPECT_EQ(helper_->logons, 2);
    // The last waiter leaving cancels the open request.
    EXPECT_EQ(p->remove_waiter(first.get()), 0u);
    EXPECT_EQ(helper_->cancels, 1);
}

TEST_F(TdiProcessTest, TheConnectQuestionIsAskedOnceAndItsAnswerKept) {
    sComMember<CProcess> p = manager_.get_process(0, std::uint32_t(::getpid()));
    auto node = std::make_shared<CConfigObject>("default", "default", "default");
    node->connect_alert_message = "Go on?";
    helper_->display_result = E_USER_CANCELED;
    EXPECT_EQ(p->ask_connect_alert(9, node), CProcess::kAlertDeclined);
    EXPECT_EQ(p->ask_connect_alert(9, node), CProcess::kAlertDeclined);
    ASSERT_EQ(helper_->shown_now().size(), 1u);
    EXPECT_EQ(helper_->shown_now()[0].caption, "Information");
    EXPECT_EQ(helper_->shown_now()[0].kind, 2u);
    // A process whose first connection had no question is never asked.
    sComMember<CProcess> q = manager_.get_process(0, 4);
    EXPECT_EQ(q->ask_connect_alert(9, nullptr), CProcess::kAlertAccepted);
    EXPECT_EQ(q->ask_connect_alert(9, node), CProcess::kAlertAccepted);
    EXPECT_EQ(helper_->shown_now().size(), 1u);
}

TEST_F(TdiProcessTest, ClientsAreToldOfCardRemovalAndKeepTheObject) {
    Child child;
    manager_.start();
    sComMember<CProcess> p = manager_.get_process(0, child.pid());
    auto c = sComMember<TConnection>::adopt(RecordingConnection::make(ConnectionArgs{}));
    p->register_client(c.get());
    p->register_client(c.get()); // once only
    const std::uint32_t pid = child.pid();
    child.end();
    ASSERT_TRUE(manager_.wait_unlisted(pid, 30000));
    // Unlisted, the object lives on for its client.
    EXPECT_EQ(p->card_out(""), 0u);
    EXPECT_EQ(static_cast<RecordingConnection*>(c.get())->card_outs, 1);
    p->unregister_client(c.get());
    EXPECT_EQ(p->card_out(""), 0u);
    EXPECT_EQ(static_cast<RecordingConnection*>(c.get())->card_outs, 1);
}

// A client whose configuration asks for the application's end when its
// card goes.
class KillingClient final : public IProcessClient, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IProcessClient>(this, id, out);
    }
    bool kill_on_card_out() override { return true; }
    void card_out() override {}
    void card_in(const char*) override {}

private:
    ~KillingClient() override {}
};

TEST_F(TdiProcessTest, ACardRemovalEndsTheApplicationWhenAClientAsksForIt) {
    Child child;
    sComMember<CProcess> p = manager_.get_process(0, child.pid());
    auto client = sComMember<KillingClient>::adopt(new KillingClient);
    p->register_client(client.get());
    EXPECT_TRUE(p->kill_on_card_out_set());
    EXPECT_EQ(p->card_out(""), 0u);
    EXPECT_EQ(child.ended_by(), SIGTERM);
    p->unregister_client(client.get());
}

} // namespace
} // namespace vesk::tdi::test
