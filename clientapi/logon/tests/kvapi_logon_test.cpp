// The logon exports on the scripted host against a fake card: the PIN
// question only when the card wants it, cancellation, the handles, and the
// verification without the legacy logon provider.
#include <gtest/gtest.h>

#include "clientapi/card/card_handle.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/frame/frame.h"
#include "clientapi/logon/qoapi_logon.h"
#include "core/card/session/session.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/fake_logon_card.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::testing::FakeCard;

class KvapiLogon : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        card_.attach(new FakeCard);
        handle_.card = card_.get();
        handle_.reader_name.reset(VeskStringDup("Fake Reader"));
    }
    void TearDown() override {
        set_current_host(nullptr);
        (void)TakeLastApiError();
    }
    template <class Call>
    std::uint32_t with(std::vector<Step> script, Call call) {
        ScriptedUiHost host(std::move(script));
        set_current_host(&host);
        const std::uint32_t rc = call();
        set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "");
        log_ = host.log();
        return rc;
    }
    sComMember<FakeCard> card_;
    QoapiCardHandle handle_;
    std::vector<std::string> log_;
};

TEST_F(KvapiLogon, ACardLogonMakesTheCardsCredentialsCurrent) {
    ASSERT_EQ(VeskCreateCredentials("card", kPrincipalPerson, kCredentialSoft, handle_.credentials.put()), 0u);
    card_->pins[1].needed = 0;
    QoapiCredHandle* out = nullptr;
    ASSERT_EQ(with({}, [&] { return QOAPI_LogonCard(&handle_, &out); }), 0u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->credentials.get(), handle_.credentials.get());
    Ref<ISecCredentials> current;
    EXPECT_EQ(VeskGetCredentials(current.put()), 0u);
    EXPECT_EQ(current.get(), handle_.credentials.get());
    EXPECT_EQ(VeskLogon(nullptr), 0u);
    EXPECT_EQ(QOAPI_FreeCred(out), 0u);
}

TEST_F(KvapiLogon, FreeCredTakesNull) { EXPECT_EQ(QOAPI_FreeCred(nullptr), 0u); }

TEST_F(KvapiLogon, ACardThatWantsNoPinShowsNoDialog) {
    card_->pins[1].needed = 0;
    QoapiCredHandle* out = reinterpret_cast<QoapiCredHandle*>(1);
    // The fake card cannot identify itself: its code comes back, no handle.
    EXPECT_EQ(with({}, [&] { return QOAPI_LogonCard(&handle_, &out); }), E_NOT_IMPLEMENTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(log_.empty());
}

TEST_F(KvapiLogon, ACancelledPinEndsTheLogon) {
    QoapiCredHandle* out = nullptr;
    EXPECT_EQ(with({cancel()}, [&] { return QOAPI_LogonCard(&handle_, &out); }), kQoapiCanceled);
    EXPECT_EQ(out, nullptr);
}

TEST_F(KvapiLogon, UnknownLocalCredentialsGiveTheCoreCode) {
    QoapiCredHandle* out = nullptr;
    EXPECT_NE(QOAPI_LogonLocalCred("no such credentials", &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(QOAPI_LogonLocalCred(nullptr, &out), E_INVALID_PARAMETER);
}

TEST_F(KvapiLogon, VerifyWithoutTheLegacyProviderIsACardError) {
    ASSERT_TRUE(set_logon_provider_factory("Holtrane", nullptr));
    int admin = 7;
    char* result = nullptr;
    char* subject = nullptr;
    EXPECT_EQ(with({type(kIdcPin, "1234"), ok(), expect_end(kIdOk)},
                   [&] { return QOAPI_VerifyLogon(&handle_, &admin, &result, &subject); }),
              kQoapiVerifyCardError);
    EXPECT_EQ(admin, 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(subject, nullptr);
    EXPECT_EQ(with({cancel()}, [&] { return QOAPI_VerifyLogon(&handle_, &admin, &result, &subject); }),
              kQoapiCanceled);
}

} // namespace
} // namespace vesk::kvapi
