// The certificate view dialog's rows for certificates openssl makes: every
// extension kind the core prints, serial forms, split names, version 1; and
// a certificate with fields that cannot be read or hold broken UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/certs/cert_view.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/certs/tests/cert_maker.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::kvapi::testing::CertMaker;
using Rows = std::vector<CShowCertificateDlg::Row>;

// A name that only has a text.
class TextName final : public sComBase, public ICertName {
public:
    explicit TextName(std::string text) : text_(std::move(text)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertName>(this, id, out);
    }
    std::uint32_t to_string(char** out) override {
        *out = VeskStringDup(text_.c_str());
        return 0;
    }
    std::uint32_t from_string(const char*) override { return E_NOT_IMPLEMENTED; }
    std::uint32_t encode(Buffer&) override { return E_NOT_IMPLEMENTED; }
    std::uint32_t decode(const Buffer&) override { return E_NOT_IMPLEMENTED; }
    std::uint32_t next_rdn(IBase**, ICertRDN**) override { return E_NOT_IMPLEMENTED; }
    std::uint32_t add_rdn(IBase**, ICertRDN**) override { return E_NOT_IMPLEMENTED; }
    std::uint32_t add_rdn_values(int, const std::vector<ICertAttributeValue*>&, ICertRDN**) override {
        return E_NOT_IMPLEMENTED;
    }
    std::uint32_t delete_rdn(IBase**) override { return E_NOT_IMPLEMENTED; }
    std::uint32_t find_ava(const Buffer&, ICertAVA**) override { return E_NOT_IMPLEMENTED; }
    std::uint32_t is_equal(ICertName*, int*) override { return E_NOT_IMPLEMENTED; }

private:
    std::string text_;
};

// A certificate that answers like another one except for the fields it is
// told to fail.
class FailingCert final : public sComBase, public ICertCertificate {
public:
    explicit FailingCert(ICertCertificate* inner) : inner_(inner) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCertificate>(this, id, out);
    }
    bool fail_issuer = false, fail_not_before = false, fail_extensions = false;
    std::string subject_text; // in place of the certificate's subject when set

    std::uint32_t get_annotation(char** out) override { return inner_->get_annotation(out); }
    std::uint32_t set_annotation(const char* t) override { return inner_->set_annotation(t); }
    std::uint32_t get_version(std::uint16_t* v) override { return inner_->get_version(v); }
    std::uint32_t set_version(std::uint16_t v) override { return inner_->set_version(v); }
    std::uint32_t get_serial(Buffer& out) override { return inner_->get_serial(out); }
    std::uint32_t set_serial(const Buffer& s) override { return inner_->set_serial(s); }
    std::uint32_t get_sign_alg(Buffer& out) override { return inner_->get_sign_alg(out); }
    std::uint32_t set_sign_alg(const Buffer& o) override { return inner_->set_sign_alg(o); }
    std::uint32_t get_issuer(ICertName** out) override {
        return fail_issuer ? E_DATA_ERROR : inner_->get_issuer(out);
    }
    std::uint32_t get_subject(ICertName** out) override {
        if (subject_text.empty()) return inner_->get_subject(out);
        *out = new TextName(subject_text);
        return 0;
    }
    std::uint32_t get_not_before(ICertUTCTime** out) override {
        return fail_not_before ? E_DATA_ERROR : inner_->get_not_before(out);
    }
    std::uint32_t get_not_after(ICertUTCTime** out) override { return inner_->get_not_after(out); }
    std::uint32_t get_public_key(IAlgPublicKey** out) override { return inner_->get_public_key(out); }
    std::uint32_t set_public_key(IAlgPublicKey* k) override { return inner_->set_public_key(k); }
    std::uint32_t get_extensions(ICertExtensionList** out) override {
        return fail_extensions ? E_DATA_ERROR : inner_->get_extensions(out);
    }
    std::uint32_t verify_with_issuer(ICertCertificate* i) override { return inner_->verify_with_issuer(i); }
    std::uint32_t verify_with_key(IAlgPublicKey* k) override { return inner_->verify_with_key(k); }
    std::uint32_t check_validity(const TTime* t) override { return inner_->check_validity(t); }
    std::uint32_t same_issuer_serial(ICertCertificate* o, int* s) override {
        return inner_->same_issuer_serial(o, s);
    }
    std::uint32_t sign(IAlgPrivateKey* k) override { return inner_->sign(k); }
    std::uint32_t encode(Buffer& out) override { return inner_->encode(out); }
    std::uint32_t decode(const Buffer& der) override { return inner_->decode(der); }
    std::uint32_t digest(IAlgHash* h, Buffer& out) override { return inner_->digest(h, out); }
    std::uint32_t get_info(const char* k, Buffer& out) override { return inner_->get_info(k, out); }

