// The IP10 secure channel through the fake resource manager: setup with the
// model's card side, commands carried and counted, the wrapping examples
// byte for byte (computed here with libcrypto), CMAC against openssl's, and
// every bad answer ending the channel without output.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/clearcrd/secure_channel.h"
#include "agent/clearcrd/tests/clearcrd_test_util.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk::clearcrd_test {
namespace {

using namespace clearcrd;
using testing::der_bytes::buf;
using testing::der_bytes::bytes;
using testing::der_bytes::hex;

// --- libcrypto's view of the channel

Bytes ossl_cbc(const Bytes& key, const Bytes& iv, const Bytes& in) {
    // Padding is off, so the input must be whole 16-byte blocks. One block under a zero IV is
    // plain AES of that block, which is how a counter's IV is made below.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(std::size_t(n + m));
    return out;
}

Bytes ossl_cmac(const Bytes& key, const Bytes& in) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    // A writable array, because the OSSL_PARAM constructor takes a non-const pointer; the length 0
    // given with it makes libcrypto use strlen.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t n = 0;
    EVP_MAC_init(c, key.data(), key.size(), params);
    EVP_MAC_update(c, in.data(), in.size());
    EVP_MAC_final(c, out.data(), &n, out.size());
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    return out;
}

Bytes padded16(Bytes b) {
    // The 80 goes in even when the input is already a multiple of 16: 4 bytes become 16, 16 become
    // 32, and an empty input becomes a full block.
    b.push_back(0x80);
    while (b.size() % 16) b.push_back(0);
    return b;
}

Bytes counter(int value) {
    Bytes c(16, 0);
    c[15] = std::uint8_t(value);
    return c;
}

// The wrapped form of a plain command under the model's keys at counter
// ssc, as the wrapping rules describe it.
Bytes wrapped(const Bytes& kenc, const Bytes& kmac, int ssc, const Bytes& plain, std::uint8_t expected) {
    Bytes body;
    // Five bytes are the header and its length byte, so anything longer carries data, and data
    // leaves no room for a DO97. Six data bytes pad to 16; with the indicator 01 the DO87 holds
    // 17, so it starts 87 11 01 and takes 19 bytes.
    if (plain.size() > 5) {
        const Bytes iv = ossl_cbc(kenc, Bytes(16, 0), counter(ssc));
        const Bytes crypt = ossl_cbc(kenc, iv, padded16(Bytes(plain.begin() + 5, plain.end())));
        body = tlv(0x87, concat({{0x01}, crypt}));
    } else if (expected > 2) {
        body = {0x97, 0x01, expected};
    }
    const Bytes header = {plain[0], plain[1], plain[2], plain[3]};
    // An empty body must add nothing here: padded16 would turn it into an extra block and change
    // the MAC. The header is covered without its length byte and without the chaining bit.
    const Bytes mac = ossl_cmac(kmac, concat({counter(ssc), padded16(header), body.empty() ? Bytes{} : padded16(body)}));
    Bytes out = concat({header, {0}, body, {0x8E, 0x10}, mac});
    // Six data bytes give 19 + 18 = 37, or 25 hex. For 415 data bytes the contents are 439 bytes
    // and just the low byte of that is kept, which the test leaves out by comparing from byte 5
    // on.
    out[4] = std::uint8_t(out.size() - 5);
    return out;
}

// Gives a test a connected IP10 card with its PKCS#15 application selected but no channel yet, so
// the test can prepare the card's answers before it calls do_secure_channel.
class SecureChannelTest : public FakeReaderTest {
protected:
    void SetUp() override {
        FakeReaderTest::SetUp();
        card_ = insert(WorkerCard::ip10, worker_options());
        ASSERT_EQ(fake_->establish_context(session().context), 0u);
        CardType type = kUnknownCard;
        ASSERT_EQ(connect_card(kReader, type), 0u);
        ASSERT_EQ(type, IP10);
        ASSERT_EQ(SelectAid(kPkcs15Aid, sizeof kPkcs15Aid), 0u);
    }
    // Undoes SetUp backwards: channel, card, context, then the base class, which takes the fake
    // away. The checks on the handles cover a SetUp that stopped at an ASSERT.
    void TearDown() override {
        close_secure_channel();
        if (session().card) (void)fake_->disconnect(session().card, SCARD_LEAVE_CARD);
        if (session().context) (void)fake_->release_context(session().context);
        session().card = session().context = 0;
        FakeReaderTest::TearDown();
    }
    int ssc() const { return secure_channel().ssc[15] | secure_channel().ssc[14] << 8; }
    std::shared_ptr<cardsim::WorkerCardModel> card_;
};

