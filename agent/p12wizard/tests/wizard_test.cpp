// The import wizard on the scripted host, with PKCS#12 files made by the
// openssl CLI: the PFX walk, the file and password pages, and where the
// import puts each certificate and key.
#include "agent/p12wizard/tests/wizard_fixture.h"

namespace vesk::agent::p12wizard {
namespace {

using namespace testing;
using namespace vesk::ui;
using namespace vesk::ui::step;

// The size returned counts the header as well as the content, and 0 stands for a header that is
// not accepted.
TEST(ImportWizardPfxWalk, SequenceHeaderBoundsTheBlob) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::size_t size;
    };
    // In {30 02 01 02 09} the two header bytes and two content bytes give 4, and the fifth byte
    // stays outside. In {30 82 00 01 07} four header bytes and one of content give 5, so a length
    // written longer than needed is taken. In {30 82 ff ff 00} the header asks for 65535 bytes
    // where one is left, which gives 0.
    const Case cases[] = {
        {{}, 0},
        {{0x30}, 0},
        {{0x30, 0x00}, 2},
        {{0x30, 0x02, 1, 2, 9}, 4},                // short form, trailing bytes left
        {{0x30, 0x03, 1, 2}, 0},                   // runs past the end
        {{0x30, 0x81, 0x02, 1, 2}, 5},             // long form, one byte
        {{0x30, 0x82, 0x00, 0x01, 7}, 5},          // long form, two bytes
        {{0x30, 0x82, 0x01}, 0},                   // length cut short
        {{0x30, 0x82, 0xff, 0xff, 0}, 0},          // longer than what is left
        {{0x30, 0x80, 0, 0}, 0},                   // indefinite
        {{0x30, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0}, // nine length bytes
        {{0x31, 0x00}, 0},                         // not a SEQUENCE
    };
    for (const Case& c : cases) EXPECT_EQ(der_sequence_size(c.bytes), c.size) << ::testing::PrintToString(c.bytes);
}

// The refusal comes from the read KvappImportWizard does before it builds any page, so each script
// is a single box with no page and no end step.
TEST_F(ImportWizardTest, FilesThatAreNoPfxAreRefusedBeforeTheWizard) {
    const fs::path empty = work_ / "empty.p12", three = work_ / "three.p12", big = work_ / "big.p12";
    std::ofstream(empty).close();
    // A SEQUENCE header that announces two length bytes and has just one of them. The literal
    // holds no zero byte, so all three bytes are written.
    std::ofstream(three) << "\x30\x82\x10";
    make_cert("a", "Alice", false);
    // Over 16 MiB: a valid PFX at the start does not matter.
    concat("big.p12", {make_p12("a")});
    // One byte over the limit. The growth is filled with zeros, and the PFX at the start stays as
    // it was.
    fs::resize_file(big, kMaxPfxFile + 1);
    // The last path is never created: a file that cannot be read gets the same box as one with the
    // wrong content.
    for (const fs::path& p : {empty, three, big, work_ / "missing.p12"}) {
        EXPECT_EQ(wizard(p.string(), {expect_message_box(kNotPfxText, 0)}), "") << p;
        std::vector<std::uint8_t> data;
        EXPECT_NE(KvappReadPfxFile(p, data), 0u) << p;
        // A failed read hands back no bytes, not even for the file that is too long.
        EXPECT_TRUE(data.empty());
    }
    EXPECT_FALSE(fs::exists(soft_root()));
}

// Follows one key and certificate to the two places they end up: the soft EID folder, and the MY
// store entry that points to it.
TEST_F(ImportWizardTest, KeyBecomesSoftEidAndItsCertificateIsBoundInMy) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    ASSERT_EQ(wizard(p12.string(), straight(kStringImported)), "");
    const fs::path eid = soft_eid("Alice");
    ASSERT_TRUE(fs::exists(eid / "auth.crt"));
    // auth.crt is the DER certificate itself, with nothing around it.
    EXPECT_EQ(vesk::testing::read_file(eid / "auth.crt"), der_of("a"));
    // The key file opens with the typed password in OpenSSL.
    run("openssl pkcs12 -in " + q(eid / "auth.key") + " -nodes -passin " + shell_quote(std::string("pass:") + kPassword) +
        " -out " + q(work_ / "back.pem"));
    {
        // The same key file is opened a second time with the suite's own loader, so it must suit
        // both readers.
        const auto bytes = vesk::testing::read_file(eid / "auth.key");
        Buffer in;
        ASSERT_EQ(in.assign(bytes.data(), bytes.size()), 0u);
        Ref<IPkcs12> key;
        ASSERT_EQ(VeskLoadPkcs12(&in, key.put()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(key->open(kPassword), 0u) << VeskGetErrorDesc();
    }
    const auto my = store("MY");
    ASSERT_EQ(my.size(), 1u);
    EXPECT_EQ(my[0].der, der_of("a"));
    // The store entry names the key by provider and container, and the container is the common
    // name the soft EID folder was made for. Without this property the certificate would be in MY
    // with no link to its key.
    ASSERT_TRUE(my[0].properties.key_provider);
    EXPECT_EQ(my[0].properties.key_provider->container, u"Alice");
    EXPECT_EQ(my[0].properties.key_provider->provider, u"Kelvaro CSP");
    // The file carried no certificate but Alice's own, so nothing belongs in the issuer stores.
    EXPECT_TRUE(store("ROOT").empty());
    EXPECT_TRUE(store("CA").empty());
}

TEST_F(ImportWizardTest, TwoPfxBackToBackImportBothAndATrailerIsLeft) {
    make_cert("a", "Alice", false);
    make_cert("b", "Bob", false);
    // Both parts were exported with the same password, which the script types once for the whole
    // file.
    const fs::path both = concat("both.p12", {make_p12("a"), make_p12("b")});
    ASSERT_EQ(wizard(both.string(), straight(kStringImported)), "");
    EXPECT_TRUE(fs::exists(soft_eid("Alice") / "auth.key"));
    EXPECT_TRUE(fs::exists(soft_eid("Bob") / "auth.key"));
    EXPECT_EQ(store("MY").size(), 2u);
}

TEST_F(ImportWizardTest, SecondPartThatIsNoPfxImportsTheFirstOnly) {
    make_cert("a", "Alice", false);
    make_cert("b", "Bob", false);
    // A SEQUENCE that is no PFX, then a PFX after it that the walk never reaches.
    const fs::path mixed = concat("mixed.p12", {make_p12("a"), work_ / "b.pem"});
    // The closing box is the one for success, though just the first part gave a key and a
    // certificate.
    ASSERT_EQ(wizard(mixed.string(), straight(kStringImported)), "");
    EXPECT_TRUE(fs::exists(soft_eid("Alice")));
    EXPECT_FALSE(fs::exists(soft_eid("Bob")));
    EXPECT_EQ(store("MY").size(), 1u);
}

TEST_F(ImportWizardTest, WrongPasswordKeepsThePage) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    // The refused password leaves the wizard on page 2 with the old text in the edit, so the
    // script clears the edit before it types again. The second Next then checks the new text from
    // the start.
    std::vector<Step> s = {next(), next(), type(kPasswordEdit, "wrong"), next(),
                           expect_message_box(kStringWrongPassword, 0), expect_page(2),
                           clear(kPasswordEdit), type(kPasswordEdit, kPassword), next(), expect_page(3), finish(),
                           expect_message_box(kStringImported, 0), expect_end(kIdOk)};
    EXPECT_EQ(wizard(p12.string(), std::move(s)), "");
}

TEST_F(ImportWizardTest, Pbes2FileShowsTheSuiteText) {
    make_cert("a", "Alice", false);
    // The empty options leave out kLegacy, so openssl uses its default encryption. The password
    // typed is the right one, yet the box shows the thread's error text and not the one for a
    // wrong password.
    const fs::path p12 = make_p12("a", "");
    std::vector<Step> s = {next(), next(), type(kPasswordEdit, kPassword), next(),
                           expect_message_box("Invalid encryption alg", 0), expect_page(2), cancel(),
                           expect_end(kIdCancel)};
    EXPECT_EQ(wizard(p12.string(), std::move(s)), "");
    // The file was refused at the password check, before Finish, so no folder may have been made.
    EXPECT_FALSE(fs::exists(soft_root()));
}

TEST_F(ImportWizardTest, BackToTheFilePageReadsTheNewFile) {
    make_cert("a", "Alice", false);
    make_cert("b", "Bob", false);
    // The first file has another password than the one typed later. The walk can only succeed if
    // the second file's bytes replaced the first's.
    const fs::path first = make_p12("a", kLegacy, "", "other"), second = make_p12("b");
    // The path that does not exist is refused with its own box and the page stays. After the
    // second path is accepted, the password page must name b.p12, which shows that its text is
    // made anew and not kept from the first visit.
    std::vector<Step> s = {next(), next(), expect_page(2), back(), expect_page(1),
                           clear(kFilePath), type(kFilePath, (work_ / "nothing.p12").string()), next(),
                           expect_message_box(kStringNoFile, 0), expect_page(1),
                           clear(kFilePath), type(kFilePath, second.string()), next(), expect_page(2),
                           expect_text(kPasswordText, "To maintain security, the private key for b.p12 document was "
                                                      "protected with a password."),
                           type(kPasswordEdit, kPassword), next(), finish(), expect_message_box(kStringImported, 0),
                           expect_end(kIdOk)};
    EXPECT_EQ(wizard(first.string(), std::move(s)), "");
    EXPECT_TRUE(fs::exists(soft_eid("Bob")));
    EXPECT_FALSE(fs::exists(soft_eid("Alice")));
}

TEST_F(ImportWizardTest, BrowseUsesTheOpenFileDialogWithThePfxFilter) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    // The host is made here and not through wizard(), because the request it recorded is looked at
    // after the wizard has returned.
    ScriptedUiHost host({next(), click(kFileBrowse), expect_file_dialog({p12.string()}),
                         expect_text(kFilePath, p12.string()), cancel(), expect_end(kIdCancel)});
    EXPECT_EQ(KvappImportWizard(p12.string(), host), 0);
    EXPECT_EQ(host.verdict(), "");
    // One filter whose patterns are a single string separated by semicolons, in a dialog for
    // opening and not for saving.
    ASSERT_EQ(host.last_file_dialog().filters.size(), 1u);
    EXPECT_EQ(host.last_file_dialog().filters[0].name, kPfxFilterName);
    EXPECT_EQ(host.last_file_dialog().filters[0].patterns, kPfxFilterPatterns);
    EXPECT_FALSE(host.last_file_dialog().save);
}

