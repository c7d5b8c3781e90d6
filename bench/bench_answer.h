#pragma once
// What the challenge answer benchmarks share: a soft EID with an
// authentication pair (RSA-2048, made by the openssl command) whose
// certificate sits in "MY" bound to the CSP, and the XML signature template
// with which xmlsec1 --sign makes the same signature as ours.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/capi/sysstore/system_store.h"
#include "testing/command.h"

namespace vesk::bench {

// The template xmlsec1 fills: the same signature as ours.
inline constexpr const char* kAnswerSignatureTemplate =
    "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
    "<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
    "<Reference URI=\"\"><Transforms>"
    "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>"
    "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue/></Reference>"
    "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data><KeyName/></KeyInfo>"
    "</Signature>";

// Our signed answer with its signature replaced by the template; "" when
// the document has no signature.
inline std::string answer_template(const std::string& signed_answer) {
    const std::size_t sig = signed_answer.find("<Signature"), end = signed_answer.find("</oobresponse>");
    if (sig == std::string::npos || end == std::string::npos || end < sig) return "";
    return signed_answer.substr(0, sig) + kAnswerSignatureTemplate + signed_answer.substr(end);
}

inline bool run_ok(const std::string& cmd) {
    int status = -1;
    const std::string out = testing::run_command("(" + cmd + ") 2>&1", &status);
    if (status) std::fprintf(stderr, "%s\n%s\n", cmd.c_str(), out.c_str());
    return status == 0;
}

// The soft EID in `eid` (auth.crt, auth.key under `pin`) with its PEM
// forms key.pem and cert.pem in `work`, the certificate in "MY" with key
// spec 1 under its thumbprint; the certificate's DER in `der`.
inline bool make_auth_eid(const std::filesystem::path& work, const std::filesystem::path& eid, const std::string& pin,
                          std::vector<std::uint8_t>& der) {
    using testing::shell_quote;
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(eid);
    if (!run_ok("cd " + shell_quote(work.string()) +
                " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 30 -keyout key.pem -out cert.pem"
                " -addext keyUsage=digitalSignature -addext basicConstraints=CA:FALSE"
                " && openssl x509 -in cert.pem -outform DER -out " + shell_quote((eid / "auth.crt").string()) +
                " && openssl pkcs12 -export -nocerts -inkey key.pem -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:" +
                pin + " -out " + shell_quote((eid / "auth.key").string())))
        return false;
    std::ifstream in(eid / "auth.crt", std::ios::binary);
    der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    sysstore::SystemStore my;
    sysstore::Properties props;
    const std::string t = sysstore::thumbprint(der);
    props.key_provider = sysstore::KeyProviderInfo{std::u16string(t.begin(), t.end()), u"Kelvaro CSP", 1, 0, 1};
    return my.open("MY") == 0 && my.add(der, props) == 0;
}

} // namespace vesk::bench
