// RSA_METHOD is the one way libssl 3.0 accepts a key whose private
// operation happens elsewhere without a provider of our own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/sslengine/openssl_engine.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/cert/x509obj/certificate.h"
#include "core/engine/verify_certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/security/session_mechanism.h"
#include "core/security/tls/alert_names.h"
#include "core/security/tls/tls_handler.h"

namespace vesk {
namespace {

// Stands for the whole table in switch_suite and read_suite, so a suite with this id could not be
// addressed singly.
constexpr std::uint32_t kAllSuites = 0xFFFF;
// Bytes exported per direction. The value is also stored in the session record, where
// UpdateSessionCredentials reads it back as the number of bytes to replace and accepts at most 64.
constexpr std::size_t kExportedKeyLength = 32;

// The deleters in this group let unique_ptr own libssl objects. Contexts, certificates, keys and
// sessions are reference counted by libssl, so each deleter gives up one reference and not
// necessarily the object.
struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct SessionFree {
    void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
};
using TlsSessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// The reason of libssl's last failure, for a trace line (no secrets: error
// queue texts name functions and reasons only).
std::string openssl_reason() {
    // ERR_get_error removes what it returns, oldest first, so this call also empties the thread's
    // error queue. Several entries are joined with "; ".
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out.empty() ? "no reason given" : out;
}

// --- keys that stay in their token ---------------------------------------------

// What the RSA object carries for the token key: one reference, dropped
// when libssl frees the key.
struct TokenKey {
    Ref<IAlgPrivateKey> key;
};

// The RSA method that sends private operations to the token, and the ex-data slot where an RSA
// object keeps its TokenKey. A null method or a negative index means setup failed; load_identity
// checks both.
struct RsaGlue {
    RSA_METHOD* method = nullptr;
    int index = -1;
};

// Declared ahead because the pieces depend on each other: rsa_glue installs the callbacks, and the
// callbacks need its index to find their key.
int token_key_private(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, bool decrypt, int padding);

int token_priv_enc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return token_key_private(flen, from, to, rsa, false, padding);
}
int token_priv_dec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return token_key_private(flen, from, to, rsa, true, padding);
}

const RsaGlue& rsa_glue();

// Called by libssl when the last reference to the RSA object goes. It releases the token key and
// then runs the default method's own cleanup, which the replaced finish pointer would otherwise
// skip.
int token_finish(RSA* rsa) {
    delete static_cast<TokenKey*>(RSA_get_ex_data(rsa, rsa_glue().index));
    RSA_set_ex_data(rsa, rsa_glue().index, nullptr);
    int (*base)(RSA*) = RSA_meth_get_finish(RSA_PKCS1_OpenSSL());
    return base ? base(rsa) : 1;
}

// Made once and kept for the process: keys made from it may outlive any
// engine object.
const RsaGlue& rsa_glue() {
    // A function-local static is set up once even when threads race. load_identity calls this
    // before it makes a key, so the setup is complete by the time a callback asks for the index.
    static const RsaGlue glue = [] {
        RsaGlue g;
        g.index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        // Copying the default method keeps libssl's public-key operations as they are; only the
        // private operations and the cleanup are replaced.
        g.method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (g.method) {
            RSA_meth_set1_name(g.method, "Vesk token key");
            RSA_meth_set_priv_enc(g.method, token_priv_enc);
            RSA_meth_set_priv_dec(g.method, token_priv_dec);
            RSA_meth_set_finish(g.method, token_finish);
            // Marks keys whose private operation does not need the private numbers in the RSA
            // object. Keys built here hold n and e only.
            RSA_meth_set_flags(g.method, RSA_meth_get_flags(g.method) | RSA_FLAG_EXT_PKEY);
        }
        return g;
    }();
    return glue;
}

// The private operation for libssl: PKCS#1 type 1 padding (or none) and the
// token's raw operation for signatures; the token's unwrap for PKCS#1
// decryption, its raw operation without padding. -1 on failure.
int token_key_private(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, bool decrypt, int padding) {
    auto* holder = static_cast<TokenKey*>(RSA_get_ex_data(rsa, rsa_glue().index));
    const int size = RSA_size(rsa);
    // Also covers an RSA object without a TokenKey, for which there is no token to ask.
    if (!holder || !holder->key || flen < 0 || size <= 0) return -1;
    Buffer in, out;
    if (decrypt && padding == RSA_PKCS1_PADDING) {
        if (in.assign(from, static_cast<std::uint64_t>(flen))) return -1;
        // The buffer libssl passes as "to" holds RSA_size bytes, so a longer result is refused
        // before the copy. The plaintext is wiped on this path as well as after success.
        if (holder->key->unwrap(in, out) != 0 || out.size > static_cast<std::uint64_t>(size)) {
            secure_wipe(out.data, static_cast<std::size_t>(out.size));
            return -1;
        }
        std::memcpy(to, out.data, static_cast<std::size_t>(out.size));
        const int n = static_cast<int>(out.size);
        secure_wipe(out.data, static_cast<std::size_t>(out.size));
        return n;
    }
    SecureBuffer block(static_cast<std::size_t>(size));
    if (padding == RSA_PKCS1_PADDING && !decrypt) {
        // For a 2048-bit key and a SHA-256 signature the input is a 51-byte DigestInfo. The block
        // becomes 00 01, then 202 bytes of FF, then 00 and the 51 bytes: 256 in all.
        if (RSA_padding_add_PKCS1_type_1(block.data(), size, from, flen) != 1) return -1;
    } else if (padding == RSA_NO_PADDING && flen == size) {
        std::memcpy(block.data(), from, static_cast<std::size_t>(size));
    } else {
        return -1;
    }
    if (in.assign(block.data(), block.size())) return -1;
    // The interface's encrypt is the raw private-key operation. The copy of the padded block is
    // wiped directly afterwards, whatever the result.
    const std::uint32_t rc = holder->key->encrypt(in, out);
    secure_wipe(in.data, static_cast<std::size_t>(in.size));
    if (rc != 0 || out.size == 0 || out.size > static_cast<std::uint64_t>(size)) {
        VESK_TRACE(TRC_ERROR, "SSLENGINE: the token's private-key operation failed (%u)\n", rc);
        secure_wipe(out.data, static_cast<std::size_t>(out.size));
        return -1;
    }
    // A result with leading zero bytes may come back shorter.
    const std::size_t pad = static_cast<std::size_t>(size) - static_cast<std::size_t>(out.size);
    // libssl expects exactly RSA_size bytes from these paths. If the token returns 255 bytes for a
    // 256-byte key, one zero goes in front and 256 is returned.
    std::memset(to, 0, pad);
    std::memcpy(to + pad, out.data, static_cast<std::size_t>(out.size));
    secure_wipe(out.data, static_cast<std::size_t>(out.size));
    return size;
}

// The "auth" certificate and a key libssl can use for it.
struct Identity {
    X509Ptr cert;
    PkeyPtr key;
};

// Traces the particular reason and returns one common code, so that callers see "the credential is
// unusable" while the trace says why.
std::uint32_t credential_error(const char* what) {
    VESK_TRACE(TRC_ERROR, "SSLENGINE: %s\n", what);
    return kSslEngineCredential;
}

