// The card server program as the session's processes meet it: each test
// runs its own vesksm in its own VESK_ROOT, which starts qocard on demand;
// clients are qocard-client processes and this test process itself; card
// events come from a private pcscd whose vpcd reader holds the simulator's
// card; other users are the account nobody.
#include <fcntl.h>
#include <sys/stat.h>

#include "cardserver/qocard/tests/qocard_fixture.h"
#include "testing/soft_eid_files.h"

namespace vesk::testing {
namespace {

using namespace qocard_test;

// A callback that writes down what reaches it.
class Recorder final : public ICardCallback, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCallback>(this, id, out);
    }
    std::uint32_t reader_in(const char* r) override { return note("reader_in " + std::string(r)); }
    std::uint32_t reader_out(const char* r) override { return note("reader_out " + std::string(r)); }
    std::uint32_t reader_event(const char* r, std::uint32_t c) override {
        return note("reader_event " + std::string(r) + " " + std::to_string(c));
    }
    std::uint32_t card_in(const char* r) override { return note("card_in " + std::string(r)); }
    std::uint32_t card_out(const char* r) override { return note("card_out " + std::string(r)); }
    std::vector<std::string> events() {
        std::lock_guard g(lock_);
        return events_;
    }

private:
    ~Recorder() override = default;
    std::uint32_t note(const std::string& e) {
        std::lock_guard g(lock_);
        events_.push_back(e);
        return 0;
    }
    std::mutex lock_;
    std::vector<std::string> events_;
};

TEST_F(QocardTest, TwoClientsShareOneCardServerAndGetEventsAgainAfterItIsKilled) {
    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    start_sessman();
    const std::string card_in = "card_in\t" + cardsim::PrivatePcscd::reader_name(0) + "\n";
    Program a("qocard-client", "events 120", root_.path() / "a.out");
    Program b("qocard-client", "events 120", root_.path() / "b.out");
    ASSERT_TRUE(eventually([&] { return a.output().find("listening") != std::string::npos; })) << a.output();
    ASSERT_TRUE(eventually([&] { return b.output().find("listening") != std::string::npos; })) << b.output();
    const pid_t first = card_server_pid(own_session());
    ASSERT_GT(first, 0);
    {
        ViccCard card(cardsim::make_model("iso"), pcscd.port());
        EXPECT_TRUE(eventually([&] { return occurrences(a.output(), card_in) == 1; })) << a.output();
        EXPECT_TRUE(eventually([&] { return occurrences(b.output(), card_in) == 1; })) << b.output();
        // One card server served both.
        EXPECT_EQ(card_server_pid(own_session()), first);
        ::kill(first, SIGKILL);
        ASSERT_TRUE(ends_within(first, 10s));
    }
    // The next reader call starts a new one.
    const pid_t second = started_card_server();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
    // Each client's half-second check finds the new card server and connects
    // its callbacks; a card that comes and goes meanwhile is missed, so the
    // card is put in until both saw it.
    bool both = false;
    for (int round = 0; round < 10 && !both; ++round) {
        ViccCard card(cardsim::make_model("iso"), pcscd.port());
        both = eventually(
            [&] { return occurrences(a.output(), card_in) >= 2 && occurrences(b.output(), card_in) >= 2; }, 3s);
    }
    EXPECT_TRUE(both) << "a:\n" << a.output() << "b:\n" << b.output();
}

