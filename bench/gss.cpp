// The GSS-API bridge's cost: one gss_wrap and the peer's gss_unwrap of 1 KiB,
// 64 KiB and 1 MiB on a context the library established between two "#name"
// credentials, beside the default session mechanism's own wrap and unwrap
// on a context established directly between the same credentials. The
// credentials are an RSA-2048 pair a CA issued; the private root trusts the
// CA and holds its empty CRL, so both establishments verify the peer as
// programs see it.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/gss/veskgss.h"
#include "bench/bench_credentials.h"
#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_store.h"
#include "bench/bench_util.h"
#include "core/card/session/session.h"
#include "core/cert/x509obj/certificate.h"
#include "core/cert/x509obj/crl.h"
#include "core/runtime/base/errors.h"
#include "core/security/mechanism_registry.h"
#include "testing/temp_root.h"

using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Issues two peers under a throwaway CA, joins them twice, once through the GSS calls and once
// through the session mechanism, and times the same protected round trip over both. The peers are
// saved as alice and bob; establish_gss names them as text and main loads them again for
// establish_direct, so the saving has to come first. Client and server live in this one process,
// and their tokens pass through local buffers. check ends the process at the first failure, so no
// figure comes from a half-built context. The timed calls store a plaintext byte in the volatile
// g_sink, which keeps their results in use.
volatile std::uint8_t g_sink;

// Exits instead of returning, so callers can chain calls with && and carry on without an error
// path of their own.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "gss bench: %s failed: %s\n", what, VeskGetErrorDesc());
        std::exit(1);
    }
}

// T cannot be deduced from the arguments, so the caller names it and passes the loader that fits,
// VeskLoadCertificate or VeskLoadCrl. The loader fills the Ref through put(), and the caller owns
// the object returned.
template <class T, class Load>
Ref<T> load(const Bytes& der, Load fn) {
    Buffer b;
    Ref<T> out;
    check(b.assign(der.data(), der.size()) == 0 && fn(&b, out.put()) == 0, "load");
    return out;
}

// The library is handed text where the API has an opaque handle, so the pointer is only
// reinterpreted. The string must outlive the call, which the literals used here do.
gss_cred_id_t text_cred(const char* text) { return reinterpret_cast<gss_cred_id_t>(const_cast<char*>(text)); }

// Copies the token out before releasing it, because the library allocated the memory. An empty
// token leaves out empty, and establish_gss reads that as nothing to deliver.
void take(gss_buffer_desc& b, Bytes& out) {
    auto* p = static_cast<const std::uint8_t*>(b.value);
    out.assign(p, p + b.length);
    OM_uint32 minor = 0;
    (void)gss_release_buffer(&minor, &b);
    b = {};
}

// Tokens passed until both sides are done.
void establish_gss(gss_ctx_id_t& client, gss_ctx_id_t& server) {
    // Both sides start as unfinished, so that each gets its first turn.
    OM_uint32 major_c = GSS_S_CONTINUE_NEEDED, major_s = GSS_S_CONTINUE_NEEDED, minor = 0;
    Bytes to_server, to_client;
    // GSS_S_COMPLETE is 0, so the OR is 0 only when both sides are done. The limit of six rounds
    // ends an exchange that never settles.
    for (int round = 0; round < 6 && (major_c | major_s) != GSS_S_COMPLETE; ++round) {
        if (major_c == GSS_S_CONTINUE_NEEDED) {
            // The first call has no token from the peer yet, so in round 0 a null pointer goes in
            // place of this buffer.
            gss_buffer_desc in{to_client.size(), to_client.data()}, out{};
            major_c = gss_init_sec_context(&minor, text_cred("#alice"), &client, GSS_C_NO_NAME, nullptr, 0, 0,
                                           nullptr, round ? &in : nullptr, nullptr, &out, nullptr, nullptr);
            // GSS errors sit in the high bits of the status, far above GSS_S_CONTINUE_NEEDED,
            // which is 1. The comparison therefore admits just 0 and 1.
            check(major_c <= GSS_S_CONTINUE_NEEDED, "gss_init_sec_context");
            take(out, to_server);
        }
        if (major_s == GSS_S_CONTINUE_NEEDED && !to_server.empty()) {
            gss_buffer_desc in{to_server.size(), to_server.data()}, out{};
            major_s = gss_accept_sec_context(&minor, &server, text_cred("#bob"), &in, nullptr, nullptr, nullptr,
                                             &out, nullptr, nullptr, nullptr);
            check(major_s <= GSS_S_CONTINUE_NEEDED, "gss_accept_sec_context");
            take(out, to_client);
            // Once the client is done nothing overwrites this token, so without the clear a server
            // still waiting would be fed the same one again.
            to_server.clear();
        }
    }
    // Also catches a loop that ran out of rounds with one side still waiting.
    check(major_c == GSS_S_COMPLETE && major_s == GSS_S_COMPLETE, "GSS establishment");
}

