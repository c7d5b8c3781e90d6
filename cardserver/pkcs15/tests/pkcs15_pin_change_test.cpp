// PIN change and unblock over the simulator's MyEID card and its real
// driver, with the personalisation application and a mother key whose
// private half the test keeps: the card's PINs after a change, the reader
// events a card server passes to its clients, the encrypted PIN records
// judged by openssl pkeyutl -decrypt, the files handed out whole, and the
// new PINs refused before they reach the card.
#include <filesystem>
#include <fstream>

#include "cardserver/pkcs15/tests/pkcs15_card_fixture.h"
#include "cardserver/pkcs15/tests/pkcs15_events.h"
#include "cardserver/pkcs15/tests/pkcs15_myeid_fixture.h"

namespace vesk::pkcs15_test {
namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;

// The mother card's key pair, made once per program.
const cardsim::RsaKeySlot& mother_key() {
    static const auto key = cardsim::RsaKeySlot::generate(1024);
    return *key;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Pkcs15PinChange : public Pkcs15MyEidFixture {
protected:
    void SetUp() override {
        Pkcs15MyEidFixture::SetUp();
        server_ = events_.server();
    }
    // The standard card, with the personalisation application when asked.
    void open_card(bool nadrix) {
        model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
        ASSERT_TRUE(model_);
        layout_ = myeid_layout(*model_);
        layout_.directory_fill = Bytes(48, 0x00); // room for lastPinChange
        open(layout_);
        // The profile looks for the application only when it needs it.
        if (nadrix) {
            cardsim::nadrix_write_files(model_->files(), mother_key());
            model_->add_aid(Bytes(std::begin(cardsim::kNadrixAid), std::end(cardsim::kNadrixAid)), {0x6F, 0x00});
        }
    }
    Bytes nadrix_ef(std::uint16_t fid) {
        for (auto& df : model_->files().mf().children)
            if (df->fid == cardsim::kFidNadrixDf)
                for (auto& c : df->children)
                    if (c->fid == fid) return c->content;
        return {};
    }
    // openssl pkeyutl -decrypt of a record with the mother key.
    Bytes openssl_decrypt(const Bytes& record) {
        const auto folder = root_.path();
        const auto key = folder / "mother.pem", in = folder / "record.bin", out = folder / "plain.bin";
        EXPECT_TRUE(mother_key().write_private_pem(key.string()));
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(record.data()),
                                                  std::streamsize(record.size()));
        int status = 0;
        const std::string msg = run_command("openssl pkeyutl -decrypt -inkey " + shell_quote(key.string()) + " -in " +
                                                shell_quote(in.string()) + " -out " + shell_quote(out.string()) +
                                                " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << msg;
        return vesk::testing::read_file(out);
    }
    // The record's layout: 00 01, 30 random bytes, the PIN, 00, random bytes.
    void expect_record(const Bytes& plain, const std::string& pin) {
        ASSERT_EQ(plain.size(), 64u);
        EXPECT_EQ(plain[0], 0x00);
        EXPECT_EQ(plain[1], 0x01);
        EXPECT_EQ(Bytes(plain.begin() + 32, plain.begin() + 32 + std::ptrdiff_t(pin.size())), text_bytes(pin));
        EXPECT_EQ(plain[32 + pin.size()], 0x00);
        const Bytes head(plain.begin() + 2, plain.begin() + 32);
        EXPECT_NE(head, Bytes(30, 0x00)) << "no random bytes";
    }
    std::string reader_name() {
        LibString name;
        EXPECT_EQ(reader_->name(name.put()), 0u);
        return name.c_str();
    }
    std::vector<Bytes> sent(std::uint8_t ins) {
        std::vector<Bytes> out;
        for (auto& e : model_->log().entries())
            if (e.command.size() >= 2 && e.command[1] == ins) out.push_back(e.command);
        return out;
    }

    CardServerEvents events_;
};

TEST_F(Pkcs15PinChange, AChangedAuthPinIsTheCardsAndItsRecordDecryptsWithTheMotherKey) {
    open_card(true);
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().change_pin(kPin1, "4321", 1), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(events_.wait_for(1), std::vector<std::string>{"reader_event " + reader_name() + " 1"});
    EXPECT_EQ(card().m_pin1.needed, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(card().m_pin1.cached.data()), card().m_pin1.cached.size()),
              "4321");
    const Bytes record = nadrix_ef(0x6F04);
    expect_record(openssl_decrypt(record), "4321");
    EXPECT_EQ(nadrix_ef(0x6F06), Bytes(128, 0x00)) << "the signature PIN's record is not touched";
    // The card took the new PIN, and the old one no longer.
    model_->pin(1)->forget();
    EXPECT_EQ(model_->pin(1)->verify(text_bytes("4321")), cardsim::kSwOk);
    EXPECT_NE(model_->pin(1)->verify(text_bytes(kPin1)), cardsim::kSwOk);

    // The AODF now marks the PIN initialized with a change date, as the
    // next insertion reads it.
    reopen();
    TTime when{};
    EXPECT_EQ(card().pin_change_date(1, when), 0u) << VeskGetErrorDesc();
    std::uint32_t status = 0;
    ASSERT_EQ(card().pin_change_status(1, status), 0u);
    EXPECT_EQ(status, 2u);

    // A second change makes a record with other random bytes.
    ASSERT_EQ(card().verify_pin("4321", 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().change_pin("4321", "98765", 1), 0u) << VeskGetErrorDesc();
    EXPECT_NE(nadrix_ef(0x6F04), record);
    expect_record(openssl_decrypt(nadrix_ef(0x6F04)), "98765");
}

TEST_F(Pkcs15PinChange, TheSignaturePinIsChangedOnlyWithTheAuthenticationPin) {
    open_card(true);
    EXPECT_EQ(card().change_pin(kPin2, "654321", 2), E_CARD_AUTH_PIN_NEEDED);
    EXPECT_EQ(apdus(), 0u);
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().change_pin(kPin2, "654321", 2), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(events_.wait_for(1), std::vector<std::string>{"reader_event " + reader_name() + " 2"});
    expect_record(openssl_decrypt(nadrix_ef(0x6F06)), "654321");
    EXPECT_EQ(nadrix_ef(0x6F04), Bytes(128, 0x00));
    // Without a linger time the signature PIN is needed again at once; the
    // authentication PIN stays submitted.
    EXPECT_EQ(card().m_pin2.needed, 1u);
    EXPECT_EQ(card().m_pin1.needed, 0u);
    model_->pin(2)->forget();
    EXPECT_EQ(model_->pin(2)->verify(text_bytes("654321")), cardsim::kSwOk);
}

TEST_F(Pkcs15PinChange, ARefusedChangeMakesBothPinsNeededAndSendsNoEvent) {
    open_card(true);
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().verify_pin(kPin2, 2), 0u) << VeskGetErrorDesc();
    EXPECT_NE(card().change_pin("9999", "4321", 1), 0u);
    EXPECT_EQ(card().m_pin1.needed, 1u);
    EXPECT_EQ(card().m_pin2.needed, 1u);
    EXPECT_TRUE(events_.all_so_far().empty());
    EXPECT_EQ(nadrix_ef(0x6F04), Bytes(128, 0x00));
}

// The card takes the change but then refuses the new PIN (the test answers
// its VERIFY): the change succeeds, the PIN is needed and no record is
// written from a PIN the card did not confirm.
TEST_F(Pkcs15PinChange, ANewPinTheCardDoesNotVerifyLeavesTheRecordAlone) {
    open_card(true);
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    Bytes refused{0x00, 0x20, 0x00, 0x01, 0x08, '4', '3', '2', '1', 0, 0, 0, 0};
    model_->set_interceptor([&](const cardsim::Apdu& a) -> std::optional<Bytes> {
        Bytes raw{a.cla, a.ins, a.p1, a.p2, static_cast<std::uint8_t>(a.data.size())};
        raw.insert(raw.end(), a.data.begin(), a.data.end());
        if (raw == refused) return cardsim::response(0x63C2);
        return std::nullopt;
    });
    EXPECT_EQ(card().change_pin(kPin1, "4321", 1), 0u) << VeskGetErrorDesc();
    model_->set_interceptor(nullptr);
    EXPECT_EQ(card().m_pin1.needed, 1u);
    EXPECT_EQ(nadrix_ef(0x6F04), Bytes(128, 0x00));
    EXPECT_EQ(events_.wait_for(1), std::vector<std::string>{"reader_event " + reader_name() + " 1"});
}

TEST_F(Pkcs15PinChange, ACardWithoutThePersonalisationApplicationGetsNoRecord) {
    open_card(false);
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    model_->log().clear();
    ASSERT_EQ(card().change_pin(kPin1, "4321", 1), 0u) << VeskGetErrorDesc();
    // After the refused selection of the application nothing is written.
    const auto entries = model_->log().entries();
    const Bytes aid_select{0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 'N', 'A', 'D', 'R', 'I', 'X', '0'};
    std::size_t at = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (Bytes(entries[i].command.begin(), entries[i].command.begin() +
                                                  std::ptrdiff_t(std::min(entries[i].command.size(), aid_select.size()))) ==
            aid_select)
            at = i;
    ASSERT_LT(at, entries.size()) << "the application was not looked for";
    EXPECT_EQ(cardsim::status_of(entries[at].response), cardsim::kSwFileNotFound);
    EXPECT_EQ(at + 1, entries.size()) << "commands after the missing application";
    model_->pin(1)->forget();
    EXPECT_EQ(model_->pin(1)->verify(text_bytes("4321")), cardsim::kSwOk);
}

TEST_F(Pkcs15PinChange, ANewPinThatDoesNotFitIsRefusedBeforeTheCard) {
    open_card(true);
    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().verify_pin(kPin2, 2), 0u) << VeskGetErrorDesc();
    model_->log().clear();
    const struct {
        const char* what;
        std::string pin;
        std::uint8_t id;
    } cases[] = {
        {"longer than the PIN block", "123456789", 1},
        {"as long as the record cannot take", std::string(32, '7'), 1},
        {"signature PIN longer than its block", "123456789", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card().change_pin(kPin1, c.pin.c_str(), c.id), E_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(apdus(), 0u) << c.what;
        EXPECT_EQ(card().unblock_pin("12345678", c.pin.c_str(), c.id), E_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(apdus(), 0u) << c.what;
    }
    EXPECT_EQ(card().change_pin(kPin1, "1234", 3), E_INVALID_PARAMETER);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Invalid pin ID 3"), std::string::npos) << VeskGetErrorDesc();
    EXPECT_EQ(apdus(), 0u);
    // Nothing changed on the card.
    model_->pin(1)->forget();
    EXPECT_EQ(model_->pin(1)->verify(text_bytes(kPin1)), cardsim::kSwOk);
}

TEST_F(Pkcs15PinChange, UnblockSendsNothingWhileTriesRemainAndSetsTheNewPinOnceBlocked) {
    open_card(true);
    ASSERT_EQ(card().unblock_pin("12345678", "2222", 1), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(sent(0x2C).empty());
    EXPECT_TRUE(sent(0x24).empty());
    for (int i = 0; i < 3; ++i) EXPECT_NE(card().verify_pin("9999", 1), 0u);
    ASSERT_EQ(model_->pin(1)->tries_left(), 0);
    EXPECT_NE(card().unblock_pin("87654321", "2222", 1), 0u) << "a wrong unblocking code";
    EXPECT_EQ(card().m_pin1.needed, 1u);
    ASSERT_EQ(card().unblock_pin("12345678", "2222", 1), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(sent(0x2C).size(), 2u);
    EXPECT_EQ(card().m_pin1.needed, 0u);
    EXPECT_EQ(model_->pin(1)->tries_left(), 3);
    EXPECT_EQ(model_->pin(1)->verify(text_bytes("2222")), cardsim::kSwOk);
    // Unblocking sends no PIN-change event and leaves the records alone.
    EXPECT_TRUE(events_.all_so_far().empty());
    EXPECT_EQ(nadrix_ef(0x6F04), Bytes(128, 0x00));
}

TEST_F(Pkcs15PinChange, ThePersonalisationFilesAreHandedOutWhole) {
    open_card(true);
    Buffer out;
    EXPECT_EQ(card().read_encrypted_pin(3, out), E_NOT_SUPPORTED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Can't read encrypted PIN# 3"), std::string::npos)
        << VeskGetErrorDesc();
    EXPECT_EQ(apdus(), 0u);

    ASSERT_EQ(card().read_mothercard_publickey(out), 0u) << VeskGetErrorDesc();
    Bytes expected_pem;
    {
        const auto pem = root_.path() / "mother-pub.pem";
        ASSERT_TRUE(mother_key().write_public_pem(pem.string()));
        expected_pem = vesk::testing::read_file(pem);
    }
    EXPECT_EQ(cardsim::openssl_public_pem(out, root_.path()), std::string(expected_pem.begin(), expected_pem.end()));

    ASSERT_EQ(card().verify_pin(kPin1, 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().change_pin(kPin1, "4321", 1), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(card().read_encrypted_pin(1, out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(out), nadrix_ef(0x6F04));
    ASSERT_EQ(card().read_encrypted_pin(2, out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(out), Bytes(128, 0x00));
    // The MyEID driver has no personalisation data file of its own.
    EXPECT_EQ(card().read_nadrix_file(out), E_NOT_FOUND);
}

// A card whose PIN block is long enough for a 32-character PIN: the
// personalisation application's record is the limit, when the card has it.
class Pkcs15PinChangeRecordLimit : public Pkcs15OpenFixture {
protected:
    // The CHANGE commands a 32-character new PIN sent, and the result.
    std::uint32_t change_to_32(bool nadrix, std::size_t* changes) {
        load_algorithm_plugin();
        cardsim::Pkcs15Layout l;
        l.pins = {{1, {0x01}, "PIN 1", "1234", "", 3}};
        l.pins[0].stored_length = 40;
        l.pins[0].pad = -1;
        l.pins[0].pin_type = 2;
        // The authentication key names the PIN.
        l.keys = {{{0x45}, "auth key", {cardsim::kUsageDecrypt, cardsim::kUsageSign}, {0x01}, false, 1, {0x4B, 0x01}, 1024, 1}};
        personalise(l);
        if (nadrix) {
            cardsim::nadrix_write_files(model_->files(), mother_key());
            model_->add_aid(Bytes(std::begin(cardsim::kNadrixAid), std::end(cardsim::kNadrixAid)), {0x6F, 0x00});
        }
        EXPECT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
        model_->log().clear();
        const std::string pin(32, '5');
        const std::uint32_t rc = card().change_pin("1234", pin.c_str(), 1);
        *changes = sent(0x24).size();
        return rc;
    }
};

TEST_F(Pkcs15PinChangeRecordLimit, ThirtyTwoCharactersAreRefusedWhereTheRecordIsKept) {
    std::size_t changes = 9;
    EXPECT_EQ(change_to_32(true, &changes), E_INVALID_PARAMETER) << VeskGetErrorDesc();
    EXPECT_EQ(changes, 0u);
}

TEST_F(Pkcs15PinChangeRecordLimit, ThirtyTwoCharactersGoToACardWithoutTheRecord) {
    std::size_t changes = 0;
    (void)change_to_32(false, &changes);
    EXPECT_EQ(changes, 1u);
}

} // namespace
} // namespace vesk::pkcs15_test
