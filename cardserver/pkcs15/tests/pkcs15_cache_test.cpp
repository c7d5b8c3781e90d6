// The registry cache of a card's files, read back through the sqlite3 CLI
// from the machine hive of the test's own root: first and second insertion,
// a card without lastUpdate, a changed lastUpdate, two cards with one serial
// text, the subkey name, an empty serial text and a value above 8192 bytes.

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/pkcs15_cache.h"
#include "cardserver/pkcs15/tests/pkcs15_card_fixture.h"

namespace vesk::pkcs15_test {
namespace {


const Bytes kOdfPath = {0x50, 0x31};
const Bytes kCdfPath = {0x44, 0x04};

class Pkcs15CacheTest : public Pkcs15CardFixture {
protected:
    // A count, 0 when the hive was never made.
    int count(const std::string& query) {
        const std::string out = sql(query);
        return out.empty() ? 0 : std::stoi(out);
    }
    // name|type|hex of the values under Pkcs15Cache\<card>, by name.
    std::string values(const std::string& card) {
        return sql("SELECT v.name, v.type, hex(v.data) FROM vals v JOIN keys k ON v.key = k.id JOIN keys p ON "
                   "k.parent = p.id WHERE p.name = 'Pkcs15Cache' AND k.name = '" +
                   card + "' ORDER BY v.name;");
    }
    std::string value_names(const std::string& card) { return Pkcs15CardFixture::value_names("Pkcs15Cache", card); }

    // A card's files and its decoded TokenInfo, as the profile holds them.
    void put_card(const Bytes& token_info_der, const Bytes& odf, const Bytes& cdf) {
        app_->children.clear();
        ef(0x5032, token_info_der);
        ef(0x5031, odf);
        ef(0x4404, cdf);
        info_ = std::make_unique<CTokenInfo>(buf({0x50, 0x32}));
        Pkcs15Card::Lock lock(card());
        ASSERT_EQ(info_->Read(card()), 0u);
    }
    // The open sequence's pattern: the copy when valid and stored, else
    // the card, stored afterwards.
    std::uint32_t read_through(Pkcs15Cache& cache, const Bytes& path, Buffer* out) {
        if (cache.IsValid() && cache.GetValue(buf(path), out) == 0) return 0;
        Pkcs15Card::Lock lock(card());
        if (std::uint32_t rc = card().read_file(buf(path), out, kAppPkcs15)) return rc;
        return cache.SetValue(buf(path), *out);
    }
    // One open: the ODF and a directory through the cache, then Commit.
    void open_pass(Bytes* odf_out, Bytes* cdf_out) {
        Pkcs15Cache cache(info_.get());
        ASSERT_EQ(cache.Open(), 0u);
        Buffer odf, cdf;
        ASSERT_EQ(read_through(cache, kOdfPath, &odf), 0u);
        ASSERT_EQ(read_through(cache, kCdfPath, &cdf), 0u);
        ASSERT_EQ(cache.Commit(), 0u);
        *odf_out = bytes(odf);
        *cdf_out = bytes(cdf);
    }

