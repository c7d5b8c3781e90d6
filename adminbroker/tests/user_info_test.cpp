// The user records of SetUserInfo: what a well-formed array gives, and that
// no offset or length in it makes the reader look outside the array.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "adminbroker/user_info.h"

namespace vesk::adminbroker {
namespace {

// A level 2 array: the header with the comment at `comment_at` (units) and
// every other string field at 0, the flags, then the strings.
std::vector<std::uint8_t> level2(const std::u16string& strings, std::uint32_t comment_at, std::uint32_t flags) {
    std::vector<std::uint8_t> d(kUserInfo2Header, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = std::uint8_t(v >> (8 * i));
    };
    put(20, comment_at);
    put(24, flags);
    for (char16_t c : strings) {
        d.push_back(std::uint8_t(c));
        d.push_back(std::uint8_t(c >> 8));
    }
    return d;
}

TEST(AdminBrokerUserInfo, WellFormedRecords) {
    auto r = ReadUserInfo(kUserInfoLevel2, level2(std::u16string(u"anna\0qorvel-bound\0", 18), 5, kAccountDisabled));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, u"anna");
    EXPECT_EQ(r->comment, u"qorvel-bound");
    EXPECT_EQ(r->flags, kAccountDisabled);
    const std::vector<std::uint8_t> flags = {2, 0, 0, 0};
    auto f = ReadUserInfo(kUserInfoLevel1008, flags);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->flags, 2u);
}

TEST(AdminBrokerUserInfo, TheUserCommentIsTheMarker) {
    auto d = level2(std::u16string(u"anna\0desk\0HT:CN=Anna\0", 21), 5, 0);
    d[40] = 10; // usri2_usr_comment
    auto r = ReadUserInfo(kUserInfoLevel2, d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->comment, u"desk");
    EXPECT_EQ(r->user_comment, u"HT:CN=Anna");
}

TEST(AdminBrokerUserInfo, NothingOutsideTheArrayIsRead) {
    const std::u16string strings(u"anna\0qorvel\0", 12);
    struct Case {
        const char* name;
        std::uint32_t level;
        std::vector<std::uint8_t> data;
    };
    std::vector<Case> cases = {
        {"comment offset past the array", 2, level2(strings, 12, 0)},
        {"comment offset far past the array", 2, level2(strings, 0xFFFFFFFFu, 0)},
        {"string without its end", 2, level2(std::u16string(u"anna\0qorvel", 11), 5, 0)},
        {"no strings at all", 2, level2(u"", 0, 0)},
        {"an empty name", 2, level2(std::u16string(u"\0x\0", 3), 1, 0)},
        {"header cut short", 2, std::vector<std::uint8_t>(95, 0)},
        {"flags cut short", 1008, {2, 0, 0}},
        {"another level", 3, level2(strings, 5, 0)},
    };
    // An odd byte at the end of the area is no code unit.
    auto odd = level2(std::u16string(u"anna", 4), 0, 0);
    odd.push_back(0);
    cases.push_back({"half a terminator", 2, odd});
    for (const Case& c : cases) EXPECT_FALSE(ReadUserInfo(c.level, c.data)) << c.name;
}

} // namespace
} // namespace vesk::adminbroker
