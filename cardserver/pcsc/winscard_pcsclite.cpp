// The real resource manager: every call goes straight to pcsc-lite.
#include <time.h>

#include <chrono>
#include <thread>

#include "cardserver/pcsc/winscard.h"

namespace vesk::pcsc {
namespace {

// Adapts the Winscard interface to pcsc-lite by converting handles, lengths and results between
// the two sets of types. The adapter has no fields: a context from establish_context goes into
// list_readers, connect and get_status_change, and the handle from connect goes into the card
// calls, so the caller owns both and must release them. The cast in code() keeps the low 32 bits,
// so SCARD_E_TIMEOUT is 0x8010000A whatever the width or sign of LONG.
std::uint32_t code(LONG rc) { return static_cast<std::uint32_t>(rc); }

class PcscLite final : public Winscard {
public:
    std::uint32_t establish_context(ScContext& context) override {
        SCARDCONTEXT c = 0;
        LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c);
        context = rc == SCARD_S_SUCCESS ? static_cast<ScContext>(c) : 0;
        return code(rc);
    }
    std::uint32_t release_context(ScContext context) override {
        return code(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
    }
    // Asks twice: the null buffer gets the size, the second call the names. The reader set can
    // change in between, so multi is meaningful only on success; if the first call fails it is
    // left untouched.
    std::uint32_t list_readers(ScContext context, std::string& multi) override {
        DWORD n = 0;
        LONG rc = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &n);
        if (rc != SCARD_S_SUCCESS) return code(rc);
        multi.assign(n, '\0');
        rc = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, multi.data(), &n);
        if (rc == SCARD_S_SUCCESS) multi.resize(n);
        return code(rc);
    }
    std::uint32_t connect(ScContext context, const char* reader, std::uint32_t share, std::uint32_t protocols,
                          ScHandle& card, std::uint32_t& active_protocol) override {
        SCARDHANDLE h = 0;
        DWORD p = 0;
        LONG rc = SCardConnect(static_cast<SCARDCONTEXT>(context), reader, share, protocols, &h, &p);
        // A failed connect stores 0, the interface's value for not connected, so a stale handle
        // never survives in card.
        card = rc == SCARD_S_SUCCESS ? static_cast<ScHandle>(h) : 0;
        active_protocol = static_cast<std::uint32_t>(p);
        return code(rc);
    }
    std::uint32_t reconnect(ScHandle card, std::uint32_t share, std::uint32_t protocols, std::uint32_t init,
                            std::uint32_t& active_protocol) override {
        DWORD p = 0;
        LONG rc = SCardReconnect(static_cast<SCARDHANDLE>(card), share, protocols, init, &p);
        // Written even on failure, so check the result before using the protocol.
        active_protocol = static_cast<std::uint32_t>(p);
        return code(rc);
    }
    std::uint32_t disconnect(ScHandle card, std::uint32_t disposition) override {
        return code(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
    }
    std::uint32_t begin_transaction(ScHandle card) override {
        return code(SCardBeginTransaction(static_cast<SCARDHANDLE>(card)));
    }
    std::uint32_t end_transaction(ScHandle card, std::uint32_t disposition) override {
        return code(SCardEndTransaction(static_cast<SCARDHANDLE>(card), disposition));
    }
    std::uint32_t status(ScHandle card, std::uint32_t& state, std::uint32_t& protocol,
                         std::vector<std::uint8_t>& atr) override {
        // SCardStatus also reports the reader name; it is received here and dropped.
        char name[200];
        DWORD name_len = sizeof name, st = 0, proto = 0;
        BYTE buf[kMaxAtr];
        DWORD atr_len = sizeof buf;
        LONG rc = SCardStatus(static_cast<SCARDHANDLE>(card), name, &name_len, &st, &proto, buf, &atr_len);
        // On failure the three outputs keep the caller's values.
        if (rc != SCARD_S_SUCCESS) return code(rc);
        state = static_cast<std::uint32_t>(st);
        protocol = static_cast<std::uint32_t>(proto);
        atr.assign(buf, buf + std::min<DWORD>(atr_len, sizeof buf));
        return 0;
    }
    std::uint32_t get_attrib(ScHandle card, std::uint32_t attribute, std::vector<std::uint8_t>& value) override {
        BYTE buf[264];
        DWORD n = sizeof buf;
        LONG rc = SCardGetAttrib(static_cast<SCARDHANDLE>(card), attribute, buf, &n);
        if (rc == SCARD_S_SUCCESS) {
            // The copy is clamped to the buffer, so a larger reported length cannot read past its
            // 264 bytes.
            value.assign(buf, buf + std::min<DWORD>(n, sizeof buf));
        } else if (attribute == SCARD_ATTR_ATR_STRING) {
            // Not every IFD handler (vpcd's among them) answers the ATR
            // attribute; the resource manager keeps the ATR all the same.
            std::uint32_t state = 0, protocol = 0;
            // The result of status() replaces the first error, so an ATR request fails only when
            // both ways fail.
            return status(card, state, protocol, value);
        }
        return code(rc);
    }
    std::uint32_t transmit(ScHandle card, std::uint32_t protocol, const std::uint8_t* send, std::size_t length,
                           std::uint8_t* receive, std::size_t& received) override {
        // The protocol should be the one that connect or reconnect reported as active.
        SCARD_IO_REQUEST pci{static_cast<unsigned long>(protocol), sizeof(SCARD_IO_REQUEST)};
        DWORD n = static_cast<DWORD>(received);
        LONG rc = SCardTransmit(static_cast<SCARDHANDLE>(card), &pci, send, static_cast<DWORD>(length), nullptr,
                                receive, &n);
        // On failure the length is 0, even when the buffer was too small, so the size needed is
        // not passed on.
        received = rc == SCARD_S_SUCCESS ? n : 0;
        return code(rc);
    }
    std::uint32_t get_status_change(ScContext context, std::uint32_t timeout_ms, ScReaderState* states,
                                    std::size_t count) override {
        std::vector<SCARD_READERSTATE> table(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Borrows the string's memory, so the states must not be changed until the wait
            // returns.
            table[i].szReader = states[i].reader.c_str();
            table[i].dwCurrentState = states[i].current_state;
        }
        LONG rc = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeout_ms, table.data(),
                                       static_cast<DWORD>(count));
        // Copied whatever the result, while current_state stays as it was; the caller must carry
        // the new state over before the next wait.
        for (std::size_t i = 0; i < count; ++i) states[i].event_state = static_cast<std::uint32_t>(table[i].dwEventState);
        return code(rc);
    }
    std::uint64_t now_ms() override {
        // Only differences between readings mean anything, as the steady clock has no fixed epoch;
        // fractions of a millisecond are cut off.
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    void sleep_ms(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

} // namespace

std::shared_ptr<Winscard> pcsc_lite_winscard() {
    // Built once, on first use, even with several threads calling. make_shared remembers the
    // concrete type, which is needed because the Winscard destructor is protected and not virtual.
    static const std::shared_ptr<Winscard> one = std::make_shared<PcscLite>();
    return one;
}

} // namespace vesk::pcsc
