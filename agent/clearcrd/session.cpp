// The process-wide worker-card session: the resource manager, the
// connection with its wait for a card, the card type from the ATR, and the
// texts of PC/SC codes.
#include <cstdio>
#include <mutex>

#include "agent/clearcrd/clearcrd_internal.h"
#include "cardserver/pcsc/apdu_trace.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::clearcrd {
namespace {

// Keeps the one card session of the process and the PC/SC calls made on it. A run establishes the
// context, connects and identifies the card, begins a transaction and then transmits; the guards
// undo these steps from the handles in the shared Session, so they must be destroyed in the
// reverse order. Calls go through a replaceable winscard object, with pcsc-lite as the fallback.
// connect_card and transmit print a failure and return this module's codes, while establish and
// begin pass the raw PC/SC code on.
struct AtrRow {
    CardType type;
    // Number of leading ATR bytes that must match. Entries of `bytes` beyond it are zero fill and
    // are not compared, so the 16-byte rows leave two unused.
    std::uint8_t length;
    std::uint8_t bytes[18];
};
// Tried in this order; only the listed bytes are compared.
constexpr AtrRow kAtrRows[] = {
    {IP8, 16, {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0xA3, 0x11, 0x40, 0xA9, 0x83, 0x00}},
    {IP9, 16, {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0xA3, 0x11, 0x00, 0xC8, 0x83, 0x00}},
    {IP9B, 16, {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0xA3, 0x02, 0x01, 0xF3, 0x83, 0x00}},
    {IP10, 18, {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x03, 0x00, 0xEF, 0x12, 0x02, 0xF0, 0x82}},
};
// The ATR as far as the session reads it.
constexpr std::size_t kAtrBuffer = 36;
// Also how late a stop or the end of the wait can be noticed, since both are looked at once per
// poll.
constexpr std::uint32_t kInsertPollMs = 500;

// Our wording of pcsc-lite's codes, from 0x80100002 and from 0x80100065 on.
constexpr const char* kErrorTexts[] = {
    "The action was cancelled by a cancel request",
    "The supplied handle is not valid",
    "A parameter could not be interpreted",
    "The registry start-up information is not valid",
    "There is not enough memory to complete the command",
    "An internal consistency timer ran out",
    "The buffer for the returned data is too small",
    "The named reader is not known",
    "The time-out ran out before the action completed",
    "Other connections keep the card from being opened",
    "The operation needs a card and there is none in the reader",
    "The named card is not known",
    "The card cannot be disposed of in the way asked",
    "The card offers none of the protocols asked for",
    "The reader or the card is not ready to take commands",
    "A value could not be interpreted",
    "The action was cancelled by the system",
    "An internal communication error was detected",
    "An internal error of unknown cause was detected",
    "The answer to reset is not valid",
    "The operation needs a transaction that does not exist",
    "The reader cannot be used now",
    "The operation was ended so that the service can stop",
    "The protocol control block is too small",
    "The reader driver does not meet the requirements",
    "The reader driver gave a reader name that is not unique",
    "The card does not meet the requirements",
    "The smart card service is not running",
    "The smart card service has stopped",
    "The card gave an unexpected error",
    "The card has no primary provider",
    "The order of object creation is not supported",
    "The card does not support the requested feature",
    "The directory does not exist on the card",
    "The file does not exist on the card",
    "The path does not name a directory",
    "The path does not name a file",
    "Access to the file is denied",
    "The card has no room for more data",
    "The card's file pointer could not be set",
    "The PIN is not valid",
    "A layered component gave an unknown error code",
    "The certificate does not exist",
    "The certificate cannot be obtained",
    "No smart card reader can be found",
    "A communication error with the card was detected.  Try the operation again",
    "The key container does not exist on the card",
};
constexpr const char* kWarningTexts[] = {
    "The card's answer to reset does not suit the reader",
    "The card does not answer a reset",
    "The card has no power, so no more communication is possible",
    "The card was reset, so shared state is no longer valid",
    "The card was removed, so no more communication is possible",
    "Access was refused for a security violation",
    "The PIN was wrong, so access is refused",
    "All PIN attempts are used up, so the card is blocked",
    "The end of the card file was reached",
    "The action was cancelled by the user",
    "No PIN was presented to the card",
};
// The texts are found by code minus base, so a missing or extra row would shift all that follow
// it. The ranges hold 47 and 11 codes; the assertions check the count, not the order.
static_assert(std::size(kErrorTexts) == 0x80100030u - 0x80100002u + 1);
static_assert(std::size(kWarningTexts) == 0x8010006Fu - 0x80100065u + 1);

// Brings the signed PC/SC constants to the unsigned 32-bit form of the return codes they are
// compared with.
std::uint32_t u(LONG code) { return static_cast<std::uint32_t>(code); }

std::mutex g_winscard_lock; // guards the session's winscard pointer while it is set

} // namespace