TEST_F(QocardTest, OtherUsersForeignProcessesAndWrongValuesAreRefused) {
    start_sessman();
    Library lib;
    ASSERT_TRUE(lib.ok());
    sComMember<IVeskSessionManager> sm;
    const std::string sm_ior = sessman_ior();
    ASSERT_EQ(sComConnect(sm_ior.c_str(), &IVeskSessionManager::iid, sm.put_void()), 0u);
    // Root may ask for any session's card server; nobody is not in this one.
    const std::uint32_t session = own_session() + 1000;
    LibString ior;
    ASSERT_EQ(sm->start_cardserver(session, ior.put()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(std::string(ior.c_str()).size(), 44u);

    struct Case {
        const char* who;
        std::vector<std::string> args;
        std::string expected;
    };
    const fs::path result = root_.path() / "run" / "result"; // nobody may write there
    const Case cases[] = {
        {"root calls the card server", {"call-server", ior.c_str(), result.string()}, "0 0\n"},
        {"nobody calls the card server", {"--nobody", "call-server", ior.c_str(), result.string()}, "0 501\n"},
        {"nobody registers a card server", {"--nobody", "register", sm_ior, result.string()}, "501\n"},
        {"root registers from a process not started", {"register", sm_ior, result.string()}, "501\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        fs::remove(result);
        ChildProcess helper("qocard_peer_helper", c.args);
        ASSERT_EQ(helper.wait(30s), 0);
        EXPECT_EQ(slurp(result), c.expected);
    }
    // The one-time value is nowhere another user could read it.
    const pid_t server = card_server_pid(session);
    ASSERT_GT(server, 0);
    const std::string cmdline = slurp("/proc/" + std::to_string(server) + "/cmdline");
    EXPECT_EQ(cmdline, kBin + "/qocard" + std::string(1, '\0'));
    const std::string environ_text = slurp("/proc/" + std::to_string(server) + "/environ");
    EXPECT_NE(environ_text.find("VESK_CARDSERVER_FD=3"), std::string::npos);
    // The card server still serves its session's users after the refusals.
    sComMember<ICardCardServer> cs;
    ASSERT_EQ(sComConnect(ior.c_str(), &ICardCardServer::iid, cs.put_void()), 0u);
    std::uint16_t n = 0;
    EXPECT_EQ(cs->get_reader_count(n), 0u);
}

TEST_F(QocardTest, AClientThatEndsWithoutShuttingDownExitsCleanly) {
    start_sessman();
    const fs::path result = root_.path() / "leave-result";
    ChildProcess helper("qocard_peer_helper", {"list-and-leave", result.string()});
    // Under the sanitizers a release from a torn-down sCom at exit aborts.
    ASSERT_EQ(helper.wait(120s), 0);
    EXPECT_EQ(slurp(result), "0\n");
}

TEST_F(QocardTest, ValueOffByOneDigitFromTheStartedProcessIsRefused) {
    // The machine value names a program that registers with a wrong value.
    {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite), vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
        const std::string helper = helper_path("qocard_peer_helper");
        const std::string wrapper = (root_.path() / "fake-cardserver").string();
        std::ofstream(wrapper) << "#!/bin/sh\nexec " << shell_quote(helper) << " fake-cardserver\n";
        fs::permissions(wrapper, fs::perms(0755));
        ASSERT_EQ(vyx::CfgSetValue(raw, "CardServer", vyx::CfgTypeString, 0, 0, wrapper.c_str(),
                                   std::uint32_t(wrapper.size() + 1)),
                  vyx::CfgOk);
    }
    const fs::path out = root_.path() / "fake.out";
    ::setenv("QOCARD_FAKE_OUT", out.c_str(), 1);
    start_sessman();
    Library lib;
    ASSERT_TRUE(lib.ok());
    sComMember<IVeskSessionManager> sm;
    ASSERT_EQ(sComConnect(sessman_ior().c_str(), &IVeskSessionManager::iid, sm.put_void()), 0u);
    LibString ior;
    EXPECT_EQ(sm->start_cardserver(0, ior.put()), E_FAILED_TO_START_CARDSERVER);
    // Three attempts, each refused; the value reached the program only
    // through its pipe.
    const std::string report = "magic_length=12\nin_cmdline=0\nin_environ=0\nregister_wrong=501\n";
    EXPECT_EQ(slurp(out), report + report + report);
}

// The stop event: the card server makes its file when it starts and ends
// once the file is gone; nobody can neither remove root's file nor keep
// the card server going with a file of its own.
TEST_F(QocardTest, RemovingTheStopFileStopsTheCardServerAndNobodyCannotStopOrHoldIt) {
    start_sessman();
    const pid_t server = started_card_server();
    ASSERT_GT(server, 0);
    const fs::path stop = root_.path() / "run" / "cardserver.stop";
    ASSERT_TRUE(eventually([&] { return fs::exists(stop); })) << "the card server made no stop event";
    struct stat st{};
    ASSERT_EQ(::lstat(stop.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(run_as_nobody([&] { return ::unlink(stop.c_str()) == 0 ? 0 : 1; }), 0)
        << "nobody removed root's stop event";
    EXPECT_FALSE(ends_within(server, 1500ms)) << "the card server stopped while its event stood";
    // Reset by root; a file that nobody puts in its place does not count.
    fs::remove(stop);
    ASSERT_EQ(run_as_nobody([&] { return std::ofstream(stop).good() ? 0 : 1; }), 0);
    // Bounded generously: a busy machine takes its time to end a process.
    EXPECT_TRUE(ends_within(server, 60s));
    fs::remove(stop);
}

TEST_F(QocardTest, StopSwitchStopsTheCardServerOfTheCallersSessionWhereHangUpDoesNot) {
    start_sessman();
    const pid_t server = started_card_server();
    ASSERT_GT(server, 0);
    // The end of a session (SIGHUP) and a lock (SIGUSR1) leave it running.
    ::kill(server, SIGHUP);
    ::kill(server, SIGUSR1);
    EXPECT_FALSE(ends_within(server, 1s));
    int status = -1;
    run_command(shell_quote(kBin + "/qocard") + " -stop", &status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(ends_within(server, 60s));
}

TEST_F(QocardTest, SwitchesAndAMissingValueEndTheProgramAtOnce) {
    struct Case {
        const char* args;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {"-install", 1, ""},
        {"-remove", 1, ""},
        {"-stop", 1, ""},          // no card server runs
        {"other -stop", 1, ""},    // the first switch decides
        {"", 1000 & 0xFF, "qocard: 1000"},
        {"DEADBEEF0001", 1000 & 0xFF, "qocard: 1000"}, // a value on the command line is not taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        const std::string out =
            run_command("VESK_CARDSERVER_FD= " + shell_quote(kBin + "/qocard") + " " + c.args + " 2>&1", &status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
}

TEST_F(QocardTest, SilentSessionManagerTimesOutAndALaterCallWorks) {
    const fs::path ready = root_.path() / "ready";
    auto silent = std::make_unique<ChildProcess>("qocard_peer_helper",
                                                 std::vector<std::string>{"hang-sessman", ready.string()});
    ASSERT_FALSE(wait_for_line(ready).empty());
    // The machine's setting, not the built-in 30 s, bounds the wait.
    set_start_timeout(1500);
    Library lib;
    ASSERT_TRUE(lib.ok());
    std::uint16_t n = 0;
    EXPECT_EQ(VeskReaderCount(&n), E_INTERNAL);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("VESK: Timeout waiting for COM work\n"), std::string::npos)
        << VeskGetErrorDesc();
    // It says how long it waited (the setting's time) and what to raise.
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("within 1500 ms"), std::string::npos) << VeskGetErrorDesc();
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("StartTimeout"), std::string::npos) << VeskGetErrorDesc();
    set_start_timeout(300000);
    silent.reset();
    start_sessman();
    EXPECT_EQ(VeskReaderCount(&n), 0u) << VeskGetErrorDesc();
}

TEST_F(QocardTest, RefreshInOneProcessRescansAnotherProcessesSoftReaders) {
    cardsim::SimDriverPlan plan;
    use_fake_soft_driver(plan);
    start_sessman();
    Library lib;
    ASSERT_TRUE(lib.ok());
    sComMember<Recorder> recorder;
    recorder.attach(new Recorder);
    ASSERT_EQ(VeskCardRegisterCallback("recorder", recorder.get()), 0u) << VeskGetErrorDesc();
    std::uint16_t n = 0;
    ASSERT_EQ(VeskReaderCount(&n), 0u); // makes the in-process server
    ASSERT_TRUE(plan.driver);
    const int before = plan.driver->refreshes();
    int status = -1;
    const std::string out = client("refresh", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(eventually([&] { return plan.driver->refreshes() > before; }));
    // The refresh event is acted on, not passed on.
    for (const auto& e : recorder->events()) EXPECT_EQ(e.find("reader_event"), std::string::npos) << e;
    EXPECT_EQ(VeskCardUnregisterCallback("recorder"), 0u);
    EXPECT_EQ(VeskCardUnregisterCallback("never registered"), 0u);
}

TEST_F(QocardTest, ReaderFunctionsAskTheSoftReadersFirstAndTheSessionsSecond) {
    cardsim::SimDriverPlan plan;
    use_fake_soft_driver(plan);
    Library lib;
    ASSERT_TRUE(lib.ok());
    auto walk = [](std::uint32_t& last) {
        std::vector<std::string> seen;
        IBase* it = nullptr;
        for (;;) {
            std::uint32_t type = 0;
            LibString name;
            last = VeskListReaders(&it, &type, name.put());
            if (last != 0) break;
            seen.push_back(std::to_string(type) + " " + name.c_str());
        }
        if (last == 2) {
            EXPECT_EQ(it, nullptr);
        } else if (it) {
            it->release();
        }
        return seen;
    };

    // No session manager yet: the soft reader opens and lists without one.
    {
        sComMember<ICardReader> r;
        EXPECT_EQ(VeskOpenReader("Soft A", r.put()), 0u) << VeskGetErrorDesc();
        std::uint32_t last = 0;
        EXPECT_EQ(walk(last), std::vector<std::string>{"1 Soft A"});
        EXPECT_NE(last, 0u);
        EXPECT_NE(last, 2u);
        std::uint16_t n = 0;
        EXPECT_NE(VeskReaderCount(&n), 0u);
        EXPECT_NE(VeskOpenReader("Virtual PCD 00 00", r.put()), 0u);
    }

    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    start_sessman();
    const std::string slot0 = cardsim::PrivatePcscd::reader_name(0), slot1 = cardsim::PrivatePcscd::reader_name(1);
    std::uint32_t last = 0;
    EXPECT_EQ(walk(last), (std::vector<std::string>{"1 Soft A", "0 " + slot0, "0 " + slot1}));
    EXPECT_EQ(last, 2u);
    std::uint16_t n = 0;
    EXPECT_EQ(VeskReaderCount(&n), 0u);
    EXPECT_EQ(n, 3u);

    struct Open {
        std::string name;
        std::uint32_t rc;
        const char* driver;
    };
    const Open opens[] = {
        {"Soft A", 0, "sim"},
        {slot0, 0, "pcsc"},
        {"No such reader", E_READER_NOT_FOUND, ""},
    };
    for (const Open& o : opens) {
        SCOPED_TRACE(o.name);
        sComMember<ICardReader> r;
        ASSERT_EQ(VeskOpenReader(o.name.c_str(), r.put()), o.rc) << VeskGetErrorDesc();
        if (o.rc == 0) {
            LibString driver;
            ASSERT_EQ(r->driver_name(driver.put()), 0u);
            EXPECT_STREQ(driver.c_str(), o.driver);
        }
    }
    // A walk left in the session's readers gives its iterators back (the
    // leak checker of this build would see them otherwise).
    IBase* it = nullptr;
    for (int step = 0; step < 2; ++step) {
        std::uint32_t type = 0;
        LibString name;
        ASSERT_EQ(VeskListReaders(&it, &type, name.put()), 0u);
    }
    ASSERT_NE(it, nullptr);
    it->release();
}

TEST_F(QocardTest, ACallbackOfANameIsReplacedAndOneThatCouldNotRegisterGetsNothing) {
    Library lib;
    ASSERT_TRUE(lib.ok());
    auto recorder = [] {
        sComMember<Recorder> r;
        r.attach(new Recorder);
        return r;
    };
    sComMember<Recorder> refused = recorder(), old_one = recorder(), new_one = recorder();
    // No session manager: nothing is registered.
    EXPECT_NE(VeskCardRegisterCallback("refused", refused.get()), 0u);

    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    start_sessman();
    ASSERT_EQ(VeskCardRegisterCallback("monitor", old_one.get()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(VeskCardRegisterCallback("monitor", new_one.get()), 0u) << VeskGetErrorDesc();
    const std::string card_in = "card_in " + cardsim::PrivatePcscd::reader_name(0);
    {
        ViccCard card(cardsim::make_model("iso"), pcscd.port());
        EXPECT_TRUE(eventually([&] {
            auto e = new_one->events();
            return std::find(e.begin(), e.end(), card_in) != e.end();
        }));
    }
    EXPECT_TRUE(eventually([&] { return new_one->events().size() >= 2; })); // card_out too
    EXPECT_TRUE(old_one->events().empty());
    EXPECT_TRUE(refused->events().empty());
    EXPECT_EQ(VeskCardUnregisterCallback("monitor"), 0u);
}

TEST_F(QocardTest, ClientWithoutCardServerListsTheSoftEidFirstAndSignsWithItsKey) {
    const fs::path soft = root_.path() / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "alice";
    TempDir scratch;
    make_soft_eid(soft, scratch.path(), "12345");
    if (HasFatalFailure()) return;

    // No session manager runs: the soft reader comes first, then the
    // session's card server cannot be had.
    int status = -1;
    std::string out = client("list", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(out.rfind("1\talice\n", 0), 0u) << out;

    const fs::path data = scratch / "data";
    std::ofstream(data) << "what the soft EID signs";
    const std::string digest = run_command("openssl dgst -sha256 -r " + shell_quote(data.string())).substr(0, 64);
    ASSERT_EQ(digest.size(), 64u);
    out = client("sign alice auth " + digest + " --pin-ref 1", &status, "12345\n");
    ASSERT_EQ(status, 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    ASSERT_EQ(out.size(), 512u) << out;
    std::string signature;
    for (std::size_t i = 0; i < out.size(); i += 2) signature.push_back(char(std::stoi(out.substr(i, 2), nullptr, 16)));
    std::ofstream(scratch / "sig.bin", std::ios::binary) << signature;
    const std::string pub = (scratch / "pub.pem").string();
    run_command("openssl x509 -in " + shell_quote((scratch / "auth.cert.pem").string()) + " -pubkey -noout > " +
                    shell_quote(pub),
                &status);
    ASSERT_EQ(status, 0);
    const std::string verified =
        run_command("openssl dgst -sha256 -verify " + shell_quote(pub) + " -signature " +
                        shell_quote((scratch / "sig.bin").string()) + " " + shell_quote(data.string()) + " 2>&1",
                    &status);
    EXPECT_EQ(status, 0) << verified;
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;

    // A wrong PIN is a failure with its code and text.
    out = client("sign alice auth " + digest + " --pin-ref 1", &status, "99999\n");
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(' '), std::string::npos) << out;
}

// Processes without an audit session (as in CI, a container or a service)
// share no session: each user of them has a card server of its own.
class HostileLocalUsersCardServer : public QocardTest {};

TEST_F(HostileLocalUsersCardServer, WithoutAuditSessionsNobodyGetsACardServerOfItsOwn) {
    ASSERT_EQ(own_session(), 0u) << "runs without an audit session, as CI does";
    start_sessman();
    Library lib;
    ASSERT_TRUE(lib.ok());
    sComMember<IVeskSessionManager> sm;
    const std::string sm_ior = sessman_ior();
    ASSERT_EQ(sComConnect(sm_ior.c_str(), &IVeskSessionManager::iid, sm.put_void()), 0u);
    LibString ior;
    ASSERT_EQ(sm->start_cardserver(0, ior.put()), 0u) << VeskGetErrorDesc();
    const pid_t roots = card_server_pid(0);
    ASSERT_GT(roots, 0);

    const fs::path result = root_.path() / "run" / "result"; // nobody may write there
    ChildProcess nobody("qocard_peer_helper", {"--nobody", "own-server", sm_ior, ior.c_str(), result.string()});
    ASSERT_EQ(nobody.wait(60s), 0);
    // Its start succeeds with another reference; on root's card server
    // every reader call is refused; its own serves it.
    EXPECT_EQ(slurp(result), "0 0 501 501 501 0\n");
    const pid_t nobodys = card_server_pid_of(0, 65534);
    EXPECT_GT(nobodys, 0);
    EXPECT_NE(nobodys, roots);
    EXPECT_TRUE(alive(roots));

    // Root's card server still serves root.
    sComMember<ICardCardServer> cs;
    ASSERT_EQ(sComConnect(ior.c_str(), &ICardCardServer::iid, cs.put_void()), 0u);
    std::uint16_t n = 0;
    EXPECT_EQ(cs->get_reader_count(n), 0u);
}

} // namespace
} // namespace vesk::testing
