// The soft EID reader: folder names, the scan of the root, the card's
// objects and its number.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/card/soft/soft_name.h"
#include "core/card/soft/tests/soft_test_util.h"
#include "core/cert/x509obj/certificate.h"

namespace vesk::soft_test {
namespace {

using namespace vesk::soft;

TEST(SoftName, EncodesAndDecodesEveryClassOfByte) {
    struct Case {
        std::string name, folder;
    } cases[] = {
        {"alice", "alice"},
        {"Anna Berg", "Anna+Berg"},
        {"a+b", "a%2bb"},
        {"!'()*-._~", "!'()*-._~"},
        {"x/y\\z%", "x%2fy%5cz%25"},
        {"\"#$&,:;<=>?@[]^`{|}", "%22%23%24%26%2c%3a%3b%3c%3d%3e%3f%40%5b%5d%5e%60%7b%7c%7d"},
        {"\xc3\xa5sa \xe2\x82\xac", "%c3%a5sa+%e2%82%ac"},
        {std::string("\x7f\x01", 2), "%7f%01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(soft_name_encode(c.name), c.folder) << c.name;
        std::string back;
        ASSERT_TRUE(soft_name_decode(c.folder, back)) << c.folder;
        EXPECT_EQ(back, c.name);
    }
    // Digits of either case decode; other characters stand.
    std::string out;
    ASSERT_TRUE(soft_name_decode("%C3%A5+%4a", out));
    EXPECT_EQ(out, "\xc3\xa5 J");
}

TEST(SoftName, RefusesShortAndNonHexEscapes) {
    for (const char* folder : {"%", "a%", "a%4", "%4g", "%zz", "ok%2", "%%41", "x%-1"}) {
        std::string out = "unchanged";
        EXPECT_FALSE(soft_name_decode(folder, out)) << folder;
        EXPECT_EQ(out, "unchanged");
    }
}

TEST(SoftName, UsableNamesKeepOutOfTheCounterPathAndTheFolderTree) {
    struct Case {
        std::string name;
        bool usable;
    } cases[] = {
        {"Anna Berg", true}, {"a/b", true},    {"\xc3\xa5", true}, {"a\\b", false}, {"tab\there", false},
        {"\x7f", false},     {"", false},      {".", false},       {"..", false},   {"...", true},
    };
    for (const Case& c : cases) EXPECT_EQ(soft_name_usable(c.name), c.usable) << c.name;
    EXPECT_TRUE(soft_name_is_encoded("a+b"));
    EXPECT_TRUE(soft_name_is_encoded("a%20"));
    EXPECT_FALSE(soft_name_is_encoded("alice"));
}

// Counts reader_in events by reader name.
class CountingSink final : public ICardCallback, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCallback>(this, id, out);
    }
    std::uint32_t reader_in(const char* r) override {
        ins.push_back(r);
        return 0;
    }
    std::uint32_t reader_out(const char* r) override {
        outs.push_back(r);
        return 0;
    }
    std::uint32_t reader_event(const char*, std::uint32_t) override { return 0; }
    std::uint32_t card_in(const char*) override { return 0; }
    std::uint32_t card_out(const char*) override { return 0; }
    std::vector<std::string> ins, outs;

private:
    ~CountingSink() override = default;
};

class SoftScanTest : public SoftTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        counting_.attach(new CountingSink);
        sink_ = counting_.get();
    }
    void TearDown() override {
        SoftTest::TearDown();
        counting_.reset();
    }
    sComMember<CountingSink> counting_;
};

TEST_F(SoftScanTest, MovesAnOldFolderWithASpaceOnceAndKeepsItsReader) {
    make_pair(root() / "Anna Berg", "auth", kAuthUsage);
    EXPECT_EQ(readers(), std::vector<std::string>{"1 Anna Berg"});
    EXPECT_FALSE(fs::exists(root() / "Anna Berg"));
    EXPECT_TRUE(fs::exists(root() / "Anna+Berg" / "auth.crt"));
    ASSERT_EQ(server()->refresh_readers(0), 0u);
    EXPECT_EQ(readers(), std::vector<std::string>{"1 Anna Berg"});
    EXPECT_EQ(counting_->ins, std::vector<std::string>{"Anna Berg"});
    EXPECT_TRUE(counting_->outs.empty());
}

