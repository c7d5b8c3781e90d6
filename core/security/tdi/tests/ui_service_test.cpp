// The UI service in process: forwarding to a session's logon helper, the
// sliding repeat filter of display on a manual clock, replacement of a
// session's helper, and register_logonhelper outside an sCom call.
#include <gtest/gtest.h>

#include "core/runtime/scom/scom.h"
#include "core/security/tdi/tests/tdi_fakes.h"
#include "core/security/tdi/ui_service.h"

namespace vesk::tdi::test {
namespace {

class UiServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = sComMember<UiServiceImpl>::adopt(new UiServiceImpl([this] { return now_; }));
        helper_ = sComMember<FakeLogonHelper>::adopt(new FakeLogonHelper);
        service_->set_helper(7, helper_.get());
    }
    std::size_t shown() { return helper_->shown_now().size(); }

    std::int64_t now_ = 1000;
    sComMember<UiServiceImpl> service_;
    sComMember<FakeLogonHelper> helper_;
};

TEST_F(UiServiceTest, RepeatsWithinThreeSecondsAreShownOnceAndTheWindowSlides) {
    struct Step {
        std::int64_t at;
        std::uint32_t session, source;
        const char* text;
        std::size_t shown_after;
    };
    const Step steps[] = {
        {1000, 7, 42, "boom", 1},
        {1002, 7, 42, "boom", 1}, // 2 s later: suppressed
        {1004, 7, 42, "boom", 1}, // 2 s after the suppressed one: the window slid
        {1008, 7, 42, "boom", 2}, // 4 s after the last
        {1008, 7, 43, "boom", 3}, // another source
        {1008, 7, 43, "bang", 4}, // another text
        {1009, 7, 43, "boom", 5}, // "bang" became the last message
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        now_ = s.at;
        EXPECT_EQ(service_->display(s.session, s.source, 0, s.text, "cap", 5), 0u);
        EXPECT_EQ(shown(), s.shown_after);
    }
}

TEST_F(UiServiceTest, TheSameMessageInAnotherSessionIsShownAtOnce) {
    auto other = sComMember<FakeLogonHelper>::adopt(new FakeLogonHelper);
    service_->set_helper(8, other.get());
    EXPECT_EQ(service_->display(7, 1, 0, "same", "c", 5), 0u);
    EXPECT_EQ(service_->display(8, 1, 0, "same", "c", 5), 0u);
    EXPECT_EQ(shown(), 1u);
    EXPECT_EQ(other->shown_now().size(), 1u);
}

TEST_F(UiServiceTest, ASessionWithoutHelperGets504AndKeepsItsLastMessage) {
    EXPECT_EQ(service_->display(9, 1, 0, "x", "c", 5), E_DATA_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("No logonhelper for session 9 found"), std::string::npos);
    auto late = sComMember<FakeLogonHelper>::adopt(new FakeLogonHelper);
    service_->set_helper(9, late.get());
    // The refused call left no last message behind: this one is shown.
    EXPECT_EQ(service_->display(9, 1, 0, "x", "c", 5), 0u);
    EXPECT_EQ(late->shown_now().size(), 1u);
    EXPECT_EQ(service_->cancel_dialog(10, nullptr), E_DATA_ERROR);
    EXPECT_EQ(service_->logon(10, "p", 0, nullptr, 0, nullptr), E_DATA_ERROR);
    EXPECT_EQ(service_->display_enter_pin(10, nullptr, 1, 0, nullptr), E_DATA_ERROR);
    EXPECT_EQ(service_->force_pin(10, 1), E_DATA_ERROR);
}

TEST_F(UiServiceTest, AFailedDisplayStillCountsAsShown) {
    helper_->display_result = E_DIALOG_FAILED;
    EXPECT_EQ(service_->display(7, 1, 0, "x", "c", 5), E_DIALOG_FAILED);
    helper_->display_result = 0;
    EXPECT_EQ(service_->display(7, 1, 0, "x", "c", 5), 0u);
    EXPECT_EQ(shown(), 1u);
}

TEST_F(UiServiceTest, ASecondHelperOfASessionReplacesTheFirstAndReleasesIt) {
    const std::uint32_t before = helper_->sCom_count();
    auto second = sComMember<FakeLogonHelper>::adopt(new FakeLogonHelper);
    service_->set_helper(7, second.get());
    EXPECT_EQ(helper_->sCom_count(), before - 1);
    EXPECT_EQ(service_->display(7, 1, 0, "x", "c", 5), 0u);
    EXPECT_EQ(shown(), 0u);
    EXPECT_EQ(second->shown_now().size(), 1u);
}

TEST_F(UiServiceTest, LogonWithACallbackAnswersNotReadyAndNeverWritesTheCallersCredentials) {
    helper_->logon_result = E_CRED_NOT_READY;
    helper_->logon_credentials = sComMember<EmptyCredentials>::adopt(new EmptyCredentials).get();
    ISecCredentials* untouched = reinterpret_cast<ISecCredentials*>(0x1);
    auto cb = sComMember<RecordingConnection>::adopt(
        static_cast<RecordingConnection*>(RecordingConnection::make(ConnectionArgs{})));
    EXPECT_EQ(service_->logon(7, "app.exe", 5, &untouched, 0x101, cb.get()), E_CRED_NOT_READY);
    EXPECT_EQ(untouched, reinterpret_cast<ISecCredentials*>(0x1));
    EXPECT_EQ(helper_->last_flags, 0x101u);
    EXPECT_EQ(helper_->last_process, "app.exe");
    EXPECT_EQ(helper_->last_callback, static_cast<ICredCallback*>(cb.get()));
}

TEST_F(UiServiceTest, RegisteringOutsideAnSComCallRegistersNothing) {
    auto other = sComMember<FakeLogonHelper>::adopt(new FakeLogonHelper);
    EXPECT_NE(service_->register_logonhelper(other.get()), 0u);
    EXPECT_EQ(other->sCom_count(), 1u);
}

TEST_F(UiServiceTest, AnswersItsTwoInterfacesOnly) {
    void* p = nullptr;
    ASSERT_EQ(service_->query_interface(IUiService::iid, &p), 0u);
    static_cast<IUiService*>(p)->release();
    EXPECT_EQ(service_->query_interface(IUiLogonHelper::iid, &p), kSComNoInterface);
}

} // namespace
} // namespace vesk::tdi::test
