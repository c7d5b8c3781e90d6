// The card keys of the CSP at work on the simulated MyEID card behind
// pcscd, vpcd and the card server, and on soft EIDs: signatures that
// OpenSSL verifies against the card's certificate, decryptions of what
// OpenSSL sealed for it (a repeat served without the card, counted in the
// card's APDU log), SIMPLEBLOBs OpenSSL opens and makes, the provider
// parameters and the PIN rules.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/card/manager/card_manager.h"
#include "core/runtime/os/registry_config.h"
#include "core/security/logonhelper/logon_helper.h"
#include "csp/context.h"
#include "csp/tests/csp_rig.h"
#include "platform/capi/host/certs.h"
#include "platform/ui/backend.h"

namespace {

using namespace vesk::capi;
using vesk::SecureBuffer;
using vesk::csp::CContext;
using vesk::csp::CGlobals;
using vesk::csp::testing::CspRig;
using vesk::testing::run_command;
using vesk::testing::shell_quote;
using vesk::ui::ScriptedBackend;
using Bytes = std::vector<BYTE>;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, so a missing output shows up as a failed
// comparison in the test.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// CryptoAPI gives RSA numbers least significant byte first and OpenSSL wants them the other way
// round, so signatures and ciphertexts pass through here in both directions. The parameter is a
// copy; the caller's bytes keep their order.
Bytes reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}
// Standard error is merged into the returned text, so a failing assertion prints OpenSSL's own
// message.
std::string openssl(const std::string& args, int* status) { return run_command("openssl " + args + " 2>&1", status); }
std::string q(const fs::path& p) { return shell_quote(p.string()); }

// The commands of the card's APDU log that pass `pick`.
std::size_t count_apdus(const fs::path& log, bool (*pick)(const std::string& header, std::size_t data)) {
    std::ifstream in(log);
    std::string header;
    std::size_t data = 0, n = 0;
    // The log is read as pairs of a hex header and a data length. Reading stops at the first pair
    // that does not parse, and a log that cannot be opened counts as zero.
    while (in >> header >> data)
        if (pick(header, data)) ++n;
    return n;
}
// Skips the two digits of the class byte: "002A8086" gives "2A8086", the ISO 7816 decipher
// command.
bool is_decipher(const std::string& h, std::size_t) { return h.substr(2, 6) == "2A8086"; }
// Instruction 20 is VERIFY. One without data only asks for the PIN's state, so it does not count
// as a PIN sent.
bool is_pin_sent(const std::string& h, std::size_t data) { return h.substr(2, 2) == "20" && data > 0; }

// What a test signs, decrypts and wraps with: a container, its PIN, the
// certificate and (soft EIDs only) the private key file.
struct Holder {
    // The fingerprint of the key's certificate, which the CSP takes as the container name.
    std::string container;
    std::string pin;
    fs::path cert_pem;
    // Empty for the card's own keys, as card() leaves it.
    fs::path key_pem;
};

