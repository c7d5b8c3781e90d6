/*
 * Checks the certificate store through its public calls and, for names and modes, through the
 * files it leaves on disk. The fixture makes two certificates with openssl and opens "MY" before
 * each test; the tests then add, read back, replace and remove them by DER bytes or by
 * fingerprint. The property text format is tested on its own at the end, without a store.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/runtime/base/errors.h"
#include "platform/capi/sysstore/system_store.h"
#include "platform/capi/sysstore/tests/sysstore_certs.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace fs = std::filesystem;
using namespace vesk::sysstore;
using namespace vesk::sysstore::testing;

namespace {

class SysStoreTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        dir_ = std::make_unique<vesk::testing::TempDir>();
        a_ = make_cert(dir_->path(), "a", "/CN=Alice Example");
        b_ = make_cert(dir_->path(), "b", "/CN=Alice Example"); // the same subject, another certificate
        // Opened in lower case on purpose: the first test then looks for the folder in upper case,
        // "MY".
        ASSERT_EQ(my_.open("my"), 0u);
    }
    std::unique_ptr<vesk::testing::TempDir> dir_;
    OpensslCert a_, b_;
    SystemStore my_;
};

TEST_F(SysStoreTest, FilesAreNamedByTheThumbprintOpensslComputes) {
    ASSERT_EQ(my_.add(a_.der, {}), 0u);
    EXPECT_EQ(thumbprint(a_.der), a_.fingerprint);
    // The path is put together by hand from openssl's fingerprint, not from folder() and
    // thumbprint(), so a change of layout or of hash shows here.
    const fs::path der = root_.path() / "data" / std::to_string(::getuid()) / "stores" / "MY" / (a_.fingerprint + ".der");
    EXPECT_EQ(vesk::testing::read_file(der), a_.der);
    struct stat st {};
    ASSERT_EQ(::stat(der.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(der.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SysStoreTest, PropertiesComeBackAsTheyWereWritten) {
    KeyProviderInfo k{u"\\\\.\\0A1B", u"Kelvaro CSP", 1, 0, 2};
    Properties full;
    full.key_provider = k;
    full.usages = std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"};
    full.friendly_name = u"Alice \u00e9 (Auth)";
    // Each part strains the escaping: a raw newline would end the property line early, "%41" must
    // come back as those three characters and not as "A", and U+1F600 takes two UTF-16 units but
    // one four-byte UTF-8 sequence.
    full.description = u"line\none %41 \U0001F600";
    full.key_identifier = std::vector<std::uint8_t>{0x00, 0xAB, 0xFF};
    Properties empty_usages;
    empty_usages.usages = std::vector<std::string>{};
    // An empty text that is set differs from one that is not set, since the optionals compare
    // unequal; the same goes for the empty usage list above.
    Properties empty_texts;
    empty_texts.friendly_name = u"";
    empty_texts.key_provider = KeyProviderInfo{};
    const Properties cases[] = {{}, full, empty_usages, empty_texts};
    for (const Properties& p : cases) {
        // Every round adds the same certificate again, so a property left over from the round
        // before would also break the comparison.
        ASSERT_EQ(my_.add(a_.der, p), 0u);
        Properties back;
        ASSERT_EQ(my_.get_properties(a_.fingerprint, back), 0u);
        EXPECT_TRUE(back == p) << format_properties(p);
    }
}

TEST_F(SysStoreTest, AddReplacesTheCopyAndItsProperties) {
    Properties first;
    first.friendly_name = u"first";
    first.description = u"kept?";
    Properties second;
    second.friendly_name = u"second";
    ASSERT_EQ(my_.add(a_.der, first), 0u);
    ASSERT_EQ(my_.add(a_.der, second), 0u);
    std::vector<StoredCertificate> all;
    ASSERT_EQ(my_.enumerate(all), 0u);
    ASSERT_EQ(all.size(), 1u);
    // The whole structure is compared, so the first description must be gone too; a merge of old
    // and new would keep "kept?".
    EXPECT_TRUE(all[0].properties == second);
}

TEST_F(SysStoreTest, FindMatchesTheSameEncodingOnly) {
    ASSERT_EQ(my_.add(a_.der, {}), 0u);
    StoredCertificate found;
    EXPECT_EQ(my_.find(a_.der, &found), 0u);
    EXPECT_EQ(found.der, a_.der);
    EXPECT_EQ(my_.find(b_.der), vesk::E_NOT_FOUND);
}

TEST_F(SysStoreTest, RemoveDeletesOneCertificate) {
    ASSERT_EQ(my_.add(a_.der, {}), 0u);
    ASSERT_EQ(my_.add(b_.der, {}), 0u);
    ASSERT_EQ(my_.remove(a_.fingerprint), 0u);
    // The second call uses a well-formed thumbprint that is no longer held, hence E_NOT_FOUND and
    // not E_INVALID_PARAMETER.
    EXPECT_EQ(my_.remove(a_.fingerprint), vesk::E_NOT_FOUND);
    std::vector<StoredCertificate> all;
    ASSERT_EQ(my_.enumerate(all), 0u);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].thumbprint, b_.fingerprint);
}

TEST_F(SysStoreTest, StoresAreSeparate) {
    SystemStore ca, root;
    ASSERT_EQ(ca.open("CA"), 0u);
    ASSERT_EQ(root.open("Root"), 0u);
    ASSERT_EQ(ca.add(a_.der, {}), 0u);
    EXPECT_EQ(my_.find(a_.der), vesk::E_NOT_FOUND);
    EXPECT_EQ(root.find(a_.der), vesk::E_NOT_FOUND);
    EXPECT_EQ(ca.find(a_.der), 0u);
}

TEST_F(SysStoreTest, BadInputIsRefusedWithACode) {
    SystemStore other;
    EXPECT_EQ(other.open("../MY"), vesk::E_INVALID_PARAMETER);
    EXPECT_EQ(other.open("TRUST"), vesk::E_INVALID_PARAMETER);
    // One byte short and one byte over: the DER length must match the input exactly, so a reader
    // that ignored trailing data would fail on the second.
    std::vector<std::uint8_t> truncated(a_.der.begin(), a_.der.end() - 1);
    std::vector<std::uint8_t> trailing = a_.der;
    trailing.push_back(0);
    EXPECT_EQ(my_.add(truncated, {}), vesk::E_CERT_DECODE_ERROR);
    EXPECT_EQ(my_.add(trailing, {}), vesk::E_CERT_DECODE_ERROR);
    EXPECT_EQ(my_.add({}, {}), vesk::E_CERT_DECODE_ERROR);
    EXPECT_EQ(my_.remove("../../x"), vesk::E_INVALID_PARAMETER);
    // No add in this test succeeds, so the store is still empty and properties cannot be set for a
    // certificate it lacks.
    EXPECT_EQ(my_.set_properties(a_.fingerprint, {}), vesk::E_NOT_FOUND);
}

TEST(SysStoreFormat, DamagedPropertyFilesAreRefused) {
    const char* cases[] = {
        "",                                    // nothing
        "prov-type=1\n",                       // no format line
        "vesk-sysstore=2\n",                   // another version
        "vesk-sysstore=1\nprov-type=x\n",      // not a number
        "vesk-sysstore=1\nprov-type=1",        // unfinished line
        "vesk-sysstore=1\nfriendly-name=%4\n", // cut escape
        "vesk-sysstore=1\nfriendly-name=%FF\n",// no UTF-8
        "vesk-sysstore=1\nkey-id=ABC\n",       // odd hex
        "vesk-sysstore=1\nnoequals\n",
    };
    for (const char* c : cases) {
        Properties p;
        EXPECT_EQ(parse_properties(c, p), vesk::E_FORMAT_ERROR) << c;
    }
    Properties p;
    // An unknown key must be skipped without stopping the parse, so the known line after it is
    // still read.
    EXPECT_EQ(parse_properties("vesk-sysstore=1\nlater-key=1\nfriendly-name=x\n", p), 0u);
    EXPECT_EQ(p.friendly_name, u"x");
}

} // namespace