// Builds a certificate and an RSA key from the "auth" entries of a credential. The RSA object gets
// its public numbers from the certificate and a reference to the token key for everything private.
// "out" is assigned at the very end, so a failure leaves it untouched.
std::uint32_t load_identity(ISecCredentials* credentials, Identity& out) {
    if (!credentials) return kSslEngineBadArgument;
    Ref<IBase> object;
    Ref<ICertCertificate> certificate;
    if (credentials->lookup("auth", kCredCertificate, object.put()) != 0 || !object ||
        object->query_interface(ICertCertificate::iid, certificate.put_void()) != 0)
        return credential_error("the credential has no \"auth\" certificate");
    Buffer der;
    if (certificate->encode(der) != 0) return credential_error("the \"auth\" certificate cannot be encoded");
    // d2i_X509 moves the pointer it is given, so it works on a copy and der.data stays where it
    // is.
    const unsigned char* p = der.data;
    X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size)));
    if (!x509) return credential_error("libssl cannot read the \"auth\" certificate");
    Ref<IAlgPrivateKey> key;
    if (credentials->lookup("auth", kCredPrivateKey, object.put()) != 0 || !object ||
        object->query_interface(IAlgPrivateKey::iid, key.put_void()) != 0)
        return credential_error("the credential has no \"auth\" private key");
    // A borrowed pointer that belongs to x509 and must not be freed here.
    EVP_PKEY* pub = X509_get0_pubkey(x509.get());
    if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA)
        return credential_error("only RSA keys can be used for TLS");
    const RsaGlue& glue = rsa_glue();
    if (!glue.method || glue.index < 0) return kSslEngineNoMemory;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // The second call may fail after the first has allocated n, so both are released; BN_free
    // accepts null.
    if (!EVP_PKEY_get_bn_param(pub, "n", &n) || !EVP_PKEY_get_bn_param(pub, "e", &e)) {
        BN_free(n);
        BN_free(e);
        return credential_error("the \"auth\" certificate's RSA key cannot be read");
    }
    RSA* rsa = RSA_new();
    // On success the RSA object owns n and e, and freeing it frees them. On failure they still
    // belong to this function, which is why this branch releases three things and the later ones
    // do not.
    if (!rsa || !RSA_set0_key(rsa, n, e, nullptr)) {
        RSA_free(rsa);
        BN_free(n);
        BN_free(e);
        return kSslEngineNoMemory;
    }
    auto* holder = new (std::nothrow) TokenKey{key};
    // The token method is not installed yet, so its finish would not run here and the holder must
    // be deleted by hand.
    if (!holder || !RSA_set_ex_data(rsa, glue.index, holder)) {
        delete holder;
        RSA_free(rsa);
        return kSslEngineNoMemory;
    }
    // From here the method's finish drops the holder.
    RSA_set_method(rsa, glue.method);
    PkeyPtr pkey(EVP_PKEY_new());
    // Assigning hands the RSA object to the EVP_PKEY. If that fails, RSA_free runs token_finish,
    // which drops the holder.
    if (!pkey || !EVP_PKEY_assign_RSA(pkey.get(), rsa)) {
        RSA_free(rsa);
        return kSslEngineNoMemory;
    }
    out.cert = std::move(x509);
    out.key = std::move(pkey);
    return 0;
}

// --- cipher suites ---------------------------------------------------------------

struct Suite {
    // TLS 1.3 suites carry their standard name and older ones libssl's own, matching what
    // SSL_CTX_set_ciphersuites and SSL_CTX_set_cipher_list take. suite_list depends on that.
    std::string name;
    bool tls13 = false;
};

// Every suite libssl offers, by IANA id, and whether it is on by default.
struct SuiteTable {
    std::map<std::uint16_t, Suite> suites;
    std::map<std::uint16_t, bool> defaults;
};

// Adds the suites of one context to the table. The list is read from an SSL object made from the
// context, because that holds the TLS 1.2 and TLS 1.3 suites together.
void collect(SSL_CTX* ctx, SuiteTable& t, bool mark_default) {
    SslPtr ssl(SSL_new(ctx));
    if (!ssl) return;
    STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        const auto id = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c));
        const bool tls13 = SSL_CIPHER_get_kx_nid(c) == NID_kx_any; // TLS 1.3 suites name no key exchange
        t.suites[id] = Suite{tls13 ? SSL_CIPHER_standard_name(c) : SSL_CIPHER_get_name(c), tls13};
        // emplace leaves an existing entry alone, so the later pass over all suites cannot turn a
        // default back off; it adds what was missing as off.
        if (mark_default) t.defaults[id] = true;
        else t.defaults.emplace(id, false);
    }
}

