// The 68 entry points as an application sees them: every one called through
// the function list with null, zero and absurd arguments, before and after
// C_Initialize, and the module's start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "testing/temp_root.h"

namespace {

using namespace std::chrono_literals;

// This uses EXPECT because a fatal assertion cannot be used in a function that returns a value. If
// the call fails, the caller may get null.
CK_FUNCTION_LIST* functions() {
    CK_FUNCTION_LIST* f = nullptr;
    EXPECT_EQ(C_GetFunctionList(&f), CKR_OK);
    return f;
}

class Pkcs11ModuleTest : public vesk::testing::RootedTest {
protected:
    // Starts are counted, so one stop is not enough after a test that failed halfway through
    // several starts. The loop stops once per start and ends at the first answer other than
    // CKR_OK, which for a stopped module is CKR_CRYPTOKI_NOT_INITIALIZED.
    void TearDown() override {
        // Leave the module uninitialised for the next test, however this one ended.
        while (f_->C_Finalize(nullptr) == CKR_OK) {}
    }
    // The list is fetched anew for each test, while the fixture is constructed and before
    // C_Initialize. That works because C_GetFunctionList answers without a started module.
    CK_FUNCTION_LIST* f_ = functions();
};

// It stands in for lengths, slot ids, handles, mechanisms and flags alike. As flags it has all
// bits set, so it includes CKF_SERIAL_SESSION and CKF_DONT_BLOCK; the table relies on both.
constexpr CK_ULONG kAbsurd = ULONG_MAX;
// No row leaves a session open, so this handle is invalid in the table although it looks
// plausible. Rows with acceptable arguments therefore end in CKR_SESSION_HANDLE_INVALID, which
// shows that the argument checks were passed.
constexpr CK_SESSION_HANDLE kSession = 1;

// One row of the table: a call with fixed arguments and the code expected from it in each state. A
// function may have several rows, and the same rows are run in three passes, so a row must not
// leave behind anything that changes the answer of a later row or pass.
struct Call {
    const char* function;
    std::function<CK_RV(CK_FUNCTION_LIST*)> call;
    // This code is expected again after C_Finalize, so a stopped module has to answer exactly like
    // one that was never started.
    CK_RV before; // before C_Initialize
    CK_RV after;  // once initialised (no card, no session)
};

// Builds the rows in the order in which they must run. Two orders of checking show in the expected
// codes. Before the start, "not initialised" wins over bad arguments, except for C_GetFunctionList
// and C_InitToken, which answer the same in both states. Once started, a null pointer that matters
// wins over the invalid session: C_Sign with null data gives CKR_ARGUMENTS_BAD, while the same
// call with 16 bytes of data gives CKR_SESSION_HANDLE_INVALID.
std::vector<Call> calls() {
    // These are static because the lambdas capture nothing and run after this function has
    // returned. All rows and passes therefore share them.
    static CK_INFO info;
    static CK_SLOT_INFO slot_info;
    static CK_TOKEN_INFO token_info;
    static CK_MECHANISM_INFO mech_info;
    static CK_SESSION_INFO session_info;
    // Rows share this length and the module may write to it, so a row whose answer depends on the
    // value sets it first. C_GetSlotList sets 0 to get CKR_BUFFER_TOO_SMALL and 16 to get CKR_OK.
    static CK_ULONG len;
    // Sixteen entries match the capacity that the successful C_GetSlotList row announces; a larger
    // announced length would need a larger array.
    static CK_SLOT_ID slots[16];
    static CK_SLOT_ID slot;
    static CK_SESSION_HANDLE handle;
    static CK_OBJECT_HANDLE object;
    static CK_MECHANISM_TYPE mechs[4];
    // Its size matches the length of 16 that the rows pass with it, so a module that does read or
    // fill the buffer stays inside it.
    static CK_BYTE data[16];
    // A mechanism that is not null takes the Init rows past the argument check, so that the
    // invalid session is what they report.
    static CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    static CK_ATTRIBUTE attr{CKA_CLASS, nullptr, 0};
    // Short names keep a row on one line. For slots, three answers are told apart: 1000 is the
    // object token and succeeds, 0 is an existing slot without a card and gives NOTOK, and 999 is
    // no slot at all and gives SLOT. NS rows get null pointers and handle 0, so these functions
    // must refuse before they look at their arguments.
    constexpr CK_RV NI = CKR_CRYPTOKI_NOT_INITIALIZED, BAD = CKR_ARGUMENTS_BAD, NS = CKR_FUNCTION_NOT_SUPPORTED,
                    SH = CKR_SESSION_HANDLE_INVALID, SLOT = CKR_SLOT_ID_INVALID, NOTOK = CKR_TOKEN_NOT_PRESENT,
                    MI = CKR_MECHANISM_INVALID, OK = CKR_OK;
    // Some rows depend on their place or exact arguments. The C_OpenSession that succeeds is
    // followed at once by C_CloseAllSessions. The C_WaitForSlotEvent rows all carry
    // CKF_DONT_BLOCK, since without it the test would hang. A null pointer with length 0 is
    // accepted where there is nothing to read or write, as in C_FindObjectsInit and
    // C_GenerateRandom. The C_Finalize row passes a pointer that is not null, so it is refused and
    // the module stays started for the caller's own C_Finalize.
    return {
        {"C_GetInfo", [](auto f) { return f->C_GetInfo(nullptr); }, NI, BAD},
        {"C_GetInfo", [](auto f) { return f->C_GetInfo(&info); }, NI, OK},
        {"C_GetFunctionList", [](auto f) { return f->C_GetFunctionList(nullptr); }, BAD, BAD},
        {"C_GetSlotList", [](auto f) { return f->C_GetSlotList(CK_FALSE, nullptr, nullptr); }, NI, BAD},
        {"C_GetSlotList", [](auto f) { return f->C_GetSlotList(CK_TRUE, slots, nullptr); }, NI, BAD},
        {"C_GetSlotList", [](auto f) { len = 0; return f->C_GetSlotList(CK_FALSE, slots, &len); }, NI, CKR_BUFFER_TOO_SMALL},
        {"C_GetSlotList", [](auto f) { len = 16; return f->C_GetSlotList(2, slots, &len); }, NI, OK},
        {"C_GetSlotInfo", [](auto f) { return f->C_GetSlotInfo(0, nullptr); }, NI, BAD},
        {"C_GetSlotInfo", [](auto f) { return f->C_GetSlotInfo(kAbsurd, &slot_info); }, NI, SLOT},
        {"C_GetTokenInfo", [](auto f) { return f->C_GetTokenInfo(1000, nullptr); }, NI, BAD},
        {"C_GetTokenInfo", [](auto f) { return f->C_GetTokenInfo(1000, &token_info); }, NI, OK},
        {"C_GetTokenInfo", [](auto f) { return f->C_GetTokenInfo(0, &token_info); }, NI, NOTOK},
        {"C_GetMechanismList", [](auto f) { return f->C_GetMechanismList(1000, mechs, nullptr); }, NI, BAD},
        {"C_GetMechanismList", [](auto f) { return f->C_GetMechanismList(999, nullptr, &len); }, NI, SLOT},
        {"C_GetMechanismInfo", [](auto f) { return f->C_GetMechanismInfo(1000, kAbsurd, nullptr); }, NI, BAD},
        {"C_GetMechanismInfo", [](auto f) { return f->C_GetMechanismInfo(1000, kAbsurd, &mech_info); }, NI, MI},
        {"C_InitToken", [](auto f) { return f->C_InitToken(kAbsurd, nullptr, kAbsurd, nullptr); }, NS, NS},
        {"C_InitPIN", [](auto f) { return f->C_InitPIN(0, nullptr, kAbsurd); }, NI, NS},
        {"C_SetPIN", [](auto f) { return f->C_SetPIN(0, nullptr, kAbsurd, nullptr, kAbsurd); }, NI, NS},
        {"C_OpenSession", [](auto f) { return f->C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }, NI, BAD},
        // The object token takes any flags with CKF_SERIAL_SESSION; the
        // session is closed again so that no handle below is valid.
        {"C_OpenSession", [](auto f) { return f->C_OpenSession(1000, kAbsurd, nullptr, nullptr, &handle); }, NI, OK},
        {"C_CloseAllSessions", [](auto f) { return f->C_CloseAllSessions(1000); }, NI, OK},
        {"C_OpenSession", [](auto f) { return f->C_OpenSession(999, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); }, NI, SLOT},
        {"C_OpenSession", [](auto f) { return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); }, NI, NOTOK},
        {"C_CloseSession", [](auto f) { return f->C_CloseSession(0); }, NI, SH},
        {"C_CloseSession", [](auto f) { return f->C_CloseSession(kAbsurd); }, NI, SH},
        {"C_CloseAllSessions", [](auto f) { return f->C_CloseAllSessions(0); }, NI, OK},
        {"C_CloseAllSessions", [](auto f) { return f->C_CloseAllSessions(kAbsurd); }, NI, SLOT},
        {"C_GetSessionInfo", [](auto f) { return f->C_GetSessionInfo(kSession, nullptr); }, NI, BAD},
        {"C_GetSessionInfo", [](auto f) { return f->C_GetSessionInfo(kAbsurd, &session_info); }, NI, SH},
        {"C_GetOperationState", [](auto f) { return f->C_GetOperationState(kSession, data, nullptr); }, NI, BAD},
        {"C_GetOperationState", [](auto f) { return f->C_GetOperationState(kSession, nullptr, &len); }, NI, SH},
        {"C_SetOperationState", [](auto f) { return f->C_SetOperationState(kSession, nullptr, kAbsurd, 0, 0); }, NI, BAD},
        {"C_SetOperationState", [](auto f) { return f->C_SetOperationState(kSession, data, 0, 0, 0); }, NI, BAD},
        {"C_Login", [](auto f) { return f->C_Login(kSession, CKU_USER, nullptr, kAbsurd); }, NI, BAD},
        {"C_Login", [](auto f) { return f->C_Login(kSession, kAbsurd, nullptr, 0); }, NI, SH},
        {"C_Logout", [](auto f) { return f->C_Logout(0); }, NI, SH},
        {"C_CreateObject", [](auto f) { return f->C_CreateObject(kSession, nullptr, kAbsurd, &object); }, NI, BAD},
        {"C_CreateObject", [](auto f) { return f->C_CreateObject(kSession, &attr, 1, nullptr); }, NI, BAD},
        {"C_CreateObject", [](auto f) { return f->C_CreateObject(kSession, nullptr, 0, &object); }, NI, SH},
        {"C_CopyObject", [](auto f) { return f->C_CopyObject(0, 0, nullptr, kAbsurd, nullptr); }, NI, NS},
        {"C_DestroyObject", [](auto f) { return f->C_DestroyObject(0, 0); }, NI, NS},
        {"C_GetObjectSize", [](auto f) { return f->C_GetObjectSize(0, 0, nullptr); }, NI, NS},
        {"C_GetAttributeValue", [](auto f) { return f->C_GetAttributeValue(kSession, 1, nullptr, kAbsurd); }, NI, BAD},
        {"C_GetAttributeValue", [](auto f) { return f->C_GetAttributeValue(kSession, 1, nullptr, 0); }, NI, SH},
        {"C_SetAttributeValue", [](auto f) { return f->C_SetAttributeValue(kSession, 1, nullptr, 1); }, NI, BAD},
        {"C_SetAttributeValue", [](auto f) { return f->C_SetAttributeValue(kSession, 1, &attr, 1); }, NI, SH},
        {"C_FindObjectsInit", [](auto f) { return f->C_FindObjectsInit(kSession, nullptr, kAbsurd); }, NI, BAD},
        {"C_FindObjectsInit", [](auto f) { return f->C_FindObjectsInit(kSession, nullptr, 0); }, NI, SH},
        {"C_FindObjects", [](auto f) { return f->C_FindObjects(kSession, nullptr, kAbsurd, &len); }, NI, BAD},
        {"C_FindObjects", [](auto f) { return f->C_FindObjects(kSession, &object, 1, nullptr); }, NI, BAD},
        {"C_FindObjects", [](auto f) { return f->C_FindObjects(kSession, &object, 1, &len); }, NI, SH},
        {"C_FindObjectsFinal", [](auto f) { return f->C_FindObjectsFinal(kSession); }, NI, SH},
        {"C_EncryptInit", [](auto f) { return f->C_EncryptInit(kSession, nullptr, 0); }, NI, BAD},
        {"C_EncryptInit", [](auto f) { return f->C_EncryptInit(kSession, &mech, 0); }, NI, SH},
        {"C_Encrypt", [](auto f) { return f->C_Encrypt(kSession, nullptr, kAbsurd, nullptr, &len); }, NI, BAD},
        {"C_Encrypt", [](auto f) { return f->C_Encrypt(kSession, data, 16, data, nullptr); }, NI, BAD},
        {"C_Encrypt", [](auto f) { return f->C_Encrypt(kSession, data, 16, nullptr, &len); }, NI, SH},
        {"C_EncryptUpdate", [](auto f) { return f->C_EncryptUpdate(kSession, nullptr, 1, data, &len); }, NI, BAD},
        {"C_EncryptFinal", [](auto f) { return f->C_EncryptFinal(kSession, nullptr, nullptr); }, NI, BAD},
        {"C_EncryptFinal", [](auto f) { return f->C_EncryptFinal(kAbsurd, nullptr, &len); }, NI, SH},
        {"C_DecryptInit", [](auto f) { return f->C_DecryptInit(kSession, nullptr, 0); }, NI, BAD},
        {"C_Decrypt", [](auto f) { return f->C_Decrypt(kSession, nullptr, kAbsurd, nullptr, &len); }, NI, BAD},
        {"C_Decrypt", [](auto f) { return f->C_Decrypt(kSession, data, 16, nullptr, &len); }, NI, SH},
        {"C_DecryptUpdate", [](auto f) { return f->C_DecryptUpdate(kSession, data, 16, data, nullptr); }, NI, BAD},
        {"C_DecryptFinal", [](auto f) { return f->C_DecryptFinal(kSession, data, nullptr); }, NI, BAD},
        {"C_DigestInit", [](auto f) { return f->C_DigestInit(kSession, nullptr); }, NI, BAD},
        {"C_DigestInit", [](auto f) { return f->C_DigestInit(kSession, &mech); }, NI, SH},
        {"C_Digest", [](auto f) { return f->C_Digest(kSession, nullptr, kAbsurd, nullptr, &len); }, NI, BAD},
        {"C_DigestUpdate", [](auto f) { return f->C_DigestUpdate(kSession, nullptr, kAbsurd); }, NI, BAD},
        {"C_DigestUpdate", [](auto f) { return f->C_DigestUpdate(kSession, nullptr, 0); }, NI, SH},
        {"C_DigestKey", [](auto f) { return f->C_DigestKey(kSession, kAbsurd); }, NI, SH},
        {"C_DigestFinal", [](auto f) { return f->C_DigestFinal(kSession, data, nullptr); }, NI, BAD},
        {"C_SignInit", [](auto f) { return f->C_SignInit(kSession, nullptr, 0); }, NI, BAD},
        {"C_Sign", [](auto f) { return f->C_Sign(kSession, nullptr, kAbsurd, nullptr, &len); }, NI, BAD},
        {"C_Sign", [](auto f) { return f->C_Sign(kSession, data, 16, nullptr, &len); }, NI, SH},
        {"C_SignUpdate", [](auto f) { return f->C_SignUpdate(kSession, nullptr, 1); }, NI, BAD},
        {"C_SignFinal", [](auto f) { return f->C_SignFinal(kSession, nullptr, nullptr); }, NI, BAD},
        {"C_SignRecoverInit", [](auto f) { return f->C_SignRecoverInit(kSession, nullptr, 0); }, NI, BAD},
        {"C_SignRecover", [](auto f) { return f->C_SignRecover(kSession, data, 16, data, nullptr); }, NI, BAD},
        {"C_VerifyInit", [](auto f) { return f->C_VerifyInit(kSession, nullptr, 0); }, NI, BAD},
        {"C_Verify", [](auto f) { return f->C_Verify(kSession, nullptr, kAbsurd, data, 16); }, NI, BAD},
        {"C_Verify", [](auto f) { return f->C_Verify(kSession, data, 16, nullptr, kAbsurd); }, NI, BAD},
        {"C_Verify", [](auto f) { return f->C_Verify(kSession, data, 16, data, 16); }, NI, SH},
        {"C_VerifyUpdate", [](auto f) { return f->C_VerifyUpdate(kSession, nullptr, kAbsurd); }, NI, BAD},
        {"C_VerifyFinal", [](auto f) { return f->C_VerifyFinal(kSession, nullptr, 0); }, NI, BAD},
        {"C_VerifyRecoverInit", [](auto f) { return f->C_VerifyRecoverInit(kSession, nullptr, 0); }, NI, BAD},
        {"C_VerifyRecover", [](auto f) { return f->C_VerifyRecover(kSession, nullptr, 0, nullptr, &len); }, NI, BAD},
        {"C_VerifyRecover", [](auto f) { return f->C_VerifyRecover(kSession, data, 16, nullptr, nullptr); }, NI, BAD},
        {"C_DigestEncryptUpdate", [](auto f) { return f->C_DigestEncryptUpdate(0, nullptr, kAbsurd, nullptr, nullptr); }, NI, NS},
        {"C_DecryptDigestUpdate", [](auto f) { return f->C_DecryptDigestUpdate(0, nullptr, kAbsurd, nullptr, nullptr); }, NI, NS},
        {"C_SignEncryptUpdate", [](auto f) { return f->C_SignEncryptUpdate(0, nullptr, kAbsurd, nullptr, nullptr); }, NI, NS},
        {"C_DecryptVerifyUpdate", [](auto f) { return f->C_DecryptVerifyUpdate(0, nullptr, kAbsurd, nullptr, nullptr); }, NI, NS},
        {"C_GenerateKey", [](auto f) { return f->C_GenerateKey(0, nullptr, nullptr, kAbsurd, nullptr); }, NI, NS},
        {"C_GenerateKeyPair",
         [](auto f) { return f->C_GenerateKeyPair(0, nullptr, nullptr, kAbsurd, nullptr, kAbsurd, nullptr, nullptr); }, NI, NS},
        {"C_WrapKey", [](auto f) { return f->C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr); }, NI, NS},
        {"C_UnwrapKey", [](auto f) { return f->C_UnwrapKey(0, nullptr, 0, nullptr, kAbsurd, nullptr, kAbsurd, nullptr); }, NI, NS},
        {"C_DeriveKey", [](auto f) { return f->C_DeriveKey(0, nullptr, 0, nullptr, kAbsurd, nullptr); }, NI, NS},
        {"C_SeedRandom", [](auto f) { return f->C_SeedRandom(0, nullptr, kAbsurd); }, NI, BAD},
        {"C_SeedRandom", [](auto f) { return f->C_SeedRandom(kAbsurd, data, 16); }, NI, OK},
        {"C_GenerateRandom", [](auto f) { return f->C_GenerateRandom(0, nullptr, kAbsurd); }, NI, BAD},
        {"C_GenerateRandom", [](auto f) { return f->C_GenerateRandom(0, data, 16); }, NI, OK},
        {"C_GenerateRandom", [](auto f) { return f->C_GenerateRandom(0, nullptr, 0); }, NI, OK},
        {"C_GetFunctionStatus", [](auto f) { return f->C_GetFunctionStatus(kAbsurd); }, NI, NS},
        {"C_CancelFunction", [](auto f) { return f->C_CancelFunction(kAbsurd); }, NI, NS},
        {"C_WaitForSlotEvent", [](auto f) { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }, NI, BAD},
        {"C_WaitForSlotEvent", [](auto f) { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &slot); }, NI, CKR_NO_EVENT},
        {"C_WaitForSlotEvent", [](auto f) { return f->C_WaitForSlotEvent(kAbsurd, &slot, nullptr); }, NI, CKR_NO_EVENT},
        {"C_Finalize", [](auto f) { return f->C_Finalize(&slot); }, NI, BAD},
    };
}

