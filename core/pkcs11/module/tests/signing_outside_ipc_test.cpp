// Signatures and decryption on the card tokens as programs we did not write
// do them: opensc's pkcs11-tool over a soft EID and over the simulator's
// MyEID card with the standard PKCS#15 card in a private pcscd's vpcd
// reader served by the session manager's card server, each result checked
// by OpenSSL with the certificate's key.
#include <atomic>
#include <optional>

#include "core/pkcs11/module/tests/outside_fixture.h"
#include "core/pkcs11/module/tests/p11_calls.h"
#include "core/runtime/os/text.h"

namespace vesk::pkcs11_test {
namespace {

// This PIN goes into pkcs11-tool's command line without quotes, so it must hold no character that
// the shell treats specially.
const std::string kSoftPin = "S9t4k2Qm";

// The temporary stream is closed at the end of the statement, so the file is complete before a
// command reads it.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The fixture's module serves the test process, while pkcs11-tool loads the same library in a
// process of its own. Only files in scratch_ pass between the tools, and a login in one process
// does not count in another.
class Pkcs11SigningOutsideTest : public Pkcs11OutsideFixture {
protected:
    // The soft EID in slot 0 and the vpcd card's PIN-1 token in slot 2.
    void start_both() {
        // The soft EID's files must be there before the session manager starts and the card goes
        // in, as the tests rely on the slot numbers 0 and 2.
        make_soft_eid(root_.path() / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "alice",
                      scratch_.path(), kSoftPin);
        if (HasFatalFailure()) return;
        start_sessman();
        insert_myeid();
    }
    // Arguments are passed on as they stand: file names come quoted from file(), and each command
    // that needs the private key brings its own login.
    std::string tool(const std::string& arguments, int* status) {
        return run("pkcs11-tool --module " + shell_quote(kLibrary) + " " + arguments, status);
    }
    std::string file(const std::string& name) const { return shell_quote((scratch_.path() / name).string()); }
    // The certificate's public key of the token for OpenSSL, as pub<slot>.pem.
    void public_key(CK_SLOT_ID slot) {
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        P11 p11{f_};
        CK_SESSION_HANDLE s = p11.open(slot);
        const auto certs = p11.find_class(s, CKO_CERTIFICATE);
        ASSERT_EQ(certs.size(), 1u);
        const Bytes der = p11.attr(s, certs[0], CKA_VALUE);
        put(scratch_.path() / "cert.der", std::string(der.begin(), der.end()));
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
        // Starting from -1 keeps a status that was never set from passing as success.
        int status = -1;
        const std::string out = run_command("openssl x509 -inform DER -in " + file("cert.der") + " -pubkey -noout -out " +
                                                file("pub" + std::to_string(slot) + ".pem") + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
    }
    vesk::testing::TempDir scratch_;
};

// A slot number as start_both() lays them out, with the PIN of the token in it.
struct Token {
    CK_SLOT_ID slot;
    std::string pin;
};

TEST_F(Pkcs11SigningOutsideTest, PkcsToolsOwnTestPassesOnTheSoftEidAndTheVpcdCard) {
    start_both();
    if (HasFatalFailure()) return;
    for (const Token& t : {Token{0, kSoftPin}, Token{2, fake_cards::kMyEidPin1}}) {
        SCOPED_TRACE(t.slot);
        int status = -1;
        const std::string out = tool("--slot " + std::to_string(t.slot) + " --test --login --pin " + t.pin, &status);
        EXPECT_EQ(status, 0) << out;
        // The exit status and the closing text are both required, so a failure reported in only
        // one of them is still noticed.
        EXPECT_NE(out.find("No errors"), std::string::npos) << out;
        // pkcs11-tool's signature part takes only mechanisms the hardware
        // computes; the soft EID's keys are in this process.
        if (t.slot == 2) {
            EXPECT_NE(out.find("SHA256-RSA-PKCS"), std::string::npos) << "the SHA-2 signatures were tested\n" << out;
            EXPECT_EQ(out.find("Signatures: not implemented"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("SHA1-RSA-PKCS: OK"), std::string::npos) << out;
        }
    }
}

// One signature by pkcs11-tool and the openssl command that must accept it. KEY stands for the
// public key's file name, which differs per token and is filled in by the test.
struct ToolCase {
    const char* mechanism;
    const char* extra;    // pkcs11-tool's further arguments
    bool hashed_input;    // the input file holds the message's SHA-256 digest
    const char* openssl;  // the check, over in.bin, msg.bin, sig.bin and the key
};

// In the PSS row the tool is given the digest, while OpenSSL gets msg.bin and hashes it itself.
const ToolCase kToolCases[] = {
    {"RSA-PKCS", "", false, "pkeyutl -verify -pubin -inkey KEY -in in.bin -sigfile sig.bin"},
    {"SHA1-RSA-PKCS", "", false, "dgst -sha1 -verify KEY -signature sig.bin in.bin"},
    {"SHA256-RSA-PKCS", "", false, "dgst -sha256 -verify KEY -signature sig.bin in.bin"},
    {"RSA-PKCS-PSS", "--hash-algorithm SHA256 --mgf MGF1-SHA256 --salt-len 32", true,
     "dgst -sha256 -verify KEY -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature sig.bin msg.bin"},
    {"RSA-X-509", "", false,
     "pkeyutl -verifyrecover -pubin -inkey KEY -pkeyopt rsa_padding_mode:none -in sig.bin -out rec.bin"},
};

TEST_F(Pkcs11SigningOutsideTest, PkcsToolSignaturesVerifyWithOpensslAndItsDecryptionOpensOpensslsEncryption) {
    start_both();
    if (HasFatalFailure()) return;
    const std::string message = "a message for every mechanism";
    put(scratch_.path() / "msg.bin", message);
    int status = -1;
    std::string out = run_command("openssl dgst -sha256 -binary -out " + file("hash.bin") + " " + file("msg.bin") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    for (const Token& t : {Token{0, kSoftPin}, Token{2, fake_cards::kMyEidPin1}}) {
        SCOPED_TRACE(t.slot);
        public_key(t.slot);
        if (HasFatalFailure()) return;
        const std::string key = "pub" + std::to_string(t.slot) + ".pem";
        const std::string login = "--slot " + std::to_string(t.slot) + " --login --pin " + t.pin + " ";
        for (const ToolCase& c : kToolCases) {
            SCOPED_TRACE(c.mechanism);
            // Each case reuses in.bin, and copy_file would fail on the existing file without the
            // overwrite option.
            fs::copy_file(scratch_.path() / (c.hashed_input ? "hash.bin" : "msg.bin"), scratch_.path() / "in.bin",
                          fs::copy_options::overwrite_existing);
            out = tool(login + "--sign -m " + c.mechanism + " " + c.extra + " --input-file " + file("in.bin") +
                           " --output-file " + file("sig.bin"),
                       &status);
            // Fatal, because sig.bin may still hold the previous case's signature and the check
            // after a failed run would then read that.
            ASSERT_EQ(status, 0) << out;
            std::string check = c.openssl;
            // Turns "-verify KEY" into "-verify pub2.pem" for slot 2. A row without KEY would make
            // replace() throw, as find() then returns npos.
            check.replace(check.find("KEY"), 3, key);
            out = run_command("cd " + shell_quote(scratch_.path().string()) + " && openssl " + check + " 2>&1", &status);
            EXPECT_EQ(status, 0) << out;
            if (std::string(c.mechanism) == "RSA-X-509") {
                const std::string recovered = slurp(scratch_.path() / "rec.bin");
                // Keeps the subtraction below from wrapping when the recovered block is missing or
                // short.
                ASSERT_GT(recovered.size(), message.size());
                EXPECT_EQ(recovered.substr(recovered.size() - message.size()), message);
                // The message does not begin with a zero byte, so the first non-zero byte marks
                // its start: position 227 for 29 bytes in a 256-byte block.
                EXPECT_EQ(recovered.find_first_not_of('\0'), recovered.size() - message.size())
                    << "raw RSA of the data left-padded with zeros";
            }
        }
        // The text names the slot, so a dec.bin left by the first token cannot pass for the second
        // token's result.
        put(scratch_.path() / "secret.bin", "the secret of token " + std::to_string(t.slot));
        out = run_command("openssl pkeyutl -encrypt -pubin -inkey " + file(key) + " -in " + file("secret.bin") +
                              " -out " + file("enc.bin") + " 2>&1",
                          &status);
        ASSERT_EQ(status, 0) << out;
        out = tool(login + "--decrypt -m RSA-PKCS --input-file " + file("enc.bin") + " --output-file " + file("dec.bin"),
                   &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(slurp(scratch_.path() / "dec.bin"), slurp(scratch_.path() / "secret.bin"));
    }
}

// The card server's process for this session, from its pid file.
pid_t card_server(const fs::path& root) {
    std::uint32_t session = 0;
    // If the session number cannot be found, 0 is used, and the pid file is looked for under that
    // number.
    if (vyx::OsGetSessionId(std::uint32_t(::getpid()), &session) != 0) session = 0;
    const std::string text = slurp(root / "run" / ("cardserver-" + std::to_string(session) + ".pid"));
    // An empty or missing pid file gives -1, which a caller must not hand to kill(): there it
    // would address every process it may signal.
    return text.empty() ? -1 : pid_t(std::stol(text));
}

// Joins all regular files below the folder. A folder that cannot be opened gives an empty string,
// so a caller must first find something it expects there.
std::string every_log(const fs::path& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file()) all += slurp(e.path());
    return all;
}

TEST_F(Pkcs11SigningOutsideTest, AfterTheCardServerForgetsItsPinsTheTokenIsLoggedOutAndNoPinReachesTheCard) {
    // Every trace level of every program on.
    auto set_flags = [](const char* module, std::uint32_t v) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", module, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &v, 4), vyx::CfgOk);
    };
    // Written before the session manager and the module start, so the flags are already set when
    // they do.
    set_flags("*", 0xFFFFFFFFu);
    start_sessman();
    insert_myeid();
    std::atomic<int> verifies{0};
    card_->card().set_interceptor([&](const cardsim::Apdu& a) -> std::optional<Bytes> {
        // VERIFY without data only asks for the PIN's state, so it is not counted as a PIN sent.
        if (a.ins == 0x20 && !a.data.empty()) ++verifies;
        return std::nullopt;
    });
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    P11 p11{f_};
    // This test makes no soft EID, so the card's PIN-1 token is in slot 0 here and not in slot 2.
    CK_SESSION_HANDLE s = p11.open(0);
    ASSERT_EQ(p11.login(s, fake_cards::kMyEidPin1), CKR_OK) << VeskGetErrorDesc();
    const auto keys = p11.find_class(s, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // sizeof data counts the closing zero, so 8 bytes are signed. 512 bytes hold the signature of
    // a 4096-bit key, the largest size reported for RSA.
    CK_BYTE data[] = "sign me", sig[512];
    auto sign = [&] {
        CK_ULONG n = sizeof sig;
        CK_RV rv = f_->C_SignInit(s, &m, keys[0]);
        return rv ? rv : f_->C_Sign(s, data, sizeof data, sig, &n);
    };
    ASSERT_EQ(sign(), CKR_OK) << VeskGetErrorDesc();

    const pid_t server = card_server(root_.path());
    // Must hold before the signal is sent, as card_server() returns -1 when it finds no process.
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGUSR1), 0);
    int before = verifies.load();
    // The request is taken up by the server's loop; a signature made before
    // it was may still have sent the PIN it kept, one made after may not.
    CK_RV rv = CKR_OK;
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The count is taken again after each signature that succeeds, since that one may have sent
    // the PIN. It is not taken after the first refusal, so a PIN sent during the refused attempt
    // still shows below. If no refusal comes within 60 seconds, rv stays CKR_OK and the next check
    // fails.
    while ((rv = sign()) == CKR_OK && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        before = verifies.load();
    }
    EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_INFO info{};
    ASSERT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
    // The session itself stays open and only falls back to its public state, so the same handle
    // can log in again below.
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION) << "the token logged out";
    EXPECT_EQ(sign(), CKR_USER_NOT_LOGGED_IN) << "the key is private";
    EXPECT_EQ(verifies.load(), before) << "no PIN went to the card";
    ASSERT_EQ(p11.login(s, fake_cards::kMyEidPin1), CKR_OK) << VeskGetErrorDesc();
    // The new login sends the PIN exactly once.
    EXPECT_EQ(verifies.load(), before + 1);
    EXPECT_EQ(sign(), CKR_OK) << VeskGetErrorDesc();
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    // The interceptor refers to the local counter, which ends with this function, while the card
    // belongs to the fixture and lives longer.
    card_->card().set_interceptor(nullptr);

    const std::string logs = every_log(root_.path() / "log");
    // Without this, empty logs would pass the searches for the PIN below.
    ASSERT_NE(logs.find(" P11: "), std::string::npos) << "the module's lines are in the log";
    const std::string pin = fake_cards::kMyEidPin1;
    // The model's PIN is four digits, which a log may hold by chance: its
    // bytes are looked for in hex, as a dump shows them.
    EXPECT_EQ(logs.find(hex_upper(bytes(pin))), std::string::npos);
    // The same PIN as a dump with spaces writes it: the digits 7 and 8 become "37 38".
    std::string spaced;
    for (char c : pin) {
        // Room for two hex digits, the space and the closing zero.
        char two[4];
        std::snprintf(two, sizeof two, "%02X ", static_cast<unsigned char>(c));
        spaced += two;
    }
    // The last space goes, so that a PIN at the end of a dumped line is found too.
    spaced.pop_back();
    EXPECT_EQ(logs.find(spaced), std::string::npos) << "no PIN in an APDU dump";
}

} // namespace
} // namespace vesk::pkcs11_test
