// The parsed-CRL cache reached through a store's entry: while the store's
// file is unchanged a lookup hands out the parsed CRL without reading the
// DER; every write to the file, by this process through another key or by
// another process, is seen by the next lookup.
#include <gtest/gtest.h>

#include <fstream>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/cert/x509obj/crl_cache.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "core/store/certdb/tests/openssl_ca.h"
#include "core/verify/tests/option_values.h"

namespace vesk::certdb_test {
namespace {

template <class T>
Ref<T> load(std::uint32_t (*loader)(const Buffer*, T**), const Bytes& der) {
    const Buffer b = buffer(der);
    Ref<T> out;
    EXPECT_EQ(loader(&b, out.put()), 0u);
    return out;
}

class StoredCrlTest : public vesk::testing::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        crl_cache_clear();
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", store_.put()), 0u);
        ASSERT_EQ(store_->add(load(VeskLoadCrl, ca_.crl(4)).get(), {}), 0u);
    }
    void TearDown() override { crl_cache_clear(); }

    // The CRL number of the one CRL the store holds; 0 when that fails.
    std::uint32_t number() {
        auto type = x509obj_test::any_of(kAnyUlong);
        EXPECT_EQ(type->write_u32(kSearchCrl), 0u);
        ObjectRefList found;
        EXPECT_EQ(store_->lookup({IndexKey{kIndexSearchType, type}}, found), 0u);
        Ref<ICertCRL> crl;
        std::uint32_t n = 0;
        if (found.size() != 1 || found[0]->query_interface(ICertCRL::iid, crl.put_void()) || crl->get_crl_number(&n))
            return 0;
        return n;
    }

    OpensslCa ca_;
    Ref<ICertCertificateStore> store_;
};

TEST_F(StoredCrlTest, ServedWithoutARereadUntilTheFileChanges) {
    EXPECT_EQ(number(), 4u);
    EXPECT_EQ(number(), 4u);
    EXPECT_EQ(crl_cache_counters().decodes, 1u);
    EXPECT_EQ(crl_cache_counters().hits, 1u);

    // An unrelated write to the same file: the DER is read and hashed again
    // and found in the cache.
    ASSERT_EQ(store_->add(load(VeskLoadCertificate, ca_.cert("/CN=Beside")).get(), {}), 0u);
    EXPECT_EQ(number(), 4u);
    EXPECT_EQ(crl_cache_counters().decodes, 1u);
    EXPECT_EQ(crl_cache_counters().hits, 2u);

    // The entry's DER rewritten in place through a key of this process's
    // own registry connection, as another writer would.
    const Bytes newer = ca_.crl(9);
    {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "CertificateCache\\Data\\1", vyx::CfgFlagWrite), vyx::CfgOk);
        vyx::CfgKeyPtr entry(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "Blob", vyx::CfgTypeBinary, 0, 0, newer.data(), std::uint32_t(newer.size())),
                  vyx::CfgOk);
    }
    EXPECT_EQ(number(), 9u);
    EXPECT_EQ(crl_cache_counters().decodes, 2u);
}

// The sqlite3 CLI rewrites the entry's DER in the store's file, as any local
// user may: the next lookup returns the new CRL, not the parsed one held.
TEST_F(StoredCrlTest, RewriteByAnotherProcessIsSeenByTheNextLookup) {
    EXPECT_EQ(number(), 4u);
    EXPECT_EQ(number(), 4u);
    ASSERT_EQ(crl_cache_counters().decodes, 1u);

    const auto der = ca_.dir() / "newer.der";
    {
        const Bytes newer = ca_.crl(9);
        std::ofstream(der, std::ios::binary)
            .write(reinterpret_cast<const char*>(newer.data()), std::streamsize(newer.size()));
    }
    const auto file = vesk::paths::machine_hive().parent_path() / "shared" / "CertificateCache.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    const std::string sql =
        "UPDATE vals SET data = readfile(" + vesk::testing::shell_quote(der.string()) +
        ") WHERE lname = 'blob' AND key = (SELECT d.id FROM keys d JOIN keys p ON d.parent = p.id"
        " JOIN keys s ON p.parent = s.id WHERE d.lname = '1' AND p.lname = 'data' AND s.lname = 'certificatecache');"
        " UPDATE meta SET v = v + 1 WHERE k = 'changes'; SELECT total_changes();";
    int status = -1;
    const std::string out = vesk::testing::run_command(
        "sqlite3 " + vesk::testing::shell_quote(file.string()) + " " + vesk::testing::shell_quote(sql), &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(out.substr(0, 2), "2\n") << "the entry's DER was not rewritten: " << out;
    EXPECT_EQ(number(), 9u);
    EXPECT_EQ(crl_cache_counters().decodes, 2u);
}

} // namespace
} // namespace vesk::certdb_test
