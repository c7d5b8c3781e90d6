// The certificate selection dialog and the PIN dialog behind it on the
// scripted host, with soft EIDs of an openssl CA in soft readers that the
// test inserts and removes: the edge cases of the selection, card events
// from a thread of their own, a store that fails, and a signing whose
// document xmlsec1 and openssl cms accept.
#include <filesystem>
#include <fstream>

#include "agent/net/text_helpers.h"
#include "agent/ui/cert_view.h"
#include "agent/ui/tests/dialog_fixture.h"

namespace vesk::agent::dialogs::testing {
namespace {

namespace fs = std::filesystem;
using Kind = vesk::ui::CardEvent::Kind;

const std::string kChallenge = "the challenge\r\nof the server";
const std::string kPin = "12345";

class AgentCertSelectTest : public AgentDialogTest {
protected:
    void SetUp() override {
        AgentDialogTest::SetUp();
        if (HasFatalFailure()) return;
        soft_test::run_ok("cd " + soft_test::q(scratch_.path()) + " && openssl x509 -in ca.pem -outform DER -out ca.der");
    }
    // A soft EID in its reader, with its pair of the mode in "MY".
    Eid inserted(const std::string& name, bool authentication, std::uint32_t tries = 3, bool in_my = true) {
        set_counter(name, tries);
        Eid e = eid(name, true);
        if (in_my) put_in_my(cert_der(name, authentication ? "auth" : "sign"), authentication ? 1 : 2);
        cards().insert(name);
        return e;
    }
    SignDialogsRequest request(bool authentication) {
        SignDialogsRequest r;
        r.authentication = authentication;
        r.challenge = kChallenge;
        r.random = "r0c1";
        r.authn_request_id = "_a7";
        r.date = "2026-12-28T08:00:00Z";
        r.sp_name = net::KvappWidenString("Bank \xC3\xBC" "ber alles");
        r.host = "idp.example.test";
        return r;
    }
    // "MY" made unreadable: a file where its folder was.
    void break_my() {
        sysstore::SystemStore my;
        ASSERT_EQ(my.open("MY"), 0u);
        const fs::path folder = my.folder();
        my.close();
        fs::remove_all(folder);
        std::ofstream(folder) << "not a store";
    }
    std::vector<std::string> listed(CCertAndData& d) {
        std::vector<std::string> out;
        for (const auto& i : d.control(kIdcCertList)->items) out.push_back(i.text);
        return out;
    }
};

// Both dialogs end to end: the service shown with the host the agent talks
// to, the PIN dialog of the mode, the document checked by outside tools.
TEST_F(AgentCertSelectTest, SignThroughTheDialogsGivesADocumentXmlsec1Accepts) {
    for (const bool authentication : {false, true}) {
        SCOPED_TRACE(authentication ? "authenticate" : "sign");
        const std::string name = authentication ? "alice" : "bob";
        inserted(name, authentication);
        const std::string at = "at Bank \xC3\xBC" "ber alles (idp.example.test)";
        ScriptedUiHost host({expect_text(kIdcSpName, at),
                             expect_text(kIdcSpLabel, authentication ? "I identify myself at:" : "I sign at:"),
                             expect_enabled(vesk::ui::kIdOk, true), ok(), expect_text(kIdcTries, "3"),
                             expect_text(vesk::ui::kIdOk, authentication ? "Logon" : "Sign"), type(kIdcPin, kPin), ok(),
                             expect_end(kPinSigned), expect_end(0)});
        std::string document;
        bool cancelled = true;
        ASSERT_EQ(DoSignDialogs(host, request(authentication), document, &cancelled, cards()), 0u)
            << host.verdict() << VeskGetErrorDesc();
        EXPECT_EQ(host.verdict(), "");
        EXPECT_FALSE(cancelled);
        challenge::testing::check_outside(scratch_.path(), document, cert_file(name, authentication ? "auth" : "sign"),
                                          scratch_.path() / "ca.der", kChallenge);
        EXPECT_EQ(challenge::testing::child_text(document, "random"), "r0c1");
        EXPECT_EQ(cards().registered(), 0u) << "the callback outlived the dialog";
    }
}

// With one certificate in the store Next takes it, whatever entry of the
// list is chosen; a card inserted meanwhile is listed under its common name.
TEST_F(AgentCertSelectTest, OneCertificateIsTakenWhateverTheListShows) {
    inserted("alice", true, 3);
    inserted("bob", true, 2, false);
    cards().remove("bob");
    certchoice::CCertStore store(u"", u"", true);
    store.ListCertificates();
    ASSERT_EQ(store.m_certificates.size(), 1u);
    CCertAndData dialog(store, true, cards());
    EventThread events(dialog, [&](ICardCallback& cb) {
        cards().insert("bob");
        (void)cb.card_in("bob");
    });
    ScriptedUiHost host({wait_posted(1), select(kIdcCertList, 1), ok(), expect_text(kIdcTries, "3"), cancel(),
                         expect_end(kPinCancelled), cancel(), expect_end(1)});
    EXPECT_EQ(host.run_modal(dialog), 1);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_EQ(listed(dialog), (std::vector<std::string>{"alice", "bob"}));
    ASSERT_NE(store.m_selectedCert, nullptr);
    EXPECT_EQ(store.m_selectedCert->der, cert_der("alice", "auth"));
}

// Cards inserted and removed while the dialog is open, on a thread of their
// own: the dialog handles every event on its own thread.
TEST_F(AgentCertSelectTest, CardEventsAreHandledOnTheDialogsThread) {
    inserted("carol", false, 3, false);
    // A signature certificate without a common name.
    set_counter("nocn", 3);
    issue(root() / "nocn", "auth", "/O=Qorvel test", "keyUsage=digitalSignature", "nocn.auth");
    issue(root() / "nocn", "sign", "/O=Qorvel test/OU=signers", "keyUsage=nonRepudiation", "nocn.sign");
    ASSERT_TRUE(card("nocn"));
    struct Case {
        const char* name;
        std::vector<std::pair<Kind, std::string>> events;
        std::vector<std::string> listed;
        std::vector<std::string> cached;
        bool next;
    };
    const Case cases[] = {
        {"a card inserted is listed under its common name and enables Next",
         {{Kind::Inserted, "carol"}}, {"carol signature"}, {"carol"}, true},
        {"a card without a common name is listed as unknown",
         {{Kind::Inserted, "carol"}, {Kind::Inserted, "nocn"}}, {"carol signature", "unknown"}, {"carol", "nocn"}, true},
        {"removing the card cached last takes its entry and keeps the others",
         {{Kind::Inserted, "carol"}, {Kind::Inserted, "nocn"}, {Kind::Removed, "nocn"}}, {"carol signature"}, {"carol"},
         true},
        {"removing every card leaves an empty list and Next disabled",
         {{Kind::Inserted, "nocn"}, {Kind::ReaderRemoved, "nocn"}}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* r : {"carol", "nocn"}) cards().remove(r);
        certchoice::CCertStore store(u"", u"", false);
        store.ListCertificates();
        ASSERT_TRUE(store.m_certificates.empty());
        CCertAndData dialog(store, false, cards());
        EventThread events(dialog, [&](ICardCallback& cb) {
            for (const auto& [kind, reader] : c.events) {
                if (kind == Kind::Inserted) {
                    cards().insert(reader);
                    (void)cb.card_in(reader.c_str());
                } else {
                    cards().remove(reader);
                    (void)(kind == Kind::Removed ? cb.card_out(reader.c_str()) : cb.reader_out(reader.c_str()));
                }
            }
        });
        ScriptedUiHost host({wait_posted(int(c.events.size())),
                             expect_enabled(vesk::ui::kIdOk, c.next), expect_enabled(kIdcCertList, true),
                             expect_enabled(vesk::ui::kIdCancel, true), cancel(), expect_end(1)});
        EXPECT_EQ(host.run_modal(dialog), 1);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(listed(dialog), c.listed);
        std::vector<std::string> cached;
        for (const auto& [reader, name] : dialog.card_names()) cached.push_back(reader);
        EXPECT_EQ(cached, c.cached);
        const std::thread::id event_thread = events.join();
        EXPECT_NE(event_thread, std::this_thread::get_id());
        ASSERT_EQ(dialog.event_threads().size(), c.events.size());
        for (const std::thread::id& t : dialog.event_threads()) EXPECT_EQ(t, std::this_thread::get_id());
        for (const std::thread::id& t : dialog.callback_threads()) EXPECT_EQ(t, event_thread);
    }
}

// A card whose PIN has no attempts left: the box, and the dialog stays.
TEST_F(AgentCertSelectTest, ACertificateWithoutAttemptsIsBlocked) {
    inserted("alice", true, 0);
    ScriptedUiHost host({ok(), expect_message_box(kBlockedCertificateText, 0), cancel(), expect_end(1)});
    std::string document;
    bool cancelled = false;
    EXPECT_EQ(DoSignDialogs(host, request(true), document, &cancelled, cards()), 1223u);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(document.empty());
}

// A chosen certificate whose card is in no reader: Next does nothing.
TEST_F(AgentCertSelectTest, NextWithoutTheCardDoesNothing) {
    inserted("alice", true);
    cards().remove("alice");
    ScriptedUiHost host({ok(), expect_enabled(vesk::ui::kIdOk, true), cancel(), expect_end(1)});
    std::string document;
    EXPECT_EQ(DoSignDialogs(host, request(true), document, nullptr, cards()), 1223u);
    EXPECT_EQ(host.verdict(), "");
}

// A certificate without the subjectKeyIdentifier extension still finds its
// card: store and card side take the same key id, which is what openssl
// puts into the extension of a certificate of the same key.
TEST_F(AgentCertSelectTest, ACertificateWithoutKeyIdExtensionFindsItsCard) {
    set_counter("dave", 3);
    issue(root() / "dave", "auth", "/CN=dave",
          "keyUsage=digitalSignature\nsubjectKeyIdentifier=none\nauthorityKeyIdentifier=none", "dave.auth");
    const Bytes der = cert_der("dave", "auth");
    int status = -1;
    const std::string text = vesk::testing::run_command(
        "openssl x509 -inform DER -noout -text -in " + soft_test::q(cert_file("dave", "auth")), &status);
    ASSERT_EQ(status, 0) << text;
    ASSERT_EQ(text.find("Subject Key Identifier"), std::string::npos) << text;
    // The same key with the extension openssl computes (SHA-1 of the key bits).
    soft_test::run_ok("cd " + soft_test::q(scratch_.path()) +
                      " && printf 'subjectKeyIdentifier=hash\\n' > ski.ext && openssl x509 -req -in dave.auth.csr"
                      " -CA ca.pem -CAkey ca.key -set_serial 999 -days 1 -extfile ski.ext -outform DER -out with-ski.der");
    const std::string ski_text = vesk::testing::run_command(
        "openssl x509 -inform DER -noout -ext subjectKeyIdentifier -in " + soft_test::q(scratch_ / "with-ski.der") +
            " | tail -1 | tr -d ' :'",
        &status);
    ASSERT_EQ(status, 0);
    std::vector<std::uint8_t> id;
    ASSERT_EQ(sysstore::key_identifier(der, id), 0u);
    EXPECT_EQ(net::BytesToHexString(id.data(), std::uint32_t(id.size())) + "\n", ski_text);
    std::vector<std::uint8_t> with;
    ASSERT_EQ(sysstore::key_identifier(vesk::testing::read_file(scratch_ / "with-ski.der"), with), 0u);
    EXPECT_EQ(with, id);
    std::vector<std::uint8_t> none;
    EXPECT_NE(sysstore::key_identifier(Bytes{0x30, 0x00}, none), 0u);

    ASSERT_TRUE(card("dave"));
    put_in_my(der, 1);
    cards().insert("dave");
    ScriptedUiHost host({ok(), expect_text(kIdcTries, "3"), cancel(), expect_end(kPinCancelled), cancel(),
                         expect_end(1)});
    std::string document;
    EXPECT_EQ(DoSignDialogs(host, request(true), document, nullptr, cards()), 1223u);
    EXPECT_EQ(host.verdict(), "");
}

// A store that cannot be read, in a handler and in a card event: the
// dialog ends and the code comes out of DoSignDialogs' dialog.
TEST_F(AgentCertSelectTest, AStoreFailureEndsTheDialogWithItsCode) {
    inserted("alice", true);
    {
        SCOPED_TRACE("in a card event");
        certchoice::CCertStore store(u"", u"", true);
        store.ListCertificates();
        CCertAndData dialog(store, true, cards());
        EventThread events(dialog, [&](ICardCallback& cb) {
            break_my();
            (void)cb.card_in("alice");
        });
        ScriptedUiHost host({wait_posted(1), expect_end(kSelectStoreFailed)});
        EXPECT_EQ(host.run_modal(dialog), kSelectStoreFailed);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(dialog.signer_error(), 1u);
    }
    {
        SCOPED_TRACE("in the dialog's start");
        certchoice::CCertStore store(u"", u"", true);
        CCertAndData dialog(store, true, cards());
        ScriptedUiHost host({expect_end(kSelectStoreFailed)});
        EXPECT_EQ(host.run_modal(dialog), kSelectStoreFailed);
        EXPECT_EQ(dialog.signer_error(), 1u);
    }
    ScriptedUiHost host({});
    std::string document;
    EXPECT_EQ(DoSignDialogs(host, request(true), document, nullptr, cards()), 1u);
}

// View: with no certificate it asks to insert a card (Retry, Cancel); with
// one it shows the certificate as openssl reads it.
TEST_F(AgentCertSelectTest, ViewShowsTheCertificateOrAsksForACard) {
    {
        SCOPED_TRACE("no certificate");
        const std::string insert = LoadAgentString(kStrNoCertificates);
        ScriptedUiHost host({expect_enabled(vesk::ui::kIdOk, false), click(kIdcView),
                             expect_message_box(insert, vesk::ui::kIdRetry),
                             expect_message_box(insert, vesk::ui::kIdCancel), cancel(), expect_end(1)});
        std::string document;
        EXPECT_EQ(DoSignDialogs(host, request(true), document, nullptr, cards()), 1223u);
        EXPECT_EQ(host.verdict(), "");
    }
    inserted("alice", true);
    int status = -1;
    const std::string out = vesk::testing::run_command(
        "openssl x509 -inform DER -noout -fingerprint -sha1 -serial -in " + soft_test::q(cert_file("alice", "auth")) +
            " | sed -e 's/.*=//' -e 's/://g'",
        &status);
    ASSERT_EQ(status, 0);
    const std::size_t nl = out.find('\n');
    const std::string fingerprint = out.substr(0, nl), serial = out.substr(nl + 1, out.size() - nl - 2);
    ScriptedUiHost host({click(kIdcView), expect_text(kIdcViewThumbprint, "SHA-1 thumbprint: " + fingerprint),
                         expect_text(kIdcViewSerial, "Serial number: " + serial),
                         expect_text(kIdcViewSubject, "Issued to: CN=alice"),
                         expect_text(kIdcViewIssuer, "Issued by: CN=mech-ca"),
                         expect_text(kIdcViewKeyUsage, "Key usage: Digital Signature, Key Encipherment"), ok(),
                         expect_end(vesk::ui::kIdOk), cancel(), expect_end(1)});
    std::string document;
    EXPECT_EQ(DoSignDialogs(host, request(true), document, nullptr, cards()), 1223u);
    EXPECT_EQ(host.verdict(), "");
}

} // namespace
} // namespace vesk::agent::dialogs::testing
