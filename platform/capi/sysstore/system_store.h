#pragma once
// The current user's system certificate stores "MY", "ROOT" and "CA": the
// suite's one per-user store. Every program of the suite that shows, binds
// or looks up a user's certificate (the agent, the CSP, the signing
// control, the client pages, the crypt32 store functions) works on these
// files and keeps no store of its own.
//
// Layout, under the application data folder (paths::data_dir()):
//   stores/<NAME>/            NAME upper case; folder 0700
//   stores/<NAME>/.lock       flock(2): shared to read, exclusive to change
//   stores/<NAME>/<T>.der     the certificate's DER encoding
//   stores/<NAME>/<T>.prop    its properties (may be missing: none)
// T is the certificate's SHA-1 thumbprint in 40 upper-case hex digits. Each
// file is written to a temporary file (0600) beside it, synced and renamed
// over the old one, under the exclusive lock, so a reader sees the old pair
// or the new one.
//
// Property file: UTF-8 text lines "<key>=<value>", in this order, each line
// present only when the property is set:
//   vesk-sysstore=1                       (first line, the format)
//   prov-container=<text>                 key provider information (2)
//   prov-name=<text>
//   prov-type=<decimal>
//   prov-flags=<decimal>
//   prov-key-spec=<decimal>
//   usage=<OID>                           enhanced key usage (9), repeated in order;
//   usages=                               an empty list (set, with no OIDs)
//   friendly-name=<text>                  (11)
//   description=<text>                    (13)
//   key-id=<hex>                          key identifier (20)
// <text> is UTF-8 with '%', control characters and DEL written as %XX.
// Unknown keys are skipped on reading, so later versions can add some.
//
// The API knows no CryptoAPI handles: a crypt32 layer wraps it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::sysstore {

// CERT_KEY_PROV_INFO_PROP_ID's contents (no provider parameters).
struct KeyProviderInfo {
    std::u16string container;
    std::u16string provider;
    std::uint32_t provider_type = 0;
    std::uint32_t flags = 0;
    std::uint32_t key_spec = 0;
    bool operator==(const KeyProviderInfo&) const = default;
};

struct Properties {
    std::optional<KeyProviderInfo> key_provider;
    std::optional<std::vector<std::string>> usages;
    std::optional<std::u16string> friendly_name;
    std::optional<std::u16string> description;
    std::optional<std::vector<std::uint8_t>> key_identifier;
    bool operator==(const Properties&) const = default;
};

struct StoredCertificate {
    std::string thumbprint;
    std::vector<std::uint8_t> der;
    Properties properties;
};

// The 40 upper-case hex digits of the SHA-1 of the bytes.
std::string thumbprint(std::span<const std::uint8_t> der);

// A certificate's key identifier: its subjectKeyIdentifier extension when
// it has one, else the SHA-1 of its subjectPublicKey bits (RFC 5280 method
// 1), so that a store copy and a card copy of one certificate always carry
// the same id. E_CERT_DECODE_ERROR for bytes that are no certificate.
[[nodiscard]] std::uint32_t key_identifier(std::span<const std::uint8_t> der, std::vector<std::uint8_t>& out);
// The key identifier property (20) of a stored certificate: the one set,
// else key_identifier of its encoding.
[[nodiscard]] std::uint32_t key_identifier_property(const StoredCertificate& c, std::vector<std::uint8_t>& out);

// The property file's text of the properties, and back (E_FORMAT_ERROR for
// a text that is not one).
std::string format_properties(const Properties& p);
[[nodiscard]] std::uint32_t parse_properties(std::string_view text, Properties& out);

class SystemStore {
public:
    // "MY", "ROOT" or "CA", in any letter case; the folder is made when
    // missing. Anything else: E_INVALID_PARAMETER.
    [[nodiscard]] std::uint32_t open(std::string_view name);
    void close();
    bool is_open() const { return !dir_.empty(); }
    const std::string& name() const { return name_; }
    const std::filesystem::path& folder() const { return dir_; }

    // Every certificate, in thumbprint order.
    [[nodiscard]] std::uint32_t enumerate(std::vector<StoredCertificate>& out) const;
    // The store's copy of the same encoding; E_NOT_FOUND when there is none.
    [[nodiscard]] std::uint32_t find(std::span<const std::uint8_t> der, StoredCertificate* out = nullptr) const;
    // Adds the certificate with these properties; a copy already held is
    // replaced, its properties with it. The bytes must be one whole X.509
    // certificate (E_CERT_DECODE_ERROR otherwise).
    [[nodiscard]] std::uint32_t add(std::span<const std::uint8_t> der, const Properties& properties);
    // E_NOT_FOUND when the store holds no certificate of that thumbprint.
    [[nodiscard]] std::uint32_t remove(std::string_view thumbprint);
    [[nodiscard]] std::uint32_t get_properties(std::string_view thumbprint, Properties& out) const;
    [[nodiscard]] std::uint32_t set_properties(std::string_view thumbprint, const Properties& properties);

private:
    std::filesystem::path dir_;
    std::string name_;
};

} // namespace vesk::sysstore
