// A reply slower than the transfer's time-out is given up.
#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/store/retrieval/url_moniker.h"
#include "testing/http_server.h"
#include "testing/temp_root.h"

namespace vesk::testing {
namespace {

TEST(HttpTimeoutTest, ASlowReplyTimesOut) {
    TempRoot root;
    HttpServer server;
    server.route("/slow", {200, "", "late", 90 * 1000});
    Buffer reply;
    // The answer would come after 90 s; the transfer gives up at 60 s.
    EXPECT_EQ(VeskGetUrl(server.url("/slow").c_str(), 0, nullptr, &reply), 504u);
    EXPECT_EQ(reply.size, 0u);
}

} // namespace
} // namespace vesk::testing