// Built once per process in two passes: first with libssl's defaults, which are marked on, then
// with everything it can offer. The order matters, since the second configuration replaces the
// first. If no context can be made the table is empty, which Init reports.
const SuiteTable& suite_table() {
    static const SuiteTable table = [] {
        SuiteTable t;
        CtxPtr ctx(SSL_CTX_new(TLS_method()));
        if (!ctx) return t;
        collect(ctx.get(), t, true);
        if (SSL_CTX_set_cipher_list(ctx.get(), "ALL") == 1 &&
            SSL_CTX_set_ciphersuites(ctx.get(),
                                     "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                                     "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256") == 1)
            collect(ctx.get(), t, false);
        return t;
    }();
    return table;
}

using SuiteSwitches = std::map<std::uint16_t, bool>;

// Switches one suite, or all of them, in a global or a session map. An unknown suite is an error
// and is not added, so the maps hold only ids from the suite table.
std::uint32_t switch_suite(SuiteSwitches& s, std::uint32_t suite, std::uint32_t enable) {
    if (suite == kAllSuites) {
        for (auto& [id, on] : s) on = enable != 0;
        return 0;
    }
    // The range check has to come before the cast: 0x11301 would otherwise be cut to 0x1301 and
    // switch a suite the caller did not name.
    auto it = suite > 0xFFFF ? s.end() : s.find(static_cast<std::uint16_t>(suite));
    if (it == s.end()) {
        VESK_TRACE(TRC_ERROR, "SSLENGINE: cipher suite 0x%04X is not offered\n", suite);
        return kSslEngineUnsupported;
    }
    it->second = enable != 0;
    return 0;
}

std::uint32_t read_suite(const SuiteSwitches& s, std::uint32_t suite, std::uint32_t* value) {
    if (!value) return kSslEngineBadArgument;
    if (suite == kAllSuites) {
        // The answer for all suites is 1 only when each one is on. An empty map gives 0, although
        // no suite in it is off.
        bool all = !s.empty();
        for (const auto& [id, on] : s) all = all && on;
        *value = all ? 1 : 0;
        return 0;
    }
    auto it = suite > 0xFFFF ? s.end() : s.find(static_cast<std::uint16_t>(suite));
    if (it == s.end()) return kSslEngineUnsupported;
    *value = it->second ? 1 : 0;
    return 0;
}

// --- sessions --------------------------------------------------------------------

class OpenSslEngine;

// A client session kept for resumption, with what the full handshake
// established: the credential shown, the peer's certificate and whether it
// was verified. Only the server holding the same session (its master
// secret) can complete the abbreviated handshake.
struct CachedSession {
    TlsSessionPtr tls;
    Ref<ISecCredentials> presented;
    Ref<ICertCertificate> peer;
    bool peer_verified = false;
};

// The engine's client session cache: one session per peer and way of
// judging it (URL, name check, verifier), so a session established under
// one verification is never resumed under another.
class ClientCache {
public:
    // Returns shared ownership, so an entry that another session drops or replaces stays valid for
    // the session that has already offered it.
    std::shared_ptr<CachedSession> find(const std::string& key) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = sessions_.find(key);
        return it == sessions_.end() ? nullptr : it->second;
    }
    void put(const std::string& key, std::shared_ptr<CachedSession> entry) {
        std::lock_guard<std::mutex> hold(lock_);
        // A newer session for the same key replaces the older one; there is at most one entry per
        // key.
        sessions_[key] = std::move(entry);
    }
    void drop(const std::string& key) {
        std::lock_guard<std::mutex> hold(lock_);
        sessions_.erase(key);
    }
    void flush() {
        std::lock_guard<std::mutex> hold(lock_);
        sessions_.clear();
    }

private:
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<CachedSession>> sessions_;
};

// The state of one connection, from Create to Close. Options, suites and credentials are collected
// first; prepare then turns them into ctx and ssl, and from then on a set ssl marks the options as
// fixed. libssl's callbacks get a raw pointer to this object, so it must not move while ssl
// exists.
struct Session {
    // Declared first and therefore destroyed last: cache below points into the engine, so the
    // engine has to outlive the other members.
    Ref<OpenSslEngine> engine; // kept alive while a session exists
    void* user = nullptr;
    SslCallbacks cb{};
    bool server = false;
    // Options.
    bool check_name = true;
    bool verify_peer = true;
    bool request_cert = false;
    bool require_cert = false;
    bool server_name = true;
    bool allow_tls13 = true;
    bool session_cache = true; // client sessions: resume and keep sessions
    std::string url;
    SuiteSwitches suites;
    Ref<ICertVerifier> verifier;
    // Credentials.
    Ref<ISecCredentials> server_credentials;
    Identity server_identity;
    Ref<ISecCredentials> client_credentials;
    // Tells client_cert_callback to use the stored credential without asking the application
    // again. The callback clears it, so a later request asks anew.
    bool client_credentials_ready = false; // came with deferred 1 after a 6606
    bool awaiting_credentials = false;
    Ref<ISecCredentials> presented; // what the session showed its peer
    // The TLS session, made at the first handshake step.
    CtxPtr ctx;
    SslPtr ssl;
    Ref<ICertCertificate> peer;
    bool peer_verified = false;
    // Set by verify_callback so that protocol_failure can report an untrusted peer instead of a
    // general protocol error. send_failed does the same for the transport.
    bool peer_refused = false;
    bool send_failed = false;
    bool done_reported = false;
    // Stays set during a renegotiation, while done_reported is cleared for it. Send tests this
    // flag and so keeps working in between.
    bool established = false; // the first handshake completed
    SecureBuffer record; // the session-credential record: key material
    // The engine's client cache and the entry offered for resumption.
    ClientCache* cache = nullptr;
    std::shared_ptr<CachedSession> offered;
};

// The cache key of a client session (see ClientCache).
std::string cache_key(const Session& s) {
    // For host "h" with name check and verification on, the key is "h", a newline, "11" and the
    // verifier's address as text. Without a verifier the address is that of a null pointer. 32
    // characters are enough for a 64-bit address.
    char verifier[32];
    std::snprintf(verifier, sizeof verifier, "%p", static_cast<void*>(s.verifier.get()));
    return s.url + '\n' + (s.check_name ? "1" : "0") + (s.verify_peer ? "1" : "0") + verifier;
}

// At the end of a client handshake: a resumed session takes over what the
// full one established; a new, verified one is kept for the next session.
void settle_cache(Session& s) {
    if (s.server || !s.cache || !s.session_cache) return;
    // An abbreviated handshake carries no certificate, so verify_callback did not run and the
    // session's peer fields are empty. They are filled from the entry that was offered.
    if (SSL_session_reused(s.ssl.get())) {
        if (!s.offered) return;
        s.presented = s.offered->presented;
        s.peer = s.offered->peer;
        s.peer_verified = s.offered->peer_verified;
        VESK_TRACE(TRC_VERBOSE, "SSLENGINE: session resumed\n");
        return;
    }
    // A session whose peer was not verified is kept only if verification was switched off, and
    // that setting is part of the cache key.
    if (s.verify_peer && !s.peer_verified) return;
    // A copy: libssl marks the live session not resumable when its
    // connection is freed without a close_notify, which is how the TDI
    // helper's connections end. A failure of the session drops it instead
    // (protocol_failure).
    TlsSessionPtr tls(SSL_SESSION_dup(SSL_get0_session(s.ssl.get())));
    // A session is also left out when libssl has nothing to resume it by, such as when the server
    // gave it no id.
    if (!tls || !SSL_SESSION_is_resumable(tls.get())) return;
    auto entry = std::make_shared<CachedSession>();
    entry->tls = std::move(tls);
    entry->presented = s.presented;
    entry->peer = s.peer;
    entry->peer_verified = s.peer_verified;
    s.cache->put(cache_key(s), std::move(entry));
}

int bio_write(BIO* b, const char* data, int length);
int bio_read(BIO* b, char* buffer, int length);
// libssl flushes the BIO after writing handshake messages and takes a result of 0 as failure, so
// flush must return 1 although nothing is buffered here. Other commands are answered with 0,
// meaning unsupported.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// One method table for the process, made on first use and not freed, because BIOs refer to it. It
// is null if the allocation failed, which prepare checks.
BIO_METHOD* callback_bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk session callbacks");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

// The session is reached from the BIO's data pointer or from the SSL's app data. prepare sets both
// before any callback can run.
Session* session_of(BIO* b) { return static_cast<Session*>(BIO_get_data(b)); }
Session* session_of(const SSL* ssl) { return static_cast<Session*>(SSL_get_app_data(ssl)); }

// Passes finished records straight to the application's send callback. The retry flags are cleared
// and not set again, so a negative result is final for libssl, and send_failed remembers that the
// transport was the cause.
int bio_write(BIO* b, const char* data, int length) {
    BIO_clear_retry_flags(b);
    Session* s = session_of(b);
    if (!s || !s->cb.send || length < 0) return -1;
    const int r = s->cb.send(s->user, data, static_cast<std::uint32_t>(length));
    if (r < 0) {
        s->send_failed = true;
        return -1;
    }
    // The callback may take less than it was given. The count goes back to libssl, which offers
    // the rest again.
    return r;
}

int bio_read(BIO* b, char* buffer, int length) {
    BIO_clear_retry_flags(b);
    Session* s = session_of(b);
    if (!s || !s->cb.receive || length < 0) return -1;
    const int r = s->cb.receive(s->user, buffer, static_cast<std::uint32_t>(length));
    // Only the would-block error becomes a retry, which SSL_get_error then shows as
    // SSL_ERROR_WANT_READ. Other failures end the operation. The error code is read right after
    // the callback, before another call could change it.
    if (r < 0 && vyx::GetLastError() == kSslWouldBlock) BIO_set_retry_read(b);
    return r;
}

// Builds the fixed-layout record that GetSessionCredentials copies out. Fields are written in host
// byte order at fixed offsets: size at 0, protocol version at 4, suite at 8, key flag at 12, key
// length at 16, role and verification bits at 20, keys at 232 and 360.
void fill_record(Session& s) {
    s.record.resize(kSslSessionRecordSize);
    std::memset(s.record.data(), 0, s.record.size());
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(s.record.data() + at, &v, 4); };
    put32(0, kSslSessionRecordSize);
    put32(4, static_cast<std::uint32_t>(SSL_version(s.ssl.get())));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(s.ssl.get())) put32(8, SSL_CIPHER_get_protocol_id(c));
    // Bit 0 means server and bit 1 a verified peer: a server that verified its client stores 3,
    // and a client that did not verify its server stores 0.
    put32(20, (s.server ? 1u : 0u) | (s.peer_verified ? 2u : 0u));
    static const char kClient[] = "EXPORTER-Vesk-Client-Write";
    static const char kServer[] = "EXPORTER-Vesk-Server-Write";
    // Both ends derive the same bytes from the same label, so client and server find matching keys
    // at matching offsets. The label length leaves out the terminating NUL.
    if (SSL_export_keying_material(s.ssl.get(), s.record.data() + 232, kExportedKeyLength, kClient,
                                   sizeof kClient - 1, nullptr, 0, 0) == 1 &&
        SSL_export_keying_material(s.ssl.get(), s.record.data() + 360, kExportedKeyLength, kServer,
                                   sizeof kServer - 1, nullptr, 0, 0) == 1) {
        s.record[12] = 1;
        put32(16, kExportedKeyLength);
    } else {
        // The first export may have succeeded before the second failed. Both places are wiped, so
        // the key flag and length remain 0 and no half set of keys is handed out.
        secure_wipe(s.record.data() + 232, kExportedKeyLength);
        secure_wipe(s.record.data() + 360, kExportedKeyLength);
        ERR_clear_error();
    }
}

