// A server that accepts connections and never answers: every call gives up
// within its time-out instead of waiting forever.
#include <chrono>

#include <gtest/gtest.h>

#include "core/store/directory/tests/directory_test_util.h"
#include "testing/slapd.h"

namespace vesk::testing {
namespace {

TEST(LdapTimeoutTest, ASilentServerMakesTheCallFail) {
    TempRoot root;
    SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    const std::string base = "127.0.0.1:" + std::to_string(silent.port()) + "/dc=example,dc=org";
    for (const std::string scheme : {"ldap://", "ldaps://"}) {
        SCOPED_TRACE(scheme);
        auto start = std::chrono::steady_clock::now();
        Ref<IDsObject> o;
        EXPECT_EQ(VeskDsOpenObject((scheme + base).c_str(), nullptr, o.put()), 6301u);
        // The operation's time-out is 30 s; the bound is generous.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(3));
    }
}

} // namespace
} // namespace vesk::testing
