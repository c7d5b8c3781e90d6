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
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/cardsim/cardsim.h"
#include "testing/cardsim/key_card_model.h"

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

// The personalisation application: a DF below the MF that the card selects
// by kNadrixAid, holding the encrypted PIN files 6F04 (authentication) and
// 6F06 (signature), each one wrapped record long and zero, the mother card's
// public key 6F05 (DER RSAPublicKey) and the symmetric key files 6F10 to
// 6F19 (kNadrixKeyFileSize zero bytes each). The mother key's private half
// stays with the test.
inline constexpr std::uint8_t kNadrixAid[] = {0xF0, 'N', 'A', 'D', 'R', 'I', 'X', '0'};
inline constexpr std::uint16_t kFidNadrixDf = 0x6F00;
inline constexpr std::size_t kNadrixKeyFileSize = 32;
FileNode& nadrix_write_files(FileSystem& files, const RsaKeySlot& mother);
// The DER RSAPublicKey of a key.
Bytes rsa_public_key_der(const RsaKeySlot& key);

// One free stretch that EF.UnusedSpace (5033 in the application) lists:
// `length` bytes at `index` of the file `fid`, which is made that long
// (filled with the erased byte) when the personaliser writes it; with
// file_size 0 the stretch is in a file the layout makes otherwise (the
// free end of a certificate file). EF.UnusedSpace has room for a few more
// records.
struct Pkcs15FreeArea {
    std::uint16_t fid = 0x4340;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    std::uint16_t file_size = 0;
    std::uint8_t erased = 0x00;
};
inline constexpr std::uint16_t kFidUnusedSpace = 0x5033;
Bytes pkcs15_unused_space(const std::vector<Pkcs15FreeArea>& areas);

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
    // Written as EF.UnusedSpace with their files when not empty.
    std::vector<Pkcs15FreeArea> free_areas;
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
// common name; CA certificates carry basicConstraints CA:TRUE. `key_usage`,
// when not empty, is a keyUsage extension in OpenSSL's configuration words
// (e.g. "critical,digitalSignature").
Bytes issue_certificate(const RsaKeySlot& subject, const std::string& common_name, const RsaKeySlot* issuer,
                        const std::string& issuer_name, bool ca, long serial, const std::string& key_usage = "");

// The standard card over two keys (authentication, signature): the layout,
// certificates included, with key files 4B01 and 4B02 and key references 1
// and 2, PINs 1 and 2.
Pkcs15Layout pkcs15_standard_layout(const RsaKeySlot& auth, const RsaKeySlot& sign);
// The standard card on the generic model: generates its keys into the
// model's slots 1 (under PIN 1) and 2 (under PIN 2).
Pkcs15Layout pkcs15_standard_card(IsoModel& model);

// The model's options with 1024-bit keys, quick to generate: the tests'
// cards.
inline ModelOptions pkcs15_card_options() {
    ModelOptions o;
    o.bits = 1024;
    return o;
}
// The MyEID model carrying the standard card, as the card server's tests and
// `cardsim-pcscd --pkcs15` use it: made with `options` (key size, PIN 1,
// PIN 2, the unblocking code of both, tries, key files), PINs padded with 00
// as the MyEID takes them, a TokenInfo serial of its own. `layout`, when
// given, receives what was written. Null when the model cannot be made (a
// key file that cannot be read). With `free_bytes`, EF.UnusedSpace lists
// one free stretch of that many bytes (its own file) and the directory
// files have room for more entries: room for writes.
std::shared_ptr<KeyCardModel> personalised_myeid(const ModelOptions& options = pkcs15_card_options(),
                                                 Pkcs15Layout* layout = nullptr, std::uint16_t free_bytes = 0);
// The same standard card on another family model made with `options` (the
// SetCOS 4.4.1 and Instant EID IP10 models take it as they are).
std::shared_ptr<KeyCardModel> personalised_card(std::shared_ptr<KeyCardModel> model, const ModelOptions& options,
                                                Pkcs15Layout* layout = nullptr, std::uint16_t free_bytes = 0);
// The names under which the card server hands out the standard card's
// certificates, in the order of the layout's certificates.
inline constexpr const char* kStandardCertificateNames[] = {"auth", "sign", "ca", "ca2"};
// Writes the standard card's certificates into `folder` (made when missing)
// as "<name>.der"; "" or why not.
std::string write_standard_certificates(const Pkcs15Layout& layout, const std::filesystem::path& folder);
// The simulator programs' --pkcs15 card: the standard card on the family
// model `model` (make_model's name: "myeid", "setcos44", "instant-ip10",
// "cryptoflex" and the others of the common layout) with `atr` as its answer to reset
// when not empty, its certificates written into `certs_dir` when not empty,
// `free_bytes` of free space; null, with `why`, when it cannot be made.
std::shared_ptr<KeyCardModel> pkcs15_program_card(const ModelOptions& options, const Bytes& atr,
                                                  const std::string& certs_dir, std::string& why,
                                                  std::uint16_t free_bytes = 0, const std::string& model = "myeid");

} // namespace vesk::cardsim