void report_done(Session& s) {
    // A handshake's end arrives twice, from info_callback and from drive once SSL_do_handshake
    // returns. The flag makes the second call do nothing, and setting it first also covers a
    // callback that calls back into the engine.
    if (s.done_reported) return;
    s.done_reported = true;
    s.established = true;
    // The cache comes before the record, because a resumed session gets its peer_verified there
    // and the record stores that bit. The application is told last, when everything it may ask for
    // is in place.
    settle_cache(s);
    fill_record(s);
    VESK_TRACE(TRC_VERBOSE, "SSLENGINE: handshake done, %s, %s\n", SSL_get_version(s.ssl.get()),
               SSL_get_cipher_name(s.ssl.get()));
    if (s.cb.handshake_done) s.cb.handshake_done(s.user);
}

void info_callback(const SSL* ssl, int where, int ret) {
    Session* s = session_of(ssl);
    if (!s) return;
    // For an alert libssl packs the level in the high byte and the description in the low one:
    // 0x0228 is level 2, fatal, and description 40, handshake_failure. The first argument is 1 for
    // an alert this side sent.
    if ((where & SSL_CB_ALERT) && s->cb.alert)
        s->cb.alert(s->user, (where & SSL_CB_WRITE) ? 1 : 0, static_cast<std::uint32_t>((ret >> 8) & 0xFF),
                    static_cast<std::uint32_t>(ret & 0xFF));
    // A renegotiation of TLS 1.2 ends with a handshake-done of its own.
    if ((where & SSL_CB_HANDSHAKE_START) && s->done_reported && SSL_version(ssl) < TLS1_3_VERSION)
        s->done_reported = false;
    // May run inside SSL_do_handshake as well as inside SSL_read, so a renegotiation that
    // completes during a receive is reported too.
    if (where & SSL_CB_HANDSHAKE_DONE) report_done(*s);
}

// The peer's certificate goes to the library's verification (or the
// session's verifier) instead of libssl's trust store.
int verify_callback(X509_STORE_CTX* store, void*) {
    // libssl passes only the store context; the SSL object, and through it the session, is found
    // in the context's ex-data.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Session* s = ssl ? session_of(ssl) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!s || !leaf) return 0;
    // With a null pointer i2d_X509 allocates the output itself. It is copied into the library's
    // buffer and freed before the result of the copy is looked at, so it does not leak.
    unsigned char* der = nullptr;
    const int n = i2d_X509(leaf, &der);
    if (n <= 0) return 0;
    Buffer b;
    const std::uint32_t copied = b.assign(der, static_cast<std::uint64_t>(n));
    OPENSSL_free(der);
    Ref<ICertCertificate> cert;
    if (copied || VeskLoadCertificate(&b, cert.put()) != 0) {
        VESK_TRACE(TRC_ERROR, "SSLENGINE: the peer's certificate cannot be read\n");
        s->peer_refused = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY);
        return 0;
    }
    // Stored before any check, so PeerCertificate can return the certificate even if verification
    // is off or refuses it.
    s->peer = cert;
    if (!s->verify_peer) return 1;
    // A certificate passes if it matches the text as a host name or as an IP address. With an
    // empty URL there is nothing to compare and the check is left out.
    if (s->check_name && !s->url.empty() &&
        X509_check_host(leaf, s->url.c_str(), s->url.size(), 0, nullptr) != 1 &&
        X509_check_ip_asc(leaf, s->url.c_str(), 0) != 1) {
        VESK_TRACE(TRC_ERROR, "SSLENGINE: the peer's certificate is not for \"%s\"\n", s->url.c_str());
        s->peer_refused = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    Ref<ICertVerificationStatus> status;
    const InfoAttrList options;
    // A verifier set through SetInfo replaces the library's verification entirely; the name check
    // above applies in both cases. A result of 0 means accepted.
    const std::uint32_t rc = s->verifier ? s->verifier->verify(cert.get(), options, status.put())
                                         : VeskVerifyCertificate(cert.get(), options, status.put());
    if (rc != 0) {
        LibString text;
        if (status) (void)status->get_text(text.put());
        VESK_TRACE(TRC_ERROR, "SSLENGINE: the peer's certificate is not trusted: %s (%u)\n",
                   text ? text.c_str() : "", rc);
        s->peer_refused = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
        return 0;
    }
    s->peer_verified = true;
    return 1;
}

// The client's certificate when the server asks for one: from the session's
// callbacks, or the credential set beforehand. -1 suspends the handshake
// until the credential arrives (SSL_SetClientCredentials with 1).
int client_cert_callback(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
    Session* s = session_of(ssl);
    if (!s) return 0;
    if (!s->client_credentials_ready) {
        // The credential set beforehand is the fallback. If the session has a callback, its result
        // decides instead, and client_credentials is asked in preference to the deferrable one.
        int r = s->client_credentials ? 0 : -1;
        if (s->cb.client_credentials) {
            r = s->cb.client_credentials(s->user);
        } else if (s->cb.client_credentials_deferrable) {
            r = s->cb.client_credentials_deferrable(s->user);
            if (r == static_cast<int>(kSslCredNotReady)) {
                // Makes Handshake answer "not ready" without driving libssl again, and lets
                // SetClientCredentials accept the deferred credential.
                s->awaiting_credentials = true;
                return -1;
            }
        }
        if (r != 0) return 0; // the handshake goes on without a certificate
    }
    s->client_credentials_ready = false;
    // The callbacks get only the user pointer, so they deliver a credential by calling
    // SetClientCredentials with deferred 0, which stores it without driving the handshake. If none
    // was stored, no certificate is sent.
    if (!s->client_credentials) return 0;
    Identity id;
    if (load_identity(s->client_credentials.get(), id) != 0) return 0;
    // Recorded only after the credential could be loaded, so GetInfo reports what was really
    // handed to libssl. The releases below pass ownership of both objects to libssl, which frees
    // them.
    s->presented = s->client_credentials;
    *x509 = id.cert.release();
    *pkey = id.key.release();
    return 1;
}