// The function list's entries in their order, by the export each must be.
std::vector<std::pair<const char*, void*>> list_entries(CK_FUNCTION_LIST* f) {
// One token yields both the text and the member, so a name cannot be paired with another
// function's pointer. The cast to void* gives all entries one type, although their signatures
// differ.
#define E(name) {#name, reinterpret_cast<void*>(f->name)}
    // The order matters: TheListPointsAtTheExportsOfTheSameNames compares this list with its own
    // by position, so an entry moved here has to move there too.
    return {E(C_Initialize), E(C_Finalize), E(C_GetInfo), E(C_GetFunctionList), E(C_GetSlotList), E(C_GetSlotInfo),
            E(C_GetTokenInfo), E(C_GetMechanismList), E(C_GetMechanismInfo), E(C_InitToken), E(C_InitPIN),
            E(C_SetPIN), E(C_OpenSession), E(C_CloseSession), E(C_CloseAllSessions), E(C_GetSessionInfo),
            E(C_GetOperationState), E(C_SetOperationState), E(C_Login), E(C_Logout), E(C_CreateObject),
            E(C_CopyObject), E(C_DestroyObject), E(C_GetObjectSize), E(C_GetAttributeValue), E(C_SetAttributeValue),
            E(C_FindObjectsInit), E(C_FindObjects), E(C_FindObjectsFinal), E(C_EncryptInit), E(C_Encrypt),
            E(C_EncryptUpdate), E(C_EncryptFinal), E(C_DecryptInit), E(C_Decrypt), E(C_DecryptUpdate),
            E(C_DecryptFinal), E(C_DigestInit), E(C_Digest), E(C_DigestUpdate), E(C_DigestKey), E(C_DigestFinal),
            E(C_SignInit), E(C_Sign), E(C_SignUpdate), E(C_SignFinal), E(C_SignRecoverInit), E(C_SignRecover),
            E(C_VerifyInit), E(C_Verify), E(C_VerifyUpdate), E(C_VerifyFinal), E(C_VerifyRecoverInit),
            E(C_VerifyRecover), E(C_DigestEncryptUpdate), E(C_DecryptDigestUpdate), E(C_SignEncryptUpdate),
            E(C_DecryptVerifyUpdate), E(C_GenerateKey), E(C_GenerateKeyPair), E(C_WrapKey), E(C_UnwrapKey),
            E(C_DeriveKey), E(C_SeedRandom), E(C_GenerateRandom), E(C_GetFunctionStatus), E(C_CancelFunction),
            E(C_WaitForSlotEvent)};
#undef E
}

