// The system stores through the host over the user's store files, the
// certificate's private key from its key provider information, and signed
// messages checked by openssl cms.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "platform/capi/host/message.h"
#include "platform/capi/sysstore/system_store.h"
#include "platform/capi/host/tests/capi_test_pki.h"
#include "testing/command.h"

namespace {

using namespace vesk::capi;
using vesk::testing::read_file;
using vesk::testing::run_command;
using vesk::testing::shell_quote;
using Bytes = std::vector<BYTE>;

// Builds a throwaway CA and a signer certificate with openssl, puts the signer's key into a
// container of the software provider, and runs the host's certificate and signing calls against
// them. The container name links the parts: key_info() and signer_context() both name the
// container that SetUp fills, so a certificate carrying either leads to its private key. One test
// goes through the system store in both directions, one lets openssl verify what the host signed,
// and the last expects refusals with exact error codes.
class CapiSign : public vesk::testing::PluginTest, public vesk::testing::OpensslScratch {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // Registration has to come before import_to_soft_provider below, which acquires its new
        // container by provider name.
        ASSERT_EQ(vesk::testing::register_soft_provider(root_.path(), VESK_CAPI_TOOL, VESK_CAPI_SOFT), "");
        openssl("req -x509 -newkey rsa:2048 -nodes -subj /CN=web-test-ca -days 30 -keyout " + q("ca.key") + " -out " +
                q("ca.pem") + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
        openssl("req -newkey rsa:2048 -nodes -subj /CN=web-signer -keyout " + q("s.key") + " -out " + q("s.csr"));
        // The CA key signs the request here, so ca.pem alone is enough of a trust anchor when
        // openssl verifies the messages later.
        openssl("x509 -req -in " + q("s.csr") + " -CA " + q("ca.pem") + " -CAkey " + q("ca.key") +
                " -set_serial 7 -days 30 -outform DER -out " + q("s.der"));
        openssl("x509 -in " + q("ca.pem") + " -outform DER -out " + q("ca.der"));
        signer_ = read_file(path("s.der"));
        ca_ = read_file(path("ca.der"));
        // The container name must stay equal to the one in key_info() and signer_context(); the
        // certificate's CN merely happens to match it.
        import_to_soft_provider("s.key", "web-signer");
    }
    static vesk::sysstore::KeyProviderInfo key_info() {
        return {u"web-signer", u"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES, 0, AT_KEYEXCHANGE};
    }
    // The signer's context with its key provider information.
    PCCERT_CONTEXT signer_context() {
        // The caller owns the returned context and frees it with CertFreeCertificateContext.
        PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, signer_.data(), DWORD(signer_.size()));
        EXPECT_TRUE(c);
        CRYPT_KEY_PROV_INFO info{};
        // These strings die when the function returns while the context lives on, so the property
        // has to hold its own copy of them, not the pointers in info.
        std::u16string container = u"web-signer", provider = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
        info.pwszContainerName = container.data();
        info.pwszProvName = provider.data();
        info.dwProvType = PROV_RSA_AES;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        return c;
    }

