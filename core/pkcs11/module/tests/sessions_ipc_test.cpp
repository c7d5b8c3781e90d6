// Sessions on the card tokens of the simulator's MyEID with the standard
// PKCS#15 card behind the real card manager: handles, counts, information,
// closing, searches, operations without a control, and what card and reader
// removal do to them.
#include <algorithm>
#include <atomic>
#include <thread>

#include "core/pkcs11/module/tests/p11_calls.h"
#include "core/pkcs11/module/tests/slot_fixture.h"

namespace vesk::pkcs11_test {
namespace {

using fake_cards::kMyEidPin1;

// The slots of the two PINs of the first reader, which is the only one these tests add.
constexpr CK_SLOT_ID kPin1 = 0, kPin2 = 1;

// Each test puts its own card in the fake reader and talks to the module through f_. P11 covers
// the calls that should succeed; calls expected to fail go to f_ directly, so that their return
// code can be compared.
class Pkcs11SessionsTest : public Pkcs11SlotFixture {
protected:
    // The card is inserted before start(), so it is already there when the module first looks at
    // the reader. The returned reader is what the tests use to take the card out and put it back.
    FakeReader* start_myeid() {
        FakeReader* m = reader("M", kReaderPcsc, CardKind::detected);
        EXPECT_EQ(m->insert(fake_cards::myeid_pkcs15_card()), 0u);
        start();
        return m;
    }
    P11 p11() { return P11{f_}; }
    // Writes *out even when the call fails, so a caller that passes the same struct again sees no
    // state left from an earlier session.
    CK_RV info(CK_SESSION_HANDLE s, CK_SESSION_INFO* out = nullptr) {
        CK_SESSION_INFO i{};
        const CK_RV rv = f_->C_GetSessionInfo(s, &i);
        if (out) *out = i;
        return rv;
    }
};

TEST_F(Pkcs11SessionsTest, HandlesCountFromOneAndAreNeverGivenTwice) {
    start_myeid();
    EXPECT_EQ(p11().open(kPin1), 1u);
    EXPECT_EQ(p11().open(kPin2), 2u);
    EXPECT_EQ(f_->C_CloseSession(1), CKR_OK);
    // Handle 1 is free again at this point, yet the next session gets 3: the counter runs on
    // across both tokens and does not fill gaps.
    EXPECT_EQ(p11().open(kPin1), 3u);
    struct Case {
        const char* what;
        CK_SESSION_HANDLE handle;
    } cases[] = {{"a closed session", 1}, {"handle 0", 0}, {"a handle never given", 99}};
    for (const Case& c : cases) {
        EXPECT_EQ(f_->C_CloseSession(c.handle), CKR_SESSION_HANDLE_INVALID) << c.what;
        EXPECT_EQ(info(c.handle), CKR_SESSION_HANDLE_INVALID) << c.what;
    }
    // Session 2 is still open, so the null pointer is the only thing wrong with this call.
    EXPECT_EQ(f_->C_GetSessionInfo(2, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Pkcs11SessionsTest, SessionInformationShowsTheGivenFlagsAndTheTokensLogin) {
    start_myeid();
    CK_SESSION_HANDLE h = 0;
    // Flags of 0 lack CKF_SERIAL_SESSION, which PKCS#11 requires of every C_OpenSession.
    EXPECT_EQ(f_->C_OpenSession(kPin1, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(p11().token_info(kPin1).ulSessionCount, 0u) << "a refused session is not counted";
    CK_SESSION_HANDLE ro = p11().open(kPin1), rw = p11().open(kPin1, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    struct Want {
        CK_SESSION_HANDLE session;
        CK_FLAGS flags;
        CK_STATE before, after;
    } want[] = {
        {ro, CKF_SERIAL_SESSION, CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS},
        {rw, CKF_SERIAL_SESSION | CKF_RW_SESSION, CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS},
    };
    CK_SESSION_INFO i{};
    for (const Want& w : want) {
        ASSERT_EQ(info(w.session, &i), CKR_OK);
        EXPECT_EQ(i.slotID, kPin1);
        EXPECT_EQ(i.flags, w.flags);
        EXPECT_EQ(i.state, w.before);
    }
    // A log-in in one session is the token's, for every session.
    ASSERT_EQ(p11().login(ro, kMyEidPin1), CKR_OK);
    // The log-in was made through ro alone, yet rw must move from CKS_RW_PUBLIC_SESSION to
    // CKS_RW_USER_FUNCTIONS as well.
    for (const Want& w : want) {
        ASSERT_EQ(info(w.session, &i), CKR_OK);
        EXPECT_EQ(i.state, w.after);
    }
    const CK_TOKEN_INFO t = p11().token_info(kPin1);
    EXPECT_EQ(t.ulSessionCount, 2u);
    EXPECT_EQ(t.ulRwSessionCount, 1u);
    // Closing the last session logs out.
    EXPECT_EQ(f_->C_CloseAllSessions(kPin1), CKR_OK);
    // A log-in kept past the last close would show here as CKS_RO_USER_FUNCTIONS, since this
    // session never logs in itself.
    CK_SESSION_HANDLE again = p11().open(kPin1);
    ASSERT_EQ(info(again, &i), CKR_OK);
    EXPECT_EQ(i.state, CKS_RO_PUBLIC_SESSION);
}

TEST_F(Pkcs11SessionsTest, TheHundredAndFirstSessionOfATokenIsRefused) {
    start_myeid();
    // Odd rounds open read/write sessions, so the limit is reached with 50 of each kind: both
    // count towards the same hundred.
    for (int i = 0; i < 100; ++i) {
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(f_->C_OpenSession(kPin1, CKF_SERIAL_SESSION | (i % 2 ? CKF_RW_SESSION : 0), nullptr, nullptr, &h),
                  CKR_OK)
            << i;
    }
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f_->C_OpenSession(kPin1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_COUNT);
    EXPECT_EQ(p11().token_info(kPin1).ulSessionCount, 100u);
    // The hundred sessions above took handles 1 to 100. Getting 101 here also shows that the
    // refused open used up no handle.
    EXPECT_EQ(p11().open(kPin2), 101u) << "the other PIN's token counts its own";
    // Handle 1 belongs to the first session of kPin1, so closing it brings that token down to 99
    // and makes room for exactly one more.
    ASSERT_EQ(f_->C_CloseSession(1), CKR_OK);
    EXPECT_EQ(f_->C_OpenSession(kPin1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
}

TEST_F(Pkcs11SessionsTest, RemovingTheCardClosesTheSessionsAndLogsOutAndReinsertingRefreshesTheToken) {
    FakeReader* m = start_myeid();
    CK_SESSION_HANDLE a = p11().open(kPin1), b = p11().open(kPin1);
    ASSERT_EQ(p11().login(a, kMyEidPin1), CKR_OK);
    const std::string serial = field(p11().token_info(kPin1).serialNumber, 16);
    // Searched after the log-in, so the private key's handle is among those checked once the card
    // is gone.
    const auto old_objects = p11().find(a);
    ASSERT_FALSE(old_objects.empty());
    ASSERT_EQ(m->remove_card(), 0u);
    // Nothing waits between the removal and these calls: the first call on each session must
    // already find it closed. Even C_CloseSession is refused, as there is nothing left to close.
    for (CK_SESSION_HANDLE s : {a, b}) {
        EXPECT_EQ(info(s), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(f_->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
    }
    CK_TOKEN_INFO t{};
    EXPECT_EQ(f_->C_GetTokenInfo(kPin1, &t), CKR_TOKEN_NOT_PRESENT);
    // The card comes back with a number that cannot be read this time.
    m->script().card_number_failures = 1;
    // The failure is scripted before the insertion, so that it is in place when the new card's
    // number is read.
    ASSERT_EQ(m->insert(fake_cards::myeid_pkcs15_card()), 0u);
    t = p11().token_info(kPin1);
    EXPECT_EQ(field(t.serialNumber, 16), "unknown") << "was " << serial;
    EXPECT_EQ(t.ulSessionCount, 0u);
    EXPECT_EQ(t.flags & CKF_LOGIN_REQUIRED, CKF_LOGIN_REQUIRED);
    CK_SESSION_HANDLE c = p11().open(kPin1);
    CK_SESSION_INFO i{};
    ASSERT_EQ(info(c, &i), CKR_OK);
    EXPECT_EQ(i.state, CKS_RO_PUBLIC_SESSION) << "the log-in went with the card";
    EXPECT_TRUE(p11().find_class(c, CKO_PRIVATE_KEY).empty());
    // Exactly one certificate: objects left over from the first insertion would make it two.
    EXPECT_EQ(p11().find_class(c, CKO_CERTIFICATE).size(), 1u) << "the objects come back, once";
    // The objects of the removed card went with it; their handles are not given again.
    const CK_OBJECT_HANDLE newest = *std::max_element(old_objects.begin(), old_objects.end());
    for (CK_OBJECT_HANDLE o : old_objects) {
        CK_RV rv = CKR_OK;
        (void)p11().attr(c, o, CKA_CLASS, &rv);
        EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << o;
    }
    // Every new handle lies above the highest old one, so a stale handle held by an application
    // cannot come to mean another object.
    for (CK_OBJECT_HANDLE o : p11().find(c)) EXPECT_GT(o, newest);
}

TEST_F(Pkcs11SessionsTest, ASessionOfAReaderThatWentIsRemovedByCloseSession) {
    FakeReader* m = start_myeid();
    CK_SESSION_HANDLE s = p11().open(kPin1);
    // Here the reader itself goes, not just its card. The session then outlives its token: a
    // search answers CKR_TOKEN_NOT_PRESENT instead of CKR_SESSION_HANDLE_INVALID, and the handle
    // stays valid until C_CloseSession drops it.
    ASSERT_EQ(driver().remove(m), 0u);
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_TOKEN_NOT_PRESENT) << "the slot is an empty one now";
    EXPECT_EQ(f_->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(f_->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID) << "the session is gone, not kept for good";
}

TEST_F(Pkcs11SessionsTest, SearchesHandOutTheirMatchesInTurns) {
    start_myeid();
    CK_SESSION_HANDLE s = p11().open(kPin1);
    ASSERT_EQ(p11().login(s, kMyEidPin1), CKR_OK);
    CK_OBJECT_HANDLE h[4];
    CK_ULONG n = 9;
    EXPECT_EQ(f_->C_FindObjects(s, h, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OPERATION_NOT_INITIALIZED);
    // No template at all matches every object: certificate, public and private key.
    ASSERT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    std::vector<CK_ULONG> turns;
    // Three matches fetched two at a time give turns of 2, 1 and 0. The bound of ten turns keeps a
    // search that never runs dry from hanging the test.
    do {
        ASSERT_EQ(f_->C_FindObjects(s, h, 2, &n), CKR_OK);
        turns.push_back(n);
    } while (n != 0 && turns.size() < 10);
    EXPECT_EQ(turns, (std::vector<CK_ULONG>{2, 1, 0}));
    // A new search restarts the old one.
    CK_OBJECT_CLASS c = CKO_CERTIFICATE;
    CK_ATTRIBUTE cert{CKA_CLASS, &c, sizeof c};
    // The search before this one was never ended with C_FindObjectsFinal. C_FindObjectsInit must
    // accept that and drop the old search, rather than answer CKR_OPERATION_ACTIVE.
    ASSERT_EQ(f_->C_FindObjectsInit(s, &cert, 1), CKR_OK);
    ASSERT_EQ(f_->C_FindObjects(s, h, 4, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(f_->C_FindObjects(s, h, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    // A null template is fine with a count of 0, as above, but not with a count that promises an
    // entry.
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(Pkcs11SessionsTest, StepsWithoutAStartedOperationAreNotInitialized) {
    start_myeid();
    CK_SESSION_HANDLE s = p11().open(kPin1);
    CK_BYTE data[16] = {}, out[256];
    CK_ULONG len = sizeof out;
    // The calls run while the array is being initialized, in the order written; the loop below
    // only compares the codes they returned.
    struct Case {
        const char* what;
        CK_RV rv;
    } cases[] = {
        {"C_Sign", f_->C_Sign(s, data, sizeof data, out, &len)},
        {"C_SignUpdate", f_->C_SignUpdate(s, data, sizeof data)},
        {"C_Decrypt", f_->C_Decrypt(s, data, sizeof data, out, &len)},
        {"C_DigestFinal", f_->C_DigestFinal(s, out, &len)},
        {"C_Verify", f_->C_Verify(s, data, sizeof data, out, 16)},
        {"C_VerifyFinal", f_->C_VerifyFinal(s, out, 16)},
        {"C_GetOperationState", f_->C_GetOperationState(s, out, &len)},
        {"C_DigestKey", f_->C_DigestKey(s, 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rv, CKR_OPERATION_NOT_INITIALIZED) << c.what;
    // A mechanism the token does not offer starts nothing.
    CK_MECHANISM m{CKM_DSA, nullptr, 0};
    // The refused C_SignInit must leave the session as it was, which the C_Sign after it confirms.
    EXPECT_EQ(f_->C_SignInit(s, &m, 1), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f_->C_Sign(s, data, sizeof data, out, &len), CKR_OPERATION_NOT_INITIALIZED) << "no operation started";
}

TEST_F(Pkcs11SessionsTest, ObjectsOfACardThatGoesAreReadUntilTheyGoAndNeverAfter) {
    FakeReader* m = start_myeid();
    // Each round opens a session and searches anew, because removing the card ends the sessions
    // and object handles of the round before.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        CK_SESSION_HANDLE s = p11().open(kPin1);
        ASSERT_EQ(p11().login(s, kMyEidPin1), CKR_OK);
        const auto objects = p11().find(s);
        ASSERT_FALSE(objects.empty());
        // A reader of the objects on another thread while the card goes:
        // each read either answers or finds the object gone.
        std::atomic<bool> stop{false};
        // Atomic because the reader thread counts while this thread polls answered.
        std::atomic<int> answered{0}, gone{0}, other{0};
        std::thread readers([&] {
            while (!stop) {
                for (CK_OBJECT_HANDLE o : objects) {
                    CK_OBJECT_CLASS c = 0;
                    CK_ATTRIBUTE a{CKA_CLASS, &c, sizeof c};
                    const CK_RV rv = f_->C_GetAttributeValue(s, o, &a, 1);
                    // Only success and the two "gone" codes are acceptable during a removal; any
                    // other code lands in other and fails the test.
                    if (rv == CKR_OK) ++answered;
                    else if (rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_SESSION_HANDLE_INVALID) ++gone;
                    else ++other;
                }
                // Looked at after a full pass over the objects, so the thread ends by itself soon
                // after the removal.
                if (gone > 0) break;
            }
        });
        while (answered == 0) std::this_thread::yield();
        // Reached only once a read has succeeded, so the removal falls into a running series of
        // reads and not before it.
        ASSERT_EQ(m->remove_card(), 0u);
        // Joined before the counters are compared, so they are final, and before objects and the
        // counters, which the thread uses by reference, go out of scope.
        readers.join();
        EXPECT_EQ(other.load(), 0);
        EXPECT_GT(gone.load(), 0);
        // Puts a card back for the next round's C_OpenSession.
        ASSERT_EQ(m->insert(fake_cards::myeid_pkcs15_card()), 0u);
    }
}

} // namespace
} // namespace vesk::pkcs11_test
