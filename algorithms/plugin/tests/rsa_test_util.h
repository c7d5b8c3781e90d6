/*
 * Carries keys, messages and signatures between the tested interfaces and OpenSSL as plain byte
 * vectors. A vector is lent to an interface call through a borrowing view, and results are copied
 * back out of the returned buffer. OpenSSL keys are owned by a move-only holder that keeps their
 * DER forms beside the handle. Helpers that return a value record failures with EXPECT and go on,
 * so callers must still check for empty references.
 */
#pragma once
// What the RSA key and signature tests share: borrowed buffers, keys made by
// OpenSSL in their DER forms, the plug-in's RSA objects, and running the
// openssl command line on files in the test's own folder.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/command.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk::testing {

using Bytes = std::vector<std::uint8_t>;

// A borrowed view of bytes in the interface's buffer type.
class View {
public:
    View(const std::uint8_t* p, std::size_t n) {
        // An empty view gets a null pointer, so size and data agree. The const_cast only satisfies
        // the buffer type; callees must not write through it.
        b_.size = n;
        b_.data = n ? const_cast<std::uint8_t*>(p) : nullptr;
    }
    // The vector must outlive the view and not be resized meanwhile, as only its pointer is kept.
    explicit View(const Bytes& v) : View(v.data(), v.size()) {}
    // Detaches the borrowed bytes first, so that the buffer's own destructor does not free memory
    // it never owned.
    ~View() { (void)b_.release(); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    operator const Buffer&() const { return b_; }
    const Buffer& get() const { return b_; }

private:
    Buffer b_;
};

inline Bytes bytes_of(const Buffer& b) { return Bytes(b.begin(), b.end()); }

// An OpenSSL RSA key and its PKCS#1 DER forms.
struct OsslKey {
    EVP_PKEY* pkey = nullptr;
    Bytes private_der;  // RSAPrivateKey
    Bytes public_der;   // RSAPublicKey

    OsslKey() = default;
    // Takes ownership of the handle. Given a null pointer, each i2d call allocates the encoding
    // itself, which is copied and then freed; a failed export leaves its vector empty.
    explicit OsslKey(EVP_PKEY* k) : pkey(k) {
        unsigned char* p = nullptr;
        int n = i2d_PrivateKey(pkey, &p);
        if (n > 0) private_der.assign(p, p + n);
        OPENSSL_free(p);
        // Must be null again, or the next i2d call would write into the block just freed.
        p = nullptr;
        n = i2d_PublicKey(pkey, &p);
        if (n > 0) public_der.assign(p, p + n);
        OPENSSL_free(p);
    }
    // The source is left with a null handle, which EVP_PKEY_free ignores, so the key is freed
    // once.
    OsslKey(OsslKey&& o) noexcept
        : pkey(std::exchange(o.pkey, nullptr)), private_der(std::move(o.private_der)),
          public_der(std::move(o.public_der)) {}
    OsslKey(const OsslKey&) = delete;
    ~OsslKey() { EVP_PKEY_free(pkey); }

