// The mover on a fake card manager: what reaches the stores for the cards
// in its readers and the events that come for them.
#include <set>

#include "agent/certmove/cert_mover.h"
#include "agent/certmove/tests/mover_fakes.h"
#include "agent/shell/tray.h"

namespace vesk::agent::certmove::testing {
namespace {

using Objects = std::vector<std::tuple<std::string, std::uint32_t, ICertCertificate*>>;

// The tests put objects on fake cards, let the mover read them by refresh() or a posted event, and
// compare the stores "MY", "CA" and "ROOT" with what the cards held. The work of refresh() is done
// when it returns, while posted events are handled later and need wait_idle before a check. User
// certificates are bound to their card and leave "MY" with it; CA certificates stay where they
// were filed.
class CertMoverTest : public MoverTest {
protected:
    void SetUp() override {
        MoverTest::SetUp();
        ca_ = openssl_.self_signed("ca", "/CN=Test CA", true);
        auth_ = openssl_.issued("auth", "/CN=Alice Example", "ca");
        sign_ = openssl_.issued("sign", "/CN=Alice Example", "ca");
    }
    // The mover comes without a refresh, so a test can set up its cards first. A tray passed in
    // must outlive it, which is why tests declare the tray before the mover.
    std::unique_ptr<CertMover> mover(Tray* tray = nullptr) {
        MoverSetup setup;
        setup.cards = &cards_;
        setup.tray = tray;
        return std::make_unique<CertMover>(setup);
    }
    // A set ignores order and would hide duplicates; tests that care about the number of entries
    // ask store() for its size.
    std::set<std::string> thumbprints(const char* store_name) {
        std::set<std::string> out;
        for (auto& c : store(store_name)) out.insert(c.thumbprint);
        return out;
    }
    // The object name decides where a certificate goes: "auth" and "sign" to "MY", "ca2" to "CA"
    // or "ROOT". The second field must be 3 for the mover to take the object as a certificate.
    Objects eid() { return {{"auth", 3, auth_.object.get()}, {"sign", 3, sign_.object.get()}, {"ca2", 3, ca_.object.get()}}; }

    FakeCards cards_;
    TestCert ca_, auth_, sign_;
};

TEST_F(CertMoverTest, ACardsUserCertificatesGoToMyBoundToTheProductCsp) {
    cards_.insert(cards_.add_reader("Reader 0"), eid());
    RecordingShell shell;
    Tray tray(shell, false, [] { return false; });
    auto m = mover(&tray);
    m->refresh();
    auto my = store("MY");
    ASSERT_EQ(my.size(), 2u);
    struct Want {
        const TestCert* cert;
        std::uint32_t key_spec;
        std::u16string friendly, description;
        std::vector<std::string> usages;
    };
    // Both certificates have the same common name, so the suffix "(Auth)" or "(Sign)" is what
    // tells their friendly names apart.
    const Want wants[] = {
        {&auth_, 1, u"Alice Example (Auth)", u"EID authentication certificate",
         {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.7"}},
        {&sign_, 2, u"Alice Example (Sign)", u"EID signature certificate", {"1.3.6.1.5.5.7.3.4"}},
    };
    for (const Want& w : wants) {
        // Found by thumbprint, as the order of entries in the store is not part of what is tested.
        auto it = std::find_if(my.begin(), my.end(), [&](auto& c) { return c.thumbprint == w.cert->fingerprint; });
        ASSERT_NE(it, my.end());
        const sysstore::Properties& p = it->properties;
        ASSERT_TRUE(p.key_provider);
        // The container name is the thumbprint itself. It is plain hexadecimal text, so widening
        // it character by character is enough.
        const std::u16string container(w.cert->fingerprint.begin(), w.cert->fingerprint.end());
        EXPECT_EQ(*p.key_provider, (sysstore::KeyProviderInfo{container, u"Kelvaro CSP", 1, 0, w.key_spec}));
        EXPECT_EQ(p.friendly_name, w.friendly);
        EXPECT_EQ(p.description, w.description);
        EXPECT_EQ(p.usages, w.usages);
    }
    // The CA is self-signed, yet without TrustCardRoots it is filed under "CA" and "ROOT" stays
    // empty.
    EXPECT_EQ(thumbprints("CA"), std::set<std::string>{ca_.fingerprint});
    EXPECT_TRUE(store("ROOT").empty());
    const auto calls = shell.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "info Kelvaro|Reading EID..."), calls.end());

    // The card goes: its user certificates go, the CA stays.
    m->post("Reader 0", MOVE_CARD_OUT);
    ASSERT_TRUE(m->wait_idle(std::chrono::seconds(20)));
    EXPECT_TRUE(store("MY").empty());
    EXPECT_EQ(thumbprints("CA"), std::set<std::string>{ca_.fingerprint});
}

TEST_F(CertMoverTest, ACardThatCannotBeReadShowsTheErrorBalloon) {
    FakeReader& r = cards_.add_reader("R");
    // The card is present but has no credentials to give, so reading fails after the mover has
    // found it.
    cards_.insert(r, {}).credentials = nullptr;
    RecordingShell shell;
    Tray tray(shell, false, [] { return false; });
    auto m = mover(&tray);
    m->refresh();
    const auto calls = shell.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "error Kelvaro|Failed to read EID"), calls.end());
    EXPECT_TRUE(store("MY").empty());
}

