// Certificate contexts, their properties, memory stores and the RSA public
// key encoding, against certificates and keys that OpenSSL made.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/os/last_error.h"
#include "platform/capi/host/certs.h"
#include "testing/command.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "testing/temp_root.h"

namespace {

using namespace vesk::capi;
using vesk::testing::read_file;
using vesk::testing::run_command;
using vesk::testing::shell_quote;
using Bytes = std::vector<BYTE>;

// Standard error is merged into the output, so a failing command shows its message in the test
// log. A failure is recorded but does not stop the test; the caller goes on with whatever was
// printed.
std::string openssl(const std::string& args) {
    int status = 0;
    std::string out = run_command("openssl " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "openssl " << args << ":\n" << out;
    return out;
}

// Upper case without separators, to match the serial and the fingerprint as taken from OpenSSL's
// output.
std::string hex(const BYTE* p, std::size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The algorithms are registered, as in a process that started the library,
// so that the subject key is read too.
class CapiHostCerts : public vesk::testing::PluginTest {
protected:
    // A self-signed certificate, DER, with an optional extended key usage.
    Bytes make(const std::string& name, const std::string& eku) {
        // The key, PEM and DER files stay in dir_ under the certificate's name. fingerprint() and
        // the tests read them again later, so two certificates of one test need different names.
        std::string base = (dir_ / name).string();
        openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + shell_quote(base + ".key") + " -out " +
                shell_quote(base + ".pem") + " -subj /CN=" + name + " -days 2" +
                (eku.empty() ? "" : " -addext extendedKeyUsage=" + eku));
        openssl("x509 -in " + shell_quote(base + ".pem") + " -outform DER -out " + shell_quote(base + ".der"));
        return read_file(base + ".der");
    }
    // Takes the text after the "=" and drops colons and white space, so "AB:CD" becomes "ABCD" and
    // compares directly with hex(). make() must have run for this name first.
    std::string fingerprint(const std::string& name) {
        std::string out = openssl("x509 -in " + shell_quote((dir_ / (name + ".pem")).string()) + " -noout -fingerprint -sha1");
        std::string h = out.substr(out.find('=') + 1);
        h.erase(std::remove_if(h.begin(), h.end(), [](char c) { return c == ':' || std::isspace(static_cast<unsigned char>(c)); }),
                h.end());
        return h;
    }
    // Collects the subject names of all matches in the order the store yields them.
    std::vector<std::string> names(HCERTSTORE store, DWORD flags, DWORD type, const void* para) {
        std::vector<std::string> found;
        PCCERT_CONTEXT c = nullptr;
        // Each call takes the previous context and frees it, so the loop has nothing to release:
        // it ends when the call returns null. Leaving the loop early would leak the context in
        // hand.
        while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, flags, type, para, c)))
            found.push_back(subject_cn(c));
        // The end of a search is reported as an error too, so this code is expected after matches
        // as well as without them.
        EXPECT_EQ(vyx::GetLastError(), CRYPT_E_NOT_FOUND);
        return found;
    }
    // The CN of a subject we made ("/CN=<name>"): the name's last element,
    // a UTF8String whose length byte precedes it.
    static std::string subject_cn(PCCERT_CONTEXT c) {
        // Searches from the end for a place where the tag 0C and a length byte equal to the
        // remaining byte count stand just before. For "one" the name ends in 0C 03 6F 6E 65: at 6F
        // three bytes remain and the length byte is 3. Works for names below 128 bytes, whose
        // length fits one byte; without a match the result is empty.
        const CERT_NAME_BLOB& s = c->pCertInfo->Subject;
        for (std::size_t i = s.cbData; i-- > 2;)
            if (s.pbData[i - 2] == 0x0C && s.pbData[i - 1] == s.cbData - i) return std::string(s.pbData + i, s.pbData + s.cbData);
        return "";
    }

    vesk::testing::TempDir dir_;
};