private:
    sComMember<ICertCertificate> inner_;
};

class CertView : public vesk::testing::PluginTest {
protected:
    void TearDown() override { set_current_host(nullptr); }
    // The rows of the dialog shown through the export, closed with OK.
    Rows shown(ICertCertificate* cert) {
        CShowCertificateDlg dialog(kStrCertContents, cert);
        ScriptedUiHost host({ok(), expect_end(kIdOk)});
        EXPECT_EQ(host.run_modal(dialog), kIdOk);
        EXPECT_EQ(host.verdict(), "");
        EXPECT_EQ(dialog.caption, "Contents of the certificate");
        return dialog.rows();
    }
    static std::string value_of(const Rows& rows, const std::string& label) {
        for (const auto& r : rows)
            if (r.label == label) return r.value;
        return "<no row " + label + ">";
    }
    CertMaker certs_;
};

TEST_F(CertView, EveryExtensionKindTheCorePrints) {
    const std::string file = certs_.issue(
        "all", "0x0A1B2C3D4E",
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=clientAuth,emailProtection\nsubjectAltName=email:anna@example.se,DNS:host.example.se\n"
        "issuerAltName=URI:http://ca.example.se/\nbasicConstraints=critical,CA:TRUE,pathlen:1\n"
        "nameConstraints=permitted;DNS:.example.se\npolicyConstraints=requireExplicitPolicy:1\n"
        "certificatePolicies=1.2.752.1.2.3\npolicyMappings=1.2.752.1.2.3:1.2.752.1.2.4\n"
        "crlDistributionPoints=URI:http://ca.example.se/ca.crl\nfreshestCRL=URI:http://ca.example.se/delta.crl\n"
        "authorityInfoAccess=OCSP;URI:http://ocsp.example.se/\nnoCheck=ignored\nnsCertType=client,email\n"
        "2.5.29.16=DER:3011800f32303236303130313030303030305a\n1.2.3.4.5=DER:0500");
    Ref<ICertCertificate> cert = certs_.load(file);
    ASSERT_TRUE(cert);
    const Rows rows = shown(cert.get());
    EXPECT_EQ(value_of(rows, "Version:"), "3");
    EXPECT_EQ(value_of(rows, "Serial:"), " 0A1B 2C3D 4E");
    std::string fp = certs_.sh("openssl x509 -inform DER -in all.der -noout -fingerprint -sha1");
    fp = fp.substr(fp.find('=') + 1);
    std::string expected;
    for (std::size_t k = 0, n = 0; k + 1 < fp.size() && fp[k] != '\n'; k += 3, ++n)
        expected += fp.substr(k, 2) + (n % 2 ? " " : "");
    EXPECT_EQ(value_of(rows, "Fingerprint:"), expected);
    // One row per extension after the fingerprint, in the certificate's order.
    auto at = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.label == "Fingerprint:"; });
    ASSERT_NE(at, rows.end());
    std::vector<std::string> labels;
    // The core gives these three no value text.
    const std::set<std::string> no_text = {"X.509-ce-nameConstraints", "X.509-ce-policyConstraints",
                                           "PKIX-ocsp-nocheck"};
    for (++at; at != rows.end(); ++at) {
        labels.push_back(at->label);
        EXPECT_EQ(at->value.empty(), no_text.count(at->label) == 1) << at->label;
        EXPECT_NE(at->value, kUnreadableField) << at->label;
    }
    const std::vector<std::string> known = {
        "X.509-ce-subjectKeyIdentifier", "X.509-ce-authorityKeyIdentifier", "X.509-ce-keyUsage",
        "X.509-ce-extKeyUsage", "X.509-ce-subjectAltName", "X.509-ce-issuerAltName", "X.509-ce-basicConstraints",
        "X.509-ce-nameConstraints", "X.509-ce-policyConstraints", "X.509-ce-certificatePolicies",
        "X.509-ce-policyMappings", "X.509-ce-cRLDistributionPoints", "X.509-ce-freshestCRL",
        "PKIX-pe-authorityInfoAccess", "PKIX-ocsp-nocheck", "Netscape-cert-type", "X.509-ce-privateKeyUsagePeriod",
        "1.2.3.4.5",
    };
    for (const std::string& name : known)
        EXPECT_NE(std::find(labels.begin(), labels.end(), name), labels.end()) << name;
    EXPECT_EQ(labels.size(), known.size());
    EXPECT_EQ(value_of(rows, "X.509-ce-subjectAltName"), "Mail=anna@example.se,Host=host.example.se");
    EXPECT_EQ(value_of(rows, "X.509-ce-basicConstraints"), "cA = TRUE , pathLenConstraint = 1");
}

