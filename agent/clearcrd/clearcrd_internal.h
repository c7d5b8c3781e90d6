#pragma once
// What the worker-card files share and nobody else sees: the console lines,
// the session's resource manager, one checked transmission, and the guards
// that give the context, the connection and the transaction back.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "agent/clearcrd/clearcrd.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::clearcrd {

// One console line (or part of one) on the standard output.
void console(const char* format, ...) __attribute__((format(printf, 1, 2)));

pcsc::Winscard& winscard();

// Sends a command on the session's card with the active protocol's header
// (or T=0's); `received` is the answer buffer's size on entry and the
// answer's on return. A failed transmission, or an answer without its two
// status bytes, is printed and traced under the operation's name and gives
// kTransmitFailed.
[[nodiscard]] std::uint32_t transmit(const char* operation, const std::uint8_t* command, std::size_t length,
                                     std::uint8_t* answer, std::size_t& received, bool t0_header = false);
inline std::uint16_t status_word(const std::uint8_t* answer, std::size_t received) {
    return static_cast<std::uint16_t>(answer[received - 2] << 8 | answer[received - 1]);
}

// The established context of one format or key generation.
class ContextGuard {
public:
    ContextGuard() = default;
    ~ContextGuard();
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
    [[nodiscard]] std::uint32_t establish();
};

// The connection of one attempt on a reader: disconnected (with a reset, so
// that the verified PIN does not outlive it) when it goes.
class ConnectionGuard {
public:
    ConnectionGuard() = default;
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
};

// A transaction on the connected card, ended when it goes.
class TransactionGuard {
public:
    TransactionGuard() = default;
    ~TransactionGuard();
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    [[nodiscard]] std::uint32_t begin();

private:
    bool begun_ = false;
};

// The "WorkerCardWait" of the machine, in milliseconds.
std::uint64_t card_wait_ms();

// A result that is the card's refusal (its status word).
inline bool is_status_word(std::uint32_t rc) {
    return (rc >= 0x6000 && rc <= 0x6FFF) || (rc >= 0x9000 && rc <= 0x9FFF);
}

// The PIN as the VERIFY carries it: 8 bytes, padded; E_INVALID_PARAMETER
// for a longer one.
[[nodiscard]] std::uint32_t verify_bytes(std::string_view pin, SecureBuffer& out);

// Connects to the card of the wanted reader for one attempt and begins its
// transaction (the guards of the caller give both back): 0, or
// E_CARD_NO_CARD with the reason.
[[nodiscard]] std::uint32_t connect_for_attempt(const char* reader, TransactionGuard& transaction);

// The walk that format_card and generate_keys share: the PIN checked, the
// core library and a context for the call, the reader list, `attempt` on
// each entry with the wanted name. 0 when an attempt succeeded; the first
// failure that is not an unreachable card; E_READER_NOT_FOUND when no
// reader has the name; E_CARD_NO_CARD when none of its cards was reached.
using Attempt = std::uint32_t (*)(const SecureBuffer& pin, const char* reader);
[[nodiscard]] std::uint32_t on_wanted_reader(const char* operation, std::string_view pin, const char* reader,
                                             Attempt attempt);

} // namespace vesk::clearcrd
