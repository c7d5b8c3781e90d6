// The HTTPS client against a Python TLS server on loopback with the test
// CA's certificates, the CA named by the machine value "CaFile".
#include <gtest/gtest.h>

#include <string>

#include "agent/net/text_helpers.h"
#include "agent/net/winhttp_request.h"
#include "core/runtime/os/registry_config.h"
#include "testing/command.h"
#include "testing/https_post_server.h"
#include "testing/loopback.h"
#include "testing/temp_root.h"
#include "testing/tls_files.h"

namespace vesk::agent::net {
namespace {

using vesk::testing::HttpsPostServer;

void set_machine_string(const char* name, const std::string& value) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
              vyx::CfgOk);
}
void set_machine_dword(const char* name, std::uint32_t value) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeDword, 0, 0, &value, sizeof value), vyx::CfgOk);
}

std::string text_of(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data), std::size_t(b.size)); }

class HttpsClientTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        tls_ = root_.path() / "tls";
        std::filesystem::create_directories(tls_);
        std::string problem;
        ASSERT_TRUE(vesk::testing::make_server_certificates(tls_, &problem)) << problem;
        set_machine_string("CaFile", (tls_ / "ca.pem").string());
    }
    std::string file(const char* name) const { return (tls_ / name).string(); }
    void run(const std::string& step) {
        int status = -1;
        std::string out = vesk::testing::run_command("cd " + vesk::testing::shell_quote(tls_.string()) + " && " +
                                                         step + " 2>&1",
                                                     &status);
        ASSERT_EQ(status, 0) << step << ": " << out;
    }
    // A server certificate of the test CA for another name.
    void make_wrong_name() {
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout wrong.key -out wrong.csr"
            " -subj /CN=wrong.example");
        run("printf 'subjectAltName=DNS:wrong.example\\n' > wrong.cnf");
        run("openssl x509 -req -in wrong.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile wrong.cnf"
            " -out wrong.pem");
    }
    // A server certificate of the test CA that ran out in 2020.
    void make_expired() {
        run("printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
            "default_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n' > ca.cnf && : > index.txt && echo 01 > serial");
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout expired.key -out expired.csr"
            " -subj /CN=127.0.0.1");
        run("openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem"
            " -startdate 20200101000000Z -enddate 20200102000000Z -extfile ext.cnf");
    }
    static void aim(WinHttpRequest& r, int port, const char16_t* path) {
        r.host = u"127.0.0.1";
        r.port = std::uint64_t(port);
        r.location = path;
    }
    // The server's counters, over a connection of its own.
    static std::string stats(int port) {
        WinHttpRequest r;
        aim(r, port, u"/stats");
        Buffer reply;
        if (r.connect_to_host() != 0 || r.sendRequest("", reply) != 0) return "";
        (void)r.disconnect_to_host();
        return text_of(reply);
    }
    std::filesystem::path tls_;
};

TEST_F(HttpsClientTest, CookieTableAndContentType) {
    HttpsPostServer server(root_.path(), file("server.pem"), file("server.key"));
    ASSERT_NE(server.port(), 0);
    struct Case {
        const char16_t* name;
        const char16_t* value;
        const char* expected_cookie;
    } cases[] = {
        {u"JSESSIONID", u"", "cookie=\ncookies=0"},
        {u"JSESSIONID", u"abc", "cookie=JSESSIONID=abc\ncookies=1"},
        {u"sessionID", u"s-42", "cookie=sessionID=s-42\ncookies=1"},
    };
    for (const auto& c : cases) {
        WinHttpRequest r;
        aim(r, server.port(), u"/echo");
        r.cookie_name = c.name;
        r.cookie_value = c.value;
        ASSERT_EQ(r.connect_to_host(), 0u);
        Buffer reply;
        ASSERT_EQ(r.sendRequest("<request/>", reply), 0u);
        const std::string got = text_of(reply);
        EXPECT_NE(got.find(std::string(c.expected_cookie) + "\n"), std::string::npos) << got;
        EXPECT_NE(got.find("type=text/xml;charset=utf-8\n"), std::string::npos) << got;
        EXPECT_NE(got.find("agent=KVAPP OOB\n"), std::string::npos) << got;
        EXPECT_NE(got.find("body=<request/>"), std::string::npos) << got;
        (void)r.disconnect_to_host();
    }
}

TEST_F(HttpsClientTest, StatusAndBodyCases) {
    HttpsPostServer server(root_.path(), file("server.pem"), file("server.key"));
    ASSERT_NE(server.port(), 0);
    struct Case {
        const char16_t* path;
        std::uint32_t code;
        std::uint64_t size; // of the reply when it succeeds
    } cases[] = {
        {u"/empty", 0, 0},
        {u"/status/404", kStatusNotOk, 0},
        {u"/status/500", kStatusNotOk, 0},
        {u"/big/16777216", 0, 16777216},
        {u"/big/16777217", ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0},
        {u"/headers/90", 0, 2},
        {u"/headers/150", ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, 0},
        {u"/longheader/70000", ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, 0},
    };
    for (const auto& c : cases) {
        WinHttpRequest r;
        aim(r, server.port(), c.path);
        ASSERT_EQ(r.connect_to_host(), 0u);
        Buffer reply;
        const std::uint8_t marker = 7;
        ASSERT_EQ(reply.assign(&marker, 1), 0u);
        EXPECT_EQ(r.sendRequest("<request/>", reply), c.code) << std::string(c.path, c.path + 14);
        if (c.code == 0) {
            EXPECT_EQ(reply.size, c.size);
            if (c.size == 0) {
                EXPECT_EQ(reply.data, nullptr);
            }
        } else {
            // A failure leaves the reply as it was.
            ASSERT_EQ(reply.size, 1u);
            EXPECT_EQ(reply.data[0], marker);
        }
        (void)r.disconnect_to_host();
    }
}

