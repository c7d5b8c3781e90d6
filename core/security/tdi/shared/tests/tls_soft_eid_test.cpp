// The TLS client connection through libvesk.so with the libssl engine,
// its process's credential the soft EID alice (named by the node), against
// openssl s_server -Verify 1 on 127.0.0.1: a device of the test carries the
// records to the server's socket as the driver would.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/gss/tests/gss_named_eid.h"
#include "core/security/tdi/config.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/helper.h"
#include "core/security/tdi/tests/tdi_fakes.h"
#include "core/security/tdi/tls_connection.h"
#include "core/security/tdi/ui_service.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tests/openssl_peer.h"
#include "platform/sslengine/openssl_engine.h"

namespace vesk::tdi::test {
namespace {

using soft_test::q;
using soft_test::run_ok;

constexpr std::uint32_t kContext = 61;

// The driver's side of one TLS connection over a TCP socket.
class SocketDevice final : public ITdiDevice {
public:
    explicit SocketDevice(int socket) : socket_(socket), fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~SocketDevice() override {
        ::shutdown(socket_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(socket_);
        ::close(fd_);
    }
    int event_fd() const override { return fd_; }
    bool read_event(std::vector<std::uint8_t>&) override { return false; }
    std::uint32_t control(std::uint32_t function, std::span<const std::uint8_t> input, std::size_t out_size,
                          std::vector<std::uint8_t>& output) override {
        std::lock_guard g(lock_);
        functions_.push_back(function);
        if (function == kFnReceive) {
            const std::size_t n = std::min(out_size, inbound_.size());
            output.assign(inbound_.begin(), inbound_.begin() + std::ptrdiff_t(n));
            inbound_.erase(inbound_.begin(), inbound_.begin() + std::ptrdiff_t(n));
        } else if (function == kFnSend && input.size() > 8) {
            (void)!::send(socket_, input.data() + 8, input.size() - 8, MSG_NOSIGNAL);
        } else if (function == kFnReadySignal) {
            ready_.assign(input.begin() + 8, input.end());
        } else if (function == kFnDisconnect) {
            ::shutdown(socket_, SHUT_WR);
        }
        changed_.notify_all();
        return 0;
    }
    // The server's bytes go to the connection as RL_EVENT_CONTEXT.
    void start(ITConnection* connection) {
        reader_ = std::thread([this, connection] {
            char b[16384];
            for (;;) {
                const ssize_t n = ::recv(socket_, b, sizeof b, 0);
                if (n <= 0) return;
                {
                    std::lock_guard g(lock_);
                    inbound_.insert(inbound_.end(), b, b + n);
                }
                TdiEventRecord r;
                r.event = kEvContext;
                r.protocol = 1;
                r.context = kContext;
                const std::uint32_t available = std::uint32_t(n);
                std::memcpy(r.variant.data(), &available, 4);
                connection->add_event(sComMember<CEvent>::adopt(new CEvent(r)).get());
            }
        });
    }
    bool wait_function(std::uint32_t function, int ms = 120000) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            return std::find(functions_.begin(), functions_.end(), function) != functions_.end();
        });
    }
    std::vector<std::uint8_t> ready() {
        std::lock_guard g(lock_);
        return ready_;
    }

private:
    const int socket_;
    const int fd_;
    std::mutex lock_; // guards everything below
    std::condition_variable changed_;
    std::vector<std::uint8_t> inbound_, ready_;
    std::vector<std::uint32_t> functions_;
    std::thread reader_;
};

