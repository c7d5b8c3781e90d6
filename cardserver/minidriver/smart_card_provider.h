#pragma once
// The smart-card CryptoAPI provider, our stand-in: key containers of a
// card addressed by fully qualified name ("\\.\<reader>\<container GUID>"),
// reached through the minidriver that the card-type database names for the
// card in that reader. A container is a record of the card's "cmapfile";
// its certificates are the plain DER files "mscp/kxc%02u" (key exchange) and
// "mscp/ksc%02u" (signature) with the record's index.
//
// The user PIN set with PP_KEYEXCHANGE_PIN is presented to the card before
// each operation that needs it and the card is deauthenticated after it; it
// stays, in a zeroising buffer, as long as a context of that reader's card
// is acquired, so that a second context acquired before the first is
// released shares it (as the provider's PIN cache does).
//
// Results are CryptoAPI last errors: 0, NTE_*, SCARD_* (from the card or
// its minidriver) or the loader's codes of card_module.h.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cardserver/minidriver/minidriver.h"

namespace vesk::md {

inline constexpr const char* kSmartCardProviderName = "Microsoft Base Smart Card Crypto Provider";
inline constexpr std::uint32_t PROV_RSA_FULL = 1;

// CryptAcquireContext flags.
inline constexpr std::uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr std::uint32_t CRYPT_NEWKEYSET = 0x00000008;
inline constexpr std::uint32_t CRYPT_SILENT = 0x00000040;
inline constexpr std::uint32_t CRYPT_DEFAULT_CONTAINER_OPTIONAL = 0x00000080;

// Parameters.
inline constexpr std::uint32_t PP_KEYEXCHANGE_PIN = 32;
inline constexpr std::uint32_t PP_SIGNATURE_PIN = 33;
inline constexpr std::uint32_t KP_CERTIFICATE = 26;
inline constexpr std::uint32_t HP_HASHVAL = 2;

// CryptoAPI last errors.
inline constexpr std::uint32_t NTE_BAD_HASH = 0x80090002;
inline constexpr std::uint32_t NTE_BAD_LEN = 0x80090004;
inline constexpr std::uint32_t NTE_BAD_DATA = 0x80090005;
inline constexpr std::uint32_t NTE_BAD_ALGID = 0x80090008;
inline constexpr std::uint32_t NTE_BAD_FLAGS = 0x80090009;
inline constexpr std::uint32_t NTE_BAD_TYPE = 0x8009000A;
inline constexpr std::uint32_t NTE_NO_KEY = 0x8009000D;
inline constexpr std::uint32_t NTE_EXISTS = 0x8009000F;
inline constexpr std::uint32_t NTE_BAD_KEYSET = 0x80090016;
inline constexpr std::uint32_t NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr std::uint32_t NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr std::uint32_t NTE_SILENT_CONTEXT = 0x80090022;

// CERT_PUBLIC_KEY_INFO of CryptExportPublicKeyInfo.
struct PublicKeyInfo {
    std::string algorithm;               // "1.2.840.113549.1.1.1"
    std::vector<std::uint8_t> parameters; // DER (05 00)
    std::vector<std::uint8_t> public_key; // the bit string's bytes: DER RSAPublicKey
};

// A hash object (CryptCreateHash) whose value is set, not computed.
struct SmartCardHash {
    std::uint32_t alg = 0;
    std::vector<std::uint8_t> value;
    // CryptSetHashParam: HP_HASHVAL of the algorithm's length (NTE_BAD_LEN
    // otherwise, NTE_BAD_TYPE for another parameter).
    [[nodiscard]] std::uint32_t set_hash_param(std::uint32_t param, std::span<const std::uint8_t> v,
                                               std::uint32_t flags);
};

// One acquired context (HCRYPTPROV) of one container. Keys are named by key
// spec (AT_KEYEXCHANGE, AT_SIGNATURE) instead of key handles.
class ISmartCardProvider {
public:
    // CryptReleaseContext.
    virtual void release() = 0;
    // CryptSetProvParam: PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN, the PIN's
    // bytes (no terminator needed).
    virtual std::uint32_t set_prov_param(std::uint32_t param, std::span<const std::uint8_t> value,
                                         std::uint32_t flags) = 0;
    // CryptGetUserKey: 0 when the container holds the key, NTE_NO_KEY
    // otherwise.
    virtual std::uint32_t get_user_key(std::uint32_t key_spec) = 0;
    // CryptGenKey of a key spec, the size in bits in the upper 16 bits of
    // the flags (0: 2048); needs the PIN.
    virtual std::uint32_t gen_key(std::uint32_t key_spec, std::uint32_t flags) = 0;
    // CryptGetKeyParam / CryptSetKeyParam of KP_CERTIFICATE (DER); reading
    // a certificate the container has not gives SCARD_E_NO_SUCH_CERTIFICATE,
    // writing needs the PIN.
    virtual std::uint32_t get_key_param(std::uint32_t key_spec, std::uint32_t param, std::vector<std::uint8_t>& out,
                                        std::uint32_t flags) = 0;
    virtual std::uint32_t set_key_param(std::uint32_t key_spec, std::uint32_t param,
                                        std::span<const std::uint8_t> value, std::uint32_t flags) = 0;
    // CryptExportPublicKeyInfo.
    virtual std::uint32_t export_public_key_info(std::uint32_t key_spec, PublicKeyInfo& out) = 0;
    // CryptCreateHash: CALG_MD5, CALG_SHA1, CALG_SSL3_SHAMD5, CALG_SHA_256,
    // CALG_SHA_384, CALG_SHA_512; others NTE_BAD_ALGID.
    virtual std::uint32_t create_hash(std::uint32_t alg_id, SmartCardHash& out) = 0;
    // CryptSignHash with the key of `key_spec`; the signature comes least
    // significant byte first, at key length. Needs the PIN.
    virtual std::uint32_t sign_hash(const SmartCardHash& hash, std::uint32_t key_spec, std::uint32_t flags,
                                    std::vector<std::uint8_t>& signature) = 0;

protected:
    ~ISmartCardProvider() = default;
};

struct ProviderRelease {
    void operator()(ISmartCardProvider* p) const noexcept {
        if (p) p->release();
    }
};
using SmartCardContext = std::unique_ptr<ISmartCardProvider, ProviderRelease>;

// CryptAcquireContextW. `container` is fully qualified; with
// CRYPT_VERIFYCONTEXT the GUID may be left out. NTE_BAD_KEYSET when the card
// has no such container (with CRYPT_NEWKEYSET a record is added),
// NTE_KEYSET_NOT_DEF for another provider name, NTE_PROV_TYPE_NOT_DEF for
// another type. `winscard` null: pcsc-lite.
[[nodiscard]] std::uint32_t SmartCardAcquireContext(SmartCardContext& out, const std::string& container,
                                                    const std::string& provider, std::uint32_t prov_type,
                                                    std::uint32_t flags, pcsc::Winscard* winscard = nullptr);

// "\\.\<reader>\<guid>", the fully qualified name.
std::string qualified_container_name(const std::string& reader, const std::string& guid);

} // namespace vesk::md