TEST_F(CapiHostCerts, ContextCarriesTheCertificatesFields) {
    Bytes der = make("one", "");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
    ASSERT_NE(c, nullptr) << std::hex << vyx::GetLastError();
    EXPECT_EQ(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), der);
    // X.509 counts versions from zero, so 2 means version 3.
    EXPECT_EQ(c->pCertInfo->dwVersion, 2u);
    // Serial least significant byte first.
    std::string serial = openssl("x509 -in " + shell_quote((dir_ / "one.pem").string()) + " -noout -serial");
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find_last_not_of("\r\n") + 1);
    Bytes s(c->pCertInfo->SerialNumber.pbData, c->pCertInfo->SerialNumber.pbData + c->pCertInfo->SerialNumber.cbData);
    // Reversed to the order OpenSSL prints: bytes 34 12 become "1234".
    std::reverse(s.begin(), s.end());
    EXPECT_EQ(hex(s.data(), s.size()), serial);
    EXPECT_EQ(subject_cn(c), "one");
    // The certificate is self-signed, so issuer and subject must be the same bytes.
    EXPECT_EQ(Bytes(c->pCertInfo->Issuer.pbData, c->pCertInfo->Issuer.pbData + c->pCertInfo->Issuer.cbData),
              Bytes(c->pCertInfo->Subject.pbData, c->pCertInfo->Subject.pbData + c->pCertInfo->Subject.cbData));
    EXPECT_STREQ(c->pCertInfo->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
    // Valid for two days from now: NotAfter - NotBefore is 2 days in 100 ns units.
    auto ft = [](const FILETIME& f) { return std::uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime; };
    // 2 * 86400 * 10000000 is 1728000000000, more than 32 bits hold, so the two halves of each
    // FILETIME are joined before subtracting.
    EXPECT_EQ(ft(c->pCertInfo->NotAfter) - ft(c->pCertInfo->NotBefore), 2ull * 86400 * 10000000);

    // The subject key: the DER RSAPublicKey that OpenSSL gives.
    openssl("x509 -in " + shell_quote((dir_ / "one.pem").string()) + " -noout -pubkey -out " +
            shell_quote((dir_ / "one.pub").string()));
    // RSAPublicKey_out writes the bare modulus and exponent sequence. The pubout form would wrap
    // it in an algorithm identifier and a bit string and would not equal PublicKey.
    openssl("rsa -pubin -in " + shell_quote((dir_ / "one.pub").string()) + " -RSAPublicKey_out -outform DER -out " +
            shell_quote((dir_ / "one.rsa").string()));
    const CERT_PUBLIC_KEY_INFO& spki = c->pCertInfo->SubjectPublicKeyInfo;
    EXPECT_STREQ(spki.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
    EXPECT_EQ(Bytes(spki.PublicKey.pbData, spki.PublicKey.pbData + spki.PublicKey.cbData), read_file(dir_ / "one.rsa"));

    // A SHA-1 hash is 20 bytes, so the buffer fits exactly.
    BYTE hash[20];
    DWORD n = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_HASH_PROP_ID, hash, &n));
    EXPECT_EQ(hex(hash, n), fingerprint("one"));
    // Duplicating hands back the same pointer with one more reference, which is why the same
    // context is freed twice below.
    PCCERT_CONTEXT d = CertDuplicateCertificateContext(c);
    EXPECT_EQ(d, c);
    EXPECT_TRUE(CertFreeCertificateContext(d));
    EXPECT_TRUE(CertFreeCertificateContext(c));

    // Half of the encoding is gone while the outer length still claims all of it, so no context
    // may come back.
    Bytes bad = der;
    bad.resize(bad.size() / 2);
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bad.data(), DWORD(bad.size())), nullptr);
    EXPECT_EQ(vyx::GetLastError(), CRYPT_E_ASN1_BADTAG);
}