// Starts the simulated card, the CSP's process state and a scripted prompt backend for one test.
// Derived fixtures choose the card's options by what they pass to start().
class CspCardKeysRig : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros need it. When one fails, the steps after it are
    // skipped and globals_ may still be null.
    void start(std::vector<std::string> card_args = {}) {
        ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
        apdus_ = scratch_.path() / "apdus.log";
        std::vector<std::string> args = {"--bits", "2048", "--apdu-log", apdus_.string()};
        // The caller's options come after the common ones, for example "--tries 3" after "--bits
        // 2048".
        args.insert(args.end(), card_args.begin(), card_args.end());
        rig_.emplace(args);
        // A non-empty text is the reason the rig did not come up, and the assertion prints it.
        ASSERT_EQ(rig_->why(), "");
        globals_ = new CGlobals();
        vesk::csp::set_globals(globals_);
        backend_ = std::make_shared<ScriptedBackend>();
        vesk::logon_helper_set_backend(backend_);
    }
    void TearDown() override {
        vesk::logon_helper_set_backend(nullptr);
        // The global pointer is cleared before the object is deleted, so globals() does not hand
        // out a dead one. If start() stopped early the pointer is null and the delete does
        // nothing.
        vesk::csp::set_globals(nullptr);
        delete globals_;
    }
    // The card's certificate as PEM, for OpenSSL.
    fs::path card_pem(const std::string& which) {
        const fs::path pem = scratch_.path() / (which + ".pem");
        int status = 0;
        std::string out = openssl("x509 -inform DER -in " + q(rig_->cert_file(which)) + " -out " + q(pem), &status);
        // EXPECT and not ASSERT, here and in the other helpers that return a value, because ASSERT
        // needs a void function.
        EXPECT_EQ(status, 0) << out;
        return pem;
    }
    Holder card(const std::string& which, const std::string& pin) {
        return Holder{rig_->fingerprint(which), pin, card_pem(which), {}};
    }
    // A soft EID with an authentication and a signature certificate.
    std::pair<Holder, Holder> soft_eid(const std::string& name) {
        // The PIN counter the import sets up beside the folder.
        vyx::CfgKey k = nullptr;
        EXPECT_EQ(vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", ("Kelvacard\\" + name).c_str(),
                                  vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        // Owns the key from here on and closes it when the helper returns; the raw handle stays
        // usable until then.
        vyx::CfgKeyPtr key(k);
        const std::uint32_t tries = 5;
        EXPECT_EQ(vyx::CfgSetValue(k, "PinCounter", vyx::CfgTypeDword, 0, 0, &tries, sizeof tries), vyx::CfgOk);
        // The key usages tell the two certificates apart. The fingerprints come back in the order
        // of this list: 0 is authentication, 1 is signature.
        auto fps = vesk::csp::testing::make_soft_eid(
            scratch_.path(), name,
            {{"auth", "keyUsage=digitalSignature,keyEncipherment"}, {"sign", "keyUsage=nonRepudiation"}});
        // The containers can be acquired only once the card manager sees the new soft card, so the
        // helper waits for it here.
        EXPECT_EQ(vesk::csp::testing::wait_for_soft_card(name.c_str()), "");
        const fs::path s = scratch_.path();
        return {Holder{fps[0], "12345", s / (name + "auth.cert.pem"), s / (name + "auth.key.pem")},
                Holder{fps[1], "12345", s / (name + "sign.cert.pem"), s / (name + "sign.key.pem")}};
    }
    // Gives 0 after a failure, so callers assert on the handle before they use it.
    HCRYPTPROV acquire(const std::string& container, DWORD flags = 0) {
        HCRYPTPROV p = 0;
        EXPECT_TRUE(CryptAcquireContextA(&p, container.c_str(), "Kelvaro CSP", PROV_RSA_FULL, flags))
            << std::hex << vyx::GetLastError();
        return p;
    }
    DWORD set_pin(HCRYPTPROV p, DWORD param, const std::string& pin) {
        // The call takes no length, so the PIN must end in a zero byte; c_str() provides it.
        return CryptSetProvParam(p, param, reinterpret_cast<const BYTE*>(pin.c_str()), 0) ? 0 : vyx::GetLastError();
    }

    // Signs `data` with SHA-1 and SHA-256 and has OpenSSL verify each
    // signature against the certificate; the SHA-1 block as OpenSSL opens it.
    void sign_and_verify(const Holder& h, Bytes* sha1_block = nullptr, Bytes* sha1_digest = nullptr) {
        HCRYPTPROV p = acquire(h.container);
        ASSERT_NE(p, 0u);
        const std::string text = "the data the card signs";
        const fs::path data = scratch_.path() / "data.txt", pub = scratch_.path() / "pub.pem";
        write_file(data, Bytes(text.begin(), text.end()));
        int status = 0;
        std::string out = openssl("x509 -in " + q(h.cert_pem) + " -pubkey -noout -out " + q(pub), &status);
        ASSERT_EQ(status, 0) << out;
        for (auto [alg, name] : {std::pair{CALG_SHA1, "sha1"}, std::pair{CALG_SHA_256, "sha256"}}) {
            SCOPED_TRACE(name);
            // The signature PIN serves one signature: given before each.
            ASSERT_EQ(set_pin(p, PP_SIGNATURE_PIN, h.pin), 0u);
            HCRYPTHASH hash = 0;
            ASSERT_TRUE(CryptCreateHash(p, alg, 0, 0, &hash));
            ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(text.data()), DWORD(text.size()), 0));
            DWORD n = 0;
            // A null buffer asks for the length only. Neither this call nor the short one below
            // may use up the PIN, since the real signature after them runs on the same one.
            ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &n)) << std::hex << vyx::GetLastError();
            EXPECT_EQ(n, 256u);
            Bytes sig(n);
            // One byte less than the 2048 / 8 = 256 that the signature takes. The failed call must
            // write the needed 256 back into n, which the next call then passes as its buffer
            // size.
            n = 255;
            EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n));
            EXPECT_EQ(vyx::GetLastError(), ERROR_MORE_DATA);
            EXPECT_EQ(n, 256u);
            ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) << std::hex
                                                                                          << vyx::GetLastError();
            ASSERT_EQ(n, 256u);
            const fs::path file = scratch_.path() / (std::string(name) + ".sig");
            // OpenSSL reads the signature most significant byte first.
            write_file(file, reversed(sig));
            out = openssl("dgst -" + std::string(name) + " -verify " + q(pub) + " -signature " + q(file) + " " + q(data),
                          &status);
            EXPECT_EQ(status, 0) << out;
            EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
            // The CSP's own check: the signature holds, one changed bit not.
            HCRYPTKEY key = 0;
            // The check needs a key handle. It works on the public half, so no further PIN is
            // given for it.
            ASSERT_TRUE(CryptGetUserKey(p, AT_SIGNATURE, &key));
            EXPECT_TRUE(CryptVerifySignatureA(hash, sig.data(), n, key, nullptr, 0)) << std::hex << vyx::GetLastError();
            Bytes bad = sig;
            bad[10] ^= 1;
            EXPECT_FALSE(CryptVerifySignatureA(hash, bad.data(), n, key, nullptr, 0));
            EXPECT_EQ(vyx::GetLastError(), NTE_BAD_SIGNATURE);
            EXPECT_TRUE(CryptDestroyKey(key));
            if (alg == CALG_SHA1 && sha1_block) {
                const fs::path block = scratch_.path() / "sha1.block";
                // Recovering without padding removal gives the whole 256-byte block, so the caller
                // can compare the padding as well as the digest.
                out = openssl("pkeyutl -verifyrecover -pubin -inkey " + q(pub) +
                                  " -pkeyopt rsa_padding_mode:none -in " + q(file) + " -out " + q(block),
                              &status);
                EXPECT_EQ(status, 0) << out;
                *sha1_block = read_file(block);
                // Reuses the block file, whose earlier content has been read by now.
                out = openssl("dgst -sha1 -binary -out " + q(block) + " " + q(data), &status);
                *sha1_digest = read_file(block);
            }
            EXPECT_TRUE(CryptDestroyHash(hash));
        }
        EXPECT_TRUE(CryptReleaseContext(p, 0));
    }

    // Opens what OpenSSL sealed for the certificate.
    void decrypt(const Holder& h, bool count) {
        HCRYPTPROV p = acquire(h.container);
        ASSERT_NE(p, 0u);
        ASSERT_EQ(set_pin(p, PP_KEYEXCHANGE_PIN, h.pin), 0u);
        // 15 bytes with a zero among them, so a result cut at the zero or left at full block
        // length would fail the comparison.
        const Bytes secret = {'o', 'p', 'e', 'n', ' ', 's', 'e', 's', 'a', 'm', 'e', 0, 1, 2, 3};
        const fs::path plain = scratch_.path() / "secret", sealed = scratch_.path() / "secret.enc";
        write_file(plain, secret);
        int status = 0;
        std::string out =
            openssl("pkeyutl -encrypt -certin -inkey " + q(h.cert_pem) + " -in " + q(plain) + " -out " + q(sealed),
                    &status);
        ASSERT_EQ(status, 0) << out;
        // OpenSSL writes the ciphertext most significant byte first, while CryptDecrypt expects
        // the reverse.
        const Bytes ct = reversed(read_file(sealed));
        ASSERT_EQ(ct.size(), 256u);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &key));
        const std::size_t before = count ? count_apdus(apdus_, is_decipher) : 0;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // CryptDecrypt works in place, so the second round needs a new copy of the ciphertext.
            Bytes buf = ct;
            DWORD n = DWORD(buf.size());
            // n goes in as 256, the ciphertext's length, and comes out as 15, the plaintext's.
            ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, buf.data(), &n)) << std::hex << vyx::GetLastError();
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), secret);
            if (count && round == 0) {
                // Only growth is checked, as the number of commands that one decryption takes is
                // left open.
                EXPECT_GT(count_apdus(apdus_, is_decipher), before);
                decipher_after_first_ = count_apdus(apdus_, is_decipher);
            }
        }
        // The repeat came from the decrypt cache: the card saw no second one.
        if (count) {
            // The count taken after the first round must still hold after the second.
            EXPECT_EQ(count_apdus(apdus_, is_decipher), decipher_after_first_);
        }
        EXPECT_TRUE(CryptDestroyKey(key));
        EXPECT_TRUE(CryptReleaseContext(p, 0));
    }

    // Declared before the rig so that it is destroyed after it: the card's log lies in this
    // directory.
    vesk::testing::TempDir scratch_;
    fs::path apdus_;
    // Optional because the rig's arguments are known only when start() runs.
    std::optional<CspRig> rig_;
    // Owned by the fixture: created in start() and deleted in TearDown().
    CGlobals* globals_ = nullptr;
    std::shared_ptr<ScriptedBackend> backend_;
    std::size_t decipher_after_first_ = 0;
};

