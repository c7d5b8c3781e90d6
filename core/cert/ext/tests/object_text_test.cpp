// The CRL readers and the one-line texts of certificates and CRLs, on
// objects made by "openssl req -x509", "openssl x509 -req" and
// "openssl ca -gencrl", their fields compared with what openssl prints.
#include <memory>

#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/tests/ext_test_util.h"
#include "core/cert/x509obj/crl.h"

namespace vesk::ext_test {
namespace {

class ObjectTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_builtin_extensions();
        // A CA (serial 7F01) and a certificate it issued (serial 1001).
        sh(dir_, "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=Vesk CA' -days 30 "
                 "-set_serial 0x7F01 -out ca.pem");
        sh(dir_, "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key "
                 "-subj /CN=leaf -out leaf.csr");
        sh(dir_, "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -days 5 -set_serial 0x1001 -out leaf.pem");
        std::ofstream(dir_ / "index.txt");
    }
    // A list by "openssl ca -gencrl" into <leaf>.pem and <leaf>.der: with
    // a CRL number when number is given, with the extensions of the
    // section when extensions is not empty, else a v1 list.
    void make_crl(const std::string& leaf, const char* number, const std::string& extensions) {
        std::ofstream cnf(dir_ / (leaf + ".cnf"));
        cnf << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\ndefault_md=sha256\ndefault_crl_days=7\n"
               "certificate=ca.pem\nprivate_key=ca.key\n";
        if (number) {
            cnf << "crlnumber=" << leaf << ".number\n";
            std::ofstream(dir_ / (leaf + ".number")) << number << "\n";
        }
        if (!extensions.empty()) cnf << "crl_extensions=x\n[x]\n" << extensions;
        cnf.close();
        sh(dir_, "openssl ca -config " + leaf + ".cnf -gencrl -out " + leaf + ".pem");
        sh(dir_, "openssl crl -in " + leaf + ".pem -outform DER -out " + leaf + ".der");
    }
    std::string openssl(const std::string& args) {
        int status = 0;
        std::string out = run("cd '" + dir_.path().string() + "' && openssl " + args + " 2>&1", &status);
        EXPECT_EQ(status, 0) << args << "\n" << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    Ref<ICertCertificate> certificate(const std::string& pem) {
        sh(dir_, "openssl x509 -in " + pem + " -outform DER -out " + pem + ".der");
        Ref<ICertCertificate> c;
        Buffer der = buf(read_file(dir_ / (pem + ".der")));
        EXPECT_EQ(VeskLoadCertificate(&der, c.put()), 0u) << last_error();
        return c;
    }
    Ref<ICertCRL> crl(const std::string& leaf) {
        Ref<ICertCRL> c;
        Buffer der = buf(read_file(dir_ / (leaf + ".der")));
        EXPECT_EQ(VeskLoadCrl(&der, c.put()), 0u) << last_error();
        return c;
    }

    TempDir dir_;
};

// "serial=1001" as the serial text "10 01" in quotes.
std::string serial_text(const std::string& openssl_line) {
    const std::string hex_digits = openssl_line.substr(openssl_line.find('=') + 1);
    std::string s = "\"";
    for (std::size_t i = 0; i < hex_digits.size(); i += 2) {
        if (i) s += ' ';
        s += hex_digits.substr(i, 2);
    }
    return s + "\"";
}

// What follows "name=" in an openssl -subject / -issuer line.
std::string after_equals(const std::string& line) { return line.substr(line.find('=') + 1); }

TEST_F(ObjectTextTest, CertificatesPrintTheirSubjectIssuerAndSerialAsOpenSslReadsThem) {
    for (const char* pem : {"ca.pem", "leaf.pem"}) {
        SCOPED_TRACE(pem);
        auto c = certificate(pem);
        ASSERT_TRUE(c);
        const std::string p = std::string(" -in ") + pem + " -noout -nameopt RFC2253";
        const std::string want = "Subject: \"" + after_equals(openssl("x509" + p + " -subject")) + "\" Issuer: \"" +
                                 after_equals(openssl("x509" + p + " -issuer")) +
                                 "\" Serial: " + serial_text(openssl("x509" + p + " -serial"));
        EXPECT_EQ(to_string(c.get()), want);
    }
    EXPECT_EQ(to_string(static_cast<ICertCertificate*>(nullptr)), "<failure to get certificate as string>");
}

struct CrlCase {
    const char* leaf;
    const char* number;      // crlnumber file, or null
    const char* extensions;  // the crl_extensions section
    // What the readers give; -1 for null.
    std::int64_t crl_number, delta_base;
    bool idp;
    IdpInfo scope;
    bool idp_point;
    const char* openssl_says; // a line of "openssl crl -text" that shows the same
};

TEST_F(ObjectTextTest, CrlReadersAndTextAgreeWithOpenSsl) {
    // issuingDistributionPoint { onlyContainsUserCerts TRUE } and
    // { distributionPoint fullName URI "http://v/c", indirectCRL TRUE }.
    const CrlCase cases[] = {
        {"v1", nullptr, "", -1, -1, false, {}, false, "Version 1 (0x0)"},
        {"full", "2A", "authorityKeyIdentifier=keyid\n", 42, -1, false, {}, false, "X509v3 CRL Number"},
        {"delta", "2B", "2.5.29.27=critical,DER:02:01:2A\n2.5.29.28=critical,DER:30:03:81:01:FF\n", 43, 42, true,
         {{}, 1, 0, 0, 0, 0}, false, "Delta CRL Indicator"},
        {"indirect", "2C", "2.5.29.28=critical,DER:30:11:A0:0C:A0:0A:86:08:68:74:74:70:3A:2F:2F:76:84:01:FF\n", 44,
         -1, true, {{}, 0, 0, 0, 1, 0}, true, "Indirect CRL"},
        {"nonumber", nullptr, "2.5.29.28=critical,DER:30:03:81:01:FF\n", -1, -1, true, {{}, 1, 0, 0, 0, 0}, false,
         "Only User Certificates"},
    };
    for (const CrlCase& k : cases) {
        SCOPED_TRACE(k.leaf);
        make_crl(k.leaf, k.number, k.extensions);
        const std::string text = openssl(std::string("crl -in ") + k.leaf + ".pem -noout -text");
        EXPECT_NE(text.find(k.openssl_says), std::string::npos) << text;
        auto list = crl(k.leaf);
        ASSERT_TRUE(list);

        std::unique_ptr<std::uint32_t> number(getCRLNumber(list.get()));
        std::unique_ptr<std::uint32_t> base(getDeltaCRLIndicator(list.get()));
        std::unique_ptr<IdpInfo> scope = getIssuingDistributionPoint(list.get());
        EXPECT_EQ(number ? std::int64_t(*number) : -1, k.crl_number);
        EXPECT_EQ(base ? std::int64_t(*base) : -1, k.delta_base);
        ASSERT_EQ(scope != nullptr, k.idp);
        if (scope) {
            EXPECT_EQ(scope->onlyContainsUserCerts, k.scope.onlyContainsUserCerts);
            EXPECT_EQ(scope->onlyContainsCACerts, k.scope.onlyContainsCACerts);
            EXPECT_EQ(scope->onlySomeReasons, k.scope.onlySomeReasons);
            EXPECT_EQ(scope->indirectCRL, k.scope.indirectCRL);
            EXPECT_EQ(scope->onlyContainsAttributeCerts, k.scope.onlyContainsAttributeCerts);
            EXPECT_EQ(scope->distributionPoint != nullptr, k.idp_point);
        }

        // The number as openssl prints it ("X509v3 CRL Number: \n    42"),
        // or "not present".
        std::string want_number = "not present";
        if (k.crl_number >= 0) {
            const std::string shown = openssl(std::string("crl -in ") + k.leaf + ".pem -noout -crlnumber");
            want_number = std::to_string(std::stoll(after_equals(shown), nullptr, 16));
        }
        const std::string issuer = after_equals(openssl(std::string("crl -in ") + k.leaf +
                                                        ".pem -noout -issuer -nameopt RFC2253"));
        EXPECT_EQ(to_string(list.get()), "Issuer: \"" + issuer + "\" CRL Number: " + want_number);
    }
    EXPECT_EQ(to_string(static_cast<ICertCRL*>(nullptr)), "<failure to get CRL as string>");
    EXPECT_EQ(getCRLNumber(nullptr), nullptr);
    EXPECT_EQ(getDeltaCRLIndicator(nullptr), nullptr);
    EXPECT_EQ(getIssuingDistributionPoint(nullptr), nullptr);
}

} // namespace
} // namespace vesk::ext_test
