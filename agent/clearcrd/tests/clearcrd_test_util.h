/*
 * Runs a modelled worker card behind a fake resource manager and builds the card file images that
 * results can be compared with. The fixtures nest: CapturedTest holds the standard output during a
 * test, and FakeReaderTest adds a fake winscard, into which insert puts a card model. Afterwards
 * transcript turns the card's command log into counts. The image builders stack small DER pieces
 * into rules, records and whole files, so a change to a small piece moves the bytes of what is
 * built on it. difference and asn1parse return an empty string for success and readable text
 * otherwise.
 */
#pragma once
// What the worker-card tests share: the worker-card models in a fake
// resource manager, the commands a model saw counted by kind and file, the
// free-space and key-directory images as the worker-card tables give them
// (built here byte by byte, apart from the agent's encoder), and openssl's
// asn1parse as the judge of DER.
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/clearcrd/clearcrd.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "testing/cardsim/fake_winscard.h"
#include "testing/cardsim/worker_card_model.h"
#include "testing/command.h"
#include "testing/der_bytes.h"

namespace vesk::clearcrd_test {

using cardsim::Bytes;
using cardsim::WorkerCard;
using testing::der_bytes::concat;
using testing::der_bytes::tlv;

inline constexpr const char* kReader = "Worker Reader 00";
inline constexpr const char* kPin = "12345678";

inline cardsim::ModelOptions worker_options(const std::string& pin = kPin, int bits = 1024) {
    cardsim::ModelOptions o;
    o.pin1 = pin;
    o.bits = bits;
    return o;
}

// What the card saw, by kind; UPDATE BINARY also by the file selected before it.
struct Transcript {
    std::map<std::uint16_t, int> updates;
    int update_total = 0;
    int selects = 0;      // SELECT FILE by identifier
    int aid_selects = 0;  // SELECT by name
    int delete_keys = 0;
    int erases = 0;
    int verifies = 0;
};

// Replays the log in order, remembering the last file selected by identifier: 00 A4 00 0C 02 43 3F
// sets 433F, and a D6 after it counts under that. A SELECT by name leaves the remembered file in
// place, and updates before any selection count under 0. Answers are not looked at, so refused
// commands count too.
inline Transcript transcript(cardsim::CardModel& card) {
    Transcript t;
    std::uint16_t selected = 0;
    for (const auto& e : card.log().entries()) {
        const Bytes& c = e.command;
        if (c.size() < 4) continue;
        if (c[1] == 0xA4 && c[2] == 0x00 && c.size() >= 7) {
            ++t.selects;
            selected = std::uint16_t(c[5] << 8 | c[6]);
        } else if (c[1] == 0xA4 && c[2] == 0x04) {
            ++t.aid_selects;
        } else if (c[1] == 0xD6) {
            ++t.updates[selected];
            ++t.update_total;
        } else if (c[1] == 0xED) {
            ++t.delete_keys;
        } else if (c[1] == 0x0E) {
            ++t.erases;
        } else if (c[1] == 0x20) {
            ++t.verifies;
        }
    }
    return t;
}

// --- the images from the tables
inline const Bytes kModeRead = {0x03, 0x02, 0x07, 0x80};
// The modes are DER BIT STRINGs: the third byte counts the unused low bits, and flags run from the
// top bit down. 06 40 sets bit 1, 06 C0 bits 0 and 1, and 05 60 bits 1 and 2.
inline const Bytes kModeUpdate = {0x03, 0x02, 0x06, 0x40};
inline const Bytes kModeExecute = {0x03, 0x02, 0x05, 0x20};
inline const Bytes kModeReadUpdate = {0x03, 0x02, 0x06, 0xC0};
inline const Bytes kModeUpdateExecute = {0x03, 0x02, 0x05, 0x60};

// by_auth(kModeUpdate, 1) gives 30 07 03 02 06 40 04 01 01: the mode, then the authentication id
// as a one-byte OCTET STRING.
inline Bytes by_auth(const Bytes& mode, std::uint8_t id) { return tlv(0x30, concat({mode, {0x04, 0x01, id}})); }
// A NULL stands where by_auth has the id, so no authentication is asked for.
inline Bytes always(const Bytes& mode) { return tlv(0x30, concat({mode, {0x05, 0x00}})); }

inline Bytes update_by_1() { return tlv(0x30, by_auth(kModeUpdate, 1)); }
inline Bytes read_always_update_by_1() { return tlv(0x30, concat({always(kModeRead), by_auth(kModeUpdate, 1)})); }
inline Bytes read_update_by_1() { return tlv(0x30, by_auth(kModeReadUpdate, 1)); }
inline Bytes update_execute_by_1() { return tlv(0x30, by_auth(kModeUpdateExecute, 1)); }
inline Bytes execute_by_2_update_by_1() {
    return tlv(0x30, concat({by_auth(kModeExecute, 2), by_auth(kModeUpdate, 1)}));
}

inline Bytes free_space(const Bytes& path, std::uint8_t index, std::uint16_t length, std::uint8_t auth,
                        const Bytes& rules) {
    // Path 3F00433F, index 0 and length 19200 (4B00 hex) give 30 0D 04 04 3F 00 43 3F 02 01 00 80
    // 02 4B 00. With its fixed two bytes the length is a minimal positive INTEGER from 128 to
    // 32767, and the index from 0 to 127.
    const Bytes p = tlv(0x30, concat({tlv(0x04, path), {0x02, 0x01, index},
                                      {0x80, 0x02, std::uint8_t(length >> 8), std::uint8_t(length)}}));
    return tlv(0x30, concat({p, {0x04, 0x01, auth}, rules}));
}

// "" for equal bytes, else where they part, with some bytes around.
inline std::string difference(const Bytes& got, const Bytes& want) {
    if (got == want) return "";
    // When one input is a prefix of the other, the scan ends at the shorter one's size, so the
    // position lies within both and the window below is valid.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    auto part = [&](const Bytes& b) {
        const std::size_t from = at < 16 ? 0 : at - 16, to = std::min(b.size(), at + 16);
        return testing::der_bytes::to_hex(std::span<const std::uint8_t>(b.data() + from, to - from));
    };
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(at) + ":\n  got  " + part(got) + "\n  want " + part(want);
}