// Edge cases of cards and events, each on fresh readers and stores.
TEST_F(CertMoverTest, EdgeCases) {
    const TestCert no_cn = openssl_.issued("nocn", "/O=Example Org/OU=Unit", "ca");
    // The loop below waits for the mover between act and check, so act may end with a post and
    // check sees its result.
    struct Case {
        const char* name;
        std::function<void(CertMover&)> act;
        std::function<void(CertMover&)> check;
    };
    const Case cases[] = {
        {"no common name",
         [&](CertMover& m) {
             cards_.insert(cards_.add_reader("R1"), {{"auth", 3, no_cn.object.get()}});
             m.refresh();
         },
         [&](CertMover&) {
             auto my = store("MY");
             ASSERT_EQ(my.size(), 1u);
             EXPECT_EQ(my[0].properties.friendly_name, u"unknown (Auth)");
         }},
        {"copy under another provider",
         [&](CertMover& m) {
             // The same certificate is already in "MY" under another provider. The mover must take
             // over that entry, friendly name included, and not add a second one.
             sysstore::Properties foreign;
             foreign.key_provider = sysstore::KeyProviderInfo{u"X", u"Other CSP", 1, 0, 1};
             foreign.friendly_name = u"theirs";
             ASSERT_EQ(my_.add(auth_.der, foreign), 0u);
             cards_.insert(cards_.add_reader("R1"), {{"auth", 3, auth_.object.get()}});
             m.refresh();
         },
         [&](CertMover&) {
             auto my = store("MY");
             ASSERT_EQ(my.size(), 1u);
             EXPECT_EQ(my[0].properties.key_provider->provider, u"Kelvaro CSP");
             EXPECT_EQ(my[0].properties.friendly_name, u"Alice Example (Auth)");
         }},
        {"same certificate in two readers",
         [&](CertMover& m) {
             cards_.insert(cards_.add_reader("R1"), {{"auth", 3, auth_.object.get()}});
             cards_.insert(cards_.add_reader("R2"), {{"auth", 3, auth_.object.get()}});
             m.refresh();
             // One certificate makes one entry in "MY", however many cards hold it.
             ASSERT_EQ(store("MY").size(), 1u);
             // The entry goes with the first of the two cards to leave, although the one in "R2"
             // still holds the certificate.
             m.post("R1", MOVE_CARD_OUT);
         },
         [&](CertMover&) { EXPECT_TRUE(store("MY").empty()); }},
        {"ca that is no certificate object, and user",
         [&](CertMover& m) {
             // Each object fails one condition: "ca" has a fitting name but is of type 1, and
             // "user" is of type 3 but has a name the mover does not file.
             cards_.insert(cards_.add_reader("R1"), {{"ca", 1, ca_.object.get()}, {"user", 3, auth_.object.get()}});
             m.refresh();
         },
         [&](CertMover&) {
             EXPECT_TRUE(store("MY").empty());
             EXPECT_TRUE(store("CA").empty());
             EXPECT_TRUE(store("ROOT").empty());
         }},
        {"event codes outside 1 to 6",
         [&](CertMover& m) {
             cards_.add_reader("R1");
             // The refresh has to come before the card. Otherwise it would move the certificates
             // itself and the posts below would prove nothing.
             m.refresh(); // no card yet
             cards_.insert(cards_.add_reader("R1"), eid());
             // 0 and 7 lie right beside the accepted range; -1 shows that the signed code is not
             // taken for a large positive one.
             for (std::int16_t code : {0, 7, -1, 99}) m.post("R1", code);
         },
         [&](CertMover&) {
             EXPECT_TRUE(store("MY").empty());
             EXPECT_TRUE(store("CA").empty());
         }},
        {"reader names: any case for readers, exact for records",
         [&](CertMover& m) {
             cards_.insert(cards_.add_reader("Reader A"), {{"auth", 3, auth_.object.get()}});
             m.refresh();
             // After the refresh the one record is {"Reader A", sn}, and "READER A" does not equal
             // it. The next post finds the same reader and adds {"reader a", sn} under the name as
             // posted. That gives two records for a single entry in "MY".
             m.post("READER A", MOVE_CARD_OUT);        // records match exactly: nothing removed
             m.post("reader a", MOVE_NEW_CERTIFICATE); // the reader is found ignoring case
         },
         [&](CertMover& m) {
             EXPECT_EQ(store("MY").size(), 1u);
             const std::u16string sn(auth_.fingerprint.begin(), auth_.fingerprint.end());
             EXPECT_EQ(m.records(),
                       (std::vector<std::pair<std::string, std::u16string>>{{"Reader A", sn}, {"reader a", sn}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // A new mover for each case starts with no records and no known readers, and it is
            // gone before the stores are emptied.
            auto m = mover();
            c.act(*m);
            ASSERT_TRUE(m->wait_idle(std::chrono::seconds(20)));
            c.check(*m);
        }
        for (const char* s : {"MY", "CA", "ROOT"}) {
            sysstore::SystemStore st;
            ASSERT_EQ(st.open(s), 0u);
            for (auto& e : store(s)) ASSERT_EQ(st.remove(e.thumbprint), 0u);
        }
        // Every reader name used by a case has to be listed here, or its card would still be there
        // for the cases that follow.
        for (const char* r : {"R1", "R2", "Reader A"}) cards_.drop_reader(r);
    }
}

// A card CA goes to ROOT only when it signed itself and the machine lets
// cards bring roots.
TEST_F(CertMoverTest, ACardCaBecomesARootOnlyWhenSelfSignedAndAllowed) {
    // Needed for its key: issued() signs the next certificate with "other". The certificate itself
    // goes on no card.
    const TestCert other_key_root = openssl_.self_signed("other", "/CN=Spoofed Root", true);
    // Issuer and subject "CN=Spoofed Root", signed by another key.
    const TestCert spoofed = openssl_.issued("spoof", "/CN=Spoofed Root", "other");
    // Its subject differs from its issuer, so it is not self-signed even though its signature by
    // "ca" is good.
    const TestCert intermediate = openssl_.issued("inter", "/CN=Intermediate", "ca");
    struct Case {
        const char* name;
        const TestCert* cert;
        int policy; // -1: unset
        const char* store;
    };
    const Case cases[] = {
        {"self-signed, allowed", &ca_, 1, "ROOT"},
        {"self-signed, not set", &ca_, -1, "CA"},
        {"self-signed, 0", &ca_, 0, "CA"},
        {"self-issued with a bad signature, allowed", &spoofed, 1, "CA"},
        {"issued by another, allowed", &intermediate, 1, "CA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.policy >= 0) set_dword("Brovanta", "Kelvaro", "TrustCardRoots", std::uint32_t(c.policy));
        cards_.insert(cards_.add_reader("R"), {{"ca1", 3, c.cert->object.get()}});
        // This mover ends with the statement. The checks below therefore also show that a filed CA
        // outlasts the mover that filed it.
        mover()->refresh();
        // A CA belongs in exactly one of the two stores, so the one not expected must be empty.
        const char* other = std::string(c.store) == "ROOT" ? "CA" : "ROOT";
        EXPECT_EQ(thumbprints(c.store), std::set<std::string>{c.cert->fingerprint});
        EXPECT_TRUE(store(other).empty());
        for (const char* s : {"CA", "ROOT"}) {
            sysstore::SystemStore st;
            ASSERT_EQ(st.open(s), 0u);
            for (auto& e : store(s)) ASSERT_EQ(st.remove(e.thumbprint), 0u);
        }
        cards_.drop_reader("R");
        set_dword("Brovanta", "Kelvaro", "TrustCardRoots", 0);
    }
    (void)other_key_root;
}

TEST_F(CertMoverTest, ARemovalNeverOvertakesAnEarlierMove) {
    FakeReader& reader = cards_.add_reader("R");
    auto m = mover();
    m->refresh(); // no card: the reader is known
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        FakeCard& card = cards_.insert(reader, {{"auth", 3, auth_.object.get()}, {"sign", 3, sign_.object.get()}});
        std::mutex lock;
        std::condition_variable cv;
        bool reading = false, go = false;
        // Holds the mover inside the reading of the card until go is set, so the removal falls
        // into the middle of the move in each round and not just by luck.
        card.on_identify = [&] {
            std::unique_lock l(lock);
            reading = true;
            cv.notify_all();
            cv.wait(l, [&] { return go; });
        };
        m->monitor().card_in("R");
        {
            std::unique_lock l(lock);
            // Until reading is set, card_out could still be handled before the move has begun,
            // which is not the order under test.
            ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return reading; }));
        }
        // The card leaves while it is still being read.
        m->monitor().card_out("R");
        {
            std::lock_guard g(lock);
            go = true;
        }
        cv.notify_all();
        // The callback uses lock, cv and both flags by reference, so the mover has to be done with
        // them before the round ends.
        ASSERT_TRUE(m->wait_idle(std::chrono::seconds(20)));
        // Had the removal run first, it would have found no records, and the move ending after it
        // would have left both certificates in "MY".
        EXPECT_TRUE(store("MY").empty());
        EXPECT_TRUE(m->records().empty());
        cards_.remove_card(reader);
    }
}

TEST_F(CertMoverTest, ADeletedCertificateLeavesTheOthersOfTheCardInMy) {
    FakeCard& card = cards_.insert(cards_.add_reader("R"), eid());
    auto m = mover();
    m->refresh();
    ASSERT_EQ(store("MY").size(), 2u);
    // The certificate is off the card before the event is posted, because the mover learns what
    // was deleted by looking at the card.
    ASSERT_EQ(card.credentials->unregister_object("sign", 3), 0u);
    // The event names the reader but no certificate. Clearing the whole card would take "auth"
    // away as well.
    m->post("R", MOVE_CERTIFICATE_DELETED);
    ASSERT_TRUE(m->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(thumbprints("MY"), std::set<std::string>{auth_.fingerprint});
}

TEST_F(CertMoverTest, ReaderOutDropsTheReaderAndItsCertificates) {
    cards_.insert(cards_.add_reader("R"), eid());
    cards_.insert(cards_.add_reader("S"), {{"auth", 3, openssl_.issued("s", "/CN=S", "ca").object.get()}});
    auto m = mover();
    m->refresh();
    // Two from "R" and one from "S"; the CA on "R" is filed elsewhere and does not count.
    ASSERT_EQ(store("MY").size(), 3u);
    // The reader disappears from the card manager first, so the mover must clear its certificates
    // from its own records, with no card left to ask.
    cards_.drop_reader("R");
    m->monitor().reader_out("R");
    ASSERT_TRUE(m->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(m->reader_names(), std::vector<std::string>{"S"});
    // What remains is the certificate of "S": removing one reader leaves the others alone.
    EXPECT_EQ(store("MY").size(), 1u);
    // A reader that comes back is opened and read again.
    cards_.insert(cards_.add_reader("R"), eid());
    m->monitor().reader_in("R");
    ASSERT_TRUE(m->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(store("MY").size(), 3u);
}

TEST_F(CertMoverTest, TheStopTakesTheMovedCertificatesOutOfMy) {
    cards_.insert(cards_.add_reader("R"), eid());
    auto m = mover();
    // RunCertMover is expected to return 0, so the start value must be something else for the last
    // check to mean anything.
    std::uint32_t result = 99;
    // RunCertMover does not return until the mover is stopped, so it needs its own thread.
    std::thread run([&] { result = RunCertMover(m.get()); });
    ASSERT_TRUE(eventually([&] { return store("MY").size() == 2; }));
    // The callback is registered with the card manager while the mover runs and must be gone after
    // the stop, or events would reach a mover that has ended.
    EXPECT_NE(cards_.callback(), nullptr);
    EXPECT_EQ(StopCertMover(*m), 0u);
    // The thread writes result, so it may be read only after the join.
    run.join();
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(store("MY").empty());
    EXPECT_TRUE(m->records().empty());
    EXPECT_EQ(cards_.callback(), nullptr);
    // The stop clears "MY" alone; the CA stays, as it does when a card leaves.
    EXPECT_EQ(store("CA").size(), 1u);
}

TEST_F(CertMoverTest, ARescanReplacesWhatWasRecorded) {
    FakeReader& r = cards_.add_reader("R");
    cards_.insert(r, eid());
    auto m = mover();
    m->refresh();
    ASSERT_EQ(store("MY").size(), 2u);
    // The card goes without any event, so nothing but the rescan can notice it.
    cards_.remove_card(r);
    // The stores are checked without a wait: the rescan is complete when this returns.
    EXPECT_EQ(RefreshCertMover(*m), 0u);
    EXPECT_TRUE(store("MY").empty());
    EXPECT_TRUE(m->records().empty());
    // An empty reader is still a known reader; just the card's certificates and records are
    // dropped.
    EXPECT_EQ(m->reader_names(), std::vector<std::string>{"R"});
}

} // namespace
} // namespace vesk::agent::certmove::testing
