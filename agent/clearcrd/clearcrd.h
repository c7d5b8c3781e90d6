#pragma once
// The worker-card layer of remote administration: formatting and key
// generation talk to the worker card over their own PC/SC connection, beside
// the card server, with raw APDUs.
//
// One process-wide session (one worker card at a time, used by the remote
// administration thread only): the context, the card handle, the active
// protocol and the card type. A format or key generation establishes the
// context, connects, works inside one transaction and releases all three on
// every way out. Progress lines beginning "===" go to the standard output,
// failures to the error-level trace. Results are 0 for success.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cardserver/pcsc/winscard.h"
#include "cardserver/pkcs15/asn1/card_files.h"
#include "cardserver/pkcs15/asn1/entries.h"
#include "core/runtime/base/strings.h"

namespace vesk::clearcrd {

enum CardType : std::uint32_t { kUnknownCard = 0, IP8 = 1, IP9 = 2, IP9B = 3, IP10 = 4 };

struct Session {
    std::shared_ptr<pcsc::Winscard> winscard; // null until first use: pcsc-lite
    pcsc::ScContext context = 0;
    pcsc::ScHandle card = 0;
    std::uint32_t protocol = 0;
    CardType card_type = kUnknownCard;
    // Set by the administration session to end a wait for a card.
    std::atomic<bool> stop{false};
};
Session& session();
// The resource manager the session uses from now on (tests: a fake).
void use_winscard(std::shared_ptr<pcsc::Winscard> winscard);
// Ends a running wait for a card, and every later one until clear_stop().
void request_stop();
void clear_stop();

// --- results
// format_card and generate_keys.
inline constexpr std::uint32_t kNoCore = 1;        // the core library did not start
inline constexpr std::uint32_t kNoContext = 4;     // no PC/SC context
inline constexpr std::uint32_t kNoReaderList = 5;  // the reader list could not be read
inline constexpr std::uint32_t kWrongPin = 8;      // the card refused the PIN
inline constexpr std::uint32_t kClearFailed = 9;   // clearing failed
inline constexpr std::uint32_t kSelectAidFailed = 11; // the PKCS#15 application could not be selected
inline constexpr std::uint32_t kKeyGenerationFailed = 10; // generate_keys: the generation failed
// connect_card.
inline constexpr std::uint32_t kConnectFailed = 1;
inline constexpr std::uint32_t kReconnectFailed = 2;
inline constexpr std::uint32_t kNoAtr = 3;
inline constexpr std::uint32_t kUnknownCardType = 4;
inline constexpr std::uint32_t kNoCardInTime = 5;  // no card within "WorkerCardWait"
inline constexpr std::uint32_t kStopped = 6;       // request_stop() ended the wait
// Primitives: a failed transmission (or an answer without a status word).
inline constexpr std::uint32_t kTransmitFailed = 1;

// The worker-card PIN as the VERIFY carries it.
inline constexpr std::size_t kPinLength = 8;
inline constexpr std::uint8_t kPinPad = 0x00;
inline constexpr std::uint8_t kPinReference = 0x81;
// The PKCS#15 application identifier.
inline constexpr std::uint8_t kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50,
                                              0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
// How long connect_card waits for a card by default ("WorkerCardWait", seconds).
inline constexpr std::uint32_t kDefaultCardWaitSeconds = 60;

// Our text of a PC/SC result code (pcsc-lite's codes); "Unknown PC/SC error"
// for any other value, 0 included.
const char* scard_error_text(std::uint32_t code);
// Two upper-case hex digits per byte, no separators.
std::string hex_text(const std::uint8_t* bytes, std::size_t length);

// --- the connection
// Connects to the reader, waiting while the card is out (at most the
// "WorkerCardWait" of the machine, or until request_stop()), and tells the
// card type from the ATR.
[[nodiscard]] std::uint32_t connect_card(const char* reader, CardType& type);

// --- plain commands on the connected card (16-bit offsets in P1 P2)
[[nodiscard]] std::uint32_t do_select(std::uint16_t fid);
[[nodiscard]] std::uint32_t SelectAid(const std::uint8_t* aid, std::uint8_t length);
// 0 when the card accepts, 1 when it refuses.
[[nodiscard]] std::uint32_t do_verify_pin(std::uint8_t reference, std::span<const std::uint8_t> pin);
[[nodiscard]] std::uint32_t do_get_keylen(std::uint32_t& bits);
// ERASE BINARY of the selected file: 0, or the card's status word.
[[nodiscard]] std::uint32_t do_delete();
[[nodiscard]] std::uint32_t DeleteKey(std::uint8_t reference);
// GET RESPONSE rounds appended to the buffer; 504 as soon as the buffer
// would hold more than `limit` bytes of answer.
[[nodiscard]] std::uint32_t ReadResult(Buffer& buffer, std::uint8_t le, std::uint64_t limit = UINT32_MAX);
[[nodiscard]] std::uint32_t ReadCardFile(Buffer& out, std::uint32_t length);
// UPDATE BINARY in chunks of 240: 0, 1, or the status word of the first
// chunk the card did not take with 90 00 (no later chunk is sent).
[[nodiscard]] std::uint32_t do_write(std::uint32_t offset, const Buffer& data);
[[nodiscard]] std::uint32_t WriteCardFile(std::uint16_t fid, const Buffer& data);
[[nodiscard]] std::uint32_t ClearCardFile(std::uint16_t fid, std::uint32_t length, std::uint8_t fill);
// 00 followed by the modulus of an IP9 key file.
[[nodiscard]] std::uint32_t do_get_public_mod(Buffer& out, std::uint16_t fid);
[[nodiscard]] std::uint32_t do_get_key_generation();

// --- TLV lists (top level only; tags of one byte, or two after 7F)
// 0 with the first match's value (empty when none), or 504.
[[nodiscard]] std::uint32_t find_tlv(const Buffer& list, std::uint32_t tag, Buffer& value);
// 0 with the offset of the match's tag byte, or 504 (also when none).
[[nodiscard]] std::uint32_t find_tlv_offset(const Buffer& list, std::uint8_t tag, std::uint32_t& offset);

// --- PKCS#15 files of the worker cards
using UnusedSpaceList = std::vector<std::unique_ptr<PKCS15UnusedSpace>>;
// The built-in images that formatting writes and key generation starts from:
// the UnusedSpace of the card type (IP9B shares IP9's), the PrkDF of IP9 and
// IP10 (504 for the other types).
[[nodiscard]] std::uint32_t unused_space_image(CardType type, Buffer& out);
[[nodiscard]] std::uint32_t prkdf_image(CardType type, Buffer& out);
// SHA-1 over 00 and the modulus (as do_get_public_mod gives it: with its 00).
[[nodiscard]] std::uint32_t key_identifier_hash(const Buffer& input, Buffer& out);
[[nodiscard]] std::uint32_t DecodePrivateKeyFile(std::uint16_t fid, PKCS15PrivateKeyType& first,
                                                 PKCS15PrivateKeyType& second);
[[nodiscard]] std::uint32_t EncodePrivateKeyFile(std::uint16_t fid, PKCS15PrivateKeyType& first,
                                                 PKCS15PrivateKeyType& second);
[[nodiscard]] std::uint32_t ReadUnusedSpaceFile(std::uint16_t fid, UnusedSpaceList& list, std::uint32_t length);
[[nodiscard]] std::uint32_t WriteUnusedSpaceFile(std::uint16_t fid, UnusedSpaceList& list);
std::uint32_t RemoveUnusedSpaceByPath(UnusedSpaceList& list, std::span<const std::uint8_t> path);
std::uint32_t RemoveUnusedSpaceByIndex(UnusedSpaceList& list, std::uint32_t index);

// --- formatting
// IP9: the key identifiers of the factory keys 4B01 and 5016/4B02 into the PrkDF.
[[nodiscard]] std::uint32_t UpdatePrivateKeyHash();
// Clears the connected card by its type: 0, 1 for an unknown type, or the
// failing step's result (the card's status word where the card refused).
[[nodiscard]] std::uint32_t ClearCard();
// Formats the card in the named reader: 0; kNoCore, kNoContext,
// kNoReaderList, kSelectAidFailed, kWrongPin, kClearFailed; E_INVALID_PARAMETER
// (500) for a PIN longer than 8 bytes, refused before anything is sent;
// E_NOT_SUPPORTED (503) "terminal key not configured" for an IP10 card
// without a usable terminal set of the machine (nothing is sent to it);
// E_READER_NOT_FOUND (5504) when no reader has the name, E_CARD_NO_CARD
// (5501) when the reader's card could not be reached. The text of every
// failure is in the thread's error record. The PIN (at most 8 bytes) is
// padded with kPinPad inside a wiped buffer.
[[nodiscard]] std::uint32_t format_card(std::string_view pin, const char* reader);


// --- key generation
// The directory entries of the two generated keys (their key identifiers,
// places and lengths) for the card type, written back.
[[nodiscard]] std::uint32_t RecordGeneratedKeys(CardType type, const Buffer& auth_hash, const Buffer& sign_hash);
// IP9, IP9B: a 1024-bit key in the key file: 0; 1 the file already holds a
// key; 2 the transmission failed; the card's status word when it refused.
[[nodiscard]] std::uint32_t GenerateKey(std::uint16_t fid);
// IP10, on the open secure channel: terminal authentication with the
// terminal's set, the keys 4 and 10, the reset, the application and the PIN
// again. 0 with the two key identifiers; 504 with the card's refusal; 1 a
// failed transmission or a refused PIN; or the failing step's code.
struct TerminalAuthentication;
[[nodiscard]] std::uint32_t do_ip10_key_generation(const TerminalAuthentication& terminal,
                                                   std::span<const std::uint8_t> pin, Buffer& auth_hash,
                                                   Buffer& sign_hash);
// New keys on the connected card, recorded in its PrkDF and taken out of its
// UnusedSpace: 0; 1 for an IP8 card, a key file that holds a key or a
// directory entry not of the RSA kind; E_NOT_SUPPORTED (503) "terminal key
// not configured" for an IP10 card without the machine's terminal set
// (before anything is sent); the card's status word when it refused a
// GENERATE (nothing is recorded then); or the failing step's code.
[[nodiscard]] std::uint32_t GenerateNewCardKeys(std::span<const std::uint8_t> pin);
// Generates the keys of the card in the named reader: 0; kNoCore,
// kNoContext, kNoReaderList, kWrongPin, kKeyGenerationFailed (its reason
// chained in the error record); E_NOT_SUPPORTED (503) as above;
// E_INVALID_PARAMETER, E_READER_NOT_FOUND and E_CARD_NO_CARD as format_card
// gives them.
[[nodiscard]] std::uint32_t generate_keys(std::string_view pin, const char* reader);

} // namespace vesk::clearcrd
