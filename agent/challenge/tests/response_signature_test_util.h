#pragma once
// What the response signature tests share: the chosen certificate put into
// "MY" as the mover binds it (container = thumbprint), the parts of a
// signed document read back, and the outside checks (xmlsec1, openssl cms)
// of a signed document.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/certchoice/cert_store.h"
#include "agent/challenge/response_signature.h"
#include "agent/net/xml_input.h"
#include "core/runtime/os/text.h"
#include "platform/capi/sysstore/system_store.h"
#include "testing/command.h"

namespace vesk::agent::challenge::testing {

using Bytes = std::vector<std::uint8_t>;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

// The certificate in "MY" bound to the suite's CSP under its thumbprint,
// and a certificate store object that has it chosen.
inline void choose(const Bytes& der, std::uint32_t key_spec, certchoice::CCertStore& store) {
    sysstore::SystemStore my;
    ASSERT_EQ(my.open("MY"), 0u);
    sysstore::Properties p;
    const std::string t = sysstore::thumbprint(der);
    p.key_provider = sysstore::KeyProviderInfo{std::u16string(t.begin(), t.end()), u"Kelvaro CSP", 1, 0, key_spec};
    ASSERT_EQ(my.add(der, p), 0u);
    sysstore::StoredCertificate stored;
    ASSERT_EQ(my.find(der, &stored), 0u);
    store.m_certificates = {stored};
    store.m_selectedCert = &store.m_certificates.front();
}

// The text of the root's child element; "" when the document does not parse.
inline std::string child_text(const std::string& document, const char* name) {
    net::XmlDocPtr doc;
    if (net::parse_xml(document.data(), document.size(), doc)) return "";
    return net::XmlGetChildText(xmlDocGetRootElement(doc.get()), name);
}
inline Bytes pkcs7_of(const std::string& document) {
    return vyx::Base64Decode(child_text(document, "data")).value_or(Bytes{});
}
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline void write_bytes(const std::filesystem::path& f, const std::string& bytes) {
    std::ofstream(f, std::ios::binary) << bytes;
}

// The outside checks of a signed response document for a challenge: xmlsec1
// with the signer's certificate and with the CA, openssl cms with the CA
// (the content being the challenge), and the signing time near now.
inline void check_outside(const std::filesystem::path& scratch, const std::string& document,
                          const std::filesystem::path& signer_der, const std::filesystem::path& ca_der,
                          const std::string& challenge) {
    const auto doc = scratch / "signed.xml", p7 = scratch / "p7.der", ca_pem = scratch / "ca-check.pem",
               content = scratch / "content.bin";
    write_bytes(doc, document);
    int status = -1;
    std::string out = run_command("xmlsec1 --verify --pubkey-cert-der " + shell_quote(signer_der.string()) + " " +
                                      shell_quote(doc.string()) + " 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out << document;
    out = run_command("xmlsec1 --verify --trusted-der " + shell_quote(ca_der.string()) + " " +
                          shell_quote(doc.string()) + " 2>&1",
                      &status);
    EXPECT_EQ(status, 0) << out;
    const Bytes der = pkcs7_of(document);
    ASSERT_FALSE(der.empty()) << document;
    write_bytes(p7, std::string(der.begin(), der.end()));
    out = run_command("openssl x509 -inform DER -in " + shell_quote(ca_der.string()) + " -out " +
                          shell_quote(ca_pem.string()) + " && openssl cms -verify -binary -inform DER -in " +
                          shell_quote(p7.string()) + " -CAfile " + shell_quote(ca_pem.string()) + " -out " +
                          shell_quote(content.string()) + " 2>&1",
                      &status);
    EXPECT_EQ(status, 0) << out;
    const Bytes got = vesk::testing::read_file(content);
    EXPECT_EQ(std::string(got.begin(), got.end()), challenge);
    // The signing time, a UTCTime, within a minute of this clock.
    out = run_command("openssl cms -cmsout -print -inform DER -in " + shell_quote(p7.string()), &status);
    ASSERT_EQ(status, 0) << out;
    const std::size_t at = out.find("signingTime");
    ASSERT_NE(at, std::string::npos) << out;
    const std::size_t utc = out.find("UTCTIME:", at);
    ASSERT_NE(utc, std::string::npos) << out;
    std::tm tm{};
    ASSERT_NE(::strptime(out.c_str() + utc + 8, "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << out.substr(utc, 40);
    const std::time_t when = ::timegm(&tm), now = std::time(nullptr);
    EXPECT_LE(when, now + 60);
    EXPECT_GE(when, now - 60);
    EXPECT_NE(out.find("algorithm: sha1 (1.3.14.3.2.26)"), std::string::npos) << out;
}

} // namespace vesk::agent::challenge::testing