inline Bytes padded(Bytes b, std::size_t size, std::uint8_t fill) {
    // resize would also cut, so the contents must not be longer than the wanted size.
    b.resize(size, fill);
    return b;
}

// The UnusedSpace records of a card type, without the fill.
inline Bytes free_space_records(WorkerCard kind) {
    Bytes out;
    auto add = [&](const Bytes& r) { out.insert(out.end(), r.begin(), r.end()); };
    switch (kind) {
    case WorkerCard::ip8:
        add(free_space({0x3F, 0x00, 0x43, 0x3F}, 0, 19200, 1, update_by_1()));
        add(free_space({0x3F, 0x00, 0x43, 0x3E}, 0, 4416, 1, read_update_by_1()));
        for (std::uint8_t f : {1, 2, 3, 4}) add(free_space({0x3F, 0x00, 0x5B, f}, 0, 512, 1, update_execute_by_1()));
        for (std::uint8_t f : {5, 6}) add(free_space({0x3F, 0x00, 0x5B, f}, 0, 512, 1, execute_by_2_update_by_1()));
        break;
    case WorkerCard::ip9:
    case WorkerCard::ip9b:
        add(free_space({0x3F, 0x00, 0x43, 0x3F}, 0, 20000, 1, read_always_update_by_1()));
        add(free_space({0x3F, 0x00, 0x43, 0x3E}, 0, 3104, 1, read_update_by_1()));
        for (std::uint8_t f : {1, 2, 3, 4}) add(free_space({0x3F, 0x00, 0x5B, f}, 0, 1298, 1, update_execute_by_1()));
        for (std::uint8_t f : {5, 6})
            add(free_space({0x3F, 0x00, 0x50, 0x16, 0x5B, f}, 0, 1298, 1, execute_by_2_update_by_1()));
        break;
    case WorkerCard::ip10:
        add(free_space({0x3F, 0x00, 0x43, 0x3F}, 0, 30000, 1, read_always_update_by_1()));
        add(free_space({0x3F, 0x00, 0x43, 0x3E}, 0, 3104, 1, read_update_by_1()));
        // Key records have an empty path here and are told apart by index: 4 to 12 with length
        // 2048, 13 to 18 with 256. Indexes 10 to 12, 17 and 18 take authentication 2 and the rules
        // that go with it.
        for (std::uint8_t k = 4; k <= 9; ++k) add(free_space({}, k, 2048, 1, update_execute_by_1()));
        for (std::uint8_t k = 10; k <= 12; ++k) add(free_space({}, k, 2048, 2, execute_by_2_update_by_1()));
        for (std::uint8_t k = 13; k <= 16; ++k) add(free_space({}, k, 256, 1, update_execute_by_1()));
        for (std::uint8_t k = 17; k <= 18; ++k) add(free_space({}, k, 256, 2, execute_by_2_update_by_1()));
        break;
    }
    return out;
}