TEST_F(SecureChannelTest, SetupAgreesTheCardsKeysAndCountsFromOne) {
    ASSERT_EQ(do_secure_channel(), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(ssc(), 1);
    EXPECT_EQ(card_->channel_counter(), counter(1));
    Buffer enc, mac;
    ASSERT_EQ(secure_channel().enc_key->get_data(enc), 0u);
    ASSERT_EQ(secure_channel().mac_key->get_data(mac), 0u);
    EXPECT_EQ(bytes(enc), card_->channel_enc_key());
    EXPECT_EQ(bytes(mac), card_->channel_mac_key());
}

TEST_F(SecureChannelTest, SelectAndReadBinaryGoThroughAndTheCounterRisesByTwo) {
    ASSERT_EQ(do_secure_channel(), 0u) << VeskGetErrorDesc();
    Buffer answer;
    const Bytes select = hex("0C A4 00 0C 02 43 3F");
    ASSERT_EQ(SecureCommand(select.data(), select.size(), 0, answer), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(answer), hex("90 00"));
    // One exchange uses two counter values: 2 for the command and 3 for its answer. The read below
    // takes 4 and 5.
    EXPECT_EQ(ssc(), 3);
    // P2 is 10 hex and 20 hex bytes are asked for, so this reads bytes 16 to 47 of file 433F,
    // which the SELECT above made current. Being whole blocks they gain a full padding block: 48
    // bytes and the status word come back.
    const Bytes read = hex("0C B0 00 10 20");
    ASSERT_EQ(SecureCommand(read.data(), read.size(), 0x20, answer), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(ssc(), 5);
    const Bytes file = card_->file({0x433F});
    // The plaintext with its padding, then the status word.
    const Bytes want = concat({padded16(Bytes(file.begin() + 16, file.begin() + 48)), hex("90 00")});
    EXPECT_EQ(bytes(answer), want);
    EXPECT_EQ(card_->channel_counter(), counter(5));
}

TEST_F(SecureChannelTest, WrappingExamplesComeOutByteForByte) {
    ASSERT_EQ(do_secure_channel(), 0u) << VeskGetErrorDesc();
    const Bytes kenc = card_->channel_enc_key(), kmac = card_->channel_mac_key();
    std::vector<Bytes> sent;
    // Stands in for the card's own handling: the command is rebuilt from its parsed fields and
    // kept, and a bare 9000 goes back, which SecureCommand takes as success with an empty answer.
    card_->set_interceptor([&](const cardsim::Apdu& a) -> std::optional<Bytes> {
        Bytes raw = {a.cla, a.ins, a.p1, a.p2};
        if (!a.data.empty()) raw.push_back(std::uint8_t(a.data.size()));
        raw.insert(raw.end(), a.data.begin(), a.data.end());
        if (a.le) raw.push_back(std::uint8_t(*a.le));
        sent.push_back(raw);
        return cardsim::response(0x9000);
    });
    struct Example {
        const char* name;
        Bytes plain;
        std::uint8_t expected;
        std::vector<std::size_t> parts;
        const char* head; // the start of the wrapped command
    };
    Bytes long_data(415);
    for (std::size_t i = 0; i < long_data.size(); ++i) long_data[i] = std::uint8_t(i);
    // GET CHALLENGE is 5 + 3 (DO97) + 18 (8E 10 and the MAC) = 26 bytes. The 415 bytes pad to 416;
    // an indicator and a 4-byte head make 421, and the MAC object 439. These go out as 192 + 192 +
    // 55 behind 5 header bytes each, so 197, 197 and 60.
    const Example examples[] = {
        {"GET CHALLENGE", hex("8C 84 00 00 00"), 8, {26}, "8C 84 00 00 15 97 01 08 8E 10"},
        {"6 data bytes", hex("0C 2A 00 BE 06 010203040506"), 0, {5 + 19 + 18}, "0C 2A 00 BE 25 87 11 01"},
        {"415 data bytes", concat({hex("0C 2A 00 BE 00"), long_data}), 0, {197, 197, 60}, "1C 2A 00 BE C0 87 82 01 A1 01"},
    };
    // The counter after setup. Each command is wrapped at the next value and its answer takes the
    // one after, even for the bare 9000.
    int at = 1;
    for (const Example& e : examples) {
        SCOPED_TRACE(e.name);
        sent.clear();
        Buffer answer;
        ASSERT_EQ(SecureCommand(e.plain.data(), e.plain.size(), e.expected, answer), 0u) << VeskGetErrorDesc();
        EXPECT_TRUE(answer.empty());
        const Bytes want = wrapped(kenc, kmac, at + 1, e.plain, e.expected);
        at += 2;
        ASSERT_EQ(sent.size(), e.parts.size());
        Bytes joined = Bytes(want.begin(), want.begin() + 5);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].size(), e.parts[i]) << i;
            // Command chaining sets bit 10 hex of CLA on the parts before the last, so 0C goes out
            // as 1C, 1C, 0C.
            EXPECT_EQ(sent[i][0], i + 1 < sent.size() ? (want[0] | 0x10) : want[0]) << i;
            EXPECT_EQ(sent[i][4], i + 1 < sent.size() ? 0xC0 : sent[i].size() - 5) << i;
            joined.insert(joined.end(), sent[i].begin() + 5, sent[i].end());
        }
        EXPECT_EQ(difference(Bytes(joined.begin() + 5, joined.end()), Bytes(want.begin() + 5, want.end())), "");
        const Bytes head = hex(e.head);
        EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + std::ptrdiff_t(head.size())), head);
        if (e.parts.size() == 3) {
            EXPECT_EQ(Bytes(sent[2].begin(), sent[2].begin() + 5), hex("0C 2A 00 BE 37"));
        }
    }
}