class CspCardKeysOnCard : public CspCardKeysRig {
protected:
    void SetUp() override { start(); }
};

TEST_F(CspCardKeysOnCard, SignaturesOpenSslVerifiesAndTheSha1Block) {
    Bytes block, digest;
    sign_and_verify(card("sign", "123456"), &block, &digest);
    ASSERT_EQ(digest.size(), 20u);
    Bytes want = {0x00, 0x01};
    // The block fills the 256-byte modulus: 2 leading bytes, 218 of padding, 16 of separator and
    // DigestInfo header, and 20 of digest.
    want.insert(want.end(), 218, 0xFF);
    // The first zero ends the padding. The rest is the DER header of a SHA-1 DigestInfo, whose
    // last byte 0x14 announces the 20 digest bytes that follow.
    const Bytes info = {0x00, 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    want.insert(want.end(), info.begin(), info.end());
    want.insert(want.end(), digest.begin(), digest.end());
    EXPECT_EQ(block, want);

    // With CRYPT_NOHASHOID the card signs the bare hash after the padding.
    HCRYPTPROV p = acquire(rig_->fingerprint("sign"));
    ASSERT_NE(p, 0u);
    // A new context and a new signature, so the PIN is given again.
    ASSERT_EQ(set_pin(p, PP_SIGNATURE_PIN, "123456"), 0u);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(p, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0));
    BYTE value[32];
    DWORD n = sizeof value;
    // The hash value is read from the provider, so the block is compared with exactly what the CSP
    // had to sign.
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &n, 0));
    Bytes sig(256);
    n = 256;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, CRYPT_NOHASHOID, sig.data(), &n)) << std::hex
                                                                                             << vyx::GetLastError();
    // pub.pem was written by sign_and_verify above, so this part cannot run without that call.
    const fs::path file = scratch_.path() / "bare.sig", pub = scratch_.path() / "pub.pem",
                   opened = scratch_.path() / "bare.block";
    write_file(file, reversed(sig));
    int status = 0;
    std::string out = openssl("pkeyutl -verifyrecover -pubin -inkey " + q(pub) + " -pkeyopt rsa_padding_mode:none -in " +
                                  q(file) + " -out " + q(opened),
                              &status);
    ASSERT_EQ(status, 0) << out;
    Bytes bare = {0x00, 0x01};
    // 256 bytes less the three fixed ones and the 32-byte hash leave 221 of padding.
    bare.insert(bare.end(), 256 - 3 - 32, 0xFF);
    bare.push_back(0x00);
    bare.insert(bare.end(), value, value + 32);
    EXPECT_EQ(read_file(opened), bare);
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
}