class TdiTlsSoftEidTest : public token_test::GssNamedEidTest {
protected:
    void SetUp() override {
        GssNamedEidTest::SetUp();
        named("alice");
        Ref<ISslEngine> engine;
        ASSERT_EQ(VeskCreateOpenSslEngine(engine.put()), 0u);
        ASSERT_EQ(VeskRegisterSSLEngine(engine.get()), 0u);
        ASSERT_EQ(SSL_Init(), 0);
        (void)tdi_register_connection_kind(ConnectionKind::tls_client, &TLS_ClientConnection::make);
        helper_ = sComMember<FakeLogonHelper>::adopt(new FakeLogonHelper);
        ui_ = sComMember<UiServiceImpl>::adopt(new UiServiceImpl);
        ui_->set_helper(0, helper_.get());
        set_ui_service(ui_.get());
        run_ok("cd " + q(scratch_.path()) +
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem -days 2"
               " -subj /CN=127.0.0.1");
    }
    void TearDown() override {
        disconnect();
        set_ui_service(nullptr);
        set_config(nullptr);
        (void)tdi_register_connection_kind(ConnectionKind::tls_client, nullptr);
        (void)SSL_Exit();
        (void)VeskRegisterSSLEngine(nullptr);
        GssNamedEidTest::TearDown();
    }

    // Every application's node: mutual TLS, the MAC address and a proxy,
    // alice's credential.
    void node() {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Qorvel Client", "Remote Logon\\Config\\default\\default\\default",
                                  vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        const std::uint32_t flags = kFlagSendMac, port = 8443;
        const std::uint8_t oid[] = {0x2A, 0x85, 0x72, 0x36, 0x07, 0x06};
        const std::string proxy = "10.1.2.3", credential = "alice";
        ASSERT_EQ(vyx::CfgSetValue(k, "flags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(k, "AuthOid", vyx::CfgTypeBinary, 0, 0, oid, sizeof oid), vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(k, "ProxyPort", vyx::CfgTypeDword, 0, 0, &port, 4), vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(k, "ProxyIP", vyx::CfgTypeString, 0, 0, proxy.c_str(), std::uint32_t(proxy.size() + 1)),
                  vyx::CfgOk);
        ASSERT_EQ(vyx::CfgSetValue(k, "ApplicationCredential", vyx::CfgTypeString, 0, 0, credential.c_str(),
                                   std::uint32_t(credential.size() + 1)),
                  vyx::CfgOk);
        set_config(std::make_shared<CConfig>());
    }

    void disconnect() {
        if (connection_) {
            connection_->close();
            static_cast<TConnection*>(connection_.get())->Shutdown();
            connection_.reset();
        }
        if (device_) (void)TdiDeviceClose(device_);
        device_ = nullptr;
        dev_ = nullptr;
    }

    // A connection of the process `pid` to the server's port, its handshake
    // started.
    TLS_ClientConnection* connect(int port, std::uint32_t pid = std::uint32_t(::getpid())) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        tdi_set_device_opener([&](const char*) {
            auto d = std::make_unique<SocketDevice>(s);
            dev_ = d.get();
            return d;
        });
        device_ = TdiDeviceOpen("QOTDI0\\Socket");
        tdi_set_device_opener(nullptr);
        EXPECT_NE(device_, nullptr);
        if (!device_) return nullptr;
        ConnectionArgs args;
        args.device = device_;
        args.protocol = 1;
        args.context = kContext;
        args.pid = pid;
        args.address = 0x7F000001;
        args.port = std::uint16_t(port);
        args.outgoing = 1;
        ITConnection* made = nullptr;
        EXPECT_EQ(TConnection::create(args, &made), 0u);
        if (!made) return nullptr;
        connection_ = sComMember<ITConnection>::adopt(made);
        auto* c = static_cast<TLS_ClientConnection*>(static_cast<TConnection*>(made));
        // The server's self-signed certificate is not the engine's concern here.
        EXPECT_EQ(SSL_SetBool(c->ssl_session(), 3, 0), 0);
        dev_->start(made);
        for (std::uint32_t type : {std::uint32_t(kEvConnect), std::uint32_t(kEvConnectComplete)}) {
            TdiEventRecord r;
            r.event = type;
            r.protocol = 1;
            r.context = kContext;
            made->add_event(sComMember<CEvent>::adopt(new CEvent(r)).get());
        }
        return c;
    }

    sComMember<FakeLogonHelper> helper_;
    sComMember<UiServiceImpl> ui_;
    ITdiDevice* device_ = nullptr;
    SocketDevice* dev_ = nullptr;
    sComMember<ITConnection> connection_;
};

