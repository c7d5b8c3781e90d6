// Reading and setting component values the way the profile does, and the
// token information holder's readers.
#include <gtest/gtest.h>

#include "cardserver/pkcs15/asn1/tests/pkcs15_test_util.h"
#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/asn1/values.h"

namespace vesk {
namespace {
using namespace pkcs15_test;

TEST(Pkcs15Values, IntegerReadsAsUnsigned32BitValue) {
    struct Row {
        const char* input; // nullptr: no value
        std::uint32_t value;
    } rows[] = {
        {nullptr, 0xFFFFFFFFu},
        {"02 01 05", 5},
        {"02 02 00 80", 128},
        {"02 01 FF", 0xFF},                    // the sign is not interpreted
        {"02 05 00 FF FF FF FF", 0xFFFFFFFFu},
        {"02 05 01 00 00 00 02", 2},           // the low 32 bits are kept
        {"02 06 01 00 00 00 00 00", 0},        // beyond five octets
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input ? r.input : "absent");
        Asn1Integer<-1, 2> i;
        if (r.input) {
            ASSERT_EQ(decode(i, hex(r.input), false), 0u) << last_error();
        }
        EXPECT_EQ(pkcs15::integer_ulong(i), r.value);
    }
}

TEST(Pkcs15Values, UnsignedValueIntoIntegerIsMinimal) {
    struct Row {
        std::uint32_t value;
        const char* encoded;
    } rows[] = {
        {0, "02 01 00"},
        {127, "02 01 7F"},
        {128, "02 02 00 80"},
        {255, "02 02 00 FF"},
        {0x7FFFFFFF, "02 04 7F FF FF FF"},
        {0x80000000u, "02 05 00 80 00 00 00"},
    };
    for (const Row& r : rows) {
        Asn1Integer<-1, 2> i;
        i.set_ulong(r.value);
        std::uint32_t rc = 0;
        EXPECT_EQ(to_hex(encode(i, &rc)), r.encoded);
        EXPECT_EQ(pkcs15::integer_ulong(i), r.value);
    }
}

TEST(Pkcs15Values, IntegerAsHexText) {
    struct Row {
        const char* input;
        const char* text;
    } rows[] = {{nullptr, "N/A"}, {"02 01 0A", "0A"}, {"02 03 00 AB CD", "00ABCD"}};
    for (const Row& r : rows) {
        Asn1Integer<-1, 2> i;
        if (r.input) {
            ASSERT_EQ(decode(i, hex(r.input)), 0u);
        }
        LibString text;
        ASSERT_EQ(pkcs15::integer_hex(i, text.put()), 0u);
        EXPECT_STREQ(text.c_str(), r.text);
    }
}

TEST(Pkcs15Values, BitStringFlagWords) {
    EXPECT_EQ(pkcs15::named_bit(0), 0x80u);
    EXPECT_EQ(pkcs15::named_bit(1), 0x40u);
    EXPECT_EQ(pkcs15::named_bit(7), 0x01u);
    EXPECT_EQ(pkcs15::named_bit(8), 0x8000u);
    EXPECT_EQ(pkcs15::named_bit(17), 0x400000u);
    struct Row {
        const char* input;
        std::uint32_t flags;
    } rows[] = {
        {"03 02 07 80", 0x80},
        {"03 03 00 00 80", 0x8000},
        {"03 02 01 06", 0x06},
        {"03 05 00 01 02 03 04", 0x04030201},
        {"03 06 00 01 02 03 04 05", 0}, // more than four octets of bits
        {"03 01 00", 0},                // no octet of bits
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input);
        Asn1BitString<3> b;
        ASSERT_EQ(decode(b, hex(r.input)), 0u) << last_error();
        EXPECT_EQ(pkcs15::bit_flags(b), r.flags);
    }
    // And back: the fewest octets, lowest first, trailing zero bits unused.
    struct Back {
        std::uint32_t flags;
        const char* encoded;
    } back[] = {{0x80, "03 02 07 80"}, {0x8000, "03 03 07 00 80"}, {0x06, "03 02 01 06"}, {0, "03 01 00"}};
    for (const Back& r : back) {
        Asn1BitString<3> b;
        ASSERT_EQ(pkcs15::set_bit_flags(b, r.flags), 0u);
        std::uint32_t rc = 0;
        EXPECT_EQ(to_hex(encode(b, &rc)), r.encoded);
        EXPECT_EQ(pkcs15::bit_flags(b), r.flags);
    }
}

