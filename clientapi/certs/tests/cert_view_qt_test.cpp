// The certificate view dialog on the Qt host's real widgets (offscreen),
// kept as a screenshot among the test outputs.
#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/certs/cert_view.h"
#include "clientapi/certs/tests/cert_maker.h"
#include "platform/ui/qt/tests/qt_script.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;

class CertViewQt : public vesk::testing::PluginTest {};

TEST_F(CertViewQt, ShowsTheFieldsOfACertificate) {
    vesk::ui::testing::qt_app();
    vesk::kvapi::testing::CertMaker certs;
    Ref<ICertCertificate> cert = certs.load(certs.issue(
        "shown", "0x0A1B2C3D4E",
        "subjectKeyIdentifier=hash\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n"
        "subjectAltName=email:anna@example.se\ncrlDistributionPoints=URI:http://ca.example.se/ca.crl",
        "/CN=Anna Berg/OU=Labs/O=Qorvel/C=SE"));
    ASSERT_TRUE(cert);
    CShowCertificateDlg dialog(kStrCertContents, cert.get());
    QtUiHost host;
    set_current_host(&host);
    vesk::ui::testing::QtScript run(host, {click(kIdOk)});
    EXPECT_EQ(run.run(dialog), kIdOk);
    set_current_host(nullptr);
    EXPECT_EQ(run.verdict(), "");
    EXPECT_GE(run.shots().size(), 1u);
    EXPECT_EQ(dialog.rows().back().label, "X.509-ce-cRLDistributionPoints");
}

} // namespace
} // namespace vesk::kvapi
