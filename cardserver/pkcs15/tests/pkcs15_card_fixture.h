#pragma once
// A profile over the simulator: a file card model with the PKCS#15
// application (DF 5015, reached by its AID) behind the in-process reader
// device, the file test device on it, and a Pkcs15Card opened over both. Every
// test gets its own VESK_ROOT.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/runtime/base/errors.h"
#include "testing/cardsim/file_card_device.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::pkcs15_test {

using cardsim::Bytes;

inline Buffer buf(const Bytes& b) {
    Buffer out;
    EXPECT_EQ(out.assign(b.data(), b.size()), 0u);
    return out;
}
inline Bytes bytes(const Buffer& b) { return Bytes(b.begin(), b.end()); }

// DER made by openssl from an asn1parse generator text (one "asn1=" line
// and its sections); fails the test when openssl cannot make it.
inline Bytes openssl_der(const std::string& conf) {
    vesk::testing::TempDir dir;
    {
        FILE* f = std::fopen((dir / "gen.cnf").c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (!f) return {};
        std::fputs(conf.c_str(), f);
        std::fclose(f);
    }
    int status = 0;
    vesk::testing::run_command("openssl asn1parse -genconf " + vesk::testing::shell_quote((dir / "gen.cnf").string()) +
                                   " -noout -out " + vesk::testing::shell_quote((dir / "out.der").string()),
                               &status);
    EXPECT_EQ(status, 0) << conf;
    return vesk::testing::read_file(dir / "out.der");
}

// A TokenInfo with the serial number (hex), a label, and a lastUpdate time
// when one is given.
inline Bytes token_info(const std::string& serial_hex, const std::string& last_update = {},
                        const std::string& label = "card", int version = 1) {
    std::string conf = "asn1=SEQUENCE:ti\n[ti]\nversion=INTEGER:" + std::to_string(version) +
                       "\nserial=FORMAT:HEX,OCTETSTRING:" + serial_hex + "\nlabel=IMPLICIT:0,UTF8String:" + label +
                       "\nflags=FORMAT:HEX,BITSTRING:00\n";
    if (!last_update.empty()) conf += "last=EXPLICIT:5,GENERALIZEDTIME:" + last_update + "\n";
    return openssl_der(conf);
}

// What an openssl command says of DER given to it in a file: `args`
// names the file as {}.
inline std::string openssl_on(const Bytes& der, const std::string& args) {
    vesk::testing::TempDir dir;
    const auto file = dir / "in.der";
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!f) return {};
        std::fwrite(der.data(), 1, der.size(), f);
        std::fclose(f);
    }
    std::string cmd = "openssl " + args;
    cmd.replace(cmd.find("{}"), 2, vesk::testing::shell_quote(file.string()));
    int status = 0;
    std::string out = vesk::testing::run_command(cmd, &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return out;
}
// The subject of a DER certificate, as openssl prints it ("CN = ...").
inline std::string openssl_subject(const Buffer& der) {
    return openssl_on(bytes(der), "x509 -inform DER -noout -subject -nameopt oneline -in {}");
}

inline const Bytes kAid = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

