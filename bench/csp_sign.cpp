// CSP card keys on a soft EID in a private VESK_ROOT, through the CryptoAPI
// host as a program uses them: a SHA-256 signature (hash, sign) with the
// authentication key, its PIN cached and verified (the signature key asks
// for its PIN at every signature), beside libcrypto's EVP_DigestSign with
// the same key in-process; and a decryption of one ciphertext again and again (the
// decrypt cache answers it) beside the card key's own unwrap of it, which
// is what every decryption costs without the cache.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "platform/capi/host/crypt.h"
#include "platform/capi/host/registration.h"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::capi;

namespace {

// The same PIN encrypts the key files, is handed to the provider for the exchange key and is
// verified on the card directly, so all three must agree.
constexpr const char kPin[] = "12345";
const std::string kText = "the message a program signs, as many times as the figure needs";

// The stream is a temporary, so the file is flushed and closed before the function returns.
void write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A certificate and its key file in the soft EID folder; its fingerprint.
std::string add_pair(const fs::path& folder, const char* base, const char* usage, EVP_PKEY* key, int serial) {
    // The certificate is self-signed: its own subject serves as issuer, and the key it carries
    // signs it.
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows the key usage
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    const std::string cn = std::string("bench ") + base;
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    bench::add_extension(cert, cert, NID_key_usage, usage);
    // The signature covers every field set above, so it comes last, just before the DER is taken.
    X509_sign(cert, key, EVP_sha256());
    const std::vector<std::uint8_t> der = bench::der_of(cert, i2d_X509);
    // The PKCS#12 holds the private key alone: no certificate is passed, and -1 as the certificate
    // cipher means none is applied. The certificate goes into a .crt file with the same base name.
    PKCS12* p12 = PKCS12_create(kPin, base, key, nullptr, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, -1, 2048,
                                2048, 0);
    write(folder / (std::string(base) + ".crt"), der);
    write(folder / (std::string(base) + ".key"), bench::der_of(p12, i2d_PKCS12));
    PKCS12_free(p12);
    X509_free(cert);
    // The fingerprint is the SHA-1 of the whole DER certificate: 20 bytes become 40 hex digits
    // plus the terminator, 41 characters in all. The '\0' separator leaves the digits unseparated,
    // and main passes this string as the container name.
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), md);
    char hex[2 * SHA_DIGEST_LENGTH + 1] = {};
    if (!OPENSSL_buf2hexstr_ex(hex, sizeof hex, nullptr, md, sizeof md, '\0')) return "";
    return hex;
}

// Stays 0 until the fork in main, so die can be called earlier without signalling anything.
pid_t g_session_manager = 0;

// Ends the process from inside any of the lambdas. The test for a positive pid matters, since kill
// with 0 would signal the whole process group and with -1 every process it may reach.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_csp_sign: %s %x %s\n", what, unsigned(vyx::GetLastError()), VeskGetErrorDesc());
    if (g_session_manager > 0) ::kill(g_session_manager, SIGTERM);
    std::_Exit(1);
}

} // namespace