TEST(Pkcs15Values, OctetStringCopiesAndViews) {
    Asn1OctetString<4> o;
    Buffer out;
    ASSERT_EQ(out.assign("x", 1), 0u);
    ASSERT_EQ(pkcs15::octets_copy(o, &out), 0u);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(decode(o, hex("04 03 3F 00 50")), 0u);
    ASSERT_EQ(pkcs15::octets_copy(o, &out), 0u);
    EXPECT_EQ(to_hex(out.span()), "3F 00 50");
    EXPECT_EQ(pkcs15::octets_view(o).data(), o.contents().data());
    EXPECT_EQ(pkcs15::octets_view(o).size(), 3u);
}

TEST(Pkcs15Values, PathBytesFollowThePath) {
    PKCS15PathEx<16> p;
    ASSERT_EQ(decode(p, hex("30 0C 04 04 3F 00 50 15 02 01 00 80 01 00")), 0u) << last_error();
    Buffer out;
    ASSERT_EQ(pkcs15::path_bytes(p, &out), 0u);
    EXPECT_EQ(to_hex(out.span()), "3F 00 50 15");
    ASSERT_EQ(decode(p, hex("30 02 04 00")), 0u);
    ASSERT_EQ(pkcs15::path_bytes(p, &out), 0u);
    EXPECT_TRUE(out.empty());
}

TEST(Pkcs15DirRecord, DdoOdfPathGivesItsBytes) {
    DIRRecord r;
    ASSERT_EQ(decode(r, hex("30 19 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 72 09 06 03 2A 03 04 0C 02 50 31")),
              0u)
        << last_error();
    EXPECT_TRUE(r.m_ddo.present());
    EXPECT_FALSE(r.m_path.present());
    EXPECT_EQ(to_hex(r.m_ddo.m_odfPath.contents()), "50 31");
    EXPECT_FALSE(r.m_ddo.m_tokenInfoPath.present());

    ASSERT_EQ(decode(r, hex("30 12 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 51 02 50 15")), 0u);
    EXPECT_FALSE(r.m_ddo.present());
    EXPECT_EQ(to_hex(r.m_aid.contents()), "A0 00 00 00 63 50 4B 43 53 2D 31 35");
    EXPECT_EQ(to_hex(r.m_path.contents()), "50 15");
}

// A TokenInfo with the given serial number and an optional tail of components.
Buffer token_info(const char* serial, const char* tail = "") {
    Bytes content = hex("02 01 01");
    const Bytes s = tlv(0x04, hex(serial));
    content.insert(content.end(), s.begin(), s.end());
    const Bytes rest = hex(std::string("03 01 00 ") + tail);
    content.insert(content.end(), rest.begin(), rest.end());
    return vesk::testing::der_bytes::buf(tlv(0x30, content));
}

TEST(Pkcs15TokenInfo, SerialNumberTexts) {
    struct Row {
        const char* serial;
        const char* text;
    } rows[] = {
        {"08 12 34 56 78", "12345678"},
        {"05 12 34 50", "12345"},
        {"00 AB CD", "00ABCD"},
        {"03 1A F0", "11015"},             // nibbles above 9 as their decimal numbers
        {"99 12 34", "1234"},             // more digits than octets: stops at the last octet
        {"", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.serial);
        CTokenInfo ti(Buffer{});
        ASSERT_EQ(ti.Decode(token_info(r.serial)), 0u) << last_error();
        LibString text;
        ASSERT_EQ(ti.GetSerialNumber(text.put()), 0u);
        EXPECT_STREQ(text.c_str(), r.text);
    }
}