// First checks that the table leaves no entry point out, then runs it three times: before the
// start, while started and after the stop.
TEST_F(Pkcs11ModuleTest, EveryFunctionAnswersItsCodeToNullZeroAndAbsurdArgumentsBeforeAndAfterInitialize) {
    // This has to be fatal, because list_entries reads members through the pointer.
    ASSERT_NE(f_, nullptr);
    const auto table = calls();
    // A set, since many functions have several rows and only the presence of the name counts.
    std::set<std::string> covered;
    for (const Call& c : table) covered.insert(c.function);
    // C_Initialize has no row because a successful call would change the state under the rows that
    // follow. The test calls it itself below, and its arguments have a test of their own.
    covered.insert("C_Initialize");
    for (const auto& [name, entry] : list_entries(f_)) {
        EXPECT_NE(entry, nullptr) << name;
        EXPECT_TRUE(covered.count(name)) << name << " is not called by the table";
    }
    // These checks are not fatal, so one run reports each row with a wrong code and not just the
    // first.
    for (const Call& c : table) EXPECT_EQ(c.call(f_), c.before) << c.function << " before C_Initialize";
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    for (const Call& c : table) EXPECT_EQ(c.call(f_), c.after) << c.function << " once initialised";
    // CKR_OK here also shows that the table did not stop the module: had its C_Finalize row been
    // accepted, this call would find nothing left to stop.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    // The third pass catches state that outlives a stop, such as a flag that is set at the start
    // and not cleared.
    for (const Call& c : table) EXPECT_EQ(c.call(f_), c.before) << c.function << " after C_Finalize";
}

