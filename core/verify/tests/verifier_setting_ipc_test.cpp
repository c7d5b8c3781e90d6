// The verifier's registry setting is kept for the process while the
// registry file that holds it is unchanged: a write by another process counts
// for the very next verifier.
#include "core/runtime/os/registry_config.h"
#include "core/verify/tests/option_values.h"
#include "core/verify/tests/verifier_pki.h"
#include "core/verify/verifier.h"
#include "testing/child_process.h"

namespace vesk::x509obj_test {
namespace {

VerifierPki& pki() { return verifier_pki(); }

class VerifierSettingTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        ASSERT_EQ(pki().failure, "");
        fill_store("TrustedCertificates", {cert("root")});
    }
    Ref<ICertCertificate> cert(const std::string& name) { return load(read_file(pki().dir / (name + ".der"))); }
    // A fresh verifier on a path whose length constraint fails: 5003 while
    // the constraint is checked, 0 when the setting switches it off.
    std::uint32_t verify_path() {
        CertificateList chain;
        for (const char* n : {"leaf_sub_pl0", "sub_pl0", "ca_pl0", "root"}) chain.push_back(cert(n));
        Ref<ICertCertificateVerifier> v;
        EXPECT_EQ(VeskCreateCertVerifier(v.put()), 0u);
        Ref<ICertVerificationStatusInternal> s;
        EXPECT_EQ(VeskCreateCertVerificationStatusInternal(s.put()), 0);
        TTime t{};
        EXPECT_EQ(VeskGetCurrentTime(t), 0u);
        return v->verify_chain(chain, InfoAttrList{{"time", time_value(t)}}, s.get());
    }
    static void write_setting(const char* text) {
        vesk::testing::ChildProcess helper("verifier_setting_helper", {"CheckPathLength", text});
        ASSERT_EQ(helper.wait(std::chrono::seconds(120)), 0) << text;
    }
};

TEST_F(VerifierSettingTest, CheckPathLengthWrittenByAnotherProcessCountsForTheNextVerifier) {
    // Twice each, so that the second verifier runs on what the first kept.
    EXPECT_EQ(verify_path(), 5003u);
    EXPECT_EQ(verify_path(), 5003u);
    write_setting("false");
    EXPECT_EQ(verify_path(), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(verify_path(), 0u) << VeskGetErrorDesc();
    write_setting("true");
    EXPECT_EQ(verify_path(), 5003u);
    write_setting("No");
    EXPECT_EQ(verify_path(), 0u) << VeskGetErrorDesc();
}

} // namespace
} // namespace vesk::x509obj_test