TEST(Pkcs15TokenInfo, LongHexSerialIsNotCut) {
    std::string serial = "00";
    std::string text = "00";
    for (int i = 0; i < 120; ++i) {
        serial += " A5";
        text += "A5";
    }
    CTokenInfo ti(Buffer{});
    ASSERT_EQ(ti.Decode(token_info(serial.c_str())), 0u) << last_error();
    LibString out;
    ASSERT_EQ(ti.GetSerialNumber(out.put()), 0u);
    EXPECT_EQ(std::string(out.c_str()), text);
}

TEST(Pkcs15TokenInfo, TextComponentsAndVersion) {
    CTokenInfo ti(vesk::testing::der_bytes::buf(hex("3F 00 50 15 50 32")));
    EXPECT_EQ(to_hex(ti.Path().span()), "3F 00 50 15 50 32");
    ASSERT_EQ(ti.Decode(token_info("00 01")), 0u);
    EXPECT_EQ(ti.GetVersion(), 1);
    LibString m, l;
    ASSERT_EQ(ti.GetManufacturerId(m.put()), 0u);
    ASSERT_EQ(ti.GetLabel(l.put()), 0u);
    EXPECT_STREQ(m.c_str(), "");
    EXPECT_STREQ(l.c_str(), "");
    // manufacturerID "Qorvel", label [0] "Card"
    {
        CTokenInfo with(Buffer{});
        const Bytes b = hex("30 17 02 01 00 04 01 01 0C 06 51 6F 72 76 65 6C 80 04 43 61 72 64 03 01 00");
        ASSERT_EQ(with.Decode(vesk::testing::der_bytes::buf(b)), 0u) << last_error();
        ASSERT_EQ(with.GetManufacturerId(m.put()), 0u);
        ASSERT_EQ(with.GetLabel(l.put()), 0u);
        EXPECT_STREQ(m.c_str(), "Qorvel");
        EXPECT_STREQ(l.c_str(), "Card");
        EXPECT_EQ(with.GetVersion(), 0);
        EXPECT_EQ(to_hex(with.Content().span()), to_hex(b));
    }
}

TEST(Pkcs15TokenInfo, LastUpdateOnlyFromAGeneralizedTime) {
    struct Row {
        const char* name;
        const char* tail;
        std::uint32_t get_rc;
        bool renewed;
    } rows[] = {
        {"absent", "", 102, false},
        {"referenced", "A5 06 30 04 04 02 50 40", 102, false},
        {"generalized", "A5 11 18 0F 32 30 32 34 30 31 30 32 30 33 30 34 30 35 5A", 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CTokenInfo ti(Buffer{});
        const Buffer content = token_info("00 01", r.tail);
        ASSERT_EQ(ti.Decode(content), 0u) << last_error();
        TTime t{};
        EXPECT_EQ(ti.GetLastUpdate(&t), r.get_rc);
        if (r.get_rc == 0) {
            EXPECT_EQ(t.year, 2024);
            EXPECT_EQ(t.month, 1);
            EXPECT_EQ(t.second, 5);
        }
        ASSERT_EQ(ti.SetLastUpdateNow(), 0u);
        EXPECT_EQ(ti.LastUpdateChanged(), r.renewed);
        Buffer encoded;
        ASSERT_EQ(ti.Encode(&encoded), 0u) << last_error();
        if (!r.renewed) {
            EXPECT_EQ(to_hex(encoded.span()), to_hex(content.span()));
            continue;
        }
        TTime now{};
        ASSERT_EQ(ti.GetLastUpdate(&now), 0u);
        EXPECT_GE(now.year, 2025);
        // The renewed value decodes from the encoding to be written.
        CTokenInfo again(Buffer{});
        ASSERT_EQ(again.Decode(encoded), 0u) << last_error();
        TTime read{};
        ASSERT_EQ(again.GetLastUpdate(&read), 0u);
        EXPECT_EQ(VeskCompareTime(read, now), 0);
    }
}

TEST(Pkcs15TokenInfo, DecodeErrorIsReturned) {
    CTokenInfo ti(Buffer{});
    EXPECT_EQ(ti.Decode(vesk::testing::der_bytes::buf(hex("31 00"))), 1053u);
    EXPECT_NE(last_error().find("for SEQUENCE PKCS15TokenInfo"), std::string::npos) << last_error();
}

} // namespace
} // namespace vesk
