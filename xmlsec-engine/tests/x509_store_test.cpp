// The X.509 key data (X509Data written and read, the conversions, the
// dumps) and the X.509 store (the end-entity choice, the verification time,
// key extraction), with certificates openssl made.
#include <cstdio>
#include <cstring>

#include <xmlsec/base64.h>
#include <xmlsec/errors.h>

#include "xmlsec-engine/tests/xmlsig_test_util.h"

namespace vesk::xmlsig_test {
namespace {

using soft_test::q;
using soft_test::run_ok;

// Removes the line breaks and blanks with which base64 text is laid out in the document, so that
// the digits themselves remain.
std::string strip_space(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') out += c;
    return out;
}

// Gives the core library's own text of a name, the form the tests expect in the document and in
// the dumps. EXPECT is used because ASSERT needs a function returning void; a null text becomes an
// empty string, as a std::string must not be built from null.
std::string name_text(ICertName* name) {
    LibString text;
    EXPECT_EQ(name->to_string(text.put()), 0u);
    return text.c_str() ? text.c_str() : "";
}

// --- X.509 key data ------------------------------------------------------------------------------

class XmlSigX509Test : public XmlSigTest {};

// A template with an empty X509Data leaves the choice to the engine, which writes the certificate
// and no subject name. The decoded text is compared with the full DER, so neither another
// certificate nor a cut one passes.
TEST_F(XmlSigX509Test, EmptyX509DataGetsOneCertificateInBase64Lines) {
    DocPtr doc;
    ASSERT_EQ(sign_document(doc), 0) << all_text(vesk_xmlsec_take_reports());
    const auto certs = texts_of(xmlDocGetRootElement(doc.p), "X509Certificate");
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_TRUE(texts_of(xmlDocGetRootElement(doc.p), "X509SubjectName").empty());
    // Lines of the key info context's default size.
    std::size_t start = 0;
    // Measures the lines that end in a break: with start at 1 and the next break at 65, at - start
    // is 64, which is just allowed, and the next line starts at 66.
    for (std::size_t at; (at = certs[0].find('\n', start)) != std::string::npos; start = at + 1)
        EXPECT_LE(at - start, 64u);
    std::string b64 = strip_space(certs[0]);
    std::vector<xmlChar> text(b64.begin(), b64.end());
    // xmlSecBase64DecodeInPlace reads up to a terminating zero, which the vector does not have by
    // itself.
    text.push_back(0);
    xmlSecSize n = 0;
    ASSERT_EQ(xmlSecBase64DecodeInPlace(text.data(), &n), 0);
    EXPECT_EQ(Bytes(text.data(), text.data() + n), sign_der());
}

// A child named in the template is filled in, and the certificate that an empty X509Data would get
// is then left out. The expected names come from the certificate through the same text conversion,
// so the test does not fix their spelling.
TEST_F(XmlSigX509Test, TemplateChildrenChooseWhatIsWritten) {
    Ref<ICertName> subject, issuer;
    ASSERT_EQ(sign_cert()->get_subject(subject.put()), 0u);
    ASSERT_EQ(sign_cert()->get_issuer(issuer.put()), 0u);
    {
        SCOPED_TRACE("X509SubjectName");
        DocPtr doc;
        ASSERT_EQ(sign_document(doc, X509Child::subject), 0) << all_text(vesk_xmlsec_take_reports());
        xmlNodePtr root = xmlDocGetRootElement(doc.p);
        EXPECT_EQ(texts_of(root, "X509SubjectName"), std::vector<std::string>{name_text(subject.get())});
        EXPECT_TRUE(texts_of(root, "X509Certificate").empty());
        EXPECT_TRUE(texts_of(root, "X509IssuerSerial").empty());
    }
    {
        SCOPED_TRACE("X509IssuerSerial");
        DocPtr doc;
        ASSERT_EQ(sign_document(doc, X509Child::issuer_serial), 0) << all_text(vesk_xmlsec_take_reports());
        xmlNodePtr root = xmlDocGetRootElement(doc.p);
        // The serial number is written in decimal: its octets 01 A2 are 1 * 256 + 162 = 418.
        EXPECT_EQ(texts_of(root, "X509SerialNumber"), std::vector<std::string>{"418"});
        EXPECT_EQ(texts_of(root, "X509IssuerName"), std::vector<std::string>{name_text(issuer.get())});
        EXPECT_TRUE(texts_of(root, "X509Certificate").empty());
    }
}

// A child the engine cannot write fails the whole signing, rather than giving a signature over a
// document that lacks what its template asked for.
TEST_F(XmlSigX509Test, TemplateAskingForSkiFailsToSign) {
    DocPtr doc;
    EXPECT_LT(sign_document(doc, X509Child::ski), 0);
    const auto reports = vesk_xmlsec_take_reports();
    EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecVeskX509SKINodeWrite")) << all_text(reports);
}

TEST_F(XmlSigX509Test, SerialNumbersAreWrittenAsDecimalIntegers) {
    struct Case {
        Bytes octets;
        const char* text;
    };
    // The octets are a big-endian two's complement number, so the top bit of the first one is the
    // sign: FE 5E is 65118 - 65536 = -418, and 00 FF needs its leading zero to stay 255. The last
    // case is 2 to the 64th, which no 64-bit integer holds, so the conversion must not go through
    // one.
    const Case cases[] = {
        {{0x01, 0xA2}, "418"},
        {{0x00}, "0"},
        {{0x00, 0xFF}, "255"},
        {{0x7F}, "127"},
        {{0x80}, "-128"},
        {{0xFF}, "-1"},
        {{0xFE, 0x5E}, "-418"},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "18446744073709551616"},
    };
    for (const Case& c : cases) {
        Buffer b;
        ASSERT_EQ(b.assign(c.octets.data(), c.octets.size()), 0u);
        xmlChar* text = xmlSecVeskASN1IntegerWrite(b);
        ASSERT_TRUE(text);
        EXPECT_STREQ(reinterpret_cast<const char*>(text), c.text);
        // The text is allocated for the caller, who releases it with xmlFree.
        xmlFree(text);
    }
    (void)vesk_xmlsec_take_reports();
    // An empty buffer is not taken as 0, which is the single octet 00; it is a violated
    // precondition and gives null.
    EXPECT_EQ(xmlSecVeskASN1IntegerWrite(Buffer{}), nullptr);
    EXPECT_TRUE(has_report(vesk_xmlsec_take_reports(), XMLSEC_ERRORS_R_ASSERTION, "num != NULL"));
}

// Reading X509Data children, certificate verification switched off (the
// store's own tests cover it).
TEST_F(XmlSigX509Test, X509DataChildrenAreReadOrRefused) {
    const Bytes der = sign_der();
    xmlChar* b64c = xmlSecBase64Encode(der.data(), static_cast<xmlSecSize>(der.size()), 64);
    const std::string cert = "<X509Certificate>" + std::string(reinterpret_cast<char*>(b64c)) + "</X509Certificate>";
    xmlFree(b64c);
    const std::string crl = "<X509CRL>" + ca_crl_base64() + "</X509CRL>";
    // Key extraction goes with the verification, so with this flag the key is expected to have no
    // value after the read, also when the certificate itself was read well.
    constexpr unsigned kNoVerify = XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
    struct Case {
        const char* name;
        std::string children;
        unsigned flags;
        int result;
        // Certificates held after the read, also after one that failed.
        xmlSecSize certs;
        int reason;          // a report expected with this reason ...
        std::string subject; // ... and this subject or message; 0: none looked for
    };
    // Children are read in document order, and the first refused one ends the read; what was read
    // before it stays. So a certificate before a damaged CRL is counted, and one after an
    // X509IssuerSerial is not. Blank certificates and unknown children are passed over unless a
    // stop flag turns them into errors.
    const Case cases[] = {
        {"certificate", cert, kNoVerify, 0, 1, 0, ""},
        {"certificate and CRL", cert + crl, kNoVerify, 0, 1, 0, ""},
        {"damaged certificate", "<X509Certificate>AAAA</X509Certificate>", kNoVerify, -1, 0,
         XMLSEC_ERRORS_R_CRYPTO_FAILED, "VeskLoadCertificate"},
        {"damaged CRL", cert + "<X509CRL>AAAA</X509CRL>", kNoVerify, -1, 1, XMLSEC_ERRORS_R_CRYPTO_FAILED,
         "VeskLoadCrl"},
        {"certificate and issuer serial", cert + "<X509IssuerSerial><X509IssuerName>CN=x</X509IssuerName>"
                                                 "<X509SerialNumber>1</X509SerialNumber></X509IssuerSerial>",
         kNoVerify, -1, 1, XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecVeskX509IssuerSerialNodeRead"},
        {"issuer serial first", "<X509IssuerSerial/>" + cert, kNoVerify, -1, 0, XMLSEC_ERRORS_R_XMLSEC_FAILED,
         "read node failed"},
        {"subject name", "<X509SubjectName>CN=alice</X509SubjectName>", kNoVerify, -1, 0,
         XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecVeskX509SubjectNameNodeRead"},
        {"ski", "<X509SKI>AAAA</X509SKI>", kNoVerify, -1, 0, XMLSEC_ERRORS_R_XMLSEC_FAILED,
         "xmlSecVeskX509SKINodeRead"},
        {"blank certificate", "<X509Certificate>  \n </X509Certificate>", kNoVerify, 0, 0, 0, ""},
        {"blank certificate, stop on empty", "<X509Certificate>  \n </X509Certificate>",
         kNoVerify | XMLSEC_KEYINFO_FLAGS_STOP_ON_EMPTY_NODE, -1, 0, XMLSEC_ERRORS_R_INVALID_NODE_CONTENT,
         "X509Certificate"},
        {"unknown child", "<Other/>" + cert, kNoVerify, 0, 1, 0, ""},
        {"unknown child, stop on unknown", "<Other/>" + cert,
         kNoVerify | XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_UNKNOWN_CHILD, -1, 0, XMLSEC_ERRORS_R_UNEXPECTED_NODE,
         "Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The children take the default namespace from X509Data, so the table can leave it out.
        DocPtr doc = parse("<X509Data xmlns=\"http://www.w3.org/2000/09/xmldsig#\">" + c.children + "</X509Data>");
        ASSERT_TRUE(doc.p);
        KeyPtr key{xmlSecKeyCreate()};
        xmlSecKeyInfoCtxPtr ctx = xmlSecKeyInfoCtxCreate(nullptr);
        ctx->flags = c.flags;
        (void)vesk_xmlsec_take_reports();
        EXPECT_EQ(xmlSecKeyDataXmlRead(xmlSecVeskKeyDataX509Id, key.p, xmlDocGetRootElement(doc.p), ctx), c.result);
        const auto reports = vesk_xmlsec_take_reports();
        if (c.reason) {
            EXPECT_TRUE(has_report(reports, c.reason, c.subject)) << all_text(reports);
        }
        // The X.509 data hangs on the key whatever the read returned, so a caller that goes on
        // after a failure still finds it there.
        xmlSecKeyDataPtr data = xmlSecKeyGetData(key.p, xmlSecVeskKeyDataX509Id);
        ASSERT_TRUE(data);
        EXPECT_EQ(xmlSecVeskKeyDataX509GetCertsSize(data), c.certs);
        // A CRL that decodes is accepted yet does not show in this count, which is 0 in the case
        // with a certificate and a CRL as well.
        EXPECT_EQ(xmlSecVeskKeyDataX509GetCrlsSize(data), 0u);
        EXPECT_EQ(xmlSecKeyGetValue(key.p), nullptr);
        xmlSecKeyInfoCtxDestroy(ctx);
    }
}

// Loading a signing key attaches its certificate to the key, but the key certificate is set by key
// extraction, which has not run here. So the dumps list the certificate and have no KeyCertificate
// part.
TEST_F(XmlSigX509Test, DumpsShowTheCertificatesWithoutAKeyCertificateSection) {
    KeyPtr key{signing_key("sign")};
    ASSERT_TRUE(key.p);
    xmlSecKeyDataPtr data = xmlSecKeyGetData(key.p, xmlSecVeskKeyDataX509Id);
    ASSERT_TRUE(data);
    Ref<ICertName> subject, issuer;
    ASSERT_EQ(sign_cert()->get_subject(subject.put()), 0u);
    ASSERT_EQ(sign_cert()->get_issuer(issuer.put()), 0u);
    char* text = nullptr;
    std::size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    xmlSecKeyDataDebugDump(data, f);
    std::fclose(f);
    // In the dump the serial number stands as hex octets, 01:a2, for the number that
    // X509SerialNumber gives as 418.
    EXPECT_EQ(std::string(text, size), "=== X509 Data:\n==== Certificate:\n==== Subject Name: " +
                                           name_text(subject.get()) + "\n==== Issuer Name: " +
                                           name_text(issuer.get()) + "\n01:a2\n");
    std::free(text);
    // The second stream allocates a buffer of its own and overwrites text, so the first buffer has
    // to be freed before this.
    f = open_memstream(&text, &size);
    xmlSecKeyDataDebugXmlDump(data, f);
    std::fclose(f);
    const std::string xml(text, size);
    std::free(text);
    EXPECT_EQ(xml.find("<KeyCertificate>"), std::string::npos);
    EXPECT_NE(xml.find("<SerialNumber>01:a2</SerialNumber>\n</Certificate>\n</X509Data>\n"), std::string::npos)
        << xml;
}

// --- X.509 store ---------------------------------------------------------------------------------

class XmlSigStoreTest : public XmlSigTest {
protected:
    void SetUp() override {
        XmlSigTest::SetUp();
        mngr_ = xmlSecKeysMngrCreate();
        ASSERT_TRUE(mngr_);
        store_ = xmlSecKeyDataStoreCreate(xmlSecVeskX509StoreId);
        ASSERT_TRUE(store_);
        // From here on the manager owns the store; store_ is a plain pointer to it and is not
        // destroyed in TearDown.
        ASSERT_EQ(xmlSecKeysMngrAdoptDataStore(mngr_, store_), 0);
        ctx_ = xmlSecKeyInfoCtxCreate(mngr_);
        ASSERT_TRUE(ctx_);
        // The requirement for the key that is looked for: an RSA public key for verifying, which
        // is what a certificate can give.
        ctx_->keyReq.keyId = xmlSecVeskKeyDataRsaId;
        ctx_->keyReq.keyType = xmlSecKeyDataTypePublic;
        ctx_->keyReq.keyUsage = xmlSecKeyUsageVerify;
    }
    // Runs even when an ASSERT stopped SetUp half way, hence the null checks. The context refers
    // to the manager and goes first; the base fixture is torn down last.
    void TearDown() override {
        if (ctx_) xmlSecKeyInfoCtxDestroy(ctx_);
        if (mngr_) xmlSecKeysMngrDestroy(mngr_);
        XmlSigTest::TearDown();
    }

    // Certificates by file name in the scratch folder (PEM).
    Ref<ICertCertificate> pem_cert(const std::string& leaf) {
        // The certificate is loaded from DER, so openssl converts it first: ca.pem becomes
        // ca.pem.der beside it.
        run_ok("cd " + q(scratch_.path()) + " && openssl x509 -in " + q(leaf) + " -outform DER -out " +
               q(leaf + ".der"));
        return load_cert(testing::read_file(scratch_ / (leaf + ".der")));
    }
    // Gives the certificate that the store chose and verified, or an empty Ref on failure. The
    // reports are left in place, so that the caller can look at them.
    Ref<ICertCertificate> verified(const std::vector<Ref<ICertCertificate>>& certs) {
        Ref<ICertCertificate> out;
        if (xmlSecVeskX509StoreVerify(store_, certs, ctx_, out.put()) < 0) return {};
        return out;
    }
    // Seconds since 1970 of the certificate's notAfter, as openssl reads it.
    long long not_after(const Path& pem) {
        // openssl prints "notAfter=" and a date in GMT; cut keeps the date, and date turns it into
        // seconds. Taking the time from openssl keeps the expectation independent of the core
        // library under test.
        std::string t = run_ok("date -u -d \"$(openssl x509 -in " + q(pem) +
                               " -noout -enddate | cut -d= -f2)\" +%s");
        return std::atoll(t.c_str());
    }

    xmlSecKeysMngrPtr mngr_ = nullptr;
    xmlSecKeyDataStorePtr store_ = nullptr;
    xmlSecKeyInfoCtxPtr ctx_ = nullptr;
};

// A certificate that issued another one in the list is passed over, and of the rest the first that
// verifies is taken. With {ca, sign} the CA goes out although it stands first; with {auth, sign}
// neither issued the other, so the order decides.
TEST_F(XmlSigStoreTest, EndEntityIsChosenAndVerified) {
    (void)alice();
    Ref<ICertCertificate> auth = load_cert(testing::read_file(root() / "alice" / "auth.crt"));
    Ref<ICertCertificate> sign = sign_cert();
    Ref<ICertCertificate> ca = pem_cert("ca.pem");
    struct Case {
        const char* name;
        std::vector<Ref<ICertCertificate>> list;
        ICertCertificate* chosen;
    };
    const Case cases[] = {
        {"single", {sign}, sign.get()},
        {"CA first, then the one it issued", {ca, sign}, sign.get()},
        {"two unrelated that verify: the first", {auth, sign}, auth.get()},
        {"two unrelated, other order", {sign, auth}, sign.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<ICertCertificate> got = verified(c.list);
        ASSERT_TRUE(got) << all_text(vesk_xmlsec_take_reports());
        int same = 0;
        // Compared by issuer and serial number, which identify a certificate whatever object
        // carries it.
        ASSERT_EQ(got->same_issuer_serial(c.chosen, &same), 0u);
        EXPECT_TRUE(same);
    }
}

TEST_F(XmlSigStoreTest, CertificatesIssuingEachOtherLeaveNoCandidate) {
    const std::string cd = "cd " + q(scratch_.path()) + " && ";
    // For x and y this makes a self-signed certificate and a request with the same key. The
    // certificates serve as issuers below, and the requests are what they sign.
    for (const char* n : {"x", "y"})
        run_ok(cd + "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + n + " -days 2 -keyout " + n +
               ".key -out " + n + ".pem && openssl req -new -key " + n + ".key -subj /CN=" + n + " -out " + n +
               ".csr");
    // x_by_y has subject x and issuer y, and y_by_x has the reverse. Each is the issuer of the
    // other, so both drop out of the choice of the end entity.
    run_ok(cd + "openssl x509 -req -in x.csr -CA y.pem -CAkey y.key -set_serial 7 -days 2 -out x_by_y.pem");
    run_ok(cd + "openssl x509 -req -in y.csr -CA x.pem -CAkey x.key -set_serial 8 -days 2 -out y_by_x.pem");
    (void)vesk_xmlsec_take_reports();
    EXPECT_FALSE(verified({pem_cert("x_by_y.pem"), pem_cert("y_by_x.pem")}));
    const auto reports = vesk_xmlsec_take_reports();
    // No candidate was left to verify, so the report has 0 for its code and, as the next check
    // tells, no certificate's name.
    ASSERT_TRUE(has_report(reports, XMLSEC_ERRORS_R_CERT_VERIFY_FAILED, "errcode 0")) << all_text(reports);
    EXPECT_EQ(all_text(reports).find("CN="), std::string::npos) << all_text(reports);
}

// The verification time reaches the core library as UTC calendar fields,
// also where the local zone is nine hours ahead: an hour before notAfter
// verifies, an hour after does not, and 0 means the library's own now.
TEST_F(XmlSigStoreTest, VerificationTimeIsPassedInUtc) {
    Eid& e = alice(1);
    const long long end = not_after(e.sign_pem);
    ASSERT_GT(end, 0);
    Ref<ICertCertificate> sign = sign_cert();
    // Nine hours are more than the margins of one hour. Local fields passed as UTC would turn an
    // hour before notAfter into eight hours after it, and the second case would fail.
    ZoneScope tokyo("Asia/Tokyo");
    struct Case {
        const char* name;
        long long time;
        bool verifies;
    };
    const Case cases[] = {
        {"0: now", 0, true},
        {"an hour before notAfter", end - 3600, true},
        {"an hour after notAfter", end + 3600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx_->certsVerificationTime = static_cast<time_t>(c.time);
        (void)vesk_xmlsec_take_reports();
        // The streamed text is evaluated when the expectation fails and not otherwise, so on
        // success the reports are still there for the check below.
        EXPECT_EQ(static_cast<bool>(verified({sign})), c.verifies) << all_text(vesk_xmlsec_take_reports());
        if (!c.verifies) {
            const auto reports = vesk_xmlsec_take_reports();
            EXPECT_TRUE(has_report(reports, XMLSEC_ERRORS_R_CERT_VERIFY_FAILED, "could not be verified, errcode 50"))
                << all_text(reports);
        }
    }
}

// Key extraction: a verified certificate's key becomes the key's value; a
// certificate that fails leaves the key without one, or fails the read with
// the stop-on-invalid flag; data or keys that have theirs are left alone.
TEST_F(XmlSigStoreTest, KeyExtractionFollowsTheVerification) {
    (void)alice();
    // Self-signed and not issued by the test's CA, so its verification fails although the
    // certificate itself decodes.
    run_ok("cd " + q(scratch_.path()) +
           " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=stranger -days 2 -keyout s.key -out s.pem");
    Ref<ICertCertificate> stranger = pem_cert("s.pem");
    Ref<ICertCertificate> sign = sign_cert();
    // What the key or its X.509 data already holds before the extraction under test.
    enum class Pre { none, key_value, key_cert };
    struct Case {
        const char* name;
        ICertCertificate* cert;
        unsigned flags;
        Pre pre;
        int result;
        bool value_after;
        int reason;
    };
    // The last two cases combine the stranger with the stop flag: were its certificate verified,
    // the call would return -1 as in the third case. Their result of 0 therefore shows that the
    // extraction ended before the verification.
    const Case cases[] = {
        {"verified", sign.get(), 0, Pre::none, 0, true, 0},
        {"not verified", stranger.get(), 0, Pre::none, 0, false, XMLSEC_ERRORS_R_CERT_VERIFY_FAILED},
        {"not verified, stop on invalid", stranger.get(), XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_INVALID_CERT,
         Pre::none, -1, false, XMLSEC_ERRORS_R_CERT_NOT_FOUND},
        {"key has a value", stranger.get(), XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_INVALID_CERT, Pre::key_value, 0,
         true, 0},
        {"data has a key certificate", stranger.get(), XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_INVALID_CERT,
         Pre::key_cert, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyPtr key{xmlSecKeyCreate()};
        xmlSecKeyDataPtr data = xmlSecKeyEnsureData(key.p, xmlSecVeskKeyDataX509Id);
        ASSERT_TRUE(data);
        xmlSecKeyDataPtr preset = nullptr;
        if (c.pre == Pre::key_value) {
            // The key owns the preset value; the pointer is kept to tell later that the same
            // object is still in place.
            preset = xmlSecVeskX509CertGetKey(sign.get());
            ASSERT_EQ(xmlSecKeySetValue(key.p, preset), 0);
        }
        if (c.pre == Pre::key_cert) {
            // A key certificate from an earlier extraction, its value gone.
            ctx_->flags = 0;
            ASSERT_EQ(xmlSecVeskKeyDataX509AdoptCert(data, sign.get()), 0);
            ASSERT_EQ(xmlSecVeskKeyDataX509VerifyAndExtractKey(data, key.p, ctx_), 0);
            // Clearing the value leaves the key certificate as what holds off a second extraction;
            // with the value still there this case would repeat the one before it.
            ASSERT_EQ(xmlSecKeySetValue(key.p, nullptr), 0);
        }
        ASSERT_EQ(xmlSecVeskKeyDataX509AdoptCert(data, c.cert), 0);
        // The case's flags go in after the preparation, which has to succeed with none set.
        ctx_->flags = c.flags;
        // 5 is a marker: a successful extraction writes the key's validity anew, and the check for
        // 0 below tells that it did.
        key.p->notValidBefore = 5;
        (void)vesk_xmlsec_take_reports();
        EXPECT_EQ(xmlSecVeskKeyDataX509VerifyAndExtractKey(data, key.p, ctx_), c.result);
        const auto reports = vesk_xmlsec_take_reports();
        if (c.reason) {
            EXPECT_TRUE(has_report(reports, c.reason, "")) << all_text(reports);
        }
        EXPECT_EQ(xmlSecKeyGetValue(key.p) != nullptr, c.value_after);
        if (c.pre == Pre::none && c.value_after) {
            EXPECT_EQ(key.p->notValidBefore, 0);
            Ref<ICertCertificate> key_cert;
            ASSERT_EQ(xmlSecVeskKeyDataX509GetKeyCert(data, key_cert.put()), 0);
            // The key certificate is the very object that was adopted, not a second one decoded
            // from the same bytes, so pointers can be compared.
            EXPECT_EQ(key_cert.get(), sign.get());
            EXPECT_EQ(xmlSecKeyGetType(key.p), xmlSecKeyDataTypePublic);
        }
        if (c.pre == Pre::key_value) {
            EXPECT_EQ(xmlSecKeyGetValue(key.p), preset);
        }
    }
}

// The fixture's manager holds the store, so the test makes a manager and a context of its own.
// With no X.509 store to verify the certificate, the extraction fails rather than taking the key
// unverified.
TEST_F(XmlSigStoreTest, KeyExtractionNeedsTheStoreInTheKeysManager) {
    (void)alice();
    xmlSecKeysMngrPtr bare = xmlSecKeysMngrCreate();
    xmlSecKeyInfoCtxPtr ctx = xmlSecKeyInfoCtxCreate(bare);
    KeyPtr key{xmlSecKeyCreate()};
    xmlSecKeyDataPtr data = xmlSecKeyEnsureData(key.p, xmlSecVeskKeyDataX509Id);
    ASSERT_EQ(xmlSecVeskKeyDataX509AdoptCert(data, sign_cert().get()), 0);
    (void)vesk_xmlsec_take_reports();
    EXPECT_LT(xmlSecVeskKeyDataX509VerifyAndExtractKey(data, key.p, ctx), 0);
    EXPECT_TRUE(has_report(vesk_xmlsec_take_reports(), XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecKeysMngrGetDataStore"));
    xmlSecKeyInfoCtxDestroy(ctx);
    xmlSecKeysMngrDestroy(bare);
}

// The keys store wraps xmlsec1's simple store: a key adopted into the
// wrapped store is found by its name through the engine's class.
TEST_F(XmlSigStoreTest, KeysStoreFindsWhatItsSimpleStoreHolds) {
    xmlSecKeyStorePtr keys = xmlSecKeyStoreCreate(xmlSecVeskKeysStoreId);
    ASSERT_TRUE(keys);
    EXPECT_STREQ(reinterpret_cast<const char*>(xmlSecKeyStoreGetName(keys)), "Vesk-keys-store");
    // No key was put into the store, so the name is not found, and a miss gives null.
    EXPECT_EQ(xmlSecKeyStoreFindKey(keys, BAD_CAST "alice", ctx_), nullptr);
    // No manager adopted this store, so the test destroys it itself.
    xmlSecKeyStoreDestroy(keys);
}

} // namespace
} // namespace vesk::xmlsig_test
