// The import wizard's steps and its whole run over the pages with a
// PKCS#12 file made by openssl: the folder the core soft token then opens
// and signs with, the overwrite question and what each answer leaves.
#include "clientapi/frame/frame.h"
#include "clientapi/routines/text.h"
#include "clientapi/soft/soft_strings.h"
#include "clientapi/soft/tests/soft_fixture.h"
#include "core/asn1/oid.h"
#include "core/card/credentials/credentials.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/base/errors.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::kvapi::soft_test {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;

// Has to differ from kTransportPin: the import test expects the written key files to open with
// this PIN and to refuse the transport PIN.
constexpr const char* kNewPin = "24680";

// Tests drive the wizard by a list of UI steps and then judge what lies on disk, so a step list
// and the checks after it belong together. A check made inside a script fails through the host's
// verdict, not through the test's own expectations.
class SoftImport : public SoftFixture {
protected:
    // Only soft_token_signs fills server_, so the other tests have nothing to let go here. The
    // reference is dropped before the fixture object itself is destroyed.
    void TearDown() override { server_.reset(); }

    // The steps from the choice page to the done page for a file.
    static std::vector<Step> file_route(const fs::path& p12, std::vector<Step> at_done = {}) {
        // Each page is checked before anything is typed into it, so a wizard that stops early
        // fails at the page it did not reach. The message boxes at the head of at_done are split
        // off below, because the write starts with the last next() and asks its question while the
        // new PIN page still shows.
        std::vector<Step> s = {click(kIdcFromFile),          expect_page(kPageFile),
                               type(kIdcFilePath, p12.string()), next(),
                               expect_page(kPageTransportPin), type(kIdcTransportPin, kTransportPin),
                               next(),                         expect_page(kPageNewPin),
                               type(kIdcNewPin, kNewPin),      type(kIdcConfirmPin, kNewPin),
                               next()};
        // A question of the write step comes before the page shows.
        std::size_t at = 0;
        while (at < at_done.size() && at_done[at].kind == Step::Kind::ExpectMessageBox) s.push_back(at_done[at++]);
        // For at_done = {expect_message_box, expect_text, finish} the loop has pushed the box and
        // left at = 1. This page check follows, and then the remaining two steps are appended. A
        // message box placed after any other step stays behind the page check.
        s.push_back(expect_page(kPageDone));
        s.insert(s.end(), at_done.begin() + long(at), at_done.end());
        return s;
    }
    // Runs the import wizard under the script; the wizard's end.
    int run_wizard(std::vector<Step> script, std::string* done_text = nullptr) {
        ScriptedUiHost host(std::move(script));
        set_current_host(&host);
        CSoftWizard wizard;
        const int end = host.run_modal(wizard);
        // Read from the wizard's own page after the run has ended, which works because the wizard
        // outlives run_modal. A caller can so compare the whole text, beside any check its script
        // makes.
        if (done_text) *done_text = wizard.pages()[kPageDone]->text(kIdcDoneText);
        // The host lives on this stack frame, so the global pointer to it must be cleared before
        // the function returns. A test may run several wizards in a row, each with its own host.
        set_current_host(nullptr);
        // A script that went as written leaves an empty verdict. Comparing with the empty string
        // prints the host's text in the test log when a step failed.
        EXPECT_EQ(host.verdict(), "");
        return end;
    }
    // Directory order is unspecified, so the names are sorted and expected lists must be written
    // in sorted order. The walk is not recursive, and a missing directory throws, which fails the
    // test.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // A SHA-256 signature by the soft EID's authentication key through the
    // core library's in-process soft reader.
    std::uint32_t soft_token_signs(const std::string& reader, const std::string& data, Buffer& sig) {
        // The way to the key is server, reader, card, PIN, credentials, private key, signature.
        // The first refused step returns its own code, so the caller can report it; the set-up
        // calls before that only record a failure and go on.
        EXPECT_EQ(VeskCreateLocalCardServer(server_.put()), 0u);
        EXPECT_EQ(local_card_server_start(server_.get(), nullptr, {}), 0u);
        Ref<ICardReader> r;
        // The reader is opened by the plain name, such as "Anna Berg", and not by the encoded
        // folder name "Anna+Berg".
        if (std::uint32_t rc = server_->open_reader(reader.c_str(), 0, r.put())) return rc;
        Ref<ICardCard> card;
        if (std::uint32_t rc = r->open_card(card.put())) return rc;
        // Uses the PIN chosen in the wizard, so a signature also shows that the import changed the
        // protection of the key from the transport PIN to the new one.
        if (std::uint32_t rc = card->verify_pin(kNewPin, kPinAuth)) return rc;
        Ref<ISecCredentials> creds;
        Ref<IBase> o;
        Ref<IAlgPrivateKey> key;
        if (std::uint32_t rc = card->identify(creds.put())) return rc;
        if (std::uint32_t rc = creds->lookup("auth", kCredPrivateKey, o.put())) return rc;
        // The lookup hands out a general object; the signing interface has to be asked for
        // separately, and a credential without it ends here with an error code.
        if (std::uint32_t rc = o->query_interface(IAlgPrivateKey::iid, key.put_void())) return rc;
        Buffer alg, params, in;
        EXPECT_EQ(alg.assign(oidSha256Rsa.data, oidSha256Rsa.size), 0u);
        EXPECT_EQ(in.assign(data.data(), data.size()), 0u);
        Ref<IAlgSign> s;
        if (std::uint32_t rc = key->sign(alg, params, s.put())) return rc;
        if (std::uint32_t rc = s->update(in)) return rc;
        // All the data went in through update, so the final call gets an empty buffer and only
        // produces the signature.
        return s->final_sign(Buffer{}, sig);
    }
    // Checks with openssl rather than with the library under test. The public key comes from the
    // certificate passed in, so true means that the signing key and this certificate belong
    // together.
    bool openssl_verifies(const fs::path& cert_pem, const std::string& data, const Buffer& sig) {
        const fs::path pub = work_ / "pub.pem", msg = work_ / "msg", sg = work_ / "sig";
        run("openssl x509 -in " + q(cert_pem) + " -pubkey -noout -out " + q(pub));
        // Both streams are temporaries that close at the end of their statement, so the files are
        // complete before openssl reads them. Binary mode keeps the signed bytes exact.
        std::ofstream(msg, std::ios::binary) << data;
        std::ofstream(sg, std::ios::binary).write(reinterpret_cast<const char*>(sig.data), sig.size);
        int status = 0;
        vesk::testing::run_command(
            "openssl dgst -sha256 -verify " + q(pub) + " -signature " + q(sg) + " " + q(msg) + " 2>&1", &status);
        // The exit status is the answer: openssl dgst returns zero only when the signature fits,
        // so a bad signature gives false.
        return status == 0;
    }

