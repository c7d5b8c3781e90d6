// The object token of slot 1000: the trusted certificates of the test's
// VESK_ROOT as certificate, NSS trust and public-key objects, seen in
// process and by pkcs11-tool; session objects and software mechanisms.
#include <filesystem>
#include <algorithm>
#include <fstream>

#include "core/cert/x509obj/certificate.h"
#include "core/pkcs11/module/tests/outside_fixture.h"
#include "core/pkcs11/module/tests/p11_calls.h"
#include "core/pkcs11/module/tests/slot_fixture.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"

#include <p11-kit/pkcs11x.h>

namespace vesk::pkcs11_test {
namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;
namespace fs = std::filesystem;

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class Pkcs11ObjectTokenTest : public Pkcs11SlotFixture {
protected:
    // A self-signed CA of OpenSSL added to "TrustedCertificates"; its subject
    // as the name object writes it comes from the token's label.
    void trust(const std::string& cn) {
        const std::string dir = shell_quote(scratch_.path().string());
        std::string file = cn;
        std::replace(file.begin(), file.end(), ' ', '_');
        int status = 0;
        const std::string out = run_command("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + file +
                                                ".key -subj '/O=Kelvaro Tests/CN=" + cn + "' -days 30 -outform DER -out " +
                                                file + ".der 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
        const Bytes der = read_file(scratch_.path() / (file + ".der"));
        Buffer b;
        ASSERT_EQ(b.assign(der.data(), der.size()), 0u);
        sComMember<ICertCertificate> cert;
        ASSERT_EQ(VeskLoadCertificate(&b, cert.put()), 0u) << VeskGetErrorDesc();
        // The installation makes the store's key; root may write it.
        vyx::CfgKey key = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "TrustedCertificates", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgCloseKey(key, 0);
        sComMember<ICertCertificateStore> store;
        ASSERT_EQ(VeskOpenCertificateStore("TrustedCertificates", store.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(store->add(cert.get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
        ders_.push_back(der);
    }

    vesk::testing::TempDir scratch_;
    std::vector<Bytes> ders_;
};

TEST_F(Pkcs11ObjectTokenTest, TrustedCertificatesAreThreeObjectsEachInStoreOrder) {
    trust("Root One");
    trust("Root Two");
    if (HasFatalFailure()) return;
    start();
    P11 p{f_};
    const CK_TOKEN_INFO info = p.token_info(1000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32),
              "Kelvaro Object Token            ");
    EXPECT_EQ(info.flags, CK_FLAGS(CKF_WRITE_PROTECTED));
    const CK_SESSION_HANDLE s = p.open(1000);
    const auto all = p.find(s);
    ASSERT_EQ(all.size(), 6u);
    const CK_OBJECT_CLASS classes[] = {CKO_CERTIFICATE, CKO_NSS_TRUST, CKO_PUBLIC_KEY};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.ulong_attr(s, all[i], CKA_CLASS), classes[i % 3]);
        const std::string label = text(p.attr(s, all[i], CKA_LABEL));
        EXPECT_EQ(label.rfind("Trusted:", 0), 0u) << label;
        EXPECT_NE(label.find(i < 3 ? "Root One" : "Root Two"), std::string::npos) << label;
    }
    EXPECT_EQ(p.attr(s, all[0], CKA_VALUE), ders_[0]);
    EXPECT_EQ(p.attr(s, all[3], CKA_VALUE), ders_[1]);
    EXPECT_EQ(p.ulong_attr(s, all[1], CKA_TRUST_SERVER_AUTH), CKT_NSS_TRUSTED_DELEGATOR);
    EXPECT_EQ(p.ulong_attr(s, all[1], CKA_TRUST_EMAIL_PROTECTION), CKT_NSS_TRUSTED_DELEGATOR);
    // The trust object's hash is OpenSSL's fingerprint of the certificate.
    int status = 0;
    const std::string fp = run_command("openssl x509 -inform DER -in " +
                                           shell_quote((scratch_.path() / "Root_One.der").string()) +
                                           " -noout -fingerprint -sha1 2>&1",
                                       &status);
    ASSERT_EQ(status, 0) << fp;
    std::string hex = hex_upper(p.attr(s, all[1], CKA_CERT_SHA1_HASH)), colons;
    for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
    EXPECT_NE(fp.find(colons), std::string::npos) << fp << " / " << colons;
    // By class alone: the two certificates.
    EXPECT_EQ(p.find_class(s, CKO_CERTIFICATE), (std::vector<CK_OBJECT_HANDLE>{all[0], all[3]}));

    const std::string listing = run_command(
        loader_env() + "pkcs11-tool --module " + shell_quote(VESK_CORE_LIBRARY) + " --slot 1000 -O 2>&1", &status);
    ASSERT_EQ(status, 0) << listing;
    std::size_t at = 0;
    for (const char* want : {"Root One", "Root One", "Root Two", "Root Two"}) {
        at = listing.find(want, at);
        ASSERT_NE(at, std::string::npos) << want << "\n" << listing;
        ++at;
    }
    EXPECT_NE(listing.find("Certificate Object"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Public Key Object"), std::string::npos) << listing;
}

// The token's own edges: log-ins do nothing, the mechanism list is the
// registry's in software and says how many entries it needs, created
// objects get handles, unknown classes and bad templates are refused.
TEST_F(Pkcs11ObjectTokenTest, EdgesOfTheObjectToken) {
    start();
    P11 p{f_};
    const CK_SESSION_HANDLE s = p.open(1000, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(p.login(s, "anything"), CKR_OK);
    EXPECT_EQ(f_->C_Logout(s), CKR_OK);
    CK_SESSION_INFO si{};
    ASSERT_EQ(f_->C_GetSessionInfo(s, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
    CK_ULONG n = 0;
    ASSERT_EQ(f_->C_GetMechanismList(1000, nullptr, &n), CKR_OK);
    ASSERT_GT(n, 4u);
    std::vector<CK_MECHANISM_TYPE> list(n);
    CK_ULONG few = 2;
    EXPECT_EQ(f_->C_GetMechanismList(1000, list.data(), &few), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(few, n);
    ASSERT_EQ(f_->C_GetMechanismList(1000, list.data(), &n), CKR_OK);
    for (CK_MECHANISM_TYPE want : {CKM_AES_CBC_PAD, CKM_DES3_CBC, CKM_RC4, CKM_SHA256, CKM_SHA256_RSA_PKCS})
        EXPECT_NE(std::find(list.begin(), list.end(), want), list.end()) << want;
    for (CK_MECHANISM_TYPE m : list) {
        CK_MECHANISM_INFO mi{};
        ASSERT_EQ(f_->C_GetMechanismInfo(1000, m, &mi), CKR_OK);
        EXPECT_EQ(mi.flags & CKF_HW, 0u) << m;
    }
    CK_OBJECT_CLASS data = CKO_DATA, odd = 0x77;
    const char label[] = "note";
    struct Case {
        std::vector<CK_ATTRIBUTE> t;
        CK_RV expected;
    };
    std::uint16_t short_class = 0;
    const Case cases[] = {
        {{}, CKR_TEMPLATE_INCOMPLETE},
        {{{CKA_LABEL, const_cast<char*>(label), 4}}, CKR_TEMPLATE_INCOMPLETE},
        {{{CKA_CLASS, &odd, sizeof odd}}, CKR_TEMPLATE_INCOMPLETE},
        {{{CKA_CLASS, &short_class, sizeof short_class}}, CKR_ARGUMENTS_BAD},
        {{{CKA_CLASS, &data, sizeof data}, {CKA_VALUE, nullptr, 3}}, CKR_ARGUMENTS_BAD},
        {{{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, const_cast<char*>(label), 4}}, CKR_OK},
    };
    for (const Case& c : cases) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f_->C_CreateObject(s, const_cast<CK_ATTRIBUTE*>(c.t.data()), c.t.size(), &h), c.expected);
        if (c.expected == CKR_OK) {
            EXPECT_EQ(text(p.attr(s, h, CKA_LABEL)).substr(0, 4), "note");
        }
    }
}

} // namespace
} // namespace vesk::pkcs11_test