class Pkcs15CardFixture : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        model_ = std::make_shared<cardsim::FileCardModel>();
        app_ = &model_->files().add_df(model_->files().mf(), 0x5015);
        model_->add_aid(kAid, {0x50, 0x15});
        reader_.attach(new cardsim::SimReaderDevice("sim reader", kReaderPcsc, "sim", {.certificate = {}, .own_card = false}));
        ASSERT_EQ(reader_->insert(model_), 0u);
        device_.attach(new cardsim::FileCardDevice(reader_.get(), model_));
        ICardCardProfile* p = nullptr;
        ASSERT_EQ(CreatePkcs15Profile(nullptr, &p), 0u);
        profile_.attach(p);
        // The devices alone, without opening the application: these tests
        // reach the file access below the open.
        card().m_readerDevice = reader_.get();
        card().m_cardDevice = device_.get();
        // A new profile takes the application as selected; after one lock
        // it is unknown and the next lock selects it on the card.
        { Pkcs15Card::Lock settle(card()); }
        model_->log().clear();
    }
    Pkcs15Card& card() { return *static_cast<Pkcs15Card*>(profile_.get()); }
    cardsim::FileNode& ef(std::uint16_t fid, Bytes content) { return model_->files().add_ef(*app_, fid, content); }
    cardsim::FileNode* find(std::uint16_t fid) {
        for (auto& c : app_->children)
            if (c->fid == fid) return c.get();
        return nullptr;
    }
    // The APDUs the card saw since the last clear, with this INS (and P1).
    std::vector<Bytes> sent(std::uint8_t ins, int p1 = -1) {
        std::vector<Bytes> out;
        for (auto& e : model_->log().entries())
            if (e.command.size() >= 4 && e.command[1] == ins && (p1 < 0 || e.command[2] == p1))
                out.push_back(e.command);
        return out;
    }

    // The machine hive read with the sqlite3 CLI: one line per row, fields
    // separated by '|'; empty when the hive was never made.
    std::string sql(const std::string& query) {
        const auto db = root_.path() / "machine.db";
        if (!std::filesystem::exists(db)) return {};
        int status = 0;
        std::string out = vesk::testing::run_command(
            "sqlite3 " + vesk::testing::shell_quote(db.string()) + " " + vesk::testing::shell_quote(query), &status);
        EXPECT_EQ(status, 0) << query;
        return out;
    }
    // The names of the values under <parent>\<card>, by name, one a line;
    // with_length adds "|<bytes>".
    std::string value_names(const std::string& parent, const std::string& card, bool with_length = false) {
        return sql(std::string("SELECT v.name") + (with_length ? ", length(v.data)" : "") +
                   " FROM vals v JOIN keys k ON v.key = k.id JOIN keys p ON k.parent = p.id WHERE p.name = '" +
                   parent + "' AND k.name = '" + card + "' ORDER BY v.name;");
    }

    std::shared_ptr<cardsim::FileCardModel> model_;
    cardsim::FileNode* app_ = nullptr;
    sComMember<cardsim::SimReaderDevice> reader_;
    sComMember<cardsim::FileCardDevice> device_;
    sComMember<ICardCardProfile> profile_;
};

// A card personalised with a layout and opened by a fresh profile (as the
// card server does at each insertion).
class Pkcs15OpenFixture : public Pkcs15CardFixture {
protected:
    void personalise(const cardsim::Pkcs15Layout& layout) {
        layout_ = layout;
        cardsim::pkcs15_personalise(*model_, *app_, layout_);
    }
    // A new profile over the same card; the previous one is released.
    std::uint32_t open_fresh() {
        // Detection found the card by selecting its application: a new
        // profile takes it as selected.
        EXPECT_EQ(device_->select_aid_cmd(buf(kAid)), 0u);
        ICardCardProfile* p = nullptr;
        EXPECT_EQ(CreatePkcs15Profile(nullptr, &p), 0u);
        profile_.attach(p);
        return profile_->open(reader_.get(), device_.get());
    }
    // The card objects of a role, in list order.
    std::vector<CCardObject*> of_role(std::int32_t role) {
        std::vector<CCardObject*> out;
        for (auto& o : card().m_cardObjects)
            if (o->m_role == role) out.push_back(o.get());
        return out;
    }
    // The file identifiers of the SELECT commands since the log was cleared.
    std::vector<Bytes> selected() {
        std::vector<Bytes> out;
        for (auto& c : sent(0xA4))
            if (c.size() > 5 && c[2] != 0x04) out.push_back(Bytes(c.begin() + 5, c.begin() + 5 + c[4]));
        return out;
    }

    cardsim::Pkcs15Layout layout_;
};

} // namespace vesk::pkcs15_test