TEST_F(HttpsClientTest, OneConnectionForTenRequests) {
    HttpsPostServer server(root_.path(), file("server.pem"), file("server.key"));
    ASSERT_NE(server.port(), 0);
    WinHttpRequest r;
    aim(r, server.port(), u"/echo");
    ASSERT_EQ(r.connect_to_host(), 0u);
    for (int i = 0; i < 10; ++i) {
        Buffer reply;
        ASSERT_EQ(r.sendRequest("<n>" + std::to_string(i) + "</n>", reply), 0u);
    }
    (void)r.disconnect_to_host();
    // Ten requests on one connection, and one more for the counters.
    const std::string s = stats(server.port());
    EXPECT_NE(s.find("connections=2\n"), std::string::npos) << s;
    EXPECT_NE(s.find("hits /echo=10"), std::string::npos) << s;
}

TEST_F(HttpsClientTest, TransportFailuresGiveTheirWinHttpCodes) {
    make_wrong_name();
    make_expired();
    HttpsPostServer good(root_.path(), file("server.pem"), file("server.key"), false, "good");
    HttpsPostServer wrong(root_.path(), file("wrong.pem"), file("wrong.key"), false, "wrong");
    HttpsPostServer expired(root_.path(), file("expired.pem"), file("expired.key"), false, "expired");
    ASSERT_NE(good.port(), 0);
    ASSERT_NE(wrong.port(), 0);
    ASSERT_NE(expired.port(), 0);
    int closed_port = 0;
    {
        int fd = vesk::testing::listen_on_loopback(&closed_port);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    struct Case {
        const char* what;
        const char16_t* host;
        int port;
        const char* ca; // CaFile
        std::uint32_t code;
    } cases[] = {
        {"trusted", u"127.0.0.1", good.port(), "ca.pem", 0},
        {"other CA", u"127.0.0.1", good.port(), "other-ca.pem", ERROR_WINHTTP_SECURE_INVALID_CA},
        {"name mismatch", u"127.0.0.1", wrong.port(), "ca.pem", ERROR_WINHTTP_SECURE_FAILURE},
        {"expired", u"127.0.0.1", expired.port(), "ca.pem", ERROR_WINHTTP_SECURE_CERT_DATE_INVALID},
        {"refused port", u"127.0.0.1", closed_port, "ca.pem", ERROR_WINHTTP_CANNOT_CONNECT},
        {"unknown host", u"no-such-host.invalid", good.port(), "ca.pem", ERROR_WINHTTP_NAME_NOT_RESOLVED},
        {"no host", u"", good.port(), "ca.pem", ERROR_WINHTTP_INVALID_URL},
        {"bad host", u"a/b@c", good.port(), "ca.pem", ERROR_WINHTTP_INVALID_URL},
    };
    for (const auto& c : cases) {
        set_machine_string("CaFile", file(c.ca));
        WinHttpRequest r;
        r.host = c.host;
        r.port = std::uint64_t(c.port);
        r.location = u"/echo";
        std::uint32_t code = r.connect_to_host();
        if (code == 0) {
            Buffer reply;
            code = r.sendRequest("<request/>", reply);
        }
        EXPECT_EQ(code, c.code) << c.what;
        (void)r.disconnect_to_host();
    }
}

TEST_F(HttpsClientTest, WithoutConnectNothingIsSent) {
    WinHttpRequest r;
    Buffer reply;
    EXPECT_EQ(r.sendRequest("<request/>", reply), ERROR_WINHTTP_INTERNAL_ERROR);
    EXPECT_EQ(reply.size, 0u);
}

// Port 80 speaks HTTPS too; plain HTTP only on port 80 with the test
// switch. A plain server cannot take port 80 in a test, so the switch is
// seen in the URL on 80 and, on a plain server's own port, as no effect.
TEST_F(HttpsClientTest, PlainHttpOnlyWithTheTestSwitch) {
    HttpsPostServer plain(root_.path(), file("server.pem"), file("server.key"), true, "plain");
    ASSERT_NE(plain.port(), 0);
    auto url_on_80 = [] {
        WinHttpRequest r;
        r.host = u"127.0.0.1";
        r.port = 80;
        r.location = u"/a b";
        EXPECT_EQ(r.connect_to_host(), 0u);
        return r.url();
    };
    auto plain_answers = [&] {
        WinHttpRequest r;
        aim(r, plain.port(), u"/echo");
        EXPECT_EQ(r.connect_to_host(), 0u);
        Buffer reply;
        return r.sendRequest("<request/>", reply) == 0;
    };
    EXPECT_EQ(url_on_80(), "https://127.0.0.1:80/a%20b");
    EXPECT_FALSE(plain_answers()) << "a plain server answered an HTTPS request";
    set_machine_dword("AllowPlainHttp", 1);
    EXPECT_EQ(url_on_80(), "http://127.0.0.1:80/a%20b");
    EXPECT_FALSE(plain_answers()) << "plain HTTP on a port other than 80";
    set_machine_dword("AllowPlainHttp", 2);
    EXPECT_EQ(url_on_80(), "https://127.0.0.1:80/a%20b");
}

} // namespace
} // namespace vesk::agent::net
