// RSA-2048 through the plug-in's objects, reached through the registry as
// every user reaches them (a key's sign / verify, update, final), beside
// OpenSSL's EVP_DigestSign / EVP_DigestVerify on the same key and message:
// PKCS#1 v1.5 and PSS (SHA-256, salt 32) signatures and verifications per
// second, and the time of an RSA-2048 key generation; the two sides in turns
// of short repetitions. Where the work differs: ours reaches the key's
// objects through the registry and makes a sign object per call, as
// OpenSSL makes an EVP_MD_CTX per call.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "alg_rsa: %s failed\n", what);
        std::exit(1);
    }
}

class View {
public:
    explicit View(const Bytes& v) {
        b_.size = v.size();
        b_.data = v.empty() ? nullptr : const_cast<std::uint8_t*>(v.data());
    }
    ~View() { (void)b_.release(); }
    operator const vesk::Buffer&() const { return b_; }

private:
    vesk::Buffer b_;
};

// RSASSA-PSS-params: SHA-256, MGF1 with SHA-256, salt 32.
const Bytes kPss32 = {0x30, 0x34, 0xA0, 0x0F, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                      0x02, 0x01, 0x05, 0x00, 0xA1, 0x1C, 0x30, 0x1A, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                      0x0D, 0x01, 0x01, 0x08, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                      0x02, 0x01, 0x05, 0x00, 0xA2, 0x03, 0x02, 0x01, 0x20};
const Bytes kNull = {0x05, 0x00};

Bytes ours_sign(vesk::IAlgPrivateKey& key, const vesk::ObjectIdentifierConst& id, const Bytes& params,
                const Bytes& msg) {
    vesk::Ref<vesk::IAlgSign> s;
    Bytes ids(id.data, id.data + id.size);
    check(key.sign(View(ids), View(params), s.put()) == 0, "sign object");
    check(s->update(View(msg)) == 0, "update");
    vesk::Buffer sig;
    check(s->final_sign(vesk::Buffer{}, sig) == 0, "final_sign");
    return Bytes(sig.begin(), sig.end());
}

bool ours_verify(vesk::IAlgPublicKey& key, const vesk::ObjectIdentifierConst& id, const Bytes& params,
                 const Bytes& msg, const Bytes& sig) {
    vesk::Ref<vesk::IAlgSign> s;
    Bytes ids(id.data, id.data + id.size);
    if (key.verify(View(ids), View(params), s.put())) return false;
    if (s->update(View(msg))) return false;
    vesk::Buffer unused;
    return s->final_verify(View(sig), unused) == 0;
}

void setup(EVP_PKEY_CTX* pctx, bool pss) {
    if (!pss) {
        check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, "padding");
        return;
    }
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1,
          "PSS set-up");
}

Bytes openssl_sign(EVP_PKEY* key, bool pss, const Bytes& msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    check(EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1, "OpenSSL sign init");
    setup(pctx, pss);
    Bytes sig(512);
    std::size_t n = sig.size();
    check(EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size()) == 1, "OpenSSL sign");
    sig.resize(n);
    EVP_MD_CTX_free(ctx);
    return sig;
}

bool openssl_verify(EVP_PKEY* key, bool pss, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    check(EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1, "OpenSSL verify init");
    setup(pctx, pss);
    bool ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

} // namespace

int main() {
    if (!vesk::bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    vesk::Ref<vesk::IAlgAsymmetric> alg;
    check(vesk::alg_from_name("pkcs-1-rsaEncryption", vesk::AlgType::asymmetric, alg) == 0, "RSA algorithm");
    vesk::Ref<vesk::IAlgRandom> random;
    check(vesk::alg_from_name("random", vesk::AlgType::random, random) == 0, "random algorithm");
    check(alg->set_keysize(2048) == 0, "key size");

    // The same key on both sides: ours generated, handed to OpenSSL as DER.
    vesk::Ref<vesk::IAlgPublicKey> pub;
    vesk::Ref<vesk::IAlgPrivateKey> priv;
    check(alg->generate_key_pair(random.get(), pub.put(), priv.put()) == 0, "key generation");
    vesk::Buffer der;
    check(priv->get_data(der) == 0, "export");
    const unsigned char* p = der.data;
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size));
    check(key != nullptr, "OpenSSL import");

    const Bytes msg(1024, 0x5A);
    struct Scheme {
        const char* name;
        const vesk::ObjectIdentifierConst* id;
        const Bytes* params;
        bool pss;
    } schemes[] = {{"pkcs1v15-sha256", &oidSha256Rsa, &kNull, false}, {"pss-sha256-salt32", &oidRsaPSS, &kPss32, true}};
    for (const Scheme& s : schemes) {
        Bytes ours = ours_sign(*priv, *s.id, *s.params, msg);
        Bytes theirs = openssl_sign(key, s.pss, msg);
        check(openssl_verify(key, s.pss, msg, ours) && ours_verify(*pub, *s.id, *s.params, msg, theirs),
              "cross verification");
        auto [ours_s, theirs_s] = vesk::bench::seconds_per_call_paired(
            [&] { (void)ours_sign(*priv, *s.id, *s.params, msg); }, [&] { (void)openssl_sign(key, s.pss, msg); }, 4,
            101);
        vesk::bench::report(std::string("rsa2048 ") + s.name + " sign", 1 / ours_s, "op/s", "openssl", 1 / theirs_s,
                            false);
        std::tie(ours_s, theirs_s) = vesk::bench::seconds_per_call_paired(
            [&] { check(ours_verify(*pub, *s.id, *s.params, msg, theirs), "verify"); },
            [&] { check(openssl_verify(key, s.pss, msg, ours), "verify"); }, 20, 101);
        vesk::bench::report(std::string("rsa2048 ") + s.name + " verify", 1 / ours_s, "op/s", "openssl",
                            1 / theirs_s, false);
    }

    // Key generation: the time varies a lot from key to key, so the median
    // of more runs than the other figures.
    auto [ours_gen, theirs_gen] = vesk::bench::seconds_per_call_paired(
        [&] {
            vesk::Ref<vesk::IAlgPublicKey> a;
            vesk::Ref<vesk::IAlgPrivateKey> b;
            check(alg->generate_key_pair(random.get(), a.put(), b.put()) == 0, "key generation");
        },
        [&] { EVP_PKEY_free(EVP_RSA_gen(2048)); }, 1, 15);
    vesk::bench::report("rsa2048 keygen", ours_gen * 1e3, "ms", "openssl", theirs_gen * 1e3, true);
    EVP_PKEY_free(key);
    return 0;
}
