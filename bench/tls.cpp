// TLS 1.3 handshakes (TLS_AES_128_GCM_SHA256, server authentication with an
// RSA-2048 key made with OpenSSL) per second: a client and a server handler
// over the SSL facade and the libssl engine, their tokens passed in this
// process, the server's key behind the algorithm plug-in; beside two OpenSSL
// sessions over memory BIOs with the same key, certificate and suite.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <memory>

#include "bench/bench_credentials.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tls_handler.h"
#include "platform/sslengine/openssl_engine.h"

using namespace vesk;

namespace {

// Times whole handshakes on two stacks and prints both rates. One side passes tokens between two
// TLS_Handler objects, the other moves bytes between two SSL objects through memory BIOs. main
// loads the plug-in, makes one key and certificate for both sides and registers the engine before
// the paired measurement. Each handshake builds its connection objects afresh and reports success
// as a bool, which main gathers in ok.
constexpr std::uint32_t kSuite = 0x1301; // TLS_AES_128_GCM_SHA256

bool handler_handshake(ISecCredentials* server_creds, ICertVerifier* trust) {
    std::unique_ptr<TLS_Handler> client, server;
    if (TLS_Handler::create(false, false, nullptr, client) || TLS_Handler::create(false, true, server_creds, server) ||
        client->set_verifier(trust))
        return false;
    Buffer to_server, to_client;
    if (client->input_init(Buffer{}, to_server)) return false;
    for (int round = 0; round < 6; ++round) {
        // Round 0 takes the ClientHello to the server and its flight back, round 1 delivers the
        // client's Finished, and this test at the top of round 2 sees both sides established. The
        // limit of six ends an exchange that never gets there.
        if (client->get_state() == kTlsEstablished && server->get_state() == kTlsEstablished) return true;
        if (server->input_accept(to_server, to_client)) return false;
        to_server.clear();
        if (client->get_state() != kTlsEstablished && client->input_init(to_client, to_server)) return false;
        to_client.clear();
    }
    return false;
}

// Bytes waiting in one memory BIO moved into the other.
void move_bytes(BIO* from, BIO* to) {
    char buffer[16384];
    int n;
    while ((n = BIO_read(from, buffer, sizeof buffer)) > 0) BIO_write(to, buffer, n);
}

bool openssl_handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
    SSL* c = SSL_new(client_ctx);
    SSL* s = SSL_new(server_ctx);
    BIO *c_in = BIO_new(BIO_s_mem()), *c_out = BIO_new(BIO_s_mem());
    BIO *s_in = BIO_new(BIO_s_mem()), *s_out = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both BIOs to the SSL, so SSL_free releases them and nothing here frees
    // them separately.
    SSL_set_bio(c, c_in, c_out);
    SSL_set_bio(s, s_in, s_out);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    bool done = false;
    for (int round = 0; round < 6 && !done; ++round) {
        // Returns 1 once this side has finished and -1 while it waits for input: after round 0
        // both wait, after round 1 both give 1. A real error is also not 1, so it runs out the
        // rounds and yields false.
        const int rc = SSL_do_handshake(c);
        move_bytes(c_out, s_in);
        const int rs = SSL_do_handshake(s);
        move_bytes(s_out, c_in);
        done = rc == 1 && rs == 1;
    }
    SSL_free(c);
    SSL_free(s);
    return done;
}

} // namespace

int main() {
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    bench::make_rsa_certificate(&key, &cert);
    Ref<ISecCredentials> creds;
    if (!bench::credentials_of(key, cert, creds)) return 1;
    Ref<ICertVerifier> trust;
    trust.attach(new bench::TrustAll);
    Ref<ISslEngine> engine;
    if (VeskCreateOpenSslEngine(engine.put()) || VeskRegisterSSLEngine(engine.get()) ||
        SSL_CipherSetGlobal(0xFFFF, 0) || SSL_CipherSetGlobal(kSuite, 1)) {
        std::fprintf(stderr, "tls bench: the engine\n");
        return 1;
    }

    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    for (SSL_CTX* ctx : {client_ctx, server_ctx}) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        // SSL_OP_NO_TICKET alone still lets a TLS 1.3 server send stateful tickets; a count of
        // zero spares both sides that extra message.
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    SSL_CTX_use_certificate(server_ctx, cert);
    SSL_CTX_use_PrivateKey(server_ctx, key);

    bool ok = true;
    // The handshake stands left of && so that it runs even after ok has turned false; one failure
    // keeps ok false to the end.
    const auto [ours, theirs] = bench::seconds_per_call_paired(
        [&] { ok = handler_handshake(creds.get(), trust.get()) && ok; },
        [&] { ok = openssl_handshake(client_ctx, server_ctx) && ok; }, 4, 21);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
    (void)VeskRegisterSSLEngine(nullptr);
    if (!ok) {
        std::fprintf(stderr, "tls bench: a handshake failed: %s\n", VeskGetErrorDesc());
        return 1;
    }
    bench::report("tls 1.3 handshake rsa-2048 through the handlers", 1.0 / ours, "op/s", "openssl memory bios",
                  1.0 / theirs, false);
    return 0;
}
