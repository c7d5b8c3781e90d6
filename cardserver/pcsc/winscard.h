#pragma once
// The PC/SC calls the reader driver and its devices make, behind one small
// interface: pcsc_lite_winscard() is the machine's resource manager through
// pcsc-lite; tests put a fake in its place (testing/cardsim/fake_winscard.h).
// Results are pcsc-lite's codes (SCARD_*), 0 for success. The clock is part
// of the interface so that waits and timers follow the fake's time in tests.
#include <reader.h>
#include <winscard.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk::pcsc {

using ScContext = std::uintptr_t; // 0: none
using ScHandle = std::uintptr_t;  // 0: not connected

// The notification pseudo-reader; pcsc-lite compares it byte for byte.
inline constexpr const char* kPnpNotification = "\\\\?PnP?\\Notification";
// The longest answer to reset.
inline constexpr std::size_t kMaxAtr = 33;

struct ScReaderState {
    std::string reader;
    std::uint32_t current_state = 0;
    std::uint32_t event_state = 0;
};

class Winscard {
public:
    // System scope.
    virtual std::uint32_t establish_context(ScContext& context) = 0;
    virtual std::uint32_t release_context(ScContext context) = 0;
    // All groups, as pcsc-lite gives them: names each ended by a zero, and a
    // final zero.
    virtual std::uint32_t list_readers(ScContext context, std::string& multi) = 0;
    virtual std::uint32_t connect(ScContext context, const char* reader, std::uint32_t share, std::uint32_t protocols,
                                  ScHandle& card, std::uint32_t& active_protocol) = 0;
    virtual std::uint32_t reconnect(ScHandle card, std::uint32_t share, std::uint32_t protocols,
                                    std::uint32_t initialization, std::uint32_t& active_protocol) = 0;
    virtual std::uint32_t disconnect(ScHandle card, std::uint32_t disposition) = 0;
    virtual std::uint32_t begin_transaction(ScHandle card) = 0;
    virtual std::uint32_t end_transaction(ScHandle card, std::uint32_t disposition) = 0;
    // State as pcsc-lite's SCARD_ABSENT / SCARD_PRESENT / ... bits.
    virtual std::uint32_t status(ScHandle card, std::uint32_t& state, std::uint32_t& protocol,
                                 std::vector<std::uint8_t>& atr) = 0;
    virtual std::uint32_t get_attrib(ScHandle card, std::uint32_t attribute, std::vector<std::uint8_t>& value) = 0;
    // `received` is the buffer's size on entry and the answer's on return.
    virtual std::uint32_t transmit(ScHandle card, std::uint32_t protocol, const std::uint8_t* send, std::size_t length,
                                   std::uint8_t* receive, std::size_t& received) = 0;
    virtual std::uint32_t get_status_change(ScContext context, std::uint32_t timeout_ms, ScReaderState* states,
                                            std::size_t count) = 0;
    // Milliseconds of a monotonic clock, and a sleep on the same clock.
    virtual std::uint64_t now_ms() = 0;
    virtual void sleep_ms(std::uint32_t ms) = 0;

protected:
    ~Winscard() = default;
};

// The resource manager of the machine, through pcsc-lite.
std::shared_ptr<Winscard> pcsc_lite_winscard();

} // namespace vesk::pcsc