Session& session() {
    static Session s;
    return s;
}

// Swap only between runs: references handed out by winscard() do not keep the old object alive,
// and open handles belong to the object that made them. After a null pointer the next winscard()
// call picks pcsc-lite again.
void use_winscard(std::shared_ptr<pcsc::Winscard> w) {
    std::lock_guard g(g_winscard_lock);
    session().winscard = std::move(w);
}

pcsc::Winscard& winscard() {
    std::lock_guard g(g_winscard_lock);
    Session& s = session();
    if (!s.winscard) s.winscard = pcsc::pcsc_lite_winscard();
    return *s.winscard;
}

// Seen by connect_card after a connect that found the card removed, so a card already present is
// still connected. The flag stays set until clear_stop; a later wait would otherwise end at its
// first poll.
void request_stop() { session().stop = true; }
void clear_stop() { session().stop = false; }

// Gives a text for any code, never null. For example 0x8010000C is entry 10 of the error texts (no
// card in the reader) and 0x80100069 entry 4 of the warnings (card removed); codes between the two
// ranges get the last text.
const char* scard_error_text(std::uint32_t code) {
    if (code == 0x80100001u) return "SCARD_F_INTERNAL_ERROR";
    if (code >= 0x80100002u && code <= 0x80100030u) return kErrorTexts[code - 0x80100002u];
    if (code >= 0x80100065u && code <= 0x8010006Fu) return kWarningTexts[code - 0x80100065u];
    return "Unknown PC/SC error";
}

// The APDU trace's hex form without masking is exactly this.
std::string hex_text(const std::uint8_t* bytes, std::size_t length) { return pcsc::TraceResultText(bytes, length, false); }

// Flushed each time because the prompt ends in a carriage return, which does not make a
// line-buffered stdout write it out.
void console(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

// On 0 the answer has at least its two status bytes, which the caller still has to judge. On
// failure `received` is zeroed so that no stale answer is read. With `t0_header` the T0 protocol
// is named whatever the connection agreed on.
std::uint32_t transmit(const char* operation, const std::uint8_t* command, std::size_t length, std::uint8_t* answer,
                       std::size_t& received, bool t0_header) {
    Session& s = session();
    const std::uint32_t protocol = t0_header ? std::uint32_t(SCARD_PROTOCOL_T0) : s.protocol;
    std::uint32_t rc = winscard().transmit(s.card, protocol, command, length, answer, received);
    // No status word: nothing of the answer can be judged.
    if (!rc && received < 2) rc = u(SCARD_E_COMM_DATA_LOST);
    if (!rc) return 0;
    console("SCardTransmit failed due to %x (%s)\n", rc, scard_error_text(rc));
    VESK_TRACE(TRC_ERROR, "clearcrd::%s -> SCardTransmit failed due to %x (%s)\n", operation, rc, scard_error_text(rc));
    received = 0;
    return kTransmitFailed;
}

// Works on the session's context, not on one of its own, and zeroes it so that a second guard does
// not release it again. Declare it before the ConnectionGuard, so that the card is disconnected
// first.
ContextGuard::~ContextGuard() {
    Session& s = session();
    if (s.context) (void)winscard().release_context(s.context);
    s.context = 0;
}

std::uint32_t ContextGuard::establish() { return winscard().establish_context(session().context); }

// Resetting the card drops its verified PIN state. This also covers a connect_card that failed
// after connecting, since the handle then stays in the session.
ConnectionGuard::~ConnectionGuard() {
    Session& s = session();
    if (s.card) (void)winscard().disconnect(s.card, SCARD_RESET_CARD);
    s.card = 0;
}

// Needs the card handle, which ~ConnectionGuard zeroes, so this guard must go first. The card is
// left as it is here; the reset comes with the disconnect.
TransactionGuard::~TransactionGuard() {
    if (begun_ && session().card) (void)winscard().end_transaction(session().card, SCARD_LEAVE_CARD);
}

std::uint32_t TransactionGuard::begin() {
    const std::uint32_t rc = winscard().begin_transaction(session().card);
    begun_ = rc == 0;
    return rc;
}

// The default holds when the key or a DWORD value cannot be read. The product is widened to 64
// bits first, as 4294968 seconds would already overflow 32 bits. A value of 0 means one attempt
// and no waiting.
std::uint64_t card_wait_ms() {
    std::uint32_t seconds = kDefaultCardWaitSeconds;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, 0) == vyx::CfgOk) {
        vyx::CfgKeyPtr key(raw);
        std::uint32_t value = 0, size = sizeof value;
        if (vyx::CfgGetValue(raw, "WorkerCardWait", vyx::CfgTypeDword, 0, &value, &size) == vyx::CfgOk)
            seconds = value;
    }
    return std::uint64_t{seconds} * 1000;
}