TEST_F(CspCardKeysOnCard, DecryptionAndItsRepeatFromTheCache) { decrypt(card("auth", "1234"), true); }

TEST_F(CspCardKeysOnCard, KeyParametersAndExport) {
    // A silent context, so a step that needed a PIN would fail instead of asking for it.
    HCRYPTPROV p = acquire(rig_->fingerprint("sign"), CRYPT_SILENT);
    ASSERT_NE(p, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(p, AT_SIGNATURE, &key));
    // Both parameters report the modulus length in bits, not in bytes.
    for (DWORD param : {KP_KEYLEN, KP_BLOCKLEN}) {
        DWORD v = 0, n = sizeof v;
        ASSERT_TRUE(CryptGetKeyParam(key, param, reinterpret_cast<BYTE*>(&v), &n, 0));
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(v, 2048u);
    }
    // Two bytes are too few for a DWORD. The refused call sets n to 4, which makes the repeated
    // call below fit.
    DWORD alg = 0, n = 2;
    EXPECT_FALSE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &n, 0));
    EXPECT_EQ(vyx::GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(n, 4u);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &n, 0));
    EXPECT_EQ(alg, CALG_RSA_SIGN);
    DWORD perms = 0;
    n = sizeof perms;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perms), &n, 0));
    EXPECT_EQ(perms & CRYPT_EXPORT, 0u);
    // The certificate on the card, as OpenSSL wrote it out.
    n = 0;
    // The first call only asks for the length; the second fills a buffer of that size.
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &n, 0));
    Bytes der(n);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &n, 0));
    EXPECT_EQ(der, read_file(rig_->cert_file("sign")));

    n = 0;
    // Even a length query is refused for a private key blob.
    EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_TYPE);
    HCRYPTKEY other = 0;
    ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &other));
    // Starts at 1 to show that the refused call sets the length to 0.
    n = 1;
    // A public key blob is not wrapped, so naming a second key is an error.
    EXPECT_FALSE(CryptExportKey(key, other, PUBLICKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_PUBLIC_KEY);
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n));
    Bytes blob(n);
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &n));
    BLOBHEADER h{};
    // Copied out, since the blob is a plain byte vector and not a BLOBHEADER object.
    std::memcpy(&h, blob.data(), sizeof h);
    EXPECT_EQ(h.bType, PUBLICKEYBLOB);
    EXPECT_EQ(h.aiKeyAlg, CALG_RSA_SIGN);
    // The modulus, least significant byte first, is the certificate's.
    int status = 0;
    std::string out = openssl("x509 -inform DER -in " + q(rig_->cert_file("sign")) + " -noout -modulus", &status);
    ASSERT_EQ(status, 0) << out;
    // The output reads "Modulus=" and then hex. 256 bytes make 512 digits, and the cut also drops
    // the line end.
    std::string hex = out.substr(out.find('=') + 1, 512);
    Bytes modulus;
    // Two digits give one byte, for example "A3" gives 163.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) modulus.push_back(BYTE(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(blob.size(), sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + 256);
    // The modulus starts after 20 bytes: 8 of BLOBHEADER and 12 of RSAPUBKEY.
    EXPECT_EQ(Bytes(blob.begin() + 20, blob.end()), reversed(modulus));

    // The card's key pair is "generated" only at the size it has.
    HCRYPTKEY gen = 0;
    // The upper 16 bits of the flags carry the key size, here the card's own 2048.
    EXPECT_TRUE(CryptGenKey(p, AT_SIGNATURE, 2048u << 16, &gen)) << std::hex << vyx::GetLastError();
    EXPECT_TRUE(CryptDestroyKey(gen));
    // With no size in the flags the request is refused, so callers must name the size.
    EXPECT_FALSE(CryptGenKey(p, AT_SIGNATURE, 0, &gen));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_ALGID);

    // KP_CERTIFICATE: a header that is no SEQUENCE, bytes that do not decode
    // as a certificate, and a certificate of another key, all before the
    // card is asked for anything.
    const Bytes ca = read_file(rig_->cert_file("ca"));
    Bytes set = ca;
    // 0x31 is the DER tag of a SET; a certificate starts with 0x30, a SEQUENCE.
    set[0] = 0x31;
    // One byte short of the contents the header announces.
    ASSERT_EQ(ca[1], 0x82);
    Bytes truncated = ca;
    // Lowered as one number so that a borrow reaches the high byte: 0x0300 becomes 0x02FF.
    const unsigned shorter = ((unsigned(ca[2]) << 8) | ca[3]) - 1;
    truncated[2] = BYTE(shorter >> 8);
    truncated[3] = BYTE(shorter);
    struct Case {
        const Bytes* data;
        // The expected codes differ, which shows at what stage each input is turned down. The last
        // is a well-formed certificate whose key is not the card's.
        DWORD code;
    } const cases[] = {{&set, NTE_NO_MEMORY}, {&truncated, NTE_FAIL}, {&ca, NTE_BAD_PUBLIC_KEY}};
    const std::size_t pins = count_apdus(apdus_, is_pin_sent);
    for (const auto& c : cases) {
        EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, c.data->data(), 0));
        EXPECT_EQ(vyx::GetLastError(), c.code);
    }
    // An unchanged count shows that the refusals came before a PIN was sent.
    EXPECT_EQ(count_apdus(apdus_, is_pin_sent), pins);
    EXPECT_TRUE(backend_->prompts().empty());

    // A hash session key of a card key, and a bad key spec.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(p, CALG_SHA1, 0, 0, &hash));
    // A card key is an RSA key and has no session key value to hash.
    EXPECT_FALSE(CryptHashSessionKey(hash, key, 0));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_KEY);
    // A length other than 0, to show that the refused signature resets it.
    n = 5;
    EXPECT_FALSE(CryptSignHashA(hash, 3, nullptr, 0, nullptr, &n));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_ALGID);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(CryptGetUserKey(p, 3, &gen));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_KEY);
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptDestroyKey(other));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
}

