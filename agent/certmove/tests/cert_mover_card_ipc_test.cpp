// The mover on the real card manager: the simulated MyEID with its standard
// PKCS#15 card (auth, sign, ca, ca2) in a private pcscd's vpcd reader,
// served by the card server that the session manager of a prepared root
// starts. openssl names the thumbprints.
#include <signal.h>

#include <fstream>
#include <optional>
#include <set>

#include "agent/certmove/cert_mover.h"
#include "agent/certmove/tests/mover_fakes.h"
#include "testing/card_with_session_manager.h"
#include "testing/child_process.h"

namespace vesk::agent::certmove::testing {
namespace {

const std::string kBin = VESK_BIN_DIR;

std::string fingerprint(const fs::path& der) {
    int status = -1;
    std::string fp = run_command("openssl x509 -inform DER -in " + shell_quote(der.string()) +
                                     " -noout -fingerprint -sha1",
                                 &status);
    EXPECT_EQ(status, 0) << der;
    std::string out;
    for (char ch : fp.substr(fp.find('=') + 1))
        if (ch != ':' && ch != '\n') out += ch;
    return out;
}

class CertMoverCard : public vesk::testing::RootedTest {
protected:
    // The root prepared for the card server, with the card in its reader.
    void start_card() {
        ASSERT_EQ(vesk::testing::prepare_card_root(root_.path()), "");
        card_.emplace(root_.path(), scratch_.path(), kBin,
                      std::vector<std::string>{"--pkcs15", "--bits", "1024", "--write-certs", certs_.string()});
        ASSERT_EQ(card_->start(), "");
    }
    vesk::testing::TempDir scratch_;
    const fs::path certs_ = scratch_.path() / "card-certs";
    std::optional<vesk::testing::CardWithSessionManager> card_;

    std::vector<sysstore::StoredCertificate> store(const char* name) {
        sysstore::SystemStore s;
        EXPECT_EQ(s.open(name), 0u);
        std::vector<sysstore::StoredCertificate> all;
        EXPECT_EQ(s.enumerate(all), 0u);
        return all;
    }
    static bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }
};

TEST_F(CertMoverCard, TheCardsCertificatesComeWithTheMoverAndGoWithTheCard) {
    start_card();
    if (HasFatalFailure()) return;
    const fs::path certs = certs_;
    vesk::testing::TempDir& scratch = scratch_;
    ASSERT_EQ(VeskInitialize(0), 0u) << VeskGetErrorDesc();

    CertMover mover{MoverSetup{}};
    std::uint32_t result = 99;
    std::thread run([&] { result = RunCertMover(&mover); });
    const bool moved = eventually([&] { return store("MY").size() == 2; }, std::chrono::seconds(60));
    EXPECT_TRUE(moved);
    struct Want {
        const char* name;
        std::uint32_t key_spec;
        std::u16string description;
    };
    if (moved) {
        for (const Want& w : {Want{"auth", 1, u"EID authentication certificate"},
                              Want{"sign", 2, u"EID signature certificate"}}) {
            SCOPED_TRACE(w.name);
            const std::string fp = fingerprint(certs / (std::string(w.name) + ".der"));
            auto my = store("MY");
            auto it = std::find_if(my.begin(), my.end(), [&](auto& c) { return c.thumbprint == fp; });
            ASSERT_NE(it, my.end());
            ASSERT_TRUE(it->properties.key_provider);
            EXPECT_EQ(it->properties.key_provider->container, std::u16string(fp.begin(), fp.end()));
            EXPECT_EQ(it->properties.key_provider->provider, u"Kelvaro CSP");
            EXPECT_EQ(it->properties.key_provider->key_spec, w.key_spec);
            EXPECT_EQ(it->properties.description, w.description);
        }
        // The mover files the card's CA after the two certificates of "MY".
        const std::string ca2 = fingerprint(certs / "ca2.der");
        EXPECT_TRUE(eventually(
            [&] {
                for (auto& c : store("CA"))
                    if (c.thumbprint == ca2) return true;
                return false;
            },
            std::chrono::seconds(20)))
            << "no TrustCardRoots: no card CA is a root";
        EXPECT_TRUE(store("ROOT").empty());
    }

    // The cards leave their readers: cardsim-pcscd is the parent of the
    // session manager it started.
    std::string line;
    std::getline(std::ifstream(scratch.path() / "beside-card"), line);
    const std::string stat = run_command("cut -d' ' -f4 /proc/" + line.substr(0, line.find(' ')) + "/stat");
    const pid_t cardsim = pid_t(std::stol(stat));
    ASSERT_GT(cardsim, 1);
    const auto out = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(cardsim, SIGUSR1), 0);
    EXPECT_TRUE(eventually([&] { return store("MY").empty(); }, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - out, std::chrono::seconds(2));

    (void)StopCertMover(mover);
    run.join();
    EXPECT_EQ(result, 0u);
    VeskShutdown();
}

// kvapp itself: the mover starts with the agent and takes what it moved out
// of "MY" when the agent ends.
TEST_F(CertMoverCard, TheAgentMovesAtItsStartAndClearsMyWhenItEnds) {
    start_card();
    if (HasFatalFailure()) return;
    // No desktop buses: no tray, and a desktop that cannot be examined.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_.path() / "none").string()).c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_.path() / "none").string()).c_str(), 1);
    vesk::testing::ChildProcess agent(kBin + "/kvapp");
    EXPECT_TRUE(eventually([&] { return store("MY").size() == 2; }, std::chrono::seconds(60)));
    std::set<std::string> my, want{fingerprint(certs_ / "auth.der"), fingerprint(certs_ / "sign.der")};
    for (auto& c : store("MY")) my.insert(c.thumbprint);
    EXPECT_EQ(my, want);
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(store("MY").empty());
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace vesk::agent::certmove::testing