TEST_F(SecureChannelTest, BadAnswersEndTheChannelWithoutOutput) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> tamper;
        const char* text;
    } cases[] = {
        {"flipped MAC byte", [](Bytes& r) { r.back() ^= 0x01; }, "MAC reply error"},
        {"flipped covered byte", [](Bytes& r) { r[3] ^= 0x40; }, "MAC reply error"},
        {"oversized answer", [](Bytes& r) { r.insert(r.begin(), 1100, 0x00); }, "longer than 1024"},
        {"no MAC", [](Bytes& r) { r.erase(r.end() - std::min<std::ptrdiff_t>(18, std::ptrdiff_t(r.size())), r.end()); },
         "Can't find TLV tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before ended the channel, so each round sets up a new one, and the tamper goes
        // in afterwards to leave the setup answers alone.
        ASSERT_EQ(do_secure_channel(), 0u) << VeskGetErrorDesc();
        // The answer to this 16-byte read starts 87 21 01, so the byte 3 flipped in the second
        // case is the first ciphertext byte: the TLV still parses and the MAC check fails. The 18
        // bytes cut in the last case are 8E 10 and the MAC.
        card_->set_answer_tamper(c.tamper);
        Buffer answer;
        const Bytes read = hex("0C B0 00 00 10");
        EXPECT_EQ(SecureCommand(read.data(), read.size(), 0x10, answer), E_DATA_ERROR);
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << VeskGetErrorDesc();
        EXPECT_TRUE(answer.empty());
        EXPECT_FALSE(secure_channel().open);
        // The same command now fails on the channel's state, not on its answer: the setup has to
        // run again before more can be sent.
        EXPECT_EQ(SecureCommand(read.data(), read.size(), 0x10, answer), E_STATE_ERROR);
        card_->set_answer_tamper(nullptr);
    }
}

// Answers the card did not make: with the counter one off, and with a
// DO87 whose padding indicator is not 01 (under a good MAC).
TEST_F(SecureChannelTest, AnswerUnderTheWrongCounterOrWithABadDo87IsRefused) {
    // Variant 0 is consistent in itself, encrypted and MACed at counter 4, so it is the channel's
    // own count that refuses it. Variant 1 has the right counter and MAC, which leaves the
    // indicator 02 as the reason.
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        ASSERT_EQ(do_secure_channel(), 0u) << VeskGetErrorDesc();
        const Bytes kenc = card_->channel_enc_key(), kmac = card_->channel_mac_key();
        card_->set_answer_tamper([&](Bytes& r) {
            const int c = variant == 0 ? 4 : 3; // the answer's counter is 3
            const Bytes iv = ossl_cbc(kenc, Bytes(16, 0), counter(c));
            const Bytes do87 = tlv(0x87, concat({{std::uint8_t(variant == 0 ? 0x01 : 0x02)},
                                                 ossl_cbc(kenc, iv, padded16(Bytes(16, 0x5A)))}));
            const Bytes covered = concat({do87, {0x99, 0x02, 0x90, 0x00}});
            r = concat({covered, {0x8E, 0x10}, ossl_cmac(kmac, concat({counter(c), padded16(covered)}))});
        });
        Buffer answer;
        const Bytes read = hex("0C B0 00 00 10");
        EXPECT_EQ(SecureCommand(read.data(), read.size(), 0x10, answer), E_DATA_ERROR);
        EXPECT_TRUE(answer.empty());
        EXPECT_FALSE(secure_channel().open);
        // The tamper holds references to this round's variables, so it must be gone before the
        // round ends.
        card_->set_answer_tamper(nullptr);
    }
}

