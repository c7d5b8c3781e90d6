// The signed messages and certificate bundles of Debian's
// python3-cryptography-vectors: the PKITS S/MIME messages verify (signature
// and digest), with the signer certificate check on messages of valid and
// invalid PKITS paths come out as the PKITS document says, and the bundles
// of its pkcs7 folder list the certificates openssl pkcs7 -print_certs lists.
#include <filesystem>

#include "core/messages/signed/tests/signed_test_util.h"

namespace vesk::signed_test {
namespace {

const std::filesystem::path kRoot = "/usr/lib/python3/dist-packages/cryptography_vectors";

std::string text_of_file(const std::filesystem::path& p) {
    Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

// The first part of a multipart/signed message as it was signed: from the
// line after the first boundary to the line ending before the next, with
// CRLF line endings (the canonical form S/MIME signs).
Bytes signed_part(const std::string& eml) {
    const std::string key = "boundary=\"";
    auto at = eml.find(key);
    EXPECT_NE(at, std::string::npos);
    at += key.size();
    const std::string boundary = "--" + eml.substr(at, eml.find('"', at) - at);
    auto start = eml.find(boundary + "\n", at);
    EXPECT_NE(start, std::string::npos);
    start += boundary.size() + 1;
    auto end = eml.find("\n" + boundary, start);
    EXPECT_NE(end, std::string::npos);
    Bytes out;
    for (std::size_t i = start; i < end; ++i) {
        if (eml[i] == '\n' && (out.empty() || out.back() != '\r')) out.push_back('\r');
        out.push_back(static_cast<std::uint8_t>(eml[i]));
    }
    return out;
}

class SignedVectorsTest : public testing::PluginTest {
public:
    testing::TempDir dir;
    std::string q(const std::string& leaf) const { return shell_quote((dir / leaf).string()); }

    // The signed data of an S/MIME message with its signed part as the
    // content; null (and a failure) when it does not load.
    Ref<IEnvelopeSignedContent> load_smime(const std::filesystem::path& eml) {
        run_ok("openssl cms -cmsout -in " + shell_quote(eml.string()) + " -outform DER -out " + q("p7.der"));
        Ref<IEnvelopeSignedContent> sd = load_signed(read_file(dir / "p7.der"));
        Ref<IEnvelopeContent> inner;
        if (!sd || VeskNewContent("pkcs7-data", bytes_value(signed_part(text_of_file(eml))).get(), inner.put()) ||
            sd->set(object_value<IEnvelopeContent>(inner.get()).get())) {
            ADD_FAILURE() << eml << ": " << last_error();
            return {};
        }
        return sd;
    }
};

// The algorithm plug-in has no DSA: the three DSA-signed messages are left out.
bool dsa_signed(const std::string& name) { return name.find("DSA") != std::string::npos; }

TEST_F(SignedVectorsTest, PkitsSmimeMessagesVerify) {
    const std::filesystem::path smime = kRoot / "x509" / "PKITS_data" / "smime";
    ASSERT_TRUE(std::filesystem::exists(smime)) << "python3-cryptography-vectors is not installed";
    std::size_t checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(smime)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".eml" || dsa_signed(name)) continue;
        SCOPED_TRACE(name);
        run_ok("openssl cms -cmsout -in " + shell_quote(entry.path().string()) + " -outform DER -out " + q("p7.der"));
        Ref<IEnvelopeSignedContent> sd = load_signed(read_file(dir / "p7.der"));
        ASSERT_TRUE(sd);
        no_certificate_check(*sd);
        Bytes part = signed_part(text_of_file(entry.path()));
        Ref<IEnvelopeContent> inner;
        ASSERT_EQ(VeskNewContent("pkcs7-data", bytes_value(part).get(), inner.put()), 0u);
        ASSERT_EQ(sd->set(object_value<IEnvelopeContent>(inner.get()).get()), 0u);
        EXPECT_EQ(sd->verify(), 0u) << last_error();
        // The same part with one byte changed is refused.
        part[part.size() / 2] ^= 0x20;
        ASSERT_EQ(VeskNewContent("pkcs7-data", bytes_value(part).get(), inner.put()), 0u);
        ASSERT_EQ(sd->set(object_value<IEnvelopeContent>(inner.get()).get()), 0u);
        EXPECT_EQ(sd->verify(), E_VERIFICATION_ERROR);
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

// With the signer certificate check on: the PKITS anchor alone in the
// trusted store of the test's VESK_ROOT, the path's CA certificates and the
// CRLs in "CertificateCache", the CRL checker as shipped; each message's
// outcome is the one the PKITS document gives its path.
TEST_F(SignedVectorsTest, PkitsSmimeSignerCertificatesJudgedAsThePathIs) {
    const std::filesystem::path pkits = kRoot / "x509" / "PKITS_data";
    ASSERT_TRUE(std::filesystem::exists(pkits / "smime")) << "python3-cryptography-vectors is not installed";
    const struct {
        const char* message;
        std::vector<std::string> cas, crls;
        std::uint32_t code; // 0: the document's valid path
    } rows[] = {
        {"SignedAllCertificatesSamePolicyTest1", {"GoodCACert"}, {"GoodCACRL"}, 0},
        {"SignedInvalidCASignatureTest2", {"BadSignedCACert"}, {"BadSignedCACRL"}, E_VERIFY_CERTIFICATE_NO_CHAIN},
        {"SignedInvalidEEnotAfterDateTest6", {"GoodCACert"}, {"GoodCACRL"}, E_VERIFY_CERTIFICATE_EXPIRED},
        {"SignedInvalidRevokedEETest3", {"GoodCACert"}, {"GoodCACRL"}, E_VERIFY_REVOKED},
        {"SignedInvalidRevokedCATest2", {"GoodCACert", "RevokedsubCACert"}, {"GoodCACRL", "RevokedsubCACRL"},
         E_VERIFY_REVOKED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        testing::TempRoot root;
        add_to_store("TrustedCertificates", {read_file(pkits / "certs" / "TrustAnchorRootCertificate.crt")});
        std::vector<Bytes> cas, crls = {read_file(pkits / "crls" / "TrustAnchorRootCRL.crl")};
        for (const auto& n : r.cas) cas.push_back(read_file(pkits / "certs" / (n + ".crt")));
        for (const auto& n : r.crls) crls.push_back(read_file(pkits / "crls" / (n + ".crl")));
        add_to_store("CertificateCache", cas, crls);
        const std::filesystem::path eml = pkits / "smime" / (std::string(r.message) + ".eml");
        Ref<IEnvelopeSignedContent> sd = load_smime(eml);
        ASSERT_TRUE(sd);
        EXPECT_EQ(sd->verify(), r.code) << last_error();
    }
}

// The same with what the messages carry: in "CertificateCache" the CA
// certificates and CRLs of the message itself (the path's, as the suite
// publishes them), each row in the test's own VESK_ROOT, judged at the
// message's signing time.
struct PkitsMessage {
    const char* section;
    const char* file;
    bool valid;          // the document's outcome
    std::uint32_t code;  // ours
};

void PrintTo(const PkitsMessage& m, std::ostream* os) { *os << m.section << " " << m.file; }

const PkitsMessage kPkitsMessages[] = {
    {"4.1.1", "SignedValidSignaturesTest1", true, 0},
    {"4.1.3", "SignedInvalidEESignatureTest3", false, E_VERIFY_CERTIFICATE_NO_CHAIN},
    {"4.2.2", "SignedInvalidEEnotBeforeDateTest2", false, E_VERIFY_CERTIFICATE_EXPIRED},
    {"4.2.8", "SignedValidGeneralizedTimenotAfterDateTest8", true, 0},
    {"4.4.1", "SignedMissingCRLTest1", false, E_VERIFY_REVSTATUS_UNDETERMINED},
    {"4.4.4", "SignedInvalidBadCRLSignatureTest4", false, E_VERIFY_REVSTATUS_UNDETERMINED},
    {"4.4.7", "SignedValidTwoCRLsTest7", true, 0},
    {"4.6.1", "SignedInvalidMissingbasicConstraintsTest1", false, E_VERIFY_CERTIFICATE_BASIC_CONSTRAINTS_FAILED},
    {"4.6.5", "SignedInvalidpathLenConstraintTest5", false, E_VERIFY_CERTIFICATE_PATHLEN_CONSTRAINTS_FAILED},
    {"4.6.7", "SignedValidpathLenConstraintTest7", true, 0},
};

class PkitsMessageTest : public SignedVectorsTest, public ::testing::WithParamInterface<PkitsMessage> {};

TEST_P(PkitsMessageTest, SignerCertificateCheckGivesTheDocumentsOutcome) {
    const PkitsMessage& m = GetParam();
    const std::filesystem::path pkits = kRoot / "x509" / "PKITS_data";
    const std::filesystem::path eml = pkits / "smime" / (std::string(m.file) + ".eml");
    ASSERT_TRUE(std::filesystem::exists(eml)) << "python3-cryptography-vectors is not installed";
    Ref<IEnvelopeSignedContent> sd = load_smime(eml);
    ASSERT_TRUE(sd);

    add_to_store("TrustedCertificates", {read_file(pkits / "certs" / "TrustAnchorRootCertificate.crt")});
    std::vector<Bytes> certs, crls;
    IBase* it = nullptr;
    Buffer der;
    while (sd->list_certificates(&it, der) == 0) certs.push_back(bytes(der));
    if (it) it->release();
    it = nullptr;
    while (sd->list_crls(&it, der) == 0) crls.push_back(bytes(der));
    if (it) it->release();
    add_to_store("CertificateCache", certs, crls);

    const std::uint32_t rc = sd->verify();
    EXPECT_EQ(rc, m.code) << last_error();
    EXPECT_EQ(rc == 0, m.valid);
    IBase* signers = nullptr;
    Ref<IEnvelopeSigner> signer;
    ASSERT_EQ(sd->list_signers(&signers, signer.put()), 0u);
    if (signers) signers->release();
    Ref<ICertVerificationStatus> status;
    ASSERT_EQ(signer->get_verification_status(status.put()), 0u);
    std::uint32_t code = 1;
    EXPECT_EQ(status->get_status(&code), 0u);
    EXPECT_EQ(code, rc);
}

std::string message_name(const ::testing::TestParamInfo<PkitsMessage>& p) {
    std::string name = std::string("S") + p.param.section;
    for (char& ch : name)
        if (ch == '.') ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Pkits, PkitsMessageTest, ::testing::ValuesIn(kPkitsMessages), message_name);

// The DER certificates openssl pkcs7 -print_certs gives for a bundle.
std::vector<Bytes> openssl_certificates(const SignedVectorsTest& t, const std::string& in, const std::string& form) {
    run_ok("openssl pkcs7 -print_certs -inform " + form + " -in " + shell_quote(in) + " -out " + t.q("certs.pem"));
    std::string pem = text_of_file(t.dir / "certs.pem");
    std::vector<Bytes> out;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
        std::size_t stop = pem.find(end, at);
        write_file(t.dir / "one.pem", bytes(std::span(reinterpret_cast<const std::uint8_t*>(pem.data() + at),
                                                      stop + end.size() - at)));
        run_ok("openssl x509 -in " + t.q("one.pem") + " -outform DER -out " + t.q("one.der"));
        out.push_back(read_file(t.dir / "one.der"));
    }
    return out;
}

TEST_F(SignedVectorsTest, CertificateBundlesListTheCertificatesOpensslLists) {
    ASSERT_TRUE(std::filesystem::exists(kRoot / "pkcs7")) << "python3-cryptography-vectors is not installed";
    struct Bundle {
        const char* file;
        const char* form;
    };
    const Bundle bundles[] = {{"amazon-roots.der", "DER"}, {"amazon-roots.p7b", "DER"}, {"isrg.pem", "PEM"}};
    for (const Bundle& b : bundles) {
        SCOPED_TRACE(b.file);
        const std::string in = (kRoot / "pkcs7" / b.file).string();
        std::vector<Bytes> expected = openssl_certificates(*this, in, b.form);
        ASSERT_FALSE(expected.empty());
        // openssl's DER form of the bundle (the .p7b file is BER, which a
        // DER reader refuses with an error).
        run_ok("openssl pkcs7 -inform " + std::string(b.form) + " -in " + shell_quote(in) + " -outform DER -out " +
               q("bundle.der"));
        Bytes der = read_file(dir / "bundle.der");
        if (read_file(in) != der && std::string(b.form) == "DER") {
            Ref<IEnvelopeSignedContent> ber = load_signed(read_file(in), kAsn1ErrMalformed);
            EXPECT_FALSE(ber);
        }
        Ref<IEnvelopeSignedContent> sd = load_signed(der);
        ASSERT_TRUE(sd);
        std::vector<Bytes> listed;
        IBase* it = nullptr;
        Buffer cert;
        while (sd->list_certificates(&it, cert) == 0) listed.push_back(bytes(cert));
        if (it) it->release();
        EXPECT_EQ(listed, expected);
        // Certificates only: no signer to verify.
        EXPECT_EQ(sd->verify(), E_VERIFICATION_ERROR);
        EXPECT_EQ(last_error(), "Failed to verify No signers to verify");
    }
}

} // namespace
} // namespace vesk::signed_test