    // Kept as a member so that the server lasts beyond soft_token_signs, up to TearDown.
    Ref<ICardCardServerEx> server_;
};

// A common name stands alone as the name; without one, given name and surname are joined by a
// blank and followed by OU, O and C. A subject with none of these name parts is used whole. An
// empty CN is passed over, and of two CNs in one component the first counts.
TEST_F(SoftImport, NamesFromSubjectsAndTheirFolders) {
    struct Case {
        std::u16string subject, name;
        std::string folder;
    } cases[] = {
        {u"CN=Anna Berg,O=Firm,C=SE", u"Anna Berg", "Anna+Berg"},
        {u"GN=Anna,S=Berg,OU=Dev,O=Firm,C=SE", u"Anna Berg,Dev,Firm,SE", "Anna+Berg%2cDev%2cFirm%2cSE"},
        {u"O=Firm,C=SE", u"O=Firm,C=SE", "O%3dFirm%2cC%3dSE"},
        {u"CN=,CN=Berg", u"Berg", "Berg"},
        {u"CN=\u00c5sa Berg", u"\u00c5sa Berg", "%c3%85sa+Berg"},
        {u"CN=Anna+CN=Berg", u"Anna", "Anna"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SoftEidNameFromSubject(c.subject), c.name) << to_utf8(c.subject);
        // The folder name is built from UTF-8 bytes: U+00C5 becomes the bytes C3 85 and so
        // "%c3%85". A blank turns into "+", and the escapes use lower-case hex, which matters
        // because the folder is looked up by this exact spelling.
        EXPECT_EQ(soft::soft_name_encode(to_utf8(c.name)), c.folder) << to_utf8(c.subject);
    }
}

