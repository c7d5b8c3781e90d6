#pragma once
// What the card family driver tests share (test code only): a simulator
// reader holding a family model or a scripted card, the APDUs a model saw as
// hex, keys made once per test program, and the openssl checks of a public
// key and a raw signature.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardserver/card_device.h"
#include "core/runtime/base/errors.h"
#include "testing/cardsim/key_card_model.h"
#include "testing/cardsim/sim_reader.h"
#include "testing/command.h"

namespace vesk::cardsim {

inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
inline std::string to_hex(const Buffer& b) { return to_hex(b.data, static_cast<std::size_t>(b.size)); }

inline Buffer buffer(const Bytes& b) {
    Buffer out;
    (void)out.assign(b.data(), b.size());
    return out;
}
inline Buffer text_buffer(const std::string& s) {
    Buffer out;
    (void)out.assign(s.data(), s.size());
    return out;
}

// The commands a model saw since the last clear, as hex.
inline std::vector<std::string> commands(CardModel& card) {
    std::vector<std::string> out;
    for (const auto& e : card.log().entries()) out.push_back(to_hex(e.command));
    return out;
}

// A card that answers each APDU with the next scripted answer (6F00 when the
// script is used up).
class ScriptedCard final : public CardModel {
public:
    explicit ScriptedCard(Bytes atr) : atr_(std::move(atr)) {}
    Bytes atr() const override { return atr_; }
    void answer(const std::string& hex) { answers_.push_back(from_hex(hex)); }
    void answers(std::initializer_list<const char*> hexes) {
        for (const char* h : hexes) answer(h);
    }
    std::size_t left() const { return answers_.size(); }

protected:
    Bytes process(const Apdu&) override {
        if (answers_.empty()) return response(0x6F00);
        Bytes r = answers_.front();
        answers_.pop_front();
        return r;
    }
    void clear_security_state() override {}

private:
    Bytes atr_;
    std::deque<Bytes> answers_;
};

// Key files made once per program and size, so that tests need not wait for
// key generation each time: key 1 and key 2 of each size.
inline const ModelOptions& model_options(int bits) {
    static std::map<int, ModelOptions> made;
    static vesk::testing::TempDir folder;
    auto it = made.find(bits);
    if (it != made.end()) return it->second;
    ModelOptions o;
    o.bits = bits;
    for (int n : {1, 2}) {
        auto key = RsaKeySlot::generate(bits);
        const auto path = folder / ("key" + std::to_string(n) + "-" + std::to_string(bits) + ".pem");
        if (!key || !key->write_private_pem(path.string())) return made[bits] = o;
        (n == 1 ? o.key1 : o.key2) = path.string();
    }
    return made[bits] = o;
}

// A PC/SC-type simulator reader that leaves its card to detection.
inline sComMember<SimReaderDevice> sim_reader(std::shared_ptr<CardModel> card) {
    TestCardSetup setup;
    setup.own_card = false;
    auto r = sComMember<SimReaderDevice>::adopt(new SimReaderDevice("Sim Reader 0", kReaderPcsc, "pcsc", setup));
    (void)r->insert(std::move(card));
    return r;
}

// openssl's reading of a DER RSAPublicKey, as a PEM SubjectPublicKeyInfo.
inline std::string openssl_public_pem(const Buffer& der, const std::filesystem::path& folder) {
    const auto in = folder / "rsapub.der";
    {
        FILE* f = std::fopen(in.c_str(), "wb");
        if (!f) return {};
        std::fwrite(der.data, 1, static_cast<std::size_t>(der.size), f);
        std::fclose(f);
    }
    const auto pem = folder / "rsapub.pem";
    int status = -1;
    std::string out = vesk::testing::run_command("openssl rsa -RSAPublicKey_in -inform DER -in " +
                                                     vesk::testing::shell_quote(in.string()) + " -pubout -out " +
                                                     vesk::testing::shell_quote(pem.string()) + " 2>&1",
                                                 &status);
    if (status != 0) return "openssl failed: " + out;
    auto bytes = vesk::testing::read_file(pem);
    return std::string(bytes.begin(), bytes.end());
}

// openssl's own DER of a DER RSAPublicKey it read (empty when it refused it).
inline Bytes openssl_rsa_public_der(const Buffer& der, const std::filesystem::path& folder) {
    const auto in = folder / "rsapub-in.der", out = folder / "rsapub-out.der";
    {
        FILE* f = std::fopen(in.c_str(), "wb");
        if (!f) return {};
        std::fwrite(der.data, 1, static_cast<std::size_t>(der.size), f);
        std::fclose(f);
    }
    int status = -1;
    (void)vesk::testing::run_command("openssl rsa -RSAPublicKey_in -inform DER -in " +
                                         vesk::testing::shell_quote(in.string()) +
                                         " -RSAPublicKey_out -outform DER -out " +
                                         vesk::testing::shell_quote(out.string()) + " 2>&1",
                                     &status);
    return status == 0 ? vesk::testing::read_file(out) : Bytes{};
}

inline std::string model_public_pem(const RsaKeySlot& key, const std::filesystem::path& folder) {
    const auto path = folder / "model.pem";
    if (!key.write_public_pem(path.string())) return {};
    auto bytes = vesk::testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The raw public operation of a model key, for checking a raw signature.
inline Bytes public_raw(const RsaKeySlot& key, const Bytes& signature) {
    Bytes n, e;
    if (!key.public_numbers(n, e)) return {};
    const Bytes der = key.public_der();
    const unsigned char* p = der.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY_CTX* ctx = pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
    Bytes out(n.size());
    std::size_t len = out.size();
    Bytes sig(n.size() - std::min(n.size(), signature.size()), 0);
    sig.insert(sig.end(), signature.begin(), signature.end());
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    if (!ok) return {};
    out.resize(len);
    return out;
}

// A PKCS#1 v1.5 type 1 block of k bytes around a SHA-256 DigestInfo of `digest`.
inline Bytes type1_block(std::size_t k, const Bytes& digest) {
    Bytes info = from_hex("3031300D060960864801650304020105000420");
    info.insert(info.end(), digest.begin(), digest.end());
    Bytes block{0x00, 0x01};
    block.insert(block.end(), k - 3 - info.size(), 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), info.begin(), info.end());
    return block;
}

// A PKCS#1 v1.5 encryption of `message` to the model key (libcrypto).
inline Bytes encrypt_to(const RsaKeySlot& key, const Bytes& message) {
    const Bytes der = key.public_der();
    const unsigned char* p = der.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY_CTX* ctx = pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
    Bytes out(key.bytes());
    std::size_t len = out.size();
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, out.data(), &len, message.data(), message.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    if (!ok) return {};
    out.resize(len);
    return out;
}

} // namespace vesk::cardsim
