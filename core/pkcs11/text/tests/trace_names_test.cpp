// The trace names and texts of the PKCS#11 module, and the padded copy of
// its information fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/pkcs11/text/pkcs11_text.h"

namespace vesk::pkcs11 {
namespace {

// Checks the text functions and pad_copy through tables of cases, where each row carries a
// description and the wanted text. The naming and formatting calls run while their table is built
// and are compared in one loop afterwards; the padding rows call pad_copy inside the loop. EXPECT
// macros are used, so a failing row is printed with its description and the others still run. The
// dump limit has a test of its own, with inputs longer than the cap.
struct NameCase {
    const char* what;
    std::string got;
    std::string want;
};

TEST(Pkcs11ModuleTraceNames, NamesAndTextsAsTheTracesShowThem) {
    CK_INFO info{};
    info.cryptokiVersion = {2, 40};
    // Filled with pad_copy, so that the info case below also shows trimming undo the padding.
    pad_copy(info.manufacturerID, sizeof info.manufacturerID, "Kelvaro");
    pad_copy(info.libraryDescription, sizeof info.libraryDescription, "Kelvaro PKCS#11 API");
    info.libraryVersion = {4, 20};
    // The address has bits above the low 32, so that the cut to 0x78abcdef shows. It points
    // nowhere, which is fine as long as the text function does not read through it.
    CK_MECHANISM mech{0x1, reinterpret_cast<void*>(std::uintptr_t(0x12345678abcdefULL)), 9};
    // Byte arrays with explicit lengths, since a NUL inside the data has to reach the function.
    const unsigned char a_lf_b[] = {0x41, 0x0A, 0x42};
    const unsigned char a_nul_b[] = {0x41, 0x00, 0x42};
    const unsigned char high[] = {0xFF, 0x7F, 0x20};
    const NameCase cases[] = {
        {"CKA_ID", P11AttributeName(0x102), "CKA_ID"},
        {"unnamed attribute, signed", P11AttributeName(0x80000001UL), "-2147483647"},
        {"unnamed attribute, small", P11AttributeName(0x999), "2457"},
        {"NSS trust hash", P11AttributeName(0xCE5363B4UL), "CKA_CERT_SHA1_HASH"},
        {"NSS vendor", P11AttributeName(0xCE534351UL), "CKA_NETSCAPE_URL"},
        {"attribute of 2.01 last", P11AttributeName(0x202), "CKA_ALWAYS_AUTHENTICATE"},
        {"PBA mechanism", P11MechanismName(0x3C0), "CKM_PBA_SHA1_WITH_SHA1_HMAC"},
        {"later mechanism", P11MechanismName(0x250), "UNKNOWN"},
        {"first mechanism", P11MechanismName(0x0), "CKM_RSA_PKCS_KEY_PAIR_GEN"},
        {"last mechanism", P11MechanismName(0x1070), "CKM_FASTHASH"},
        {"SHA-256 RSA of 2.20 has no name", P11MechanismName(0x40), "UNKNOWN"},
        {"class 5", P11ObjectClassName(5), "UNKNOWN"},
        {"class certificate", P11ObjectClassName(1), "CKO_CERTIFICATE"},
        {"NSS trust class", P11ObjectClassName(0xCE534353UL), "CKO_NETSCAPE_TRUST"},
        {"credential 8", P11CredentialTypeName(8), "KEY_CONTAINER"},
        {"credential 14", P11CredentialTypeName(14), "DATA_OBJECT"},
        {"credential 15", P11CredentialTypeName(15), "UNKNOWN"},
        {"trim blanks only", P11Trim(std::string(32, ' ')), ""},
        {"trim every white space", P11Trim(" \t\n\v\f\rx y\r\n"), "x y"},
        {"hex", P11HexText(0xABCDEF01u), "abcdef01"},
        {"hex zero", P11HexText(0), "0"},
        {"info", P11InfoText(info),
         "Cryptoki version: 2.40\nManufacturer ID: Kelvaro\nLibrary description: Kelvaro PKCS#11 API\n"
         "Library version: 4.20"},
        {"null mechanism", P11MechanismText(nullptr), "mechanism is NULL"},
        {"mechanism: the low 32 bits of the address", P11MechanismText(&mech),
         "Mechanism type: CKM_RSA_PKCS\nParameter: 0x78abcdef\nParameter length: 9"},
        {"dump line feed", P11DumpText(a_lf_b, 3), "A\\x0AB"},
        {"dump stops at NUL", P11DumpText(a_nul_b, 3), "A"},
        {"dump high and DEL", P11DumpText(high, 3), "\\xFF\\x7F "},
        {"dump of nothing", P11DumpText(nullptr, 5), ""},
    };
    for (const NameCase& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Pkcs11ModuleTraceNames, DumpTextStopsAtItsLimitWithoutSplittingAByte) {
    std::string many(20000, '\x01');
    // Each 0x01 byte takes four characters, so the whole input would need 80,000. The dump ends
    // after 2,499 groups, which is 9,996 characters: within the limit and divisible by 4.
    const std::string text = P11DumpText(many.data(), many.size());
    EXPECT_LE(text.size(), 9999u);
    EXPECT_EQ(text.size() % 4, 0u) << "a \\xHH group is never cut";
    // Bytes that take one character each can fill the limit exactly.
    std::string plain(20000, 'a');
    EXPECT_EQ(P11DumpText(plain.data(), plain.size()).size(), 9999u);
}

struct PadCase {
    const char* what;
    std::string text;
    std::size_t width;
    std::string want;
};

TEST(Pkcs11ModuleTraceNames, PadCopyBlankPadsAndCutsAtACharacterBoundary) {
    // The prefix "(PIN1) " has 7 characters, so 7 + 56 = 63 and the 64-byte field ends in one
    // blank.
    const std::string name56(56, 'r');
    const PadCase cases[] = {
        {"short", "Kelvaro", 10, "Kelvaro   "},
        {"exact", "abc", 3, "abc"},
        {"cut ASCII", "abcdef", 4, "abcd"},
        {"two-byte character across the edge", "abc\xC3\xA9", 4, "abc "},
        {"two-byte character fits", "ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"three-byte character across the edge", "a\xE2\x82\xAC", 3, "a  "},
        {"four-byte character across the edge", "ab\xF0\x9F\x94\x91", 5, "ab   "},
        {"empty", "", 3, "   "},
        {"reader name of 56 in a description", "(PIN1) " + name56, 64, "(PIN1) " + name56 + " "},
    };
    for (const PadCase& c : cases) {
        // One byte more than the field, all '#': a position that was not written shows up, and the
        // last byte must survive because pad_copy adds no terminator.
        std::string field(c.width + 1, '#');
        pad_copy(reinterpret_cast<unsigned char*>(field.data()), c.width, c.text);
        EXPECT_EQ(field.substr(0, c.width), c.want) << c.what;
        EXPECT_EQ(field[c.width], '#') << c.what << ": wrote past the field";
    }
}

} // namespace
} // namespace vesk::pkcs11