TEST_F(CapiHostCerts, MemoryStoreAddsFindsAndDeletes) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    // One certificate with the usage searched for below, one with another usage and one without
    // the extension, so that each outcome of the usage search has an example.
    for (auto [name, eku] : {std::pair{"client", "clientAuth"}, std::pair{"mail", "emailProtection"},
                             std::pair{"plain", ""}}) {
        Bytes der = make(name, eku);
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                                     CERT_STORE_ADD_NEW, nullptr));
    }
    // The expected order is the order of adding; the later comparisons rely on it too.
    EXPECT_EQ(names(store, 0, CERT_FIND_ANY, nullptr), (std::vector<std::string>{"client", "mail", "plain"}));

    Bytes client = read_file(dir_ / "client.der");
    // The same encoding again: CERT_STORE_ADD_NEW refuses it, while CERT_STORE_ADD_USE_EXISTING
    // succeeds and hands out a context that belongs to the store. The count afterwards shows that
    // neither call added a fourth entry.
    EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, client.data(), DWORD(client.size()),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(vyx::GetLastError(), CRYPT_E_EXISTS);
    PCCERT_CONTEXT existing = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, client.data(), DWORD(client.size()),
                                                 CERT_STORE_ADD_USE_EXISTING, &existing));
    EXPECT_EQ(existing->hCertStore, store);
    EXPECT_TRUE(CertFreeCertificateContext(existing));
    EXPECT_EQ(names(store, 0, CERT_FIND_ANY, nullptr).size(), 3u);

    // By SHA-1 hash (as OpenSSL computes it).
    std::string fp = fingerprint("mail");
    Bytes h;
    // Two hex digits make one byte: "3F" becomes 63.
    for (std::size_t i = 0; i < fp.size(); i += 2) h.push_back(BYTE(std::stoi(fp.substr(i, 2), nullptr, 16)));
    // The blob only points into h, which has to stay unchanged until the last search by hash
    // further down.
    CRYPT_HASH_BLOB blob{DWORD(h.size()), h.data()};
    EXPECT_EQ(names(store, 0, CERT_FIND_SHA1_HASH, &blob), (std::vector<std::string>{"mail"}));

    // By extended key usage: a certificate without the extension allows any.
    char client_auth[] = "1.3.6.1.5.5.7.3.2";
    char* wanted[] = {client_auth};
    CERT_ENHKEY_USAGE usage{1, wanted};
    EXPECT_EQ(names(store, 0, CERT_FIND_ENHKEY_USAGE, &usage), (std::vector<std::string>{"client", "plain"}));
    // With the flag only the extension itself counts, so "plain", which has none, drops out.
    EXPECT_EQ(names(store, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, CERT_FIND_ENHKEY_USAGE, &usage),
              (std::vector<std::string>{"client"}));

    PCCERT_CONTEXT mail = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    ASSERT_NE(mail, nullptr);
    // Deleting frees the context passed to it, so mail may not be used or freed afterwards. This
    // second reference is what keeps the certificate readable after the delete and the close.
    PCCERT_CONTEXT kept = CertDuplicateCertificateContext(mail);
    EXPECT_TRUE(CertDeleteCertificateFromStore(mail));
    EXPECT_EQ(names(store, 0, CERT_FIND_ANY, nullptr), (std::vector<std::string>{"client", "plain"}));
    // What a caller still holds outlives the store.
    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_EQ(subject_cn(kept), "mail");
    EXPECT_TRUE(CertFreeCertificateContext(kept));
}