TEST_F(SoftImport, OpensslFileImportsAndTheSoftTokenSignsWithIt) {
    const fs::path p12 = make_p12();
    std::string done;
    EXPECT_EQ(run_wizard(file_route(p12, {expect_text(kIdcDoneText, "Soft EID import was successfull !"),
                                          expect_text(kIdFinish, "Done"), expect_visible(kIdCancel, false),
                                          expect_enabled(kIdBack, false), finish()}),
                         &done),
              kIdOk);
    const fs::path folder = store() / "Anna+Berg";
    // The whole listing is compared, so an additional file fails the test as much as a missing
    // one.
    EXPECT_EQ(names(folder), (std::vector<std::string>{"auth.crt", "auth.key", "ca.crt", "sign.crt", "sign.key"}));
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    // A fresh import sets the counter to 3. The overwrite tests first write another value so that
    // they can tell a reset from an untouched counter.
    EXPECT_EQ(counter("Anna Berg"), 3u);
    // Nothing else is left in the store (no scratch folder).
    EXPECT_EQ(names(store()), std::vector<std::string>{"Anna+Berg"});
    // The key files open with the new PIN only, under openssl too.
    run("openssl pkcs12 -in " + q(folder / "auth.key") + " -passin pass:" + kNewPin + " -noout");
    int status = 0;
    vesk::testing::run_command("openssl pkcs12 -in " + q(folder / "auth.key") + " -passin pass:" + kTransportPin +
                                   " -noout 2>&1",
                               &status);
    // Here the failure is the expected result, which is why the command's status is read. It shows
    // that the key file was encrypted anew and not copied with its old PIN.
    EXPECT_NE(status, 0);
    // auth.crt is the certificate the file held.
    run("openssl x509 -in " + q(work_ / "auth.pem") + " -outform DER -out " + q(work_ / "auth.der"));
    // The source certificate is PEM and was turned into DER above, so equal bytes mean that the
    // import stores plain DER.
    EXPECT_EQ(file_bytes(folder / "auth.crt"), file_bytes(work_ / "auth.der"));

    Buffer sig;
    // An assertion, since without a signature the check below would have nothing to verify.
    ASSERT_EQ(soft_token_signs("Anna Berg", "signed by the imported key", sig), 0u) << VeskGetErrorDesc();
    // Verifies against the certificate made by openssl and not against the imported copy, so a
    // wrongly paired key and certificate could not confirm each other.
    EXPECT_TRUE(openssl_verifies(work_ / "auth.pem", "signed by the imported key", sig));
}

TEST_F(SoftImport, DeclinedOverwriteChangesNothing) {
    const fs::path p12 = make_p12();
    ASSERT_EQ(run_wizard(file_route(p12, {finish()})), kIdOk);
    const fs::path folder = store() / "Anna+Berg";
    // A new import would put 3 here, so the value 1 still found at the end proves that the
    // declined run left the counter alone.
    ASSERT_TRUE(soft::soft_counter_write("Anna Berg", 1));
    // A file the wizard does not write itself. It would vanish if the folder were replaced and
    // later put back from the import.
    std::ofstream(folder / "notes.txt") << "kept";
    const auto before = names(folder);
    const auto key_before = file_bytes(folder / "auth.key");

    std::string done;
    // Answering No does not cancel the wizard: it still reaches the done page and ends with kIdOk.
    // Only the text and the "Close" caption tell this apart from a successful import.
    EXPECT_EQ(run_wizard(file_route(p12, {expect_message_box("already installed", kIdNo),
                                          expect_text(kIdFinish, "Close"), finish()}),
                         &done),
              kIdOk);
    EXPECT_EQ(done, "The import was canceled by the user!");
    EXPECT_EQ(names(folder), before);
    EXPECT_EQ(file_bytes(folder / "auth.key"), key_before);
    EXPECT_EQ(counter("Anna Berg"), 1u);
    EXPECT_EQ(names(store()), std::vector<std::string>{"Anna+Berg"});
}

