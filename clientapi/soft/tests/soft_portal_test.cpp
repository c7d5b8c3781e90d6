// The portal request against a loopback HTTPS portal: the form it posts,
// the answers it takes, and what it refuses before or during a request.
#include <atomic>
#include <thread>

#include "clientapi/soft/tests/soft_fixture.h"

namespace vesk::kvapi::soft_test {
namespace {

// Each test gets its own portal and settings that lead to it, so a mode or a received request
// never carries over to the next test.
class SoftPortal : public SoftFixture {
protected:
    void SetUp() override {
        // The base set-up has to come first, since the portal is built in a directory below work_.
        SoftFixture::SetUp();
        portal_ = std::make_unique<Portal>(work_ / "portal");
        point_at(*portal_);
    }
    std::unique_ptr<Portal> portal_;
};

TEST_F(SoftPortal, UidForms) {
    // A valid uid is five groups of four characters from A-Z and 0-9 with hyphens between them, 24
    // characters in all. The cases with "&" and U+00C5 have the right length, so only the
    // character check can refuse them. Lower case is refused too; a caller has to convert it
    // beforehand.
    struct Case {
        std::u16string uid;
        bool ok;
    } cases[] = {
        {u"ABCD-EFGH-IJKL-MNOP-QRST", true},  {u"0123-4567-89AB-CDEF-GHIJ", true},
        {u"ABCD-EFGH-IJKL-MNOP-QRS", false},  {u"abcd-efgh-ijkl-mnop-qrst", false},
        {u"ABCDEFGHIJKLMNOPQRST", false},     {u"ABCD-EFGH-IJKL-MNOP-QRS&", false},
        {u"ABCD_EFGH-IJKL-MNOP-QRST", false}, {u"ABCD-EFGH-IJKL-MNOP-QRST-", false},
        {u"ABCD-EFGH-IJKL-MNOP-QR\u00c5T", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPortalUid(c.uid), c.ok);
}

TEST_F(SoftPortal, FormFieldsAreEncoded) {
    EXPECT_EQ(PortalFormBody("0a1b2c3d-4e5f", "ABCD-EFGH"), "api_key=0a1b2c3d-4e5f&uid=ABCD-EFGH");
    // Sent raw, the "&" and "=" of this key would start another form field; encoded they stay part
    // of the value, and the blank becomes "+".
    EXPECT_EQ(PortalFormBody("k&y=1 2", "x"), "api_key=k%26y%3d1+2&uid=x");
}

TEST_F(SoftPortal, TwoHundredGivesThePkcs12AndTheServerGotTheForm) {
    const fs::path p12 = make_p12();
    portal_->set_mode("file " + p12.string());
    std::vector<std::uint8_t> body;
    // Success is 0 and not the HTTP status 200.
    ASSERT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body), 0);
    EXPECT_EQ(body, file_bytes(p12));
    // Compares the complete record, so an added field or another order of fields fails. The key is
    // the one point_at sets when it is given none.
    EXPECT_EQ(portal_->received(), "agent=Kelvaro EID Installer\ntype=application/x-www-form-urlencoded\n"
                                   "body=api_key=c0ffee00-0000-4000-8000-000000000001&uid=ABCD-EFGH-IJKL-MNOP-QRST");
}

TEST_F(SoftPortal, ApiKeyIsFormEncodedInTheBody) {
    point_at(*portal_, "key with&odd=chars");
    portal_->set_mode("status 200");
    std::vector<std::uint8_t> body;
    EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body), 0);
    EXPECT_NE(portal_->received().find("body=api_key=key+with%26odd%3dchars&uid=ABCD-EFGH-IJKL-MNOP-QRST"),
              std::string::npos)
        << portal_->received();
}

TEST_F(SoftPortal, StatusOtherThanTwoHundredGivesMinusOne) {
    for (const char* mode : {"status 403", "status 404", "status 500"}) {
        portal_->set_mode(mode);
        // Filled beforehand, so the check below shows that a refused download clears what the
        // caller's buffer held.
        std::vector<std::uint8_t> body{1, 2, 3};
        EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body), -1) << mode;
        EXPECT_TRUE(body.empty());
    }
}

