// One side of the two-process token protocol run:
//   auth_mech_helper client|server <mode> <socket fd> <VESK_ROOT> <EID folder>|card:<reader>
//                    <peer certificate> <out file>
// The root was prepared by vesk-testroot; the EID folder (auth.crt and
// auth.key under PIN 12345) becomes the soft EID "me" of this root. With
// card:<reader> the credentials are those of the card in that reader of the
// session's card server (the session manager of this root starts it),
// opened with PIN 1 "1234", the simulated PKCS#15 card's. The
// side establishes a context with the peer over the socket (frames: a
// 32-bit big-endian length, then the bytes), trusting only the peer's
// certificate, then the client wraps two messages and the server answers
// with a MIC and a wrapped message. The out file gets one line per result:
//   name <mechanism name>, key <hex>, seqA <hex>, got <text>..., seqB <hex>,
//   peer <code>
// The TLS mechanism instead:
//   auth_mech_helper client|server tls <socket fd> <VESK_ROOT> <soft reader> <out file>
// in a root whose trusted store has the CA of both soft EIDs; the side
// registers the libssl engine, runs the handshake until its state is done,
// then the client wraps one message and the server answers with another.
// The out file gets: name <mechanism name>, state <state before a token>,
// got <text>.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/card/local/local_card_server.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/startup/startup.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/security/tls/tls_handler.h"
#include "core/security/tests/token_test_util.h"
#include "core/security/tls/ssl_facade.h"
#include "platform/sslengine/openssl_engine.h"
#include "testing/card_proxies.h"
#include "testing/command.h"

using namespace vesk;
using namespace vesk::token_test;
namespace fs = std::filesystem;