TEST_F(TdiTlsSoftEidTest, TheServerSeesTheEidsCertificateAndTheOwnExtensions) {
    node();
    tls_test::OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-cert", (scratch_ / "server.pem").string(),
                                  "-key", (scratch_ / "server.key").string(), "-Verify", "1", "-CAfile",
                                  (scratch_ / "ca.pem").string(), "-trace", "-naccept", "1"},
                                 scratch_ / "server.log");
    const int port = server.server_port();
    ASSERT_GT(port, 0) << server.output();
    TLS_ClientConnection* c = connect(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(dev_->wait_function(kFnReadySignal)) << server.output();
    EXPECT_EQ(dev_->ready().size(), kSslSessionRecordSize);
    ASSERT_TRUE(server.wait_for("CN = alice")) << server.output();
    const std::string out = server.output();
    for (int type : {2001, 2002, 2003, 2004, 2005, 2006})
        EXPECT_NE(out.find("extension_type=UNKNOWN(" + std::to_string(type) + ")"), std::string::npos) << type;
    EXPECT_EQ(out.find("verify error"), std::string::npos) << out;
    EXPECT_TRUE(helper_->shown_now().empty());
}

TEST_F(TdiTlsSoftEidTest, AServerThatDoesNotKnowTheEidsCaShowsItsAlertOnce) {
    node();
    // The server trusts only its own certificate: alice's CA is unknown.
    tls_test::OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-cert", (scratch_ / "server.pem").string(),
                                  "-key", (scratch_ / "server.key").string(), "-Verify", "1", "-CAfile",
                                  (scratch_ / "server.pem").string(), "-verify_return_error", "-naccept", "1"},
                                 scratch_ / "server.log");
    const int port = server.server_port();
    ASSERT_GT(port, 0) << server.output();
    ASSERT_TRUE(connect(port));
    ASSERT_TRUE(helper_->wait_shown(1, 120000)) << server.output();
    ASSERT_TRUE(server.wait_for("verify error:num=20")) << server.output();
    const auto shown = helper_->shown_now();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "The peer sent the alert unknown_ca");
}

// A second process's connection to the same server resumes the first one's
// session: the engine asks for no credential, and the process is handed the
// credential the session was established with, not yet ready.
TEST_F(TdiTlsSoftEidTest, AResumedSessionHandsItsCredentialToTheProcess) {
    node();
    tls_test::OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-cert", (scratch_ / "server.pem").string(),
                                  "-key", (scratch_ / "server.key").string(), "-Verify", "1", "-CAfile",
                                  (scratch_ / "ca.pem").string(), "-naccept", "2"},
                                 scratch_ / "server.log");
    const int port = server.server_port();
    ASSERT_GT(port, 0) << server.output();
    TLS_ClientConnection* first = connect(port);
    ASSERT_TRUE(first);
    ASSERT_TRUE(dev_->wait_function(kFnReadySignal)) << server.output();
    sComMember<CProcess> owner(first->process());
    ASSERT_TRUE(owner);
    const sComMember<ISecCredentials> used = owner->credential();
    ASSERT_TRUE(used);
    ASSERT_TRUE(server.wait_for("CN = alice")) << server.output();
    // The server ends the connection with a close_notify: a session it
    // sees end without one it forgets.
    server.type("q\n");
    ASSERT_TRUE(server.wait_for("DONE")) << server.output();
    disconnect();

    // Another process of the session: a child that waits to be killed.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    TLS_ClientConnection* second = connect(port, std::uint32_t(child));
    ASSERT_TRUE(second);
    ASSERT_TRUE(dev_->wait_function(kFnReadySignal)) << server.output();
    EXPECT_EQ(dev_->ready().size(), kSslSessionRecordSize);
    ASSERT_TRUE(server.wait_for("Reused session-id")) << server.output();
    CProcess* resumed = second->process();
    ASSERT_TRUE(resumed);
    EXPECT_NE(resumed, owner.get());
    EXPECT_EQ(resumed->credential().get(), used.get());
    EXPECT_FALSE(resumed->credential_ready());
    EXPECT_TRUE(helper_->shown_now().empty());
}

} // namespace
} // namespace vesk::tdi::test