// Asks the application for the value of one extension while the hello is written. A result of 1
// adds it, 0 leaves it out and -1 aborts the handshake.
int add_extension(SSL*, unsigned int type, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t,
                  int*, void* arg) {
    auto* s = static_cast<Session*>(arg);
    if (!s->cb.extension_value) return 0;
    std::vector<std::uint8_t> value(256);
    std::uint64_t length = value.size();
    int r = s->cb.extension_value(s->user, type, value.data(), &length);
    // The first try offers 256 bytes. If the callback fails but reports a larger need, say 300, it
    // is asked once more with that size. 0xFFFF is the longest extension the protocol's 16-bit
    // length can express.
    if (r != 0 && length > value.size() && length <= 0xFFFF) {
        value.resize(static_cast<std::size_t>(length));
        r = s->cb.extension_value(s->user, type, value.data(), &length);
    }
    if (r != 0 || length > value.size()) return 0; // left out of the hello
    // OPENSSL_malloc(0) returns null, which would look like a failed allocation, so an empty value
    // gets one byte. libssl returns the copy through free_extension.
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(length ? length : 1));
    if (!copy) return -1;
    std::memcpy(copy, value.data(), static_cast<std::size_t>(length));
    *out = copy;
    *outlen = static_cast<std::size_t>(length);
    return 1;
}

void free_extension(SSL*, unsigned int, unsigned int, const unsigned char* out, void*) {
    OPENSSL_free(const_cast<unsigned char*>(out));
}

// Joins the enabled suites of one kind with colons for libssl. The map is ordered by id, so the
// order of preference is that of the numbers and not of the calls that switched suites on.
std::string suite_list(const SuiteSwitches& switches, bool tls13) {
    const SuiteTable& t = suite_table();
    std::string out;
    for (const auto& [id, on] : switches) {
        auto it = t.suites.find(id);
        if (!on || it == t.suites.end() || it->second.tls13 != tls13) continue;
        if (!out.empty()) out += ':';
        out += it->second.name;
    }
    return out;
}

std::uint32_t protocol_failure(Session& s, const char* step) {
    const std::string reason = openssl_reason();
    VESK_TRACE(TRC_ERROR, "SSLENGINE: %s failed: %s\n", step, reason.c_str());
    // A session that failed is not resumed.
    if (!s.server && s.cache) s.cache->drop(cache_key(s));
    // A failed send or a refused certificate also shows up as a handshake error, so the recorded
    // cause is checked first and the general protocol code is the remainder.
    if (s.send_failed) return kSslSocketWriteError;
    if (s.peer_refused) return kSslEnginePeerUntrusted;
    return kSslEngineProtocol;
}

// The libssl objects for the session, from the options, suites and
// credentials set since SSL_Create.
std::uint32_t prepare(Session& s) {
    // Runs once per session. s.ssl is set at the very end, so after a failure the session still
    // counts as unprepared: options can be changed and the next Handshake starts over.
    if (s.ssl) return 0;
    CtxPtr ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) return kSslEngineNoMemory;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (!s.allow_tls13) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // The engine keeps client sessions itself (ClientCache); no tickets:
    // a TLS 1.2 session is resumed by its id.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    const std::string tls12 = suite_list(s.suites, false), tls13 = suite_list(s.suites, true);
    if (tls12.empty() && tls13.empty()) {
        VESK_TRACE(TRC_ERROR, "SSLENGINE: no cipher suite is enabled\n");
        return kSslEngineUnsupported;
    }
    // With no TLS 1.2 suite enabled the minimum rises to TLS 1.3, and with no TLS 1.3 suite the
    // maximum falls to TLS 1.2. Otherwise a version could be negotiated for which this side has no
    // suite.
    if (tls12.empty()) SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    else if (SSL_CTX_set_cipher_list(ctx.get(), tls12.c_str()) != 1) return protocol_failure(s, "cipher list");
    if (tls13.empty()) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // Called even for an empty list, because leaving it out would keep libssl's default TLS 1.3
    // suites enabled.
    if (SSL_CTX_set_ciphersuites(ctx.get(), tls13.c_str()) != 1) return protocol_failure(s, "cipher suites");
    SSL_CTX_set_cert_verify_callback(ctx.get(), verify_callback, nullptr);
    SSL_CTX_set_info_callback(ctx.get(), info_callback);
    if (s.server) {
        if (!s.server_identity.cert) {
            VESK_TRACE(TRC_ERROR, "SSLENGINE: a server session needs its credentials\n");
            return kSslEngineCredential;
        }
        // Requiring a certificate implies asking for one. Asking alone lets a client go on
        // without; with the fail flag its absence ends the handshake.
        const bool ask = s.request_cert || s.require_cert;
        SSL_CTX_set_verify(ctx.get(), ask ? SSL_VERIFY_PEER | (s.require_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0)
                                          : SSL_VERIFY_NONE,
                           nullptr);
    } else {
        // Set for clients even when verify_peer is off. The callback then records the certificate
        // and accepts it, whereas with SSL_VERIFY_NONE a refusal by the callback would not stop
        // the handshake.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_client_cert_cb(ctx.get(), client_cert_callback);
        if (s.cb.client_hello) {
            std::uint32_t dummy = 0, count = 0;
            // The callback is asked twice: first for the number of extensions, then for their
            // types. The smaller of the two counts is used, so a larger second answer cannot run
            // past the vector.
            if (s.cb.client_hello(s.user, &dummy, &count) != 0) return kSslEngineBadArgument;
            std::vector<std::uint32_t> types(count ? count : 1);
            std::uint32_t n = count;
            if (count && s.cb.client_hello(s.user, types.data(), &n) != 0) return kSslEngineBadArgument;
            types.resize(std::min(n, count));
            for (std::uint32_t type : types) {
                // libssl refuses types it handles itself and types registered twice. The range is
                // checked first because extension types are 16 bits wide. The session is passed
                // along so that add_extension can reach its callbacks.
                if (type > 0xFFFF || SSL_CTX_add_custom_ext(ctx.get(), type, SSL_EXT_CLIENT_HELLO, add_extension,
                                                            free_extension, &s, nullptr, nullptr) != 1) {
                    VESK_TRACE(TRC_ERROR, "SSLENGINE: extension %u cannot be offered\n", type);
                    ERR_clear_error();
                    return kSslEngineUnsupported;
                }
            }
        }
    }
    SslPtr ssl(SSL_new(ctx.get()));
    BIO* bio = callback_bio_method() ? BIO_new(callback_bio_method()) : nullptr;
    // One of the two may exist when the other failed. The SSL object frees itself, the BIO has no
    // owner yet, and BIO_free accepts null.
    if (!ssl || !bio) {
        BIO_free(bio);
        return kSslEngineNoMemory;
    }
    BIO_set_data(bio, &s);
    // A BIO that is not marked initialised refuses reads and writes. The same BIO then serves both
    // directions, and SSL_set_bio takes over the single reference.
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_app_data(ssl.get(), &s);
    if (s.server) {
        // The certificate goes in first; libssl then compares its public key with that of the
        // private key. The numbers agree because load_identity took them from this certificate.
        if (SSL_use_certificate(ssl.get(), s.server_identity.cert.get()) != 1 ||
            SSL_use_PrivateKey(ssl.get(), s.server_identity.key.get()) != 1)
            return protocol_failure(s, "server credentials");
        SSL_set_accept_state(ssl.get());
    } else {
        // A server name is a host name, never an address.
        if (s.server_name && !s.url.empty()) {
            ASN1_OCTET_STRING* address = a2i_IPADDRESS(s.url.c_str());
            if (!address) (void)SSL_set_tlsext_host_name(ssl.get(), s.url.c_str());
            ASN1_OCTET_STRING_free(address);
            ERR_clear_error();
        }
        if (s.cache && s.session_cache) {
            // Looked up with the same key settle_cache stores under. If libssl will not take the
            // session, the offer is dropped and a full handshake follows.
            s.offered = s.cache->find(cache_key(s));
            if (s.offered && SSL_set_session(ssl.get(), s.offered->tls.get()) != 1) {
                s.offered.reset();
                ERR_clear_error();
            }
        }
        SSL_set_connect_state(ssl.get());
    }
    // Handing both over only now is what makes the check at the top of this function mean "fully
    // prepared".
    s.ctx = std::move(ctx);
    s.ssl = std::move(ssl);
    return 0;
}

