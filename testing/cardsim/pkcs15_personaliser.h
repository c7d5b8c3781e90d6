#pragma once
// The simulator's PKCS#15 personaliser (test code only): writes a PKCS#15
// application into a card model's file tree, as a card issuer would: the
// TokenInfo, the ODF, the PIN, private key and certificate directories and
// the certificate files, and puts the PINs and keys into the model. Each
// structure is also available as DER on its own, so that a test can damage
// one file and keep the rest.
//
// The standard card: an authentication and a signature key (1024 bits) with
// certificates issued by a CA, two CA certificates in the trusted
// certificates directory, and two PINs (authentication and signature).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/cardsim/cardsim.h"

namespace vesk::cardsim {

// Named bits of the key usage flags.
inline constexpr int kUsageDecrypt = 1;
inline constexpr int kUsageSign = 2;
inline constexpr int kUsageNonRepudiation = 9;

struct Pkcs15PinSpec {
    std::uint8_t reference = 1;
    Bytes auth_id;
    std::string label;
    std::string value;
    std::string unblock;
    int tries = 3;
    // The entry's PinAttributes: pinType, storedLength, padChar (-1: none)
    // and the initialized flag.
    int pin_type = 1;
    int stored_length = 8;
    int pad = 0xFF;
    bool initialized = true;
};

struct Pkcs15KeySpec {
    Bytes id;
    std::string label;
    std::vector<int> usage;      // named bits
    Bytes auth_id;               // empty: no authId
    bool access_rules = false;   // an accessControlRules list instead
    int reference = 1;           // keyReference (-1: none, the key is found by its path)
    Bytes path;                  // the key file
    int modulus_bits = 1024;
    std::uint8_t pin_reference = 1;
};

// Which certificates directory an entry goes to (the ODF tags).
enum class Pkcs15CertDir : std::uint8_t { certificates = 0xA4, trusted = 0xA5, useful = 0xA6 };

struct Pkcs15CertSpec {
    Bytes id;
    std::string label;
    bool authority = false;
    Pkcs15CertDir directory = Pkcs15CertDir::certificates;
    Bytes path;                 // the certificate's file (in the application)
    Bytes der;                  // the certificate
    Bytes file;                 // the file's content; empty: the certificate itself
    std::optional<std::pair<std::uint16_t, std::uint16_t>> area; // index and length in the path
};

struct Pkcs15Layout {
    int version = 1;
    std::string serial_hex = "0012345678";
    std::string manufacturer = "Qorvel test";
    std::string label = "sim card";
    std::string last_update = "20260101120000Z"; // empty: none
    std::vector<Pkcs15PinSpec> pins;
    std::vector<Pkcs15KeySpec> keys;
    std::vector<Pkcs15CertSpec> certs;
    // Bytes after the entries of the ODF and the directory files.
    Bytes odf_fill;
    Bytes directory_fill;
};

// The application's file identifiers.
inline constexpr std::uint16_t kFidOdf = 0x5031, kFidTokenInfo = 0x5032, kFidAodf = 0x4401, kFidPrkdf = 0x4402,
                               kFidCdf = 0x4404, kFidTrustedCdf = 0x4405, kFidUsefulCdf = 0x4406;

// The DER of each file.
Bytes pkcs15_token_info(const Pkcs15Layout& l);
Bytes pkcs15_odf(const Pkcs15Layout& l);
Bytes pkcs15_aodf(const Pkcs15Layout& l);
Bytes pkcs15_prkdf(const Pkcs15Layout& l);
Bytes pkcs15_cdf(const Pkcs15Layout& l, Pkcs15CertDir directory);
// One directory entry.
Bytes pkcs15_pin_entry(const Pkcs15PinSpec& pin);
Bytes pkcs15_key_entry(const Pkcs15KeySpec& key);
Bytes pkcs15_cert_entry(const Pkcs15CertSpec& cert);

// Writes the application's files below `app` (existing files of the same
// identifiers are replaced).
void pkcs15_write_files(FileSystem& files, FileNode& app, const Pkcs15Layout& layout);
// The files, and the PINs into the model. Keys are the caller's: put them
// into the model's slots beforehand.
void pkcs15_personalise(IsoModel& model, FileNode& app, const Pkcs15Layout& layout);

// A certificate over a key, issued by `issuer` (itself when null) with the
// common name; CA certificates carry basicConstraints CA:TRUE.
Bytes issue_certificate(const RsaKeySlot& subject, const std::string& common_name, const RsaKeySlot* issuer,
                        const std::string& issuer_name, bool ca, long serial);

// The standard card over two keys (authentication, signature): the layout,
// certificates included, with key files 4B01 and 4B02 and key references 1
// and 2, PINs 1 and 2.
Pkcs15Layout pkcs15_standard_layout(const RsaKeySlot& auth, const RsaKeySlot& sign);
// The standard card on the generic model: generates its keys into the
// model's slots 1 (under PIN 1) and 2 (under PIN 2).
Pkcs15Layout pkcs15_standard_card(IsoModel& model);

} // namespace vesk::cardsim
