// The card's private keys over the simulator's MyEID card and its real
// driver, checked by openssl against the card certificates: raw signatures
// and the signer the key hands out verify, openssl's cryptograms unwrap,
// every malformed decrypted block fails alike, short results of type 1
// blocks are padded, the PIN guard keeps the card untouched; the external
// authentication side and the key container.
#include <cstring>
#include <random>

#include "core/asn1/oid.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/scom/scom.h"
#include "cardserver/pkcs15/tests/pkcs15_myeid_fixture.h"

namespace vesk::pkcs15_test {
namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;

// Drives the card's RSA private keys through the profile's credential objects and has the openssl
// command line judge the outcome, so an error shared by both sides of this program would still
// show. A test opens a card through the base fixture, verifies the PINs it needs, then looks up a
// key and calls it; blocks, signatures and cryptograms go to openssl as files in the test's own
// root directory. Opening replaces model and profile, so credentials have to be fetched after it.
// Tests that expect no card traffic empty the model's log just before the calls they count.
class Pkcs15Keys : public Pkcs15MyEidFixture {
protected:
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // an openssl command opens it.
    void write(const std::filesystem::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    // The PEM of a layout certificate ("auth cert", "sign cert").
    std::filesystem::path cert_pem(const char* label) {
        // Searches layout_, which open() without arguments fills; open(layout) leaves that member
        // alone, so a test using the latter has to set layout_ itself.
        for (const auto& c : layout_.certs) {
            if (c.label != label) continue;
            // cert.der is overwritten by each call, while the PEM carries the label in its name.
            // Labels contain a space, as in "auth cert.pem", so the paths must be quoted for the
            // shell.
            const auto der = root_.path() / "cert.der", pem = root_.path() / (std::string(label) + ".pem");
            write(der, c.der);
            int status = 0;
            const std::string out = run_command("openssl x509 -inform DER -in " + shell_quote(der.string()) +
                                                    " -out " + shell_quote(pem.string()) + " 2>&1",
                                                &status);
            EXPECT_EQ(status, 0) << out;
            return pem;
        }
        // An unknown label marks the test as failed and yields an empty path.
        ADD_FAILURE() << "no certificate " << label;
        return {};
    }
    // openssl pkeyutl -verify of a SHA-256 signature with a certificate's key.
    std::string openssl_verify(const char* label, const Bytes& digest, const Buffer& signature) {
        // The input is the finished 32-byte hash: pkeyutl does not hash it here, and digest:sha256
        // only tells it which algorithm identifier to expect inside the signature's padding.
        const auto d = root_.path() / "digest.bin", s = root_.path() / "sig.bin";
        write(d, digest);
        write(s, Bytes(signature.begin(), signature.end()));
        int status = 0;
        std::string out = run_command("openssl pkeyutl -verify -certin -inkey " + shell_quote(cert_pem(label).string()) +
                                          " -pkeyopt digest:sha256 -in " + shell_quote(d.string()) + " -sigfile " +
                                          shell_quote(s.string()) + " 2>&1",
                                      &status);
        // Callers search the returned text for openssl's success message; the prefix makes a
        // non-zero exit status visible in it.
        return status == 0 ? out : "failed: " + out;
    }
    // openssl pkeyutl -encrypt to a certificate's key; `raw` sends the block
    // as it is (no padding).
    Bytes openssl_encrypt(const char* label, const Bytes& in, bool raw) {
        // The file names are fixed, so a later call overwrites both files; the cryptogram is
        // therefore returned as bytes and not as a path.
        const auto i = root_.path() / "plain.bin", o = root_.path() / "ct.bin";
        write(i, in);
        int status = 0;
        // Without `raw`, openssl applies its default PKCS#1 v1.5 type 2 padding. With it, the
        // input must be exactly as long as the modulus (128 bytes) and smaller in value, which a
        // leading 00 ensures.
        const std::string out = run_command("openssl pkeyutl -encrypt -certin -inkey " +
                                                shell_quote(cert_pem(label).string()) +
                                                (raw ? " -pkeyopt rsa_padding_mode:none" : "") + " -in " +
                                                shell_quote(i.string()) + " -out " + shell_quote(o.string()) + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        return vesk::testing::read_file(o);
    }
    // Common start of most tests here: standard layout, PIN 1 verified, and the "auth" key in
    // auth_. PIN 2 stays unverified, so a test that uses the "sign" key verifies it itself.
    void open_verified() {
        open();
        ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
        auth_ = key("auth");
        ASSERT_TRUE(auth_);
    }
    // As a member of the derived class it is released before the fixture's profile, device and
    // reader.
    Ref<IAlgPrivateKey> auth_;
};

// Computes no hash: it returns 32 bytes of the seed value, which is enough because signing and
// verifying only need the same 32 bytes on both sides.
Bytes sha256_of(std::uint8_t seed) { return Bytes(32, seed); }

TEST_F(Pkcs15Keys, RawSignaturesAndTheSignerVerifyWithOpenssl) {
    open_verified();
    ASSERT_EQ(card().verify_pin(kPin2, 2), 0u) << VeskGetErrorDesc();
    // credential() does not run identify itself; key("auth") in open_verified has already done so.
    // A failed lookup gives an empty Ref, hence the check that follows.
    Ref<IAlgPrivateKey> sign = credential<IAlgPrivateKey>("sign", 2);
    ASSERT_TRUE(sign);
    const struct {
        const char* label;
        IAlgPrivateKey* key;
    } cases[] = {{"auth cert", auth_.get()}, {"sign cert", sign.get()}};
    for (const auto& c : cases) {
        const Bytes digest = sha256_of(0x5A);
        Buffer sig;
        // encrypt on a private key is the bare RSA operation, so the caller supplies the complete
        // padded block: 128 bytes for a 1024-bit key.
        ASSERT_EQ(c.key->encrypt(cardsim::buffer(cardsim::type1_block(128, digest)), sig), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(sig.size, 128u);
        EXPECT_NE(openssl_verify(c.label, digest, sig).find("Signature Verified Successfully"), std::string::npos)
            << c.label;
        std::uint32_t bits = 0;
        ASSERT_EQ(c.key->get_keysize(bits), 0u);
        EXPECT_EQ(bits, 1024u);
    }

    // The signer the key hands out hashes and pads; the card signs.
    Buffer alg, no_parameters, signature, unused;
    // The algorithm is passed as the bytes of its object identifier, with an empty buffer for the
    // parameters.
    ASSERT_EQ(alg.assign(oidSha256Rsa.data, oidSha256Rsa.size), 0u);
    Ref<IAlgSign> signer;
    ASSERT_EQ(auth_->sign(alg, no_parameters, signer.put()), 0u) << VeskGetErrorDesc();
    const std::string message = "signed by the card";
    ASSERT_EQ(signer->update(cardsim::text_buffer(message)), 0u);
    // Signing delivers its result in the second argument; final_verify below takes the signature
    // as its first.
    ASSERT_EQ(signer->final_sign(unused, signature), 0u) << VeskGetErrorDesc();
    const auto m = root_.path() / "message.txt", s = root_.path() / "message.sig";
    write(m, Bytes(message.begin(), message.end()));
    write(s, Bytes(signature.begin(), signature.end()));
    const auto pub_pem = root_.path() / "auth-pub.pem";
    int status = 0;
    // dgst -verify wants a bare public key, so it is first extracted from the certificate. The
    // first command's standard output goes to the PEM file, and && keeps the second from running
    // if the extraction fails.
    const std::string out = run_command("openssl x509 -in " + shell_quote(cert_pem("auth cert").string()) +
                                            " -pubkey -noout > " + shell_quote(pub_pem.string()) +
                                            " && openssl dgst -sha256 -verify " + shell_quote(pub_pem.string()) +
                                            " -signature " + shell_quote(s.string()) + " " + shell_quote(m.string()) +
                                            " 2>&1",
                                        &status);
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

    // Its public key is the certificate's.
    Ref<IAlgPublicKey> pub;
    ASSERT_EQ(auth_->get_public_key(pub.put()), 0u) << VeskGetErrorDesc();
    Ref<IAlgSign> verifier;
    // The same signature is checked once more in-process, so a public key that did not belong to
    // the card's key would be noticed here.
    ASSERT_EQ(pub->verify(alg, no_parameters, verifier.put()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(verifier->update(cardsim::text_buffer(message)), 0u);
    EXPECT_EQ(verifier->final_verify(signature, unused), 0u) << VeskGetErrorDesc();
}

TEST_F(Pkcs15Keys, OpensslCryptogramsUnwrapAndMalformedBlocksFailAlike) {
    open_verified();
    // With 16 bytes of secret, openssl fills the 128-byte block with 128 - 3 - 16 = 109 padding
    // bytes; unwrap has to strip them and return just the secret.
    const Bytes secret = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01};
    Buffer value;
    ASSERT_EQ(auth_->unwrap(cardsim::buffer(openssl_encrypt("auth cert", secret, false)), value), 0u)
        << VeskGetErrorDesc();
    EXPECT_EQ(Bytes(value.begin(), value.end()), secret);

    // Blocks of the key's length that the card decrypts to exactly this.
    auto block = [](std::initializer_list<std::uint8_t> head, std::uint8_t fill) {
        // Takes the given head and fills up to 128 bytes. The fill values used are not zero, so
        // the only possible separator is one written in the head.
        Bytes b(head);
        b.resize(128, fill);
        return b;
    };
    // The shortest padding PKCS#1 v1.5 allows: 00 02, eight non-zero bytes and the 00 separator
    // make 11 bytes, leaving 117 bytes of 0x77 as the content.
    Bytes eight = block({0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x00}, 0x77);
    // The bad blocks place the separator too early or leave it out. With seven padding bytes it
    // stands at index 9, one short of the smallest valid index 10; with none it stands at index 2.
    const struct {
        const char* what;
        Bytes block;
        bool good;
    } cases[] = {
        {"eight padding bytes", eight, true},
        {"first byte 01", block({0x00, 0x01}, 0x55), false},
        {"no zero after the padding", block({0x00, 0x02}, 0x55), false},
        {"two padding bytes (02 A1 B2 00 11 22)", block({0x00, 0x02, 0xA1, 0xB2, 0x00, 0x11, 0x22}, 0x33), false},
        {"seven padding bytes", block({0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 0x00}, 0x44), false},
        {"no padding at all", block({0x00, 0x02, 0x00}, 0x44), false},
    };
    std::string first_text;
    for (const auto& c : cases) {
        Buffer out;
        const std::uint32_t rc = auth_->unwrap(cardsim::buffer(openssl_encrypt("auth cert", c.block, true)), out);
        if (c.good) {
            EXPECT_EQ(rc, 0u) << c.what << ": " << VeskGetErrorDesc();
            EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(c.block.begin() + 11, c.block.end())) << c.what;
            continue;
        }
        EXPECT_EQ(rc, E_UNWRAP_ERROR) << c.what;
        const std::string text = VeskGetErrorDesc();
        // The first failing case sets the reference text and the later ones must match it, so
        // neither code nor text reveals which check rejected the block.
        if (first_text.empty()) first_text = text;
        EXPECT_EQ(text, first_text) << c.what;
        EXPECT_EQ(text.find("02"), std::string::npos) << "the text tells of the block: " << text;
    }
}

// Keys whose directory entries carry no keyReference are found by their
// file alone: both sign and decrypt as keys with their index do.
TEST_F(Pkcs15Keys, KeysWithoutTheirKeyIndexWorkByTheirPath) {
    // myeid_layout needs a model to take the keys from, so one must exist before the first open,
    // which then replaces it with a fresh model.
    model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
    for (bool with_index : {true, false}) {
        // Copied anew in each round: the shared layout is built once per program, and the changes
        // below must not reach it.
        layout_ = myeid_layout(*model_);
        if (!with_index) {
            for (auto& k : layout_.keys) k.reference = -1;
            layout_.last_update = "20260202120000Z"; // not the registry copy of the first card
        }
        open(layout_);
        ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(card().verify_pin(kPin2, 2), 0u) << VeskGetErrorDesc();
        // The order matters: key("auth") runs identify, and the lookup of "sign" follows it.
        Ref<IAlgPrivateKey> auth = key("auth"), sign = credential<IAlgPrivateKey>("sign", 2);
        ASSERT_TRUE(auth);
        ASSERT_TRUE(sign);
        // With the index the keys report 2 and 1; without it both report 0, so the number no
        // longer tells them apart and the operations below must pick the right key by other means.
        EXPECT_EQ(static_cast<Pkcs15PrivateKey*>(sign.get())->key_reference(), with_index ? 2u : 0u);
        EXPECT_EQ(static_cast<Pkcs15PrivateKey*>(auth.get())->key_reference(), with_index ? 1u : 0u);

        const Bytes digest = sha256_of(0x6B);
        Buffer sig;
        ASSERT_EQ(sign->encrypt(cardsim::buffer(cardsim::type1_block(128, digest)), sig), 0u)
            << with_index << ": " << VeskGetErrorDesc();
        EXPECT_NE(openssl_verify("sign cert", digest, sig).find("Signature Verified Successfully"), std::string::npos)
            << with_index;
        const Bytes secret = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
        Buffer value;
        ASSERT_EQ(auth->unwrap(cardsim::buffer(openssl_encrypt("auth cert", secret, false)), value), 0u)
            << with_index << ": " << VeskGetErrorDesc();
        EXPECT_EQ(Bytes(value.begin(), value.end()), secret) << with_index;
    }
}

// The card leaves out leading zero bytes of a result: a signature (type 1
// block) gets them back, any other raw result stays as the card gave it.
TEST_F(Pkcs15Keys, ShortResultsOfType1BlocksArePaddedToTheKeyLength) {
    open_verified();
    // The model's own copy of the "auth" key predicts on the host what the card will compute. The
    // reference is into model_, so the card must not be reopened while it is used.
    const cardsim::RsaKeySlot& k = *model_->key(1);
    // A fixed seed makes each run try the same inputs.
    std::mt19937 random(7);
    // Looks for an input whose result starts with exactly one zero byte. With a 1024-bit modulus
    // between 1 in 256 and 1 in 128 results start with 00, so the limit of 100000 tries is ample;
    // an empty return means none was found.
    auto find_input = [&](bool type1) {
        for (int i = 0; i < 100000; ++i) {
            Bytes in;
            if (type1) {
                Bytes digest(32);
                for (auto& b : digest) b = static_cast<std::uint8_t>(random());
                in = cardsim::type1_block(128, digest);
            } else {
                // The leading 00 keeps the value below the modulus, and 05 in second place,
                // written after the random fill, makes sure this is not a type 1 block.
                in.assign(128, 0);
                for (std::size_t j = 1; j < in.size(); ++j) in[j] = static_cast<std::uint8_t>(random());
                in[1] = 0x05;
            }
            const Bytes r = k.private_raw(in);
            if (r.size() == 128 && r[0] == 0x00 && r[1] != 0x00) return in;
        }
        return Bytes{};
    };
    const struct {
        const char* what;
        bool type1;
        std::size_t size;
    } cases[] = {{"type 1 block", true, 128}, {"other block", false, 127}};
    for (const auto& c : cases) {
        const Bytes in = find_input(c.type1);
        ASSERT_FALSE(in.empty()) << c.what;
        Buffer out;
        ASSERT_EQ(auth_->encrypt(cardsim::buffer(in), out), 0u) << c.what << ": " << VeskGetErrorDesc();
        EXPECT_EQ(out.size, c.size) << c.what;
        const Bytes expected = k.private_raw(in);
        // Compares with the tail of the full 128-byte result: for size 128 that is all of it
        // including the leading 00, for size 127 it starts at index 1 and drops the zero.
        EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(expected.end() - std::ptrdiff_t(c.size), expected.end()))
            << c.what;
    }
}

TEST_F(Pkcs15Keys, TheGuardSendsNothingWhileThePinIsNeeded) {
    open_verified();
    ASSERT_EQ(card().verify_pin(kPin2, 2), 0u) << VeskGetErrorDesc();
    Ref<IAlgPrivateKey> sign = credential<IAlgPrivateKey>("sign", 2);
    ASSERT_TRUE(sign);
    Buffer out;
    // This signature succeeds and uses up the PIN 2 verification, which the refusals below depend
    // on.
    ASSERT_EQ(sign->encrypt(cardsim::buffer(cardsim::type1_block(128, sha256_of(1))), out), 0u);
    // One signature per entry (MultiSignTime 0).
    model_->log().clear();
    EXPECT_EQ(sign->encrypt(cardsim::buffer(cardsim::type1_block(128, sha256_of(2))), out), E_CARD_SIGN_PIN_NEEDED);
    // The content of the block is irrelevant, since the refusal comes before anything is sent;
    // decryption is held back by the same guard as signing.
    EXPECT_EQ(sign->unwrap(cardsim::buffer(Bytes(128, 1)), out), E_CARD_SIGN_PIN_NEEDED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Pin code has to be verified"), std::string::npos);
    EXPECT_EQ(apdus(), 0u);
}

TEST_F(Pkcs15Keys, TheOtherKeyOperationsAndTheExternalAuthenticationSide) {
    open();
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    Ref<IAlgPrivateKey> auth = key("auth");
    ASSERT_TRUE(auth);
    Buffer data;
    EXPECT_EQ(auth->get_data(data), E_NOT_SUPPORTED);
    EXPECT_EQ(auth->get_info("x", data), E_NOT_SUPPORTED);
    Ref<IAlgAlgorithm> alg;
    EXPECT_EQ(auth->get_alg(alg.put()), 0u) << VeskGetErrorDesc();
    Ref<IAlgKey> clone;
    ASSERT_EQ(auth->clone(clone.put()), 0u);
    // Cloning gives back the same object. Both sides are compared as IAlgKey because pointers to
    // different base interfaces of one object may differ in address.
    EXPECT_EQ(static_cast<void*>(clone.get()), static_cast<void*>(static_cast<IAlgKey*>(auth.get())));

    Ref<ISecCredentialExternalAuth> ext;
    ASSERT_EQ(auth->query_interface(ISecCredentialExternalAuth::iid, ext.put_void()), 0u);
    Ref<IBase> unknown;
    EXPECT_EQ(auth->query_interface(ISecKeyContainer::iid, unknown.put_void()), kSComNoInterface);
    // query: "sign..." asks PIN 2 (needed), "authentication" PIN 1 (verified).
    std::uint32_t flag = 0;
    ASSERT_EQ(ext->query("sign", 0, flag), 0u);
    EXPECT_EQ(flag, 1u);
    flag = 0;
    ASSERT_EQ(ext->query("authentication", 0, flag), 0u);
    EXPECT_EQ(flag, 0u);

    Ref<ISComAny> pin, number;
    ASSERT_EQ(sComCreateAny(pin.put()), 0u);
    ASSERT_EQ(pin->set_type(kAnyStringType), 0u);
    ASSERT_EQ(pin->write_string(kPin2), 0u);
    ASSERT_EQ(sComCreateAny(number.put()), 0u);
    // This value has a type other than string and holds a number, so it cannot serve as a PIN.
    ASSERT_EQ(number->set_type(make_guid("8C2F4B7A-1E3D-4A59-9B60-7D8E2F1A3C45")), 0u);
    ASSERT_EQ(number->write_u32(1234), 0u);
    ISComAny* none = nullptr;
    ISComAny* p = pin.get();
    ISComAny* n = number.get();
    // An unsupported name is refused even with a well-formed PIN value.
    EXPECT_EQ(ext->external_auth("admin", 0, &p), E_NOT_SUPPORTED);
    EXPECT_EQ(ext->external_auth("sign", 0, &n), E_NO_PIN);
    // A null entry in the argument list and, next, a missing list are both reported as no PIN
    // given.
    EXPECT_EQ(ext->external_auth("sign", 0, &none), E_NO_PIN);
    EXPECT_EQ(ext->external_auth("sign", 0, nullptr), E_NO_PIN);
    ASSERT_EQ(ext->external_auth("sign", 0, &p), 0u) << VeskGetErrorDesc();
    // Starts at 1 so that the 0 expected below must have been written by pin_needed; it shows that
    // external_auth verified PIN 2 for the card as a whole.
    std::uint32_t needed = 1;
    ASSERT_EQ(card().pin_needed(2, needed), 0u);
    EXPECT_EQ(needed, 0u);
}

TEST_F(Pkcs15Keys, TheKeyContainerReadsTheKeyFilesOnce) {
    open();
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    Ref<ISecCredentials> creds;
    ASSERT_EQ(card().identify(creds.put()), 0u) << VeskGetErrorDesc();
    // The container is a credential of type 8, not a key of type 2, so it is looked up directly
    // after the explicit identify.
    Ref<ISecKeyContainer> container = credential<ISecKeyContainer>("cipher_keys", 8);
    ASSERT_TRUE(container);
    // This card holds none of the ten files.
    EXPECT_EQ(container->load_keys(), 0u) << VeskGetErrorDesc();
    EXPECT_GT(apdus(), 0u);
    model_->log().clear();
    // Finding no files counts as success and is remembered too: the second load does not search
    // the card again.
    EXPECT_EQ(container->load_keys(), 0u);
    EXPECT_EQ(apdus(), 0u);
}

// A key a client keeps after the card has gone answers with an error
// instead of reaching the freed profile.
TEST_F(Pkcs15Keys, AKeyOutlivingItsCardFailsCleanly) {
    open_verified();
    // This second reference keeps the key object alive when the fixture's own is dropped.
    Ref<IAlgPrivateKey> keep = auth_;
    auth_.reset();
    // Only the profile goes; the driver, the reader and the model are still there, so the empty
    // log shows that the key did not try to reach the card.
    profile_.reset();
    model_->log().clear();
    Buffer out;
    EXPECT_EQ(keep->encrypt(cardsim::buffer(cardsim::type1_block(128, sha256_of(1))), out), E_CARD_NO_CARD);
    EXPECT_EQ(apdus(), 0u);
}

} // namespace
} // namespace vesk::pkcs15_test
