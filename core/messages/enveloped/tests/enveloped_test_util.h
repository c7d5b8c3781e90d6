#pragma once
// What the enveloped-data tests share: an openssl CA with recipients it
// issued (key usage as each test needs), their keys and certificates loaded
// as the library loads them, building and reading enveloped messages, and
// running openssl on them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/card/credentials/credentials.h"
#include "core/messages/enveloped/enveloped_content.h"
#include "core/messages/pkcs12/tests/pkcs12_test_util.h"
#include "core/messages/signed/signed_content.h"

namespace vesk::enveloped_test {

using namespace vesk::pkcs12_test;
using testing::der_bytes::concat;

// DER contents of two cipher identifiers.
inline const Bytes kDes3Cbc = hex("2A864886F70D0307");             // 1.2.840.113549.3.7
inline const Bytes kAes256Cbc = hex("60864801650304012A");         // 2.16.840.1.101.3.4.1.42

struct Party {
    std::string name;
    Ref<IAlgPrivateKey> key;
    Ref<ICertCertificate> cert;
    Bytes cert_der;
    std::string key_pem; // file names inside the scratch folder
    std::string cert_pem;
};

// How one recipient certificate is made: its name and the -addext options.
struct RecipientSpec {
    const char* name;
    std::string extensions;
};

inline Ref<ICertCertificate> load_cert_der(const Bytes& der) {
    Buffer b = buf(der);
    Ref<ICertCertificate> c;
    EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << last_error();
    return c;
}

// openssl's CA and the recipients it issued (RSA 2048), each with an
// e-mail address <name>@example.org in its subject.
class Pki {
public:
    explicit Pki(const std::vector<RecipientSpec>& specs) {
        // Keys are loaded here, before the fixture's SetUp would load the plug-in.
        EXPECT_EQ(testing::load_alg_plugin(), "");
        run_ok("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=cms-env-ca -days 30 -keyout " + q("ca.key") +
               " -out " + q("ca.pem") + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
        for (const RecipientSpec& s : specs)
            parties.push_back(issue(s.name, "/CN=" + std::string(s.name) + "/emailAddress=" + s.name + "@example.org",
                                    s.extensions));
    }

    // A recipient of the subject (openssl -subj form) with the extension
    // lines given, serial numbers counting up from 100.
    Party issue(const std::string& n, const std::string& subject, const std::string& extensions) {
        run_ok("openssl req -newkey rsa:2048 -nodes -subj " + shell_quote(subject) + " -keyout " + q(n + ".key") +
               " -out " + q(n + ".csr"));
        write_text(n + ".ext", extensions);
        run_ok("openssl x509 -req -in " + q(n + ".csr") + " -CA " + q("ca.pem") + " -CAkey " + q("ca.key") +
               " -set_serial " + std::to_string(serial_++) + " -days 30 -extfile " + q(n + ".ext") + " -out " +
               q(n + ".pem"));
        return load_party(n);
    }

    Party load_party(const std::string& n) const {
        Party p;
        p.name = n;
        p.key_pem = n + ".key";
        p.cert_pem = n + ".pem";
        run_ok("openssl pkcs8 -topk8 -nocrypt -in " + q(n + ".key") + " -outform DER -out " + q(n + ".p8"));
        run_ok("openssl x509 -in " + q(n + ".pem") + " -outform DER -out " + q(n + ".der"));
        Buffer p8 = buf(read_file(path(n + ".p8")));
        EXPECT_EQ(VeskLoadPkcs8(&p8, p.key.put()), 0u) << last_error();
        p.cert_der = read_file(path(n + ".der"));
        p.cert = load_cert_der(p.cert_der);
        return p;
    }

    std::string q(const std::string& leaf) const { return shell_quote((dir_ / leaf).string()); }
    std::filesystem::path path(const std::string& leaf) const { return dir_ / leaf; }
    void write(const std::string& leaf, const Bytes& b) const { write_file(path(leaf), b); }
    void write_text(const std::string& leaf, const std::string& text) const {
        write_file(path(leaf), Bytes(text.begin(), text.end()));
    }

    // openssl cms (or smime) -decrypt of a DER message for one recipient;
    // status 0 when it opened, the plaintext in *out.
    int openssl_decrypt(const std::string& tool, const Bytes& message, const Party& p, Bytes* out,
                        std::string* output = nullptr) const {
        write("msg.der", message);
        std::remove(path("plain.bin").c_str());
        int status = 0;
        std::string text = testing::run_command("openssl " + tool + " -decrypt -binary -inform DER -in " + q("msg.der") +
                                                    " -recip " + q(p.cert_pem) + " -inkey " + q(p.key_pem) +
                                                    " -out " + q("plain.bin") + " 2>&1",
                                                &status);
        if (output) *output = text;
        if (status == 0) *out = read_file(path("plain.bin"));
        return status;
    }

    // openssl cms (or smime) -encrypt of the data for the recipients, DER.
    Bytes openssl_encrypt(const std::string& tool, const std::string& cipher, const Bytes& data,
                          const std::vector<const Party*>& to) const {
        write("data.bin", data);
        std::string cmd = "openssl " + tool + " -encrypt -binary -outform DER " + cipher + " -in " + q("data.bin") +
                          " -out " + q("enc.der");
        for (const Party* p : to) cmd += " " + q(p->cert_pem);
        run_ok(cmd);
        return read_file(path("enc.der"));
    }

    std::vector<Party> parties;

private:
    testing::TempDir dir_;
    int serial_ = 100;
};

// keyUsage keyEncipherment, as S/MIME recipients carry it.
inline std::string encipherment() { return "keyUsage=digitalSignature,keyEncipherment\n"; }

inline Ref<IEnvelopeContent> new_data(const Bytes& data) {
    Ref<IEnvelopeContent> inner;
    EXPECT_EQ(VeskNewContent("pkcs7-data", bytes_value(data).get(), inner.put()), 0u) << last_error();
    return inner;
}

// A new enveloped content around the inner content.
inline Ref<IEnvelopeEnvelopedContent> new_enveloped(IEnvelopeContent* inner) {
    Ref<IEnvelopeContent> content;
    EXPECT_EQ(VeskNewContent("pkcs7-enveloped", object_value<IEnvelopeContent>(inner).get(), content.put()), 0u)
        << last_error();
    return content.query<IEnvelopeEnvelopedContent>();
}

inline Ref<IAlgCipher> cipher_of(const Bytes& oid) {
    Ref<IAlgCipher> c;
    EXPECT_EQ(alg_from_id(buf(oid), AlgType::symmetric, Buffer{}, c), 0u) << last_error();
    return c;
}

// Reads a ContentInfo as an enveloped content.
inline Ref<IEnvelopeEnvelopedContent> load_enveloped(const Bytes& message, std::uint32_t expect = 0) {
    Ref<IEnvelopeContent> content;
    Buffer in = buf(message);
    EXPECT_EQ(VeskLoadContent(in, content.put()), expect) << last_error();
    return content.query<IEnvelopeEnvelopedContent>();
}

inline Bytes encode_info(IEnvelopeContent& content, std::uint32_t expect = 0) {
    Buffer out;
    EXPECT_EQ(content.encode_content_info(out), expect) << last_error();
    return bytes(out);
}

inline Bytes content_blob(IEnvelopeContent& content) {
    Ref<ISComAny> v;
    EXPECT_EQ(content.get_info("content_blob", v.put()), 0u) << last_error();
    Buffer b;
    std::uint32_t is = 0;
    if (v && v->is_type(kAnyBytes, &is) == 0 && is) {
        EXPECT_EQ(value_read_bytes(v.get(), &b), 0u);
    }
    return bytes(b);
}

// The inner content after a decryption.
inline Ref<IEnvelopeContent> inner_of(IEnvelopeContent& content) {
    Ref<ISComAny> v;
    EXPECT_EQ(content.get(v.put()), 0u) << last_error();
    Ref<IEnvelopeContent> inner;
    std::uint32_t is = 0;
    if (v && v->is_type(IEnvelopeContent::iid, &is) == 0 && is) {
        EXPECT_EQ(v->read_object(inner.put_void(), IEnvelopeContent::iid), 0u);
    }
    return inner;
}

// A soft credentials object holding the party's certificate and key under
// one name.
inline Ref<ISecCredentials> credential_of(const Party& p, const char* name = "enc") {
    Ref<ISecCredentials> cred;
    EXPECT_EQ(VeskCreateCredentials("recipient", kPrincipalPerson, kCredentialSoft, cred.put()), 0u) << last_error();
    EXPECT_EQ(cred->register_object(name, kCredCertificate, p.cert.get()), 0u) << last_error();
    EXPECT_EQ(cred->register_object(name, kCredPrivateKey, p.key.get()), 0u) << last_error();
    return cred;
}

inline EntityName cert_name(ICertCertificate* cert, const char* type = "cert") {
    return EntityName{type, object_value<ICertCertificate>(cert)};
}

} // namespace vesk::enveloped_test
