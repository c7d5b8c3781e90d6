#pragma once
// A terminal authentication set of the tests' own (test code only): a CA
// and a terminal P-256 key pair made by libcrypto, the terminal's 415-byte
// card-verifiable certificate signed by the CA, a key reference, an
// identifier and an authentication block; the root-only PEM file the agent
// reads them from (written and named as the machine's), and the trust an
// IP10 worker-card model is given.
//   7F21 { 7F4E { 5F29 00, 42 CAR, 7F49 { 06 id-TA-ECDSA-SHA-256, 86 04 x y },
//                 5F20 CHR (the key reference), 65 filler, 5F25, 5F24 },
//          5F37 r || s (the CA's signature over the 7F4E element) }
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/clearcrd/terminal_key.h"
#include "core/runtime/os/registry_config.h"
#include "testing/cardsim/worker_card_model.h"

namespace vesk::cardsim {

struct WorkerTerminal {
    Bytes ca_public, terminal_public; // x || y
    Bytes certificate;                // 415 bytes
    Bytes key_reference = {'V', 'E', 'S', 'K', 'T', 'E', 'S', 'T'};
    Bytes id = {0x54, 0x45, 0x52, 0x4D, 0x30, 0x30, 0x30, 0x31};
    Bytes auth_block;                 // 193 bytes
    std::string key_pem;              // the terminal's private key, SEC 1 PEM
    std::string public_pem;           // its public key, SubjectPublicKeyInfo PEM
};

namespace worker_terminal_detail {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bytes tagged(std::uint16_t tag, const Bytes& value) {
    Bytes out;
    if (tag > 0xFF) out.push_back(std::uint8_t(tag >> 8));
    out.push_back(std::uint8_t(tag));
    const std::size_t n = value.size();
    if (n < 0x80) out.push_back(std::uint8_t(n));
    else if (n < 0x100) out.insert(out.end(), {0x81, std::uint8_t(n)});
    else out.insert(out.end(), {0x82, std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes public_xy(EVP_PKEY* k) {
    Bytes point(65);
    std::size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) != 1 || n != 65 ||
        point[0] != 0x04)
        return {};
    return Bytes(point.begin() + 1, point.end());
}

inline std::string bio_text(BIO* b) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string s(p, std::size_t(n > 0 ? n : 0));
    BIO_free(b);
    return s;
}

// ECDSA-SHA256 of `message` as r || s; empty on failure.
inline Bytes sign_rs(EVP_PKEY* k, const Bytes& message) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    Bytes der(128);
    std::size_t n = der.size();
    const bool ok = c && EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, k) == 1 &&
                    EVP_DigestSign(c, der.data(), &n, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(c);
    if (!ok) return {};
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(n));
    if (!sig) return {};
    Bytes rs(64);
    const bool put = BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32) == 32 &&
                     BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return put ? rs : Bytes{};
}