class CspCardKeysOnSoftEid : public CspCardKeysRig {
protected:
    void SetUp() override { start(); }
};

TEST_F(CspCardKeysOnSoftEid, SignaturesAndDecryption) {
    auto [auth, sign] = soft_eid("carol");
    sign_and_verify(sign);
    // No command counting, as the key is not on the simulated card.
    decrypt(auth, false);
}

TEST_F(CspCardKeysOnSoftEid, SimpleBlobsOpenSslOpensAndMakes) {
    auto [auth, sign] = soft_eid("dave");
    HCRYPTPROV p = acquire(auth.container);
    ASSERT_NE(p, 0u);
    ASSERT_EQ(set_pin(p, PP_KEYEXCHANGE_PIN, auth.pin), 0u);
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &exchange));
    // Gives the bare key value, or an empty vector with the error in *code. It is tried on an
    // exportable and on a non-exportable key, so a failure here is not a test failure.
    auto plain_bytes = [](HCRYPTKEY k, DWORD* code) {
        DWORD n = 0;
        *code = 0;
        if (!CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, nullptr, &n)) {
            *code = vyx::GetLastError();
            return Bytes();
        }
        Bytes b(n);
        if (!CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, b.data(), &n)) {
            *code = vyx::GetLastError();
            return Bytes();
        }
        // A plaintext key blob starts with an 8-byte BLOBHEADER and a 4-byte key length.
        return Bytes(b.begin() + 12, b.begin() + n);
    };

    // Export: the session key wrapped for the card's key, opened by OpenSSL
    // with the soft EID's key file.
    HCRYPTKEY session = 0;
    // Exportable, or the plain value needed for the comparison could not be read.
    ASSERT_TRUE(CryptGenKey(p, CALG_AES_128, CRYPT_EXPORTABLE, &session)) << std::hex << vyx::GetLastError();
    DWORD code = 0;
    const Bytes value = plain_bytes(session, &code);
    ASSERT_EQ(code, 0u);
    ASSERT_EQ(value.size(), 16u);
    DWORD n = 0;
    ASSERT_TRUE(CryptExportKey(session, exchange, SIMPLEBLOB, 0, nullptr, &n)) << std::hex << vyx::GetLastError();
    // 8 bytes of BLOBHEADER, 4 for the wrapping algorithm and 256 for the RSA block.
    EXPECT_EQ(n, 12u + 256u);
    Bytes blob(n);
    // A separate variable, so that n keeps the full 268 for the call that succeeds.
    DWORD shorter = n - 1;
    EXPECT_FALSE(CryptExportKey(session, exchange, SIMPLEBLOB, 0, blob.data(), &shorter));
    EXPECT_EQ(vyx::GetLastError(), ERROR_MORE_DATA);
    ASSERT_TRUE(CryptExportKey(session, exchange, SIMPLEBLOB, 0, blob.data(), &n)) << std::hex << vyx::GetLastError();
    ASSERT_EQ(n, 12u + 256u);
    BLOBHEADER h{};
    ALG_ID wrap = 0;
    std::memcpy(&h, blob.data(), sizeof h);
    // The wrapping algorithm follows the 8-byte header. The header itself names the algorithm of
    // the key inside.
    std::memcpy(&wrap, blob.data() + 8, sizeof wrap);
    EXPECT_EQ(h.bType, SIMPLEBLOB);
    EXPECT_EQ(h.bVersion, 2);
    EXPECT_EQ(h.aiKeyAlg, CALG_AES_128);
    EXPECT_EQ(wrap, CALG_RSA_KEYX);
    const fs::path wrapped = scratch_.path() / "wrapped", opened = scratch_.path() / "opened";
    // The encrypted part goes to OpenSSL without the 12 leading bytes and in reversed order.
    write_file(wrapped, reversed(Bytes(blob.begin() + 12, blob.end())));
    int status = 0;
    std::string out = openssl("pkeyutl -decrypt -inkey " + q(auth.key_pem) + " -in " + q(wrapped) + " -out " +
                                  q(opened),
                              &status);
    ASSERT_EQ(status, 0) << out;
    // Compared with the value exported before, so the blob is shown to hold this session key and
    // not just a well-formed one.
    EXPECT_EQ(read_file(opened), value);
    n = 0;
    // A session key has no public half to export.
    EXPECT_FALSE(CryptExportKey(session, exchange, PUBLICKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_TYPE);

    // Import: a key OpenSSL sealed for the certificate, in a SIMPLEBLOB.
    const Bytes fresh = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Both scratch files are reused; the export's results were checked above.
    write_file(opened, fresh);
    out = openssl("pkeyutl -encrypt -certin -inkey " + q(auth.cert_pem) + " -in " + q(opened) + " -out " + q(wrapped),
                  &status);
    ASSERT_EQ(status, 0) << out;
    Bytes made(12);
    // Here the blob is built by hand in the layout checked above: header, wrapping algorithm,
    // reversed ciphertext.
    const BLOBHEADER mh{SIMPLEBLOB, CUR_BLOB_VERSION, 0, CALG_AES_128};
    const ALG_ID mw = CALG_RSA_KEYX;
    std::memcpy(made.data(), &mh, sizeof mh);
    std::memcpy(made.data() + 8, &mw, sizeof mw);
    const Bytes ct = reversed(read_file(wrapped));
    made.insert(made.end(), ct.begin(), ct.end());
    HCRYPTKEY imported = 0;
    // Names the exchange key explicitly; the second import below passes 0 and must find the card
    // key without it.
    ASSERT_TRUE(CryptImportKey(p, made.data(), DWORD(made.size()), exchange, CRYPT_EXPORTABLE, &imported))
        << std::hex << vyx::GetLastError();
    EXPECT_EQ(plain_bytes(imported, &code), fresh);
    // The caller's flags hold: without CRYPT_EXPORTABLE the key stays in.
    HCRYPTKEY kept = 0;
    ASSERT_TRUE(CryptImportKey(p, made.data(), DWORD(made.size()), 0, 0, &kept)) << std::hex << vyx::GetLastError();
    EXPECT_TRUE(plain_bytes(kept, &code).empty());
    // The empty result has to come from a refused export, not from an empty key.
    EXPECT_NE(code, 0u);
    for (HCRYPTKEY k : {session, imported, kept, exchange}) EXPECT_TRUE(CryptDestroyKey(k));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
}