inline Bytes free_space_image(WorkerCard kind) {
    switch (kind) {
    // Size and fill go by card type, with ip9 and ip9b under the default. Neither fill byte is 30
    // hex, so leading_sequences stops where the records end.
    case WorkerCard::ip8: return padded(free_space_records(kind), 3072, 0xFF);
    case WorkerCard::ip10: return padded(free_space_records(kind), 3072, 0x00);
    default: return padded(free_space_records(kind), 2816, 0xFF);
    }
}

// One private RSA key entry of a PrkDF image.
struct KeyRow {
    std::string label;
    std::uint8_t auth;
    // When true, an INTEGER 1 follows the authentication id; when false the field is left out, not
    // written as 0.
    bool consent;
    Bytes rules;
    std::uint8_t id;
    Bytes usage;
    std::uint8_t reference;
    Bytes key_id;
    Bytes path; // the Path SEQUENCE's contents
    Bytes modulus_length = {0x02, 0x02, 0x08, 0x00};
};

inline Bytes key_entry(const KeyRow& r) {
    const Bytes label(r.label.begin(), r.label.end());
    Bytes common = concat({tlv(0x0C, label), {0x03, 0x02, 0x07, 0x80}, {0x04, 0x01, r.auth}});
    if (r.consent) common = concat({common, {0x02, 0x01, 0x01}});
    common = tlv(0x30, concat({common, r.rules}));
    // The id is an OCTET STRING and may be any byte, but the reference is a one-byte INTEGER and
    // must stay below 128 to read as positive. 04 B0 sets bits 0, 2 and 3.
    const Bytes key = tlv(0x30, concat({{0x04, 0x01, r.id}, r.usage, {0x03, 0x02, 0x04, 0xB0}, {0x02, 0x01, r.reference}}));
    // Built from the inside out: INTEGER 4 and the key id, then a SEQUENCE, [0], another SEQUENCE
    // and the outer [0].
    const Bytes ids = tlv(0xA0, tlv(0x30, tlv(0xA0, tlv(0x30, concat({{0x02, 0x01, 0x04}, tlv(0x04, r.key_id)})))));
    const Bytes type = tlv(0xA1, tlv(0x30, concat({tlv(0x30, r.path), r.modulus_length})));
    return tlv(0x30, concat({common, key, ids, type}));
}

inline const Bytes kUsageAuthentication = {0x03, 0x02, 0x02, 0x34}; // sign, signRecover, unwrap
// Bit 9 lies in the second flag byte: 00 holds bits 0 to 7, and 40 hex is the second bit of the
// next eight, with six low bits unused.
inline const Bytes kUsageSignature = {0x03, 0x03, 0x06, 0x00, 0x40}; // nonRepudiation

// The first path names just 4B01, while the second runs in full from 3F00 through 5016. Both keys
// have reference 0, so path and id tell them apart.
inline Bytes ip9_prkdf_entries(const Bytes& id1, const Bytes& id2) {
    return concat({key_entry({"identification", 1, false, update_execute_by_1(), 0x45, kUsageAuthentication, 0, id1,
                              tlv(0x04, {0x4B, 0x01})}),
                   key_entry({"signature", 2, true, execute_by_2_update_by_1(), 0x46, kUsageSignature, 0, id2,
                              tlv(0x04, {0x3F, 0x00, 0x50, 0x16, 0x4B, 0x02})})});
}

