// Several processes writing "CertificateCache" at once, through the store's
// machine-wide lock: nothing is lost, nothing is stored twice, the index
// stays whole; a process of another user takes part through the same lock.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "core/store/certdb/store.h"
#include "core/store/certdb/tests/certdb_test_util.h"
#include "core/store/certdb/tests/openssl_ca.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::certdb_test {
namespace {

using vesk::testing::ChildProcess;

// The body of a test runs with store_ already open in this process, so its lookups go through a
// handle older than the helpers' writes.
class StoreIpcTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        register_classes();
        // A failed open here is fatal, and gtest then skips the test body, so the tests use store_
        // without checking it.
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", store_.put()), 0u);
        // A helper of another user must reach the folders.
        ::chmod(root_.path().c_str(), 0755);
        ::chmod(ca_.dir().c_str(), 0755);
    }
    std::string folder() const { return ca_.dir().string(); }
    // Gives the number of matches rather than a yes or no: 0 is absent, 1 stored once, and 2 would
    // show a duplicate. It asks through the long-lived store_, so it also tells whether this
    // process sees what the helpers changed.
    std::uint32_t found(const std::string& cn) {
        ObjectRefList out;
        EXPECT_EQ(store_->lookup_from_name(("CN=" + cn).c_str(), out), 0u);
        return std::uint32_t(out.size());
    }
    // Opens a CStore of its own for the count, so nothing that store_ keeps between calls can
    // colour the result.
    std::uint32_t entries() {
        CStore db;
        EXPECT_EQ(db.Open("CertificateCache"), 0u);
        CIdList ids;
        EXPECT_EQ(db.ListIds(ids), 0u);
        return ids.count();
    }
    OpensslCa ca_;
    Ref<ICertCertificateStore> store_;
};

TEST_F(StoreIpcTest, TwoProcessesAddDifferentCertificatesAtOnce) {
    // The files must be written before a helper starts: the first one reads a0.der to a499.der
    // from this folder and exits with 4 on an empty read.
    ca_.many("a", 500);
    ca_.many("b", 500, 1000);
    // Switching to another user needs root. Without it the --as-nobody helper would exit with 90,
    // so that writer is left out and the expected total is lower.
    const bool root = ::geteuid() == 0;
    if (root) ca_.many("c", 100, 2000);
    {
        ChildProcess a("store_writer_helper", {"add", folder(), "a", "0", "500"});
        ChildProcess b("store_writer_helper", {"add", folder(), "b", "0", "500"});
        // All writers are started before the first wait. Waiting for one before starting the next
        // would run them in turn and test no contention.
        std::optional<ChildProcess> c;
        if (root) c.emplace("store_writer_helper", std::vector<std::string>{"--as-nobody", "add", folder(), "c", "0", "100"});
        EXPECT_EQ(a.wait(std::chrono::seconds(300)), 0);
        EXPECT_EQ(b.wait(std::chrono::seconds(300)), 0);
        if (c) { EXPECT_EQ(c->wait(std::chrono::seconds(300)), 0); }
    }
    // 500 + 500, and 100 more when the third writer ran.
    const std::uint32_t total = root ? 1100 : 1000;
    EXPECT_EQ(entries(), total);
    EXPECT_EQ(dword_of("CertificateCache", "IndexCount"), total); // every id handed out once
    // The total alone would still match if one certificate were lost and another stored twice, so
    // the subjects are looked up one by one.
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(found("a" + std::to_string(i)), 1u) << i;
        EXPECT_EQ(found("b" + std::to_string(i)), 1u) << i;
    }
    if (root) {
        for (int i = 0; i < 100; ++i) EXPECT_EQ(found("c" + std::to_string(i)), 1u) << i; }
    expect_consistent("CertificateCache");
}

TEST_F(StoreIpcTest, TwoProcessesAddingTheSameCertificatesStoreEachOnce) {
    ca_.many("s", 200);
    {
        // Both helpers add the same 200 files, so one of them meets certificates that are stored
        // already. Its add must still return 0, since the helper exits with 6 on any other result.
        ChildProcess a("store_writer_helper", {"add", folder(), "s", "0", "200"});
        ChildProcess b("store_writer_helper", {"add", folder(), "s", "0", "200"});
        EXPECT_EQ(a.wait(std::chrono::seconds(300)), 0);
        EXPECT_EQ(b.wait(std::chrono::seconds(300)), 0);
    }
    EXPECT_EQ(entries(), 200u);
    // A sample of 29 subjects (0, 7, ... 196); the total of 200 above covers the rest.
    for (int i = 0; i < 200; i += 7) EXPECT_EQ(found("s" + std::to_string(i)), 1u) << i;
    expect_consistent("CertificateCache");
}