TEST_F(CspCardKeysOnSoftEid, HashesTheCspTakes) {
    auto [auth, sign] = soft_eid("erin");
    HCRYPTPROV p = acquire(sign.container, CRYPT_SILENT);
    ASSERT_NE(p, 0u);
    HCRYPTHASH hash = 0;
    struct Case {
        ALG_ID alg;
        DWORD flags;
        DWORD code;
    } const cases[] = {
        {0x8001, 0, NTE_BAD_ALGID}, // MD2
        {0x8002, 0, NTE_BAD_ALGID}, // MD4
        {0x8009, 0, NTE_BAD_ALGID}, // HMAC
        {CALG_SHA1, 1, NTE_BAD_FLAGS},
    };
    // Each of these must be refused when the hash is created, before data or a key come into play.
    for (const auto& c : cases) {
        EXPECT_FALSE(CryptCreateHash(p, c.alg, 0, c.flags, &hash)) << std::hex << c.alg;
        EXPECT_EQ(vyx::GetLastError(), c.code);
    }
    // MD5 hashes, but is signed only inside CALG_SSL3_SHAMD5.
    ASSERT_TRUE(CryptCreateHash(p, CALG_MD5, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0));
    // Large enough for a 2048-bit signature, so the refusal below cannot be about the buffer's
    // size.
    Bytes sig(256);
    DWORD n = DWORD(sig.size());
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n));
    // No PIN was given and the context is silent, so this code shows that the algorithm is checked
    // before the PIN is needed.
    EXPECT_EQ(vyx::GetLastError(), NTE_BAD_ALGID);
    EXPECT_TRUE(CryptDestroyHash(hash));
    // A session key takes a certificate and ignores it.
    HCRYPTKEY session = 0;
    ASSERT_TRUE(CryptGenKey(p, CALG_AES_128, 0, &session));
    // An empty SEQUENCE: a valid header with no certificate in it, accepted because a session key
    // does not look at it.
    EXPECT_TRUE(CryptSetKeyParam(session, KP_CERTIFICATE, reinterpret_cast<const BYTE*>("\x30\x00"), 0));
    EXPECT_TRUE(CryptDestroyKey(session));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
}

// The provider parameters, through the host.
class CspParams : public CspCardKeysRig {
protected:
    void SetUp() override { start(); }
};

