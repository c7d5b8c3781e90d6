// libFuzzer target for the TLS handlers over the libssl engine: the first
// byte picks what takes the rest.
//   0, 1   a fresh server handler (server-only, mutual) taking it as the
//          client's first token
//   2      the server of an established pair unwrapping it as records
//   3      the client of a second pair wrapping it, its server unwrapping
//          the records: the message must come back unchanged
// The first pair, whose stream the fuzzed bytes corrupt, is replaced by a
// new one once an unwrap fails; the second only ever carries its own
// records. Besides
// "no crash, no endless loop": a refused token leaves a fresh server in its
// handshake state, and a failed unwrap hands out nothing.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algorithms/plugin/module.h"
#include "core/runtime/alg/registry.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tls_handler.h"
#include "platform/sslengine/openssl_engine.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_credentials.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

Ref<ISecCredentials> g_creds;
Ref<ICertVerifier> g_trust;
struct Pair {
    std::unique_ptr<TLS_Handler> client, server;
};
Pair g_fuzzed, g_clean;

void need(std::uint32_t rc, const char* what) {
    if (rc) {
        std::fprintf(stderr, "set-up failed: %s (%u, %s)\n", what, rc, g_fuzz_last_error);
        std::abort();
    }
}

std::unique_ptr<TLS_Handler> handler(bool mutual, bool server) {
    std::unique_ptr<TLS_Handler> h;
    need(TLS_Handler::create(mutual, server, server ? g_creds.get() : nullptr, h), "a handler");
    need(h->set_verifier(g_trust.get()), "the verifier");
    return h;
}

// A server-only pair run to the end of its handshake.
void establish(Pair& p) {
    p.client = handler(false, false);
    p.server = handler(false, true);
    Buffer to_server, to_client, none;
    need(p.client->input_init(Buffer{}, to_server), "client hello");
    for (int round = 0; round < 10; ++round) {
        if (p.client->get_state() == kTlsEstablished && p.server->get_state() == kTlsEstablished) return;
        need(p.server->input_accept(to_server, to_client), "server step");
        to_server.clear();
        if (p.client->get_state() != kTlsEstablished) need(p.client->input_init(to_client, to_server), "client step");
        else if (!to_client.empty()) need(p.client->unwrap(to_client, none), "client reads");
        to_client.clear();
    }
    broken("no handshake between the handlers");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    need(VeskInitModule(), "the algorithm plug-in");
    // libssl's security level wants RSA-2048 of a server: the key and its
    // self-signed certificate are made here.
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    X509* x509 = X509_new();
    if (!pkey || !x509) need(1, "an RSA-2048 key");
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(x509, name);
    X509_set_pubkey(x509, pkey);
    X509_sign(x509, pkey, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(pkey, &der);
    Buffer k, c;
    need(n > 0 ? k.assign(der, static_cast<std::size_t>(n)) : 1, "key bytes");
    OPENSSL_free(der);
    der = nullptr;
    n = i2d_X509(x509, &der);
    need(n > 0 ? c.assign(der, static_cast<std::size_t>(n)) : 1, "certificate bytes");
    OPENSSL_free(der);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    Ref<IAlgAsymmetric> rsa;
    Ref<IAlgPrivateKey> key;
    Ref<ICertCertificate> cert;
    need(alg_from_oid(oidRsaPkcs, AlgType::asymmetric, Buffer{}, rsa), "RSA");
    need(rsa->load_private_key(k, key.put()), "the key");
    need(VeskLoadCertificate(&c, cert.put()), "the certificate");
    g_creds.attach(new fuzz::FuzzCredentials(cert.get(), key.get()));
    g_trust.attach(new fuzz::TrustAll);
    Ref<ISslEngine> engine;
    need(VeskCreateOpenSslEngine(engine.put()), "the engine");
    need(VeskRegisterSSLEngine(engine.get()), "registration");
    establish(g_fuzzed);
    establish(g_clean);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0] % 4;
    Buffer in = fuzz::as_buffer(data + 1, size - 1);
    Buffer out;
    switch (pick) {
    case 0:
    case 1: {
        auto server = handler(pick == 1, true);
        const std::uint32_t rc = server->input_accept(in, out);
        if (rc && server->get_state() != kTlsServerHandshaking) broken("a refused token moved the server");
        break;
    }
    case 2: {
        if (g_fuzzed.server->unwrap(in, out)) {
            if (!out.empty()) broken("a failed unwrap handed out data");
            establish(g_fuzzed);
        }
        break;
    }
    case 3: {
        Buffer records;
        if (g_clean.client->wrap(in, records)) broken("wrap failed");
        if (g_clean.server->unwrap(records, out)) broken("our own records did not unwrap");
        if (!(out == in)) broken("a message came back changed");
        break;
    }
    }
    return 0;
}