TEST_F(ImportWizardTest, SelfIssuedCaReachesRootOnlyAfterYes) {
    make_cert("ca", "Test Root", true);
    make_cert("a", "Alice", false, "ca");
    // The third argument puts the CA's certificate into the file beside Alice's, which is what
    // raises the question about a trusted root.
    const fs::path p12 = make_p12("a", kLegacy, "ca");
    // The question is recognised by the CA's thumbprint, so it must be about this very
    // certificate.
    const std::string thumb = sysstore::thumbprint(der_of("ca"));
    // After No the import still reports success, and the CA is left out altogether: it does not go
    // to the CA store instead.
    ASSERT_EQ(wizard(p12.string(), straight(kStringImported, {expect_message_box(thumb, kIdNo)})), "");
    EXPECT_TRUE(store("ROOT").empty());
    EXPECT_TRUE(store("CA").empty());
    ASSERT_EQ(wizard(p12.string(), straight(kStringImported, {expect_message_box(thumb, kIdYes)})), "");
    const auto root = store("ROOT");
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].der, der_of("ca"));
    // The same file has now been imported twice, and MY still holds one entry for it.
    EXPECT_EQ(store("MY").size(), 1u);
}

// The script holds no question, so an intermediate must be stored without asking; a box the script
// does not expect would spoil the verdict.
TEST_F(ImportWizardTest, IntermediateCaGoesToCa) {
    make_cert("ca", "Test Root", true);
    make_cert("mid", "Test Mid", true, "ca");
    make_cert("a", "Alice", false, "mid");
    // Just the intermediate goes into the file, not the root that issued it, so the import has to
    // sort it without its issuer at hand.
    const fs::path p12 = make_p12("a", kLegacy, "mid");
    ASSERT_EQ(wizard(p12.string(), straight(kStringImported)), "");
    const auto ca = store("CA");
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_EQ(ca[0].der, der_of("mid"));
    EXPECT_TRUE(store("ROOT").empty());
}