TEST_F(StoreIpcTest, TwoProcessesOneAddingWhileTheOtherDeletes) {
    ca_.many("d", 300);
    ca_.many("e", 300, 1000);
    {
        // The fill has to finish first, so that the deleter finds all 300 d entries while the
        // adder is still bringing in the e ones.
        ChildProcess fill("store_writer_helper", {"add", folder(), "d", "0", "300"});
        ASSERT_EQ(fill.wait(std::chrono::seconds(300)), 0);
    }
    {
        ChildProcess adder("store_writer_helper", {"add", folder(), "e", "0", "300"});
        // Deletes 150 entries whose subject starts with CN=d, which no e entry does. The helper
        // starts its listing again if it ends early, and exits with 8 if it can't reach 150.
        ChildProcess deleter("store_writer_helper", {"del", "d", "150"});
        EXPECT_EQ(adder.wait(std::chrono::seconds(300)), 0);
        EXPECT_EQ(deleter.wait(std::chrono::seconds(300)), 0);
    }
    // 300 d + 300 e - 150 deleted = 450.
    EXPECT_EQ(entries(), 450u);
    // The sum leaves open which d entries went; it asks only that half of them remain.
    std::uint32_t d_left = 0;
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(found("e" + std::to_string(i)), 1u) << i;
        d_left += found("d" + std::to_string(i));
    }
    EXPECT_EQ(d_left, 150u);
    expect_consistent("CertificateCache");
}

// Lookups keep the id lists they parsed while the file is unchanged: an add
// and a delete by another process show on the very next lookup.
TEST_F(StoreIpcTest, ALookupSeesAnotherProcesssAddAndDeleteAtOnce) {
    // Three files are made but the fill adds only k0 and k1; k2 is kept back for the later add.
    ca_.many("k", 3);
    {
        ChildProcess fill("store_writer_helper", {"add", folder(), "k", "0", "2"});
        ASSERT_EQ(fill.wait(std::chrono::seconds(300)), 0);
    }
    // The second round repeats the lookups with the file unchanged, so they can be answered from
    // kept lists. That includes the miss on k2, which must not outlive the add below.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(found("k0"), 1u);
        EXPECT_EQ(found("k1"), 1u);
        EXPECT_EQ(found("k2"), 0u);
    }
    {
        ChildProcess adder("store_writer_helper", {"add", folder(), "k", "2", "1"});
        ASSERT_EQ(adder.wait(std::chrono::seconds(300)), 0);
    }
    EXPECT_EQ(found("k2"), 1u);
    EXPECT_EQ(found("k0"), 1u);
    {
        ChildProcess deleter("store_writer_helper", {"del", "k0", "1"});
        ASSERT_EQ(deleter.wait(std::chrono::seconds(300)), 0);
    }
    EXPECT_EQ(found("k0"), 0u);
    EXPECT_EQ(found("k1"), 1u);
    EXPECT_EQ(found("k2"), 1u);
    expect_consistent("CertificateCache");
}

