// RSA private and public operations, key generation and 2048-bit modular
// exponentiation, ours beside OpenSSL's libcrypto on the same keys and
// inputs.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/prime.h"
#include "algorithms/crypto/rsa.h"
#include "bench/bench_util.h"

using namespace vesk::crypto;

namespace {

// Times our RSA code and libcrypto on equal terms by giving both sides the same numbers. bench_rsa
// generates a key with our code, rebuilds it as an EVP_PKEY through openssl_key and compares one
// private result before timing; bench_modexp also compares one result first. bench_keygen has
// nothing to share, since each side draws its own random primes. Numbers cross to OpenSSL through
// to_ossl as big-endian bytes, and the caller must free the BIGNUM it gets. A failed check ends
// the process with status 1, while a failure of our code inside a timed call aborts.
BIGNUM* to_ossl(const BigNum* a) {
    std::vector<std::uint8_t> b = bn_to_vector(a);
    return BN_bin2bn(b.data(), int(b.size()), nullptr);
}

// Returns a key pair with the same eight numbers as k, which the caller frees with EVP_PKEY_free.
// A key that OpenSSL does not accept ends the program, since nothing could be compared.
EVP_PKEY* openssl_key(const RsaPrivateKey& k) {
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    // The builder holds only pointers to the pushed BIGNUMs until OSSL_PARAM_BLD_to_param copies
    // their values, so they are kept here and freed at the end.
    std::vector<BIGNUM*> keep;
    auto push = [&](const char* name, const BnPtr& v) {
        keep.push_back(to_ossl(v.get()));
        OSSL_PARAM_BLD_push_BN(b, name, keep.back());
    };
    push(OSSL_PKEY_PARAM_RSA_N, k.modulus);
    push(OSSL_PKEY_PARAM_RSA_E, k.public_exponent);
    push(OSSL_PKEY_PARAM_RSA_D, k.private_exponent);
    // With both primes, both reduced exponents and the coefficient given, libcrypto can use the
    // Chinese remainder theorem instead of one full-length exponentiation with d.
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.prime1);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.prime2);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.exponent1);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.exponent2);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.coefficient);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1) {
        std::fprintf(stderr, "OpenSSL refused the key\n");
        std::exit(1);
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    for (BIGNUM* x : keep) BN_free(x);
    return pkey;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

void bench_rsa(int bits, long iters_priv, long iters_pub) {
    RsaPrivateKey key;
    check(rsa_generate_key(bits, system_random_source(), key) == 0, "key generation");
    RsaPublicKey pub;
    // The && keeps rsa_prepare from running on a key that rsa_public_of did not fill.
    check(rsa_public_of(pub, key) == 0 && rsa_prepare(pub) == 0, "public key");
    EVP_PKEY* pkey = openssl_key(key);
    // Length of the modulus in octets: 256 for 2048 bits, 384 for 3072.
    const std::size_t k = bn_byte_length(key.modulus.get());

    // One input below n, k octets.
    std::vector<std::uint8_t> in(k);
    for (std::size_t i = 0; i < k; ++i) in[i] = std::uint8_t(i * 131 + 7);
    // A 2048-bit modulus has its top bit set, so its first octet is at least 0x80 and a leading
    // 0x01 keeps the input below it. RSA without padding refuses a number that is not below n.
    in[0] = 0x01;

    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pkey, nullptr);
    // Without padding, decrypt is the bare private exponentiation and encrypt the bare public one,
    // so no padding work enters the comparison.
    check(EVP_PKEY_decrypt_init(dctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(dctx, RSA_NO_PADDING) == 1, "init");
    check(EVP_PKEY_encrypt_init(ectx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_NO_PADDING) == 1, "init");
    std::vector<std::uint8_t> out(k);

    // Same answers before timing.
    vesk::SecureBuffer ours_priv;
    std::vector<std::uint8_t> ours_pub;
    check(rsa_private_op(key, in, system_random_source(), ours_priv) == 0, "private op");
    check(rsa_public_op(pub, in, ours_pub) == 0, "public op");
    std::size_t len = k;
    check(EVP_PKEY_decrypt(dctx, out.data(), &len, in.data(), k) == 1, "OpenSSL private op");
    // OpenSSL returns all k octets here, leading zeros included, while ours_priv is compared
    // without them. A result 00 5A 11 is thus compared from 5A on; the bound on len ends the loop
    // for a result of zeros only.
    std::size_t skip = 0;
    while (skip < len && out[skip] == 0) ++skip;
    check(std::vector<std::uint8_t>(out.begin() + long(skip), out.begin() + long(len)) ==
              std::vector<std::uint8_t>(ours_priv.begin(), ours_priv.end()),
          "private results agree");

    std::string name = "rsa" + std::to_string(bits);
    auto [ours, theirs] = vesk::bench::seconds_per_call_paired(
        [&] {
            // A new output for each call, so our time includes making and destroying it; the
            // OpenSSL side writes into the shared out.
            vesk::SecureBuffer o;
            if (rsa_private_op(key, in, system_random_source(), o) != 0) std::abort();
        },
        [&] {
            // Set again for each call, because EVP_PKEY_decrypt reads it as the room in out and
            // overwrites it with the length written.
            std::size_t l = k;
            if (EVP_PKEY_decrypt(dctx, out.data(), &l, in.data(), k) != 1) std::abort();
        },
        iters_priv);
    // Seconds per call become a rate: 0.0005 s is reported as 2000 op/s. The last argument is
    // false for the rates in this program and true for the times.
    vesk::bench::report(name + "_private_ops", 1.0 / ours, "op/s", "openssl", 1.0 / theirs, false);

    // Overwrites the private figures, so they must have been reported by now.
    std::tie(ours, theirs) = vesk::bench::seconds_per_call_paired(
        [&] {
            std::vector<std::uint8_t> o;
            if (rsa_public_op(pub, in, o) != 0) std::abort();
        },
        [&] {
            std::size_t l = k;
            if (EVP_PKEY_encrypt(ectx, out.data(), &l, in.data(), k) != 1) std::abort();
        },
        iters_pub);
    vesk::bench::report(name + "_public_ops_e65537", 1.0 / ours, "op/s", "openssl", 1.0 / theirs, false);

    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_CTX_free(ectx);
    EVP_PKEY_free(pkey);
}

// Key generation time varies much from key to key (the distance to the next
// prime): the median of several.
void bench_keygen(int bits, int reps) {
    double ours = vesk::bench::seconds_per_call(
        [&] {
            // Declared inside the call, so destroying the key is timed as well, as EVP_PKEY_free
            // is on the other side.
            RsaPrivateKey key;
            if (rsa_generate_key(bits, system_random_source(), key) != 0) std::abort();
        },
        1, reps);
    double theirs = vesk::bench::seconds_per_call([&] { EVP_PKEY_free(EVP_RSA_gen(unsigned(bits))); }, 1, reps);
    vesk::bench::report("rsa" + std::to_string(bits) + "_keygen", ours * 1e3, "ms", "openssl", theirs * 1e3, true);
}

// Where the work differs: ours is the constant-time fixed window for every
// odd modulus (bn_modexp may get secret exponents); BN_mod_exp takes the
// faster variable-time sliding window for an exponent it is not told is
// secret, so the second line sets ours beside its constant-time form.
void bench_modexp(int bits, long iters) {
    // An odd modulus, a base below it and a full-length exponent.
    BnPtr m = bn_make(), a = bn_make(), p = bn_make();
    // A base of at most bits - 1 bits, 2047 for 2048, is below a modulus of full length.
    check(bn_random(m.get(), bits, 0, 1, system_random_source()) &&
              bn_random(a.get(), bits - 1, 0, 0, system_random_source()) &&
              bn_random(p.get(), bits, 0, 0, system_random_source()),
          "operands");
    // The context and the result are reused by all calls, so setting them up is not timed; octx
    // and orr do the same for OpenSSL.
    auto ctx = bn_context_new();
    BnPtr r = bn_make();
    BIGNUM *om = to_ossl(m.get()), *oa = to_ossl(a.get()), *op = to_ossl(p.get()), *orr = BN_new();
    BN_CTX* octx = BN_CTX_new();
    check(bn_modexp(r.get(), a.get(), p.get(), m.get(), ctx.get()), "modexp");
    BN_mod_exp(orr, oa, op, om, octx);
    BIGNUM* mine = to_ossl(r.get());
    check(BN_cmp(mine, orr) == 0, "modexp results agree");
    BN_free(mine);
    auto ours_call = [&] {
        if (!bn_modexp(r.get(), a.get(), p.get(), m.get(), ctx.get())) std::abort();
    };
    auto [ours, theirs] =
        vesk::bench::seconds_per_call_paired(ours_call, [&] { BN_mod_exp(orr, oa, op, om, octx); }, iters, 41);
    std::string name = "modexp" + std::to_string(bits);
    vesk::bench::report(name, ours * 1e6, "us/op", "openssl", theirs * 1e6, true);
    // ours_call is measured again here, so that it takes turns with the constant-time form too.
    // The null last argument makes OpenSSL set up its Montgomery context within each call.
    auto [ours_ct, theirs_ct] = vesk::bench::seconds_per_call_paired(
        ours_call, [&] { BN_mod_exp_mont_consttime(orr, oa, op, om, octx, nullptr); }, iters, 41);
    vesk::bench::report(name + "_vs_consttime", ours_ct * 1e6, "us/op", "openssl_consttime", theirs_ct * 1e6, true);
    BN_free(om);
    BN_free(oa);
    BN_free(op);
    BN_free(orr);
    BN_CTX_free(octx);
}

}  // namespace

int main() {
    // Short repetitions, many of them, in turns (see seconds_per_call_paired).
    bench_rsa(2048, 10, 200);
    bench_rsa(3072, 4, 100);
    bench_keygen(2048, 15);
    bench_keygen(3072, 9);
    bench_modexp(2048, 2);
    return 0;
}