// Compares addresses, so a slot of the list that holds a different function of the same signature
// is found, which a call might not reveal. C_EncryptInit and C_DecryptInit, for example, could be
// swapped without a compiler error.
TEST_F(Pkcs11ModuleTest, TheListPointsAtTheExportsOfTheSameNames) {
    // Taking the addresses by name makes the linker resolve each export, so a missing one already
    // breaks the build of this test.
    const std::vector<void*> exports = {
        reinterpret_cast<void*>(&C_Initialize), reinterpret_cast<void*>(&C_Finalize),
        reinterpret_cast<void*>(&C_GetInfo), reinterpret_cast<void*>(&C_GetFunctionList),
        reinterpret_cast<void*>(&C_GetSlotList), reinterpret_cast<void*>(&C_GetSlotInfo),
        reinterpret_cast<void*>(&C_GetTokenInfo), reinterpret_cast<void*>(&C_GetMechanismList),
        reinterpret_cast<void*>(&C_GetMechanismInfo), reinterpret_cast<void*>(&C_InitToken),
        reinterpret_cast<void*>(&C_InitPIN), reinterpret_cast<void*>(&C_SetPIN),
        reinterpret_cast<void*>(&C_OpenSession), reinterpret_cast<void*>(&C_CloseSession),
        reinterpret_cast<void*>(&C_CloseAllSessions), reinterpret_cast<void*>(&C_GetSessionInfo),
        reinterpret_cast<void*>(&C_GetOperationState), reinterpret_cast<void*>(&C_SetOperationState),
        reinterpret_cast<void*>(&C_Login), reinterpret_cast<void*>(&C_Logout),
        reinterpret_cast<void*>(&C_CreateObject), reinterpret_cast<void*>(&C_CopyObject),
        reinterpret_cast<void*>(&C_DestroyObject), reinterpret_cast<void*>(&C_GetObjectSize),
        reinterpret_cast<void*>(&C_GetAttributeValue), reinterpret_cast<void*>(&C_SetAttributeValue),
        reinterpret_cast<void*>(&C_FindObjectsInit), reinterpret_cast<void*>(&C_FindObjects),
        reinterpret_cast<void*>(&C_FindObjectsFinal), reinterpret_cast<void*>(&C_EncryptInit),
        reinterpret_cast<void*>(&C_Encrypt), reinterpret_cast<void*>(&C_EncryptUpdate),
        reinterpret_cast<void*>(&C_EncryptFinal), reinterpret_cast<void*>(&C_DecryptInit),
        reinterpret_cast<void*>(&C_Decrypt), reinterpret_cast<void*>(&C_DecryptUpdate),
        reinterpret_cast<void*>(&C_DecryptFinal), reinterpret_cast<void*>(&C_DigestInit),
        reinterpret_cast<void*>(&C_Digest), reinterpret_cast<void*>(&C_DigestUpdate),
        reinterpret_cast<void*>(&C_DigestKey), reinterpret_cast<void*>(&C_DigestFinal),
        reinterpret_cast<void*>(&C_SignInit), reinterpret_cast<void*>(&C_Sign),
        reinterpret_cast<void*>(&C_SignUpdate), reinterpret_cast<void*>(&C_SignFinal),
        reinterpret_cast<void*>(&C_SignRecoverInit), reinterpret_cast<void*>(&C_SignRecover),
        reinterpret_cast<void*>(&C_VerifyInit), reinterpret_cast<void*>(&C_Verify),
        reinterpret_cast<void*>(&C_VerifyUpdate), reinterpret_cast<void*>(&C_VerifyFinal),
        reinterpret_cast<void*>(&C_VerifyRecoverInit), reinterpret_cast<void*>(&C_VerifyRecover),
        reinterpret_cast<void*>(&C_DigestEncryptUpdate), reinterpret_cast<void*>(&C_DecryptDigestUpdate),
        reinterpret_cast<void*>(&C_SignEncryptUpdate), reinterpret_cast<void*>(&C_DecryptVerifyUpdate),
        reinterpret_cast<void*>(&C_GenerateKey), reinterpret_cast<void*>(&C_GenerateKeyPair),
        reinterpret_cast<void*>(&C_WrapKey), reinterpret_cast<void*>(&C_UnwrapKey),
        reinterpret_cast<void*>(&C_DeriveKey), reinterpret_cast<void*>(&C_SeedRandom),
        reinterpret_cast<void*>(&C_GenerateRandom), reinterpret_cast<void*>(&C_GetFunctionStatus),
        reinterpret_cast<void*>(&C_CancelFunction), reinterpret_cast<void*>(&C_WaitForSlotEvent)};
    const auto entries = list_entries(f_);
    // Both sizes are checked fatally before the loop, which uses one index for both vectors and
    // would otherwise read past the shorter one.
    ASSERT_EQ(entries.size(), 68u);
    ASSERT_EQ(exports.size(), 68u);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].second, exports[i]) << entries[i].first;
    // The version belongs with the count: a 2.40 list ends at C_WaitForSlotEvent and holds these
    // 68 functions.
    EXPECT_EQ(f_->version.major, 2);
    EXPECT_EQ(f_->version.minor, 40);
}