// One run of the handshake: 0 when complete, 10035 for more input, 6606 while
// the client credential is awaited, else the failure.
std::uint32_t drive(Session& s) {
    // SSL_get_error also looks at the thread's error queue. An old entry left there would turn a
    // plain wait for input into a protocol failure.
    ERR_clear_error();
    const int r = SSL_do_handshake(s.ssl.get());
    if (r == 1) {
        report_done(s);
        return 0;
    }
    switch (SSL_get_error(s.ssl.get(), r)) {
    case SSL_ERROR_WANT_READ:
        return kSslWouldBlock;
    // Arises when client_cert_callback returned -1. The handshake stops at that point and goes on
    // when SetClientCredentials drives it again.
    case SSL_ERROR_WANT_X509_LOOKUP:
        return kSslCredNotReady;
    default:
        return protocol_failure(s, "handshake");
    }
}

// The texts of GetErrorString.
const char* error_text(std::uint32_t code) {
    // Covers the engine's own codes and the two waiting states. A null result lets GetErrorString
    // refuse codes it does not know.
    switch (code) {
    case kSslSocketWriteError: return "The session's data could not be sent";
    case kSslEngineProtocol: return "The TLS exchange with the peer failed";
    case kSslEnginePeerUntrusted: return "The peer's certificate is not trusted";
    case kSslEngineBadArgument: return "Bad argument to the SSL engine";
    case kSslEngineBadState: return "The SSL session is not in a state for this call";
    case kSslEngineCredential: return "The credential cannot be used for TLS";
    case kSslEngineUnsupported: return "The SSL engine does not offer this";
    case kSslEngineNoMemory: return "The SSL engine ran out of memory";
    case kSslEngineReadFailed: return "The session's data could not be received";
    case kSslWouldBlock: return "More data is needed from the peer";
    case kSslCredNotReady: return "Credentials not ready";
    default: return nullptr;
    }
}

// Hands out a copy made with new[], which the caller gives back through FreeBuffer. The length
// leaves out the terminator: "abc" allocates four bytes and reports 3.
std::uint32_t give_text(const std::string& text, SslBuffer* out) {
    if (!out) return kSslEngineBadArgument;
    auto* data = new (std::nothrow) char[text.size() + 1];
    if (!data) return kSslEngineNoMemory;
    std::memcpy(data, text.c_str(), text.size() + 1);
    out->data = data;
    out->length = static_cast<std::uint32_t>(text.size());
    return 0;
}