TEST_F(SoftImport, AcceptedOverwriteLeavesNoStaleFile) {
    const fs::path p12 = make_p12();
    ASSERT_EQ(run_wizard(file_route(p12, {finish()})), kIdOk);
    const fs::path folder = store() / "Anna+Berg";
    ASSERT_TRUE(soft::soft_counter_write("Anna Berg", 1));
    // No import writes this name, so it can only disappear if the old folder is replaced as a
    // whole instead of being overwritten file by file.
    std::ofstream(folder / "stale.key") << "old";
    EXPECT_EQ(run_wizard(file_route(p12, {expect_message_box("already installed", kIdYes),
                                          expect_text(kIdFinish, "Done"), finish()})),
              kIdOk);
    EXPECT_EQ(names(folder), (std::vector<std::string>{"auth.crt", "auth.key", "ca.crt", "sign.crt", "sign.key"}));
    // Back from 1 to 3: an accepted overwrite gives the token a full counter again.
    EXPECT_EQ(counter("Anna Berg"), 3u);
    EXPECT_EQ(names(store()), std::vector<std::string>{"Anna+Berg"});
}

TEST_F(SoftImport, SameNameOfAnotherSubjectIsRefused) {
    // Both subjects share the CN and therefore the name "Anna Berg" and the folder "Anna+Berg";
    // only O and C differ. The folder name alone cannot tell the two people apart, so the wizard
    // has to compare the subjects.
    ASSERT_EQ(run_wizard(file_route(make_p12("/CN=Anna Berg/O=Firm/C=SE", "one.p12"), {finish()})), kIdOk);
    const fs::path folder = store() / "Anna+Berg";
    const auto cert_before = file_bytes(folder / "auth.crt");
    ASSERT_TRUE(soft::soft_counter_write("Anna Berg", 2));
    std::string done;
    // Unlike the same subject imported again, this gives a notice and no choice to overwrite. The
    // run still ends with kIdOk, because finish() closes the done page normally.
    EXPECT_EQ(run_wizard(file_route(make_p12("/CN=Anna Berg/O=Other/C=NO", "two.p12"),
                                    {expect_message_box("different subject", 0), finish()}),
                         &done),
              kIdOk);
    EXPECT_EQ(done, "Soft EID import failed!");
    EXPECT_EQ(file_bytes(folder / "auth.crt"), cert_before);
    EXPECT_EQ(counter("Anna Berg"), 2u);
}

TEST_F(SoftImport, WrongTransportPinEmptiesTheFieldAndStays) {
    const fs::path p12 = make_p12();
    // A wrong PIN can be tried again: the box appears, the page stays, and the emptied field
    // disables Next until something is typed. Cancelling on the new PIN page then shows that a
    // file already decrypted has written nothing.
    EXPECT_EQ(run_wizard({click(kIdcFromFile), type(kIdcFilePath, p12.string()), next(),
                          type(kIdcTransportPin, "wrong"), next(), expect_message_box("The PIN is incorrect", 0),
                          expect_page(kPageTransportPin), expect_length(kIdcTransportPin, 0),
                          expect_enabled(kIdNext, false), type(kIdcTransportPin, kTransportPin), next(),
                          expect_page(kPageNewPin), cancel()}),
              kIdCancel);
    EXPECT_FALSE(fs::exists(store() / "Anna+Berg"));
}

TEST_F(SoftImport, FileThatIsNoPkcs12StaysOnTheFilePage) {
    std::ofstream(work_ / "junk.p12") << "not a pfx";
    // The first file can be read but is not PKCS#12, while the second path names no file; the
    // messages differ, but both leave the user on the page to choose again.
    EXPECT_EQ(run_wizard({click(kIdcFromFile), type(kIdcFilePath, (work_ / "junk.p12").string()), next(),
                          expect_message_box("Invalid soft EID file format", 0), expect_page(kPageFile),
                          type(kIdcFilePath, "x"), next(), expect_message_box("Failed to open file", 0),
                          expect_page(kPageFile), cancel()}),
              kIdCancel);
}

