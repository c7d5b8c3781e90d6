#pragma once
// What the TLS tests share: a test CA made by the openssl CLI and trusted by
// the test's VESK_ROOT (with an empty CRL, so that revocation checks pass),
// certificates it issued for openssl s_server and s_client, soft EIDs whose
// "auth" certificate it issued, the libssl engine registered with the
// facade, and a driver that runs two handlers against each other.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/card/soft/tests/soft_test_util.h"
#include "core/messages/tests/ca_trust.h"
#include "core/runtime/base/errors.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tls_handler.h"
#include "platform/sslengine/openssl_engine.h"

namespace vesk::tls_test {

namespace fs = std::filesystem;
using soft_test::q;
using soft_test::run_ok;
using testing::shell_quote;

inline std::string error_text() {
    const char* t = VeskGetErrorDesc();
    return t ? t : "";
}

inline Buffer bytes(const std::string& s) {
    Buffer b;
    EXPECT_EQ(b.assign(s.data(), s.size()), 0u);
    return b;
}

inline std::string text(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

class TlsTest : public soft_test::SoftTest {
protected:
    void SetUp() override {
        SoftTest::SetUp();
        pki_ = scratch_ / "pki";
        fs::create_directories(pki_);
        const std::string cd = "cd " + q(pki_) + " && ";
        run_ok(cd + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
                    " -subj '/CN=Vesk TLS Test CA' -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign,cRLSign");
        issue("server", "127.0.0.1",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n"
              "keyUsage=digitalSignature,keyEncipherment\\n");
        issue("client", "s_client", "extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature\\n");
        messages_test::trust_ca_with_crl(pki_, {});
        Ref<ISslEngine> engine;
        ASSERT_EQ(VeskCreateOpenSslEngine(engine.put()), 0u);
        ASSERT_EQ(VeskRegisterSSLEngine(engine.get()), 0u);
    }
    void TearDown() override {
        (void)VeskRegisterSSLEngine(nullptr);
        SoftTest::TearDown();
    }

    // <name>.key and <name>.pem in the PKI folder, issued by the test CA.
    void issue(const std::string& name, const std::string& cn, const std::string& ext) {
        const std::string cd = "cd " + q(pki_) + " && ";
        run_ok(cd + "openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
               ".csr -subj " + shell_quote("/CN=" + cn));
        run_ok(cd + "printf '" + ext + "' > " + name + ".cnf");
        run_ok(cd + "openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " +
               name + ".cnf -out " + name + ".pem");
    }

    // A soft EID of this process's soft reader `name` whose "auth" certificate
    // the test CA issued (CN=<name>), opened with its PIN.
    Ref<ISecCredentials> soft_eid(const std::string& name) {
        issue(name, name, "keyUsage=digitalSignature,keyEncipherment\\n");
        const fs::path folder = root() / name;
        fs::create_directories(folder);
        const std::string cd = "cd " + q(pki_) + " && ";
        run_ok(cd + "openssl x509 -in " + name + ".pem -outform DER -out " + q(folder / "auth.crt"));
        run_ok(cd + "openssl pkcs12 -export -nocerts -inkey " + name +
               ".key -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:12345 -out " + q(folder / "auth.key"));
        Ref<ICardCard> c = card(name);
        Ref<ISecCredentials> creds;
        EXPECT_TRUE(c);
        if (!c) return creds;
        EXPECT_EQ(c->verify_pin("12345", kPinAuth), 0u) << last_error();
        EXPECT_EQ(c->identify(creds.put()), 0u) << last_error();
        cards_.push_back(c);
        return creds;
    }

    // Tokens back and forth until both handlers are done (or one fails):
    // the client's first step has no input.
    static void run_handshake(TLS_Handler& client, TLS_Handler& server) {
        Buffer to_server, to_client;
        ASSERT_EQ(client.input_init(Buffer{}, to_server), 0u) << error_text();
        for (int round = 0; round < 10; ++round) {
            if (client.get_state() == kTlsEstablished && server.get_state() == kTlsEstablished) return;
            ASSERT_EQ(server.input_accept(to_server, to_client), 0u) << error_text();
            to_server.clear();
            if (client.get_state() != kTlsEstablished) {
                ASSERT_EQ(client.input_init(to_client, to_server), 0u) << error_text();
            } else if (!to_client.empty()) {
                Buffer none;
                ASSERT_EQ(client.unwrap(to_client, none), 0u) << error_text();
            }
            to_client.clear();
        }
        FAIL() << "no handshake after 10 rounds";
    }

    fs::path pki_;
    std::vector<Ref<ICardCard>> cards_;
};

} // namespace vesk::tls_test