TEST_F(CertView, SerialsNamesAndVersionOne) {
    struct Case {
        const char* serial;
        const char* shown;
    };
    for (const Case& c : std::vector<Case>{{"0x01", "1"}, {"-2147483647", "-2147483647"}, {"0x0102030405", " 0102 0304 05"}}) {
        SCOPED_TRACE(c.serial);
        Ref<ICertCertificate> cert = certs_.load(certs_.issue("s", c.serial, "subjectKeyIdentifier=hash"));
        EXPECT_EQ(value_of(shown(cert.get()), "Serial:"), c.shown);
    }
    Ref<ICertCertificate> v1 = certs_.load(certs_.issue("v1", "9", "", "/CN=Anna Berg/O=Qorvel/C=SE"));
    const Rows rows = shown(v1.get());
    EXPECT_EQ(value_of(rows, "Version:"), "1");
    EXPECT_EQ(rows.back().label, "Fingerprint:");
    // Three parts, three rows.
    auto subject = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.label == "Subject:"; });
    ASSERT_LE(subject + 3, rows.end());
    EXPECT_EQ(subject[0].value, "C=SE");
    EXPECT_EQ(subject[1].label, "");
    EXPECT_EQ(subject[1].value, "O=Qorvel");
    EXPECT_EQ(subject[2].label, "");
    EXPECT_EQ(subject[2].value, "CN=Anna Berg");
    EXPECT_NE(value_of(rows, "Valid from:"), kUnreadableField);
}

TEST_F(CertView, UnreadableFieldsAreMarkedAndTheRestShown) {
    Ref<ICertCertificate> real = certs_.load(certs_.issue("u", "5", "keyUsage=digitalSignature"));
    // The core itself keeps names valid; another implementation of the
    // interface may hand out broken UTF-8 and characters beyond the first
    // plane.
    auto* failing = new FailingCert(real.get());
    Ref<ICertCertificate> cert;
    cert.attach(failing);
    failing->fail_issuer = true;
    failing->fail_not_before = true;
    failing->subject_text = "CN=Bad\xC3(rest \xF0\x9F\x98\x80,O=Qorvel";
    const Rows rows = shown(cert.get());
    EXPECT_EQ(value_of(rows, "Issuer:"), kUnreadableField);
    EXPECT_EQ(value_of(rows, "Valid from:"), kUnreadableField);
    EXPECT_NE(value_of(rows, "Valid to:"), kUnreadableField);
    std::string all;
    for (const auto& r : rows) all += r.value + "\n";
    EXPECT_NE(all.find("CN=Bad\xEF\xBF\xBD(rest \xF0\x9F\x98\x80\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\nO=Qorvel\n"), std::string::npos) << all;
    EXPECT_EQ(value_of(rows, "X.509-ce-keyUsage"), "digitalSignature");
    failing->fail_extensions = true;
    const Rows without = shown(cert.get());
    EXPECT_EQ(without.back().value, kUnreadableField);
    EXPECT_NE(value_of(without, "Fingerprint:"), kUnreadableField);
}

TEST_F(CertView, ShowCertDlgRunsTheDialogOnTheHost) {
    Ref<ICertCertificate> cert = certs_.load(certs_.path("ca.der"));
    ScriptedUiHost host({ok(), expect_end(kIdOk)});
    set_current_host(&host);
    EXPECT_EQ(QOAPI_ShowCertDlg(cert.get()), 0u);
    EXPECT_EQ(QOAPI_ShowCertDlg(nullptr), E_INVALID_PARAMETER);
    set_current_host(nullptr);
    EXPECT_EQ(host.verdict(), "");
}

} // namespace
} // namespace vesk::kvapi