TEST_F(ImportWizardTest, FailedImportIsShownAndTheWizardStillEnds) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    // The soft EID root is a file: nothing can be written below it.
    fs::create_directories(soft_root().parent_path());
    // A plain file takes the place of the folder, so creating a folder for Alice below it fails.
    std::ofstream(soft_root()) << "x";
    EXPECT_EQ(wizard(p12.string(), straight("soft EID")), "");
    // With the key not written, its certificate must not be in MY either, where it would point to
    // a container that does not exist.
    EXPECT_TRUE(store("MY").empty());
}

// The typed password is held from the password page's Next to the end of
// the wizard, whichever way the wizard ends.
TEST_F(ImportWizardTest, NoWayOutKeepsThePassword) {
    make_cert("a", "Alice", false);
    const fs::path p12 = make_p12("a");
    // One way out through Finish and three through Cancel: with an accepted password from page 2,
    // with one from page 1, and right after a refused one.
    const std::vector<std::pair<const char*, std::vector<Step>>> ways = {
        {"finish", {next(), next(), type(kPasswordEdit, kPassword), next(), finish(),
                    expect_message_box(kStringImported, 0), expect_end(kIdOk)}},
        {"back to the password page, then cancel",
         {next(), next(), type(kPasswordEdit, kPassword), next(), expect_page(3), back(), expect_page(2), cancel(),
          expect_end(kIdCancel)}},
        {"back to the file page, then cancel",
         {next(), next(), type(kPasswordEdit, kPassword), next(), back(), back(), expect_page(1), cancel(),
          expect_end(kIdCancel)}},
        {"wrong password, then cancel",
         {next(), next(), type(kPasswordEdit, "wrong"), next(), expect_message_box(kStringWrongPassword, 0),
          cancel(), expect_end(kIdCancel)}},
    };
    for (const auto& [name, script] : ways) {
        SCOPED_TRACE(name);
        // The state belongs to the test, so its password buffer can still be looked at once the
        // wizard has returned.
        PfxImport state;
        ScriptedUiHost host(script);
        EXPECT_EQ(KvappImportWizard(state, p12.string(), host), 0);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_TRUE(state.password.empty());
        // Cleared in place: the storage kept for reuse holds zeros, not the
        // password (at least the five characters every script typed).
        if (const std::uint8_t* kept = state.password.data()) {
            for (int i = 0; i < 5; ++i) EXPECT_EQ(kept[i], 0) << i;
        }
        // The first way really imports; the folder it made is removed so that the next way starts
        // without it.
        fs::remove_all(soft_root());
    }
}

} // namespace
} // namespace vesk::agent::p12wizard
