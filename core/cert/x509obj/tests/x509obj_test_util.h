/*
 * Lets a test set the library and openssl against each other over the same DER, with files in one
 * scratch folder as the meeting point. The openssl calls leave files there by leaf name, file
 * reads them back as bytes, and the loaders turn those into library objects; write goes the other
 * way, so that openssl can judge what the library encoded. A file must therefore be made before it
 * is loaded. Most helpers that return a value record a failure and still return, possibly with a
 * null reference, so callers check the result before using it.
 */
#pragma once
// What the signed-object tests share: byte helpers, a scratch folder with the
// openssl CLI run in it, and the loading of openssl-made keys and
// certificates through the library.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/cert/x509obj/certificate.h"
#include "core/cert/x509obj/crl.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/scom/rpc.h"
#include "testing/command.h"

namespace vesk::x509obj_test {

using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

using Bytes = std::vector<std::uint8_t>;

inline Buffer buf(const Bytes& b) {
    Buffer out;
    EXPECT_EQ(out.assign(b.data(), b.size()), 0u);
    return out;
}

// A vector lets gtest compare contents and print them when they differ.
inline Bytes bytes(const Buffer& b) { return Bytes(b.data, b.data + b.size); }

// A DER element: tag, definite length, contents.
inline Bytes tlv(std::uint8_t tag, const Bytes& contents) {
    Bytes out = {tag};
    // The length takes the shortest DER form: 5 is written 05, 200 is 81 C8, and 700 is 82 02 BC.
    // Contents must stay below 65536 bytes, since two length octets are the most written here.
    const std::size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// Takes the first part by value, so the caller's copy is unchanged and calls can be nested to join
// more than two parts.
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The key and signature kinds of the openssl-made test certificates.
struct CertKind {
    const char* prefix;
    // Pasted into the command line after -newkey, so it may carry further options, as the EC kind
    // does.
    const char* newkey;
    const char* sigopts;
};
inline constexpr CertKind kCertKinds[] = {
    {"rsa", "rsa:2048", ""},
    {"pss", "rsa:2048", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256"},
    {"p256", "ec -pkeyopt ec_paramgen_curve:P-256", ""},
};

// The free function is a template argument, so the deleter has no state and needs none passed in
// when a pointer is wrapped.
template <class T, void (*F)(T*)>
struct OpenSslFree {
    void operator()(T* p) const { F(p); }
};
using OpenSslCert = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using OpenSslKey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;

// The bytes 01 AB give "01:AB", or "01AB" with a null separator. The default matches the way
// openssl prints fingerprints.
inline std::string hex(const Buffer& b, const char* sep = ":") {
    std::string s;
    char two[3];
    for (std::uint64_t i = 0; i < b.size; ++i) {
        if (i && sep) s += sep;
        std::snprintf(two, sizeof two, "%02X", b.data[i]);
        s += two;
    }
    return s;
}

// A marshal stream of the library, seen only through its interface.
inline Ref<ISComMarshalStream> local_stream() {
    if (sComInitialize()) return {};
    sComStream* raw = nullptr;
    if (sComCreateLocalMarshalStream(&raw)) return {};
    ISComMarshalStream* s = nullptr;
    (void)reinterpret_cast<IBase*>(raw)->query_interface(ISComMarshalStream::iid, reinterpret_cast<void**>(&s));
    // Drops the reference from the creation; the one obtained by the query keeps the stream alive
    // and passes to the returned Ref.
    reinterpret_cast<IBase*>(raw)->release();
    return Ref<ISComMarshalStream>::adopt(s);
}

// gtest makes a new fixture for each test, so every test has its own folder and fixed file names
// cannot clash between tests.
class CertTest : public testing::PluginTest {
protected:
    // openssl with its arguments, run in the test's folder; true on success.
    bool openssl(const std::string& args, std::string* output = nullptr) {
        int status = 0;
        // Only the folder is quoted. The arguments reach the shell as written, so one string can
        // hold many options. Error output is merged in because openssl prints some results there.
        std::string out = run_command("cd " + shell_quote(dir_.path().string()) + " && openssl " + args + " 2>&1",
                                      &status);
        // Stored before the status is looked at, so the caller has the text of a failed run too.
        if (output) *output = out;
        if (status != 0) ADD_FAILURE() << "openssl " << args << ":\n" << out;
        return status == 0;
    }
    Bytes file(const std::string& leaf) { return read_file(dir_ / leaf); }
    void write(const std::string& leaf, const Buffer& b) {
        FILE* f = std::fopen((dir_ / leaf).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(b.data, 1, b.size, f), b.size);
        std::fclose(f);
    }
    Ref<ICertCertificate> load(const Bytes& der) {
        Ref<ICertCertificate> c;
        Buffer b = buf(der);
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << VeskGetErrorDesc();
        return c;
    }
    Ref<ICertCRL> load_crl(const Bytes& der) {
        Ref<ICertCRL> c;
        Buffer b = buf(der);
        EXPECT_EQ(VeskLoadCrl(&b, c.put()), 0u) << VeskGetErrorDesc();
        return c;
    }
    // openssl's "SHA1 Fingerprint=AA:BB..." (or MD5) of a DER file.
    std::string fingerprint(const std::string& leaf, const char* md) {
        std::string out;
        openssl("x509 -inform DER -in " + leaf + " -noout -fingerprint -" + md, &out);
        // Without an equals sign the whole output is returned, so the caller's comparison fails
        // and shows what openssl said.
        auto eq = out.find('=');
        if (eq == std::string::npos) return out;
        std::string v = out.substr(eq + 1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }
    // A self-signed certificate c.der of the key kind, its key in k.pem.
    void make_self_signed(const std::string& newkey, const std::string& sigopts, const std::string& prefix) {
        // Writes prefix.der and prefix.key. The prefix is also the common name, so certificates
        // made under different prefixes differ in subject.
        ASSERT_TRUE(openssl("req -x509 -newkey " + newkey + " -nodes -keyout " + prefix + ".key -subj /CN=" +
                            prefix + "/O=Vesk -days 30 -sha256 " + sigopts + " -outform DER -out " + prefix +
                            ".der"));
    }
    // libcrypto's view of a DER certificate file and of a PEM private key file.
    OpenSslCert openssl_cert(const std::string& leaf) {
        const Bytes der = file(leaf);
        // d2i_X509 moves the pointer it is given past what it read, so it gets a separate one.
        const unsigned char* p = der.data();
        OpenSslCert c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        EXPECT_NE(c, nullptr) << leaf;
        return c;
    }
    OpenSslKey openssl_key(const std::string& leaf) {
        FILE* f = std::fopen((dir_ / leaf).c_str(), "r");
        EXPECT_NE(f, nullptr) << leaf;
        // The expectation above does not end the function, so a missing file has to be caught
        // before the read.
        if (!f) return nullptr;
        OpenSslKey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        EXPECT_NE(key, nullptr) << leaf;
        return key;
    }
    Ref<IAlgPrivateKey> rsa_private(const std::string& pem) {
        // The traditional form is the bare PKCS #1 key, without the PKCS #8 wrapper that names the
        // algorithm. The result goes beside the PEM file, so k.key gives k.key.pk1.
        EXPECT_TRUE(openssl("rsa -in " + pem + " -traditional -outform DER -out " + pem + ".pk1"));
        Ref<IAlgAsymmetric> rsa;
        EXPECT_EQ(alg_from_name("rsa", AlgType::asymmetric, rsa), 0u) << VeskGetErrorDesc();
        Ref<IAlgPrivateKey> key;
        if (rsa) { EXPECT_EQ(rsa->load_private_key(buf(file(pem + ".pk1")), key.put()), 0u) << VeskGetErrorDesc(); }
        return key;
    }

    TempDir dir_;
};

} // namespace vesk::x509obj_test