TEST_F(CspParams, ContainersNamesAndTheLengthProtocol) {
    HCRYPTPROV p = 0;
    // Opened by reader and not by container, so the containers listed below come from the card in
    // it.
    ASSERT_TRUE(CryptAcquireContextA(&p, rig_->reader_path().c_str(), "Kelvaro CSP", PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    char name[64];
    DWORD n = sizeof name;
    // No enumeration before one with CRYPT_FIRST.
    EXPECT_FALSE(CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &n, 0));
    EXPECT_EQ(vyx::GetLastError(), ERROR_NO_MORE_ITEMS);
    std::vector<std::string> seen;
    // CRYPT_FIRST goes only with the first length query. The calls after it pass 0 and carry on
    // from there.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        n = 0;
        if (!CryptGetProvParam(p, PP_ENUMCONTAINERS, nullptr, &n, flags)) {
            EXPECT_EQ(vyx::GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        // The 40 characters of a fingerprint and the terminating zero.
        EXPECT_EQ(n, 41u);
        DWORD small = n - 1;
        // Neither the length query nor this short read may move on to the next container. If one
        // did, the name read after them would be the wrong one and the list below would differ.
        EXPECT_FALSE(CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &small, 0));
        EXPECT_EQ(vyx::GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(small, 41u);
        n = sizeof name;
        ASSERT_TRUE(CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &n, 0));
        EXPECT_EQ(n, 41u);
        seen.emplace_back(name);
        // Bounds the loop, so an enumeration that does not end fails the test instead of hanging
        // it.
        ASSERT_LT(seen.size(), 10u);
    }
    // The order matters too: authentication first, then signature.
    EXPECT_EQ(seen, (std::vector<std::string>{rig_->fingerprint("auth"), rig_->fingerprint("sign")}));

    n = 0;
    ASSERT_TRUE(CryptGetProvParam(p, PP_NAME, nullptr, &n, 0));
    EXPECT_EQ(n, 12u);
    // Room for the 11 characters of "Kelvaro CSP" but not for the terminating zero, which the
    // length includes.
    n = 11;
    EXPECT_FALSE(CryptGetProvParam(p, PP_NAME, reinterpret_cast<BYTE*>(name), &n, 0));
    EXPECT_EQ(vyx::GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(n, 12u);
    auto dword = [&](DWORD param) {
        DWORD v = 0, len = sizeof v;
        EXPECT_TRUE(CryptGetProvParam(p, param, reinterpret_cast<BYTE*>(&v), &len, 0)) << param;
        EXPECT_EQ(len, 4u);
        return v;
    };
    EXPECT_EQ(dword(PP_PROVTYPE), PROV_RSA_FULL);
    EXPECT_EQ(dword(PP_IMPTYPE), CRYPT_IMPL_REMOVABLE | CRYPT_IMPL_MIXED);
    EXPECT_EQ(dword(PP_VERSION), 0x0200u); // the software provider's
    n = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(p, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0));
    // A context opened by reader alone reports the authentication key's container.
    EXPECT_EQ(std::string(name), rig_->fingerprint("auth"));
    n = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(p, PP_SMARTCARD_READER, reinterpret_cast<BYTE*>(name), &n, 0));
    EXPECT_EQ(std::string(name), rig_->reader());

    // The same card GUID for every context on the card.
    HCRYPTPROV other = 0;
    // Opened by container this time, so the GUID is compared between two ways of reaching the same
    // card.
    ASSERT_TRUE(CryptAcquireContextA(&other, rig_->fingerprint("sign").c_str(), "Kelvaro CSP", PROV_RSA_FULL,
                                     CRYPT_SILENT));
    BYTE g1[16], g2[16];
    DWORD l1 = 16, l2 = 16;
    ASSERT_TRUE(CryptGetProvParam(p, PP_SMARTCARD_GUID, g1, &l1, 0));
    ASSERT_TRUE(CryptGetProvParam(other, PP_SMARTCARD_GUID, g2, &l2, 0));
    EXPECT_EQ(Bytes(g1, g1 + 16), Bytes(g2, g2 + 16));

    // The user store: the two key certificates, each bound to the CSP.
    HCERTSTORE store = nullptr;
    n = sizeof store;
    // The buffer receives the store's handle itself, which the test closes below.
    ASSERT_TRUE(CryptGetProvParam(p, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &n, 0));
    ASSERT_NE(store, nullptr);
    int certs = 0;
    // The call frees the context passed to it and returns null at the end, so no certificate
    // context is left to free.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));) ++certs;
    EXPECT_EQ(certs, 2);
    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_TRUE(CryptReleaseContext(other, 0));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
}

// The PIN rules on a card whose PINs allow three tries.
class CspUserKeys : public CspCardKeysRig {
protected:
    void SetUp() override { start({"--tries", "3"}); }
    DWORD open(CContext& c, const std::string& which, DWORD flags) {
        return c.Acquire(rig_->fingerprint(which).c_str(), flags);
    }
    std::uint16_t remain(CContext& c, int pin) {
        // A start value that a three-try card does not report, so an output left unwritten is
        // noticed.
        std::uint16_t r = 99;
        EXPECT_EQ(c.Card()->pin_remain(std::uint8_t(pin), r), 0u);
        return r;
    }
    bool cached(const CContext& c, int pin) {
        SecureBuffer v;
        // The cache is asked by PIN number, reader and context serial, which is what keeps one
        // context's PIN from another. The copy it returns is dropped.
        return globals_->GetPin(pin, c.Reader().c_str(), v, nullptr, c.Serial()) == 0;
    }
};