// These four do nothing and create no mutex object. They exist to give C_Initialize pointers that
// are not null.
CK_RV create_mutex(void**) { return CKR_OK; }
CK_RV destroy_mutex(void*) { return CKR_OK; }
CK_RV lock_mutex(void*) { return CKR_OK; }
CK_RV unlock_mutex(void*) { return CKR_OK; }

// Tries each form of argument from a stopped module, then follows the count of starts through
// nested starts and stops.
TEST_F(Pkcs11ModuleTest, InitializeArgumentsAndTheCountOfStarts) {
    CK_INFO info{};
    // PKCS#11 wants either all four mutex functions or none. This one gives all of them and also
    // allows the module to use the system's own locks.
    CK_C_INITIALIZE_ARGS all{&create_mutex, &destroy_mutex, &lock_mutex, &unlock_mutex, CKF_OS_LOCKING_OK, nullptr};
    // One function out of four is neither all nor none, so the start has to be refused.
    CK_C_INITIALIZE_ARGS one{&create_mutex, nullptr, nullptr, nullptr, 0, nullptr};
    // Its value is not used; its address serves as a pointer that is not null, here for pReserved
    // and further down for C_Finalize.
    int reserved = 0;
    CK_C_INITIALIZE_ARGS with_reserved{nullptr, nullptr, nullptr, nullptr, 0, &reserved};
    struct Case {
        const char* what;
        CK_C_INITIALIZE_ARGS* args;
        CK_RV rv;
    } cases[] = {
        {"no arguments", nullptr, CKR_OK},
        {"all four mutex functions and OS locking", &all, CKR_OK},
        {"only CreateMutex", &one, CKR_ARGUMENTS_BAD},
        {"pReserved set", &with_reserved, CKR_ARGUMENTS_BAD},
    };
    // Each case needs a stopped module to begin with, and the last check in the loop confirms that
    // for the next case.
    for (const Case& c : cases) {
        EXPECT_EQ(f_->C_Initialize(c.args), c.rv) << c.what;
        // C_GetInfo serves as the probe for the state: it succeeds on a started module and must
        // fail after a refused start, which may not count as a start.
        EXPECT_EQ(f_->C_GetInfo(&info), c.rv == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED) << c.what;
        if (c.rv == CKR_OK) {
            // A stop is due after a successful start alone; after a refused one there is nothing
            // to undo.
            EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK) << c.what;
        }
        EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED) << c.what << ": left initialised";
    }
    // Twice started, once stopped: still initialised; the second stop stops.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // The count is now 2. The stop with a reserved pointer is refused and leaves it at 2, the next
    // stop brings it to 1 and C_GetInfo still works, the one after brings it to 0, and a further
    // stop is an error and does not take the count below zero.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f_->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Pkcs11ModuleTest, InfoBlockNamesTheModule) {
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    // The fill pattern exposes a field that the module forgets to write. Without it, flags left
    // untouched could happen to be zero and pass.
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(f_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    // The text fields have a fixed width, are padded with blanks and have no terminating zero, so
    // the string is built with an explicit length. The seven letters and 25 blanks make 32.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Kelvaro" + std::string(25, ' '));
    // Here 19 characters and 13 blanks make up the 32.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              "Kelvaro PKCS#11 API" + std::string(13, ' '));
    EXPECT_EQ(info.flags, 0u);
    // The library version is fixed here, so a change of the module's version number has to be made
    // in this test as well.
    EXPECT_EQ(info.libraryVersion.major, 4);
    EXPECT_EQ(info.libraryVersion.minor, 20);
}

