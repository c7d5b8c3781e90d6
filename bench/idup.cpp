// IDUP sign-protect of 1 KiB per second: idup_se_singlebuffer_protect with
// service type 0 and a soft EID's signature pair (the signature PIN asked
// for and checked on every call, as the logon helper does it, here answered
// by the scripted backend), beside OpenSSL's CMS_sign with the same key and
// certificate, SHA-1 as the message mechanism signs, in the same process.
#include <openssl/cms.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "core/security/idup/idup.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/ui/backend.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// Sets up a soft card in a temporary VESK_ROOT and signs the same 1 KiB through the IDUP
// environment and through OpenSSL. The card is made of files: main writes two certificate and key
// pairs into a folder, starts the local card server, and opens the reader, the card and its
// credentials in turn, from which the environment is established. The root has to be set before
// the library starts, and the files and registry values have to exist before the reader is opened.
// This PIN both encrypts the key files and answers the prompts, so the two uses must agree.
constexpr const char kPin[] = "12345";
volatile std::uintptr_t g_sink;

// OpenSSL allocates the encoding because p starts as null. A failed encoding gives an empty
// vector.
std::vector<unsigned char> der_of(X509* cert) {
    unsigned char* p = nullptr;
    int n = i2d_X509(cert, &p);
    std::vector<unsigned char> out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

// Packs the private key alone, without a certificate, into a PKCS#12 file under kPin; the
// certificate goes into a separate .crt file. A failed step gives an empty vector, and the free
// calls accept null.
std::vector<unsigned char> key_file(EVP_PKEY* key) {
    PKCS12* p12 = PKCS12_create(kPin, "sign", key, nullptr, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, -1,
                                2048, 2048, 0);
    unsigned char* p = nullptr;
    int n = p12 ? i2d_PKCS12(p12, &p) : 0;
    std::vector<unsigned char> out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    PKCS12_free(p12);
    return out;
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement.
void write(const fs::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The hive bits are added to the open flags; main passes 0, while set_counter asks for the user
// hive. The stored length includes the terminating NUL, so a value of 5 characters is written as 6
// bytes.
bool set_string(const char* path, const char* name, const std::string& value, std::uint32_t hive) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "Vesk", path, vyx::CfgFlagWrite | vyx::CfgFlagCreate | hive) != vyx::CfgOk)
        return false;
    // Closes the key on both the success and the failure path.
    vyx::CfgKeyPtr hold(k);
    return vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)) ==
           vyx::CfgOk;
}

// The reader name is part of the key path: "bench" gives Kelvacard\bench. The value is stored as a
// 4-byte number, not as text.
bool set_counter(const std::string& reader) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", ("Kelvacard\\" + reader).c_str(),
                        vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return false;
    vyx::CfgKeyPtr hold(k);
    const std::uint32_t value = 3;
    return vyx::CfgSetValue(k, "PinCounter", vyx::CfgTypeDword, 0, 0, &value, sizeof value) == vyx::CfgOk;
}

} // namespace

