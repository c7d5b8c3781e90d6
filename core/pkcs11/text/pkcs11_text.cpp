// Name tables and text functions of the module's traces.
#include "core/pkcs11/text/pkcs11_text.h"

#include <cstdio>
#include <iterator>

#include "core/runtime/os/trace.h"

namespace vesk::pkcs11 {
namespace {

// Turns PKCS#11 numbers, structures and raw bytes into trace text, and fits text into fixed-width
// fields. Numbers go through find_name over a constant table, and the public name functions choose
// what stands in for a missing entry. The longer texts are put together from these names and from
// the trim and hex helpers, so a change to a helper shows in them too. P11DumpBytes alone looks at
// the trace mask; the others build their text whenever they are called. No function keeps state
// between calls.
struct Named {
    CK_ULONG value;
    const char* name;
};

// Linear scan that returns the first equal entry, so a second entry with the same value would
// never be seen. N is deduced from the array, which keeps the bound in step with the table. The
// result points to a string literal, or is nullptr when there is no entry.
template <std::size_t N>
const char* find_name(const Named (&table)[N], CK_ULONG value) noexcept {
    for (const Named& n : table)
        if (n.value == value) return n.name;
    return nullptr;
}

// Vendor values overlap between the tables: 0xCE534351 is CKO_NETSCAPE_CRL here and
// CKA_NETSCAPE_URL in kAttributes. A lookup must therefore use the table for its own kind of
// value.
constexpr Named kClasses[] = {
    {0, "CKO_DATA"},
    {1, "CKO_CERTIFICATE"},
    {2, "CKO_PUBLIC_KEY"},
    {3, "CKO_PRIVATE_KEY"},
    {4, "CKO_SECRET_KEY"},
    {kNssVendor + 1, "CKO_NETSCAPE_CRL"},
    {kNssVendor + 2, "CKO_NETSCAPE_SMIME"},
    {kNssVendor + 3, "CKO_NETSCAPE_TRUST"},
    {kNssVendor + 4, "CKO_NETSCAPE_BUILTIN_ROOT_LIST"},
};

constexpr Named kAttributes[] = {
    {0x0, "CKA_CLASS"}, {0x1, "CKA_TOKEN"}, {0x2, "CKA_PRIVATE"}, {0x3, "CKA_LABEL"},
    {0x10, "CKA_APPLICATION"}, {0x11, "CKA_VALUE"}, {0x80, "CKA_CERTIFICATE_TYPE"}, {0x81, "CKA_ISSUER"},
    {0x82, "CKA_SERIAL_NUMBER"}, {0x86, "CKA_TRUSTED"}, {0x100, "CKA_KEY_TYPE"}, {0x101, "CKA_SUBJECT"},
    {0x102, "CKA_ID"}, {0x103, "CKA_SENSITIVE"}, {0x104, "CKA_ENCRYPT"}, {0x105, "CKA_DECRYPT"},
    {0x106, "CKA_WRAP"}, {0x107, "CKA_UNWRAP"}, {0x108, "CKA_SIGN"}, {0x109, "CKA_SIGN_RECOVER"},
    {0x10A, "CKA_VERIFY"}, {0x10B, "CKA_VERIFY_RECOVER"}, {0x10C, "CKA_DERIVE"}, {0x110, "CKA_START_DATE"},
    {0x111, "CKA_END_DATE"}, {0x120, "CKA_MODULUS"}, {0x121, "CKA_MODULUS_BITS"}, {0x122, "CKA_PUBLIC_EXPONENT"},
    {0x123, "CKA_PRIVATE_EXPONENT"}, {0x124, "CKA_PRIME_1"}, {0x125, "CKA_PRIME_2"}, {0x126, "CKA_EXPONENT_1"},
    {0x127, "CKA_EXPONENT_2"}, {0x128, "CKA_COEFFICIENT"}, {0x130, "CKA_PRIME"}, {0x131, "CKA_SUBPRIME"},
    {0x132, "CKA_BASE"}, {0x160, "CKA_VALUE_BITS"}, {0x161, "CKA_VALUE_LEN"}, {0x162, "CKA_EXTRACTABLE"},
    {0x163, "CKA_LOCAL"}, {0x164, "CKA_NEVER_EXTRACTABLE"}, {0x165, "CKA_ALWAYS_SENSITIVE"},
    {0x170, "CKA_MODIFIABLE"}, {0x180, "CKA_ECDSA_PARAMS"}, {0x181, "CKA_EC_POINT"},
    {0x200, "CKA_SECONDARY_AUTH"}, {0x201, "CKA_AUTH_PIN_FLAGS"}, {0x202, "CKA_ALWAYS_AUTHENTICATE"},
    // NSS
    {kNssVendor + 0x1, "CKA_NETSCAPE_URL"}, {kNssVendor + 0x2, "CKA_NETSCAPE_EMAIL"},
    {kNssVendor + 0x3, "CKA_NETSCAPE_SMIME_INFO"}, {kNssVendor + 0x4, "CKA_NETSCAPE_SMIME_TIMESTAMP"},
    {kNssVendor + 0x5, "CKA_NETSCAPE_PKCS8_SALT"}, {kNssVendor + 0x6, "CKA_NETSCAPE_PASSWORD_CHECK"},
    {kNssVendor + 0x7, "CKA_NETSCAPE_EXPIRES"}, {kNssVendor + 0x8, "CKA_NETSCAPE_KRL"},
    {kNssVendor + 0x14, "CKA_NETSCAPE_PQG_COUNTER"}, {kNssVendor + 0x15, "CKA_NETSCAPE_PQG_SEED"},
    {kNssVendor + 0x16, "CKA_NETSCAPE_PQG_H"}, {kNssVendor + 0x17, "CKA_NETSCAPE_PQG_SEED_BITS"},
    // NSS trust
    {kNssTrustVendor + 0x1, "CKA_TRUST_DIGITAL_SIGNATURE"}, {kNssTrustVendor + 0x2, "CKA_TRUST_NON_REPUDIATION"},
    {kNssTrustVendor + 0x3, "CKA_TRUST_KEY_ENCIPHERMENT"}, {kNssTrustVendor + 0x4, "CKA_TRUST_DATA_ENCIPHERMENT"},
    {kNssTrustVendor + 0x5, "CKA_TRUST_KEY_AGREEMENT"}, {kNssTrustVendor + 0x6, "CKA_TRUST_KEY_CERT_SIGN"},
    {kNssTrustVendor + 0x7, "CKA_TRUST_CRL_SIGN"}, {kNssTrustVendor + 0x8, "CKA_TRUST_SERVER_AUTH"},
    {kNssTrustVendor + 0x9, "CKA_TRUST_CLIENT_AUTH"}, {kNssTrustVendor + 0xA, "CKA_TRUST_CODE_SIGNING"},
    {kNssTrustVendor + 0xB, "CKA_TRUST_EMAIL_PROTECTION"}, {kNssTrustVendor + 0xC, "CKA_TRUST_IPSEC_END_SYSTEM"},
    {kNssTrustVendor + 0xD, "CKA_TRUST_IPSEC_TUNNEL"}, {kNssTrustVendor + 0xE, "CKA_TRUST_IPSEC_USER"},
    {kNssTrustVendor + 0xF, "CKA_TRUST_TIME_STAMPING"}, {kNssTrustVendor + 0x10, "CKA_TRUST_STEP_UP_APPROVED"},
    {kNssTrustVendor + 0x64, "CKA_CERT_SHA1_HASH"}, {kNssTrustVendor + 0x65, "CKA_CERT_MD5_HASH"},
};
// Catches an entry lost or added by accident. It only counts, so a wrong value or a duplicate
// still compiles. Change the number together with the table.
static_assert(std::size(kAttributes) == 79);

// The mechanisms of version 2.01; later ones have no name here.
constexpr Named kMechanisms[] = {
    {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"}, {0x1, "CKM_RSA_PKCS"}, {0x2, "CKM_RSA_9796"}, {0x3, "CKM_RSA_X_509"},
    {0x4, "CKM_MD2_RSA_PKCS"}, {0x5, "CKM_MD5_RSA_PKCS"}, {0x6, "CKM_SHA1_RSA_PKCS"},
    {0x10, "CKM_DSA_KEY_PAIR_GEN"}, {0x11, "CKM_DSA"}, {0x12, "CKM_DSA_SHA1"},
    {0x20, "CKM_DH_PKCS_KEY_PAIR_GEN"}, {0x21, "CKM_DH_PKCS_DERIVE"},
    {0x100, "CKM_RC2_KEY_GEN"}, {0x101, "CKM_RC2_ECB"}, {0x102, "CKM_RC2_CBC"}, {0x103, "CKM_RC2_MAC"},
    {0x104, "CKM_RC2_MAC_GENERAL"}, {0x105, "CKM_RC2_CBC_PAD"},
    {0x110, "CKM_RC4_KEY_GEN"}, {0x111, "CKM_RC4"},
    {0x120, "CKM_DES_KEY_GEN"}, {0x121, "CKM_DES_ECB"}, {0x122, "CKM_DES_CBC"}, {0x123, "CKM_DES_MAC"},
    {0x124, "CKM_DES_MAC_GENERAL"}, {0x125, "CKM_DES_CBC_PAD"},
    {0x130, "CKM_DES2_KEY_GEN"}, {0x131, "CKM_DES3_KEY_GEN"}, {0x132, "CKM_DES3_ECB"}, {0x133, "CKM_DES3_CBC"},
    {0x134, "CKM_DES3_MAC"}, {0x135, "CKM_DES3_MAC_GENERAL"}, {0x136, "CKM_DES3_CBC_PAD"},
    {0x140, "CKM_CDMF_KEY_GEN"}, {0x141, "CKM_CDMF_ECB"}, {0x142, "CKM_CDMF_CBC"}, {0x143, "CKM_CDMF_MAC"},
    {0x144, "CKM_CDMF_MAC_GENERAL"}, {0x145, "CKM_CDMF_CBC_PAD"},
    {0x200, "CKM_MD2"}, {0x201, "CKM_MD2_HMAC"}, {0x202, "CKM_MD2_HMAC_GENERAL"},
    {0x210, "CKM_MD5"}, {0x211, "CKM_MD5_HMAC"}, {0x212, "CKM_MD5_HMAC_GENERAL"},
    {0x220, "CKM_SHA_1"}, {0x221, "CKM_SHA_1_HMAC"}, {0x222, "CKM_SHA_1_HMAC_GENERAL"},
    {0x300, "CKM_CAST_KEY_GEN"}, {0x301, "CKM_CAST_ECB"}, {0x302, "CKM_CAST_CBC"}, {0x303, "CKM_CAST_MAC"},
    {0x304, "CKM_CAST_MAC_GENERAL"}, {0x305, "CKM_CAST_CBC_PAD"},
    {0x310, "CKM_CAST3_KEY_GEN"}, {0x311, "CKM_CAST3_ECB"}, {0x312, "CKM_CAST3_CBC"}, {0x313, "CKM_CAST3_MAC"},
    {0x314, "CKM_CAST3_MAC_GENERAL"}, {0x315, "CKM_CAST3_CBC_PAD"},
    {0x320, "CKM_CAST5_KEY_GEN"}, {0x321, "CKM_CAST5_ECB"}, {0x322, "CKM_CAST5_CBC"}, {0x323, "CKM_CAST5_MAC"},
    {0x324, "CKM_CAST5_MAC_GENERAL"}, {0x325, "CKM_CAST5_CBC_PAD"},
    {0x330, "CKM_RC5_KEY_GEN"}, {0x331, "CKM_RC5_ECB"}, {0x332, "CKM_RC5_CBC"}, {0x333, "CKM_RC5_MAC"},
    {0x334, "CKM_RC5_MAC_GENERAL"}, {0x335, "CKM_RC5_CBC_PAD"},
    {0x340, "CKM_IDEA_KEY_GEN"}, {0x341, "CKM_IDEA_ECB"}, {0x342, "CKM_IDEA_CBC"}, {0x343, "CKM_IDEA_MAC"},
    {0x344, "CKM_IDEA_MAC_GENERAL"}, {0x345, "CKM_IDEA_CBC_PAD"},
    {0x350, "CKM_GENERIC_SECRET_KEY_GEN"},
    {0x360, "CKM_CONCATENATE_BASE_AND_KEY"}, {0x362, "CKM_CONCATENATE_BASE_AND_DATA"},
    {0x363, "CKM_CONCATENATE_DATA_AND_BASE"}, {0x364, "CKM_XOR_BASE_AND_DATA"}, {0x365, "CKM_EXTRACT_KEY_FROM_KEY"},
    {0x370, "CKM_SSL3_PRE_MASTER_KEY_GEN"}, {0x371, "CKM_SSL3_MASTER_KEY_DERIVE"},
    {0x372, "CKM_SSL3_KEY_AND_MAC_DERIVE"}, {0x380, "CKM_SSL3_MD5_MAC"}, {0x381, "CKM_SSL3_SHA1_MAC"},
    {0x390, "CKM_MD5_KEY_DERIVATION"}, {0x391, "CKM_MD2_KEY_DERIVATION"}, {0x392, "CKM_SHA1_KEY_DERIVATION"},
    {0x3A0, "CKM_PBE_MD2_DES_CBC"}, {0x3A1, "CKM_PBE_MD5_DES_CBC"}, {0x3A2, "CKM_PBE_MD5_CAST_CBC"},
    {0x3A3, "CKM_PBE_MD5_CAST3_CBC"}, {0x3A4, "CKM_PBE_MD5_CAST5_CBC"}, {0x3A5, "CKM_PBE_SHA1_CAST5_CBC"},
    {0x3A6, "CKM_PBE_SHA1_RC4_128"}, {0x3A7, "CKM_PBE_SHA1_RC4_40"}, {0x3A8, "CKM_PBE_SHA1_DES3_EDE_CBC"},
    {0x3A9, "CKM_PBE_SHA1_DES2_EDE_CBC"}, {0x3AA, "CKM_PBE_SHA1_RC2_128_CBC"}, {0x3AB, "CKM_PBE_SHA1_RC2_40_CBC"},
    {0x3C0, "CKM_PBA_SHA1_WITH_SHA1_HMAC"},
    {0x400, "CKM_KEY_WRAP_LYNKS"}, {0x401, "CKM_KEY_WRAP_SET_OAEP"},
    {0x1000, "CKM_SKIPJACK_KEY_GEN"}, {0x1001, "CKM_SKIPJACK_ECB64"}, {0x1002, "CKM_SKIPJACK_CBC64"},
    {0x1003, "CKM_SKIPJACK_OFB64"}, {0x1004, "CKM_SKIPJACK_CFB64"}, {0x1005, "CKM_SKIPJACK_CFB32"},
    {0x1006, "CKM_SKIPJACK_CFB16"}, {0x1007, "CKM_SKIPJACK_CFB8"}, {0x1008, "CKM_SKIPJACK_WRAP"},
    {0x1009, "CKM_SKIPJACK_PRIVATE_WRAP"}, {0x100A, "CKM_SKIPJACK_RELAYX"},
    {0x1010, "CKM_KEA_KEY_PAIR_GEN"}, {0x1011, "CKM_KEA_KEY_DERIVE"},
    {0x1020, "CKM_FORTEZZA_TIMESTAMP"},
    {0x1030, "CKM_BATON_KEY_GEN"}, {0x1031, "CKM_BATON_ECB128"}, {0x1032, "CKM_BATON_ECB96"},
    {0x1033, "CKM_BATON_CBC128"}, {0x1034, "CKM_BATON_COUNTER"}, {0x1035, "CKM_BATON_SHUFFLE"},
    {0x1036, "CKM_BATON_WRAP"},
    {0x1040, "CKM_ECDSA_KEY_PAIR_GEN"}, {0x1041, "CKM_ECDSA"}, {0x1042, "CKM_ECDSA_SHA1"},
    {0x1060, "CKM_JUNIPER_KEY_GEN"}, {0x1061, "CKM_JUNIPER_ECB128"}, {0x1062, "CKM_JUNIPER_CBC128"},
    {0x1063, "CKM_JUNIPER_COUNTER"}, {0x1064, "CKM_JUNIPER_SHUFFLE"}, {0x1065, "CKM_JUNIPER_WRAP"},
    {0x1070, "CKM_FASTHASH"},
};
static_assert(std::size(kMechanisms) == 138);

// The position is the value: 0 is CIPHER_KEY, 8 is KEY_CONTAINER and 14 is DATA_OBJECT. Inserting
// an entry in the middle would rename the kinds after it.
constexpr const char* kCredentialKinds[] = {
    "CIPHER_KEY", "PUBLIC_KEY", "PRIVATE_KEY", "CERTIFICATE", "CRL", "IDENTITY", "PARAMETER", "PRIVATE",
    "KEY_CONTAINER", "GLOBAL_GROUP", "ROLE", "ENCRYPTED_ARCHIVE", "ESCROW_CERTIFICATE", "ENCRYPTED_DISK",
    "DATA_OBJECT",
};

// Independent of the locale, and usable for a char with its high bit set, whereas passing a
// negative value to std::isspace is undefined. NUL does not count as blank.
bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Limits the characters written, not the bytes read: 9,999 printable bytes fit, but only 2,499
// escaped ones, since 2,499 * 4 = 9,996 and one more group would make 10,000.
constexpr std::size_t kDumpMax = 9999;

} // namespace

// The result is a literal either way and never null, so it can go straight into a %s and must not
// be freed.
const char* P11ObjectClassName(CK_ULONG object_class) noexcept {
    const char* n = find_name(kClasses, object_class);
    return n ? n : "UNKNOWN";
}

const char* P11MechanismName(CK_ULONG mechanism) noexcept {
    const char* n = find_name(kMechanisms, mechanism);
    return n ? n : "UNKNOWN";
}

// The table is searched with the full CK_ULONG; only the fallback narrows to 32 bits. 0x999
// becomes "2457", and 0x80000001 becomes "-2147483647" because its top bit turns into the sign.
std::string P11AttributeName(CK_ULONG type) {
    if (const char* n = find_name(kAttributes, type)) return n;
    // The attribute types are 32-bit values, shown signed.
    return std::to_string(std::int32_t(std::uint32_t(type)));
}

// The bound is checked before the index is used, so 15 and above give "UNKNOWN" instead of reading
// past the table.
std::string P11CredentialTypeName(std::uint32_t type) {
    return type < std::size(kCredentialKinds) ? kCredentialKinds[type] : "UNKNOWN";
}

// Two indexes close in from both ends. For 32 blanks b reaches 32, the second loop does not run,
// and substr(32, 0) is a valid empty view.
std::string P11Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string P11HexText(std::uint32_t value) {
    // A 32-bit value needs at most eight digits and the NUL. Zero gives "0"; nothing is padded.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", unsigned(value));
    return buf;
}

std::string P11InfoText(const CK_INFO& info) {
    // The fields carry no terminating NUL, so the length comes from sizeof at the call, and
    // trimming removes the blank padding.
    auto field = [](const unsigned char* p, std::size_t n) {
        return P11Trim(std::string_view(reinterpret_cast<const char*>(p), n));
    };
    return "Cryptoki version: " + std::to_string(unsigned(info.cryptokiVersion.major)) + "." +
           std::to_string(unsigned(info.cryptokiVersion.minor)) + "\nManufacturer ID: " +
           field(info.manufacturerID, sizeof info.manufacturerID) + "\nLibrary description: " +
           field(info.libraryDescription, sizeof info.libraryDescription) + "\nLibrary version: " +
           std::to_string(unsigned(info.libraryVersion.major)) + "." +
           std::to_string(unsigned(info.libraryVersion.minor));
}

std::string P11MechanismText(const CK_MECHANISM* mechanism) {
    if (!mechanism) return "mechanism is NULL";
    // Shows the parameter's address, not its contents, and only the low 32 bits: 0x12345678abcdef
    // appears as 0x78abcdef. The memory behind it is not read.
    return std::string("Mechanism type: ") + P11MechanismName(mechanism->mechanism) + "\nParameter: 0x" +
           P11HexText(std::uint32_t(reinterpret_cast<std::uintptr_t>(mechanism->pParameter))) +
           "\nParameter length: " + std::to_string(mechanism->ulParameterLen);
}

// Goes byte by byte until the input, a NUL or the size limit ends it. A null pointer gives an
// empty text whatever the length says.
std::string P11DumpText(const void* bytes, std::size_t length) {
    std::string out;
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (!p) return out;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = p[i];
        if (c == 0) break; // a NUL ends the text the trace shows
        if (c >= 0x20 && c <= 0x7E) {
            if (out.size() + 1 > kDumpMax) break;
            out.push_back(char(c));
        } else {
            // The whole group must fit or the dump ends here: at 9,996 characters an escape is
            // refused, even if a printable byte further on would still fit.
            if (out.size() + 4 > kDumpMax) break;
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%2.2X", unsigned(c));
            out += hex;
        }
    }
    return out;
}

void P11DumpBytes(const char* label, const void* bytes, std::size_t length, std::uint32_t mask) {
    // Tested before the text is built, so a trace that is off costs little more than one load. One
    // shared bit is enough, and a mask of 0 never writes.
    if (!(vyx::DbgTraceMask.load(std::memory_order_relaxed) & mask)) return;
    const std::string text = P11DumpText(bytes, length);
    // The dump is passed as a %s argument, so a percent sign in the data is not taken as a format.
    vyx::DbgTrace("TRC_DUMP", "%s: %s\n", label ? label : "", text.c_str());
}

std::size_t utf8_fit(std::string_view text, std::size_t width) noexcept {
    // Past this line width is less than the size, which makes reading text[width] in the loop
    // valid.
    if (text.size() <= width) return text.size();
    // n is the first byte left out; if it is a continuation byte (bits 10xxxxxx), the cut would
    // fall inside a character. For "abc\xC3\xA9" and width 4, text[4] is 0xA9, so n drops to 3,
    // where the lead byte 0xC3 stops the loop.
    std::size_t n = width;
    // Back off over continuation bytes so that no character is split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The caller must provide width writable bytes, and all of them are written. Bytes freed by
// dropping a split character become blanks as well.
void pad_copy(unsigned char* field, std::size_t width, std::string_view text) noexcept {
    const std::size_t n = utf8_fit(text, width);
    for (std::size_t i = 0; i < n; ++i) field[i] = static_cast<unsigned char>(text[i]);
    for (std::size_t i = n; i < width; ++i) field[i] = ' ';
}

} // namespace vesk::pkcs11