// Looks the mechanism up by its id bytes and asks it for its session interface. Each call hands
// out a Ref of its own; main calls it once for the client end and once for the server end.
Ref<ISecSessionMechanism> default_mechanism() {
    static const std::uint8_t kMutual[] = {0x2A, 0x85, 0x72, 0x36, 0x07, 0x01};
    Buffer id;
    Ref<ISecMechanism> m;
    Ref<ISecSessionMechanism> s;
    check(id.assign(kMutual, sizeof kMutual) == 0 && VeskMechanismFromId(id, m.put()) == 0 &&
              m->query_interface(ISecSessionMechanism::iid, s.put_void()) == 0,
          "mechanism");
    return s;
}

// Tokens passed while either side has one for the other.
void establish_direct(ISecSessionMechanism* client, ISecSessionMechanism* server, ISecCredentials* alice,
                      ISecCredentials* bob) {
    Buffer to_server, to_client;
    // The client opens with an empty input, which produces the first token.
    check(client->init_context(alice, Buffer{}, to_server) == 0, "init_context");
    // An exchange of three tokens takes two rounds: the first delivers one and two and yields the
    // third, the second delivers the third and gets nothing back, so both buffers are empty and
    // the loop ends.
    for (int round = 0; round < 6 && (to_server.size || to_client.size); ++round) {
        if (to_server.size) {
            // The output starts out empty, so a size above zero afterwards means this call
            // produced a token.
            to_client = Buffer{};
            check(server->accept_context(bob, to_server, to_client) == 0, "accept_context");
            to_server = Buffer{};
        }
        if (to_client.size) {
            to_server = Buffer{};
            check(client->init_context(alice, to_client, to_server) == 0, "init_context");
            to_client = Buffer{};
        }
    }
    // Running out of tokens does not prove success, so both ends must also report state 2.
    std::uint32_t cs = 0, ss = 0;
    check(client->get_state(cs) == 0 && server->get_state(ss) == 0 && cs == 2 && ss == 2, "direct establishment");
}

} // namespace

