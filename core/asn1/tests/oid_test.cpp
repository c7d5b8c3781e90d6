/*
 * Checks the conversions between OBJECT IDENTIFIER contents, dotted text and value blocks, then
 * the tag names and the predefined constants. A value block is one length byte followed by the
 * contents and goes back to asn1_heap, while the library wrappers hand out bare contents and text
 * with free functions of their own. Refused text gives code 1056, and the internal conversion also
 * leaves a message in last_error.
 */
#include <gtest/gtest.h>

#include <openssl/objects.h>

#include "core/asn1/tests/asn1_test_util.h"

namespace vesk {
namespace {
using namespace asn1_test;

TEST(Asn1Oid, ContentsGiveDottedText) {
    // The first number packs two arcs as 40 times the first plus the second. 55 is 85, hence 2.5,
    // and 81 34 is 128 + 52 = 180, hence 2.100, because only root 2 may have a second arc above
    // 39.
    const std::pair<const char*, const char*> cases[] = {
        {"2A 86 48 86 F7 0D", "1.2.840.113549"},
        {"55 1D 0F", "2.5.29.15"},
        {"81 34 03", "2.100.3"},
        {"60 86 48 01 65 03 04 01 02", "2.16.840.1.101.3.4.1.2"},
        {"28", "1.0"},
        {"2A 8F FF FF FF FF 7F", "1.2.549755813887"},
        {"", ""},
        {"2A 86", "1.2"}, // an unfinished last arc is left out, nothing past the end is read
    };
    for (const auto& [in, text] : cases) {
        Bytes b = hex(in);
        EXPECT_EQ(Asn1OidToString(b.data(), b.size()), text) << in;
    }
}

TEST(Asn1Oid, DottedTextGivesAValueBlock) {
    // In the last case 2342 becomes 92 26, since 18 * 128 + 38 = 2342. The leading 0A counts the
    // ten content bytes.
    const std::pair<const char*, const char*> cases[] = {
        {"2.5.29.15", "03 55 1D 0F"},
        {"1.2.840.113549.1.1.1", "09 2A 86 48 86 F7 0D 01 01 01"},
        {"2.100.3", "03 81 34 03"},
        {"0.9.2342.19200300.100.1.25", "0A 09 92 26 89 93 F2 2C 64 01 19"},
    };
    for (const auto& [text, block] : cases) {
        std::uint8_t* b = nullptr;
        ASSERT_EQ(Asn1StringToOid(text, &b), 0u) << text;
        EXPECT_EQ(to_hex({b, Asn1Heap::block_length(b)}), block);
        asn1_heap().release(b);
    }
}

TEST(Asn1Oid, RefusesTextThatIsNoIdentifier) {
    // The first message is for numbers that form no identifier: fewer than two arcs, a root above
    // 2, or 40 under root 1. The second is for text that does not parse, including 2^64, which is
    // one too large for 64 bits.
    const std::pair<const char*, const char*> cases[] = {
        {"1", "Invalid OBJECT IDENTIFIER value"},
        {"", "Invalid OBJECT IDENTIFIER value"},
        {"3.1", "Invalid OBJECT IDENTIFIER value"},
        {"1.40", "Invalid OBJECT IDENTIFIER value"},
        {"1.-1.2", "Failed to parse OBJECT IDENTIFIER value"},
        {"1..2", "Failed to parse OBJECT IDENTIFIER value"},
        {"1.2.x", "Failed to parse OBJECT IDENTIFIER value"},
        {"1.2.", "Failed to parse OBJECT IDENTIFIER value"},
        {" 1.2", "Failed to parse OBJECT IDENTIFIER value"},
        {"1.2.18446744073709551616", "Failed to parse OBJECT IDENTIFIER value"},
    };
    for (const auto& [text, message] : cases) {
        // A non-null start value makes the null check below prove that a failure clears the
        // output.
        std::uint8_t* b = reinterpret_cast<std::uint8_t*>(1);
        EXPECT_EQ(Asn1StringToOid(text, &b), 1056u) << text;
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(last_error(), message) << text;
    }
}

TEST(Asn1Oid, LibraryWrappersRoundTrip) {
    std::uint8_t* contents = nullptr;
    std::uint64_t n = 0;
    ASSERT_EQ(VeskStringToOid("1.3.14.3.2.26", &contents, &n), 0u);
    EXPECT_EQ(to_hex({contents, n}), "2B 0E 03 02 1A");
    char* text = nullptr;
    ASSERT_EQ(VeskOidToString(contents, n, &text), 0u);
    EXPECT_STREQ(text, "1.3.14.3.2.26");
    VeskStringFree(text);
    VeskBufferFree(contents);
    EXPECT_EQ(VeskStringToOid("1..2", &contents, &n), 1056u);
}

TEST(Asn1Oid, TagNames) {
    // Outside the universal class the number is the low six bits, constructed bit included, so A1
    // gives 33 where 81 gives 1.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x02, "INTEGER"}, {0x30, "SEQUENCE"}, {0x81, "CONTEXT 1"}, {0xA1, "CONTEXT 33"},
        {0x00, "UNIVERSAL 0"}, {0x45, "APPLICATION 5"}, {0xC3, "PRIVATE 3"}, {0x1E, "BMPSTRING"},
    };
    for (const auto& [tag, name] : cases) EXPECT_STREQ(VeskAsn1TagName(tag), name) << tag;
}

// The constants are checked against OpenSSL's object table where it knows them.
TEST(Asn1Oid, ConstantsMatchOpenSsl) {
    const std::pair<const ObjectIdentifierConst*, const char*> cases[] = {
        {&oidAES128_CBC, "AES-128-CBC"}, {&oidAES256_CBC, "AES-256-CBC"},
        {&oidAES128_GCM, "id-aes128-GCM"}, {&oidAES256_GCM, "id-aes256-GCM"},
        {&oidSha256, "SHA256"}, {&oidSha1Rsa, "sha1WithRSAEncryption"}, {&oidCeKeyUsage, "keyUsage"},
        {&oidCommonName, "CN"}, {&vesk::oidEcPublicKey, "id-ecPublicKey"}, {&oidDomainComponent, "DC"},
        {&oidPkcs7SignedContent, "pkcs7-signedData"},
    };
    for (const auto& [oid, name] : cases) {
        // With 0 as last argument OpenSSL looks names up as well as dotted text. The 1 passed to
        // OBJ_obj2txt below forces the numeric form, so that numbers are compared.
        ASN1_OBJECT* o = OBJ_txt2obj(name, 0);
        ASSERT_NE(o, nullptr) << name;
        char dotted[128];
        OBJ_obj2txt(dotted, sizeof dotted, o, 1);
        EXPECT_EQ(to_string(*oid), dotted) << name;
        ASN1_OBJECT_free(o);
    }
}

} // namespace
} // namespace vesk