TEST_F(SoftPortal, ReplyPastOneMebibyteIsRefused) {
    portal_->set_mode("big " + std::to_string(2 * 1024 * 1024));
    std::vector<std::uint8_t> body;
    EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body), kPortalReplyTooLarge);
    EXPECT_TRUE(body.empty());
    // Exactly 1,048,576 bytes still pass, so the limit is inclusive; the 2 MiB reply above was
    // refused and left no partial body.
    portal_->set_mode("big " + std::to_string(1024 * 1024));
    std::atomic<int> percent{0};
    PortalOptions options;
    options.percent = &percent;
    EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body, options), 0);
    EXPECT_EQ(body.size(), 1024u * 1024u);
    // The caller supplies the counter by pointer and may read it from another thread during the
    // download, hence the atomic. A finished download leaves it at 100.
    EXPECT_EQ(percent.load(), 100);
}

TEST_F(SoftPortal, SlowPortalTimesOut) {
    portal_->set_mode("slow 30");
    std::vector<std::uint8_t> body;
    PortalOptions options;
    options.total_seconds = 2; // the 60 s of the installation, shortened for the test
    // Running out of time has its own code, apart from the -1 for a refusing status.
    EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body, options), kPortalTimeout);
}

TEST_F(SoftPortal, CancelEndsARunningRequest) {
    portal_->set_mode("slow 30");
    std::atomic<bool> cancel{false};
    std::atomic<std::int32_t> rc{1};
    // The download blocks until it ends, so it needs its own thread for the test to cancel it from
    // outside. The flag and the result are shared between both threads and are therefore atomic.
    std::thread request([&] {
        std::vector<std::uint8_t> body;
        PortalOptions options;
        options.cancel = &cancel;
        rc = SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body, options);
    });
    // Once the portal holds the request, it is cancelled.
    (void)vesk::testing::wait_for_line(work_ / "portal" / "received");
    // Set even if the wait above gave up, so that the join below can still end.
    cancel = true;
    request.join();
    EXPECT_EQ(rc.load(), kPortalCancelled);
}

TEST_F(SoftPortal, BadUidIsRefusedBeforeAnyRequest) {
    portal_->set_mode("status 200");
    std::vector<std::uint8_t> body;
    EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRS&", body), kPortalBadUid);
    // An empty record shows that the uid was checked before anything reached the portal.
    EXPECT_EQ(portal_->received(), "");
}

TEST_F(SoftPortal, MissingSettingsAreRefused) {
    set_machine_setting(kPortalApiKeyValue, "");
    std::vector<std::uint8_t> body;
    EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body), kPortalNotConfigured);
    // Restores the settings, the API key among them, so that the next refusal can only come from
    // the host value.
    point_at(*portal_);
    // The setting has to be a bare host: a slash and a question mark in it would move the request
    // to another path and turn the rest into a query.
    set_machine_setting(kPortalHostValue, "127.0.0.1/evil?x=");
    EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body), kPortalNotConfigured);
    EXPECT_EQ(portal_->received(), "");
}

TEST_F(SoftPortal, PortalCertificateIsVerified) {
    portal_->set_mode("status 200");
    // The system's anchors do not know the test CA; another CA's file
    // does not either.
    set_machine_setting(kPortalCaFileValue, "");
    std::vector<std::uint8_t> body;
    EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body), kPortalCannotConnect);
    // A CA file is set this time, but not the one that signed the portal's certificate, so merely
    // having a file configured is not enough.
    set_machine_setting(kPortalCaFileValue, (work_ / "portal" / "other-ca.pem").string());
    EXPECT_EQ(SoftEidPortalDownload(u"ABCD-EFGH-IJKL-MNOP-QRST", body), kPortalCannotConnect);
    // The handshake failed before the form was sent, so the API key never left the client.
    EXPECT_EQ(portal_->received(), "");
}

} // namespace
} // namespace vesk::kvapi::soft_test