    std::unique_ptr<CTokenInfo> info_;
};

TEST_F(Pkcs15CacheTest, FirstInsertionStoresEverySecondReadsNothing) {
    const Bytes odf = {0xA4, 0x06, 0x30, 0x04, 0x04, 0x02, 0x44, 0x04};
    const Bytes cdf = {0x30, 0x03, 0x02, 0x01, 0x07};
    put_card(token_info("00ABCD", "20240101120000Z"), odf, cdf);
    model_->log().clear();
    Bytes got_odf, got_cdf;
    open_pass(&got_odf, &got_cdf);
    EXPECT_EQ(got_odf, odf);
    EXPECT_EQ(sent(0xB0).size(), 2u);
    // The subkey is named by the serial text; the files are binary values
    // (3) named by their paths in hex, LastUpdate a string (1) stored with
    // its terminating zero.
    const std::string stored = values("00ABCD");
    EXPECT_NE(stored.find("4404|3|3003020107\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("5031|3|A406300404024404\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("LastUpdate|"), std::string::npos) << stored;
    // "20240101120000Z" and its zero.
    EXPECT_NE(stored.find("LastUpdate|1|32303234303130313132303030305A00\n"), std::string::npos) << stored;

    // The second insertion of the same card reads no file.
    put_card(token_info("00ABCD", "20240101120000Z"), odf, cdf);
    model_->log().clear();
    open_pass(&got_odf, &got_cdf);
    EXPECT_EQ(got_odf, odf);
    EXPECT_EQ(got_cdf, cdf);
    EXPECT_TRUE(sent(0xB0).empty());
}

TEST_F(Pkcs15CacheTest, NoLastUpdateDisablesTheCacheAndWritesNothing) {
    put_card(token_info("00ABCD"), {0xA4, 0x00}, {0x30, 0x00});
    Pkcs15Cache cache(info_.get());
    ASSERT_EQ(cache.Open(), 0u);
    EXPECT_EQ(cache.IsValid(), 0);
    EXPECT_EQ(cache.IsEnabled(), 0);
    EXPECT_EQ(cache.SetValue(buf(kOdfPath), buf({1, 2, 3})), 0u);
    EXPECT_EQ(cache.Commit(), 0u);
    Buffer out;
    EXPECT_EQ(cache.GetValue(buf(kOdfPath), &out), E_REGISTRY_ERROR);
    EXPECT_EQ(count("SELECT count(*) FROM keys WHERE name = 'Pkcs15Cache';"), 0);
}

TEST_F(Pkcs15CacheTest, AnEmptySerialTextWritesNothingIntoTheCacheKey) {
    // A digit count of 2 with no digits behind it: the text is empty.
    put_card(token_info("02", "20240101120000Z"), {0xA4, 0x00}, {0x30, 0x00});
    Pkcs15Cache cache(info_.get());
    ASSERT_EQ(cache.Open(), 0u);
    EXPECT_EQ(cache.IsValid(), 0);
    EXPECT_EQ(cache.SetValue(buf(kOdfPath), buf({1, 2, 3})), 0u);
    EXPECT_EQ(cache.Commit(), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM keys WHERE name = 'Pkcs15Cache';"), 0);
}

TEST_F(Pkcs15CacheTest, AChangedLastUpdateDropsEveryValueBeforeTheReread) {
    const Bytes odf = {0xA4, 0x06, 0x30, 0x04, 0x04, 0x02, 0x44, 0x04};
    put_card(token_info("00ABCD", "20240101120000Z"), odf, {0x30, 0x00});
    Bytes o, c;
    open_pass(&o, &c);
    ASSERT_EQ(value_names("00ABCD"), "4404\n5031\nLastUpdate\nTokenInfoHash\n");

    put_card(token_info("00ABCD", "20250101120000Z"), odf, {0x30, 0x00});
    Pkcs15Cache cache(info_.get());
    ASSERT_EQ(cache.Open(), 0u);
    EXPECT_EQ(cache.IsValid(), 0);
    EXPECT_EQ(value_names("00ABCD"), "");
    EXPECT_EQ(cache.IsEnabled(), 1);
}

TEST_F(Pkcs15CacheTest, TwoCardsWithOneSerialTextNeverShareCopies) {
    const Bytes odf_a = {0xA4, 0x06, 0x30, 0x04, 0x04, 0x02, 0x44, 0x04};
    const Bytes odf_b = {0xA4, 0x06, 0x30, 0x04, 0x04, 0x02, 0x44, 0x05};
    put_card(token_info("00ABCD", "20240101120000Z", "card A"), odf_a, {0x30, 0x00});
    Bytes o, c;
    open_pass(&o, &c);

    // Card B: the same serial text and time, another TokenInfo.
    put_card(token_info("00ABCD", "20240101120000Z", "card B"), odf_b, {0x30, 0x01, 0x00});
    model_->log().clear();
    open_pass(&o, &c);
    EXPECT_EQ(o, odf_b);
    EXPECT_EQ(c, (Bytes{0x30, 0x01, 0x00}));
    EXPECT_EQ(sent(0xB0).size(), 2u);

    // Card A again reads its own files, not B's.
    put_card(token_info("00ABCD", "20240101120000Z", "card A"), odf_a, {0x30, 0x00});
    open_pass(&o, &c);
    EXPECT_EQ(o, odf_a);
}

TEST_F(Pkcs15CacheTest, AValueAbove8192BytesComesBackWhole) {
    put_card(token_info("00ABCD", "20240101120000Z"), {0xA4, 0x00}, {0x30, 0x00});
    Bytes big(8193);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i % 251);
    {
        Pkcs15Cache cache(info_.get());
        ASSERT_EQ(cache.Open(), 0u);
        EXPECT_EQ(cache.IsValid(), 0);
        ASSERT_EQ(cache.SetValue(buf(kCdfPath), buf(big)), 0u);
        ASSERT_EQ(cache.Commit(), 0u);
    }
    Pkcs15Cache cache(info_.get());
    ASSERT_EQ(cache.Open(), 0u);
    ASSERT_EQ(cache.IsValid(), 1);
    Buffer out;
    ASSERT_EQ(cache.GetValue(buf(kCdfPath), &out), 0u);
    EXPECT_EQ(bytes(out), big);
    EXPECT_EQ(sql("SELECT length(v.data) FROM vals v JOIN keys k ON v.key = k.id WHERE k.name = '00ABCD' AND v.name "
                  "= '4404';"),
              "8193\n");
}

TEST_F(Pkcs15CacheTest, SeparateCardsKeepSeparateSubkeys) {
    put_card(token_info("0812345678", "20240101120000Z"), {0xA4, 0x00}, {0x30, 0x00});
    Bytes o, c;
    open_pass(&o, &c);
    put_card(token_info("00ABCD", "20240101120000Z"), {0xA4, 0x01, 0x00}, {0x30, 0x00});
    open_pass(&o, &c);
    EXPECT_EQ(value_names("12345678"), "4404\n5031\nLastUpdate\nTokenInfoHash\n");
    EXPECT_EQ(value_names("00ABCD"), "4404\n5031\nLastUpdate\nTokenInfoHash\n");
}

} // namespace
} // namespace vesk::pkcs15_test
