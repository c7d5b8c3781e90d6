#pragma once
// The card minidriver as the card server sees it: the context record that
// the caller fills and the module's CardAcquireContext completes, and the
// part of the minidriver function table that the card families call. A
// minidriver is a shared object named by the card type's "CardModule"
// (card_module.h loads it); it reaches its card only through the context's
// Winscard and card handle, so the caller's connection is the module's.
//
// Results are minidriver codes: 0 or an SCARD_* code (pcsc-lite's values,
// the minidriver interface's names). Nothing here reports to the error
// record: the card families turn the codes into their own errors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cardserver/pcsc/winscard.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::md {

// Context versions: 5 is the oldest a family accepts, 7 the newest known.
inline constexpr std::uint32_t kCardDataVersionFive = 5;
inline constexpr std::uint32_t kCardDataVersionSix = 6;
inline constexpr std::uint32_t kCardDataVersionSeven = 7;

// Minidriver PIN numbers (roles).
inline constexpr std::uint32_t ROLE_USER = 1;
inline constexpr std::uint32_t ROLE_ADMIN = 2;
inline constexpr std::uint32_t ROLE_EVERYONE = 0;
inline constexpr std::uint32_t kPinSignature = 3; // the .NET family's second user PIN
inline constexpr std::uint32_t kPinUnblock = 4;   // the PIN-unblocking code
inline constexpr std::uint32_t kMaxPinId = 7;

// The user names of CardAuthenticatePin and friends.
inline constexpr const char* kUserName = "user";
inline constexpr const char* kAdminName = "admin";

// Key specs of a container.
inline constexpr std::uint32_t AT_KEYEXCHANGE = 1;
inline constexpr std::uint32_t AT_SIGNATURE = 2;

// CardChangeAuthenticatorEx flags.
inline constexpr std::uint32_t PIN_CHANGE_FLAG_UNBLOCK = 0x01;
inline constexpr std::uint32_t PIN_CHANGE_FLAG_CHANGEPIN = 0x02;
// CardChangeAuthenticator / CardUnblockPin flags.
inline constexpr std::uint32_t CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE = 1;
inline constexpr std::uint32_t CARD_AUTHENTICATE_PIN_PIN = 2;

// CardCreateContainer flags.
inline constexpr std::uint32_t CARD_CREATE_CONTAINER_KEY_GEN = 1;
inline constexpr std::uint32_t CARD_CREATE_CONTAINER_KEY_IMPORT = 2;

// Signing: CARD_SIGNING_INFO flags and padding types.
inline constexpr std::uint32_t CARD_PADDING_INFO_PRESENT = 0x40000000;
inline constexpr std::uint32_t CARD_BUFFER_SIZE_ONLY = 0x20000000;
inline constexpr std::uint32_t CARD_PADDING_NONE = 1;
inline constexpr std::uint32_t CARD_PADDING_PKCS1 = 2;
inline constexpr std::uint32_t CARD_PADDING_PSS = 4;
inline constexpr std::uint32_t CARD_PADDING_OAEP = 8;
inline constexpr std::uint32_t CARD_SIGNING_INFO_BASIC_VERSION = 1;
inline constexpr std::uint32_t CARD_SIGNING_INFO_CURRENT_VERSION = 2;
inline constexpr std::uint32_t CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE = 1;
inline constexpr std::uint32_t CONTAINER_INFO_CURRENT_VERSION = 1;

// Hash algorithm identifiers.
inline constexpr std::uint32_t CALG_MD5 = 0x8003;
inline constexpr std::uint32_t CALG_SHA1 = 0x8004;
inline constexpr std::uint32_t CALG_SSL3_SHAMD5 = 0x8008;
inline constexpr std::uint32_t CALG_SHA_256 = 0x800C;
inline constexpr std::uint32_t CALG_SHA_384 = 0x800D;
inline constexpr std::uint32_t CALG_SHA_512 = 0x800E;
inline constexpr std::uint32_t CALG_RSA_KEYX = 0xA400;
inline constexpr std::uint32_t CALG_RSA_SIGN = 0x2400;

// Access conditions of CardCreateFile.
enum class CardFileAccessCondition : std::uint32_t {
    InvalidAc = 0,
    EveryoneReadUserWriteAc = 1,
    UnknownAc = 2, // kept for the numbering of the interface
    EveryoneReadAdminWriteAc = 3,
    UserWriteExecuteAc = 4,
    UserReadWriteAc = 5,
    AdminReadWriteAc = 6,
};

