// Certificates by value between two processes over sCom: what the other
// process receives is a certificate of its own with the same bytes, which it
// verifies and fingerprints as openssl does, and what it hands back arrives
// here as a local certificate again.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "core/cert/x509obj/tests/cert_echo_iface.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"
#include "core/runtime/startup/startup.h"
#include "testing/child_process.h"

namespace vesk {
namespace {

using namespace x509obj_test;

// Each test gets a helper process of its own and a connection to the ICertEcho it serves. The
// helper publishes its reference text in a file, which is how the two processes find each other.
class ByValueTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        ASSERT_EQ(VeskInitialize(0), 0u);
        // Harmless when the library's start entered the class already.
        ASSERT_EQ(VeskRegisterCertificateMarshal(), 0u);
        ASSERT_EQ(VeskRegisterCertificateMarshal(), 0u);
        // The interface has to be described on this side too before sComConnect can be asked for
        // an ICertEcho.
        register_echo_interface();
        const auto ior = root_.path() / "echo.ior";
        peer_ = std::make_unique<vesk::testing::ChildProcess>("cert_peer_helper", std::vector<std::string>{ior});
        const std::string text = wait_for_line(ior);
        ASSERT_FALSE(text.empty()) << "the helper published nothing";
        ASSERT_EQ(sComConnect(text.c_str(), &ICertEcho::iid, echo_.put_void()), 0u) << text;
    }
    void TearDown() override {
        // The remote reference is released while the helper still runs to receive it; the library
        // is shut down last, when no remote object is left.
        echo_.reset();
        peer_.reset();
        VeskShutdown();
    }
    // Tries every 10 ms for up to 20 seconds, as the helper needs time to start. A missing file or
    // an empty line means "not yet"; running out of time gives an empty string, which SetUp
    // reports as a failure.
    static std::string wait_for_line(const std::filesystem::path& file) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream in(file);
            std::string line;
            if (in && std::getline(in, line) && !line.empty()) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    std::string describe(ICertCertificate* c) {
        LibString text;
        EXPECT_EQ(echo_->describe(c, text.put()), 0u) << VeskGetErrorDesc();
        // A failed call may leave no text, and a std::string must not be built from a null
        // pointer.
        return text.c_str() ? text.c_str() : "";
    }
    static std::string subject_text(ICertCertificate* c) {
        Ref<ICertName> subject;
        EXPECT_EQ(c->get_subject(subject.put()), 0u);
        LibString name;
        EXPECT_EQ(subject->to_string(name.put()), 0u);
        return name.c_str();
    }
    // openssl prints the fingerprint with colons, the helper without: "AB:CD" becomes "ABCD".
    std::string plain_fingerprint(const std::string& leaf) {
        std::string f = fingerprint(leaf, "sha1");
        f.erase(std::remove(f.begin(), f.end(), ':'), f.end());
        return f;
    }

    std::unique_ptr<vesk::testing::ChildProcess> peer_;
    // Declared after peer_, so it is also destroyed before it.
    sComMember<ICertEcho> echo_;
};

TEST_F(ByValueTest, OtherProcessReceivesTheCertificateWhole) {
    for (const CertKind& k : kCertKinds) {
        SCOPED_TRACE(k.prefix);
        make_self_signed(k.newkey, k.sigopts, k.prefix);
        auto c = load(file(std::string(k.prefix) + ".der"));
        ASSERT_TRUE(c);
        // The subject is read here and the fingerprint comes from openssl, so both are checked
        // independently of the helper. The "0" says that the self-signed certificate verified with
        // its own key over there, the "1" that it arrived as a local object and not as a proxy.
        EXPECT_EQ(describe(c.get()),
                  subject_text(c.get()) + "|" + plain_fingerprint(std::string(k.prefix) + ".der") + "|0|1");
    }
}

TEST_F(ByValueTest, CertificateHandedBackArrivesAsALocalCopyWithTheSameBytes) {
    make_self_signed("rsa:2048", "", "rsa");
    auto c = load(file("rsa.der"));
    ASSERT_TRUE(c);
    // Set before the trip so that its absence from the returned copy can be checked at the end.
    ASSERT_EQ(c->set_annotation("stays here"), 0u);
    Ref<ICertCertificate> back;
    ASSERT_EQ(echo_->bounce(c.get(), back.put()), 0u) << VeskGetErrorDesc();
    ASSERT_TRUE(back);
    // The same pointer would mean that the original came back and not a copy made from the bytes.
    EXPECT_NE(back.get(), c.get());
    Ref<ISComMarshal> local;
    EXPECT_EQ(back->query_interface(ISComMarshal::iid, local.put_void()), 0u);
    Buffer out;
    ASSERT_EQ(back->encode(out), 0u);
    EXPECT_TRUE(bytes(out) == file("rsa.der"));
    // The certificate is self-signed, so the original can serve as the issuer of its copy.
    EXPECT_EQ(back->verify_with_issuer(c.get()), 0u) << VeskGetErrorDesc();
    // The annotation is this process's note, not part of the certificate.
    LibString note;
    ASSERT_EQ(back->get_annotation(note.put()), 0u);
    EXPECT_STREQ(note.c_str(), "");
}

TEST_F(ByValueTest, CertificateChangedAndSignedHereTravelsWithItsNewBytes) {
    make_self_signed("rsa:2048", "", "rsa");
    auto c = load(file("rsa.der"));
    auto key = rsa_private("rsa.key");
    ASSERT_TRUE(c && key);
    ASSERT_EQ(c->set_serial(buf({0x01, 0x02, 0x03})), 0u);
    // The new serial is part of the signed bytes, so the old signature no longer fits and the
    // helper's verification would fail without signing again.
    ASSERT_EQ(c->sign(key.get()), 0u) << VeskGetErrorDesc();
    Buffer der;
    ASSERT_EQ(c->encode(der), 0u);
    // Written out so that openssl can compute the expected fingerprint from the new bytes. The
    // serial check below shows that they hold the change: 01 02 03 is printed as 010203.
    write("resigned.der", der);
    EXPECT_EQ(describe(c.get()), subject_text(c.get()) + "|" + plain_fingerprint("resigned.der") + "|0|1");
    std::string text;
    ASSERT_TRUE(openssl("x509 -inform DER -in resigned.der -noout -serial", &text));
    EXPECT_NE(text.find("serial=010203"), std::string::npos) << text;
}

TEST_F(ByValueTest, NoCertificateTravelsAsNone) {
    EXPECT_EQ(describe(nullptr), "null");
    Ref<ICertCertificate> back;
    // A null certificate is a valid argument in both directions: the call succeeds and the result
    // stays empty.
    ASSERT_EQ(echo_->bounce(nullptr, back.put()), 0u) << VeskGetErrorDesc();
    EXPECT_FALSE(back);
}

} // namespace
} // namespace vesk