// A blocking C_WaitForSlotEvent on its own thread.
std::future<CK_RV> wait_blocking(CK_FUNCTION_LIST* f, CK_SLOT_ID* slot) {
    // Flags of 0 leave out CKF_DONT_BLOCK. launch::async is needed because a deferred call would
    // not run until get() and wait_for would never report a timeout. The future's destructor waits
    // for the call to return, so the caller has to wake the waiter before the future goes out of
    // scope, and slot has to outlive it.
    return std::async(std::launch::async, [f, slot] { return f->C_WaitForSlotEvent(0, slot, nullptr); });
}

// Covers both ways in which a blocked wait ends without a card event, and that the caller can tell
// them apart by the code.
TEST_F(Pkcs11ModuleTest, BlockedWaitersWakeAtFinalize) {
    // Started twice: the first stop wakes one waiter without an event, the
    // last stop wakes the rest as not initialised.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // 77 is no slot of the module, so finding it unchanged at the end shows that a wait without an
    // event does not write a slot id.
    CK_SLOT_ID slot = 77;
    auto first = wait_blocking(f_, &slot);
    // A timeout is the wanted result: the call has not returned. A thread that is slow to start
    // also gives a timeout, so a busy machine does not make this check fail.
    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout) << "returned without an event";
    // The count goes from 2 to 1, so the module stays started. If the waiter is not waiting yet,
    // the signal is kept for it, since signals are counted.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    // A generous limit that is used up only on failure. It is fatal because get() on a call that
    // never returns would block for good.
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(first.get(), CKR_NO_EVENT);
    EXPECT_EQ(slot, 77u);

    CK_SLOT_ID a = 0, b = 0;
    // Two waiters are needed to show that the last stop wakes all of them, where an ordinary
    // signal wakes one.
    auto w1 = wait_blocking(f_, &a);
    auto w2 = wait_blocking(f_, &b);
    EXPECT_EQ(w1.wait_for(200ms), std::future_status::timeout);
    // The count reaches 0. A waiter that arrives after this point finds the module stopped and
    // returns the same code, so the result does not depend on timing.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(w1.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(w2.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(w1.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(w2.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Piles up more signals than the module keeps while nobody waits, then counts them by consuming
