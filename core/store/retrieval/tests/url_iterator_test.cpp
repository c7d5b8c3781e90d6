// The DSML reply reader and the URL iterator over certificates and CRLs
// made with the openssl CLI, served by a loopback HTTP server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/os/text.h"
#include "core/store/retrieval/url_iterator.h"
#include "core/store/retrieval/url_moniker.h"
#include "testing/command.h"
#include "testing/http_server.h"
#include "testing/temp_root.h"

namespace vesk::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two certificates and a CRL in DER, made once per test program.
struct Objects {
    Bytes cert1, cert2, crl;
};

// The lambda runs once, on the first call. Its temporary directory goes away when it returns, so
// the three files are read into memory in the return statement itself.
const Objects& objects() {
    static Objects o = [] {
        TempDir dir;
        auto sh = [&](const std::string& cmd) {
            // Starts as a failure, so a command that never sets the status is not taken for a
            // success.
            int status = -1;
            std::string out = run_command("cd " + shell_quote(dir.path().string()) + " && " + cmd + " 2>&1", &status);
            EXPECT_EQ(status, 0) << cmd << ": " << out;
        };
        // The -nodes option leaves the key unencrypted, so openssl does not stop to ask for a
        // passphrase.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        sh("openssl req -x509 " + ec + " -keyout a.key -out a.pem -days 2 -subj /CN=First");
        sh("openssl req -x509 " + ec + " -keyout b.key -out b.pem -days 2 -subj /CN=Second");
        sh("openssl x509 -in a.pem -outform DER -out a.der && openssl x509 -in b.pem -outform DER -out b.der");
        // The openssl ca command needs a database and a CRL number file even to issue a first CRL.
        // The empty index.txt means that the CRL lists no revoked certificate. The doubled
        // backslashes reach the shell as \n, which printf turns into line ends.
        sh("touch index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\n"
           "crlnumber=crlnumber\\ndefault_md=sha256\\ndefault_crl_days=30\\n' > ca.cnf");
        // Signed with the first certificate's key, so the CRL's issuer is CN=First.
        sh("openssl ca -gencrl -config ca.cnf -keyfile a.key -cert a.pem -out crl.pem && "
           "openssl crl -in crl.pem -outform DER -out crl.der");
        return Objects{read_file(dir / "a.der"), read_file(dir / "b.der"), read_file(dir / "crl.der")};
    }();
    return o;
}

std::string b64(const Bytes& b) { return vyx::Base64Encode(b, false); }

// Wraps the attributes in one entry of a complete DSML document; attr makes the pieces that go
// inside.
std::string doc(const std::string& attrs) {
    return "<?xml version=\"1.0\"?>\n<dsml:dsml xmlns:dsml=\"http://www.dsml.org/DSML\">\n"
           "<dsml:directory-entries>\n <dsml:entry dn=\"cn=x\">\n" +
           attrs + " </dsml:entry>\n</dsml:directory-entries>\n</dsml:dsml>\n";
}

// With encoded false the value loses its encoding attribute but keeps the same text, so a test can
// show that the attribute alone decides whether the value is read.
std::string attr(const std::string& name, const std::vector<std::string>& values, bool encoded = true) {
    std::string a = "  <dsml:attr name=\"" + name + "\">\n";
    for (const auto& v : values)
        a += std::string("   <dsml:value") + (encoded ? " encoding=\"base64\"" : "") + ">" + v + "</dsml:value>\n";
    return a + "  </dsml:attr>\n";
}