TEST_F(CapiHostCerts, KeyProviderInfoTravelsWithTheStoreCopy) {
    Bytes der = make("keyed", "");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
    ASSERT_NE(c, nullptr);
    DWORD n = 0;
    // A new context has no key provider information, so even the size question fails.
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
    EXPECT_EQ(vyx::GetLastError(), CRYPT_E_NOT_FOUND);
    char16_t container[] = u"card container";
    char16_t provider[] = u"Kelvaro CSP";
    CRYPT_KEY_PROV_INFO info{container, provider, PROV_RSA_FULL, 0, 0, nullptr, AT_SIGNATURE};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT copy = nullptr;
    // The property is set on c before the copy is made, and c is freed before the copy is read.
    // The names found below must therefore belong to the store's own context.
    ASSERT_TRUE(CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_ALWAYS, &copy));
    EXPECT_TRUE(CertFreeCertificateContext(c));
    ASSERT_TRUE(CertGetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
    std::vector<BYTE> buf(n);
    // One byte too few must give ERROR_MORE_DATA. The length is passed in a variable of its own,
    // so n still holds the full size for the next call, whatever this one writes back.
    DWORD small = n - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &small));
    EXPECT_EQ(vyx::GetLastError(), ERROR_MORE_DATA);
    ASSERT_TRUE(CertGetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n));
    // The buffer starts with the structure, whose string pointers lead into the same buffer; got
    // is valid only as long as buf is neither freed nor resized.
    auto* got = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
    EXPECT_EQ(std::u16string(got->pwszContainerName), u"card container");
    EXPECT_EQ(std::u16string(got->pwszProvName), u"Kelvaro CSP");
    EXPECT_EQ(got->dwProvType, PROV_RSA_FULL);
    EXPECT_EQ(got->dwKeySpec, AT_SIGNATURE);
    // The strings have to lie inside the caller's buffer, since the caller has nothing else to
    // free.
    EXPECT_GE(reinterpret_cast<BYTE*>(got->pwszContainerName), buf.data());
    EXPECT_LT(reinterpret_cast<BYTE*>(got->pwszProvName), buf.data() + buf.size());
    EXPECT_TRUE(CertFreeCertificateContext(copy));
    EXPECT_TRUE(CertCloseStore(store, 0));
}

TEST_F(CapiHostCerts, RsaPublicKeyBlobEncodesAsOpensslsRsaPublicKey) {
    std::string key = (dir_ / "k.pem").string();
    openssl("genrsa -out " + shell_quote(key) + " 2048");
    openssl("rsa -in " + shell_quote(key) + " -RSAPublicKey_out -outform DER -out " + shell_quote((dir_ / "pub.der").string()));
    // MSBLOB is OpenSSL's name for the CryptoAPI key blob, which gives an independent reference
    // for both directions.
    openssl("rsa -in " + shell_quote(key) + " -pubout -outform MSBLOB -out " + shell_quote((dir_ / "pub.blob").string()));
    Bytes der = read_file(dir_ / "pub.der"), blob = read_file(dir_ / "pub.blob");
    DWORD n = 0;
    // No input length is passed: the encoder has to take the key's size from the blob's own
    // header. A null output asks for the size.
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), nullptr, &n));
    Bytes encoded(n);
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), encoded.data(), &n));
    // The vector is not cut to the returned length, so equality also shows that the size question
    // was exact. A 2048-bit key with exponent 65537 gives 270 bytes.
    EXPECT_EQ(encoded, der);
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, der.data(), DWORD(der.size()), 0, nullptr, &n));
    Bytes decoded(n);
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, der.data(), DWORD(der.size()), 0,
                                  decoded.data(), &n));
    // Here the size is 8 bytes of blob header, 12 of RSA header and 256 of modulus, 276 in all.
    EXPECT_EQ(decoded, blob);
    // Trailing bytes or a cut encoding are refused.
    Bytes longer = der;
    // One byte more than the outer length covers; the next call offers one byte less. Both are
    // refused at the size question already, before there is any output buffer.
    longer.push_back(0);
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, longer.data(), DWORD(longer.size()), 0,
                                   nullptr, &n));
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, der.data(), DWORD(der.size() - 1), 0,
                                   nullptr, &n));
    EXPECT_EQ(vyx::GetLastError(), CRYPT_E_ASN1_BADTAG);
}

} // namespace