TEST_F(SoftScanTest, NeverMovesAnOldFolderOverAnother) {
    make_pair(root() / "Anna Berg", "auth", kAuthUsage, "12345", true, "old");
    make_pair(root() / "Anna+Berg", "auth", kAuthUsage, "12345", true, "new");
    EXPECT_EQ(readers(), std::vector<std::string>{"1 Anna Berg"});
    EXPECT_TRUE(fs::exists(root() / "Anna Berg" / "auth.crt"));
    EXPECT_TRUE(fs::exists(root() / "Anna+Berg" / "auth.crt"));
}

TEST_F(SoftScanTest, FoldersThatNameNoUsableSoftEidGiveNoReaderAndStayAsTheyAre) {
    // Bad escapes, a "\" that would walk the counter's key path, a control
    // character, and names that would lead out of the root.
    const std::vector<std::string> folders = {"bad%4", "bad%zz", "a%5cb", "a%5Cb", "tab%09x", "%2e%2e", "%2e"};
    for (const auto& f : folders) make_pair(root() / f, "auth", kAuthUsage);
    EXPECT_TRUE(readers().empty());
    for (const auto& f : folders) EXPECT_TRUE(fs::exists(root() / f / "auth.crt")) << f;
}

TEST_F(SoftScanTest, LeavesAFileInTheRootAlone) {
    fs::create_directories(root());
    std::ofstream(root() / "notes of mine") << "not a soft EID";
    make_pair(root() / "alice", "auth", kAuthUsage);
    EXPECT_EQ(readers(), std::vector<std::string>{"1 alice"});
    EXPECT_TRUE(fs::exists(root() / "notes of mine"));
    EXPECT_FALSE(fs::exists(root() / "notes+of+mine"));
}

TEST_F(SoftScanTest, EscapesAbove7FGiveTheirUtf8ReaderName) {
    make_pair(root() / "%c3%a5sa", "auth", kAuthUsage);
    EXPECT_EQ(readers(), std::vector<std::string>{"1 \xc3\xa5sa"});
    Ref<ICardCard> c = card("\xc3\xa5sa");
    ASSERT_TRUE(c);
    LibString number;
    EXPECT_EQ(c->get_card_number(number.put()), 0u) << last_error();
}

TEST_F(SoftScanTest, AFolderThatGoesAwayRemovesItsReader) {
    make_pair(root() / "alice", "auth", kAuthUsage);
    EXPECT_EQ(readers().size(), 1u);
    fs::remove_all(root() / "alice");
    ASSERT_EQ(server()->refresh_readers(0), 0u);
    EXPECT_TRUE(readers().empty());
    EXPECT_EQ(counting_->outs, std::vector<std::string>{"alice"});
}

TEST_F(SoftScanTest, DeviceAnswersAsASoftReaderWithTheSoftAtr) {
    make_pair(root() / "alice", "auth", kAuthUsage);
    Ref<ICardReader> r;
    ASSERT_EQ(server()->open_reader("alice", 0, r.put()), 0u);
    LibString driver;
    ASSERT_EQ(r->driver_name(driver.put()), 0u);
    EXPECT_STREQ(driver.c_str(), "Soft");
    std::uint32_t type = 9, present = 0;
    EXPECT_EQ(r->reader_type(type), 0u);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(r->card_present(present), 0u);
    EXPECT_EQ(present, 1u);
    Ref<ICardCard> c = card("alice");
    ASSERT_TRUE(c);
    LibString name;
    ASSERT_EQ(c->get_card_name(name.put()), 0u);
    EXPECT_STREQ(name.c_str(), "soft");
}

