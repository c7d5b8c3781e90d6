// Reading certificate areas on the simulator's file card, counted in the
// APDU log: with the registry cache a 1200-byte certificate costs a 240-byte
// and a 960-byte read and is stored under the path alone, an area with index
// and length is read as given; without it a known certificate costs the
// 10- and 16-byte reads, and the certificate cache (read back with the
// sqlite3 CLI) never hands one card's certificate to another.

#include "cardserver/pkcs15/tests/pkcs15_card_fixture.h"
#include "testing/der_bytes.h"

namespace vesk::pkcs15_test {
namespace {

using cardsim::Pkcs15Layout;

// A DER object of n bytes in all (30 82 header), its body a pattern of the seed.
Bytes fake_certificate(std::size_t n, std::uint8_t seed) {
    Bytes c = {0x30, 0x82, std::uint8_t((n - 4) >> 8), std::uint8_t(n - 4)};
    for (std::size_t i = 4; i < n; ++i) c.push_back(static_cast<std::uint8_t>(seed + i * 7));
    return c;
}

// One READ BINARY: offset and the length asked.
struct Read {
    std::uint32_t offset;
    std::uint32_t le;
    bool operator==(const Read&) const = default;
};

class Pkcs15CertificateRead : public Pkcs15OpenFixture {
protected:
    // A card without directories, opened, with a file to read areas from.
    void card_with(const std::string& last_update, const Bytes& file, const std::string& serial = "0012345678",
                   const std::string& label = "sim card") {
        Pkcs15Layout l;
        l.last_update = last_update;
        l.serial_hex = serial;
        l.label = label;
        personalise(l);
        ef(0x4340, file);
        ASSERT_EQ(open_fresh(), 0u) << VeskGetErrorDesc();
        model_->log().clear();
    }
    std::vector<Read> reads() {
        std::vector<Read> out;
        for (auto& c : sent(0xB0)) out.push_back({std::uint32_t(c[2]) << 8 | c[3], c[4] ? c[4] : 256u});
        return out;
    }
    std::string values(const std::string& parent, const std::string& card) { return value_names(parent, card, true); }
    const Buffer path_ = buf({0x43, 0x40});
};

TEST_F(Pkcs15CertificateRead, RegistryCacheReadsTheHeaderPartThenTheRest) {
    const Bytes cert = fake_certificate(1200, 1);
    Bytes file = cert;
    file.resize(1500, 0xFF);
    card_with("20260101120000Z", file);
    Buffer out;
    ASSERT_EQ(card().read_certificate(path_, false, 0, 0, &out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(out), cert);
    // 240 bytes, then the 960 up to the end of the certificate (the device
    // reads 256 at most per command), never beyond.
    EXPECT_EQ(reads(), (std::vector<Read>{{0, 240}, {240, 256}, {496, 256}, {752, 256}, {1008, 192}}));
    EXPECT_NE(values("Pkcs15Cache", "0012345678").find("4340|1200\n"), std::string::npos)
        << values("Pkcs15Cache", "0012345678");
    // Stored: the next read costs nothing.
    model_->log().clear();
    ASSERT_EQ(card().read_certificate(path_, false, 0, 0, &out), 0u);
    EXPECT_EQ(bytes(out), cert);
    EXPECT_TRUE(reads().empty());
}

TEST_F(Pkcs15CertificateRead, RegistryCacheReadsAnAreaAsGiven) {
    const Bytes cert = fake_certificate(0x300, 2);
    Bytes file(0x100, 0xFF);
    file.insert(file.end(), cert.begin(), cert.end());
    file.resize(0x600, 0xFF);
    card_with("20260101120000Z", file);
    Buffer out;
    ASSERT_EQ(card().read_certificate(path_, true, 0x0100, 0x0500, &out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(out.size, 0x500u);
    EXPECT_TRUE(std::equal(cert.begin(), cert.end(), out.begin()));
    EXPECT_EQ(reads(), (std::vector<Read>{{0x100, 256}, {0x200, 256}, {0x300, 256}, {0x400, 256}, {0x500, 256}}));
    // Stored under the path, the index and the length.
    EXPECT_NE(values("Pkcs15Cache", "0012345678").find("434001000500|1280\n"), std::string::npos);
}

TEST_F(Pkcs15CertificateRead, AreaWithoutCertificateIsNone) {
    card_with("20260101120000Z", Bytes(300, 0x00));
    Buffer out;
    EXPECT_EQ(card().read_certificate(path_, false, 0, 0, &out), E_DATA_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("No certificate found"), std::string::npos);
    card_with("", Bytes(300, 0x00));
    EXPECT_EQ(card().read_certificate(path_, false, 0, 0, &out), E_DATA_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("No certificate found"), std::string::npos);
    EXPECT_EQ(card().read_certificate(Buffer{}, false, 0, 0, &out), E_INVALID_PARAMETER);
}

// Without lastUpdate: the certificate cache decides after two small reads.
TEST_F(Pkcs15CertificateRead, KnownCertificateCostsTheHeaderAndTailReads) {
    const struct {
        std::size_t size;
        bool cached;
    } rows[] = {{1200, true}, {300, true}, {8192, true}, {9000, false}};
    for (const auto& r : rows) {
        const Bytes cert = fake_certificate(r.size, 3);
        Bytes file = cert;
        file.resize(r.size + 40, 0xFF);
        card_with("", file);
        Buffer out;
        ASSERT_EQ(card().read_certificate(path_, false, 0, 0, &out), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(bytes(out), cert) << r.size;
        model_->log().clear();
        ASSERT_EQ(card().read_certificate(path_, false, 0, 0, &out), 0u);
        EXPECT_EQ(bytes(out), cert) << r.size;
        const std::vector<Read> two = {{0, 10}, {std::uint32_t(r.size - 16), 16}};
        if (r.cached) {
            EXPECT_EQ(reads(), two) << r.size;
        } else {
            EXPECT_GT(reads().size(), 2u) << r.size;
        }
        // One value for the area, named by the path and the certificate's SHA-256.
        const std::string stored = values("Pkcs15CertificateCache", "0012345678");
        EXPECT_NE(stored.find("4340-"), std::string::npos) << stored;
        EXPECT_EQ(stored.find("4340-"), stored.rfind("4340-")) << stored;
        EXPECT_NE(stored.find("|" + std::to_string(r.size) + "\n"), std::string::npos) << stored;
    }
}

// Two certificates of one length and one tail, on cards that differ.
TEST_F(Pkcs15CertificateRead, AnotherCardGetsItsOwnCertificate) {
    const struct {
        const char* name;
        const char* serial;
        const char* label;
    } rows[] = {{"OtherSerial", "0099999999", "sim card"}, {"SameSerialOtherTokenInfo", "0012345678", "other card"}};
    for (const auto& r : rows) {
        const Bytes first = fake_certificate(1200, 4);
        Bytes second = first;
        for (std::size_t i = 100; i < 200; ++i) second[i] ^= 0x5A;
        card_with("", first);
        Buffer out;
        ASSERT_EQ(card().read_certificate(path_, false, 0, 0, &out), 0u);
        ASSERT_EQ(bytes(out), first);

        card_with("", second, r.serial, r.label);
        ASSERT_EQ(card().read_certificate(path_, false, 0, 0, &out), 0u) << r.name;
        EXPECT_EQ(bytes(out), second) << r.name;
        EXPECT_GT(reads().size(), 2u) << r.name;
    }
    // The card whose TokenInfo changed kept no value of its earlier self.
    const std::string stored = values("Pkcs15CertificateCache", "0012345678");
    EXPECT_EQ(stored.find("4340-"), stored.rfind("4340-")) << stored;
}

// A value in the cache whose bytes no longer hash to its name is not used.
TEST_F(Pkcs15CertificateRead, TamperedValueIsNotTaken) {
    const Bytes cert = fake_certificate(600, 5);
    card_with("", cert);
    Buffer out;
    ASSERT_EQ(card().read_certificate(path_, false, 0, 0, &out), 0u);
    const std::string name = sql("SELECT v.name FROM vals v WHERE v.name LIKE '4340-%';");
    ASSERT_FALSE(name.empty());
    // Same length, head and tail; one byte inside changed.
    Bytes changed = cert;
    changed[300] ^= 1;
    std::string hex;
    for (auto b : changed) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", b);
        hex += h;
    }
    sql("UPDATE vals SET data = X'" + hex + "' WHERE name LIKE '4340-%';");
    model_->log().clear();
    ASSERT_EQ(card().read_certificate(path_, false, 0, 0, &out), 0u);
    EXPECT_EQ(bytes(out), cert);
    EXPECT_GT(reads().size(), 2u);
}

} // namespace
} // namespace vesk::pkcs15_test