DsmlReply read(const std::string& text) {
    DsmlReply r;
    read_dsml({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, r);
    return r;
}

TEST(DsmlReaderTest, ReadsTheValuesOfCertificateAndCrlAttributes) {
    const Objects& o = objects();
    ASSERT_FALSE(o.cert1.empty());
    ASSERT_FALSE(o.crl.empty());
    struct Case {
        const char* what;
        std::string document;
        std::vector<Bytes> values;
        // These count the objects that loaded, while values holds every decoded value, so the two
        // can differ.
        std::size_t certificates, crls;
    };
    std::string broken = b64(o.cert2);
    // Position 40 falls between two groups of four characters, and the break is a newline followed
    // by three spaces of indentation.
    broken.insert(40, "\n   ");
    // The attribute's name decides how a value is loaded, not its bytes. A CRL under
    // userCertificate is tried as a certificate, so it appears in values while both counts stay 0.
    // Text that is not Base64 does not even reach values.
    const std::vector<Case> cases = {
        {"two values in order", doc(attr("userCertificate;binary", {b64(o.cert1), b64(o.cert2)})), {o.cert1, o.cert2}, 2, 0},
        {"names without ;binary, any case", doc(attr("cACertificate", {b64(o.cert1)}) + attr("userCertificate", {b64(o.cert2)})),
         {o.cert1, o.cert2}, 2, 0},
        {"a value without the encoding attribute is ignored", doc(attr("userCertificate", {b64(o.cert1)}, false)), {}, 0, 0},
        {"other attributes are ignored", doc(attr("mail", {b64(o.cert1)})), {}, 0, 0},
        {"a value broken over lines loads", doc(attr("userCertificate;binary", {broken})), {o.cert2}, 1, 0},
        {"CRLs beside certificates", doc(attr("certificateRevocationList;binary", {b64(o.crl)}) + attr("userCertificate", {b64(o.cert1)})),
         {o.crl, o.cert1}, 1, 1},
        {"a value that is no certificate is kept but not loaded", doc(attr("userCertificate", {b64(o.crl)})), {o.crl}, 0, 0},
        {"bad Base64 is skipped", doc(attr("userCertificate", {"!!!!", b64(o.cert1)})), {o.cert1}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DsmlReply r = read(c.document);
        // Rows that yield nothing must pass this too: an ignored attribute or a value that does
        // not load is not an XML error.
        EXPECT_FALSE(r.xml_error);
        EXPECT_EQ(r.values, c.values);
        EXPECT_EQ(r.certificates.size(), c.certificates);
        EXPECT_EQ(r.crls.size(), c.crls);
    }
    // The renderer's own document reads back.
    DsmlEntry e{"cn=x", {{"userCertificate;binary", {o.cert1}}, {"objectClass", {Bytes{'t', 'o', 'p'}}}}};
    DsmlReply back = read(render_dsml({e}));
    // The objectClass value was rendered as well but is not a certificate attribute, so one value
    // comes back.
    EXPECT_EQ(back.values, std::vector<Bytes>{o.cert1});
}

TEST(DsmlReaderTest, HtmlAndEntitiesGiveNothing) {
    DsmlReply html = read("<html><body><p>Not found</body></html>\n");
    // The p element is never closed, which makes the page malformed as XML.
    EXPECT_TRUE(html.xml_error);
    EXPECT_TRUE(html.values.empty());
    // No external entity is read, and entity expansion stays bounded.
    DsmlReply ext = read("<?xml version=\"1.0\"?>\n<!DOCTYPE d [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n"
                         "<d><a name=\"userCertificate\"><v encoding=\"base64\">&e;</v></a></d>\n");
    // The flag is left unchecked here; what counts is that no value was produced from the entity.
    EXPECT_TRUE(ext.values.empty());
    std::string lol;
    lol = "<?xml version=\"1.0\"?>\n<!DOCTYPE d [<!ENTITY a0 \"AAAA\">";
    // Each entity refers ten times to the one before it, so a11 would stand for 10^11 copies of
    // the four letters of a0, 400 billion characters from a document of a few hundred bytes. The
    // reader has to stop with an error long before that.
    for (int i = 1; i < 12; ++i) {
        std::string prev = "&a" + std::to_string(i - 1) + ";";
        std::string rep;
        for (int k = 0; k < 10; ++k) rep += prev;
        lol += "<!ENTITY a" + std::to_string(i) + " \"" + rep + "\">";
    }
    lol += "]>\n<d><a name=\"userCertificate\"><v encoding=\"base64\">&a11;</v></a></d>\n";
    DsmlReply bomb = read(lol);
    EXPECT_TRUE(bomb.xml_error);
    EXPECT_TRUE(bomb.values.empty());
}

TEST(Base64ValueTest, DecodesStrictly) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    };
    // Characters left over after a complete group of four are dropped: TWFuTQ gives Man, as TWFu
    // does. Without one complete group the value fails, as with TWF or the empty text. Line breaks
    // are skipped, but a blank inside a line, padding at the front or a byte outside the alphabet
    // fails the whole value.
    const Case cases[] = {
        {"TWFu", true, "Man"}, {"TWE=", true, "Ma"}, {"TQ==", true, "M"}, {"TW\r\nFu", true, "Man"},
        {"TWFuTQ", true, "Man"}, {"TWFuT", true, "Man"}, {"TWF", false, ""}, {"=WFu", false, ""},
        {"TW u", false, ""}, {"", false, ""}, {"T", false, ""}, {"TWFu\xc3", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes out;
        EXPECT_EQ(decode_value_base64(c.text, out), c.ok);
        // The output is compared only on success; its contents after a failure are not part of the
        // contract tested here.
        if (c.ok) { EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes); }
    }
}