    static OsslKey generate(unsigned bits) { return OsslKey(EVP_RSA_gen(bits)); }
    static OsslKey from_private_der(const Bytes& der) {
        // d2i advances the pointer it is given, so it works on a local copy.
        const unsigned char* p = der.data();
        return OsslKey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    }
    static OsslKey from_public_der(const Bytes& der) {
        const unsigned char* p = der.data();
        // Starts from an empty holder because the other constructor would also try to export a
        // private half. private_der stays empty, and public_der is the input itself rather than a
        // re-encoding.
        OsslKey k;
        k.pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
        k.public_der = der;
        return k;
    }
};

// One 2048-bit OpenSSL key per test process (generation takes a while).
inline const OsslKey& shared_key_2048() {
    // Built on first use and then shared by reference, so tests must not change it.
    static const OsslKey key = OsslKey::generate(2048);
    return key;
}

inline Ref<IAlgAsymmetric> rsa_algorithm(const char* name = "pkcs-1-rsaEncryption") {
    Ref<IAlgAsymmetric> a;
    EXPECT_EQ(alg_from_name(name, AlgType::asymmetric, a), 0u);
    return a;
}

inline Ref<IAlgPrivateKey> load_private(IAlgAsymmetric& alg, const Bytes& der) {
    Ref<IAlgPrivateKey> k;
    View v(der);
    // A refused key is reported with the library's error text, and an empty reference is returned.
    EXPECT_EQ(alg.load_private_key(v, k.put()), 0u) << VeskGetErrorDesc();
    return k;
}

inline Ref<IAlgPublicKey> load_public(IAlgAsymmetric& alg, const Bytes& der) {
    Ref<IAlgPublicKey> k;
    View v(der);
    EXPECT_EQ(alg.load_public_key(v, k.put()), 0u) << VeskGetErrorDesc();
    return k;
}

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    // Xorshift generator: the same seed gives the same bytes, so failures can be repeated. Seed 0
    // starts at x = 1; without the + 1 it would start at 0 and yield nothing but zeros.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
    // The stream closes on return, so the data is on file before an openssl command reads it.
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

using vesk::testing::read_file;

// Runs an openssl command line; its exit status (stdout and stderr go to
// the file `log`).
inline int openssl_cli(const std::string& args, const std::filesystem::path& log) {
    // Standard error is redirected after standard output so that both land in the log. Paths are
    // wrapped in single quotes and so must not contain one.
    std::string cmd = "openssl " + args + " > '" + log.string() + "' 2>&1";
    // This is the raw status from system; callers rely only on 0 meaning success.
    return std::system(cmd.c_str());
}

inline std::string text_of(const std::filesystem::path& p) {
    Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

// Signature by OpenSSL's EVP_DigestSign: PKCS#1 v1.5 (salt < -2 ignored), or
// PSS when pss is set, with the salt length and MGF1 hash given.
struct OsslSigning {
    const EVP_MD* md;
    bool pss = false;
    // Read only when pss is set, as is the MGF1 hash below.
    int salt = 20;
    const EVP_MD* mgf = nullptr;  // null: md
};

inline bool ossl_setup(EVP_PKEY_CTX* pctx, const OsslSigning& how) {
    if (!how.pss) return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    // The padding mode has to come first, because OpenSSL accepts a PSS salt length only once PSS
    // padding is selected.
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, how.salt) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, how.mgf ? how.mgf : how.md) == 1;
}

inline Bytes ossl_sign(EVP_PKEY* key, const OsslSigning& how, const Bytes& m) {
    // The pctx filled in by the init call belongs to this context, so freeing the context is
    // enough.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    Bytes sig;
    std::size_t n = 0;
    if (EVP_DigestSignInit(ctx, &pctx, how.md, nullptr, key) == 1 && ossl_setup(pctx, how) &&
        EVP_DigestSign(ctx, nullptr, &n, m.data(), m.size()) == 1) {
        // The first call gave only an upper bound for the length; the second one writes the
        // signature and sets n to its real size. A failure clears the vector, which the check
        // below reports.
        sig.resize(n);
        if (EVP_DigestSign(ctx, sig.data(), &n, m.data(), m.size()) == 1) sig.resize(n);
        else sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    EXPECT_FALSE(sig.empty()) << "OpenSSL could not sign";
    return sig;
}

inline bool ossl_verify(EVP_PKEY* key, const OsslSigning& how, const Bytes& m, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // A failed setup also gives false, so false alone does not prove that the signature was wrong.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, how.md, nullptr, key) == 1 && ossl_setup(pctx, how) &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), m.data(), m.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A signature object from a key's sign, fed with m and finished.
inline std::uint32_t sign_with(IAlgPrivateKey& key, const ObjectIdentifierConst& alg, const Bytes& params,
                               const Bytes& m, Bytes& sig) {
    Ref<IAlgSign> s;
    View id(alg.data, alg.size), p(params);
    // Creating, feeding and finishing must happen in this order. The first non-zero code is
    // returned at once, and sig is written only when all steps succeed.
    if (std::uint32_t rc = key.sign(id, p, s.put())) return rc;
    if (std::uint32_t rc = s->update(View(m))) return rc;
    Buffer out;
    if (std::uint32_t rc = s->final_sign(Buffer{}, out)) return rc;
    sig = bytes_of(out);
    return 0;
}

inline std::uint32_t verify_with(IAlgPublicKey& key, const ObjectIdentifierConst& alg, const Bytes& params,
                                 const Bytes& m, const Bytes& sig) {
    Ref<IAlgSign> s;
    View id(alg.data, alg.size), p(params);
    if (std::uint32_t rc = key.verify(id, p, s.put())) return rc;
    if (std::uint32_t rc = s->update(View(m))) return rc;
    Buffer unused;
    // The verdict is the return code itself, 0 for an accepted signature; the output buffer is
    // only there because the call needs one.
    return s->final_verify(View(sig), unused);
}

} // namespace vesk::testing