// Here the references, 4 and 10, equal the ids, and the path is an empty OCTET STRING followed by
// an INTEGER held in two bytes.
inline Bytes ip10_prkdf_entries(const Bytes& id1, const Bytes& id2) {
    return concat({key_entry({"identification", 1, false, update_execute_by_1(), 0x04, kUsageAuthentication, 4, id1,
                              concat({{0x04, 0x00}, {0x02, 0x02, 0x00, 0x04}})}),
                   key_entry({"signature", 2, true, execute_by_2_update_by_1(), 0x0A, kUsageSignature, 10, id2,
                              concat({{0x04, 0x00}, {0x02, 0x02, 0x00, 0x01}})})});
}

// SHA-1 over 00 and the modulus, by libcrypto.
inline Bytes key_hash(const cardsim::RsaKeySlot& key) {
    Bytes modulus, exponent;
    EXPECT_TRUE(key.public_numbers(modulus, exponent));
    // The 00 is the sign byte the modulus has as a DER INTEGER, needed because the top bit of a
    // full-length modulus is set.
    Bytes input = {0x00};
    input.insert(input.end(), modulus.begin(), modulus.end());
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(input.data(), input.size(), digest.data());
    return digest;
}

// The leading SEQUENCEs of a file (what follows them is fill).
inline Bytes leading_sequences(const Bytes& file) {
    std::size_t at = 0;
    while (at + 2 <= file.size() && file[at] == 0x30) {
        // A length byte below 80 hex is the length itself; 81 and 82 announce one or two more
        // bytes. 30 82 01 0A gives n = 266 and head = 4, so the next element starts 270 bytes on.
        std::size_t n = file[at + 1], head = 2;
        if (n == 0x81) n = file[at + 2], head = 3;
        else if (n == 0x82) n = std::size_t(file[at + 2]) << 8 | file[at + 3], head = 4;
        if (at + head + n > file.size()) break;
        at += head + n;
    }
    return Bytes(file.begin(), file.begin() + std::ptrdiff_t(at));
}

// openssl asn1parse of the bytes: "" when it read them to their end.
inline std::string asn1parse(const Bytes& der, const std::filesystem::path& folder, const std::string& name) {
    const auto path = folder / (name + ".der");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "cannot write " + path.string();
    std::fwrite(der.data(), 1, der.size(), f);
    std::fclose(f);
    int status = -1;
    const std::string out =
        testing::run_command("openssl asn1parse -inform DER -in " + testing::shell_quote(path.string()) + " 2>&1", &status);
    // openssl's complaints, looked for outside the hex dumps (a random hash
    // may well read "BAD").
    std::string said;
    for (std::size_t pos = 0; pos < out.size();) {
        // find gives npos for a last line without a newline, and min turns that into the end of
        // the output.
        const std::size_t eol = std::min(out.find('\n', pos), out.size());
        const std::string line = out.substr(pos, eol - pos);
        said += line.substr(0, line.find("[HEX DUMP]:")) + "\n";
        pos = eol + 1;
    }
    if (status != 0 || said.find("Error") != std::string::npos || said.find("BAD") != std::string::npos) return out;
    // The last element's offset, header and contents lengths reach the end.
    std::size_t last = 0, end = 0;
    for (std::size_t pos = 0; pos < out.size();) {
        const std::size_t eol = out.find('\n', pos);
        const std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        unsigned long off = 0, hl = 0, l = 0;
        int depth = 0;
        // Depth 0 is what counts, since the input may hold several SEQUENCEs in a row and nested
        // elements end inside them. A line "0:d=0 hl=4 l= 270" gives end 274; %lu skips the blanks
        // before the number.
        if (std::sscanf(line.c_str(), " %lu:d=%d hl=%lu l=%lu", &off, &depth, &hl, &l) == 4 && depth == 0) {
            last = off;
            end = off + hl + l;
        }
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    (void)last;
    return end == der.size() ? "" : "asn1parse stopped at " + std::to_string(end) + " of " + std::to_string(der.size()) +
                                        "\n" + out;
}

// Every trace level on, into a log file of the test's root, while it lives.
class TraceEverything {
public:
    // The settings are written before DbgReset, here and in the destructor. The size of the path
    // counts its terminating zero.
    explicit TraceEverything(const std::filesystem::path& root) : log_(root / "trace.log") {
        set("DbgTraceFile", vyx::CfgTypeString, log_.c_str(), std::uint32_t(log_.string().size() + 1));
        const std::uint32_t all = 0xFFFFFFFF;
        set("DebugFlags", vyx::CfgTypeDword, &all, sizeof all);
        vyx::DbgReset();
    }
    ~TraceEverything() {
        const std::uint32_t none = 0;
        set("DebugFlags", vyx::CfgTypeDword, &none, sizeof none);
        vyx::DbgReset();
    }
    // A copy's destructor would turn tracing off while the original still lives.
    TraceEverything(const TraceEverything&) = delete;
    TraceEverything& operator=(const TraceEverything&) = delete;
    std::string text() const {
        const Bytes b = testing::read_file(log_);
        return std::string(b.begin(), b.end());
    }

private:
    static void set(const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
        const bool flags = std::string(name) == "DebugFlags";
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", flags ? "Debug\\*" : nullptr, nullptr,
                                  vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        // Owns the key from here on, so it is closed also when the next ASSERT returns early.
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, type, 0, 0, data, size), vyx::CfgOk);
    }
    std::filesystem::path log_;
};

