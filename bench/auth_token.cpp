// Message protection of the authentication token protocol: one wrap and
// its unwrap of a 16 KiB message per call on an established mutual context
// (both sides in this process, an RSA-2048 key made with OpenSSL as both
// peers' credentials), in MB/s, beside OpenSSL doing the same work on the
// same bytes: triple-DES ECB encryption with padding and a SHA-1 over the
// key, the number and the ciphertext on the sender, the SHA-1 again and the
// decryption on the receiver.
#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "bench/bench_credentials.h"
#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/security/auth_handler.h"

using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kMessage = 16 * 1024;
volatile std::uint8_t g_sink;

bool fail(const char* what) {
    std::fprintf(stderr, "auth_token bench: %s: %s\n", what, VeskGetErrorDesc());
    return false;
}

// Credentials with the OpenSSL key and certificate under "auth".
bool make_credentials(Ref<ISecCredentials>& out) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    bench::make_rsa_certificate(&key, &cert);
    const bool ok = bench::credentials_of(key, cert, out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

bool establish(auth::AuthClientHandler& client, auth::AuthServerHandler& server, ISecCredentials* creds) {
    Ref<ICertVerifier> trust;
    trust.attach(new bench::TrustAll);
    for (auth::AuthHandler* h : {static_cast<auth::AuthHandler*>(&client), static_cast<auth::AuthHandler*>(&server)}) {
        if (h->setup_algorithms()) return fail("setup_algorithms");
        h->set_credentials(creds);
        h->set_verifier(trust.get());
    }
    Buffer hello, server_hello, verify;
    if (client.make_output(hello) || server.process_input(hello) || server.make_output(server_hello) ||
        client.process_input(server_hello) || client.make_output(verify) || server.process_input(verify))
        return fail("the exchange");
    return true;
}

} // namespace

int main() {
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    Ref<ISecCredentials> creds;
    if (!make_credentials(creds)) return 1;
    auth::AuthClientHandler client(auth::kModeMutual);
    auth::AuthServerHandler server(auth::kModeMutual);
    if (!establish(client, server, creds.get())) return 1;

    Buffer message;
    if (message.resize(kMessage)) return 1;
    for (std::size_t i = 0; i < kMessage; ++i) message.data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const Bytes key(client.session_key().begin(), client.session_key().end());
    Bytes ciphertext(kMessage + 8), plain(kMessage + 8);
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::uint32_t sequence = 0;
    bool ok = true;

    const auto [ours, theirs] = bench::seconds_per_call_paired(
        [&] {
            Buffer token, out;
            if (client.wrap(message, token) || server.unwrap(token, out)) ok = false;
            g_sink = out.size ? out.data[out.size - 1] : 0;
        },
        [&] {
            int n = 0, m = 0;
            ++sequence;
            EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
            EVP_EncryptUpdate(c, ciphertext.data(), &n, message.data, int(message.size));
            EVP_EncryptFinal_ex(c, ciphertext.data() + n, &m);
            const std::size_t ct = std::size_t(n + m);
            for (int side = 0; side < 2; ++side) {
                EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
                EVP_DigestUpdate(md, key.data(), key.size());
                EVP_DigestUpdate(md, &sequence, sizeof sequence);
                EVP_DigestUpdate(md, ciphertext.data(), ct);
                EVP_DigestFinal_ex(md, digest, nullptr);
            }
            EVP_DecryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
            EVP_DecryptUpdate(c, plain.data(), &n, ciphertext.data(), int(ct));
            EVP_DecryptFinal_ex(c, plain.data() + n, &m);
            g_sink = plain[0] ^ digest[0];
        },
        20, 41);
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(c);
    if (!ok) return fail("wrap or unwrap") ? 0 : 1;
    bench::report("auth token wrap+unwrap 16 KiB", kMessage / ours / 1e6, "MB/s", "openssl des-ede3-ecb+sha1",
                  kMessage / theirs / 1e6, false);
    return 0;
}
