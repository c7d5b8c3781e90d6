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

#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk::testing {

using Bytes = std::vector<std::uint8_t>;

// A borrowed view of bytes in the interface's buffer type.
class View {
public:
    View(const std::uint8_t* p, std::size_t n) {
        b_.size = n;
        b_.data = n ? const_cast<std::uint8_t*>(p) : nullptr;
    }
    explicit View(const Bytes& v) : View(v.data(), v.size()) {}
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
    explicit OsslKey(EVP_PKEY* k) : pkey(k) {
        unsigned char* p = nullptr;
        int n = i2d_PrivateKey(pkey, &p);
        if (n > 0) private_der.assign(p, p + n);
        OPENSSL_free(p);
        p = nullptr;
        n = i2d_PublicKey(pkey, &p);
        if (n > 0) public_der.assign(p, p + n);
        OPENSSL_free(p);
    }
    OsslKey(OsslKey&& o) noexcept
        : pkey(std::exchange(o.pkey, nullptr)), private_der(std::move(o.private_der)),
          public_der(std::move(o.public_der)) {}
    OsslKey(const OsslKey&) = delete;
    ~OsslKey() { EVP_PKEY_free(pkey); }

    static OsslKey generate(unsigned bits) { return OsslKey(EVP_RSA_gen(bits)); }
    static OsslKey from_private_der(const Bytes& der) {
        const unsigned char* p = der.data();
        return OsslKey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    }
    static OsslKey from_public_der(const Bytes& der) {
        const unsigned char* p = der.data();
        OsslKey k;
        k.pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
        k.public_der = der;
        return k;
    }
};

// One 2048-bit OpenSSL key per test process (generation takes a while).
inline const OsslKey& shared_key_2048() {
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
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Runs an openssl command line; its exit status (stdout and stderr go to
// the file `log`).
inline int openssl_cli(const std::string& args, const std::filesystem::path& log) {
    std::string cmd = "openssl " + args + " > '" + log.string() + "' 2>&1";
    return std::system(cmd.c_str());
}

inline std::string text_of(const std::filesystem::path& p) {
    Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

} // namespace vesk::testing