inline std::string base64_block(const char* label, const Bytes& b) {
    std::string text(4 * ((b.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), b.data(), int(b.size()));
    text.resize(std::size_t(n > 0 ? n : 0));
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

} // namespace worker_terminal_detail

// "" with the set made, else what failed.
inline std::string make_worker_terminal(WorkerTerminal& t) {
    using namespace worker_terminal_detail;
    Pkey ca(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Pkey terminal(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!ca || !terminal) return "no P-256 key pairs";
    t.ca_public = public_xy(ca.get());
    t.terminal_public = public_xy(terminal.get());
    if (t.ca_public.empty() || t.terminal_public.empty()) return "no public points";
    t.auth_block.resize(193);
    for (std::size_t i = 0; i < t.auth_block.size(); ++i) t.auth_block[i] = std::uint8_t(0xA5 ^ i);

    const Bytes ta_ecdsa_sha256 = {0x04, 0x00, 0x7F, 0x00, 0x07, 0x02, 0x02, 0x02, 0x02, 0x03};
    const Bytes key = tagged(0x7F49, joined({tagged(0x06, ta_ecdsa_sha256),
                                             tagged(0x86, joined({{0x04}, t.terminal_public}))}));
    const Bytes head = joined({tagged(0x5F29, {0x00}), tagged(0x42, {'V', 'E', 'S', 'K', 'C', 'A', '0', '1'}), key,
                               tagged(0x5F20, t.key_reference)});
    const Bytes tail = joined({tagged(0x5F25, {0x02, 0x06, 0x01, 0x02, 0x02, 0x08}),
                               tagged(0x5F24, {0x03, 0x06, 0x01, 0x02, 0x02, 0x08})});
    // The filler takes what the 415 bytes leave: 7F21 82 xx xx, 7F4E 82 xx
    // xx, 5F37 40 and the signature around the body.
    const std::size_t body = 415 - 5 - 5 - 67;
    const std::size_t filler_value = body - head.size() - tail.size() - 3; // 65 81 xx
    const Bytes filler = tagged(0x65, Bytes(filler_value, 0x5A));
    const Bytes inner = tagged(0x7F4E, joined({head, filler, tail}));
    const Bytes signature = sign_rs(ca.get(), inner);
    if (signature.empty()) return "the CA could not sign";
    t.certificate = tagged(0x7F21, joined({inner, tagged(0x5F37, signature)}));
    if (t.certificate.size() != 415) return "the certificate is " + std::to_string(t.certificate.size()) + " bytes";

    OSSL_ENCODER_CTX* e =
        OSSL_ENCODER_CTX_new_for_pkey(terminal.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    BIO* b = BIO_new(BIO_s_mem());
    const bool encoded = e && b && OSSL_ENCODER_to_bio(e, b) == 1;
    OSSL_ENCODER_CTX_free(e);
    if (!encoded) {
        BIO_free(b);
        return "the terminal key could not be written";
    }
    t.key_pem = bio_text(b);
    if (t.key_pem.find("-----BEGIN EC PRIVATE KEY-----") == std::string::npos) return "not SEC 1: " + t.key_pem;
    b = BIO_new(BIO_s_mem());
    if (!b || PEM_write_bio_PUBKEY(b, terminal.get()) != 1) {
        BIO_free(b);
        return "the public key could not be written";
    }
    t.public_pem = bio_text(b);
    return "";
}

// The text of the agent's terminal key file.
inline std::string worker_terminal_file(const WorkerTerminal& t) {
    using worker_terminal_detail::base64_block;
    return t.key_pem + base64_block("CARD VERIFIABLE CERTIFICATE", t.certificate) +
           base64_block("TERMINAL KEY REFERENCE", t.key_reference) + base64_block("TERMINAL ID", t.id) +
           base64_block("TERMINAL AUTH BLOCK", t.auth_block);
}

// The set written to `file` (0600) and named by the machine's value, as an
// administrator configures it: "" when done, else what failed.
inline std::string install_worker_terminal(const std::filesystem::path& file, const WorkerTerminal& t) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << worker_terminal_file(t);
        if (!out.flush()) return "cannot write " + file.string();
    }
    if (::chmod(file.c_str(), 0600) != 0) return "cannot chmod " + file.string();
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return "cannot open the machine's configuration";
    vyx::CfgKeyPtr key(raw);
    const std::string path = file.string();
    if (vyx::CfgSetValue(raw, clearcrd::kTerminalAuthKeyValue, vyx::CfgTypeString, 0, 0, path.c_str(),
                         std::uint32_t(path.size() + 1)) != vyx::CfgOk)
        return std::string("cannot set ") + clearcrd::kTerminalAuthKeyValue;
    return "";
}

inline void trust_worker_terminal(WorkerCardModel& card, const WorkerTerminal& t) {
    card.set_terminal_trust(t.ca_public, t.auth_block);
}

} // namespace vesk::cardsim