// Needs an established context. `type` and the session's card type are written only on a match;
// after a failed ATR read or an unknown card the handle is left for the ConnectionGuard to close.
std::uint32_t connect_card(const char* reader, CardType& type) {
    Session& s = session();
    pcsc::Winscard& w = winscard();
    const std::uint64_t limit = card_wait_ms();
    const std::uint64_t start = w.now_ms();
    std::uint32_t rc = 0;
    // A removed card is waited for, as long as the machine allows and the
    // administration session does not stop.
    for (;;) {
        rc = w.connect(s.context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, s.card, s.protocol);
        // Only a removed card is waited for; success and every other error leave the loop at once.
        if (rc != u(SCARD_W_REMOVED_CARD)) break;
        if (s.stop) {
            console("\n");
            VESK_TRACE(TRC_ERROR, "clearcrd::connect_card -> stopped while waiting for a card\n");
            return kStopped;
        }
        // Checked after the attempt, so at least one is made. With a limit of 5000 ms, and calls
        // that take no time, ten sleeps pass and the eleventh attempt gives up.
        if (w.now_ms() - start >= limit) {
            console("\n");
            VESK_TRACE(TRC_ERROR, "clearcrd::connect_card -> no card within %llu ms\n",
                       static_cast<unsigned long long>(limit));
            return kNoCardInTime;
        }
        console("Please insert card!\r");
        w.sleep_ms(kInsertPollMs);
    }
    if (rc) {
        s.card = 0;
        console("SCardConnect failed due to %x (%s)\n", rc, scard_error_text(rc));
        return kConnectFailed;
    }
    // Blanks out the 19-character prompt, which has no line end of its own; printed even when
    // nobody was waited for.
    console("%31s\r", "");
    std::vector<std::uint8_t> atr;
    rc = w.get_attrib(s.card, SCARD_ATTR_ATR_STRING, atr);
    // In shared mode another connection may reset the card, and the handle is then refused until
    // it is reconnected. The protocol can change with that, so it is stored anew. One retry only:
    // a second reset ends as kNoAtr.
    if (rc == u(SCARD_W_RESET_CARD)) {
        if (w.reconnect(s.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                        s.protocol)) {
            console("SCardReconnect failed!\n");
            return kReconnectFailed;
        }
        rc = w.get_attrib(s.card, SCARD_ATTR_ATR_STRING, atr);
    }
    if (rc) {
        console("SCardGetAttrib failed!\n");
        return kNoAtr;
    }
    // Cannot change the match, as the longest row has 18 bytes.
    if (atr.size() > kAtrBuffer) atr.resize(kAtrBuffer);
    for (const AtrRow& row : kAtrRows) {
        // The length test must come first, or std::equal would read past a short ATR. Extra bytes
        // at the end are ignored; IP8 and IP9 first differ in the 13th byte, 0x40 against 0x00.
        if (atr.size() >= row.length && std::equal(row.bytes, row.bytes + row.length, atr.begin())) {
            s.card_type = type = row.type;
            return 0;
        }
    }
    console("Unknown card\n");
    return kUnknownCardType;
}

} // namespace vesk::clearcrd
