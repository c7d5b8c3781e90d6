// OpenSSL signing with a soft EID's key through Debian's PKCS#11 engine
// (libengine-pkcs11-openssl) with a private OPENSSL_CONF naming the module:
// pkeyutl signatures that verify, and TLS 1.2 and TLS 1.3 client
// authentication against openssl s_server on 127.0.0.1.
#include "core/pkcs11/module/tests/outside_fixture.h"
#include "testing/loopback.h"

namespace vesk::pkcs11_test {
namespace {

// The value goes both into make_soft_eid and, without percent-encoding, into key_uri, so a new one
// must not hold a character with a meaning there, such as ';', '%' or a single quote.
const std::string kSoftPin = "E4n#g1Ne";

class Pkcs11SigningEngineTest : public Pkcs11OutsideFixture {
protected:
    void SetUp() override {
        Pkcs11OutsideFixture::SetUp();
        // A fatal failure inside a called function returns from that function alone, so SetUp has
        // to look for it and stop by itself.
        if (HasFatalFailure()) return;
        make_soft_eid(root_.path() / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "alice",
                      dir_.path(), kSoftPin);
        if (HasFatalFailure()) return;
        start_sessman();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a test starts openssl.
        std::ofstream(dir_.path() / "openssl.cnf")
            << "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
            << "[engine_section]\npkcs11 = pkcs11_section\n[pkcs11_section]\nengine_id = pkcs11\n"
            << "dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so\nMODULE_PATH = " << kLibrary
            << "\ninit = 0\n";
    }
    // An openssl command with the private configuration, in the scratch folder.
    std::string openssl(const std::string& args, int* status) {
        // The arguments reach the shell unquoted, which lets callers add redirections but leaves
        // quoting to them. The variables stand directly before the command, so they apply to this
        // one process.
        return run("cd " + shell_quote(dir_.path().string()) + " && OPENSSL_CONF=" +
                       shell_quote((dir_.path() / "openssl.cnf").string()) + " " + loader_env() + "openssl " + args,
                   status);
    }
    // The token label decodes to "(PIN1) alice". The single quotes keep the shell from ending the
    // command at the semicolons.
    std::string key_uri() const { return "'pkcs11:token=%28PIN1%29%20alice;type=private;pin-value=" + kSoftPin + "'"; }
    vesk::testing::TempDir dir_;
};

TEST_F(Pkcs11SigningEngineTest, PkeyutlSignsThroughTheEngineAndTheSignatureVerifies) {
    int status = -1;
    // The public key comes from the certificate, so the later verification also proves that the
    // engine's private key belongs to that certificate.
    std::string out = openssl("x509 -in auth.cert.pem -pubkey -noout -out pub.pem", &status);
    ASSERT_EQ(status, 0) << out;
    // With digest:sha256, pkeyutl takes its input as a finished digest, which has to be 32 bytes
    // long; the content is arbitrary.
    std::ofstream(dir_.path() / "digest.bin", std::ios::binary) << std::string(32, '\x5a');
    out = openssl("pkeyutl -engine pkcs11 -keyform engine -inkey " + key_uri() +
                      " -sign -pkeyopt digest:sha256 -in digest.bin -out sig.bin",
                  &status);
    ASSERT_EQ(status, 0) << out;
    out = openssl("pkeyutl -verify -pubin -inkey pub.pem -pkeyopt digest:sha256 -in digest.bin -sigfile sig.bin", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
}

TEST_F(Pkcs11SigningEngineTest, TlsClientAuthenticationWithTheEngineKeyCompletesOverTls12AndTls13) {
    int status = -1;
    std::string out = openssl("req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout server.key "
                              "-out server.pem",
                              &status);
    ASSERT_EQ(status, 0) << out;
    // The string serves as the option for both sides, as part of the log's name
    // (server-tls1_2.log) and as the key to the expected protocol line.
    for (const std::string version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        const int port = vesk::testing::free_loopback_port();
        ASSERT_GT(port, 0);
        const std::string log = "server" + version + ".log";
        // One connection, then the server ends by itself; -www keeps it off
        // its standard input.
        out = run_command("cd " + shell_quote(dir_.path().string()) + " && (openssl s_server -accept 127.0.0.1:" +
                              std::to_string(port) + " -naccept 1 -www -cert server.pem -key server.key -Verify 1 " +
                              "-CAfile auth.cert.pem -verify_return_error " + version + " </dev/null >" + log +
                              " 2>&1 &)",
                          &status);
        // The server runs in the background, so this status covers its launch alone. A server that
        // dies later shows up as a failed s_client.
        ASSERT_EQ(status, 0) << out;
        // s_server says ACCEPT once it listens.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (slurp(dir_.path() / log).find("ACCEPT") == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        out = openssl("s_client -connect 127.0.0.1:" + std::to_string(port) + " -engine pkcs11 -keyform engine -key " +
                          key_uri() + " -cert auth.cert.pem -CAfile server.pem -brief " + version + " </dev/null",
                      &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(version == "-tls1_2" ? "Protocol version: TLSv1.2" : "Protocol version: TLSv1.3"),
                  std::string::npos)
            << out;
        // The server names the client certificate it verified.
        const auto named = std::chrono::steady_clock::now() + 30s;
        // A TLS 1.3 client can finish its handshake before the server has checked the client
        // certificate, so success in s_client is not enough and the server's log decides. Matching
        // "error" as well ends the wait early when the server refuses.
        auto answered = [&] {
            const std::string t = slurp(dir_.path() / log);
            return t.find("CN = alice") != std::string::npos || t.find("error") != std::string::npos;
        };
        while (!answered() && std::chrono::steady_clock::now() < named) std::this_thread::sleep_for(20ms);
        const std::string server = slurp(dir_.path() / log);
        EXPECT_NE(server.find("CN = alice"), std::string::npos) << server;
        EXPECT_EQ(server.find("verify error"), std::string::npos) << server;
    }
}

} // namespace
} // namespace vesk::pkcs11_test