namespace {

int fd = -1;

bool io(bool writing, std::uint8_t* p, std::size_t n) {
    while (n) {
        pollfd pfd{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        if (::poll(&pfd, 1, 120000) != 1) return false;
        const ssize_t k = writing ? ::write(fd, p, n) : ::read(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool send(const Buffer& b) {
    std::uint8_t len[4] = {std::uint8_t(b.size >> 24), std::uint8_t(b.size >> 16), std::uint8_t(b.size >> 8),
                           std::uint8_t(b.size)};
    return io(true, len, 4) && io(true, b.data, static_cast<std::size_t>(b.size));
}

bool receive(Buffer& b) {
    std::uint8_t len[4];
    if (!io(false, len, 4)) return false;
    const std::uint32_t n = std::uint32_t(len[0]) << 24 | std::uint32_t(len[1]) << 16 | std::uint32_t(len[2]) << 8 | len[3];
    if (n > (1u << 20) || b.resize(n)) return false;
    return io(false, b.data, n);
}

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

Buffer text(const std::string& s) {
    Buffer b;
    (void)b.assign(s.data(), s.size());
    return b;
}

int fail(int code, const char* what) {
    std::fprintf(stderr, "auth_mech_helper: %s: %s (%s)\n", what, VeskGetErrorDesc(), std::strerror(errno));
    return code;
}

// The side's run once the library is up; 0 or the failed step's code.
int run(bool server, std::uint32_t mode, const std::string& source, const char* peer_cert, std::ofstream& out) {
    const bool on_card = source.rfind("card:", 0) == 0;
    Ref<ICardCardServerEx> cards;
    Ref<ICardReader> reader;
    Ref<ICardCard> card;
    Ref<ISecCredentials> creds;
    if (on_card) {
        if (VeskOpenReader(source.c_str() + 5, reader.put()) || reader->open_card(card.put()) ||
            card->verify_pin("1234", kPinAuth) || card->identify(creds.put()))
            return fail(5, "opening the card");
    } else if (VeskCreateLocalCardServer(cards.put()) || local_card_server_start(cards.get(), nullptr, {}) ||
               cards->open_reader("me", 0, reader.put()) || reader->open_card(card.put()) ||
               card->verify_pin("12345", kPinAuth) || card->identify(creds.put())) {
        return fail(5, "opening the soft EID");
    }

    Ref<ISecSessionMechanism> mech = make_mech(mode);
    if (!mech) return fail(6, "making the mechanism");
    LibString name;
    if (mech->get_name(name.put())) return fail(6, "get_name");
    out << "name " << name.c_str() << "\n";
    Ref<PinnedVerifier> verifier;
    verifier.attach(new PinnedVerifier(vesk::testing::read_file(peer_cert)));
    if (mech->set_info("verify", object_value<ICertVerifier>(verifier.get()).get()))
        return fail(6, "set_info verify");

    // The handshake: three tokens, client first.
    ISecCredentials* own = server && mode == auth::kModeClient ? nullptr : creds.get();
    Buffer in, token;
    if (server) {
        if (!receive(in) || mech->accept_context(own, in, token) || !send(token)) return fail(7, "accept 1");
        Buffer none;
        if (!receive(in) || mech->accept_context(own, in, none)) return fail(8, "accept 2");
    } else {
        if (std::uint32_t rc = mech->init_context(own, Buffer{}, token)) return fail(int(rc & 0x7F), "init 1");
        if (!send(token)) return fail(7, "sending the client hello");
        if (!receive(in) || mech->init_context(own, in, token) || !send(token)) return fail(8, "init 2");
    }
    std::uint32_t state = 0;
    if (mech->get_state(state) || state != 2) return fail(9, "not done");
    out << "key " << hex(info_bytes(mech.get(), "sessionkey")) << "\n";

    // Two wrapped messages from the client, then a MIC and a wrapped
    // message from the server.
    Buffer a, b, msg;
    if (server) {
        if (!receive(a) || !receive(b) || mech->unwrap(a, msg)) return fail(10, "unwrap 1");
        out << "got " << std::string(msg.begin(), msg.end()) << "\n";
        if (mech->unwrap(b, msg)) return fail(11, "unwrap 2");
        out << "got " << std::string(msg.begin(), msg.end()) << "\n";
        out << "seqA " << hex(info_bytes(mech.get(), "sequencenumbers")) << "\n";
        if (mech->get_mic(text("mic from server"), a) || mech->wrap(text("wrapped by server"), b) || !send(a) ||
            !send(b))
            return fail(12, "server sends");
    } else {
        if (mech->wrap(text("first from client"), a) || mech->wrap(text("second from client"), b) || !send(a) ||
            !send(b))
            return fail(10, "client sends");
        out << "seqA " << hex(info_bytes(mech.get(), "sequencenumbers")) << "\n";
        if (!receive(a) || !receive(b) || mech->verify_mic(a, msg)) return fail(11, "verify_mic");
        out << "got " << std::string(msg.begin(), msg.end()) << "\n";
        if (mech->unwrap(b, msg)) return fail(12, "unwrap");
        out << "got " << std::string(msg.begin(), msg.end()) << "\n";
    }
    out << "seqB " << hex(info_bytes(mech.get(), "sequencenumbers")) << "\n";
    Ref<ISecCredentials> peer;
    out << "peer " << mech->get_peer(peer.put()) << "\n";
    return 0;
}

// The TLS side: the soft EID of `reader` in this root, path validation
// of the peer under the root's trusted CA.
int run_tls(bool server, const char* reader_name, std::ofstream& out) {
    if (!vesk::testing::load_alg_plugin().empty()) return fail(4, vesk::testing::load_alg_plugin().c_str());
    // Dropped last, after every session of the mechanism is gone.
    struct Registered {
        ~Registered() { (void)VeskRegisterSSLEngine(nullptr); }
    } registered;
    Ref<ISslEngine> engine;
    if (VeskCreateOpenSslEngine(engine.put()) || VeskRegisterSSLEngine(engine.get()))
        return fail(4, "registering the engine");
    Ref<ICardCardServerEx> cards;
    Ref<ICardReader> reader;
    Ref<ICardCard> card;
    Ref<ISecCredentials> creds;
    if (VeskCreateLocalCardServer(cards.put()) || local_card_server_start(cards.get(), nullptr, {}) ||
        cards->open_reader(reader_name, 0, reader.put()) || reader->open_card(card.put()) ||
        card->verify_pin("12345", kPinAuth) || card->identify(creds.put()))
        return fail(5, "opening the soft EID");

    Buffer oid;
    ISecMechanism* made = nullptr;
    if (oid.assign(oidTLSAuth.data, oidTLSAuth.size) || VeskMechanismFromId(oid, &made))
        return fail(6, "making the mechanism");
    Ref<ISecMechanism> any;
    any.attach(made);
    Ref<ISecSessionMechanism> mech = any.query<ISecSessionMechanism>();
    LibString name;
    std::uint32_t state = 0;
    if (!mech || mech->get_name(name.put()) || mech->get_state(state)) return fail(6, "the mechanism");
    out << "name " << name.c_str() << "\n";
    out << "state " << state << "\n";

    // The client speaks first. Each step's token goes to the peer; the
    // client stops once done with nothing to send, the server once done
    // (what it sends then, a session ticket for instance, the client takes
    // as a record without data).
    Buffer in, token, plain;
    for (int round = 0; round < 10; ++round) {
        if (server) {
            if (!receive(in) || mech->accept_context(creds.get(), in, token) || !send(token))
                return fail(7, "accept");
            if (mech->get_state(state) || state == kTlsEstablished) break;
        } else {
            if (round > 0 && !receive(in)) return fail(7, "receiving");
            if (round > 0 && mech->get_state(state) == 0 && state == kTlsEstablished) {
                if (!in.empty() && mech->unwrap(in, plain)) return fail(8, "the record after the handshake");
                break;
            }
            if (mech->init_context(creds.get(), in, token)) return fail(7, "init");
            if (mech->get_state(state) == 0 && state == kTlsEstablished && token.empty()) break;
            if (!send(token)) return fail(7, "sending");
        }
    }
    if (mech->get_state(state) || state != kTlsEstablished) return fail(9, "not done");

    Buffer record;
    if (server) {
        if (!receive(record) || mech->unwrap(record, plain)) return fail(10, "unwrap");
        out << "got " << std::string(plain.begin(), plain.end()) << "\n";
        if (mech->wrap(text("wrapped by server"), record) || !send(record)) return fail(11, "server sends");
    } else {
        if (mech->wrap(text("wrapped by client"), record) || !send(record)) return fail(10, "client sends");
        if (!receive(record) || mech->unwrap(record, plain)) return fail(11, "unwrap");
        out << "got " << std::string(plain.begin(), plain.end()) << "\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[2]) == "tls") {
        fd = std::atoi(argv[3]);
        ::setenv("VESK_ROOT", argv[4], 1);
        std::ofstream out(argv[6]);
        const int rc = run_tls(std::string(argv[1]) == "server", argv[5], out);
        out.close();
        return rc ? rc : out ? 0 : 13;
    }
    if (argc != 8) return 2;
    const bool server = std::string(argv[1]) == "server";
    const std::uint32_t mode = static_cast<std::uint32_t>(std::atoi(argv[2]));
    fd = std::atoi(argv[3]);
    ::setenv("VESK_ROOT", argv[4], 1);
    const std::string source = argv[5];
    const bool on_card = source.rfind("card:", 0) == 0;
    if (!on_card) {
        std::error_code ec;
        const fs::path eid = paths::data_dir() / "Kelvaro" / "SoftCert" / "me";
        fs::create_directories(eid, ec);
        fs::copy(source, eid, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(3, "copying the EID");
    }
    if (VeskInitialize(0)) return fail(4, "VeskInitialize");
    // The card's objects come as proxies from the card server.
    vesk::testing::bind_card_and_key_proxy_types();

    std::ofstream out(argv[7]);
    // The card server's proxies go before the process ends.
    const int rc = run(server, mode, source, argv[6], out);
    VeskShutdown();
    out.close();
    return rc ? rc : out ? 0 : 13;
}
