#pragma once
// What the APDU card family drivers share. Each driver keeps its own command
// tables and status-word checker; these are the pieces that read the same in
// every family.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cardserver/card_device.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::drv {

using Bytes = std::vector<std::uint8_t>;

// Sends one APDU through the reader device with the response kind of the
// reader's command operation (0 status only, 1 length from the fifth byte,
// 2 up to 256 bytes), traced before and after under `label`. `masked`: the
// command carries a PIN; `hide_data`: the answer carries secret data. A
// failure of the reader device is returned unchanged.
[[nodiscard]] std::uint32_t transmit(ICardReaderDevice* reader, std::uint32_t kind, const char* label,
                                     std::span<const std::uint8_t> apdu, Buffer& response, bool masked = false,
                                     bool hide_data = false);

// Command numbers of the status-word checker: the traces print them and they
// decide which try counter a PIN answer updates.
enum StatusCommand : int {
    kCmdSelectFile = 1,
    kCmdSelectAid = 2,
    kCmdReadFile = 6,
    kCmdWriteFile = 7,
    kCmdVerifyPin = 8,
    kCmdQueryPin = 9,
    kCmdChangePin = 10,
    kCmdUnblockPin = 11,
    kCmdQueryUnblock = 12,
    kCmdSign = 15,
    kCmdDecipher = 16,
    kCmdReadResult = 17,
    kCmdGetData = 18,
    kCmdPerformRsa = 19,
};

// The remaining tries a card last reported: reference 1 uses the first
// slot, every other reference the second.
struct PinCounters {
    std::array<int, 2> pin{};
    std::array<int, 2> unblock{};
    static std::size_t slot(std::uint32_t pin_ref) noexcept { return pin_ref == kPinAuth ? 0 : 1; }
};

// Where the checkers of the families differ.
struct StatusRules {
    const char* family;       // in the traces: "Aventra", "Setcos"
    const char* short_answer; // the text for an answer under two bytes (a %d for its length)
    bool query_ok_is_three;   // 90 00 to QUERY PIN means three tries
    bool length_rule;         // 67 00 to QUERY UNBLOCK: the card does not tell (503); other 67 xx "Wrong length"
    std::uint32_t refusal = 5500; // the code of the card's plain refusals (69 82, 68 xx, 98 xx, ...)
    bool p1p2_refused = false;    // 6A 86 is such a refusal, not an unknown answer
};

// Maps an answer's status words to the card area of the error table (102
// for a missing file or record), updating the try counters of the
// reference as the command's number says.
[[nodiscard]] std::uint32_t check_status(const StatusRules& rules, const Buffer& r, int cmd, std::uint32_t pin_ref,
                                         PinCounters& tries);

// READ BINARY of `length` bytes of the current file from `offset` in chunks
// of at most 240 bytes (00 B0, command 6), and UPDATE BINARY of `data` in
// chunks likewise (00 D6, command 7); each answer goes through the checker.
// A read that the card answers with success and no data fails with 5500
// (asking again would get the same answer for ever); a read that fails
// part-way leaves what was read in `out`. Empty data to write gives 504.
[[nodiscard]] std::uint32_t read_binary(ICardReaderDevice* reader, const StatusRules& rules, PinCounters& tries,
                                        std::uint32_t offset, std::uint32_t length, Buffer& out);
[[nodiscard]] std::uint32_t write_binary(ICardReaderDevice* reader, const StatusRules& rules, PinCounters& tries,
                                         std::uint32_t offset, const Buffer& data);

// The same reads and writes for a family with a checker of its own (the
// answer and the command number in, the result out), its own chunk size and,
// for writes, the instruction (D6, or E2 for record files).
using StatusChecker = std::function<std::uint32_t(const Buffer& r, int cmd)>;
[[nodiscard]] std::uint32_t read_chunks(ICardReaderDevice* reader, const StatusChecker& check, std::size_t chunk,
                                        const char* label, std::uint32_t offset, std::uint32_t length, Buffer& out);
[[nodiscard]] std::uint32_t write_chunks(ICardReaderDevice* reader, const StatusChecker& check, std::size_t chunk,
                                         std::uint8_t ins, std::uint32_t kind, const char* label,
                                         const char* empty_text, std::uint32_t offset, const Buffer& data);

// The value of the first BER-TLV element with `tag` (its tag bytes read as
// one number: 81, 7F49, ...) in a list of elements: tags of one byte, or of
// up to four when the low five bits of the first are set; lengths short or
// 81 to 84. A byte 00 or FF where a tag belongs, an element that runs past
// the end or a longer length form end the search: nothing found.
std::optional<std::span<const std::uint8_t>> find_ber_tlv(std::span<const std::uint8_t> data, std::uint32_t tag);

// An error code with no text of its own.
[[nodiscard]] std::uint32_t bare_error(std::uint32_t code);

// The status bytes of an answer of at least two bytes, and its data.
inline std::uint8_t sw1(const Buffer& r) noexcept { return r.data[r.size - 2]; }
inline std::uint8_t sw2(const Buffer& r) noexcept { return r.data[r.size - 1]; }
inline std::span<const std::uint8_t> answer_data(const Buffer& r) noexcept {
    return r.size < 2 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(r.data, r.size - 2);
}

// Appends a PIN or unblocking code padded with 00 bytes to `width`. An empty
// value, or one longer than the field (which would verify with anything
// appended to the right PIN if it were cut), gives 502 with `refusal`
// ("Bad param pin", ...) and appends nothing.
[[nodiscard]] std::uint32_t append_pin_field(SecureBuffer& apdu, const Buffer& value, std::size_t width,
                                             const char* refusal);

// DER RSAPublicKey (SEQUENCE of two positive INTEGERs) from the big-endian
// magnitudes of modulus and exponent; leading zero bytes are dropped and a
// 00 is put in front of a magnitude whose top bit is set.
[[nodiscard]] std::uint32_t rsa_public_key_der(std::span<const std::uint8_t> modulus,
                                               std::span<const std::uint8_t> exponent, Buffer& out);

// The size in bits of the modulus of a DER RSAPublicKey; 0 when `der` is no
// such key.
std::uint32_t rsa_modulus_bits(std::span<const std::uint8_t> der) noexcept;

// `data` with its leading 00 bytes dropped, keeping at least one byte.
[[nodiscard]] std::uint32_t assign_without_leading_zeros(std::span<const std::uint8_t> data, Buffer& out);

// The blocked error of a PIN reference: 5519 "Auth PIN blocked" for 1,
// 5520 "Sign PIN blocked" for 2, 5521 "IK blocked" for any other.
[[nodiscard]] std::uint32_t blocked_pin(std::uint32_t pin_ref);

// The upper-case hex of bytes.
std::string hex_text(std::span<const std::uint8_t> bytes);

// 503 "The function <name> is not supported by <family> carddriver!\n".
[[nodiscard]] std::uint32_t not_supported(const char* name, const char* family);

// A library string copy of `text` into *out (511 when memory runs out).
[[nodiscard]] std::uint32_t out_string(const char* text, char** out);

// The upper-case hex of bytes as a library string into *out.
[[nodiscard]] std::uint32_t out_hex(std::span<const std::uint8_t> bytes, char** out);

} // namespace vesk::drv