TEST_F(SecureChannelTest, SetupNeedsExactly61And45FromGeneralAuthenticate) {
    // The first has the right SW1 alone, the second the right SW2 alone and the third neither, so
    // checking one byte would let a case through.
    for (std::uint16_t sw : {0x6144, 0x9045, 0x6A80}) {
        SCOPED_TRACE(sw);
        card_->set_interceptor([sw](const cardsim::Apdu& a) -> std::optional<Bytes> {
            if (a.ins == 0x86) return cardsim::response(sw);
            return std::nullopt;
        });
        EXPECT_EQ(do_secure_channel(), E_DATA_ERROR);
        EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to setup secure channel"), std::string::npos);
        EXPECT_FALSE(secure_channel().open);
    }
    // Replaces the interceptor above, so GENERAL AUTHENTICATE is no longer disturbed and the
    // refusal falls on INS 22, where the key is selected.
    card_->set_interceptor([](const cardsim::Apdu& a) -> std::optional<Bytes> {
        if (a.ins == 0x22) return cardsim::response(0x6A88);
        return std::nullopt;
    });
    EXPECT_EQ(do_secure_channel(), E_DATA_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to select AK key"), std::string::npos);
}

TEST_F(SecureChannelTest, KeysReachNoTrace) {
    std::string trace;
    Bytes kenc, kmac;
    {
        TraceEverything traces(root_.path());
        ASSERT_EQ(do_secure_channel(), 0u) << VeskGetErrorDesc();
        Buffer answer;
        const Bytes read = hex("0C B0 00 00 10");
        ASSERT_EQ(SecureCommand(read.data(), read.size(), 0x10, answer), 0u) << VeskGetErrorDesc();
        kenc = card_->channel_enc_key();
        kmac = card_->channel_mac_key();
        card_->set_answer_tamper([](Bytes& r) { r.back() ^= 1; });
        EXPECT_EQ(SecureCommand(read.data(), read.size(), 0x10, answer), E_DATA_ERROR);
        // A lost command is traced by this module.
        fake_->fail("transmit", kReader, SCARD_E_COMM_DATA_LOST, 1);
        EXPECT_EQ(do_secure_channel(), kTransmitFailed);
        trace = traces.text();
    }
    // Without this check the searches below would also pass on an empty trace.
    EXPECT_NE(trace.find("clearcrd::do_secure_channel 1 -> SCardTransmit failed"), std::string::npos)
        << "the traces were on";
    for (const Bytes& key : {kenc, kmac}) {
        EXPECT_EQ(trace.find(testing::der_bytes::to_hex(key)), std::string::npos);
        std::string plain;
        for (char c : testing::der_bytes::to_hex(key))
            if (c != ' ') plain += c;
        EXPECT_EQ(trace.find(plain), std::string::npos);
    }
}

class SecureChannelCmac : public testing::PluginTest {};

TEST_F(SecureChannelCmac, AgreesWithOpensslMacAtTheChannelsLengths) {
    Ref<IAlgCipher> aes;
    ASSERT_EQ(alg_from_oid(oidAES128_CBC, AlgType::symmetric, aes), 0u);
    const Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    Ref<IAlgCipherKey> k;
    ASSERT_EQ(aes->create_key("mac", buf(key), k.put()), 0u);
    ASSERT_EQ(k->set_mode(0), 0u);
    // 0 and 64 bytes are the SP 800-38B examples' lengths; the others those
    // the channel MACs (counter and header, with one to 28 body blocks) and
    // lengths around a block.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 32u, 48u, 64u, 80u, 480u}) {
        SCOPED_TRACE(length);
        Bytes data(length);
        for (std::size_t i = 0; i < length; ++i) data[i] = std::uint8_t(i * 7 + 1);
        std::uint8_t mac[16];
        ASSERT_EQ(aes_cmac(*k, data.data(), data.size(), mac), 0u) << VeskGetErrorDesc();
        const auto in = root_.path() / "cmac.bin";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before openssl opens it.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(length));
        int status = -1;
        std::string out = testing::run_command(
            "openssl mac -cipher AES-128-CBC -macopt hexkey:2B7E151628AED2A6ABF7158809CF4F3C -in " +
                testing::shell_quote(in.string()) + " CMAC 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        EXPECT_EQ(hex(out), Bytes(mac, mac + 16)) << out;
    }
    // SP 800-38B's first example: the empty message.
    std::uint8_t mac[16];
    ASSERT_EQ(aes_cmac(*k, nullptr, 0, mac), 0u);
    EXPECT_EQ(Bytes(mac, mac + 16), hex("BB1D6929E95937287FA37D129B756746"));
}

} // namespace
} // namespace vesk::clearcrd_test
