// libFuzzer target for the authentication token protocol: the first byte
// picks what reads the rest, the others are the token.
//   0        the client hello decoder
//   1, 2     the server hello decoder in mutual and client mode, with the
//            signature check against a fixed certificate
//   3, 4     the client verify decoder in both modes, likewise
//   5, 6     a fresh server handler (mutual, client mode) taking it as the
//            client hello, and making its answer when it was accepted
//   7, 8     a client handler waiting for the server hello (both modes)
//   9, 10    a server handler waiting for the client verify (both modes)
//   11       an established context opening it as a MIC token and as a
//            wrapped message
// The waiting handlers and the context live for the whole run. Besides "no
// crash, no endless loop" it checks that a refused token leaves a handler's
// step and state, and a context's receive sequence number, as they were.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "algorithms/plugin/module.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/security/auth_handler.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_credentials.h"

namespace {
using namespace vesk;
using namespace vesk::auth;
using vesk::fuzz::broken;

using vesk::fuzz::FuzzCredentials;
using vesk::fuzz::kPeerCert;
using vesk::fuzz::kPeerKey;
using vesk::fuzz::TrustAll;

Ref<ICertCertificate> g_cert;
Ref<ISecCredentials> g_creds;
Ref<ICertVerifier> g_trust;
std::unique_ptr<AuthClientHandler> g_client_waiting[2];
std::unique_ptr<AuthServerHandler> g_server_waiting[2];
std::unique_ptr<AuthClientHandler> g_established;

void need(std::uint32_t rc, const char* what) {
    if (rc) {
        std::fprintf(stderr, "set-up failed: %s (%u, %s)\n", what, rc, g_fuzz_last_error);
        std::abort();
    }
}

template <class H>
std::unique_ptr<H> prepared(std::uint32_t mode, bool own) {
    auto h = std::make_unique<H>(mode);
    need(h->setup_algorithms(), "setup_algorithms");
    h->set_credentials(own ? g_creds.get() : nullptr);
    h->set_verifier(g_trust.get());
    return h;
}

// A refused token moves nothing.
void unchanged_on_failure(std::uint32_t rc, const AuthHandler& h, std::uint32_t step, std::uint32_t state) {
    if (rc && (h.step() != step || h.state() != state)) broken("a refused token moved the handler");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    need(VeskInitModule(), "the algorithm plug-in");
    Ref<IAlgAsymmetric> rsa;
    Ref<IAlgPrivateKey> key;
    Buffer k, c;
    need(alg_from_oid(oidRsaPkcs, AlgType::asymmetric, Buffer{}, rsa), "RSA");
    need(k.assign(kPeerKey, sizeof kPeerKey), "key bytes");
    need(rsa->load_private_key(k, key.put()), "the fixed key");
    need(c.assign(kPeerCert, sizeof kPeerCert), "certificate bytes");
    need(VeskLoadCertificate(&c, g_cert.put()), "the fixed certificate");
    g_creds.attach(new FuzzCredentials(g_cert.get(), key.get()));
    g_trust.attach(new TrustAll);
    // Per mode: a client that sent its hello and a server that answered one.
    for (std::uint32_t mode : {kModeMutual, kModeClient}) {
        auto client = prepared<AuthClientHandler>(mode, true);
        auto server = prepared<AuthServerHandler>(mode, mode == kModeMutual);
        Buffer hello, server_hello;
        need(client->make_output(hello), "client hello");
        need(server->process_input(hello), "server takes the hello");
        need(server->make_output(server_hello), "server hello");
        g_client_waiting[mode - 1] = std::move(client);
        g_server_waiting[mode - 1] = std::move(server);
    }
    // An established context: a client run to the end of its exchange.
    auto server = prepared<AuthServerHandler>(kModeMutual, true);
    g_established = prepared<AuthClientHandler>(kModeMutual, true);
    Buffer hello, server_hello, verify;
    need(g_established->make_output(hello), "client hello");
    need(server->process_input(hello), "server takes the hello");
    need(server->make_output(server_hello), "server hello");
    need(g_established->process_input(server_hello), "client takes the server hello");
    need(g_established->make_output(verify), "client verify");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0] % 12;
    Buffer in;
    if (in.assign(data + 1, size - 1)) return 0;
    const std::uint32_t mode = (pick == 1 || pick == 3 || pick == 5 || pick == 7 || pick == 9) ? kModeMutual : kModeClient;
    SecureBuffer r;
    Buffer b;
    switch (pick) {
    case 0: {
        CClientHelloToken t;
        if (t.decode_from(in)) return 0;
        (void)t.get_client_random(r);
        Ref<ICertCertificate> cert;
        (void)t.get_certificate(cert.put());
        break;
    }
    case 1:
    case 2: {
        CServerHelloToken t(mode);
        if (t.decode_from(in)) return 0;
        (void)t.get_client_random(r);
        (void)t.get_server_random(r);
        (void)t.get_encrypted_secret(b);
        Ref<ICertCertificate> cert;
        (void)t.get_certificate(cert.put());
        (void)t.verify_signature(g_cert.get());
        break;
    }
    case 3:
    case 4: {
        CClientVerifyToken t(mode);
        if (t.decode_from(in)) return 0;
        (void)t.get_server_random(r);
        (void)t.verify_signature(g_cert.get());
        break;
    }
    case 5:
    case 6: {
        auto server = prepared<AuthServerHandler>(mode, mode == kModeMutual);
        const std::uint32_t rc = server->process_input(in);
        unchanged_on_failure(rc, *server, 0, kStatePeerTokenDue);
        if (rc == 0) (void)server->make_output(b);
        break;
    }
    case 7:
    case 8: {
        AuthClientHandler& c = *g_client_waiting[mode - 1];
        const std::uint32_t step = c.step(), state = c.state();
        unchanged_on_failure(c.process_input(in), c, step, state);
        break;
    }
    case 9:
    case 10: {
        AuthServerHandler& s = *g_server_waiting[mode - 1];
        const std::uint32_t step = s.step(), state = s.state();
        unchanged_on_failure(s.process_input(in), s, step, state);
        break;
    }
    default: {
        const std::uint32_t before = g_established->receive_sequence();
        if (g_established->verify_mic(in, b) && g_established->receive_sequence() != before)
            broken("a refused MIC token moved the receive sequence");
        if (g_established->unwrap(in, b) && g_established->receive_sequence() != before)
            broken("a refused wrapped token moved the receive sequence");
        break;
    }
    }
    return 0;
}
