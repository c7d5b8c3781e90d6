/*
 * Exercises the registry of interface descriptors, the table of marshal classes and the packing of
 * type codes. Descriptors are registered by address and looked up by identifier, and a lookup
 * returns that same address. Registering an interface creates the context when there is none,
 * while the other calls tested need it to exist, so tests that register no interface initialise it
 * first. Marshal classes are rows that either name a shared object or carry a function that makes
 * a new one.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "core/runtime/base/strings.h"
#include "core/runtime/scom/context.h"
#include "core/runtime/scom/scom.h"
#include "core/runtime/scom/tests/scom_fakes.h"

namespace vesk {
namespace {

using testing::IThing;
using testing::Thing;

constexpr IID kIidA = make_guid("11111111-2222-3333-4444-555555555501");
constexpr IID kIidB = make_guid("11111111-2222-3333-4444-555555555502");
constexpr IID kIidC = make_guid("11111111-2222-3333-4444-555555555503");
// Must stay out of any registration, because one test relies on finding nothing under it.
constexpr IID kIidUnregistered = make_guid("11111111-2222-3333-4444-5555555555FF");

const sComParamDesc kGetParams[] = {{scom_param(kSComU32, kSComOut), nullptr},
                                    {scom_param(kSComString, kSComIn), nullptr}};
// The number is the length of the parameter array; a method without parameters has 0 and a null
// array.
const sComMethodDesc kMethodsA[] = {{"get", 2, kGetParams}, {"ping", 0, nullptr}};

// CTest runs every test in a process of its own, so the context does not
// exist yet when one of these starts.
TEST(Descriptors, EverythingButRegistrationNeedsTheContext) {
    if (scom_context()) GTEST_SKIP() << "the context exists already in this process";
    const sComInterfaceDesc* found = nullptr;
    EXPECT_EQ(sComLookupType(&IBase::iid, &found), kSComNotInitialized);
    // The missing context is reported even for a null table.
    EXPECT_EQ(sComRegisterMarshalClasses(nullptr), kSComNotInitialized);
    EXPECT_EQ(sComWork(0), kSComNotInitialized);
    std::uint32_t pid = 0;
    EXPECT_EQ(sComQuery(1, &pid, 4), kSComNotInitialized);
    EXPECT_EQ(sComShutdown(), kSComNotInitialized);
}

TEST(Descriptors, RegistrationCreatesTheContextAndSetsTheRootAsBase) {
    bool existed = scom_context() != nullptr;
    // Static because the registry keeps the address, and not const because registration fills in
    // the base when it is null.
    static sComInterfaceDesc a{&kIidA, 2, kMethodsA, nullptr};
    sComAddInterface(&a);
    if (!existed) {
        EXPECT_NE(scom_context(), nullptr);
    }
    EXPECT_EQ(a.base, &scom_root_descriptor());
    EXPECT_EQ(scom_root_descriptor().base, nullptr);
    const sComInterfaceDesc* found = nullptr;
    ASSERT_EQ(sComLookupType(&kIidA, &found), 0u);
    EXPECT_EQ(found, &a);
}

TEST(Descriptors, SecondRegistrationReplacesTheFirst) {
    static sComInterfaceDesc first{&kIidB, 2, kMethodsA, nullptr};
    static sComInterfaceDesc second{&kIidB, 1, kMethodsA, nullptr};
    sComAddInterface(&first);
    sComAddInterface(&second);
    const sComInterfaceDesc* found = nullptr;
    ASSERT_EQ(sComLookupType(&kIidB, &found), 0u);
    EXPECT_EQ(found, &second);
}

TEST(Descriptors, IBaseLooksUpAsTheRootWithoutMethods) {
    ASSERT_EQ(sComInitialize(), 0u);
    const sComInterfaceDesc* found = nullptr;
    ASSERT_EQ(sComLookupType(&IBase::iid, &found), 0u);
    EXPECT_EQ(found, &scom_root_descriptor());
    EXPECT_EQ(found->method_count, 0u);
    EXPECT_EQ(found->methods, nullptr);
}

TEST(Descriptors, UnregisteredIdentifierIsNotFound) {
    ASSERT_EQ(sComInitialize(), 0u);
    const sComInterfaceDesc* found = nullptr;
    EXPECT_EQ(sComLookupType(&kIidUnregistered, &found), kSComNoTypeInfo);
    EXPECT_EQ(found, nullptr);
}

TEST(Descriptors, DerivationFollowsTheBaseChainFromTheBaseOn) {
    static sComInterfaceDesc a{&kIidA, 2, kMethodsA, nullptr};
    // A base given here is kept; only a null one is replaced by the root.
    static sComInterfaceDesc c{&kIidC, 2, kMethodsA, &a};
    sComAddInterface(&a);
    sComAddInterface(&c);
    // The walk starts at the base of the first argument: c leads to a and then to the root. An
    // interface therefore does not derive from itself.
    EXPECT_TRUE(scom_derives_from(&c, &a));
    EXPECT_TRUE(scom_derives_from(&c, &scom_root_descriptor()));
    EXPECT_FALSE(scom_derives_from(&a, &c));
    EXPECT_FALSE(scom_derives_from(&a, &a));
}

TEST(Descriptors, ParameterAndMemberCodesPackTypeDirectionAndOffset) {
    // The type sits above the low three bits, which hold the direction: 1 in, 2 out, 3 both. So 41
    // is 5 * 8 + 1 and 99 is 12 * 8 + 3.
    EXPECT_EQ(scom_param(kSComI8, kSComIn), 9u);
    EXPECT_EQ(scom_param(kSComU16, kSComOut), 18u);
    EXPECT_EQ(scom_param(kSComI32, kSComIn), 41u);
    EXPECT_EQ(scom_param(kSComString, kSComOut), 82u);
    EXPECT_EQ(scom_param(kSComInterface, kSComInOut), 99u);
    EXPECT_EQ(scom_param(kSComAnyValue, kSComIn), 105u);
    EXPECT_EQ(scom_param(kSComStruct, kSComOut), 114u);
    // A length with its pointer takes two argument words. The directions 0 and 5 are not valid,
    // and such a code takes no words at all.
    EXPECT_EQ(scom_param_words(scom_param(kSComBlobLenPtr, kSComIn)), 2u);
    EXPECT_EQ(scom_param_words(scom_param(kSComU32, 0)), 0u);
    EXPECT_EQ(scom_param_words(scom_param(kSComU32, 5)), 0u);
    // Offset and type come back out of a member code separately, here 28 and 4.
    EXPECT_EQ(scom_member_offset(scom_member(28, kSComU32)), 28u);
    EXPECT_EQ(scom_member_type(scom_member(28, kSComU32)), 4u);
}

TEST(Descriptors, ExportedStructDescriptorsDescribeTheirTypes) {
    const sComStructDesc& t = scom_desc::TTime;
    EXPECT_EQ(t.size, sizeof(::TTime));
    // Stops the test on a wrong count, since the loop below would otherwise read past the member
    // table.
    ASSERT_EQ(t.member_count, 8u);
    const char* names[] = {"year", "month", "day", "hour", "minute", "second", "millisec", "mindiff"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(t.members[i].name, names[i]);
        // The members are 4 bytes each and follow one another without gaps, so the last one,
        // mindiff, is at 4 * 7 = 28.
        EXPECT_EQ(t.members[i].code, scom_member(4 * i, kSComU32));
    }
    EXPECT_EQ(scom_desc::TBuffer.size, sizeof(vesk::Buffer));
    ASSERT_EQ(scom_desc::TBuffer.member_count, 1u);
    EXPECT_EQ(scom_desc::TBuffer.members[0].code, scom_member(offsetof(vesk::Buffer, size), kSComBlobLenPtr));
    EXPECT_EQ(scom_desc::TStringList.size, 8u);
    EXPECT_EQ(scom_desc::TStringList.members[0].code, scom_member(0, kSComString));
    const sComStructDesc& iid = scom_iid_struct_descriptor();
    EXPECT_EQ(iid.size, 16u);
    EXPECT_EQ(iid.member_count, 4u);
    // An identifier is described as four 32-bit words, which puts the last at offset 12 of 16.
    EXPECT_EQ(iid.members[3].code, scom_member(12, kSComU32));
}

constexpr IID kClassFactory = make_guid("22222222-3333-4444-5555-666666666601");
constexpr IID kClassShared = make_guid("22222222-3333-4444-5555-666666666602");
constexpr IID kClassFailing = make_guid("22222222-3333-4444-5555-666666666603");

TEST(Descriptors, MarshalClassesMakeOrShareTheirObjects) {
    ASSERT_EQ(sComInitialize(), 0u);
    static Thing* shared = new Thing(8);
    // The row with a null identifier ends the table, since registration is given no count. The
    // table and the shared object are static so that they outlive the registration.
    static const sComMarshalClass rows[] = {
        {&kClassFactory, nullptr,
         [](IBase** out) -> std::uint32_t {
             *out = new Thing(5);
             return 0;
         }},
        {&kClassShared, shared, nullptr},
        {&kClassFailing, nullptr, [](IBase**) -> std::uint32_t { return 123; }},
        {nullptr, nullptr, nullptr},
    };
    IThing* out = nullptr;
    EXPECT_EQ(sComCreateMarshalObject(&kClassFactory, &IThing::iid, reinterpret_cast<void**>(&out)),
              kSComNotFound);
    ASSERT_EQ(sComRegisterMarshalClasses(rows), 0u);

    ASSERT_EQ(sComCreateMarshalObject(&kClassFactory, &IThing::iid, reinterpret_cast<void**>(&out)), 0u);
    EXPECT_EQ(out->value(), 5u);
    EXPECT_EQ(static_cast<Thing*>(out)->count(), 1u); // the table's own reference went
    out->release();

    ASSERT_EQ(sComCreateMarshalObject(&kClassShared, &IThing::iid, reinterpret_cast<void**>(&out)), 0u);
    EXPECT_EQ(out, static_cast<IThing*>(shared));
    // One reference is the test's and one the caller's, so the table holds none of its own and the
    // shared object must be kept alive by whoever registered it.
    EXPECT_EQ(shared->count(), 2u);
    out->release();

    // An error from the function that makes the object reaches the caller unchanged.
    EXPECT_EQ(sComCreateMarshalObject(&kClassFailing, &IThing::iid, reinterpret_cast<void**>(&out)), 123u);
    IID other{};
    // The class is found and its object made, but the object does not answer to this interface,
    // which gives a different error from an unknown class.
    EXPECT_EQ(sComCreateMarshalObject(&kClassFactory, &other, reinterpret_cast<void**>(&out)), kSComNoInterface);
}

} // namespace
} // namespace vesk