TEST_F(SoftImport, TwoSignatureCertificatesAreDuplicates) {
    // Both certificates are issued for the one key "user", so each of them fits the private key in
    // the file. With nonRepudiation alone, each counts as a signature certificate.
    make_user("sign1", "/CN=One", "nonRepudiation", "user");
    make_user("sign2", "/CN=Two", "nonRepudiation", "user");
    // The -certfile option takes a single file, so the second certificate and the CA are joined
    // into one PEM file first.
    run("cat " + q(work_ / "sign2.pem") + " " + q(work_ / "ca.pem") + " > " + q(work_ / "chain2.pem"));
    run("openssl pkcs12 -export" + std::string(kLegacy) + " -inkey " + q(work_ / "user.key.pem") + " -in " +
        q(work_ / "sign1.pem") + " -certfile " + q(work_ / "chain2.pem") + " -passout pass:" + kTransportPin +
        " -out " + q(work_ / "dup.p12"));
    CSoftWizard wizard;
    ASSERT_EQ(wizard.LoadP12File((work_ / "dup.p12").string()), 0u);
    // Loading accepted the file, as its contents are still encrypted then; the duplicate can be
    // seen only once the PIN has opened it. The wizard also keeps the code, which result() returns
    // afterwards.
    EXPECT_EQ(wizard.DecryptP12(SecureBuffer(std::string_view(kTransportPin))), kSoftDuplicateSign);
    EXPECT_EQ(wizard.result(), kSoftDuplicateSign);
}

// A file that opens but cannot be used is final: the wizard skips the new PIN page and goes
// straight to the done page. A wrong transport PIN, in contrast, stays where it is.
TEST_F(SoftImport, FailedOpeningGoesToTheDonePageAndWritesNothing) {
    make_user("sign1", "/CN=One", "nonRepudiation", "user");
    make_user("sign2", "/CN=Two", "nonRepudiation", "user");
    run("cat " + q(work_ / "sign2.pem") + " " + q(work_ / "ca.pem") + " > " + q(work_ / "chain2.pem"));
    run("openssl pkcs12 -export" + std::string(kLegacy) + " -inkey " + q(work_ / "user.key.pem") + " -in " +
        q(work_ / "sign1.pem") + " -certfile " + q(work_ / "chain2.pem") + " -passout pass:" + kTransportPin +
        " -out " + q(work_ / "dup.p12"));
    const fs::path good = make_p12();
    std::string done;
    // A good file opened first and left again keeps nothing for the next.
    EXPECT_EQ(run_wizard({click(kIdcFromFile), type(kIdcFilePath, good.string()), next(),
                          type(kIdcTransportPin, kTransportPin), next(), expect_page(kPageNewPin), back(), back(),
                          expect_page(kPageFile), clear(kIdcFilePath), type(kIdcFilePath, (work_ / "dup.p12").string()),
                          next(), clear(kIdcTransportPin), type(kIdcTransportPin, kTransportPin), next(),
                          expect_page(kPageDone),
                          expect_text(kIdFinish, "Close"), finish()},
                         &done),
              kIdOk);
    EXPECT_EQ(done, "Soft EID import failed!");
    // The store may be absent or empty. The existence test comes first because is_empty throws on
    // a missing path.
    EXPECT_FALSE(fs::exists(store()) && !fs::is_empty(store()));
}

TEST_F(SoftImport, DigitalSignatureWithNonRepudiationIsAuthentication) {
    // With both usages set the certificate is taken for authentication, and the signature name
    // stays empty. Only nonRepudiation without digitalSignature makes a signature certificate, so
    // the order in which the usages are tested matters.
    make_user("both", "/CN=Both Usages", "digitalSignature,nonRepudiation", "user");
    run("openssl pkcs12 -export" + std::string(kLegacy) + " -inkey " + q(work_ / "user.key.pem") + " -in " +
        q(work_ / "both.pem") + " -certfile " + q(work_ / "ca.pem") + " -passout pass:" + kTransportPin + " -out " +
        q(work_ / "both.p12"));
    CSoftWizard wizard;
    ASSERT_EQ(wizard.LoadP12File((work_ / "both.p12").string()), 0u);
    ASSERT_EQ(wizard.DecryptP12(SecureBuffer(std::string_view(kTransportPin))), 0u);
    EXPECT_EQ(wizard.auth_name(), u"Both Usages");
    EXPECT_EQ(wizard.sign_name(), u"");
}

} // namespace
} // namespace vesk::kvapi::soft_test