class UrlIteratorHttpTest : public RootedTest {
protected:
    HttpServer server_;
    // Shared by the iterators of one test and declared in the fixture, so it outlives them, as
    // they keep a plain pointer to it.
    UrlReplyCache cache_;

    // Each call makes a new iterator, so the cache is all that one call passes on to the next. The
    // loop stops at any nonzero result, which means that the end and an error look the same to the
    // caller.
    std::vector<Ref<IBase>> all(const std::string& path, UrlValueKind kind) {
        Ref<CCertMonikerIterator> it = Ref<CCertMonikerIterator>::adopt(new CCertMonikerIterator(&cache_, server_.url(path)));
        std::vector<Ref<IBase>> out;
        for (;;) {
            Ref<IBase> o;
            if (it->next(kind, o.put())) break;
            out.push_back(o);
        }
        return out;
    }
};

TEST_F(UrlIteratorHttpTest, ADerReplyIsOneObjectAndIsFetchedOnce) {
    const Objects& o = objects();
    server_.route("/a.der", {200, "", std::string(o.cert1.begin(), o.cert1.end())});
    auto first = all("/a.der", UrlValueKind::certificate);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(cache_.size(), 1u);
    // The cache keeps the reply's bytes, not the loaded object; the second iteration loads them
    // again without a request.
    EXPECT_EQ(cache_[0].values, std::vector<Bytes>{o.cert1});
    auto second = all("/a.der", UrlValueKind::certificate);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(server_.hits("/a.der"), 1);
    // A CRL iteration over the cached certificate finds nothing to load.
    EXPECT_TRUE(all("/a.der", UrlValueKind::crl).empty());
}

TEST_F(UrlIteratorHttpTest, CrlsMetByACertificateIterationStayQueued) {
    const Objects& o = objects();
    server_.route("/mixed.xml", {200, "", doc(attr("userCertificate;binary", {b64(o.cert1), b64(o.cert2)}) +
                                             attr("certificateRevocationList;binary", {b64(o.crl)}))});
    // One iterator serves both kinds here, because the queue that holds the CRL belongs to the
    // iterator and not to the cache.
    Ref<CCertMonikerIterator> it = Ref<CCertMonikerIterator>::adopt(new CCertMonikerIterator(&cache_, server_.url("/mixed.xml")));
    std::vector<Bytes> certs;
    for (;;) {
        Ref<IBase> c;
        if (it->next(UrlValueKind::certificate, c.put())) break;
        Buffer der;
        // The cast is valid because next has queried the object for the certificate interface
        // before storing the pointer.
        ASSERT_EQ(static_cast<ICertCertificate*>(c.get())->encode(der), 0u);
        certs.emplace_back(der.begin(), der.end());
    }
    EXPECT_EQ(certs, (std::vector<Bytes>{o.cert1, o.cert2}));
    Ref<IBase> crl;
    // The CRL was loaded when the first certificate was asked for and has waited in its own queue
    // since.
    EXPECT_EQ(it->next(UrlValueKind::crl, crl.put()), 0u);
    EXPECT_EQ(server_.hits("/mixed.xml"), 1);
}

TEST_F(UrlIteratorHttpTest, AnHtmlPageOrAFailedFetchYieldsNothing) {
    server_.route("/page", {200, "Content-Type: text/html\r\n", "<html><body>Welcome</body></html>\n"});
    EXPECT_TRUE(all("/page", UrlValueKind::certificate).empty());
    EXPECT_TRUE(all("/missing", UrlValueKind::certificate).empty());
    // A failed URL is not tried again by the same cache.
    EXPECT_TRUE(all("/missing", UrlValueKind::certificate).empty());
    // Two iterations, one request: the cache entry made for the failed URL stays, without values,
    // and answers the second.
    EXPECT_EQ(server_.hits("/missing"), 1);
}

} // namespace
} // namespace vesk::testing
