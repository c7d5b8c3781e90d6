/*
 * Races two child processes that add different certificates to one "MY" store, then reads the
 * store back here and compares it with the full list of openssl fingerprints. An add that lost or
 * overwrote the other process's work would show up as a missing thumbprint.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/capi/sysstore/system_store.h"
#include "platform/capi/sysstore/tests/sysstore_certs.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

using namespace vesk::sysstore;
using namespace vesk::sysstore::testing;

namespace {

class SysStoreProcesses : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        dir_ = std::make_unique<vesk::testing::TempDir>();
        ASSERT_EQ(my_.open("MY"), 0u);
    }
    std::unique_ptr<vesk::testing::TempDir> dir_;
    SystemStore my_;
};

TEST_F(SysStoreProcesses, TwoProcessesAddingAtOnceLoseNothing) {
    constexpr int kEach = 12;
    std::vector<std::string> left, right;
    std::vector<std::string> prints;
    for (int i = 0; i < 2 * kEach; ++i) {
        // With kEach 12 this makes 24 certificates: odd indexes go to one process and even ones to
        // the other, so neither adds a certificate the other has.
        OpensslCert c = make_cert(dir_->path(), "c" + std::to_string(i), "/CN=c" + std::to_string(i));
        (i % 2 ? left : right).push_back(c.file.string());
        prints.push_back(c.fingerprint);
    }
    vesk::testing::ChildProcess one("sysstore_add_helper", left), two("sysstore_add_helper", right);
    EXPECT_EQ(one.wait(), 0);
    EXPECT_EQ(two.wait(), 0);
    std::vector<StoredCertificate> all;
    ASSERT_EQ(my_.enumerate(all), 0u);
    std::vector<std::string> got;
    for (auto& c : all) {
        got.push_back(c.thumbprint);
        EXPECT_EQ(c.properties.friendly_name, u"added");
    }
    // enumerate returns thumbprint order, so the expected list must be sorted before the two can
    // be compared.
    std::sort(prints.begin(), prints.end());
    EXPECT_EQ(got, prints);
    // No temporary file is left behind.
    for (auto& e : fs::directory_iterator(my_.folder()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".") && e.path().filename() != ".lock") << e.path();
}

} // namespace
