// On-card key generation through the fake resource manager: the commands
// IP9 and IP10 cards get, byte for byte where they are fixed; the key
// directory naming the keys the models made; the terminal's signature
// judged by openssl; the machine's terminal key file and its refusals; and
// refusals of the card that must leave the directory as it was.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/clearcrd/secure_channel.h"
#include "agent/clearcrd/terminal_key.h"
#include "agent/clearcrd/tests/clearcrd_test_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "testing/cardsim/worker_terminal.h"

namespace vesk::clearcrd_test {
namespace {

namespace fs = std::filesystem;
using clearcrd::format_card;
using clearcrd::generate_keys;

// Stores the path as the value the loader of the terminal key looks up, so a test can point the
// machine at another file. The ASSERTs return only from this helper; the calling test goes on
// after a failure here.
void set_key_file(const std::string& path) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    // The wrapper owns the handle, so the early return of a failing ASSERT below still gives it
    // back; raw may be used only while the wrapper lives.
    vyx::CfgKeyPtr key(raw);
    // The size counts the terminating NUL: a path of 10 characters is written as 11 bytes, and the
    // empty path as 1 byte, which leaves a value that exists but names no file.
    ASSERT_EQ(vyx::CfgSetValue(raw, clearcrd::kTerminalAuthKeyValue, vyx::CfgTypeString, 0, 0, path.c_str(),
                               std::uint32_t(path.size() + 1)),
              vyx::CfgOk);
}

// The unnamed stream is destroyed at the end of its statement, so the text is flushed and the file
// closed before the mode changes. The explicit chmod gives exactly the mode asked for, whatever
// the umask or the mode of a file already there.
void write_text(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The commands the card saw from entry `from` of its log on.
void commands_from(cardsim::CardModel& card, std::size_t from, std::vector<Bytes>* out) {
    // Appends to out without clearing it. Tests take the size of the log just before the call
    // under test and pass it as from, so the commands of the formatting are left out.
    const auto entries = card.log().entries();
    for (std::size_t i = from; i < entries.size(); ++i) out->push_back(entries[i].command);
}

// SELECT by file identifier, high byte first: sel(0x5B01) ends in 02 5B 01, where 02 is the length
// of the identifier.
Bytes sel(std::uint16_t fid) { return {0x00, 0xA4, 0x00, 0x0C, 0x02, std::uint8_t(fid >> 8), std::uint8_t(fid)}; }
// The digits have to be those of kPin in ASCII, because the tests compare this command with what
// generate_keys sent for kPin.
Bytes pin_verify() { return {0x00, 0x20, 0x00, 0x81, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'}; }
// Sent after every selection of a key file in the IP9 sequence. Before a generation its answer
// tells whether the file already holds a key, which ends the procedure.
const Bytes kKeyLength = {0x00, 0xCA, 0x01, 0x00, 0x06};
const Bytes kIp9Generate = {0x00, 0x46, 0x00, 0x00, 0x09, 0x92, 0x00, 0x04, 0x00, 0x00, 0x11, 0x01, 0x00, 0x01};

// Every test starts with a freshly made terminal whose key file is installed on the machine. The
// card is not inserted here but by formatted(), so a test chooses its kind and can go through
// several in turn.
class ClearcrdKeygen : public FakeReaderTest {
protected:
    void SetUp() override {
        FakeReaderTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it is checked here
        // before root_ is used.
        if (HasFatalFailure()) return;
        // Both terminal helpers answer with an error text, and the empty string means success.
        ASSERT_EQ(cardsim::make_worker_terminal(terminal_), "");
        key_file_ = root_.path() / "terminal.pem";
        ASSERT_EQ(cardsim::install_worker_terminal(key_file_, terminal_), "");
    }
    // A worker card formatted as FORMAT leaves it, trusting the test's terminal.
    std::shared_ptr<cardsim::WorkerCardModel> formatted(WorkerCard kind) {
        // The order matters: the trust in the terminal and the IP9B directory have to be on the
        // card before format_card runs, so that the generation later meets them as the formatting
        // left them.
        auto card = insert(kind);
        cardsim::trust_worker_terminal(*card, terminal_);
        // The old entries are built from 20-byte values of zeros, so entries carrying the hashes
        // of the new keys can only have been written by the generation.
        if (kind == WorkerCard::ip9b) // its clearing keeps the issued directory
            card->set_file({0x4402}, padded(ip9_prkdf_entries(Bytes(20, 0), Bytes(20, 0)), 544, 0xFF));
        // EXPECT, because ASSERT cannot be used in a function that returns a value; a failed
        // format is reported and the test goes on. The output is drained afterwards so that the
        // next output() holds only what the generation printed.
        EXPECT_EQ(format_card(kPin, kReader), 0u) << VeskGetErrorDesc();
        (void)output();
        return card;
    }
    cardsim::WorkerTerminal terminal_;
    fs::path key_file_;
};

TEST_F(ClearcrdKeygen, Ip9CardsGetTwoKeysNamedByTheHashOfTheirModulus) {
    // Both kinds must give the same commands and the same directory, although IP9B starts from a
    // directory that already has entries. The reader is removed at the end of each round so that
    // the next card can be inserted under the same name.
    for (WorkerCard kind : {WorkerCard::ip9, WorkerCard::ip9b}) {
        SCOPED_TRACE(kind == WorkerCard::ip9 ? "IP9" : "IP9B");
        auto card = formatted(kind);
        const Bytes unused_before = card->file({0x5033});
        const std::size_t from = card->log().entries().size();
        ASSERT_EQ(generate_keys(kPin, kReader), 0u) << VeskGetErrorDesc();
        const std::string out = output();
        // One search for the joined text, so the four lines must follow each other directly and in
        // this order.
        EXPECT_NE(out.find("=== Generate new auth key\n=== Generate new Sign key\n=== Updating \"PrkDF\"\n"
                           "=== Updating \"UnusedSpace\"\n"),
                  std::string::npos)
            << out;
        std::vector<Bytes> sent;
        commands_from(*card, from, &sent);
        // Up to the second modulus the commands are the procedure's own.
        const Bytes get_modulus = {0x00, 0xCA, 0x01, 0x01, 0x80};
        // The modulus command asks for 0x80 = 128 bytes and this GET RESPONSE fetches 2 more, 130
        // in all; the modulus itself is 128 bytes, as checked below.
        const Bytes get_rest = {0x00, 0xC0, 0x00, 0x00, 0x02};
        // Each key file is selected, asked for its key length, made to generate, then selected
        // again to read the modulus back. The second file lies in directory 5016, which therefore
        // has to be selected before 5B05.
        const std::vector<Bytes> fixed = {
            pin_verify(),
            {0x00, 0xCB, 0x00, 0xFF, 0x08, 0xB6, 0x03, 0x83, 0x01, 0x01, 0xDF, 0x3B, 0x00},
            sel(0x0001), kKeyLength,
            sel(0x5B01), kKeyLength, kIp9Generate,
            sel(0x5B01), kKeyLength, get_modulus, get_rest,
            sel(0x5016),
            sel(0x5B05), kKeyLength, kIp9Generate,
            sel(0x5B05), kKeyLength, get_modulus, get_rest,
            sel(0x4402),
        };
        // Guards the indexing below. More commands may follow: those that write the directory and
        // the free space carry data that depends on the keys, so their effect is checked in the
        // files instead.
        ASSERT_GE(sent.size(), fixed.size());
        for (std::size_t i = 0; i < fixed.size(); ++i)
            EXPECT_EQ(testing::der_bytes::to_hex(sent[i]), testing::der_bytes::to_hex(fixed[i])) << "command " << i;

        auto* auth = card->generated_key(0x5B01);
        auto* sign = card->generated_key(0x5B05);
        ASSERT_TRUE(auth && sign);
        Bytes m, e;
        ASSERT_TRUE(auth->public_numbers(m, e));
        EXPECT_EQ(m.size(), 128u);
        // The last field is a DER INTEGER, 02 02 04 00, which is 1024, the modulus length in bits.
        // This path is the bare 5B01, while the signature key has its full path from 3F00.
        KeyRow first{"identification", 1, false, update_execute_by_1(), 0x45, kUsageAuthentication, 0,
                     key_hash(*auth), tlv(0x04, {0x5B, 0x01}), {0x02, 0x02, 0x04, 0x00}};
        KeyRow second{"signature", 2, true, execute_by_2_update_by_1(), 0x46, kUsageSignature, 0, key_hash(*sign),
                      tlv(0x04, {0x3F, 0x00, 0x50, 0x16, 0x5B, 0x05}), {0x02, 0x02, 0x04, 0x00}};
        // The file is longer than its entries, so only the records at its start are compared and
        // the filler behind them is left out.
        const Bytes prkdf = leading_sequences(card->file({0x4402}));
        EXPECT_EQ(difference(prkdf, concat({key_entry(first), key_entry(second)})), "");
        EXPECT_EQ(asn1parse(prkdf, root_.path(), "ip9-prkdf"), "");
        // The two key files' records left the free space, the rest stayed.
        Bytes want;
        // The expected free space is worked out from the records of a formatted card by dropping
        // the two that name the new key files. What remains must keep its order and bytes.
        const Bytes all = free_space_records(kind);
        for (std::size_t at = 0; at < all.size();) {
            // A record is a tag, one length byte and the body, so a length byte of 0x20 gives a
            // step of 34 bytes. This holds only for bodies below 128 bytes, where DER uses a
            // single length byte.
            const std::size_t n = std::size_t(all[at + 1]) + 2;
            const Bytes record(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + n));
            // The search patterns include the tag and length of the path, 04 04 3F 00 5B 01 for
            // the first, so a longer path that merely contains the same identifiers does not
            // match.
            const Bytes p1 = tlv(0x04, {0x3F, 0x00, 0x5B, 0x01}), p2 = tlv(0x04, {0x3F, 0x00, 0x50, 0x16, 0x5B, 0x05});
            const bool gone = std::search(record.begin(), record.end(), p1.begin(), p1.end()) != record.end() ||
                              std::search(record.begin(), record.end(), p2.begin(), p2.end()) != record.end();
            if (!gone) want.insert(want.end(), record.begin(), record.end());
            at += n;
        }
        EXPECT_EQ(difference(leading_sequences(card->file({0x5033})), want), "");
        // Shows that the file really changed, which the comparison with the computed records alone
        // would not prove.
        EXPECT_NE(unused_before, card->file({0x5033}));
        fake_->remove_reader(kReader);
    }
}

TEST_F(ClearcrdKeygen, Ip10TerminalAuthenticatesAndTheCardMakesTwo2048BitKeys) {
    auto card = formatted(WorkerCard::ip10);
    const std::size_t from = card->log().entries().size();
    ASSERT_EQ(generate_keys(kPin, kReader), 0u) << VeskGetErrorDesc();
    const std::string out = output();
    EXPECT_NE(out.find("=== External Authenticate\n=== Create auth key\n=== Create sign key\n=== Writing \"PrkDF\"\n"
                       "=== Updating \"PrkDF\"\n=== Updating \"UnusedSpace\"\n"),
              std::string::npos)
        << out;

    // What travelled over the channel, unwrapped by the card.
    const Bytes ea = card->external_authenticate_data();
    // 72 bytes are the 8 of the terminal's identifier followed by the signature as two plain
    // 32-byte numbers, r and then s.
    ASSERT_EQ(ea.size(), 72u);
    // Length in extended form: a zero byte, then 0x019F = 415 bytes of certificate, too many for a
    // single length byte.
    const Bytes cert_length = {0x00, 0x01, 0x9F};
    // The signature differs from run to run, so its bytes in the expected EXTERNAL AUTHENTICATE
    // are taken from what the card received; only the header and the identifier are really
    // compared here, and openssl judges the signature further down. The two generate commands
    // differ in the key number alone, 04 and 0A.
    const std::vector<Bytes> want = {
        {0x0C, 0x22, 0x41, 0xB6, 0x06, 0x83, 0x01, 0x01, 0x95, 0x01, 0x80},
        concat({{0x0C, 0x2A, 0x00, 0xBE}, cert_length, terminal_.certificate}),
        concat({{0x0C, 0x22, 0x81, 0xA4, 0x0D, 0x83, 0x08}, terminal_.key_reference, {0x95, 0x01, 0x80}}),
        {0x8C, 0x84, 0x00, 0x00, 0x08},
        concat({{0x0C, 0x82, 0x00, 0x00, 0x48}, terminal_.id, Bytes(ea.begin() + 8, ea.end())}),
        {0x0C, 0x46, 0x02, 0x04, 0x08, 0x7F, 0x49, 0x05, 0x82, 0x03, 0x01, 0x00, 0x01},
        {0x0C, 0x46, 0x02, 0x0A, 0x08, 0x7F, 0x49, 0x05, 0x82, 0x03, 0x01, 0x00, 0x01},
    };
    const auto secure = card->secure_commands();
    ASSERT_EQ(secure.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(testing::der_bytes::to_hex(secure[i]), testing::der_bytes::to_hex(want[i])) << "command " << i;
    // The plain commands: the PIN, the channel's setup, then after the reset
    // the application, the PIN again and the directory image.
    std::vector<Bytes> sent;
    commands_from(*card, from, &sent);
    std::vector<Bytes> plain;
    // Class byte 00 marks the commands sent outside the channel; the wrapped ones have another
    // class and were compared above in their unwrapped form.
    for (const Bytes& c : sent)
        if (c[0] == 0x00) plain.push_back(c);
    ASSERT_GE(plain.size(), 8u);
    EXPECT_EQ(plain[0], pin_verify());
    EXPECT_EQ(plain[1], (Bytes{0x00, 0x22, 0x41, 0xA4, 0x06, 0x80, 0x01, 0x4F, 0x83, 0x01, 0x03}));
    // Only the fixed start is compared. The lengths nest: 0x45 = 69 is 2 + 67, 0x43 = 67 is 2 +
    // 65, and the 65 bytes are 04 and the two 32-byte coordinates of a public point, which are not
    // fixed.
    EXPECT_EQ(Bytes(plain[2].begin(), plain[2].begin() + 10),
              (Bytes{0x00, 0x86, 0x00, 0x00, 0x45, 0x7C, 0x43, 0x85, 0x41, 0x04}));
    EXPECT_EQ(plain[3], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x45}));
    std::size_t aid = 4;
    while (aid < plain.size() && plain[aid][1] != 0xA4) ++aid; // GET RESPONSEs of the wrapped answers
    // Also catches a loop that found no SELECT and ran to the end, before the three entries are
    // indexed.
    ASSERT_LT(aid + 2, plain.size());
    EXPECT_EQ(plain[aid], concat({{0x00, 0xA4, 0x04, 0x00, 0x0C}, Bytes(std::begin(cardsim::kPkcs15Aid),
                                                                          std::end(cardsim::kPkcs15Aid))}));
    EXPECT_EQ(plain[aid + 1], pin_verify());
    EXPECT_EQ(plain[aid + 2], sel(0x4408));

    // The signed input is 273 bytes; openssl checks the terminal's signature.
    const Bytes input = card->terminal_signed_input();
    // The identifier lies at offsets 32 to 39 and the terminal's block fills the last 193 bytes
    // from offset 80. The other parts are not compared one by one, but the signature covers all
    // 273 bytes.
    ASSERT_EQ(input.size(), 273u);
    EXPECT_EQ(Bytes(input.begin() + 32, input.begin() + 40), terminal_.id);
    EXPECT_EQ(Bytes(input.end() - 193, input.end()), terminal_.auth_block);
    // The card gets r and s side by side, while openssl verifies a DER signature, so the two
    // numbers are re-encoded first.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them too and they must
    // not be freed on their own.
    ASSERT_TRUE(ECDSA_SIG_set0(sig, BN_bin2bn(ea.data() + 8, 32, nullptr), BN_bin2bn(ea.data() + 40, 32, nullptr)));
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_ECDSA_SIG allocates the buffer itself, hence OPENSSL_free
    // once it is written out.
    const int der_length = i2d_ECDSA_SIG(sig, &der);
    ASSERT_GT(der_length, 0);
    std::ofstream(root_.path() / "sig.der", std::ios::binary).write(reinterpret_cast<const char*>(der), der_length);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    std::ofstream(root_.path() / "input.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    std::ofstream(root_.path() / "terminal.pub") << terminal_.public_pem;
    int status = -1;
    const std::string verdict = testing::run_command(
        "cd " + testing::shell_quote(root_.path().string()) +
            " && openssl dgst -sha256 -verify terminal.pub -signature sig.der input.bin 2>&1",
        &status);
    EXPECT_EQ(status, 0) << verdict;
    EXPECT_NE(verdict.find("Verified OK"), std::string::npos) << verdict;

    // The directory names the keys 4 and 10 the card made.
    auto* auth = card->generated_key(4);
    auto* sign = card->generated_key(10);
    ASSERT_TRUE(auth && sign);
    Bytes m, e;
    ASSERT_TRUE(sign->public_numbers(m, e));
    // 256 bytes are 2048 bits, and the exponent read back is the 01 00 01 sent in the generate
    // command.
    EXPECT_EQ(m.size(), 256u);
    EXPECT_EQ(e, (Bytes{0x01, 0x00, 0x01}));
    // An IP10 key is found by number and not by file: the path is an empty OCTET STRING, 04 00,
    // followed by the INTEGER 4, or 10 for the signature key.
    KeyRow first{"identification", 1, false, update_execute_by_1(), 0x04, kUsageAuthentication, 4, key_hash(*auth),
                 concat({{0x04, 0x00}, {0x02, 0x01, 0x04}})};
    KeyRow second{"signature", 2, true, execute_by_2_update_by_1(), 0x0A, kUsageSignature, 10, key_hash(*sign),
                  concat({{0x04, 0x00}, {0x02, 0x01, 0x0A}})};
    const Bytes prkdf = leading_sequences(card->file({0x4408}));
    EXPECT_EQ(difference(prkdf, concat({key_entry(first), key_entry(second)})), "");
    EXPECT_EQ(asn1parse(prkdf, root_.path(), "ip10-prkdf"), "");
    // Slots 4 and 10 are absent because the new keys occupy them. The slots left up to 9 carry the
    // rights of the authentication key, and 11 and 12 those of the signature key.
    Bytes free;
    for (std::uint8_t k : {5, 6, 7, 8, 9}) free = concat({free, free_space({}, k, 2048, 1, update_execute_by_1())});
    for (std::uint8_t k : {11, 12}) free = concat({free, free_space({}, k, 2048, 2, execute_by_2_update_by_1())});
    const Bytes records = leading_sequences(card->file({0x5033}));
    const Bytes head = concat({free_space({0x3F, 0x00, 0x43, 0x3F}, 0, 30000, 1, read_always_update_by_1()),
                               free_space({0x3F, 0x00, 0x43, 0x3E}, 0, 3104, 1, read_update_by_1())});
    // Only the records up to the last free key slot are compared, so the lengths are checked
    // first; whatever follows them is not looked at.
    ASSERT_GE(records.size(), head.size() + free.size());
    EXPECT_EQ(difference(Bytes(records.begin(), records.begin() + std::ptrdiff_t(head.size() + free.size())),
                         concat({head, free})),
              "");
    // The channel is state of the process and not of one call, so a channel left open would still
    // be there for the next operation.
    EXPECT_FALSE(clearcrd::secure_channel().open) << "the channel's keys went with the generation";
}

// Each way the machine's terminal set is missing or not root's alone: 503,
// and nothing of the procedure reaches the card.
TEST_F(ClearcrdKeygen, Ip10WithoutARootOnlyTerminalKeyFileAnswers503AndSendsNothing) {
    // One card serves all the cases, because a refusal must leave it as it was; that is also what
    // lets the last call succeed.
    auto card = formatted(WorkerCard::ip10);
    const std::string good = cardsim::worker_terminal_file(terminal_);
    // The cases write to a second file, so key_file_ stays intact for the link case and for the
    // final run.
    const fs::path other = root_.path() / "other.pem";
    struct Case {
        // The lambdas run one at a time in the loop below and not while the table is built. An
        // ASSERT that fails inside one leaves only that lambda.
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"no file named", [&] { set_key_file(""); }},
        {"no such file", [&] { set_key_file((root_.path() / "none.pem").string()); }},
        {"readable by others", [&] { write_text(other, good, 0644); set_key_file(other.string()); }},
        {"group readable", [&] { write_text(other, good, 0640); set_key_file(other.string()); }},
        {"not root's", [&] {
             write_text(other, good, 0600);
             // Giving a file to another owner takes root's rights, so this test has to run as
             // root.
             ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
             set_key_file(other.string());
         }},
        {"a link to the file", [&] {
             // The link leads to the good key file, so being a link is all that sets this case
             // apart. An old link is removed first because create_symlink throws when the name
             // exists.
             const fs::path link = root_.path() / "link.pem";
             fs::remove(link);
             fs::create_symlink(key_file_, link);
             set_key_file(link.string());
         }},
        {"no certificate", [&] {
             write_text(other, good.substr(0, good.find("-----BEGIN CARD")), 0600);
             set_key_file(other.string());
         }},
        {"a short block", [&] {
             std::string text = good;
             const std::string id = "-----BEGIN TERMINAL ID-----\n";
             const std::size_t at = text.find(id) + id.size();
             text.replace(at, text.find('\n', at) - at, "VEVSTQ==");
             write_text(other, text, 0600);
             set_key_file(other.string());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::size_t from = card->log().entries().size();
        EXPECT_EQ(generate_keys(kPin, kReader), E_NOT_SUPPORTED);
        EXPECT_STREQ(VeskGetErrorDesc(), "Not supported terminal key not configured");
        std::vector<Bytes> sent;
        commands_from(*card, from, &sent);
        // The PIN is verified before the key file is looked at, so exactly one command is expected
        // even though the terminal cannot authenticate.
        ASSERT_EQ(sent.size(), 1u) << "only the PIN";
        EXPECT_EQ(sent[0], pin_verify());
        (void)output();
    }
    EXPECT_TRUE(card->secure_commands().empty());
    EXPECT_EQ(card->keys(), std::set<std::uint8_t>{13}) << "the formatting deleted 4 to 12, none came";
    // The file as it should be works again.
    set_key_file(key_file_.string());
    EXPECT_EQ(generate_keys(kPin, kReader), 0u) << VeskGetErrorDesc();
}

TEST_F(ClearcrdKeygen, ARefusedGenerateEndsTheGenerationAndLeavesTheDirectoryAndFreeSpace) {
    struct Case {
        const char* name;
        WorkerCard kind;
        std::uint16_t prkdf;
        const char* trace;
    } cases[] = {
        {"IP9", WorkerCard::ip9, 0x4402, "Generate of new auth key failed!\n"},
        {"IP10", WorkerCard::ip10, 0x4408, "=== Create auth key\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = formatted(c.kind);
        // Set only after the formatting, so that the refusal hits the generation alone.
        card->set_generate_refusal(0x6A84);
        // Copies taken just before the attempt; the directory and the free space must equal them
        // afterwards, since both are to be written only once the keys exist.
        const Bytes prkdf = card->file({c.prkdf}), unused = card->file({0x5033});
        EXPECT_EQ(generate_keys(kPin, kReader), clearcrd::kKeyGenerationFailed);
        const std::string desc = VeskGetErrorDesc();
        const std::string out = output();
        EXPECT_NE(out.find(c.trace), std::string::npos) << out;
        EXPECT_NE(out.find("Generate of new keys failed!\n"), std::string::npos) << out;
        // On IP9 the card's status word reaches the error text, here 6A84. On IP10, where the
        // command goes through the channel, the text is the general one.
        if (c.kind == WorkerCard::ip9) {
            EXPECT_NE(desc.find("6A84"), std::string::npos) << desc;
        } else {
            EXPECT_NE(desc.find("Command error from card"), std::string::npos) << desc;
        }
        EXPECT_EQ(card->file({c.prkdf}), prkdf);
        EXPECT_EQ(card->file({0x5033}), unused);
        EXPECT_EQ(card->generated_key(c.kind == WorkerCard::ip9 ? 0x5B01 : 4), nullptr);
        fake_->remove_reader(kReader);
    }
}

TEST_F(ClearcrdKeygen, RefusedCardsAndKeysAlreadyThere) {
    // IP8 makes no keys.
    auto ip8 = formatted(WorkerCard::ip8);
    EXPECT_EQ(generate_keys(kPin, kReader), clearcrd::kKeyGenerationFailed);
    EXPECT_NE(output().find("Generating of keys is only supported on IP9/IP10\n"), std::string::npos);
    fake_->remove_reader(kReader);
    // An IP9 card whose key file still holds a key was not cleaned.
    auto ip9 = formatted(WorkerCard::ip9);
    // The first run fills the key files. The second then reads a length of 1024 from 5B01, takes
    // it as a key that is already there and stops before the directory is touched.
    ASSERT_EQ(generate_keys(kPin, kReader), 0u) << VeskGetErrorDesc();
    (void)output();
    const Bytes prkdf = ip9->file({0x4402});
    EXPECT_EQ(generate_keys(kPin, kReader), clearcrd::kKeyGenerationFailed);
    const std::string out = output();
    EXPECT_NE(out.find("Could get keylen! Key exists! Have card been cleaned? Keysize=1024\n"
                       "Generate of new auth key failed!\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(ip9->file({0x4402}), prkdf);
    // A wrong PIN gives 8 before anything else is sent.
    EXPECT_EQ(generate_keys("87654321", kReader), clearcrd::kWrongPin);
    EXPECT_EQ(generate_keys(kPin, "Another Reader"), E_READER_NOT_FOUND);
}

TEST_F(ClearcrdKeygen, EveryAttemptGivesItsHandleAndTransactionBack) {
    auto card = formatted(WorkerCard::ip10);
    // Counted from after the formatting, whose own session would otherwise be added to the totals.
    const std::size_t from = fake_->calls().size();
    // Successes, refusals and failures, one after the other.
    for (int round = 0; round < 3; ++round) {
        // Round 0 succeeds, round 1 is refused by the card, and round 2 has no terminal key file;
        // 0 means the card refuses nothing. Each round adds a call with a wrong PIN, so three
        // rounds make the 6 sessions expected below.
        card->set_generate_refusal(round == 1 ? 0x6982 : 0);
        if (round == 2) set_key_file("");
        (void)generate_keys(kPin, kReader);
        (void)generate_keys("00000000", kReader);
        // Checked in every round, so a context left open is pinned to the kind of outcome that
        // caused it.
        EXPECT_EQ(fake_->open_contexts(), 0u);
        (void)output();
    }
    const Sessions n = sessions_since(from);
    EXPECT_EQ(n.connects, 6);
    EXPECT_EQ(n.disconnects, 6);
    EXPECT_EQ(n.begins, 6);
    EXPECT_EQ(n.ends, 6);
}

// SetUp has installed the file, so the loader finds it without further arrangement, and each part
// must come back byte for byte as the terminal was made.
TEST_F(ClearcrdKeygen, TheTerminalKeyFileIsReadAsItStands) {
    clearcrd::TerminalAuthentication t;
    ASSERT_EQ(clearcrd::load_terminal_authentication(t), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(Bytes(t.certificate.begin(), t.certificate.end()), terminal_.certificate);
    EXPECT_EQ(Bytes(t.key_reference.begin(), t.key_reference.end()), terminal_.key_reference);
    EXPECT_EQ(Bytes(t.id.begin(), t.id.end()), terminal_.id);
    EXPECT_EQ(Bytes(t.auth_block.begin(), t.auth_block.end()), terminal_.auth_block);
    ASSERT_EQ(t.private_key.size(), 32u);
    // The scalar is openssl's: its text form names the same bytes.
    int status = -1;
    const std::string text = testing::run_command(
        "openssl ec -in " + testing::shell_quote(key_file_.string()) + " -noout -text 2>/dev/null", &status);
    ASSERT_EQ(status, 0) << text;
    std::string hexes;
    const std::size_t priv = text.find("priv:"), pub = text.find("pub:");
    ASSERT_NE(priv, std::string::npos);
    // Takes the hex digits between the two labels and skips the colons, blanks and line breaks;
    // upper case matches the form to_hex gives.
    for (std::size_t i = priv + 5; i < pub; ++i)
        if (std::isxdigit(static_cast<unsigned char>(text[i]))) hexes += char(std::toupper(text[i]));
    // openssl prints a leading 00 when the top bit is set.
    if (hexes.size() == 66 && hexes.rfind("00", 0) == 0) hexes.erase(0, 2);
    std::string ours = testing::der_bytes::to_hex(std::span<const std::uint8_t>(t.private_key.data(), 32));
    std::erase(ours, ' ');
    EXPECT_EQ(hexes, ours);
}


TEST_F(ClearcrdKeygen, NeitherThePinNorTheTerminalKeyReachesATrace) {
    auto card = formatted(WorkerCard::ip10);
    clearcrd::TerminalAuthentication t;
    ASSERT_EQ(clearcrd::load_terminal_authentication(t), 0u);
    std::string key_hex = testing::der_bytes::to_hex(std::span<const std::uint8_t>(t.private_key.data(), 32));
    std::erase(key_hex, ' ');
    std::string trace;
    {
        // The traces cover the generation only, and their text is copied out before the scope
        // ends.
        TraceEverything traces(root_.path());
        ASSERT_EQ(generate_keys(kPin, kReader), 0u) << VeskGetErrorDesc();
        trace = traces.text();
    }
    // Without this check the searches below would also succeed on an empty trace.
    EXPECT_NE(trace.find("clearcrd::generate_keys"), std::string::npos) << "the traces were on";
    // The PIN is looked for as text, as joined hex and as the spaced hex of its first four digits;
    // the key as a whole and by its first 8 bytes, which also finds a shortened dump.
    for (const std::string& form : {std::string(kPin), std::string("3132333435363738"), std::string("31 32 33 34"),
                                    key_hex, key_hex.substr(0, 16)})
        EXPECT_EQ(trace.find(form), std::string::npos) << form;
}

} // namespace
} // namespace vesk::clearcrd_test