// Many different subjects looked up while the file is unchanged are then
// answered from the whole subject index read at once, and entries from one
// read each: another process's add and delete still show on the very next
// lookup, before and after the index is read whole again.
TEST_F(StoreIpcTest, ManyLookupsSeeAnotherProcesssAddAndDeleteAtOnce) {
    ca_.many("w", 101);
    {
        ChildProcess fill("store_writer_helper", {"add", folder(), "w", "0", "100"});
        ASSERT_EQ(fill.wait(std::chrono::seconds(300)), 0);
    }
    // Adds up the matches for w0 to w99, leaving out the number in skip; -1 leaves out none.
    auto all_found = [&](int skip) {
        int n = 0;
        for (int i = 0; i < 100; ++i)
            if (i != skip) n += int(found("w" + std::to_string(i)));
        return n;
    };
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(all_found(-1), 100);
        EXPECT_EQ(found("w100"), 0u);
        EXPECT_EQ(found("W42"), 1u); // names compare without case
    }
    {
        ChildProcess adder("store_writer_helper", {"add", folder(), "w", "100", "1"});
        ASSERT_EQ(adder.wait(std::chrono::seconds(300)), 0);
    }
    EXPECT_EQ(found("w100"), 1u);
    {
        ChildProcess deleter("store_writer_helper", {"del", "w5", "1"}); // the first CN=w5... listed
        ASSERT_EQ(deleter.wait(std::chrono::seconds(300)), 0);
    }
    // The prefix CN=w5 fits w5 and w50 to w59, so the entry that went is found by trying these
    // eleven. If none is missing, gone stays -1 and the assert stops the test.
    int gone = -1;
    for (int i : {5, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59})
        if (found("w" + std::to_string(i)) == 0) gone = i;
    ASSERT_NE(gone, -1);
    // 100 names less the skipped one: 99 shows that the helper deleted nothing else.
    EXPECT_EQ(all_found(gone), 99);
    EXPECT_EQ(found("w100"), 1u);
    {
        ChildProcess deleter("store_writer_helper", {"del", "w100", "1"});
        ASSERT_EQ(deleter.wait(std::chrono::seconds(300)), 0);
    }
    EXPECT_EQ(found("w100"), 0u);
    EXPECT_EQ(all_found(gone), 99);
    expect_consistent("CertificateCache");
}

TEST_F(StoreIpcTest, TwoProcessesOpeningAStaleStoreRegenerateItOnce) {
    ca_.many("r", 300);
    {
        ChildProcess fill("store_writer_helper", {"add", folder(), "r", "0", "300"});
        ASSERT_EQ(fill.wait(std::chrono::seconds(300)), 0);
    }
    // Without this value the index counts as stale at the next open. store_ was opened before, and
    // the test opens no other store until the helpers run, so the regeneration is left to them.
    remove_value("CertificateCache", "IndexVersion");
    // Error-level tracing into a file: each regeneration writes one
    // "upgrade index" line.
    const auto log = root_.path() / "trace.log";
    {
        CfgKey k = nullptr;
        ASSERT_EQ(CfgOpenKey(&k, "Qorvel", "Debug", "*", CfgFlagWrite | CfgFlagCreate), CfgOk);
        CfgKeyPtr hold(k);
        std::uint32_t flags = 0x02;
        ASSERT_EQ(CfgSetValue(k, "DebugFlags", CfgTypeDword, 0, 0, &flags, 4), CfgOk);
        ASSERT_EQ(CfgOpenKey(&k, "Qorvel", nullptr, nullptr, CfgFlagWrite), CfgOk);
        // k now holds the second key while hold still owns the first; reset closes the first and
        // takes over the second.
        hold.reset(k);
        const std::string path = log.string();
        // The size counts the terminating zero, hence the + 1.
        ASSERT_EQ(CfgSetValue(k, "DbgTraceFile", CfgTypeString, 0, 0, path.c_str(), std::uint32_t(path.size() + 1)),
                  CfgOk);
    }
    {
        ChildProcess a("store_writer_helper", {"open"});
        ChildProcess b("store_writer_helper", {"open"});
        EXPECT_EQ(a.wait(std::chrono::seconds(300)), 0);
        EXPECT_EQ(b.wait(std::chrono::seconds(300)), 0);
    }
    // Read after both helpers have exited, so their trace lines are in the file. A count of 2
    // would mean that both rebuilt the index, 0 that neither did.
    std::ifstream in(log);
    std::string line;
    int regenerations = 0;
    while (std::getline(in, line)) regenerations += line.find("CertificateCache upgrade index") != std::string::npos;
    EXPECT_EQ(regenerations, 1);
    EXPECT_EQ(dword_of("CertificateCache", "IndexVersion"), kIndexVersion);
    // The rebuild keeps the id counter: it still stands at 300, one for each certificate of the
    // fill.
    EXPECT_EQ(dword_of("CertificateCache", "IndexCount"), 300u);
    expect_consistent("CertificateCache");
}

} // namespace
} // namespace vesk::certdb_test
