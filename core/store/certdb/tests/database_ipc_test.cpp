// A writer killed while it adds leaves a whole store: every id the index
// files has its entry, and every entry is filed.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/certdb/tests/certdb_test_util.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::certdb_test {
namespace {

class DatabaseIpcTest : public vesk::testing::RootedTest {};

TEST_F(DatabaseIpcTest, WriterKilledWhileAddingLeavesEveryEntryWholeAndIndexed) {
    {
        CStore db;
        ASSERT_EQ(db.Open("CertificateCache"), 0u);
    }
    vesk::testing::ChildProcess writer("certdb_add_helper", {"CertificateCache", "1000000", "w"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (dword_of("CertificateCache", "IndexCount", 0) < 40 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    writer.kill();
    EXPECT_EQ(writer.wait(), -9);
    const std::uint32_t count = dword_of("CertificateCache", "IndexCount", 0);
    ASSERT_GE(count, 40u);
    expect_consistent("CertificateCache");
    CStore db;
    ASSERT_EQ(db.Open("CertificateCache"), 0u);
    CIdList all;
    ASSERT_EQ(db.ListIds(all), 0u);
    EXPECT_EQ(all.count(), count); // ids 1..count, none lost, none half there
    for (std::uint32_t id : all.ids()) {
        Buffer data;
        ASSERT_EQ(db.GetEntryData(id, data), 0u) << id;
        EXPECT_EQ(data.size, 3000u + (id - 1) % 50000) << id;
    }
}

} // namespace
} // namespace vesk::certdb_test
