// The broker's methods on the machine hive of the test's root: the table's
// values are written and deleted, nothing outside it is touched, key trees
// go whole, and only the trusted store's certificates change.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "adminbroker/broker.h"
#include "adminbroker/tests/broker_test_util.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::adminbroker {
namespace {

// The broker's methods take the path with its SOFTWARE prefix. The helpers below read the same key
// without it, as Policies\Qorvel\Logon.
const std::string kLogon = "SOFTWARE\\Policies\\Qorvel\\Logon";

class AdminBrokerMethods : public vesk::testing::RootedTest {
protected:
    static long long dword_at(const char* path, const char* name) { return vesk::testing::machine_dword(path, name); }
    // Opened without the create flag, so that probing for a key does not make it.
    static bool key_exists(const char* path) {
        vyx::CfgKey k = nullptr;
        if (vyx::CfgOpenKey(&k, nullptr, nullptr, path, 0) != vyx::CfgOk) return false;
        (void)vyx::CfgCloseKey(k, 0);
        return true;
    }
    // Little-endian bytes, lowest first: 1 becomes {1, 0, 0, 0}.
    static std::vector<std::uint8_t> dword(std::uint32_t v) {
        return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    }
    // Certificates stored in the trusted store.
    static std::size_t trusted_count() {
        Ref<ICertCertificateStore> s;
        // A fatal assertion cannot be used in a function that returns a value, so a failed open is
        // recorded here and counted as 0.
        EXPECT_EQ(VeskOpenCertificateStore("TrustedCertificates", s.put()), 0u);
        if (!s) return 0;
        std::size_t n = 0;
        IBase* it = nullptr;
        // `it` starts at null and carries the position from one call to the next. Any nonzero
        // result ends the count, and each entry is released before the next is fetched.
        for (;;) {
            Ref<IBase> e;
            if (s->list(&it, e.put())) break;
            ++n;
        }
        return n;
    }
};

TEST_F(AdminBrokerMethods, TableValuesAreWrittenAndDeleted) {
    const auto one = dword(1);
    ASSERT_EQ(RgWriteValue(kLogon, "LocalCardLogon", kRegDword, one), 0u);
    EXPECT_EQ(dword_at("Policies\\Qorvel\\Logon", "LocalCardLogon"), 1);
    EXPECT_EQ(RgDeleteValue(kLogon, "LocalCardLogon"), 0u);
    // The helper gives -1 for a missing value, which no stored DWORD can produce because it is
    // read as unsigned.
    EXPECT_EQ(dword_at("Policies\\Qorvel\\Logon", "LocalCardLogon"), -1);
}

TEST_F(AdminBrokerMethods, NothingOutsideTheTableIsTouched) {
    const auto one = dword(1);
    EXPECT_EQ(RgWriteValue("SOFTWARE\\Qorvel2\\Logon", "LocalCardLogon", kRegDword, one), kFail);
    EXPECT_EQ(RgWriteValue("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Shell", 1, one), kFail);
    // Path and name are in the table here and only the type differs.
    EXPECT_EQ(RgWriteValue(kLogon, "LocalCardLogon", 3, one), kFail);
    EXPECT_FALSE(key_exists("Qorvel2"));
    EXPECT_FALSE(key_exists("Microsoft"));
    // The write with the wrong type named a listed path, so a missing Policies key shows that a
    // refused write does not even leave its parent keys behind.
    EXPECT_FALSE(key_exists("Policies"));
    std::uint32_t disposition = 0;
    EXPECT_EQ(RgCreateKey("SOFTWARE\\Qorvel\\Vesk\\Modules", &disposition), kFail);
    EXPECT_EQ(RgDeleteKey("SOFTWARE\\Qorvel", "Vesk"), kFail);
}

TEST_F(AdminBrokerMethods, DeletingAMissingValueLeavesASubkeyOfThatName) {
    std::uint32_t disposition = 0;
    // The subkey takes the name of a value in the table, so the delete passes the table's check
    // and then finds no such value.
    ASSERT_EQ(RgCreateKey(kLogon + "\\LocalCardLogon", &disposition), 0u);
    // The result has to be "not found" and the subkey has to survive: deleting a value must not
    // fall back to deleting a key of the same name.
    EXPECT_EQ(RgDeleteValue(kLogon, "LocalCardLogon"), vyx::CfgNotFound);
    EXPECT_TRUE(key_exists("Policies\\Qorvel\\Logon\\LocalCardLogon"));
}

TEST_F(AdminBrokerMethods, KeysAreCreatedOnceAndDeletedWhole) {
    std::uint32_t disposition = 0;
    // One call makes the missing levels Rules, A and B. The disposition is 1 for a key newly made
    // and 2 for one that was already there.
    ASSERT_EQ(RgCreateKey(kLogon + "\\Rules\\A\\B", &disposition), 0u);
    EXPECT_EQ(disposition, 1u);
    ASSERT_EQ(RgCreateKey(kLogon + "\\Rules\\A\\B", &disposition), 0u);
    EXPECT_EQ(disposition, 2u);
    ASSERT_EQ(RgCreateKey(kLogon + "\\Rules\\C", &disposition), 0u);
    // Rules still holds A\B and C at this point, so success means the whole tree went, while the
    // parent key stays.
    EXPECT_EQ(RgDeleteKey(kLogon, "Rules"), 0u);
    EXPECT_FALSE(key_exists("Policies\\Qorvel\\Logon\\Rules"));
    EXPECT_TRUE(key_exists("Policies\\Qorvel\\Logon"));
    EXPECT_EQ(RgDeleteKey(kLogon, "Rules"), kNotThere);
    // Rules is already gone, yet the answer is kFail and not kNotThere: a subkey of more than one
    // component is refused for its form, before any lookup. The empty name is refused likewise.
    EXPECT_EQ(RgDeleteKey(kLogon, "Rules\\A"), kFail);
    EXPECT_EQ(RgDeleteKey(kLogon, ""), kFail);
}

TEST_F(AdminBrokerMethods, OnlyTheTrustedStoreChanges) {
    const std::vector<std::uint8_t> der = vesk::testing::openssl_certificate("/CN=Trusted");
    ASSERT_FALSE(der.empty());
    // The certificate is good, so the store's name alone causes this refusal; the next line turns
    // it round with the right store and no bytes.
    EXPECT_EQ(AddTrustedCertificate("CertificateCache", der), kInvalidArg);
    EXPECT_EQ(AddTrustedCertificate("TrustedCertificates", {}), kInvalidArg);
    ASSERT_EQ(AddTrustedCertificate("TrustedCertificates", der), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(trusted_count(), 1u);
    EXPECT_EQ(DeleteTrustedCertificate("CertificateCache", der), kInvalidArg);
    EXPECT_EQ(DeleteTrustedCertificate("TrustedCertificates", der), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(trusted_count(), 0u);
    // A second delete reports that the certificate is absent instead of succeeding quietly.
    EXPECT_EQ(DeleteTrustedCertificate("TrustedCertificates", der), kNotThere);
    // Not empty, so it gets past the check for missing bytes and has to fail as a certificate. The
    // test fixes no particular error code for that.
    const std::vector<std::uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_NE(AddTrustedCertificate("TrustedCertificates", junk), 0u);
}

} // namespace
} // namespace vesk::adminbroker
