// tls_card_helper <VESK_ROOT> <reader> <port> <server certificate DER> <out file>
// A client handler whose credential is the simulated PKCS#15 card in
// <reader> of the root's card server (PIN 1 "1234"), reached through the
// session manager of the root: it completes a mutual handshake with the
// TLS server on 127.0.0.1:<port>, trusting only its certificate, and sends
// one line. The out file gets "sent" when that worked.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "core/security/tests/token_test_util.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tests/openssl_peer.h"
#include "core/security/tls/tls_handler.h"
#include "platform/sslengine/openssl_engine.h"
#include "testing/card_proxies.h"
#include "testing/command.h"

using namespace vesk;

namespace {

int fail(int code, const char* what) {
    std::fprintf(stderr, "tls_card_helper: %s: %s (%s)\n", what, VeskGetErrorDesc(), std::strerror(errno));
    return code;
}

int run(const char* reader_name, int port, const char* server_cert, std::ofstream& out) {
    Ref<ICardReader> reader;
    Ref<ICardCard> card;
    Ref<ISecCredentials> creds;
    if (VeskOpenReader(reader_name, reader.put()) || reader->open_card(card.put()) ||
        card->verify_pin("1234", kPinAuth) || card->identify(creds.put()))
        return fail(3, "opening the card");
    Ref<ISslEngine> engine;
    if (VeskCreateOpenSslEngine(engine.put()) || VeskRegisterSSLEngine(engine.get())) return fail(4, "the engine");
    std::unique_ptr<TLS_Handler> client;
    Ref<token_test::PinnedVerifier> pinned;
    pinned.attach(new token_test::PinnedVerifier(testing::read_file(server_cert)));
    if (TLS_Handler::create(true, false, creds.get(), client) || client->set_verifier(pinned.get()))
        return fail(5, "the handler");
    tls_test::TokenSocket link;
    if (!link.connect_to(port)) return fail(6, "connecting");
    if (!link.handshake(*client, true)) return fail(7, "the handshake");
    Buffer line, record;
    const std::string text = "hello from the card\n";
    if (line.assign(text.data(), text.size()) || client->wrap(line, record)) return fail(8, "wrap");
    link.send(record);
    out << "sent\n";
    client.reset();
    (void)VeskRegisterSSLEngine(nullptr);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    ::setenv("VESK_ROOT", argv[1], 1);
    if (VeskInitialize(0)) return fail(9, "VeskInitialize");
    // The card's objects come as proxies from the card server.
    vesk::testing::bind_card_and_key_proxy_types();
    std::ofstream out(argv[5]);
    const int rc = run(argv[2], std::atoi(argv[3]), argv[4], out);
    VeskShutdown();
    out.close();
    return rc ? rc : out ? 0 : 10;
}