TEST_F(SoftScanTest, ClassifiesAndNamesCertificatesInListingOrder) {
    const fs::path f = root() / "bob";
    make_pair(f, "auth", kAuthUsage);
    make_pair(f, "extra", kAuthUsage);
    make_pair(f, "sign", kSignUsage);
    make_pair(f, "ca", kCaUsage, "", false);
    // Whichever authentication certificate the listing gives first keeps its
    // base name; the other is "auth2".
    std::string first_auth, second_auth;
    for (const auto& e : listing(f)) {
        if (e != "auth.crt" && e != "extra.crt") continue;
        (first_auth.empty() ? first_auth : second_auth) = e.substr(0, e.find('.'));
    }
    Ref<ICardCard> c = card("bob");
    ASSERT_TRUE(c);
    struct Expect {
        std::string object, file;
    } expected[] = {{first_auth, first_auth}, {"auth2", second_auth}, {"sign", "sign"}, {"ca", "ca"}};
    for (const Expect& e : expected) {
        Ref<ICertCertificate> cert = object<ICertCertificate>(c.get(), e.object.c_str(), kCredCertificate);
        ASSERT_TRUE(cert) << e.object;
        Buffer der;
        ASSERT_EQ(cert->encode(der), 0u);
        EXPECT_EQ(std::vector<std::uint8_t>(der.data, der.data + der.size), read_file(f / (e.file + ".crt")))
            << e.object;
    }
}

TEST_F(SoftScanTest, CardNumberIsTheUpperCaseSha1OfTheAuthenticationCertificate) {
    make_eid(root() / "carol");
    std::string expected = run_ok("openssl x509 -in " + q(scratch_ / "auth.cert.pem") + " -outform DER | sha1sum");
    expected = expected.substr(0, 40);
    std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
    Ref<ICardCard> c = card("carol");
    ASSERT_TRUE(c);
    LibString number;
    ASSERT_EQ(c->get_card_number(number.put()), 0u) << last_error();
    EXPECT_EQ(number.c_str(), expected);
    // The same number finds the reader.
    Ref<ICardReader> r;
    EXPECT_EQ(server()->open_reader_with_card(expected.c_str(), 0, r.put()), 0u);
}

TEST_F(SoftScanTest, OnlyACaCertificateGivesACardWithoutNumber) {
    make_pair(root() / "dave", "ca", kCaUsage, "", false);
    Ref<ICardCard> c = card("dave");
    ASSERT_TRUE(c);
    EXPECT_TRUE(object<ICertCertificate>(c.get(), "ca", kCredCertificate));
    LibString number;
    EXPECT_NE(c->get_card_number(number.put()), 0u);
    std::uint32_t needed = 7;
    EXPECT_EQ(c->verify_pin("12345", kPinSign), 0u); // no "sign" key: nothing to verify
    EXPECT_EQ(c->pin_needed(kPinAuth, needed), 0u);
    EXPECT_EQ(needed, 7u);
}

TEST_F(SoftScanTest, RescanKeepsAnUnlockedKeyAndReplacesAChangedSignPair) {
    const fs::path f = root() / "erin";
    make_eid(f);
    set_counter("erin", 3);
    Ref<ICardCard> c = card("erin");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->verify_pin("12345", kPinAuth), 0u) << last_error();
    make_pair(f, "sign", kSignUsage, "54321", true, "new sign");
    ASSERT_EQ(server()->refresh_readers(0), 0u);

    std::uint32_t needed = 9;
    ASSERT_EQ(c->pin_needed(kPinAuth, needed), 0u);
    EXPECT_EQ(needed, 0u); // still unlocked
    ASSERT_EQ(c->pin_needed(kPinSign, needed), 0u);
    EXPECT_EQ(needed, 1u);
    // The card proxy keeps the credentials it handed out; the PIN calls
    // reach the card's keys, and the sign key is the new pair's.
    EXPECT_EQ(c->verify_pin("12345", kPinSign), E_CARD_WRONG_AUTHPIN);
    EXPECT_EQ(c->verify_pin("54321", kPinSign), 0u); // the new pair's key
}

TEST_F(SoftScanTest, UnknownPinReferencesAreRefused) {
    make_eid(root() / "frank");
    Ref<ICardCard> c = card("frank");
    ASSERT_TRUE(c);
    std::uint16_t remain = 0;
    EXPECT_EQ(c->pin_remain(3, remain), E_DATA_ERROR);
    EXPECT_EQ(c->verify_pin("12345", 0), E_DATA_ERROR);
    std::uint32_t a = 1, s = 1;
    EXPECT_EQ(c->pin_needed_ex(3, a, s), E_DATA_ERROR);
    EXPECT_EQ(c->unblock_pin("1", "2", kPinAuth), E_NOT_SUPPORTED);
}

} // namespace
} // namespace vesk::soft_test
