// The logon provider's state machine: every card event and every operation
// in every state it names, the background passes on the fake clock, and the
// logon manager never called under the provider lock (the fixture checks
// that after every case).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/card/session/session.h"
#include "core/security/logon/logon_context.h"
#include "core/security/logon/tests/logon_fixture.h"

namespace vesk::logon_test {
namespace {

using Calls = std::vector<std::string>;

constexpr const char* kMine = "Reader A";
constexpr const char* kOther = "Reader B";

const std::uint32_t kAllStates[] = {
    kLogonIdle,          kLogonLoggedOn,           kLogonDisabled,           kLogonLocked,
    kLogonDisconnected,  kLogonDestroyed,          kLogonWaitDestroy,        kLogonCardMonDisabled,
    kLogonLoggingOn,     kLogonLocking,            kLogonDisableWaitCardOut, kLogonDisableWaitNewCard,
    kLogonEnableWaitCardOut, kLogonEnableWaitReturnCard, kLogonEnableWaitReauth,
};

class LogonProviderTest : public LogonProviderBase {
protected:
    // A fresh provider per table row.
    void restart() {
        TearDown();
        SetUp();
    }
};

enum class Event { card_in, card_out, reader_out };

const char* event_name(Event e) {
    switch (e) {
    case Event::card_in: return "card_in";
    case Event::card_out: return "card_out";
    default: return "reader_out";
    }
}

struct EventRow {
    std::uint32_t state;
    Event event;
    const char* reader;
    std::uint32_t next;
    Calls calls;
    const char* device = kMine;
};

TEST_F(LogonProviderTest, CardEventTable) {
    const EventRow rows[] = {
        // card_in never looks at the reader.
        {kLogonIdle, Event::card_in, kOther, kLogonIdle, {"status_update(2)"}},
        {kLogonLocked, Event::card_in, kOther, kLogonLocked, {"status_update(2)"}},
        {kLogonDisableWaitNewCard, Event::card_in, kOther, kLogonDisabled, {}},
        {kLogonEnableWaitReturnCard, Event::card_in, kOther, kLogonEnableWaitReauth, {}},
        {kLogonCardMonDisabled, Event::card_in, kMine, kLogonCardMonDisabled, {}},
        {kLogonLoggedOn, Event::card_in, kMine, kLogonLoggedOn, {}},
        {kLogonLocking, Event::card_in, kMine, kLogonLocking, {}},
        {kLogonDisabled, Event::card_in, kMine, kLogonDisabled, {}},
        {kLogonEnableWaitReauth, Event::card_in, kMine, kLogonEnableWaitReauth, {}},
        {kLogonDisconnected, Event::card_in, kMine, kLogonDisconnected, {}},
        // card_out
        {kLogonIdle, Event::card_out, kOther, kLogonIdle, {"status_update(1)"}},
        {kLogonLocked, Event::card_out, kMine, kLogonLocked, {"status_update(1)"}},
        {kLogonLocked, Event::card_out, "reader a", kLogonLocked, {"status_update(1)"}},
        {kLogonLocked, Event::card_out, kOther, kLogonLocked, {}},
        {kLogonLocked, Event::card_out, kOther, kLogonLocked, {"status_update(1)"}, ""},
        {kLogonDisabled, Event::card_out, kOther, kLogonDisabled, {}},
        {kLogonDisabled, Event::card_out, kMine, kLogonLocking, {"lock_request"}},
        {kLogonLoggedOn, Event::card_out, kMine, kLogonLocking, {"lock_request"}},
        {kLogonLoggedOn, Event::card_out, "READER A", kLogonLocking, {"lock_request"}},
        {kLogonLoggedOn, Event::card_out, kOther, kLogonLoggedOn, {}},
        {kLogonDisconnected, Event::card_out, kMine, kLogonDisconnected, {}},
        {kLogonWaitDestroy, Event::card_out, kMine, kLogonWaitDestroy, {}},
        {kLogonCardMonDisabled, Event::card_out, kMine, kLogonCardMonDisabled, {}},
        {kLogonDisableWaitCardOut, Event::card_out, kMine, kLogonDisableWaitNewCard, {}},
        {kLogonDisableWaitCardOut, Event::card_out, kOther, kLogonDisableWaitCardOut, {}},
        {kLogonEnableWaitCardOut, Event::card_out, kMine, kLogonEnableWaitReturnCard, {}},
        {kLogonEnableWaitReauth, Event::card_out, kMine, kLogonLocking, {"lock_request"}},
        {kLogonEnableWaitReauth, Event::card_out, kOther, kLogonEnableWaitReauth, {}},
        {kLogonLocking, Event::card_out, kMine, kLogonLocking, {}},
        {kLogonDestroyed, Event::card_out, kMine, kLogonDestroyed, {}},
        {kLogonLoggingOn, Event::card_out, kMine, kLogonLoggingOn, {}},
        {kLogonDisableWaitNewCard, Event::card_out, kMine, kLogonDisableWaitNewCard, {}},
        {kLogonEnableWaitReturnCard, Event::card_out, kMine, kLogonEnableWaitReturnCard, {}},
        // reader_out of the logon device is first a card removal; the last
        // reader leaving reports 0.
        {kLogonLoggedOn, Event::reader_out, kMine, kLogonLocking, {"lock_request", "status_update(0)"}},
        {kLogonLoggedOn, Event::reader_out, kOther, kLogonLoggedOn, {"status_update(0)"}},
        {kLogonIdle, Event::reader_out, kOther, kLogonIdle, {"status_update(0)"}},
    };
    for (const EventRow& row : rows) {
        SCOPED_TRACE(std::string(StateName(row.state)) + " " + event_name(row.event) + " " + row.reader + " (device '" +
                     row.device + "')");
        restart();
        provider_->enter_state(row.state, row.device);
        std::uint32_t rc = 0;
        switch (row.event) {
        case Event::card_in: rc = provider_->card_in(row.reader); break;
        case Event::card_out: rc = provider_->card_out(row.reader); break;
        case Event::reader_out: rc = provider_->reader_out(row.reader); break;
        }
        EXPECT_EQ(rc, 0u);
        EXPECT_STREQ(StateName(state()), StateName(row.next));
        EXPECT_EQ(manager_->take(), row.calls);
    }
}

TEST_F(LogonProviderTest, ReaderArrivalsAndDeparturesCountReaders) {
    std::int32_t status = -1;
    // One reader from the card server; a second one changes nothing.
    EXPECT_EQ(provider_->reader_in("R2"), 0u);
    EXPECT_EQ(manager_->take(), Calls{});
    EXPECT_EQ(provider_->reader_out("R2"), 0u);
    EXPECT_EQ(provider_->reader_out("R1"), 0u);
    EXPECT_EQ(manager_->take(), Calls{"status_update(0)"});
    ASSERT_EQ(provider_->get_status(status), 0u);
    EXPECT_EQ(status, 0);
    // The first reader to arrive reports 1.
    EXPECT_EQ(provider_->reader_in("R1"), 0u);
    EXPECT_EQ(manager_->take(), Calls{"status_update(1)"});
    ASSERT_EQ(provider_->get_status(status), 0u);
    EXPECT_EQ(status, 1);
}

TEST_F(LogonProviderTest, StatusNeedsACardServerAndReportsPendingReads) {
    Ref<CLogon2> bare;
    ASSERT_EQ(CLogon2::create(std::make_shared<FakeClock>(), bare.put()), 0u);
    std::int32_t status = -1;
    EXPECT_EQ(bare->get_status(status), E_CARD_ERROR);
    EXPECT_STREQ(VeskGetErrorDesc(), "Smart card error Must set card server first");
    EXPECT_EQ(bare->detach(1), 0u);

    // Two insertions: both pending until the background pass reads them.
    EXPECT_EQ(provider_->card_in(kMine), 0u);
    EXPECT_EQ(provider_->card_in(kOther), 0u);
    ASSERT_EQ(provider_->get_status(status), 0u);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(manager_->take(), (Calls{"status_update(2)", "status_update(2)"}));
    clock_->run_passes(1);
    ASSERT_EQ(provider_->get_status(status), 0u);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(manager_->take(), Calls{"status_update(1)"});
}

struct OperationRow {
    std::uint32_t state;
    const char* operation;
    std::uint32_t code;
    std::uint32_t next;
    Calls calls;
};

TEST_F(LogonProviderTest, OperationTable) {
    const OperationRow rows[] = {
        {kLogonLoggedOn, "logon", E_INTERNAL, kLogonLoggedOn, {}}, // no session credential behind it
        {kLogonIdle, "logon", E_INTERNAL, kLogonIdle, {}}, // no logon device selected
        {kLogonLocked, "logon", E_STATE_ERROR, kLogonLocked, {}},
        {kLogonDisconnected, "logon", E_STATE_ERROR, kLogonDisconnected, {}},
        {kLogonIdle, "lock", 0, kLogonIdle, {}},
        {kLogonDisconnected, "lock", 0, kLogonDisconnected, {}},
        {kLogonDestroyed, "lock", 0, kLogonDestroyed, {}},
        {kLogonLoggingOn, "lock", 0, kLogonLoggingOn, {}},
        {kLogonLocked, "lock", 0, kLogonLocked, {}},
        {kLogonLoggedOn, "unlock", 0, kLogonLoggedOn, {}},
        {kLogonLocked, "unlock", E_INTERNAL, kLogonLocked, {}}, // no logon device selected
        {kLogonDisconnected, "unlock", E_INTERNAL, kLogonDisconnected, {}},
        {kLogonIdle, "unlock", E_STATE_ERROR, kLogonIdle, {}},
        {kLogonLocking, "unlock", E_STATE_ERROR, kLogonLocking, {}},
        // No logon context to find the card of: locked.
        {kLogonDisconnected, "reconnect", E_INTERNAL, kLogonLocking, {"lock_request"}},
        {kLogonLoggedOn, "reconnect", E_STATE_ERROR, kLogonLoggedOn, {}},
        {kLogonIdle, "disconnect", 0, kLogonIdle, {}},
        {kLogonLoggedOn, "disconnect", 0, kLogonDisconnected, {}},
        {kLogonLocked, "disconnect", 0, kLogonDisconnected, {}},
        {kLogonWaitDestroy, "disconnect", 0, kLogonDisconnected, {}},
        {kLogonLocking, "disconnect", 0, kLogonDisconnected, {}},
        {kLogonDestroyed, "disconnect", 0, kLogonDisconnected, {}},
        {kLogonEnableWaitReauth, "disconnect", 0, kLogonDisconnected, {}},
        {kLogonDisabled, "disable", E_ACCESS_DENIED, kLogonDisabled, {}},
        {kLogonLoggedOn, "disable", 0, kLogonDisableWaitCardOut, {}},
        {kLogonLocked, "disable", E_ACCESS_DENIED, kLogonLocked, {}},
        {kLogonLoggedOn, "disable_card_mon", 0, kLogonCardMonDisabled, {}},
        {kLogonIdle, "disable_card_mon", E_ACCESS_DENIED, kLogonIdle, {}},
        {kLogonDisabled, "enable", 0, kLogonEnableWaitCardOut, {}},
        {kLogonDisableWaitNewCard, "enable", 0, kLogonEnableWaitReturnCard, {}},
        // The challenge fails (no card keys): LOCKING without a request; the
        // background thread sends it.
        {kLogonDisableWaitCardOut, "enable", 0, kLogonLocking, {}},
        {kLogonLoggedOn, "enable", E_ACCESS_DENIED, kLogonLoggedOn, {}},
        // No card to open: locked.
        {kLogonEnableWaitReauth, "reauth-pin", E_INTERNAL, kLogonLocking, {"lock_request"}},
        {kLogonLoggedOn, "reauth-pin", E_ACCESS_DENIED, kLogonLocking, {"lock_request"}},
        {kLogonLoggedOn, "check_password_change", E_INTERNAL, kLogonLoggedOn, {}},
        {kLogonLocked, "check_password_change", E_ACCESS_DENIED, kLogonLocked, {}},
        {kLogonIdle, "get_current_cred", E_ACCESS_DENIED, kLogonIdle, {}},
        {kLogonLocked, "get_user_context", E_ACCESS_DENIED, kLogonLocked, {}},
        {kLogonLocked, "select_logon_identity", E_STATE_ERROR, kLogonLocked, {}},
        {kLogonLoggedOn, "select_logon_identity", 0, kLogonLoggedOn, {}}, // no '@': not a UPN
        {kLogonIdle, "select_logon_device", E_NOT_IMPLEMENTED, kLogonIdle, {}},
        {kLogonIdle, "is_pin_needed", E_INTERNAL, kLogonIdle, {}},
        {kLogonIdle, "pin_remain", E_INTERNAL, kLogonIdle, {}},
        {kLogonIdle, "get_logon_device", E_INTERNAL, kLogonIdle, {}},
    };
    for (const OperationRow& row : rows) {
        SCOPED_TRACE(std::string(StateName(row.state)) + " " + row.operation);
        restart();
        provider_->enter_state(row.state, kMine);
        const std::string op = row.operation;
        std::uint32_t rc = 0;
        if (op == "logon") {
            Ref<ISecCredentials> out;
            rc = provider_->logon(string_value("1234").get(), out.put());
        } else if (op == "lock") {
            rc = provider_->lock();
        } else if (op == "unlock") {
            rc = provider_->unlock(string_value("1234").get());
        } else if (op == "reconnect") {
            rc = provider_->reconnect();
        } else if (op == "disconnect") {
            rc = provider_->disconnect();
        } else if (op == "disable") {
            rc = provider_->disable();
        } else if (op == "disable_card_mon") {
            rc = provider_->disable_card_mon();
        } else if (op == "enable") {
            rc = provider_->enable();
        } else if (op == "reauth-pin") {
            rc = provider_->reauth(string_value("1234").get());
        } else if (op == "check_password_change") {
            rc = provider_->check_password_change();
        } else if (op == "get_current_cred") {
            Ref<ISecCredentials> out;
            rc = provider_->get_current_cred(out.put());
        } else if (op == "get_user_context") {
            SessionUserContext context;
            rc = provider_->get_user_context(&context);
        } else if (op == "select_logon_identity") {
            rc = provider_->select_logon_identity("alice");
        } else if (op == "select_logon_device") {
            rc = provider_->select_logon_device(kMine);
        } else if (op == "is_pin_needed") {
            std::int32_t needed = 0;
            rc = provider_->is_pin_needed(needed);
        } else if (op == "pin_remain") {
            std::uint16_t remain = 0;
            rc = provider_->pin_remain(1, remain);
        } else if (op == "get_logon_device") {
            LibString name;
            Ref<IBase> device;
            rc = provider_->get_logon_device(name.put(), device.put());
        } else {
            FAIL() << "no such operation in the table";
        }
        EXPECT_EQ(rc, row.code) << VeskGetErrorDesc();
        EXPECT_STREQ(StateName(state()), StateName(row.next));
        EXPECT_EQ(manager_->take(), row.calls);
    }
}

// Operations that give the same result in every state.
TEST_F(LogonProviderTest, OperationsOfEveryState) {
    for (std::uint32_t s : kAllStates) {
        SCOPED_TRACE(StateName(s));
        restart();
        provider_->enter_state(s, kMine);
        EXPECT_EQ(provider_->lock_request(), 0u);
        EXPECT_EQ(state(), kLogonLocking);
        EXPECT_EQ(manager_->take(), Calls{"lock_request"});

        provider_->enter_state(s, kMine);
        EXPECT_EQ(provider_->reauth(nullptr), 0u);
        EXPECT_EQ(state(), kLogonLocking);
        EXPECT_EQ(manager_->take(), Calls{"lock_request"});

        // An empty value is no PIN either; the manager's answer is returned.
        provider_->enter_state(s, kMine);
        Ref<ISComAny> empty;
        ASSERT_EQ(sComCreateAny(empty.put()), 0u);
        manager_->lock_request_result = E_INTERNAL;
        EXPECT_EQ(provider_->reauth(empty.get()), E_INTERNAL);
        manager_->lock_request_result = 0;
        EXPECT_EQ(state(), kLogonLocking);
        EXPECT_EQ(manager_->take(), Calls{"lock_request"});

        provider_->enter_state(s, kMine);
        EXPECT_EQ(provider_->logoff(), 0u);
        EXPECT_EQ(state(), kLogonIdle);

        provider_->enter_state(s, kMine);
        EXPECT_EQ(provider_->set_logon_manager(manager_.get()), 0u);
        EXPECT_EQ(state(), kLogonIdle);
        EXPECT_EQ(manager_->take(), Calls{});
    }
    EXPECT_STREQ(StateName(9), "UNKNOWN_STATE");
    EXPECT_STREQ(StateName(0), "UNKNOWN_STATE");
}

// After a card removal the request goes out once; the first pass in LOCKING
// only arms the repetition, every later pass repeats it until `lock` comes.
TEST_F(LogonProviderTest, LockingRepeatsTheRequestFromTheSecondPass) {
    provider_->enter_state(kLogonLoggedOn, kMine);
    EXPECT_EQ(provider_->card_out(kMine), 0u);
    EXPECT_EQ(manager_->take(), Calls{"lock_request"});
    clock_->run_passes(1);
    EXPECT_EQ(manager_->take(), Calls{});
    clock_->run_passes(1);
    EXPECT_EQ(manager_->take(), Calls{"lock_request"});
    // A failing request is only traced, and repeated.
    manager_->lock_request_result = E_INTERNAL;
    clock_->run_passes(2);
    EXPECT_EQ(manager_->take(), (Calls{"lock_request", "lock_request"}));
    EXPECT_EQ(state(), kLogonLocking);
    EXPECT_EQ(provider_->lock(), 0u);
    EXPECT_EQ(state(), kLogonLocked);
    clock_->run_passes(3);
    EXPECT_EQ(manager_->take(), Calls{});
}

// disable, card out, no card: LOCKING once the 20 s are over, counted from
// the first pass that saw the wait.
TEST_F(LogonProviderTest, NoNewCardWithinTwentySecondsLocks) {
    provider_->enter_state(kLogonLoggedOn, kMine);
    ASSERT_EQ(provider_->disable(), 0u);
    clock_->run_passes(1); // DISABLE_WAIT_CARD_OUT clears the deadline
    ASSERT_EQ(provider_->card_out(kMine), 0u);
    EXPECT_EQ(state(), kLogonDisableWaitNewCard);
    clock_->run_passes(1); // the deadline starts
    clock_->advance(20);
    clock_->run_passes(3);
    EXPECT_EQ(state(), kLogonDisableWaitNewCard);
    EXPECT_EQ(manager_->take(), Calls{});
    clock_->advance(1);
    clock_->run_passes(1);
    EXPECT_EQ(state(), kLogonLocking);
    EXPECT_EQ(manager_->take(), Calls{"lock_request"});
}

// disable, card out, card in, enable, card out, no card: the running
// deadline carries into ENABLE_WAIT_RETURN_CARD only through `enable`; the
// ENABLE_WAIT_CARD_OUT pass clears it.
TEST_F(LogonProviderTest, OriginalCardNotBackWithinTwentySecondsLocks) {
    provider_->enter_state(kLogonLoggedOn, kMine);
    ASSERT_EQ(provider_->disable(), 0u);
    ASSERT_EQ(provider_->card_out(kMine), 0u);
    clock_->run_passes(1); // deadline now + 20
    ASSERT_EQ(provider_->card_in(kMine), 0u);
    EXPECT_EQ(state(), kLogonDisabled);
    ASSERT_EQ(provider_->enable(), 0u);
    EXPECT_EQ(state(), kLogonEnableWaitCardOut);
    clock_->advance(30);
    clock_->run_passes(1); // clears the deadline
    ASSERT_EQ(provider_->card_out(kMine), 0u);
    EXPECT_EQ(state(), kLogonEnableWaitReturnCard);
    clock_->run_passes(1); // a new deadline
    clock_->advance(20);
    clock_->run_passes(1);
    EXPECT_EQ(state(), kLogonEnableWaitReturnCard);
    clock_->advance(1);
    clock_->run_passes(1);
    EXPECT_EQ(state(), kLogonLocking);
    EXPECT_EQ(manager_->take(), Calls{"lock_request"});
}

// A card that comes in time: DISABLED, and the timeout never fires.
TEST_F(LogonProviderTest, NewCardInTimeStopsTheWait) {
    provider_->enter_state(kLogonLoggedOn, kMine);
    ASSERT_EQ(provider_->disable(), 0u);
    ASSERT_EQ(provider_->card_out(kMine), 0u);
    clock_->run_passes(1);
    clock_->advance(10);
    ASSERT_EQ(provider_->card_in(kOther), 0u);
    clock_->advance(60);
    clock_->run_passes(2);
    EXPECT_EQ(state(), kLogonDisabled);
    EXPECT_EQ(manager_->take(), Calls{});
}

// The periodic check in LOGGEDON: due at the deadline, and a failed
// challenge (no card keys here) locks.
TEST_F(LogonProviderTest, ReauthTimeDrivesTheBackgroundCheck) {
    provider_->enter_state(kLogonLoggedOn, kMine);
    EXPECT_EQ(provider_->set_reauth_time(0), 0u);
    clock_->advance(3600);
    clock_->run_passes(2);
    EXPECT_EQ(state(), kLogonLoggedOn);

    // 500 ms counts as one second.
    EXPECT_EQ(provider_->set_reauth_time(500), 0u);
    clock_->run_passes(1);
    EXPECT_EQ(state(), kLogonLoggedOn);
    clock_->advance(1);
    clock_->run_passes(1);
    EXPECT_EQ(state(), kLogonLocking);
    EXPECT_EQ(manager_->take(), Calls{"lock_request"});

    // 2500 ms: two seconds.
    provider_->enter_state(kLogonLoggedOn, kMine);
    EXPECT_EQ(provider_->set_reauth_time(2500), 0u);
    clock_->advance(1);
    clock_->run_passes(1);
    EXPECT_EQ(state(), kLogonLoggedOn);
    clock_->advance(1);
    clock_->run_passes(1);
    EXPECT_EQ(state(), kLogonLocking);

    // A failing lock request after a failed check ends the provider; the
    // shutdown still lets go of the card server (the fixture checks).
    provider_->enter_state(kLogonLoggedOn, kMine);
    manager_->lock_request_result = E_INTERNAL;
    clock_->advance(5);
    clock_->run_passes(1);
    EXPECT_EQ(state(), kLogonDestroyed);
}

// A failed check while DISABLE_WAIT_CARD_OUT waits for the card to leave.
TEST_F(LogonProviderTest, FailedCheckWhileWaitingForTheCardToLeave) {
    provider_->enter_state(kLogonLoggedOn, kMine);
    ASSERT_EQ(provider_->set_reauth_time(1000), 0u);
    ASSERT_EQ(provider_->disable(), 0u);
    clock_->advance(1);
    clock_->run_passes(1);
    EXPECT_EQ(state(), kLogonDisableWaitNewCard);
    EXPECT_EQ(manager_->take(), Calls{});
}

// The provider lock is free during the pause: events and operations do not
// wait for the background thread.
TEST_F(LogonProviderTest, LockIsFreeDuringThePause) {
    clock_->wait_parked();
    std::int32_t status = -1;
    EXPECT_EQ(provider_->get_status(status), 0u);
    EXPECT_EQ(provider_->card_in(kMine), 0u);
    EXPECT_EQ(provider_->lock(), 0u);
    EXPECT_FALSE(provider_->lock_held_by_caller());
}

TEST_F(LogonProviderTest, ShutdownOnceAndOnlyWithTheFlag) {
    provider_->enter_state(kLogonLoggedOn, kMine);
    EXPECT_EQ(provider_->detach(0), 0u);
    EXPECT_EQ(state(), kLogonLoggedOn);
    EXPECT_TRUE(server_->connected());
    EXPECT_EQ(provider_->detach(1), 0u);
    EXPECT_EQ(state(), kLogonDestroyed);
    EXPECT_FALSE(server_->connected());
    EXPECT_EQ(provider_->detach(1), 0u);
    EXPECT_EQ(state(), kLogonDestroyed);
    // The logon manager is gone: nothing reaches it any more.
    EXPECT_EQ(provider_->lock_request(), 0u);
    EXPECT_EQ(manager_->take(), Calls{});
}

TEST_F(LogonProviderTest, SetCardServerWantsACardServer) {
    Ref<ISComAny> notaserver;
    ASSERT_EQ(sComCreateAny(notaserver.put()), 0u);
    EXPECT_EQ(provider_->set_card_server(notaserver.get()), E_DATA_ERROR);
    EXPECT_EQ(provider_->set_card_server(nullptr), E_DATA_ERROR);
}

TEST_F(LogonProviderTest, LogonCredsListIsEmptyWithoutCards) {
    IBase* it = nullptr;
    LibString name;
    std::int32_t type = 0;
    Ref<ISecCredentials> cred;
    EXPECT_EQ(provider_->list_logon_creds(&it, name.put(), type, cred.put()), kIteratorEnd);
    EXPECT_EQ(it, nullptr);
}

// The logon context's PIN goes with the card and at logoff; the references
// that get_user_context adds go at the next logoff, or with the provider.
TEST_F(LogonProviderTest, ContextPinAndUserContextReferencesDoNotOutliveTheirUse) {
    auto* context = new CContext2;
    context->identifier = "user-1";
    context->SetPin("1234");
    provider_->attach_context(context);
    EXPECT_EQ(context->references(), 2);
    provider_->enter_state(kLogonLoggedOn, kMine);
    for (int i = 0; i < 2; ++i) {
        SessionUserContext out;
        ASSERT_EQ(provider_->get_user_context(&out), 0u) << VeskGetErrorDesc();
        EXPECT_STREQ(out.id, "user-1");
        VeskStringFree(out.id);
    }
    EXPECT_EQ(context->references(), 4);
    // The fields the context answers, and a new PIN for it.
    context->cache_status = 1;
    context->logon_server = "CN=alice,O=Qorvel";
    std::int32_t cached = 0;
    ASSERT_EQ(provider_->get_cache_status(cached), 0u);
    EXPECT_EQ(cached, 1);
    LibString server;
    ASSERT_EQ(provider_->get_logon_server(server.put()), 0u);
    EXPECT_STREQ(server.c_str(), "CN=alice,O=Qorvel");
    ASSERT_EQ(provider_->update_auth(string_value("5678").get()), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(context->pin.data()), context->pin.size()), "5678");
    Ref<ISComAny> empty;
    ASSERT_EQ(sComCreateAny(empty.put()), 0u);
    EXPECT_EQ(provider_->update_auth(empty.get()), E_NO_PIN);
    EXPECT_EQ(provider_->update_auth(nullptr), E_NO_PIN);
    // The card leaves: LOCKING, and the kept PIN is wiped.
    ASSERT_EQ(provider_->card_out(kMine), 0u);
    EXPECT_TRUE(context->pin.empty());
    context->SetPin("1234");
    ASSERT_EQ(provider_->logoff(), 0u);
    EXPECT_TRUE(context->pin.empty());
    EXPECT_EQ(context->references(), 1);

    // The provider's end drops what get_user_context added.
    provider_->attach_context(context);
    provider_->enter_state(kLogonWaitDestroy, kMine);
    SessionUserContext out;
    ASSERT_EQ(provider_->get_user_context(&out), 0u);
    VeskStringFree(out.id);
    EXPECT_EQ(context->references(), 3);
    EXPECT_EQ(provider_->detach(1), 0u);
    provider_.reset();
    EXPECT_EQ(context->references(), 1);
    context->Release();
}

// "logon2" is the library's provider once it is loaded.
TEST(LogonProviderFactory, Logon2IsTheCardLogonProvider) {
    vesk::testing::TempRoot root;
    Ref<ISecLogonProvider> p;
    ASSERT_EQ(VeskCreateLogonProvider("logon2", p.put()), 0u) << VeskGetErrorDesc();
    Ref<ICardCallback> sink = p.query<ICardCallback>();
    ASSERT_TRUE(sink);
    Ref<ISecLogonProvider> back = sink.query<ISecLogonProvider>();
    EXPECT_EQ(back.get(), p.get());
    EXPECT_EQ(p->detach(1), 0u);
}

} // namespace
} // namespace vesk::logon_test
