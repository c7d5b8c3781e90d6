// The formats of the minidriver interface and the names of its results.
#include "cardserver/minidriver/minidriver.h"

#include <cstdio>

namespace vesk::md {

namespace {

// Converts between the minidriver's byte formats and plain C++ values: container map records, RSA
// public key blobs, certificate file names and result names. The makers append fields in order
// through put16 and put32, and the parsers read them back at fixed offsets, so a layout change has
// to be made on both sides. Nothing here keeps state or touches a card.
std::string cert_file(const char* prefix, std::uint8_t index) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%02u", prefix, static_cast<unsigned>(index));
    return name;
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Each byte is widened before the shift, because a plain byte would become a signed int and could
// overflow at 24 bits. The caller must have checked that four bytes exist at this offset.
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Forty characters of two bytes put the flags at offset 80, the reserved byte at 81 and the two
// key sizes at 82 and 84.
constexpr std::size_t kGuidChars = 40;
constexpr std::uint8_t kPublicKeyBlob = 6;
constexpr std::uint8_t kBlobVersion = 2;
constexpr std::uint32_t kRsa1 = 0x31415352; // "RSA1"
constexpr std::size_t kBlobHeader = 8 + 12;

} // namespace

std::string key_exchange_cert_file(std::uint8_t index) { return cert_file("kxc", index); }
std::string signature_cert_file(std::uint8_t index) { return cert_file("ksc", index); }

std::vector<ContainerMapRecord> parse_container_map(std::span<const std::uint8_t> file) {
    std::vector<ContainerMapRecord> out;
    // Records without the valid flag are kept too, so a record's position in the result is its
    // container index. A file of 171 bytes gives one record, as a second would need 172.
    for (std::size_t at = 0; at + kContainerMapRecordSize <= file.size(); at += kContainerMapRecordSize) {
        const auto r = file.subspan(at, kContainerMapRecordSize);
        ContainerMapRecord rec;
        for (std::size_t i = 0; i < kGuidChars; ++i) {
            const std::uint16_t ch = static_cast<std::uint16_t>(r[2 * i] | r[2 * i + 1] << 8);
            if (ch < 0x20 || ch > 0x7E) break;
            rec.guid += static_cast<char>(ch);
        }
        rec.flags = r[80];
        rec.signature_bits = static_cast<std::uint16_t>(r[82] | r[83] << 8);
        rec.key_exchange_bits = static_cast<std::uint16_t>(r[84] | r[85] << 8);
        out.push_back(std::move(rec));
    }
    return out;
}

std::vector<std::uint8_t> container_map_record(const ContainerMapRecord& record) {
    std::vector<std::uint8_t> out;
    out.reserve(kContainerMapRecordSize);
    for (std::size_t i = 0; i < kGuidChars; ++i)
        put16(out, i < record.guid.size() ? static_cast<std::uint8_t>(record.guid[i]) : 0);
    out.push_back(record.flags);
    out.push_back(0);
    put16(out, record.signature_bits);
    put16(out, record.key_exchange_bits);
    return out;
}

std::vector<std::uint8_t> rsa_public_key_blob(std::span<const std::uint8_t> modulus_be, std::uint32_t exponent,
                                              std::uint32_t alg_id) {
    // Leading zeros would inflate the bit count: 257 bytes that start with one zero become 256,
    // stored as 2048 bits.
    std::size_t skip = 0;
    while (skip < modulus_be.size() && modulus_be[skip] == 0) ++skip;
    const auto m = modulus_be.subspan(skip);
    std::vector<std::uint8_t> out{kPublicKeyBlob, kBlobVersion, 0, 0};
    put32(out, alg_id);
    put32(out, kRsa1);
    put32(out, static_cast<std::uint32_t>(m.size() * 8));
    put32(out, exponent);
    for (std::size_t i = m.size(); i-- > 0;) out.push_back(m[i]);
    return out;
}

bool parse_rsa_public_key_blob(std::span<const std::uint8_t> blob, std::vector<std::uint8_t>& modulus_be,
                               std::uint32_t& exponent, std::uint32_t& bits) {
    if (blob.size() < kBlobHeader || blob[0] != kPublicKeyBlob || blob[1] != kBlobVersion) return false;
    if (get32(blob, 8) != kRsa1) return false;
    // Both outputs are set before the remaining checks, so they count only when the result is
    // true.
    bits = get32(blob, 12);
    exponent = get32(blob, 16);
    if (bits == 0 || bits % 8 || bits > 16384 || exponent == 0) return false;
    const std::size_t n = bits / 8;
    // The size must match exactly: 2048 bits need 20 + 256 = 276 bytes.
    if (blob.size() != kBlobHeader + n) return false;
    // The modulus is the tail of the blob, so its last n bytes are read backwards. bits is at
    // least 8 here, so modulus_be[0] exists.
    modulus_be.assign(blob.rbegin(), blob.rbegin() + static_cast<std::ptrdiff_t>(n));
    return modulus_be[0] != 0;
}

std::string error_name(std::uint32_t code) {
    struct Name {
        std::uint32_t code;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {0x8009000D, "NTE_NO_KEY"},
        {0x80090016, "NTE_BAD_KEYSET"},
        {0x8009310B, "CRYPT_E_ASN1_BADTAG"},
        {0x80100004, "SCARD_E_INVALID_PARAMETER"},
        {0x80100008, "SCARD_E_INSUFFICIENT_BUFFER"},
        {0x8010002C, "SCARD_E_NO_SUCH_CERTIFICATE"},
        {0x80100069, "SCARD_W_REMOVED_CARD"},
        {0x8010006A, "SCARD_W_SECURITY_VIOLATION"},
        {0x8010006B, "SCARD_W_WRONG_CHV"},
        {0x8010006C, "SCARD_W_CHV_BLOCKED"},
        {0x8010006E, "SCARD_W_CANCELLED_BY_USER"},
    };
    for (const Name& n : kNames)
        if (n.code == code) return n.name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return hex;
}

} // namespace vesk::md