TEST_F(CspUserKeys, PinTable) {
    vesk::Ref<vesk::IAlgPrivateKey> key;
    const SecureBuffer sign_pin(std::string_view("123456")), auth_pin(std::string_view("1234"));
    struct Row {
        const char* what;
        DWORD flags;
        ALG_ID alg;
        // Null when the row starts without a PIN.
        const SecureBuffer* cached; // PIN given to this context first
        DWORD code;
    } const rows[] = {
        {"silent, nothing cached", CRYPT_SILENT, CALG_RSA_SIGN, nullptr, NTE_SILENT_CONTEXT},
        {"verify context, nothing cached", CRYPT_VERIFYCONTEXT, CALG_RSA_KEYX, nullptr, NTE_FAIL},
        {"silent, PIN cached", CRYPT_SILENT, CALG_RSA_SIGN, &sign_pin, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new context for each row, so a PIN given in one cannot help the next.
        CContext c(nullptr, "/usr/bin/test");
        ASSERT_EQ(open(c, r.alg == CALG_RSA_SIGN ? "sign" : "auth", r.flags), 0u);
        // PIN 2 belongs to the signature key and PIN 1 to the authentication key.
        if (r.cached) c.SetPin(r.alg == CALG_RSA_SIGN ? 2 : 1, r.cached);
        EXPECT_EQ(c.GetUserPrivateKey(r.alg, key), r.code);
        // A signature PIN served that one use and is gone.
        EXPECT_FALSE(cached(c, 2));
    }
    // No row may have asked the user, not even the verification context, which is not silent.
    EXPECT_TRUE(backend_->prompts().empty());

    // A PIN cached by one context is not another's, and goes with it.
    auto a = std::make_unique<CContext>(nullptr, "/usr/bin/test");
    CContext b(nullptr, "/usr/bin/test");
    ASSERT_EQ(open(*a, "auth", CRYPT_SILENT), 0u);
    ASSERT_EQ(open(b, "auth", CRYPT_SILENT), 0u);
    a->SetPin(1, &auth_pin);
    EXPECT_FALSE(cached(b, 1));
    EXPECT_EQ(b.GetUserPrivateKey(CALG_RSA_KEYX, key), NTE_SILENT_CONTEXT);
    // Copied out before the context goes, as the lookup after its end still needs them.
    const std::uint64_t serial = a->Serial();
    const std::string reader = a->Reader();
    a.reset();
    SecureBuffer v;
    EXPECT_EQ(globals_->GetPin(1, reader.c_str(), v, nullptr, serial), NTE_FAIL);

    // Asked through the PIN dialog when the context may ask.
    CContext asks(nullptr, "/usr/bin/test");
    ASSERT_EQ(open(asks, "auth", 0), 0u);
    // Queues one scripted answer, used up by the single prompt expected below.
    backend_->push_pin("1234");
    EXPECT_EQ(asks.GetUserPrivateKey(CALG_RSA_KEYX, key), 0u);
    ASSERT_EQ(backend_->prompts().size(), 1u);
    EXPECT_EQ(backend_->prompts()[0].kind, ScriptedBackend::Kind::pin);
    EXPECT_FALSE(cached(asks, 1)); // a typed PIN is never cached

    // A wrong PP_KEYEXCHANGE_PIN costs one try and is not cached.
    CContext wrong(nullptr, "/usr/bin/test");
    ASSERT_EQ(open(wrong, "auth", CRYPT_SILENT), 0u);
    // Read from the card and not assumed, since earlier steps worked on the same PIN.
    const std::uint16_t before = remain(wrong, 1);
    EXPECT_EQ(wrong.SetProvPin(PP_KEYEXCHANGE_PIN, SecureBuffer(std::string_view("9999"))), SCARD_W_WRONG_CHV);
    EXPECT_EQ(remain(wrong, 1), before - 1);
    EXPECT_FALSE(cached(wrong, 1));
    EXPECT_EQ(wrong.SetProvPin(PP_KEYEXCHANGE_PIN, auth_pin), 0u);
    EXPECT_TRUE(cached(wrong, 1));
    // The correct PIN puts the counter back to its full three tries.
    EXPECT_EQ(remain(wrong, 1), 3);
}

TEST_F(CspUserKeys, BlockedPinIsNotSent) {
    CContext c(nullptr, "/usr/bin/test");
    ASSERT_EQ(open(c, "sign", CRYPT_SILENT), 0u);
    const SecureBuffer bad(std::string_view("000000"));
    DWORD rc = 0;
    // Two of the three tries; the third is made apart because its code may differ.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.SubmitPin(2, bad), SCARD_W_WRONG_CHV);
    rc = c.SubmitPin(2, bad);
    // The last wrong try may be reported as wrong or as blocked. The counter below is what must be
    // 0.
    EXPECT_TRUE(rc == SCARD_W_CHV_BLOCKED || rc == SCARD_W_WRONG_CHV) << std::hex << rc;
    EXPECT_EQ(remain(c, 2), 0);
    // Taken after the block, so that even one more VERIFY with data would show as a difference.
    const std::size_t sent = count_apdus(apdus_, is_pin_sent);
    const SecureBuffer right(std::string_view("123456"));
    // The correct PIN is refused as well, without being sent to the card.
    EXPECT_EQ(c.SubmitPin(2, right), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(count_apdus(apdus_, is_pin_sent), sent);
    EXPECT_TRUE(backend_->prompts().empty()); // silent: no message box
    // A context that may show one tells the user.
    CContext shows(nullptr, "/usr/bin/test");
    ASSERT_EQ(open(shows, "sign", 0), 0u);
    // Queues the answer to the message box, the one prompt this context should show.
    backend_->push(ScriptedBackend::Kind::message);
    EXPECT_EQ(shows.SubmitPin(2, right), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(count_apdus(apdus_, is_pin_sent), sent);
    ASSERT_EQ(backend_->prompts().size(), 1u);
    EXPECT_EQ(backend_->prompts()[0].kind, ScriptedBackend::Kind::message);
}

} // namespace
