// The certificate identity against openssl's SHA-256 fingerprint, its
// caching, and the twin that same_issuer_serial cannot tell apart.
#include <dlfcn.h>

#include "core/cert/x509obj/tests/x509obj_test_util.h"
#include "core/verify/identity.h"

namespace vesk::x509obj_test {
namespace {

// openssl's fingerprint text for a raw digest.
std::string colon_hex(const Buffer& b) { return hex(b, ":"); }

// A SHA-256 registration that refuses to make anything.
class RefusingFactory final : public IAlgFactory {
public:
    std::uint32_t query_interface(const IID&, void**) override { return kSComNoInterface; }
    std::uint32_t add_ref() override { return 1; }
    std::uint32_t release() override { return 1; }
    std::uint32_t create(const Buffer&, IAlgAlgorithm** out) override {
        *out = nullptr;
        return VeskReportError(E_ALG_NOT_FOUND, "refused by the test");
    }
    std::uint32_t get_info(AlgType& kind, char** name, Buffer& oid) override {
        kind = AlgType::hash;
        *name = VeskStringDup("sha256-refused");
        return oid.assign(oidSha256.data, oidSha256.size);
    }
};

class IdentityTest : public CertTest {
protected:
    void TearDown() override {
        if (!refused_) return;
        // Put the plug-in's registrations back for whatever runs next here.
        void* module = dlopen(VESK_ALG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        ASSERT_NE(module, nullptr);
        auto init = reinterpret_cast<std::uint32_t (*)()>(dlsym(module, "VeskInitModule"));
        ASSERT_NE(init, nullptr);
        EXPECT_EQ(init(), 0u);
        dlclose(module);
    }
    void refuse_sha256() {
        static RefusingFactory factory;
        ASSERT_EQ(VeskAlgRegister(AlgType::hash, oidSha256, "sha256-refused", &factory), 0u);
        refused_ = true;
    }
    bool refused_ = false;
};

TEST_F(IdentityTest, IsOpenSslsSha256FingerprintOfDecodedAndNewlySignedCertificates) {
    make_self_signed("rsa:2048", "", "rsa");
    auto c = load(file("rsa.der"));
    ASSERT_TRUE(c);
    Buffer id;
    ASSERT_EQ(cert_identity(c.get(), id), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(id.size, kCertIdentitySize);
    EXPECT_EQ(colon_hex(id), fingerprint("rsa.der", "sha256"));

    // Changed and signed again here: the identity follows the new bytes.
    ASSERT_EQ(c->set_serial(buf({0x01, 0x23, 0x45})), 0u);
    auto key = rsa_private("rsa.key");
    ASSERT_TRUE(key);
    ASSERT_EQ(c->sign(key.get()), 0u) << VeskGetErrorDesc();
    Buffer resigned, der;
    ASSERT_EQ(cert_identity(c.get(), resigned), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(c->encode(der), 0u);
    write("resigned.der", der);
    EXPECT_EQ(colon_hex(resigned), fingerprint("resigned.der", "sha256"));
    EXPECT_NE(colon_hex(resigned), colon_hex(id));
}

TEST_F(IdentityTest, HashesOnceUntilTheCertificateChanges) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "ec");
    auto c = load(file("ec.der"));
    ASSERT_TRUE(c);
    Buffer first, second;
    ASSERT_EQ(cert_identity(c.get(), first), 0u) << VeskGetErrorDesc();
    refuse_sha256();
    // No hash can be made any more: the second answer is the kept one.
    ASSERT_EQ(cert_identity(c.get(), second), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(second), bytes(first));
    // A change forgets it, so the next call has to hash, and cannot.
    ASSERT_EQ(c->set_serial(buf({0x42})), 0u);
    EXPECT_EQ(cert_identity(c.get(), second), E_ALG_NOT_FOUND);
    // So does decoding other bytes into the object.
    Buffer der = buf(file("ec.der"));
    ASSERT_EQ(c->decode(der), 0u);
    EXPECT_EQ(cert_identity(c.get(), second), E_ALG_NOT_FOUND);
}

TEST_F(IdentityTest, TellsApartTwinsWithTheSameIssuerAndSerial) {
    for (const char* leaf : {"twin1", "twin2"})
        ASSERT_TRUE(openssl(std::string("req -x509 -newkey rsa:2048 -nodes -keyout ") + leaf +
                            ".key -subj /CN=twin/O=Vesk -set_serial 7 -days 30 -sha256 -outform DER -out " + leaf +
                            ".der"));
    auto a = load(file("twin1.der"));
    auto b = load(file("twin2.der"));
    auto a_again = load(file("twin1.der"));
    ASSERT_TRUE(a && b && a_again);
    int same = 0;
    ASSERT_EQ(a->same_issuer_serial(b.get(), &same), 0u);
    ASSERT_EQ(same, 1);
    ASSERT_EQ(cert_same_identity(a.get(), b.get(), &same), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(same, 0);
    ASSERT_EQ(cert_same_identity(a.get(), a_again.get(), &same), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(same, 1);
}

} // namespace
} // namespace vesk::x509obj_test
