#pragma once
// What the worker-card files share and nobody else sees: the console lines,
// the session's resource manager, one checked transmission, and the guards
// that give the context, the connection and the transaction back.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "agent/clearcrd/clearcrd.h"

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

} // namespace vesk::clearcrd
