// The TLS client connection with the libssl engine against openssl s_server
// on 127.0.0.1: a device in the test carries the connection's records to
// the server's socket as the driver would, and reports the server's bytes
// as RL_EVENT_CONTEXT.
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "core/security/tdi/tests/tdi_fixture.h"
#include "core/security/tdi/tls_connection.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tests/openssl_peer.h"
#include "platform/sslengine/openssl_engine.h"

namespace vesk::tdi::test {
namespace {

// The driver's side of one connection over a TCP socket.
class BridgeDevice final : public ITdiDevice {
public:
    BridgeDevice(int socket, std::uint32_t context) : socket_(socket), context_(context) {
        reader_ = std::thread([this] { run(); });
    }
    ~BridgeDevice() override {
        ::shutdown(socket_, SHUT_RDWR);
        reader_.join();
        ::close(socket_);
    }
    int event_fd() const override { return events_.event_fd(); }
    bool read_event(std::vector<std::uint8_t>& out) override { return events_.read_event(out); }
    void dispatched() override { events_.dispatched(); }
    std::uint32_t control(std::uint32_t function, std::span<const std::uint8_t> input, std::size_t out_size,
                          std::vector<std::uint8_t>& output) override {
        std::lock_guard g(lock_);
        functions_.push_back(function);
        if (function == kFnReceive) {
            const std::size_t n = std::min(out_size, inbound_.size());
            output.assign(inbound_.begin(), inbound_.begin() + std::ptrdiff_t(n));
            inbound_.erase(0, n);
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
    void push(const TdiEventRecord& r) { events_.push_event(record_bytes(r)); }
    bool wait_function(std::uint32_t function, int ms = 60000) {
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
    void run() {
        char b[16384];
        for (;;) {
            const ssize_t n = ::recv(socket_, b, sizeof b, 0);
            if (n <= 0) return;
            {
                std::lock_guard g(lock_);
                inbound_.append(b, std::size_t(n));
            }
            TdiEventRecord r = record(kEvContext, 1, context_);
            const std::uint32_t available = std::uint32_t(n);
            std::memcpy(r.variant.data(), &available, 4);
            push(r);
        }
    }

    FakeTdiDevice events_;
    const int socket_;
    const std::uint32_t context_;
    std::mutex lock_; // guards everything below
    std::condition_variable changed_;
    std::string inbound_;
    std::vector<std::uint32_t> functions_;
    std::vector<std::uint8_t> ready_;
    std::thread reader_;
};

class TdiTlsPeersTest : public TdiFixture {
protected:
    void SetUp() override {
        TdiFixture::SetUp();
        Ref<ISslEngine> engine;
        ASSERT_EQ(VeskCreateOpenSslEngine(engine.put()), 0u);
        ASSERT_EQ(VeskRegisterSSLEngine(engine.get()), 0u);
        ASSERT_EQ(SSL_Init(), 0);
        (void)tdi_register_connection_kind(ConnectionKind::tls_client, &TLS_ClientConnection::make);
        pki_ = std::filesystem::path(std::getenv("VESK_ROOT")) / "pki";
        std::filesystem::create_directories(pki_);
        ASSERT_EQ(std::system(("cd " + pki_.string() +
                               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem"
                               " -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1")
                                  .c_str()),
                  0);
    }
    void TearDown() override {
        if (bridge_) {
            (void)TdiDeviceUnregisterCallback(bridge_handle_, TdiEventCallback, bridge_handle_);
            tdi_close_connections();
            (void)TdiDeviceClose(bridge_handle_);
        }
        TdiFixture::TearDown();
        (void)SSL_Exit();
        (void)VeskRegisterSSLEngine(nullptr);
    }
    // The device of a connection to the server's port.
    void open_bridge(int port, std::uint32_t context) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        tdi_set_device_opener([&](const char*) {
            auto d = std::make_unique<BridgeDevice>(s, context);
            bridge_ = d.get();
            return d;
        });
        bridge_handle_ = TdiDeviceOpen("QOTDI0\\Bridge");
        tdi_set_device_opener(nullptr);
        ASSERT_NE(bridge_handle_, nullptr);
        ASSERT_EQ(TdiDeviceRegisterCallback(bridge_handle_, TdiEventCallback, bridge_handle_), 0u);
    }

    std::filesystem::path pki_;
    BridgeDevice* bridge_ = nullptr;
    ITdiDevice* bridge_handle_ = nullptr;
};

TEST_F(TdiTlsPeersTest, TheHandshakeCompletesWithTheOwnExtensionsAndTheReadySignal) {
    tls_test::OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-cert", (pki_ / "server.pem").string(),
                                  "-key", (pki_ / "server.key").string(), "-trace", "-naccept", "1"},
                                 pki_ / "server.log");
    const int port = server.server_port();
    ASSERT_GT(port, 0) << server.output();
    open_bridge(port, 60);
    bridge_->push(record(kEvConnect, 1, 60));
    sComMember<ITConnection> conn;
    for (int i = 0; i < 6000 && !conn; ++i) {
        conn = tdi_connection(60);
        if (!conn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(conn);
    auto* c = static_cast<TLS_ClientConnection*>(static_cast<TConnection*>(conn.get()));
    ASSERT_NE(c->ssl_session(), nullptr);
    // The server's self-signed certificate is not the engine's concern here.
    ASSERT_EQ(SSL_SetBool(c->ssl_session(), 3, 0), 0);
    bridge_->push(record(kEvConnectComplete, 1, 60));
    ASSERT_TRUE(bridge_->wait_function(kFnReadySignal)) << server.output();
    EXPECT_EQ(bridge_->ready().size(), kSslSessionRecordSize);
    ASSERT_TRUE(server.wait_for("extension_type=UNKNOWN(2006)")) << server.output();
    const std::string out = server.output();
    // s_server -trace prints each value's bytes in hex.
    auto value_of = [&](int type) {
        const std::string mark = "extension_type=UNKNOWN(" + std::to_string(type) + ")";
        const std::size_t at = out.find(mark);
        return at == std::string::npos ? std::string() : out.substr(at, 160);
    };
    EXPECT_NE(value_of(2004).find("0000 - 00 00 00 00"), std::string::npos) << value_of(2004);
    EXPECT_NE(value_of(2005).find("0000 - 00 00 00 01"), std::string::npos) << value_of(2005);
    // "1.0.0.0"
    EXPECT_NE(value_of(2006).find("31 2e 30 2e 30 2e 30"), std::string::npos) << value_of(2006);
    EXPECT_EQ(value_of(2001), "");
    EXPECT_EQ(c->state(), CTLS_Connection::kEstablished);
}

} // namespace
} // namespace vesk::tdi::test
