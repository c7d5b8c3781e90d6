// LDAP URL parsing, percent decoding and the DSML document of a search
// result; xmllint reads every rendered document.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/store/retrieval/url_moniker.h"
#include "testing/command.h"

namespace vesk::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks LDAP URL parsing, the rendering of directory entries as DSML, and the choice of a fetcher
// by URL scheme. Parsing and rendering are called directly, without a server, mostly from tables
// that pair an input with the wanted result. A rendered document is compared as a whole or
// searched for one fragment, and then goes to xmllint, so it has to be both the expected text and
// well-formed XML. The scheme test holds failing calls only and looks at the result codes and at a
// reply filled beforehand.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// xmllint's verdict on a document (0: well-formed).
int xmllint(const std::string& doc) {
    TempDir dir;
    auto file = dir / "doc.xml";
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(doc.data(), 1, doc.size(), f);
        // Closing flushes the text to disk; xmllint runs as another process and would otherwise
        // read a short file. The directory object lives until the function returns, after the
        // command has ended.
        std::fclose(f);
    }
    // Starts nonzero, so a command that sets no status does not pass for a well-formed document.
    int status = -1;
    run_command("xmllint --noout --nonet " + shell_quote(file.string()) + " 2>&1", &status);
    return status;
}

TEST(LdapUrlPartsTest, ParsesTheUrlsByTheTable) {
    struct Case {
        const char* url;
        bool secure;
        // For rows with a nonzero code the remaining columns are fillers and are not compared.
        std::uint32_t rc;
        const char* host;
        int port;
        const char* base; // null: none
        std::vector<std::string> attributes;
        int scope;
        const char* filter;
    };
    // Rows worth knowing: a URL that stops after the host gives 504, but a bare slash after it is
    // enough and leaves the base absent. Scope words match in any case, with base 0, one 1 and sub
    // 2. The empty item in "cn,,mail" is dropped, and parts behind the filter are ignored. A port
    // that is no number gives 0, not the default 389. The backslashes between question marks keep
    // the compiler from reading trigraphs.
    const std::vector<Case> cases = {
        {"ldap://host:1389/o=Org?userCertificate;binary?sub?(cn=A%20B)", false, 0, "host", 1389, "o=Org",
         {"userCertificate;binary"}, 2, "(cn=A B)"},
        {"ldaps://host/", true, 0, "host", 636, nullptr, {}, 0, "(objectclass=*)"},
        {"ldap://host", false, 504, "", 0, nullptr, {}, 0, ""},
        {"ldap://host/o=Org??SUB", false, 0, "host", 389, "o=Org", {}, 2, "(objectclass=*)"},
        {"ldap://host/o=Org??One", false, 0, "host", 389, "o=Org", {}, 1, "(objectclass=*)"},
        {"ldap://host/o=Org??children", false, 504, "", 0, nullptr, {}, 0, ""},
        {"ldap://host/o=Org?cn,,mail?base?(cn=x)?ext?sixth", false, 0, "host", 389, "o=Org", {"cn", "mail"}, 0,
         "(cn=x)"},
        {"LDAP://host:x/c=SE", false, 0, "host", 0, "c=SE", {}, 0, "(objectclass=*)"},
        {"ldap://host/c%3DSE", false, 0, "host", 389, "c=SE", {}, 0, "(objectclass=*)"},
        {"ldap://host/c=SE?\?\?(cn=%zz)", false, 504, "", 0, nullptr, {}, 0, ""},
        {"ldap://host/c=SE%2", false, 504, "", 0, nullptr, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        LdapUrlParts u;
        ASSERT_EQ(parse_ldap_url(c.url, c.secure, u), c.rc);
        if (c.rc) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        // An absent base is told by this flag, so the text of base is compared only when there is
        // one.
        EXPECT_EQ(u.has_base, c.base != nullptr);
        if (c.base) { EXPECT_EQ(u.base, c.base); }
        EXPECT_EQ(u.attributes, c.attributes);
        EXPECT_EQ(u.scope, c.scope);
        EXPECT_EQ(u.filter, c.filter);
    }
}

TEST(LdapUrlPartsTest, PercentDecodingIsNotCut) {
    std::string encoded;
    // 3000 characters in, 1000 out: a fixed-size buffer in the decoder would show up as a shorter
    // result.
    for (int i = 0; i < 1000; ++i) encoded += "%41";
    std::string out;
    ASSERT_EQ(percent_decode(encoded, out), 0u);
    EXPECT_EQ(out, std::string(1000, 'A'));
    ASSERT_EQ(percent_decode("%00%ff%7E", out), 0u);
    // The length 3 is needed because the literal starts with a NUL. The equality also shows that
    // the decoder replaces the 1000 letters left in out instead of appending to them.
    EXPECT_EQ(out, std::string("\x00\xff~", 3));
    EXPECT_EQ(percent_decode("100%", out), 504u);
}

TEST(DsmlRenderTest, AResultWithoutEntriesIsTheHeaderAndTrailer) {
    std::string doc = render_dsml({});
    EXPECT_EQ(doc,
              "<?xml version=\"1.0\"?>\n<dsml:dsml xmlns:dsml=\"http://www.dsml.org/DSML\">\n"
              "<dsml:directory-entries>\n</dsml:directory-entries>\n</dsml:dsml>\n");
    EXPECT_EQ(xmllint(doc), 0);
}

TEST(DsmlRenderTest, EntriesRenderLineByLine) {
    // Each attribute takes another path: objectClass gets its own element, "A<B" is escaped, and
    // Latin-1 byte C5 becomes UTF-8 C3 85. An empty value still gives a value element, while an
    // attribute without values gives an empty attr. The tab forces base64, and so do the
    // certificate bytes 30 82 01 00, which become MIIBAA==.
    std::vector<DsmlEntry> entries = {
        {"cn=A&B,o=Org",
         {{"objectClass", {bytes("top"), bytes("person")}},
          {"cn", {bytes("A<B")}},
          {"description", {bytes("\xC5sa \xE4r h\xE4r"), bytes(""), bytes("tab\there")}},
          {"userCertificate;binary", {Bytes{0x30, 0x82, 0x01, 0x00}}},
          {"seeAlso", {}}}},
    };
    std::string doc = render_dsml(entries);
    EXPECT_EQ(doc,
              "<?xml version=\"1.0\"?>\n<dsml:dsml xmlns:dsml=\"http://www.dsml.org/DSML\">\n"
              "<dsml:directory-entries>\n"
              " <dsml:entry dn=\"cn=A&amp;B,o=Org\">\n"
              "  <dsml:objectclass>\n"
              "   <dsml:oc-value>top</dsml:oc-value>\n"
              "   <dsml:oc-value>person</dsml:oc-value>\n"
              "  </dsml:objectclass>\n"
              "  <dsml:attr name=\"cn\">\n"
              "   <dsml:value>A&lt;B</dsml:value>\n"
              "  </dsml:attr>\n"
              "  <dsml:attr name=\"description\">\n"
              "   <dsml:value>\xC3\x85sa \xC3\xA4r h\xC3\xA4r</dsml:value>\n"
              "   <dsml:value></dsml:value>\n"
              "   <dsml:value encoding=\"base64\">dGFiCWhlcmU=</dsml:value>\n"
              "  </dsml:attr>\n"
              "  <dsml:attr name=\"userCertificate;binary\">\n"
              "   <dsml:value encoding=\"base64\">MIIBAA==</dsml:value>\n"
              "  </dsml:attr>\n"
              "  <dsml:attr name=\"seeAlso\">\n"
              "  </dsml:attr>\n"
              " </dsml:entry>\n"
              "</dsml:directory-entries>\n</dsml:dsml>\n");
    EXPECT_EQ(xmllint(doc), 0);
}

TEST(DsmlRenderTest, MarkupFromTheDirectoryIsEscapedEverywhere) {
    struct Case {
        const char* what;
        DsmlEntry entry;
        const char* must_contain;
    };
    // The bytes C3 85 differ by place: in a dn they are kept as UTF-8, in a value they turn into
    // base64, w4U=. The NUL row gives 61 00 as YQA=.
    const std::vector<Case> cases = {
        {"attribute name", {"cn=x", {{"cn\"><evil/><x a=\"", {bytes("v")}}}},
         "<dsml:attr name=\"cn&quot;&gt;&lt;evil/&gt;&lt;x a=&quot;\">"},
        {"object class", {"cn=x", {{"objectclass", {bytes("top</dsml:oc-value><evil/>")}}}},
         "<dsml:oc-value>top&lt;/dsml:oc-value&gt;&lt;evil/&gt;</dsml:oc-value>"},
        {"dn", {"cn=\"'<>&", {}}, "dn=\"cn=&quot;&apos;&lt;&gt;&amp;\""},
        {"value", {"cn=x", {{"cn", {bytes("a'b\"c")}}}}, "<dsml:value>a&apos;b&quot;c</dsml:value>"},
        {"utf-8 value is base64", {"cn=x", {{"cn", {bytes("\xC3\x85")}}}},
         "<dsml:value encoding=\"base64\">w4U=</dsml:value>"},
        {"nul is base64", {"cn=x", {{"cn", {Bytes{'a', 0}}}}}, "<dsml:value encoding=\"base64\">YQA=</dsml:value>"},
        {"utf-8 dn stays", {"cn=\xC3\x85sa", {}}, "dn=\"cn=\xC3\x85sa\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string doc = render_dsml({c.entry});
        EXPECT_NE(doc.find(c.must_contain), std::string::npos) << doc;
        // Escaped input reads "&lt;evil", which this search does not match; a hit would mean that
        // directory text had become an element.
        EXPECT_EQ(doc.find("<evil"), std::string::npos);
        EXPECT_EQ(xmllint(doc), 0) << doc;
    }
}

TEST(UrlSchemeTest, OnlyTheFourSchemesAreFetched) {
    Buffer reply;
    // Filled beforehand so that the loop can tell an untouched reply from one that was cleared on
    // failure.
    ASSERT_EQ(reply.assign("old", 3), 0u);
    // Besides foreign schemes the list has a text shorter than any scheme and an empty one, which
    // must give the same 503.
    for (const char* url : {"ftp://host/x", "htt", "", "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(VeskGetUrl(url, 0, nullptr, &reply), 503u);
        EXPECT_EQ(reply.size, 3u);
    }
    // An LDAP URL without a host goes to the LDAP moniker.
    EXPECT_EQ(VeskGetUrl("LDAP:///o=Org", 0, nullptr, &reply), 503u);
    EXPECT_EQ(VeskGetUrl("ldap://host", 0, nullptr, &reply), 504u);
    // The URL has a host and a base, unlike the one before it; here the second argument is 7 where
    // the other calls pass 0, and the code is 6302.
    EXPECT_EQ(VeskGetUrl("ldap://h/o=Org", 7, nullptr, &reply), 6302u);
}

} // namespace
} // namespace vesk::testing
