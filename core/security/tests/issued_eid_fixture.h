#pragma once
// Soft EIDs whose certificates an openssl CA issued and the test root
// trusts, with the PEM files openssl cms reads them with: the message
// mechanism tests and the IDUP tests open each other's messages with them.
#include <filesystem>
#include <string>

#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/signed/tests/signed_test_util.h"
#include "core/messages/tests/ca_trust.h"
#include "core/security/tests/peers_fixture.h"
#include "testing/child_process.h"
#include "testing/der_bytes.h"

namespace vesk::token_test {

using soft_test::q;
using soft_test::run_ok;

class IssuedEidTest : public soft_test::SoftTest {
protected:
    using Path = std::filesystem::path;

    struct Eid {
        std::string name;
        Ref<ICardCard> card;
        Ref<ISecCredentials> creds;
        Ref<ICertCertificate> auth; // the encryption certificate
        Path auth_pem, auth_key, sign_pem, sign_key;
    };

    // A certificate the CA issued with its key, as PEM files in the scratch
    // folder, and its DER form in `folder` as <base>.crt with the key file
    // <base>.key under PIN 12345, valid for `days` (-1: expired yesterday).
    void issue(const Path& folder, const std::string& base, const std::string& subject, const std::string& usage,
               const std::string& stem, int days = 30) {
        std::filesystem::create_directories(folder);
        const std::string cd = "cd " + q(scratch_.path()) + " && ";
        run_ok(cd + "printf '%s\\n' " + testing::shell_quote(usage) + " 'basicConstraints=CA:FALSE' > " +
               q(stem + ".ext"));
        run_ok(cd + "openssl req -newkey rsa:2048 -nodes -subj " + testing::shell_quote(subject) + " -keyout " +
               q(stem + ".key.pem") + " -out " + q(stem + ".csr"));
        run_ok(cd + "openssl x509 -req -in " + q(stem + ".csr") + " -CA ca.pem -CAkey ca.key -set_serial " +
               std::to_string(serial_++) + " -days " + std::to_string(days) + " -extfile " + q(stem + ".ext") +
               " -out " + q(stem + ".pem"));
        run_ok(cd + "openssl x509 -in " + q(stem + ".pem") + " -outform DER -out " + q(folder / (base + ".crt")));
        run_ok(cd + "openssl pkcs12 -export -nocerts -inkey " + q(stem + ".key.pem") +
               " -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:12345 -out " + q(folder / (base + ".key")));
    }

    // A soft EID with an authentication pair fit for key encipherment and,
    // with `sign`, a signature pair (nonRepudiation) valid for `sign_days`,
    // both from the CA.
    Eid eid(const std::string& name, bool sign, int sign_days = 30) {
        Eid e;
        e.name = name;
        issue(root() / name, "auth", "/CN=" + name, "keyUsage=digitalSignature,keyEncipherment", name + ".auth");
        if (sign)
            issue(root() / name, "sign", "/CN=" + name + " signature", "keyUsage=nonRepudiation", name + ".sign",
                        sign_days);
        e.auth_pem = scratch_ / (name + ".auth.pem");
        e.auth_key = scratch_ / (name + ".auth.key.pem");
        e.sign_pem = scratch_ / (name + ".sign.pem");
        e.sign_key = scratch_ / (name + ".sign.key.pem");
        e.card = card(name);
        EXPECT_TRUE(e.card);
        if (!e.card)
            return e;
        EXPECT_EQ(e.card->identify(e.creds.put()), 0u) << VeskGetErrorDesc();
        e.auth = load_cert(testing::read_file(root() / name / "auth.crt"));
        return e;
    }

    static Ref<ICertCertificate> load_cert(const Bytes& der) {
        Buffer b = testing::der_bytes::buf(der);
        Ref<ICertCertificate> c;
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << VeskGetErrorDesc();
        return c;
    }

    Path write(const std::string& leaf, const Bytes& b) {
        const Path f = scratch_ / leaf;
        pkcs12_test::write_file(f, b);
        return f;
    }
    Bytes read(const std::string& leaf) { return testing::read_file(scratch_ / leaf); }

    // openssl cms -sign by the EID's signature pair (attached).
    Bytes openssl_sign(const Bytes& data, const Path& cert, const Path& key) {
        write("s.in", data);
        run_ok("openssl cms -sign -binary -nodetach -in " + q(scratch_ / "s.in") + " -signer " + q(cert) + " -inkey " +
               q(key) + " -outform DER -out " + q(scratch_ / "s.der"));
        return read("s.der");
    }
    Bytes openssl_encrypt(const Bytes& data, const Path& to) {
        write("e.in", data);
        run_ok("openssl cms -encrypt -binary -aes256 -in " + q(scratch_ / "e.in") + " -outform DER -out " +
               q(scratch_ / "e.der") + " " + q(to));
        return read("e.der");
    }

    // A root prepared as an installation, with the CA (scratch ca.pem,
    // ca.key) trusted.
    void prepare_ca() {
        run_ok(testing::shell_quote(testing::helper_path("vesk-testroot")) + " " + q(root_.path()));
        run_ok("cd " + q(scratch_.path()) +
               " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=mech-ca "
               "-days 30 -keyout ca.key -out ca.pem"
               " -addext basicConstraints=critical,CA:TRUE -addext "
               "keyUsage=keyCertSign,cRLSign");
        messages_test::trust_ca_with_crl(scratch_.path(), {});
    }

    int serial_ = 100;
};

} // namespace vesk::token_test