    Bytes signer_, ca_;
};

TEST_F(CapiSign, SystemStoreIsTheUserStoreFiles) {
    // Placed as the agent's certificate mover does, listed through the host.
    vesk::sysstore::SystemStore my;
    ASSERT_EQ(my.open("MY"), 0u);
    vesk::sysstore::Properties props;
    props.key_provider = key_info();
    props.friendly_name = u"mine";
    ASSERT_EQ(my.add(signer_, props), 0u);

    // The case differs from the "MY" opened above on purpose of the check: both spellings must
    // reach the same store.
    HCERTSTORE store = CertOpenSystemStoreW(0, u"My");
    ASSERT_TRUE(store) << std::hex << vyx::GetLastError();
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), signer_);
    DWORD n = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
    // Elements of eight bytes give the structure and its pointers their alignment, and the extra
    // one rounds up: 100 bytes need 100 / 8 + 1 = 13 elements, 104 bytes. The strings that info
    // points to lie in this buffer too, so it must outlive info.
    std::vector<std::uint64_t> buffer(n / 8 + 1);
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &n));
    auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    EXPECT_EQ(std::u16string(info->pwszContainerName), u"web-signer");
    EXPECT_EQ(info->dwKeySpec, AT_KEYEXCHANGE);
    EXPECT_EQ(info->dwProvType, PROV_RSA_AES);
    char16_t name[16] = {};
    // The size is in bytes, not characters, and the call overwrites it, so it is set again here:
    // 32 for the 16 characters of name.
    n = sizeof name;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, name, &n));
    EXPECT_EQ(std::u16string(name), u"mine");
    // Its key is reached through the provider the property names.
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL free_it = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &prov, &spec, &free_it)) << std::hex << vyx::GetLastError();
    EXPECT_EQ(spec, AT_KEYEXCHANGE);
    // TRUE hands the provider handle to the caller, hence the CryptReleaseContext below, after the
    // key taken from that handle is destroyed.
    EXPECT_TRUE(free_it);
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGetUserKey(prov, spec, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    // Asking for the certificate after c must end the listing, which shows that the store holds
    // only the one placed above.
    EXPECT_FALSE(CertEnumCertificatesInStore(store, c));
    EXPECT_EQ(vyx::GetLastError(), CRYPT_E_NOT_FOUND);

    // Added through the host, with a usage and a description set on the
    // store's context afterwards: read back from the files.
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, ca_.data(), DWORD(ca_.size()),
                                                 CERT_STORE_ADD_NEW, &added));
    // CERT_STORE_ADD_NEW never replaces, so the same bytes a second time must fail rather than
    // overwrite or duplicate the entry.
    EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, ca_.data(), DWORD(ca_.size()),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(vyx::GetLastError(), CRYPT_E_EXISTS);
    const char16_t text[] = u"the CA";
    // The byte count includes the terminator, (6 + 1) * 2 = 14, yet the description read back
    // below compares equal without it.
    CRYPT_DATA_BLOB description{sizeof text, reinterpret_cast<BYTE*>(const_cast<char16_t*>(text))};
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_DESCRIPTION_PROP_ID, 0, &description));
    const BYTE eku[] = {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04}; // emailProtection
    CRYPT_DATA_BLOB usage{sizeof eku, const_cast<BYTE*>(eku)};
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_ENHKEY_USAGE_PROP_ID, 0, &usage));
    vesk::sysstore::StoredCertificate back;
    // The host's store is still open and my was opened before the addition, so the properties must
    // reach the files as they are set, not at CertCloseStore, and my must see them without being
    // reopened.
    ASSERT_EQ(my.find(ca_, &back), 0u);
    EXPECT_EQ(back.properties.description, std::u16string(u"the CA"));
    EXPECT_EQ(back.properties.usages, std::vector<std::string>{"1.3.6.1.5.5.7.3.4"});
    EXPECT_FALSE(back.properties.key_provider);

    // Deleted through the host: gone from the files.
    ASSERT_TRUE(CertDeleteCertificateFromStore(added));
    EXPECT_EQ(my.find(ca_), vesk::E_NOT_FOUND);
    CertFreeCertificateContext(c);
    CertCloseStore(store, 0);

    EXPECT_FALSE(CertOpenSystemStoreA(0, "Trust"));
    EXPECT_EQ(vyx::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(CapiSign, SignedMessagesVerifyWithOpenssl) {
    // Bytes above 0x7F and a bare newline would show any text conversion on the way; -binary keeps
    // openssl from doing its own.
    write("content.bin", Bytes{'d', 'o', 'c', 0x80, 0xFF, '\n'});
    const Bytes data = read_file(path("content.bin"));
    PCCERT_CONTEXT signer = signer_context();
    PCCERT_CONTEXT ca = CertCreateCertificateContext(X509_ASN_ENCODING, ca_.data(), DWORD(ca_.size()));
    ASSERT_TRUE(ca);
    // A signing time given as the caller's encoded value.
    const char when[] = "\x18\x0f" "20510102030405Z";
    // Subtracting one drops the literal's terminator: a tag byte, the length byte 0x0f and 15
    // characters make 17 bytes. The literal is split so that the digits are not read as part of
    // the hex escape.
    CRYPT_DATA_BLOB time_value{sizeof when - 1, reinterpret_cast<BYTE*>(const_cast<char*>(when))};
    CRYPT_ATTRIBUTE time{const_cast<char*>(szOID_RSA_signingTime), 1, &time_value};
    const struct {
        const char* what;
        BOOL detached;
        bool chain;
        const char* digest;
        const char* printed;
    } cases[] = {
        {"attached, signer only", FALSE, false, szOID_NIST_sha256, "sha256"},
        {"detached, signer only", TRUE, false, szOID_NIST_sha256, "sha256"},
        {"attached, with the CA", FALSE, true, szOID_NIST_sha256, "sha256"},
        {"detached, SHA-1", TRUE, false, szOID_OIWSEC_sha1, "sha1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PCCERT_CONTEXT certs[] = {signer, ca};
        CRYPT_SIGN_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
        para.pSigningCert = signer;
        para.HashAlgorithm.pszObjId = const_cast<char*>(c.digest);
        // The signer comes first in certs, so a count of 1 embeds it alone and 2 adds the CA.
        para.cMsgCert = c.chain ? 2 : 1;
        para.rgpMsgCert = certs;
        para.cAuthAttr = 1;
        para.rgAuthAttr = &time;
        const BYTE* parts[] = {data.data()};
        DWORD sizes[] = {DWORD(data.size())};
        DWORD n = 0;
        // With no output buffer the call only reports a size. The second call sets n to the length
        // really written, and the resize drops any surplus before openssl reads the message.
        ASSERT_TRUE(CryptSignMessage(&para, c.detached, 1, parts, sizes, nullptr, &n));
        Bytes message(n);
        ASSERT_TRUE(CryptSignMessage(&para, c.detached, 1, parts, sizes, message.data(), &n)) << std::hex << vyx::GetLastError();
        message.resize(n);
        write("m.der", message);
        std::string verify = "cms -verify -binary -inform DER -in " + q("m.der") + " -out " + q("out.bin");
        // A detached message carries no content, so openssl needs the original to check the
        // digest, and then writes it to out.bin just as it does for an attached one.
        if (c.detached) verify += " -content " + q("content.bin");
        // Without the CA in the message the verifier is given it; with it,
        // only the trust anchor is.
        openssl(verify + " -CAfile " + q("ca.pem"));
        EXPECT_EQ(read_file(path("out.bin")), data);
        std::string printed = openssl("cms -cmsout -print -inform DER -in " + q("m.der"));
        EXPECT_NE(printed.find("signingTime"), std::string::npos);
        // The caller's 20510102030405Z must come back unchanged, not replaced by the current time;
        // openssl pads a one-digit day with a second space.
        EXPECT_NE(printed.find("GENERALIZEDTIME:Jan  2 03:04:05 2051 GMT"), std::string::npos) << printed;
        EXPECT_NE(printed.find("algorithm: " + std::string(c.printed)), std::string::npos) << printed;
        std::size_t certs_seen = 0;
        // Resuming one past the last match counts each embedded certificate once.
        for (std::size_t at = printed.find("d.certificate:"); at != std::string::npos; at = printed.find("d.certificate:", at + 1))
            ++certs_seen;
        EXPECT_EQ(certs_seen, c.chain ? 2u : 1u) << printed;
    }
    CertFreeCertificateContext(ca);
    CertFreeCertificateContext(signer);
}

TEST_F(CapiSign, SignMessageRefusals) {
    // The same certificate as signer but without the key property, so the first case can fail only
    // for that lack.
    PCCERT_CONTEXT bare = CertCreateCertificateContext(X509_ASN_ENCODING, signer_.data(), DWORD(signer_.size()));
    PCCERT_CONTEXT signer = signer_context();
    const BYTE byte = 'x';
    const BYTE* parts[] = {&byte};
    DWORD sizes[] = {1};
    const struct {
        const char* what;
        PCCERT_CONTEXT cert;
        const char* digest;
        DWORD code;
    } cases[] = {
        {"no key provider information", bare, szOID_NIST_sha256, CRYPT_E_NO_KEY_PROPERTY},
        {"an unknown digest", signer, "1.2.3.4", CRYPT_E_UNKNOWN_ALGO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CRYPT_SIGN_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = PKCS_7_ASN_ENCODING;
        para.pSigningCert = c.cert;
        para.HashAlgorithm.pszObjId = const_cast<char*>(c.digest);
        // Ample room for a message, so that a refusal cannot be mistaken for a buffer that is too
        // small.
        BYTE out[8192];
        // The call may change n, so each case starts with the full size again.
        DWORD n = sizeof out;
        EXPECT_FALSE(CryptSignMessage(&para, FALSE, 1, parts, sizes, out, &n));
        EXPECT_EQ(vyx::GetLastError(), c.code);
    }
    CertFreeCertificateContext(signer);
    CertFreeCertificateContext(bare);
}

} // namespace
