// In-process calls through a marshal stream without peer, and the slot
// trampoline underneath them.
#include <gtest/gtest.h>

#include "core/runtime/scom/invoke.h"
#include "core/runtime/scom/tests/scom_test_iface.h"

namespace vesk::testing {
namespace {

class LocalCall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sComInitialize(), 0u);
        register_test_interfaces();
        ASSERT_EQ(sComCreateLocalMarshalStream(s_.put()), 0u);
    }
    sComMember<sComStream> s_;
    TestAll* obj_ = new TestAll();
    ~LocalCall() override { obj_->release(); }
};

TEST_F(LocalCall, TrampolinePassesTwelveMixedWordsInOrder) {
    std::int64_t isum = 0;
    double fsum = 0;
    float x = 1.5f;
    double y = 2.25;
    std::uint64_t xw = 0, yw = 0;
    std::memcpy(&xw, &x, 4);
    std::memcpy(&yw, &y, 8);
    std::uint64_t words[12] = {200, std::uint64_t(std::int64_t(-3)), 60000, std::uint64_t(std::int64_t(-1000)),
                               4000000000u, std::uint64_t(std::int64_t(-7)), 1ull << 40,
                               std::uint64_t(std::int64_t(-5)), xw, yw,
                               reinterpret_cast<std::uintptr_t>(&isum), reinterpret_cast<std::uintptr_t>(&fsum)};
    EXPECT_EQ(sComInvokeSlot(static_cast<ITestAll*>(obj_), 4, words, 12, (1u << 8) | (1u << 9)), 0u);
    EXPECT_EQ(isum, 200 - 3 + 60000 - 1000 + 4000000000ll - 7 + (1ll << 40) - 5);
    EXPECT_DOUBLE_EQ(fsum, 3.75);
}

TEST_F(LocalCall, NullCallReturnsOutValueInTheStream) {
    std::uint32_t in = 41, out = 0;
    ASSERT_EQ(s_->write_value(kSComU32, nullptr, &in, nullptr), 0u);
    ASSERT_EQ(sComCallLocal(static_cast<ITestAll*>(obj_), &kTestAllDesc, 3, s_.get()), 0u);
    ASSERT_EQ(s_->read_value(kSComU32, nullptr, &out, nullptr), 0u);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(s_->remaining(), 0u);
}

TEST_F(LocalCall, SlotPastTheLastMethodIsRefused) {
    EXPECT_EQ(sComCallLocal(static_cast<ITestAll*>(obj_), &kTestAllDesc, 3 + 15, s_.get()), kSComBadMethod);
    EXPECT_EQ(sComCallLocal(static_cast<ITestAll*>(obj_), &kTestAllDesc, 2, s_.get()), kSComBadMethod);
}

TEST_F(LocalCall, TextsAndObjectsTravelAndInObjectIsTheSamePointer) {
    const char* s = "abc";
    const char16_t* w = u"xy";
    char* io = VeskStringDup("old");
    ASSERT_EQ(s_->write_value(kSComString, nullptr, &s, nullptr), 0u);
    ASSERT_EQ(s_->write_value(kSComWString, nullptr, &w, nullptr), 0u);
    ASSERT_EQ(s_->write_value(kSComString, nullptr, &io, nullptr), 0u);
    ASSERT_EQ(sComCallLocal(static_cast<ITestAll*>(obj_), &kTestAllDesc, 5, s_.get()), 0u);
    char* so = nullptr;
    char16_t* wo = nullptr;
    VeskStringFree(io);
    io = nullptr;
    ASSERT_EQ(s_->read_value(kSComString, nullptr, &so, nullptr), 0u);
    ASSERT_EQ(s_->read_value(kSComWString, nullptr, &wo, nullptr), 0u);
    ASSERT_EQ(s_->read_value(kSComString, nullptr, &io, nullptr), 0u);
    EXPECT_STREQ(so, "abc!");
    EXPECT_EQ(std::u16string(wo), u"xy!");
    EXPECT_STREQ(io, "io:old");
    VeskStringFree(so);
    VeskBufferFree(reinterpret_cast<std::uint8_t*>(wo));
    VeskStringFree(io);

    auto* c = new Counter(5);
    ICounter* in = c;
    ICounter* io_obj = nullptr;
    ASSERT_EQ(s_->reset(0), 0u);
    ASSERT_EQ(s_->write_value(kSComInterface, &ICounter::iid, &in, nullptr), 0u);
    ASSERT_EQ(s_->write_value(kSComInterface, &ICounter::iid, &io_obj, nullptr), 0u);
    ASSERT_EQ(sComCallLocal(static_cast<ITestAll*>(obj_), &kTestAllDesc, 6, s_.get()), 0u);
    ICounter* out = nullptr;
    std::uint32_t value = 0;
    ASSERT_EQ(s_->read_value(kSComInterface, &ICounter::iid, &out, nullptr), 0u);
    ASSERT_EQ(s_->read_value(kSComInterface, &ICounter::iid, &io_obj, nullptr), 0u);
    ASSERT_EQ(s_->read_value(kSComU32, nullptr, &value, nullptr), 0u);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(out->value(), 100u);
    EXPECT_EQ(io_obj->value(), 1u);
    out->release();
    io_obj->release();
    s_->kept.clear();
    EXPECT_EQ(c->count(), 1u);
    c->release();
}

TEST_F(LocalCall, FailingMethodLeavesTheStreamEmpty) {
    std::uint32_t code = 777;
    char* io = nullptr;
    ASSERT_EQ(s_->write_value(kSComU32, nullptr, &code, nullptr), 0u);
    ASSERT_EQ(s_->write_value(kSComString, nullptr, &io, nullptr), 0u);
    EXPECT_EQ(sComCallLocal(static_cast<ITestAll*>(obj_), &kTestAllDesc, 11, s_.get()), 777u);
    EXPECT_EQ(s_->length(), 0u);
}

TEST_F(LocalCall, TruncatedInValuesFailWithoutCallingTheMethod) {
    std::uint8_t one = 1;
    ASSERT_EQ(s_->write_bytes(&one, 1), 0u);
    EXPECT_EQ(sComCallLocal(static_cast<ITestAll*>(obj_), &kTestAllDesc, 3, s_.get()), kSComReadPastEnd);
    EXPECT_EQ(s_->length(), 0u);
}

} // namespace
} // namespace vesk::testing