// Checks arguments and state, then passes the work to the functions above. Sessions are handed out
// as opaque pointers and looked up in live_ on each call, so a closed or foreign pointer is
// answered with an error and not followed. Sessions start from the global suites and share one
// client cache.
class OpenSslEngine final : public ISslEngine, public sComBase {
public:
    OpenSslEngine() {
        for (const auto& [id, on] : suite_table().defaults) global_suites_[id] = on;
    }

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISslEngine>(this, id, out);
    }

    // An empty table means libssl gave no context or no suites, and then no session could
    // negotiate anything.
    std::uint32_t Init() override { return suite_table().suites.empty() ? kSslEngineNoMemory : 0; }
    std::uint32_t Exit() override { return 0; }

    std::uint32_t Create(void* user, const SslCallbacks* callbacks, std::uint32_t server, void** session) override {
        // The size field must match exactly, so a caller built against a different callback table
        // is turned away before the table is copied.
        if (!callbacks || !session || callbacks->size != sizeof(SslCallbacks) || server > 1)
            return kSslEngineBadArgument;
        auto* s = new (std::nothrow) Session;
        if (!s) return kSslEngineNoMemory;
        s->engine = this;
        s->user = user;
        s->cb = *callbacks;
        s->server = server == 1;
        s->cache = &cache_;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The session gets its own copy of the switches. A later CipherSetGlobal affects new
            // sessions only.
            s->suites = global_suites_;
            live_.insert(s);
        }
        *session = s;
        return 0;
    }

    std::uint32_t Accept(void*, void*, void*, void*) override { return kSslEngineUnsupported; }

    std::uint32_t Close(void* session) override {
        // Taken out of live_ before it is deleted, so a second Close of the same pointer gets an
        // error. The deletion may drop the last reference to the engine, so no member may be used
        // after it.
        Session* s = take(session);
        if (!s) return kSslEngineBadArgument;
        // No close_notify here: SSL_Alert with description 0 sends one.
        delete s;
        return 0;
    }

    std::uint32_t Alert(void* session, std::uint32_t level, std::uint32_t description) override {
        Session* s = find(session);
        if (!s) return kSslEngineBadArgument;
        // Of all alerts only close_notify can be sent on request, and only once the handshake has
        // been started. The level is not used.
        if (description != 0 || !s->ssl) return kSslEngineUnsupported;
        ERR_clear_error();
        // SSL_shutdown returns 0 when close_notify was sent but the peer's has not come yet. That
        // is enough here, so only a negative result is an error.
        if (SSL_shutdown(s->ssl.get()) < 0) return protocol_failure(*s, "close_notify");
        return 0;
    }

    std::uint32_t Handshake(void* session) override {
        Session* s = find(session);
        if (!s) return kSslEngineBadArgument;
        if (std::uint32_t rc = prepare(*s)) return rc;
        // Checked after prepare and before drive: running libssl again would only call
        // client_cert_callback once more, while the application is still expected to deliver the
        // credential.
        if (s->awaiting_credentials) return kSslCredNotReady;
        return drive(*s);
    }

    std::uint32_t ReHandshake(void* session, std::uint32_t) override {
        Session* s = find(session);
        if (!s) return kSslEngineBadArgument;
        // Requires the previous handshake to have been reported, so a second renegotiation cannot
        // start while one is running.
        if (!s->ssl || !s->done_reported) return kSslEngineBadState;
        ERR_clear_error();
        // TLS 1.3 has no renegotiation. A key update that also asks the peer to update takes its
        // place, and it causes no further handshake_done callback.
        if (SSL_version(s->ssl.get()) >= TLS1_3_VERSION) {
            if (SSL_key_update(s->ssl.get(), SSL_KEY_UPDATE_REQUESTED) != 1) return protocol_failure(*s, "key update");
        } else if (SSL_renegotiate(s->ssl.get()) != 1) {
            return protocol_failure(*s, "renegotiation");
        }
        const std::uint32_t rc = drive(*s);
        // Waiting for the peer counts as success: the request is out, and the rest is processed
        // when the application calls Recv.
        return rc == kSslWouldBlock ? 0 : rc;
    }

    std::uint32_t DataPending(void* session, std::uint32_t* count) override {
        Session* s = find(session);
        if (!s || !count) return kSslEngineBadArgument;
        *count = s->ssl ? static_cast<std::uint32_t>(SSL_pending(s->ssl.get())) : 0;
        return 0;
    }

    std::uint32_t Recv(void* session, void* buffer, std::uint32_t size, std::uint32_t, std::uint32_t* count) override {
        Session* s = find(session);
        if (!s || !count || (!buffer && size)) return kSslEngineBadArgument;
        // Needs the session prepared but not the handshake finished, unlike Send, because SSL_read
        // carries an unfinished handshake forward itself.
        if (!s->ssl) return kSslEngineBadState;
        *count = 0;
        if (size == 0) return 0;
        ERR_clear_error();
        // libssl takes the size as a signed int, so larger requests are capped. A short read is
        // normal in any case.
        const int r = SSL_read(s->ssl.get(), buffer, static_cast<int>(std::min<std::uint32_t>(size, 0x7FFFFFFF)));
        if (r > 0) {
            *count = static_cast<std::uint32_t>(r);
            return 0;
        }
        switch (SSL_get_error(s->ssl.get(), r)) {
        // Returns success with a count of 0, which tells the caller that the peer sent
        // close_notify. A request for 0 bytes gives the same answer without reading.
        case SSL_ERROR_ZERO_RETURN: return 0; // the peer closed
        case SSL_ERROR_WANT_READ: return kSslWouldBlock;
        case SSL_ERROR_WANT_X509_LOOKUP: return kSslCredNotReady;
        default: return protocol_failure(*s, "receive");
        }
    }

    std::uint32_t SendPending(void* session, std::uint32_t* count) override {
        Session* s = find(session);
        if (!s || !count) return kSslEngineBadArgument;
        *count = 0; // records go to the send callback as they are made
        return 0;
    }

    std::uint32_t Send(void* session, const void* data, std::uint32_t length, std::uint32_t,
                       std::uint32_t* count) override {
        Session* s = find(session);
        if (!s || !count || (!data && length)) return kSslEngineBadArgument;
        // Data may go out only after the first handshake. The check uses established, so sending
        // remains possible while a renegotiation is under way.
        if (!s->ssl || !s->established) return kSslEngineBadState;
        *count = 0;
        if (length == 0) return 0;
        ERR_clear_error();
        const int r = SSL_write(s->ssl.get(), data, static_cast<int>(std::min<std::uint32_t>(length, 0x7FFFFFFF)));
        if (r <= 0) return protocol_failure(*s, "send");
        *count = static_cast<std::uint32_t>(r);
        return 0;
    }

    std::uint32_t SetBool(void* session, std::uint32_t option, std::uint32_t value) override {
        Session* s = find(session);
        if (!s) return kSslEngineBadArgument;
        if (s->ssl) return kSslEngineBadState; // options shape the session before its handshake
        const bool on = value != 0;
        switch (option) {
        case kSslOptionSessionCache: s->session_cache = on; return 0;
        case kSslOptionCheckName: s->check_name = on; return 0;
        case kSslOptionVerifyPeer: s->verify_peer = on; return 0;
        case kSslOptionRequestCertificate: s->request_cert = on; return 0;
        case kSslOptionRequireCertificate: s->require_cert = on; return 0;
        case kSslOptionServerName: s->server_name = on; return 0;
        case kSslOptionAllowTls13: s->allow_tls13 = on; return 0;
        default: return kSslEngineBadArgument;
        }
    }

    std::uint32_t GetBool(void* session, std::uint32_t option, std::uint32_t* value) override {
        Session* s = find(session);
        if (!s || !value) return kSslEngineBadArgument;
        bool on = false;
        switch (option) {
        // Sessions are kept for clients only, so a server answers 0 here whatever was set.
        case kSslOptionSessionCache: on = s->session_cache && !s->server; break;
        case kSslOptionCheckName: on = s->check_name; break;
        case kSslOptionVerifyPeer: on = s->verify_peer; break;
        case kSslOptionRequestCertificate: on = s->request_cert; break;
        case kSslOptionRequireCertificate: on = s->require_cert; break;
        case kSslOptionServerName: on = s->server_name; break;
        case kSslOptionAllowTls13: on = s->allow_tls13; break;
        default: return kSslEngineBadArgument;
        }
        *value = on ? 1 : 0;
        return 0;
    }

    std::uint32_t SetInfo(void* session, std::uint32_t item, const void* data, std::uint64_t length) override {
        Session* s = find(session);
        if (!s) return kSslEngineBadArgument;
        // The data holds an interface pointer, not the object, so the length must be that of a
        // pointer. It is copied out because the caller's memory need not be aligned. A null
        // pointer brings back the library's own verification.
        if (item == kSslInfoVerifier && data && length == sizeof(ICertVerifier*)) {
            ICertVerifier* v = nullptr;
            std::memcpy(&v, data, sizeof v);
            s->verifier = v;
            return 0;
        }
        return kSslEngineBadArgument;
    }

    std::uint32_t GetInfo(void* session, std::uint32_t item, void* data, std::uint64_t* length) override {
        Session* s = find(session);
        if (!s || !length) return kSslEngineBadArgument;
        const std::uint64_t need = item == kSslInfoCredential ? 8 : 4;
        if (item != kSslInfoCredential && item != kSslInfoProtocolVersion && item != kSslInfoCipherSuite)
            return kSslEngineBadArgument;
        // A caller can ask for the size by passing no buffer: the call fails, but the length is
        // set to 8 for the credential and to 4 for the two numbers.
        if (!data || *length < need) {
            *length = need;
            return kSslEngineBadArgument;
        }
        if (item == kSslInfoCredential) {
            ISecCredentials* c = s->server ? s->server_credentials.get() : s->presented.get();
            if (!c) return kSslEngineBadState;
            // Converted to IBase before the bytes are copied, because the receiver reads them as
            // an IBase pointer. The added reference belongs to the caller, who must release it.
            IBase* b = c;
            b->add_ref();
            std::memcpy(data, &b, sizeof b);
        } else {
            if (!s->ssl || !s->done_reported) return kSslEngineBadState;
            std::uint32_t v = 0;
            if (item == kSslInfoProtocolVersion) v = static_cast<std::uint32_t>(SSL_version(s->ssl.get()));
            else if (const SSL_CIPHER* c = SSL_get_current_cipher(s->ssl.get())) v = SSL_CIPHER_get_protocol_id(c);
            std::memcpy(data, &v, sizeof v);
        }
        *length = need;
        return 0;
    }

    std::uint32_t SetServerCredentials(void* session, ISecCredentials* credentials) override {
        Session* s = find(session);
        if (!s || !credentials) return kSslEngineBadArgument;
        if (!s->server || s->ssl) return kSslEngineBadState;
        Identity id;
        // Loaded into a local first, so a credential that cannot be used leaves an earlier one in
        // place.
        if (std::uint32_t rc = load_identity(credentials, id)) return rc;
        s->server_identity = std::move(id);
        s->server_credentials = credentials;
        return 0;
    }

    std::uint32_t SetClientCredentials(void* session, ISecCredentials* credentials, std::uint32_t deferred) override {
        Session* s = find(session);
        if (!s) return kSslEngineBadArgument;
        if (s->server) return kSslEngineBadState;
        // Stores the credential without checking it; it is loaded when a server asks for a
        // certificate. Null removes an earlier one.
        if (deferred == 0) {
            s->client_credentials = credentials;
            return 0;
        }
        // The credential the handshake waited for: on with the handshake.
        if (!credentials) return kSslEngineBadArgument;
        // Accepted only while the handshake is suspended for it. A deferred credential that comes
        // unasked, or twice, is refused.
        if (!s->awaiting_credentials || !s->ssl) return kSslEngineBadState;
        s->client_credentials = credentials;
        // Both flags must change before drive, which enters client_cert_callback again: ready
        // makes it use this credential without asking.
        s->client_credentials_ready = true;
        s->awaiting_credentials = false;
        const std::uint32_t rc = drive(*s);
        return rc == kSslWouldBlock ? 0 : rc;
    }

    std::uint32_t CipherSetGlobal(std::uint32_t suite, std::uint32_t enable) override {
        std::lock_guard<std::mutex> hold(lock_);
        return switch_suite(global_suites_, suite, enable);
    }
    std::uint32_t CipherGetGlobal(std::uint32_t suite, std::uint32_t* value) override {
        std::lock_guard<std::mutex> hold(lock_);
        return read_suite(global_suites_, suite, value);
    }
    std::uint32_t CipherSet(void* session, std::uint32_t suite, std::uint32_t enable) override {
        Session* s = find(session);
        if (!s) return kSslEngineBadArgument;
        if (s->ssl) return kSslEngineBadState;
        return switch_suite(s->suites, suite, enable);
    }
    std::uint32_t CipherGet(void* session, std::uint32_t suite, std::uint32_t* value) override {
        Session* s = find(session);
        if (!s) return kSslEngineBadArgument;
        return read_suite(s->suites, suite, value);
    }

    std::uint32_t PeerCertificate(void* session, ICertCertificate** certificate) override {
        Session* s = find(session);
        if (!s || !certificate) return kSslEngineBadArgument;
        if (!s->peer) return kSslEngineBadState;
        s->peer.copy_to(certificate);
        return 0;
    }

    // The cached session for this session's peer is forgotten.
    std::uint32_t DropSession(void* session, void*, std::uint32_t) override {
        Session* s = find(session);
        if (!s) return kSslEngineBadArgument;
        // The key is built from the session's current URL, options and verifier. Servers have no
        // cached session, so for them the call succeeds and does nothing.
        if (!s->server) cache_.drop(cache_key(*s));
        return 0;
    }
    std::uint32_t FlushClientCache() override {
        cache_.flush();
        return 0;
    }

    void FreeBuffer(SslBuffer* buffer) override {
        if (!buffer) return;
        // Matches the new[] in give_text. Clearing the fields makes a second call on the same
        // buffer harmless.
        delete[] buffer->data;
        buffer->data = nullptr;
        buffer->length = 0;
    }

    std::uint32_t GetAlertString(std::uint32_t description, std::uint32_t received, SslBuffer* out) override {
        const std::string name = tls_alert_name(description);
        return give_text(received ? "The peer sent the alert " + name : "This side sent the alert " + name, out);
    }

    std::uint32_t GetErrorString(std::uint32_t code, SslBuffer* out) override {
        const char* text = error_text(code);
        if (!text) return kSslEngineBadArgument;
        return give_text(text, out);
    }

    std::uint32_t GetSessionCredentials(void* session, std::uint32_t, void* record) override {
        Session* s = find(session);
        if (!s || !record) return kSslEngineBadArgument;
        // The record exists only after a handshake and is rebuilt after each one reported, so it
        // is not given out while a renegotiation is running.
        if (!s->done_reported || s->record.size() != kSslSessionRecordSize) return kSslEngineBadState;
        std::memcpy(record, s->record.data(), kSslSessionRecordSize);
        return 0;
    }

    std::uint32_t UpdateSessionCredentials(void* session, std::uint32_t, const void* update) override {
        Session* s = find(session);
        if (!s || !update) return kSslEngineBadArgument;
        if (s->record.size() != kSslSessionRecordSize) return kSslEngineBadState;
        const auto* u = static_cast<const std::uint8_t*>(update);
        // The update holds the two keys at 0 and 64, with room for 64 bytes each, and 16 bytes at
        // 128. Those 16 are copied whether or not the record holds keys.
        std::memcpy(s->record.data() + 556, u + 128, 16);
        std::uint32_t length = 0;
        std::memcpy(&length, s->record.data() + 16, 4);
        // Keys are replaced only if fill_record exported some. The record's own length says how
        // much: with 32, bytes 0 to 31 go to 232 and bytes 64 to 95 go to 360. The limit of 64
        // keeps the first copy out of the second key.
        if (s->record[12] == 1 && length != 0 && length <= 64) {
            std::memcpy(s->record.data() + 232, u, length);
            std::memcpy(s->record.data() + 360, u + 64, length);
        }
        return 0;
    }

    // One u32: the sessions open.
    std::uint32_t GetStatistics(void* statistics) override {
        if (!statistics) return kSslEngineBadArgument;
        std::lock_guard<std::mutex> hold(lock_);
        const auto open = static_cast<std::uint32_t>(live_.size());
        std::memcpy(statistics, &open, sizeof open);
        return 0;
    }

    std::uint32_t SetAuthCertificateHook(void*, SslHook, void*) override { return kSslEngineUnsupported; }
    std::uint32_t SetBadCertHook(void*, SslHook, void*) override { return kSslEngineUnsupported; }
    std::uint32_t SetGetClientCredHook(void*, SslHook, void*) override { return kSslEngineUnsupported; }
    std::uint32_t SetGetClientCredHook2(void*, SslHook, void*) override { return kSslEngineUnsupported; }
    std::uint32_t SetHandshakeCallback(void*, SslHook, void*) override { return kSslEngineUnsupported; }

    std::uint32_t SetURL(void* session, const char* url) override {
        Session* s = find(session);
        if (!s || !url) return kSslEngineBadArgument;
        if (s->ssl) return kSslEngineBadState;
        s->url = url;
        return 0;
    }

