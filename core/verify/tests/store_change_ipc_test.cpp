// The stores stay the source of truth for a process that verifies again
// and again with warm caches: a certificate or CRL that another process adds
// to "CertificateCache" is used by the next verification, and one it
// deletes is no longer used; so is a trust anchor it deletes or adds.
#include "core/engine/verify_certificate.h"
#include "core/runtime/base/errors.h"
#include "core/verify/tests/engine_pki.h"
#include "core/verify/tests/option_values.h"
#include "testing/child_process.h"

namespace vesk::x509obj_test {
namespace {

EnginePki& pki() {
    static EnginePki* p = new EnginePki;
    return *p;
}

class StoreChangeTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        ASSERT_EQ(pki().failure, "");
        fill_store("TrustedCertificates", {cert("root")});
    }
    static Ref<ICertCertificate> cert(const std::string& name) {
        Ref<ICertCertificate> c;
        Buffer b = buf(read_file(pki().dir / (name + ".der")));
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << name;
        return c;
    }
    // What another process does to a store (the cache unless named): "add"
    // or "del" of a file of the PKI.
    static void change(const char* mode, const std::string& name, const char* store = "CertificateCache") {
        vesk::testing::ChildProcess helper("store_change_helper",
                                           {mode, store, (pki().dir / (name + ".der")).string()});
        ASSERT_EQ(helper.wait(std::chrono::seconds(120)), 0) << mode << " " << name;
    }
    // Twice, so that the second call runs on whatever the first one cached.
    static std::uint32_t verify_twice(const std::string& name, const InfoAttrList& options) {
        Ref<ICertVerificationStatus> first, second;
        const std::uint32_t rc = VeskVerifyCertificate(cert(name).get(), options, first.put());
        EXPECT_EQ(VeskVerifyCertificate(cert(name).get(), options, second.put()), rc) << name;
        return rc;
    }
};

TEST_F(StoreChangeTest, AnIntermediateAddedAndDeletedByAnotherProcess) {
    const InfoAttrList no_revocation{{"skipRevocationCheck", boolean(true)}};
    EXPECT_EQ(verify_twice("leaf", no_revocation), E_VERIFY_CERTIFICATE_NO_CHAIN);
    change("add", "mid");
    EXPECT_EQ(verify_twice("leaf", no_revocation), 0u) << VeskGetErrorDesc();
    change("del", "mid");
    EXPECT_EQ(verify_twice("leaf", no_revocation), E_VERIFY_CERTIFICATE_NO_CHAIN);
}

TEST_F(StoreChangeTest, ATrustAnchorDeletedAndAddedByAnotherProcess) {
    const InfoAttrList no_revocation{{"skipRevocationCheck", boolean(true)}};
    change("add", "mid");
    EXPECT_EQ(verify_twice("leaf", no_revocation), 0u) << VeskGetErrorDesc();
    change("del", "root", "TrustedCertificates");
    EXPECT_EQ(verify_twice("leaf", no_revocation), E_VERIFY_CERTIFICATE_NO_CHAIN);
    change("add", "root", "TrustedCertificates");
    EXPECT_EQ(verify_twice("leaf", no_revocation), 0u) << VeskGetErrorDesc();
}

TEST_F(StoreChangeTest, ACrlAddedAndDeletedByAnotherProcess) {
    change("add", "mid");
    change("add", "root_empty");
    // Without the CA's CRL the revoked leaf's status cannot be told.
    EXPECT_EQ(verify_twice("leaf_revoked", {}), E_VERIFY_REVSTATUS_UNDETERMINED);
    change("add", "mid_crl");
    EXPECT_EQ(verify_twice("leaf_revoked", {}), E_VERIFY_REVOKED);
    EXPECT_EQ(verify_twice("leaf", {}), 0u) << VeskGetErrorDesc();
    change("del", "mid_crl");
    EXPECT_EQ(verify_twice("leaf_revoked", {}), E_VERIFY_REVSTATUS_UNDETERMINED);
    // The root's CRL gone, the CA's chain can no longer be checked either.
    change("add", "mid_crl");
    EXPECT_EQ(verify_twice("leaf", {}), 0u) << VeskGetErrorDesc();
    change("del", "root_empty");
    EXPECT_EQ(verify_twice("leaf", {}), E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH);
}

} // namespace
} // namespace vesk::x509obj_test