// them one at a time.
TEST_F(Pkcs11ModuleTest, SignalsBeyondEightThousandOneHundredNinetyTwoAreLost) {
    // Each C_Finalize that leaves the module initialised signals once.
    constexpr int kStarts = 9000, kMax = 8192;
    // Each start raises the count, so 9000 starts allow 8999 stops that leave the module started.
    for (int i = 0; i < kStarts; ++i) ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // The 8999 stops send 8999 signals with no waiter. The module keeps 8192 of them and drops the
    // other 807.
    for (int i = 0; i < kStarts - 1; ++i) ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // Each wait uses up one kept signal and returns at once. The waits are blocking ones, so if
    // the module kept too few signals, this loop would hang instead of reporting a failure.
    for (int i = 0; i < kMax; ++i) ASSERT_EQ(f_->C_WaitForSlotEvent(0, &slot, nullptr), CKR_NO_EVENT) << i;
    // This is wait number 8193. With the kept signals used up it has to block; it would return at
    // once if even one more had been stored.
    auto blocked = wait_blocking(f_, &slot);
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "a signal beyond the maximum was kept";
    // The one remaining start is undone, which ends the blocked wait as not initialised and lets
    // the thread finish.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(blocked.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Checks the slot list with its two-step size protocol and then the description of single slots,
// on a machine state without card readers.
TEST_F(Pkcs11ModuleTest, WithoutReadersTheListHoldsSixEmptySlotsAndTheObjectToken) {
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    // With a null list the call writes just the number of slots to n, which is 7 here.
    ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> all(n);
    // On the way in, n is the capacity of the array; on the way out, it is the number of ids
    // written.
    ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, all.data(), &n), CKR_OK);
    // The comparison includes the order: the reader slots come first, in ascending order, and the
    // object token last.
    EXPECT_EQ(all, (std::vector<CK_SLOT_ID>{0, 1, 2, 3, 4, 5, 1000}));
    // With tokenPresent the count and the list are the slots with a token.
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    CK_SLOT_ID one = 0;
    // The capacity is set again before each call, because the previous one may have overwritten
    // it.
    n = 1;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, &one, &n), CKR_OK);
    EXPECT_EQ(one, 1000u);
    // A capacity of 0 with a list that is not null is a buffer that is too small, not a question
    // for the size. The module still has to report the size needed, so n goes from 0 to 1.
    n = 0;
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, &one, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 1u) << "the size needed";
    // Announces room for 3 of the 7 ids. The vector really holds 7, so even a module that ignored
    // the limit would not write past its end.
    n = 3;
    EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, all.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 7u);

    // The first and the last of the six empty slots stand for the range between them. The object
    // token differs in its flags: it has a token present and is neither removable nor a hardware
    // slot.
    struct Info {
        CK_SLOT_ID id;
        std::string description;
        CK_FLAGS flags;
    } want[] = {{0, "Empty", CKF_REMOVABLE_DEVICE | CKF_HW_SLOT},
                {5, "Empty", CKF_REMOVABLE_DEVICE | CKF_HW_SLOT},
                {1000, "Kelvaro VESK Token", CKF_TOKEN_PRESENT}};
    for (const Info& w : want) {
        CK_SLOT_INFO info;
        // Filled again for each slot, so that a field left unwritten shows the pattern and not the
        // previous slot's value.
        std::memset(&info, 0xA5, sizeof info);
        ASSERT_EQ(f_->C_GetSlotInfo(w.id, &info), CKR_OK) << w.id;
        std::string d(reinterpret_cast<char*>(info.slotDescription), 64);
        // The description is 64 bytes wide, so the padding is worked out from the text: 5
        // characters of "Empty" need 59 blanks.
        EXPECT_EQ(d, w.description + std::string(64 - w.description.size(), ' ')) << w.id;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Kelvaro" + std::string(25, ' '));
        EXPECT_EQ(info.flags, w.flags) << w.id;
        EXPECT_EQ(info.hardwareVersion.major, 5);
        // Zero is a real check here, since the fill pattern would have left 0xA5 in a field that
        // was not written.
        EXPECT_EQ(info.firmwareVersion.minor, 0);
    }
}

} // namespace