private:
    ~OpenSslEngine() override = default;

    // A session this engine made and has not closed, or null.
    Session* find(void* session) {
        // The pointer is only compared until it is found, so any value may be passed. The lock
        // covers the lookup and not the use that follows, so a session must not be closed while
        // another call on it is running.
        std::lock_guard<std::mutex> hold(lock_);
        auto it = live_.find(static_cast<Session*>(session));
        return it == live_.end() ? nullptr : *it;
    }
    Session* take(void* session) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = live_.find(static_cast<Session*>(session));
        if (it == live_.end()) return nullptr;
        Session* s = *it;
        live_.erase(it);
        return s;
    }

    std::mutex lock_; // guards live_ and global_suites_
    ClientCache cache_;
    std::set<Session*> live_;
    SuiteSwitches global_suites_;
};

} // namespace
} // namespace vesk

// Creates an engine without throwing. If memory runs out, the caller's pointer is set to null and
// the error is reported.
extern "C" std::uint32_t VeskCreateOpenSslEngine(vesk::ISslEngine** out) {
    if (!out) return VeskReportError(vesk::E_INVALID_PARAMETER, "%s", "No place for the engine");
    *out = new (std::nothrow) vesk::OpenSslEngine;
    return *out ? 0 : VeskReportError(vesk::E_NO_MEMORY, "%s", "");
}