int main() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vesk-bench-cspsign-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    // These calls return zero on success, so the first nonzero result ends the chain and the run.
    if (register_provider(kEnhancedAesProvider, VESK_CAPI_SOFT, PROV_RSA_AES, false) ||
        register_provider(kEnhancedProvider, VESK_CAPI_SOFT, PROV_RSA_FULL, false) ||
        register_provider("Kelvaro CSP", VESK_KVCSP, PROV_RSA_FULL, true))
        return 1;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EVP_PKEY* auth_key = EVP_RSA_gen(2048);
    // The last folder name, "bench", is also the reader name opened below and the last part of the
    // configuration key for the PIN counter.
    const fs::path folder = root / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "bench";
    fs::create_directories(folder);
    // keyEncipherment stands beside digitalSignature because this one key both signs and decrypts
    // below.
    const std::string auth = add_pair(folder, "auth", "digitalSignature,keyEncipherment", auth_key, 1);
    (void)add_pair(folder, "sign", "nonRepudiation", key, 2);
    ::setenv("PCSCLITE_CSOCK_NAME", (root / "no-pcscd.comm").c_str(), 1);
    if (VeskInitialize(0)) return 1;
    {
        // The PIN counter the import sets beside the folder.
        vyx::CfgKey k = nullptr;
        if (vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", "Kelvacard\\bench",
                            vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
            return 1;
        vyx::CfgKeyPtr held(k);
        const std::uint32_t tries = 5;
        if (vyx::CfgSetValue(k, "PinCounter", vyx::CfgTypeDword, 0, 0, &tries, sizeof tries) != vyx::CfgOk) return 1;
    }
    const std::string sessman = std::string(VESK_BIN_DIR) + "/vesksm";
    // The child inherits VESK_ROOT and PCSCLITE_CSOCK_NAME, so both are set before the fork.
    const pid_t sm = ::fork();
    if (sm == 0) {
        ::execl(sessman.c_str(), sessman.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    g_session_manager = sm;
    bind_card_proxy_types();
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    int status = 0;
    {
        sComMember<ICardCardServer> remote;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The server starts in parallel, so it is asked again every 20 ms for at most 60 seconds.
        // The result is judged by the pointer and not the clock, so a success on the last try
        // still counts.
        while (VeskGetCardServer(remote.put()) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!remote) die("no card server");
    }
    {
        Ref<ICardReader> reader;
        std::uint32_t present = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The order of the tests matters: the reader is used only once opening it succeeded, and
        // present is trusted only once card_present returned zero.
        while (std::chrono::steady_clock::now() < end &&
               (VeskOpenReader("bench", reader.put()) || reader->card_present(present) || !present))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!present) die("no soft EID card");

        // Signing: ours through the host, the anchor libcrypto in-process.
        HCRYPTPROV signer = 0;
        if (!CryptAcquireContextA(&signer, auth.c_str(), "Kelvaro CSP", PROV_RSA_FULL, 0)) die("acquire auth");
        if (!CryptSetProvParam(signer, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0)) die("PIN");
        std::vector<BYTE> sig(256);
        // One whole operation with a fresh hash object, as signing consumes the hash. n is reset
        // at each call because CryptSignHashA overwrites it with the length written, 256 bytes for
        // a 2048-bit key.
        auto csp_sign = [&] {
            HCRYPTHASH h = 0;
            DWORD n = DWORD(sig.size());
            if (!CryptCreateHash(signer, CALG_SHA_256, 0, 0, &h) ||
                !CryptHashData(h, reinterpret_cast<const BYTE*>(kText.data()), DWORD(kText.size()), 0) ||
                !CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n) || n != 256)
                die("sign");
            (void)CryptDestroyHash(h);
        };
        std::vector<unsigned char> theirs(256);
        auto openssl_sign = [&] {
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            std::size_t n = theirs.size();
            if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, auth_key) != 1 ||
                EVP_DigestSign(md, theirs.data(), &n, reinterpret_cast<const unsigned char*>(kText.data()),
                               kText.size()) != 1)
                die("openssl sign");
            EVP_MD_CTX_free(md);
        };
        csp_sign();
        openssl_sign();
        // PKCS#1 v1.5 is deterministic: the same signature both ways.
        std::reverse(sig.begin(), sig.end());
        // CryptoAPI gives the signature least significant byte first and libcrypto most
        // significant first, hence the reversal. The check precedes the timing, whose calls
        // overwrite both buffers.
        if (!std::equal(sig.begin(), sig.end(), theirs.begin())) die("signatures differ");
        const auto [ours, anchor] = bench::seconds_per_call_paired(csp_sign, openssl_sign, 20, 31);
        bench::report("CSP SHA-256 signature, soft EID, PIN cached, host and kvcsp", ours * 1e6, "us/op",
                      "libcrypto EVP_DigestSign", anchor * 1e6, true);

        // Decryption: a cache hit beside the card key's unwrap.
        const HCRYPTPROV opener = signer;
        std::vector<unsigned char> ct(256);
        {
            // Encrypted once, outside the timing: PKCS#1 v1.5 padding is random, so encrypting
            // again would give another ciphertext and not the repeated one the cache needs.
            EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(auth_key, nullptr);
            const unsigned char secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            std::size_t n = ct.size();
            if (EVP_PKEY_encrypt_init(pc) != 1 || EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) != 1 ||
                EVP_PKEY_encrypt(pc, ct.data(), &n, secret, sizeof secret) != 1)
                die("openssl encrypt");
            EVP_PKEY_CTX_free(pc);
        }
        // CryptDecrypt expects the ciphertext least significant byte first; the card key's unwrap
        // takes ct as libcrypto wrote it.
        std::vector<BYTE> reversed(ct.rbegin(), ct.rend());
        HCRYPTKEY exchange = 0;
        if (!CryptGetUserKey(opener, AT_KEYEXCHANGE, &exchange)) die("user key");
        // CryptDecrypt works in place, so each call decrypts a new copy, which is part of the
        // measured time. n goes in as 256 and comes out as 16, the length of the secret.
        auto cached = [&] {
            std::vector<BYTE> buf = reversed;
            DWORD n = DWORD(buf.size());
            if (!CryptDecrypt(exchange, 0, TRUE, 0, buf.data(), &n) || n != 16) die("decrypt");
        };
        Ref<ICardCard> card;
        Ref<ISecCredentials> creds;
        Ref<IBase> object;
        Ref<IAlgPrivateKey> unwrapper;
        // Each step needs the one before it, and the chain stops at the first nonzero result, so
        // no pointer is used before it is filled.
        if (reader->open_card(card.put()) || card->verify_pin(kPin, 1) || card->identify(creds.put()) ||
            creds->lookup("auth", 2, object.put()) || object->query_interface(IAlgPrivateKey::iid, unwrapper.put_void()))
            die("card key");
        auto on_card = [&] {
            Buffer in, out;
            if (in.assign(ct.data(), ct.size()) || unwrapper->unwrap(in, out) || out.size != 16) die("unwrap");
        };
        // This untimed call puts the plaintext in the cache, so the timed ones measure hits alone.
        cached();
        const auto [hit, card_time] = bench::seconds_per_call_paired(cached, on_card, 20, 31);
        bench::report("CSP decryption answered by the decrypt cache", hit * 1e6, "us/op", "card key unwrap",
                      card_time * 1e6, true);
        (void)CryptDestroyKey(exchange);
        (void)CryptReleaseContext(opener, 0);
        std::fflush(stdout);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_free(auth_key);
    VeskShutdown();
    ::kill(sm, SIGTERM);
    (void)::waitpid(sm, nullptr, 0);
    // With an error code the removal reports failure without throwing, so leftover files don't
    // change the exit status.
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