// Properties of CardGetProperty.
inline constexpr const char* CP_CARD_SERIAL_NO = "Card Serial Number";
inline constexpr const char* CP_CARD_PIN_TRY_COUNTER = "PIN Try Counter";

// Base-CSP file names.
inline constexpr const char* szBASE_CSP_DIR = "mscp";
inline constexpr const char* szCONTAINER_MAP_FILE = "cmapfile";
inline constexpr const char* szROOT_STORE_FILE = "msroots";
inline constexpr const char* szCARD_IDENTIFIER_FILE = "cardid";
inline constexpr const char* szNADRIX_FILE = "nrxfile";
// Container certificates: "kxc%02u" and "ksc%02u" with the container index.
std::string key_exchange_cert_file(std::uint8_t index);
std::string signature_cert_file(std::uint8_t index);

struct BcryptPkcs1PaddingInfo {
    std::string algorithm; // "SHA256", "SHA1", ...; empty: no DigestInfo
};

// CARD_SIGNING_INFO: `data` is the hash value, least significant byte
// first as the interface hands it; the signature comes back the same way.
struct CardSigningInfo {
    std::uint32_t version = CARD_SIGNING_INFO_CURRENT_VERSION;
    std::uint8_t container_index = 0;
    std::uint32_t key_spec = AT_SIGNATURE;
    std::uint32_t signing_flags = 0;
    std::uint32_t hash_alg = 0;
    std::vector<std::uint8_t> data;
    BcryptPkcs1PaddingInfo padding_info;
    std::uint32_t padding_type = 0;
    std::vector<std::uint8_t> signed_data; // out
};

// CARD_RSA_DECRYPT_INFO: `data` is the cryptogram in and the plain block
// out, both least significant byte first, at key length.
struct CardRsaDecryptInfo {
    std::uint32_t version = CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE;
    std::uint8_t container_index = 0;
    std::uint32_t key_spec = AT_KEYEXCHANGE;
    SecureBuffer data;
};

// CONTAINER_INFO: the PUBLICKEYBLOB of each key (empty when the container
// holds no such key).
struct ContainerInfo {
    std::uint32_t version = CONTAINER_INFO_CURRENT_VERSION;
    std::vector<std::uint8_t> signature_public_key;
    std::vector<std::uint8_t> key_exchange_public_key;
};

class IMinidriver;

// CARD_DATA. The caller sets the version it asks for, the heap callbacks,
// the Winscard with its context and card handle, the answer to reset and
// the card type name; CardAcquireContext lowers the version to what the
// module offers and fills `functions`, which stays valid until its
// CardDeleteContext.
struct CardData {
    std::uint32_t version = 0;
    void* (*alloc)(std::size_t) = nullptr;
    void* (*realloc)(void*, std::size_t) = nullptr;
    void (*free)(void*) = nullptr;
    // Asked by a minidriver that leaves PKCS#1 padding to its caller: a new
    // heap buffer (the callbacks above) of `width` bytes from the signing
    // info's data. Null where the family gives none.
    std::uint32_t (*pad_data)(const CardSigningInfo& info, std::uint32_t width, std::uint8_t** out,
                              std::uint32_t* out_size) = nullptr;
    pcsc::Winscard* winscard = nullptr;
    pcsc::ScContext context = 0;
    pcsc::ScHandle card = 0;
    std::uint32_t protocol = 0;
    std::vector<std::uint8_t> atr;
    std::string card_name; // UTF-8
    IMinidriver* functions = nullptr;
};

