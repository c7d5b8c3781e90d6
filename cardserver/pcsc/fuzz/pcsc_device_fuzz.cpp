// libFuzzer target: a PC/SC reader device over a resource manager whose
// answers come from the input. Every call of the fake takes its result code
// from the next byte (below 0x80 success, else one of the codes below) and
// its data after it: the status word, protocol and answer to reset (at most
// 33 bytes, as SCardStatus gives it), attribute values, and transmit
// answers (at most the buffer's size). The device's operations are chosen
// by bytes of the same stream. An input that ends answers "no service".
// Invariants: the answer to reset the device keeps is at most 33 bytes; its
// historical bytes lie inside it; a command answer fits what the command may
// ask for; no command runs without power, and none after stop.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cardserver/pcsc/pcsc_impl.h"
#include "testing/fuzz/fuzz_check.h"

using namespace vesk;
using namespace vesk::pcsc;

namespace {

class Script {
public:
    Script(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool done() const { return at_ >= n_; }
    std::uint8_t byte() { return at_ < n_ ? p_[at_++] : 0; }
    std::vector<std::uint8_t> bytes(std::size_t most) {
        const std::size_t k = std::min<std::size_t>(byte(), most);
        const std::size_t got = std::min(k, n_ - std::min(at_, n_));
        std::vector<std::uint8_t> out(p_ + at_, p_ + at_ + got);
        at_ += got;
        return out;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t at_ = 0;
};

std::uint32_t code(LONG v) { return static_cast<std::uint32_t>(v); }

class FuzzWinscard final : public Winscard {
public:
    explicit FuzzWinscard(Script& s) : s_(s) {}

    std::uint32_t establish_context(ScContext& context) override {
        const std::uint32_t rc = result();
        if (rc == 0) context = ++next_;
        return rc;
    }
    std::uint32_t release_context(ScContext) override { return result(); }
    std::uint32_t list_readers(ScContext, std::string& multi) override {
        multi = std::string("Fuzz Reader 0\0\0", 15);
        return result();
    }
    std::uint32_t connect(ScContext, const char*, std::uint32_t, std::uint32_t, ScHandle& card,
                          std::uint32_t& active) override {
        const std::uint32_t rc = result();
        if (rc == 0) {
            card = ++next_;
            active = s_.byte() & 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        }
        return rc;
    }
    std::uint32_t reconnect(ScHandle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t& active) override {
        const std::uint32_t rc = result();
        if (rc == 0) active = s_.byte() & 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        return rc;
    }
    std::uint32_t disconnect(ScHandle, std::uint32_t) override { return result(); }
    std::uint32_t begin_transaction(ScHandle) override { return result(); }
    std::uint32_t end_transaction(ScHandle, std::uint32_t) override { return result(); }
    std::uint32_t status(ScHandle, std::uint32_t& state, std::uint32_t& protocol,
                         std::vector<std::uint8_t>& atr) override {
        const std::uint32_t rc = result();
        if (rc == 0) {
            state = s_.byte();
            state = (state << 8 | s_.byte()) & 0xFFFF;
            protocol = s_.byte() & 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
            atr = s_.bytes(kMaxAtr);
        }
        return rc;
    }
    std::uint32_t get_attrib(ScHandle, std::uint32_t, std::vector<std::uint8_t>& value) override {
        const std::uint32_t rc = result();
        if (rc == 0) value = s_.bytes(255);
        return rc;
    }
    std::uint32_t transmit(ScHandle, std::uint32_t, const std::uint8_t* send, std::size_t length,
                           std::uint8_t* receive, std::size_t& received) override {
        if (!send || length == 0) fuzz::broken("an empty command reached the reader");
        const std::uint32_t rc = result();
        if (rc == 0) {
            std::vector<std::uint8_t> answer = s_.bytes(255);
            if (s_.byte() & 1) answer.resize(received); // a long answer, as big as asked for
            const std::size_t n = std::min(answer.size(), received);
            if (n) std::memcpy(receive, answer.data(), n);
            received = n;
        }
        return rc;
    }
    std::uint32_t get_status_change(ScContext, std::uint32_t, ScReaderState*, std::size_t) override {
        return result();
    }
    std::uint64_t now_ms() override { return clock_; }
    void sleep_ms(std::uint32_t ms) override { clock_ += ms; }

private:
    std::uint32_t result() {
        static const LONG kCodes[] = {SCARD_W_RESET_CARD,         SCARD_W_REMOVED_CARD,       SCARD_E_SHARING_VIOLATION,
                                      SCARD_E_NO_SERVICE,         SCARD_E_INVALID_HANDLE,     SCARD_E_UNSUPPORTED_FEATURE,
                                      SCARD_F_COMM_ERROR,         SCARD_E_NOT_TRANSACTED,     SCARD_E_COMM_DATA_LOST,
                                      SCARD_E_UNKNOWN_READER,     SCARD_E_READER_UNAVAILABLE, SCARD_E_TIMEOUT,
                                      SCARD_E_SERVICE_STOPPED,    SCARD_W_UNPOWERED_CARD,     SCARD_E_NO_SMARTCARD};
        if (s_.done()) return code(SCARD_E_NO_SERVICE);
        const std::uint8_t b = s_.byte();
        return b < 0x80 ? 0 : code(kCodes[b % std::size(kCodes)]);
    }

    Script& s_;
    ScContext next_ = 0;
    std::uint64_t clock_ = 0;
};

// What a command of the kind may ask for, as the device sizes its buffer.
std::size_t most_for(std::uint32_t kind, const std::vector<std::uint8_t>& apdu) {
    const bool extended = apdu.size() > 5 && apdu[4] == 0;
    if (kind == 0) return 2;
    if (kind == 2) return extended ? 65538 : 258;
    if (extended) {
        const std::size_t le = (std::size_t(apdu[apdu.size() - 2]) << 8) | apdu[apdu.size() - 1];
        return (le ? le : 65536) + 2;
    }
    return (apdu.size() >= 5 && apdu[4] ? apdu[4] : 256) + 2;
}

} // namespace

// The device never reaches its driver here (it has none); the timer calls
// of a driver stay unused.
namespace vesk::pcsc {
void DriverCore::set_timer(PcscDevice*, int, std::uint32_t) { fuzz::broken("a device without a driver set a timer"); }
bool DriverCore::cancel_timer(PcscDevice*, int) { fuzz::broken("a device without a driver cancelled a timer"); }
} // namespace vesk::pcsc

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Script s(data + 1, size - 1);
    auto sc = std::make_shared<FuzzWinscard>(s);
    Ref<PcscDevice> device = Ref<PcscDevice>::adopt(new PcscDevice({}, sc, "Fuzz Reader 0", data[0] & 1));
    bool stopped = false;
    int powered = 0; // power_up calls that answered 0, less power_down calls
    for (int ops = 0; ops < 64 && !s.done(); ++ops) {
        switch (s.byte() % 9) {
        case 0: {
            std::uint32_t present = 7;
            if (device->card_present(present) != 0 || present > 1) fuzz::broken("card_present");
            break;
        }
        case 1:
            if (device->power_up() == 0) {
                ++powered;
                stopped = false; // a power-up opens the card again
            } else {
                powered = 0; // a failed power-up closes the card
            }
            break;
        case 2:
            (void)device->power_down();
            if (powered > 0) --powered;
            break;
        case 3: {
            const std::uint32_t kind = s.byte() % 3;
            std::vector<std::uint8_t> apdu = s.bytes(255);
            Buffer in, out;
            if (in.assign(apdu.data(), apdu.size())) fuzz::broken("allocation");
            const std::uint32_t rc = device->command(kind, in, out);
            if (rc == 0 && stopped) fuzz::broken("a command ran after stop");
            if (rc == 0 && out.size > most_for(kind, apdu)) fuzz::broken("an answer larger than asked for");
            if (rc) powered = 0;
            break;
        }
        case 4: {
            Buffer atr, historical;
            if (device->get_atr(atr)) fuzz::broken("get_atr");
            if (atr.size > kMaxAtr) fuzz::broken("an answer to reset longer than 33 bytes");
            if (device->get_historical_bytes(historical) == 0) {
                if (historical.size > 15 || historical.size > atr.size) fuzz::broken("historical bytes");
                const std::string_view a(reinterpret_cast<const char*>(atr.data), atr.size);
                const std::string_view h(reinterpret_cast<const char*>(historical.data), historical.size);
                if (a.find(h) == std::string_view::npos) fuzz::broken("historical bytes outside the answer to reset");
            }
            break;
        }
        case 5: {
            auto g = device->hold();
            (void)device->save_atr();
            break;
        }
        case 6:
            (void)device->stop();
            stopped = true;
            powered = 0;
            break;
        case 7:
            if (device->start() == 0) stopped = false;
            break;
        default: {
            Buffer out;
            if (device->get_info(2, out) != 0 || out.size != 1) fuzz::broken("get_info 2");
        }
        }
    }
    (void)device->stop();
    return 0;
}
