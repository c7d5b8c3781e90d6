// The eToken as a client meets it: the simulator's etoken model in a private
// pcscd's vpcd reader, the session's qocard started by vesksm opening it as
// card device type 7 through the simulator's card module, and this process
// signing with both keys and decrypting with key 1 over sCom. openssl judges
// every result against the token's certificates.
#include "cardserver/qocard/tests/qocard_fixture.h"
#include "cardserver/qocard/tests/qocard_load.h"

namespace vesk::testing {
namespace {

using namespace qocard_test;

// The stream is closed when the function returns, so the bytes are on file before an openssl
// command reads them.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes to_bytes(const Buffer& b) { return Bytes(b.begin(), b.end()); }

// Adds the openssl side of the checks: it works from the certificate alone, so a result that
// passes was made with the private key belonging to that certificate.
class QocardEtokenTest : public QocardTest {
protected:
    // openssl pkeyutl with the certificate of a container; its output, "" on
    // failure.
    std::string pkeyutl(const Bytes& cert_der, const std::string& args, int* status) {
        const fs::path der = root_.path() / "cert.der", pem = root_.path() / "cert.pem";
        write_file(der, cert_der);
        (void)run_command("openssl x509 -inform DER -in " + shell_quote(der.string()) + " -out " + shell_quote(pem.string()),
                          status);
        // The status of the failed conversion stays in place for the caller to check.
        if (*status) return "";
        // -certin takes the public key out of the certificate, which is enough both to verify and
        // to encrypt. Error output is merged in so that a failed check can show it.
        return run_command("openssl pkeyutl -certin -inkey " + shell_quote(pem.string()) + " " + args + " 2>&1", status);
    }
};

TEST_F(QocardEtokenTest, BothKeysSignAndKeyOneDecryptsThroughTheCardServer) {
    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    auto model = etoken_with_certificates();
    ASSERT_TRUE(model);
    // A view into the model, which the test keeps alive to the end; the certificates are later
    // read straight from it and not through the card server.
    auto& token = static_cast<cardsim::EtokenModel&>(*model);
    ViccCard card(model, pcscd.port());
    ASSERT_TRUE(pcscd.wait_for_card(0, 30000));
    trace_errors();
    start_sessman();
    Library library;
    ASSERT_TRUE(library.ok());
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();

    sComMember<ICardReader> reader;
    ASSERT_EQ(VeskOpenReader(cardsim::PrivatePcscd::reader_name(0).c_str(), reader.put()), 0u) << VeskGetErrorDesc();
    sComMember<ICardCard> c;
    ASSERT_EQ(reader->open_card(c.put()), 0u) << VeskGetErrorDesc() << slurp(root_.path() / "log" / "qocard.log");
    LibString name;
    ASSERT_EQ(c->get_card_name(name.put()), 0u);
    EXPECT_STREQ(name.c_str(), cardsim::kEtokenCardType);
    std::uint16_t remain = 0;
    // Read before the first verify_pin, so the count is that of an untouched token.
    ASSERT_EQ(c->pin_remain(1, remain), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(remain, 3);
    ASSERT_EQ(c->verify_pin("1234", 1), 0u) << VeskGetErrorDesc();
    sComMember<ISecCredentials> creds;
    ASSERT_EQ(c->identify(creds.put()), 0u) << VeskGetErrorDesc();
    // ASSERT cannot be used in a lambda that returns a value, so failures are only recorded here
    // and a null key comes back; the ASSERT_TRUE after both lookups stops the test before a null
    // key is used.
    auto key = [&](const char* which) {
        sComMember<IBase> object;
        sComMember<IAlgPrivateKey> k;
        EXPECT_EQ(creds->lookup(which, 2, object.put()), 0u) << which;
        if (object) {
            EXPECT_EQ(object->query_interface(IAlgPrivateKey::iid, k.put_void()), 0u);
        }
        return k;
    };
    auto auth = key("auth"), sign = key("sign");
    ASSERT_TRUE(auth && sign);

    const fs::path digest_file = root_.path() / "digest.bin", sig_file = root_.path() / "sig.bin";
    struct Case {
        const char* what;
        // Borrowed from auth and sign, which outlive the table.
        IAlgPrivateKey* key;
        const char* cert;
        const char* md;
        std::size_t digest_bytes;
        const char* prefix;
    };
    const Case cases[] = {
        {"auth, SHA-256", auth.get(), "mscp/kxc00", "sha256", 32, "3031300D060960864801650304020105000420"},
        {"sign, SHA-1", sign.get(), "mscp/ksc01", "sha1", 20, "3021300906052B0E03021A05000414"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bytes digest(k.digest_bytes);
        // Any bytes will do, since openssl is given the digest itself and no message to hash; only
        // the length has to fit the digest named in md.
        for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = std::uint8_t(i * 7 + 1);
        Bytes block{0x00, 0x01};
        Bytes info = cardsim::from_hex(k.prefix);
        info.insert(info.end(), digest.begin(), digest.end());
        // Builds a PKCS #1 v1.5 signature block of 128 bytes: 00 01, a run of FF, 00, then prefix
        // and digest. For SHA-256 the prefix is 19 bytes and info 51, leaving 128 - 3 - 51 = 74
        // bytes of FF; for SHA-1 info is 35 and the run 90.
        block.insert(block.end(), 128 - 3 - info.size(), 0xFF);
        block.push_back(0x00);
        block.insert(block.end(), info.begin(), info.end());
        Buffer in, signature;
        ASSERT_EQ(in.assign(block.data(), block.size()), 0u);
        // The block is already padded, so this call is the bare private key operation, which is
        // how a signature is made here.
        ASSERT_EQ(k.key->encrypt(in, signature), 0u) << VeskGetErrorDesc();
        // A signature is a number and may come back without its leading zero bytes, while openssl
        // wants the full key length. One of 127 bytes gets a single zero in front. The min keeps
        // the unsigned subtraction from wrapping when more than 128 bytes come back.
        Bytes sig(128 - std::min<std::size_t>(128, signature.size), 0);
        const Bytes got = to_bytes(signature);
        sig.insert(sig.end(), got.begin(), got.end());
        write_file(digest_file, digest);
        write_file(sig_file, sig);
        int status = -1;
        // The certificate is the one paired with this key, so a signature made with the token's
        // other key would not verify.
        const std::string out = pkeyutl(*token.file(k.cert),
                                        "-verify -in " + shell_quote(digest_file.string()) + " -sigfile " +
                                            shell_quote(sig_file.string()) + " -pkeyopt digest:" + k.md,
                                        &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
    }

    // Key 1 opens what openssl sealed to the token's certificate.
    const Bytes message{'a', ' ', 's', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
    const fs::path msg_file = root_.path() / "message.bin", sealed_file = root_.path() / "sealed.bin";
    write_file(msg_file, message);
    int status = -1;
    const std::string out = pkeyutl(*token.file("mscp/kxc00"),
                                    "-encrypt -in " + shell_quote(msg_file.string()) + " -out " +
                                        shell_quote(sealed_file.string()),
                                    &status);
    ASSERT_EQ(status, 0) << out;
    const Bytes sealed = read_file(sealed_file);
    Buffer cryptogram, plain;
    ASSERT_EQ(cryptogram.assign(sealed.data(), sealed.size()), 0u);
    ASSERT_EQ(auth->unwrap(cryptogram, plain), 0u) << VeskGetErrorDesc();
    // unwrap must also have removed the padding openssl added: only the 13 bytes of the message
    // may be left of the whole cryptogram.
    EXPECT_EQ(to_bytes(plain), message);
}

// An eToken whose keys are of 2048 bits: the key tells the size of the key
// in its container, and a block of any other length is refused with a code
// and a text instead of reaching the token; the token's own limit then
// refuses the key's length openly.
class CardKeySizeEtokenTest : public QocardTest {};

// Starts everything as the test above does, but with a 2048-bit model and the shared helper that
// opens the key.
TEST_F(CardKeySizeEtokenTest, AKeyOf2048BitsTellsItsSizeAndNoBlockOfAnotherLengthIsSigned) {
    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    auto model = with_certificates(cardsim::make_etoken_model(cardsim::model_options(2048)));
    ASSERT_TRUE(model);
    ViccCard card(model, pcscd.port());
    ASSERT_TRUE(pcscd.wait_for_card(0, 30000));
    start_sessman();
    Library library;
    ASSERT_TRUE(library.ok());
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    SigningKey key;
    const SignFailure opened = open_signing_key(cardsim::PrivatePcscd::reader_name(0), "auth", 1, "1234", key);
    ASSERT_EQ(opened.rc, 0u) << opened.what;
    // The size must come from the key itself; a fixed 1024 would show here.
    EXPECT_EQ(key.bits, 2048u);
    const Bytes digest = load_digest("etoken", 0);
    // A 2048-bit key takes blocks of 2048 / 8 = 256 bytes. 128 would suit a 1024-bit key, 255 is
    // one byte short, and 256 is the one length that fits the key.
    for (std::size_t length : {std::size_t(128), std::size_t(255), std::size_t(256)}) {
        SCOPED_TRACE(length);
        Buffer in, out;
        // Each block is well-formed for its own length, so its size is the only thing that differs
        // between the rounds.
        const Bytes block = cardsim::type1_block(length, digest);
        ASSERT_EQ(in.assign(block.data(), block.size()), 0);
        const std::uint32_t rc = key.key->encrypt(in, out);
        EXPECT_NE(rc, 0u) << "a signature of " << out.size << " bytes";
        // A code alone is not enough: the error must also carry a text for the caller to show.
        EXPECT_STRNE(VeskGetErrorDesc(), "");
    }
}

} // namespace
} // namespace vesk::testing