// The function table, in the interface's order of the functions kept.
// Files are named by directory ("" or nullptr: the root) and file name.
class IMinidriver {
public:
    virtual std::uint32_t CardDeleteContext() = 0;
    virtual std::uint32_t CardGetContainerInfo(std::uint8_t index, std::uint32_t flags, ContainerInfo& info) = 0;
    virtual std::uint32_t CardAuthenticatePin(const char* user_id, std::span<const std::uint8_t> pin,
                                              std::uint32_t* attempts_remaining) = 0;
    virtual std::uint32_t CardDeauthenticate(const char* user_id, std::uint32_t flags) = 0;
    virtual std::uint32_t CardCreateFile(const char* dir, const char* file, std::uint32_t initial_size,
                                         CardFileAccessCondition ac) = 0;
    virtual std::uint32_t CardReadFile(const char* dir, const char* file, std::uint32_t flags,
                                       std::vector<std::uint8_t>& data) = 0;
    virtual std::uint32_t CardWriteFile(const char* dir, const char* file, std::uint32_t flags,
                                        std::span<const std::uint8_t> data) = 0;
    virtual std::uint32_t CardCreateContainer(std::uint8_t index, std::uint32_t flags, std::uint32_t key_spec,
                                              std::uint32_t key_size, std::span<const std::uint8_t> key_data) = 0;
    virtual std::uint32_t CardRSADecrypt(CardRsaDecryptInfo& info) = 0;
    virtual std::uint32_t CardSignData(CardSigningInfo& info) = 0;
    virtual std::uint32_t CardChangeAuthenticator(const char* user_id, std::span<const std::uint8_t> current,
                                                  std::span<const std::uint8_t> fresh, std::uint32_t retry_count,
                                                  std::uint32_t flags, std::uint32_t* attempts_remaining) = 0;
    virtual std::uint32_t CardUnblockPin(const char* user_id, std::span<const std::uint8_t> auth_data,
                                         std::span<const std::uint8_t> new_pin, std::uint32_t retry_count,
                                         std::uint32_t flags) = 0;
    virtual std::uint32_t CardGetProperty(const char* property, std::span<std::uint8_t> data,
                                          std::uint32_t& data_size, std::uint32_t flags) = 0;
    // `session_pin` and `attempts_remaining` may be null.
    virtual std::uint32_t CardAuthenticateEx(std::uint32_t pin_id, std::uint32_t flags,
                                             std::span<const std::uint8_t> pin, SecureBuffer* session_pin,
                                             std::uint32_t* attempts_remaining) = 0;
    virtual std::uint32_t CardChangeAuthenticatorEx(std::uint32_t flags, std::uint32_t auth_pin_id,
                                                    std::span<const std::uint8_t> auth_data,
                                                    std::uint32_t target_pin_id,
                                                    std::span<const std::uint8_t> target_data,
                                                    std::uint32_t retry_count, std::uint32_t* attempts_remaining) = 0;

protected:
    ~IMinidriver() = default;
};

// The module's export: `extern "C" std::uint32_t CardAcquireContext(vesk::md::CardData*, std::uint32_t flags)`.
using CardAcquireContextFn = std::uint32_t (*)(CardData* data, std::uint32_t flags);
inline constexpr const char* kCardAcquireContextName = "CardAcquireContext";

// --- formats of the interface

// CONTAINER_MAP_RECORD: the container GUID as 40 UTF-16 characters, flags,
// a reserved byte, the signature and key-exchange key sizes in bits.
inline constexpr std::size_t kContainerMapRecordSize = 86;
inline constexpr std::uint8_t CONTAINER_MAP_VALID_CONTAINER = 1;
inline constexpr std::uint8_t CONTAINER_MAP_DEFAULT_CONTAINER = 2;
struct ContainerMapRecord {
    std::string guid; // the GUID's characters up to the first zero, as UTF-8 (ASCII)
    std::uint8_t flags = 0;
    std::uint16_t signature_bits = 0;
    std::uint16_t key_exchange_bits = 0;
};
// The records of a container map; a trailing part shorter than a record
// is ignored. A GUID character outside printable ASCII ends the GUID.
std::vector<ContainerMapRecord> parse_container_map(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> container_map_record(const ContainerMapRecord& record);

// PUBLICKEYBLOB of an RSA key: BLOBHEADER (type 6, version 2, the key
// algorithm), RSAPUBKEY ("RSA1", bits, public exponent) and the modulus
// least significant byte first.
std::vector<std::uint8_t> rsa_public_key_blob(std::span<const std::uint8_t> modulus_be, std::uint32_t exponent,
                                              std::uint32_t alg_id);
// False for a blob that is not such a key (its sizes included); the
// magnitudes come back most significant byte first.
bool parse_rsa_public_key_blob(std::span<const std::uint8_t> blob, std::vector<std::uint8_t>& modulus_be,
                               std::uint32_t& exponent, std::uint32_t& bits);

// The fixed name of a minidriver or CryptoAPI result ("SCARD_W_WRONG_CHV",
// "NTE_BAD_KEYSET", ...), else the code in lower-case hex.
std::string error_name(std::uint32_t code);

} // namespace vesk::md
