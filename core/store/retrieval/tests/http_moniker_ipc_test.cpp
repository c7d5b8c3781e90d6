// The HTTP moniker against a server of the test's own on loopback, and
// HTTPS against openssl s_server with a test CA.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/retrieval/url_moniker.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/loopback.h"
#include "testing/temp_root.h"
#include "testing/tls_files.h"

namespace vesk::testing {
namespace {

// Fetches over HTTP and HTTPS from servers on loopback and checks what ends up in the caller's
// reply buffer. The HTTP tests share a fixture that sets up routes and fetches them by path; the
// HTTPS test starts openssl s_server as a child process and changes the configured CA file between
// fetches. Failures of several kinds share the code 504, so some tests also look into the error
// text to see which one occurred.
std::string body_of(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

class HttpTest : public RootedTest {
protected:
    std::uint32_t fetch(const std::string& path, Buffer& reply) {
        return VeskGetUrl(server_.url(path).c_str(), 0, nullptr, &reply);
    }
    HttpServer server_;
};

TEST_F(HttpTest, BodiesArriveExactly) {
    std::string der;
    // 37 is odd, so i * 37 % 256 runs through all 256 byte values before it repeats; NULs and line
    // ends are among them, and text handling on the way would change the body.
    for (int i = 0; i < 3000; ++i) der += char(i * 37 % 256);
    const std::string dsml = "<?xml version=\"1.0\"?>\n<dsml:dsml xmlns:dsml=\"http://www.dsml.org/DSML\">\n"
                             "<dsml:directory-entries>\n</dsml:directory-entries>\n</dsml:dsml>\n";
    server_.route("/ca.crt", {200, "Content-Type: application/pkix-cert\r\n", der});
    server_.route("/search.xml", {200, "Content-Type: text/xml\r\n", dsml});
    server_.route("/empty", {200, "", ""});
    Buffer reply;
    ASSERT_EQ(fetch("/ca.crt", reply), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(body_of(reply), der);
    ASSERT_EQ(fetch("/search.xml", reply), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(body_of(reply), dsml);
    ASSERT_EQ(fetch("/empty", reply), 0u) << VeskGetErrorDesc();
    // The buffer still held the XML from the fetch before, so an empty body must clear it rather
    // than leave it as it was.
    EXPECT_EQ(reply.size, 0u);
    EXPECT_EQ(reply.data, nullptr);
    // One fetch makes one request; a repeated one would count 2.
    EXPECT_EQ(server_.hits("/ca.crt"), 1);
}

TEST_F(HttpTest, ErrorStatusesAreNoData) {
    server_.route("/gone", {404, "", "<html>not here</html>"});
    server_.route("/broken", {500, "", "<html>oops</html>"});
    for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{{"/gone", 404}, {"/broken", 500}}) {
        SCOPED_TRACE(path);
        Buffer reply;
        // Old contents make it visible that a failed fetch leaves the reply alone and that the
        // server's error page is not handed out as data.
        ASSERT_EQ(reply.assign("old", 3), 0u);
        EXPECT_EQ(fetch(path, reply), 504u);
        EXPECT_NE(std::string(VeskGetErrorDesc()).find("HTTP status " + std::to_string(status)), std::string::npos)
            << VeskGetErrorDesc();
        EXPECT_EQ(body_of(reply), "old");
    }
}

TEST_F(HttpTest, AnEndlessBodyStopsAtTheCap) {
    // The last field makes the body endless; the zero before it means no delay.
    server_.route("/endless", {200, "", "", 0, true});
    Buffer reply;
    EXPECT_EQ(fetch("/endless", reply), 504u);
    // The text tells the size cap from other causes of 504, such as a time-out.
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("16 MiB"), std::string::npos) << VeskGetErrorDesc();
    EXPECT_EQ(reply.size, 0u);
}

TEST_F(HttpTest, FiveRedirectsAreFollowedAndSixAreNot) {
    // /r<n> redirects to /r<n-1>; /r0 is the data.
    server_.route("/r0", {200, "", "arrived"});
    // /r5 passes /r4, /r3, /r2 and /r1 and reaches /r0 with its fifth redirect; /r6 would need a
    // sixth.
    for (int i = 1; i <= 6; ++i)
        server_.route("/r" + std::to_string(i), {302, "Location: /r" + std::to_string(i - 1) + "\r\n", ""});
    Buffer reply;
    ASSERT_EQ(fetch("/r5", reply), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(body_of(reply), "arrived");
    EXPECT_EQ(fetch("/r6", reply), 504u);
    EXPECT_EQ(server_.hits("/r6"), 1);
}

TEST_F(HttpTest, HttpsIsTrustedOnlyThroughTheConfiguredAnchors) {
    TempDir dir;
    std::string problem;
    ASSERT_TRUE(make_server_certificates(dir.path(), &problem)) << problem;
    // The explicit length gives exactly the five bytes that the body is compared with later.
    const std::string der = std::string("\x30\x03\x02\x01\x05", 5);
    {
        std::ofstream f(dir / "crl.der", std::ios::binary);
        f << der;
    }
    int port = free_loopback_port();
    // With -WWW, s_server serves files from its current directory, hence the cd. exec puts openssl
    // in the shell's place, so that kill() at the end reaches the server and not just a shell.
    std::string cmd = "cd " + shell_quote(dir.path().string()) + " && exec openssl s_server -quiet -WWW -accept " +
                      "127.0.0.1:" + std::to_string(port) + " -cert server.pem -key server.key >/dev/null 2>&1";
    ChildProcess server("/bin/sh", {"-c", cmd});
    // Wait until it accepts connections.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        int status = -1;
        // The empty input ends s_client once it is connected; exit status 0 means that the server
        // is up. If that does not happen within 20 seconds, the loop ends and the later successful
        // fetches fail.
        run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " </dev/null >/dev/null 2>&1",
                    &status);
        if (status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/crl.der";
    Buffer reply;
    // No CA file is set yet, and the fetch fails although the server is running.
    EXPECT_EQ(VeskGetUrl(url.c_str(), 0, nullptr, &reply), 504u);
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Config", vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
    vyx::CfgKeyPtr key(raw);
    auto set_ca = [&](const std::filesystem::path& p) {
        std::string v = p.string();
        // The size counts the terminating NUL. A failed assertion in here leaves only the lambda,
        // and the test goes on.
        ASSERT_EQ(vyx::CfgSetValue(key.get(), "TlsCaFile", vyx::CfgTypeString, 0, 0, v.c_str(),
                                   std::uint32_t(v.size() + 1)),
                  0u);
    };
    // A CA file alone is not enough; it has to hold the CA behind the server's certificate. The
    // change between the two files takes effect at the next fetch in the same process.
    set_ca(dir / "other-ca.pem");
    EXPECT_EQ(VeskGetUrl(url.c_str(), 0, nullptr, &reply), 504u);
    set_ca(dir / "ca.pem");
    ASSERT_EQ(VeskGetUrl(url.c_str(), 0, nullptr, &reply), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(body_of(reply), der);
    // The scheme is found without regard to case.
    std::string upper = "HTTPS" + url.substr(5);
    ASSERT_EQ(VeskGetUrl(upper.c_str(), 0, nullptr, &reply), 0u) << VeskGetErrorDesc();
    server.kill();
}

} // namespace
} // namespace vesk::testing