// The standard output while it lives; text() ends the capture.
class Console {
public:
    // gtest allows one capture of the standard output at a time, so two Consoles must not live
    // together.
    Console() { ::testing::internal::CaptureStdout(); }
    ~Console() { (void)text(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    const std::string& text() {
        // gtest hands the captured text out once; later calls, the destructor's among them, return
        // the kept copy.
        if (capturing_) {
            text_ = ::testing::internal::GetCapturedStdout();
            capturing_ = false;
        }
        return text_;
    }

private:
    bool capturing_ = true;
    std::string text_;
};

// The session's console is captured for the whole test: output() gives
// what came since the last call. What a failing test printed meanwhile
// (gtest's own failure lines among it) goes to the standard error.
class CapturedTest : public testing::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        console_.emplace();
    }
    void TearDown() override {
        const std::string rest = console_ ? console_->text() : "";
        console_.reset();
        if (HasFailure()) std::fprintf(stderr, "%s", rest.c_str());
    }
    std::string output() {
        // Copied, because emplace destroys the old Console together with the string text() refers
        // to. Fetching it first also ends the old capture before the new one starts.
        std::string text = console_->text();
        console_.emplace();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
        return text;
    }

private:
    std::optional<Console> console_;
};

// A worker card in a fake resource manager, used by the session.
class FakeReaderTest : public CapturedTest {
protected:
    void SetUp() override {
        CapturedTest::SetUp();
        clearcrd::use_winscard(fake_);
        clearcrd::clear_stop();
    }
    void TearDown() override {
        // Taken out before the base class finishes, so that later tests in the process do not
        // reach this test's fake.
        clearcrd::use_winscard(nullptr);
        CapturedTest::TearDown();
    }

    // The reader has the one name kReader. The returned model is shared with the fake, so a test
    // can steer it and look into it while the session uses it.
    std::shared_ptr<cardsim::WorkerCardModel> insert(WorkerCard kind, const cardsim::ModelOptions& o = worker_options()) {
        auto card = cardsim::make_worker_card_model(kind, o);
        fake_->add_reader(kReader, card);
        return card;
    }
    // The fake's connects, disconnects, transaction begins and ends from its
    // call number `from` on.
    struct Sessions {
        int connects = 0, disconnects = 0, begins = 0, ends = 0;
    };
    Sessions sessions_since(std::size_t from) const {
        const auto calls = fake_->calls();
        Sessions n;
        for (std::size_t i = from; i < calls.size(); ++i) {
            // rfind with position 0 matches at the start alone, so "disconnect " is not counted as
            // "connect ". The comparison adds 0 or 1.
            n.connects += calls[i].rfind("connect ", 0) == 0;
            n.disconnects += calls[i].rfind("disconnect ", 0) == 0;
            n.begins += calls[i].rfind("begin ", 0) == 0;
            n.ends += calls[i].rfind("end ", 0) == 0;
        }
        return n;
    }

    // gtest builds a new fixture for each test, so readers and recorded calls do not carry over.
    std::shared_ptr<cardsim::FakeWinscard> fake_ = std::make_shared<cardsim::FakeWinscard>();
};

} // namespace vesk::clearcrd_test