int main() {
    vesk::testing::TempRoot root;
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;

    // The CA, trusted with its empty CRL, and the two peers it issued.
    EVP_PKEY* ca_key = EVP_RSA_gen(2048);
    X509* ca = bench::make_chain_certificate("Bench CA", ca_key, nullptr, ca_key, true, 1,
                                             {{NID_key_usage, "keyCertSign,cRLSign"}});
    check(ca_key && ca, "CA");
    // The temporary Ref lives until the whole expression ends, so the raw pointer stays valid
    // during the call.
    check(bench::add_to_store("TrustedCertificates",
                              load<ICertCertificate>(bench::der_of(ca, i2d_X509), VeskLoadCertificate).get()),
          "trusted CA");
    check(bench::add_to_store("CertificateCache",
                              load<ICertCRL>(bench::make_large_crl(ca, ca_key, 0), VeskLoadCrl).get()),
          "CA's CRL");
    Ref<ISecCredentials> creds[2];
    const char* names[2] = {"alice", "bob"};
    for (int i = 0; i < 2; ++i) {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        // Serial 1 is the CA's, so alice gets 2 and bob 3.
        X509* cert = bench::make_chain_certificate(names[i], key, ca, ca_key, false, 2 + i,
                                                   {{NID_key_usage, "digitalSignature,keyEncipherment"}});
        check(key && cert && bench::credentials_of(key, cert, creds[i]), "peer");
        // Certificate and private key are saved separately under the same peer name; that name is
        // what both establishments look up.
        check(VeskSaveCredentials(creds[i].get(), kCredCertificate, "auth", names[i], "authCert") == 0 &&
                  VeskSaveCredentials(creds[i].get(), kCredPrivateKey, "auth", names[i], "authKey") == 0,
              "saved credentials");
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    X509_free(ca);
    EVP_PKEY_free(ca_key);

    gss_ctx_id_t client = GSS_C_NO_CONTEXT, server = GSS_C_NO_CONTEXT;
    establish_gss(client, server);
    Ref<ISecCredentials> alice, bob;
    check(VeskLoadCredentials("alice", alice.put()) == 0 && VeskLoadCredentials("bob", bob.put()) == 0,
          "loaded credentials");
    Ref<ISecSessionMechanism> direct_client = default_mechanism(), direct_server = default_mechanism();
    establish_direct(direct_client.get(), direct_server.get(), alice.get(), bob.get());

    for (std::size_t size : {std::size_t(1) << 10, std::size_t(64) << 10, std::size_t(1) << 20}) {
        Bytes message(size);
        // The pattern wraps at 256: byte 0 is 1, byte 36 is 253 and byte 37 is 4.
        for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 1);
        Buffer in;
        check(in.assign(message.data(), message.size()) == 0, "message");
        // Fewer calls for larger messages keep the repetitions short: 100 calls move 100 KiB, 4
        // move 256 KiB and 1 moves 1 MiB.
        const long iters = size >= (std::size_t(1) << 20) ? 1 : size >= (std::size_t(64) << 10) ? 4 : 100;
        const auto [ours, theirs] = bench::seconds_per_call_paired(
            [&] {
                OM_uint32 minor = 0;
                gss_buffer_desc m{message.size(), message.data()}, token{}, back{};
                // The token is opened by the peer as soon as it is made, so both contexts see the
                // messages in the same order. The length check rejects a short result.
                check(gss_wrap(&minor, client, 0, 0, &m, nullptr, &token) == GSS_S_COMPLETE &&
                          gss_unwrap(&minor, server, &token, &back, nullptr, nullptr) == GSS_S_COMPLETE &&
                          back.length == message.size(),
                      "gss_wrap/gss_unwrap");
                // Read before the release below frees the memory. The sizes start at 1 KiB, so the
                // index cannot go below zero.
                g_sink = static_cast<const std::uint8_t*>(back.value)[back.length - 1];
                (void)gss_release_buffer(&minor, &token);
                (void)gss_release_buffer(&minor, &back);
            },
            [&] {
                Buffer token, back;
                check(direct_client->wrap(in, token) == 0 && direct_server->unwrap(token, back) == 0 &&
                          back.size == message.size(),
                      "wrap/unwrap");
                g_sink = back.data[back.size - 1];
            },
            iters, 41);
        const std::string label = size >= (std::size_t(1) << 20) ? "1 MiB" : std::to_string(size >> 10) + " KiB";
        // Size is plaintext bytes and MB is 10^6 bytes: 1 MiB in 2 ms gives about 524 MB/s.
        bench::report("gss_wrap+gss_unwrap " + label, size / ours / 1e6, "MB/s", "mechanism wrap+unwrap",
                      size / theirs / 1e6, false);
    }
    OM_uint32 minor = 0;
    (void)gss_delete_sec_context(&minor, &client, nullptr);
    (void)gss_delete_sec_context(&minor, &server, nullptr);
    return 0;
}