int main() {
    char tmpl[] = "/tmp/vesk-bench-idup-XXXXXX";
    // mkdtemp replaces the X characters in place, so the array must be writable, and it holds the
    // real path only after this call.
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    if (VeskInitialize(kVeskInitNoListener)) return 1;
    if (!set_string("VESKGSS", "Module", VESK_GSS_LIBRARY, 0) || !set_counter("bench")) return 1;

    // The authentication pair and the signature pair (nonRepudiation), with
    // which both sides sign.
    EVP_PKEY *key = nullptr, *auth_key = nullptr;
    X509 *cert = nullptr, *auth_cert = nullptr;
    // The folder is named bench like the reader opened below and the key set_counter wrote, so a
    // rename has to cover all three.
    const fs::path folder = root / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "bench";
    fs::create_directories(folder);
    // k and c point at the variables outside the loop, so the signature pair is still at hand for
    // the OpenSSL side afterwards.
    for (auto [base, usage_text, k, c] : {std::tuple{"auth", "digitalSignature", &auth_key, &auth_cert},
                                          std::tuple{"sign", "nonRepudiation", &key, &cert}}) {
        bench::make_rsa_certificate(k, c);
        X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage_text);
        // X509_add_ext stores a copy, so the original is freed here.
        X509_add_ext(*c, usage, -1);
        X509_EXTENSION_free(usage);
        // The signature covers the extensions, so the certificate is signed again after the key
        // usage is added and before it is encoded.
        X509_sign(*c, *k, EVP_sha256());
        write(folder / (std::string(base) + ".crt"), der_of(*c));
        write(folder / (std::string(base) + ".key"), key_file(*k));
    }

    sComMember<ICardCardServerEx> server;
    if (VeskCreateLocalCardServer(server.put()) || local_card_server_start(server.get(), nullptr, {})) return 1;
    sComMember<ICardReader> reader;
    sComMember<ICardCard> card;
    sComMember<ISecCredentials> creds;
    // Each call needs the object from the one before, and the || chain stops at the first nonzero
    // result.
    if (server->open_reader("bench", 0, reader.put()) || reader->open_card(card.put()) ||
        card->identify(creds.put())) {
        std::fprintf(stderr, "bench_idup: no soft EID: %s\n", VeskGetErrorDesc());
        return 1;
    }
    // Installed before the first protect call, so that the PIN prompt meets the script and not a
    // person.
    auto backend = std::make_shared<ui::ScriptedBackend>();
    logon_helper_set_backend(backend);
    std::uint32_t minor = 0;
    idup_env_t env = nullptr;
    if (idup_establish_env(creds.get(), nullptr, nullptr, nullptr, &minor, &env, nullptr, nullptr, nullptr)) {
        std::fprintf(stderr, "bench_idup: no environment: %s\n", VeskGetErrorDesc());
        return 1;
    }
    idup_protect_options_desc* options = idup_se_alloc_protect_options();
    std::vector<unsigned char> data(1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    gss_buffer_desc in{data.size(), data.data()};

    const long iters = 20;
    const double ours = bench::seconds_per_call(
        [&] {
            // One PIN is queued per call, matching the one prompt each call raises.
            backend->push_pin(kPin);
            gss_buffer_desc out1{}, out2{};
            if (idup_se_singlebuffer_protect(env, options, nullptr, &in, 1, &minor, &out1, &out2)) {
                std::fprintf(stderr, "bench_idup: protect failed: %u %s\n", minor, VeskGetErrorDesc());
                // The lambda cannot return an error from main, so a failed call ends the run
                // before a figure is printed.
                std::abort();
            }
            g_sink = out1.length;
            (void)idup_release_buffer_content(&minor, &out1);
        },
        iters);
    const double theirs = bench::seconds_per_call(
        [&] {
            // The BIO is used up by reading, so each call makes a new one over the same data.
            BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
            // CMS_PARTIAL leaves the structure open, so that a signer with SHA-1 can be added
            // before CMS_final reads the data and signs. CMS_BINARY keeps the bytes free of text
            // conversion.
            CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, bio, CMS_BINARY | CMS_PARTIAL);
            if (!cms || !CMS_add1_signer(cms, cert, key, EVP_sha1(), CMS_BINARY) ||
                !CMS_final(cms, bio, nullptr, CMS_BINARY))
                std::abort();
            unsigned char* der = nullptr;
            g_sink = static_cast<std::uintptr_t>(i2d_CMS_ContentInfo(cms, &der));
            OPENSSL_free(der);
            CMS_ContentInfo_free(cms);
            BIO_free(bio);
        },
        iters);
    // Seconds per call are inverted into a rate: 5 ms becomes 200 op/s.
    bench::report("idup sign-protect 1 KiB (soft EID, RSA-2048, PIN checked per call)", 1.0 / ours, "op/s",
                  "openssl CMS_sign", 1.0 / theirs, false);

    (void)idup_se_release_protect_options(&minor, &options);
    (void)idup_abolish_env(env);
    logon_helper_set_backend(nullptr);
    // These are locals of main and would otherwise be released after VeskShutdown. They go in the
    // reverse of the order in which they were obtained.
    creds.reset();
    card.reset();
    reader.reset();
    server.reset();
    EVP_PKEY_free(key);
    X509_free(cert);
    EVP_PKEY_free(auth_key);
    X509_free(auth_cert);
    VeskShutdown();
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing after the figures are out.
    fs::remove_all(root, ec);
    return 0;
}
