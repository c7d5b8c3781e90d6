// One attempt on the wanted reader, as formatting and key generation make
// it: the walk over the reader list, the connection and its transaction.
#include <cstring>

#include "agent/clearcrd/clearcrd_internal.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

namespace vesk::clearcrd {
namespace {

// The core library for the length of one call.
class CoreGuard {
public:
    ~CoreGuard() {
        if (started_) VeskShutdown();
    }
    [[nodiscard]] std::uint32_t start() {
        const std::uint32_t rc = VeskInitialize(0);
        started_ = rc == 0;
        return rc;
    }

private:
    bool started_ = false;
};

} // namespace

std::uint32_t verify_bytes(std::string_view pin, SecureBuffer& out) {
    if (pin.size() > kPinLength)
        return VeskReportError(E_INVALID_PARAMETER, "The worker-card PIN is longer than %zu bytes", kPinLength);
    out.resize(kPinLength);
    std::memset(out.data(), kPinPad, kPinLength);
    if (!pin.empty()) std::memcpy(out.data(), pin.data(), pin.size());
    return 0;
}

std::uint32_t connect_for_attempt(const char* reader, TransactionGuard& transaction) {
    CardType type = kUnknownCard;
    if (std::uint32_t rc = connect_card(reader, type)) {
        console("No card in reader: %s\n", reader);
        if (rc == kStopped) return VeskReportError(E_CARD_NO_CARD, "The wait for a card in %s was stopped", reader);
        if (rc == kNoCardInTime)
            return VeskReportError(E_CARD_NO_CARD, "No card was inserted into %s in time", reader);
        return VeskReportError(E_CARD_NO_CARD, "The card in %s could not be reached (%u)", reader, rc);
    }
    if (std::uint32_t rc = transaction.begin())
        return VeskReportError(E_CARD_NO_CARD, "SCardBeginTransaction failed due to %x (%s)", rc, scard_error_text(rc));
    return 0;
}

std::uint32_t on_wanted_reader(const char* operation, std::string_view pin_text, const char* reader, Attempt attempt) {
    SecureBuffer pin;
    if (std::uint32_t rc = verify_bytes(pin_text, pin)) return rc;
    CoreGuard core;
    if (core.start()) return VeskChainError(kNoCore, "The core library could not be started");
    ContextGuard context;
    if (std::uint32_t rc = context.establish()) {
        console("SCardEstablishContext failed due to %x (%s)\n", rc, scard_error_text(rc));
        return VeskReportError(kNoContext, "SCardEstablishContext failed due to %x (%s)", rc, scard_error_text(rc));
    }
    std::string readers;
    std::uint32_t rc = winscard().list_readers(session().context, readers);
    // pcsc-lite reports an empty list as a code of its own.
    if (rc == static_cast<std::uint32_t>(SCARD_E_NO_READERS_AVAILABLE)) {
        rc = 0;
        readers.clear();
    }
    if (rc) {
        console("SCardListReaders: Failed to get a list of all installed readers in the system, %x (%s)\n", rc,
                scard_error_text(rc));
        return VeskReportError(kNoReaderList, "The reader list could not be read: %x (%s)", rc, scard_error_text(rc));
    }
    bool found = false, done = false;
    std::uint32_t failure = 0;
    for (const char* name = readers.c_str(); name < readers.c_str() + readers.size() && *name;
         name += std::strlen(name) + 1) {
        VESK_TRACE(TRC_ERROR, "clearcrd::%s -> compare reader -- %s : %s\n", operation, name, reader);
        const bool wanted = std::strcmp(name, reader) == 0;
        console("\n");
        if (!wanted) continue;
        found = true;
        const std::uint32_t result = attempt(pin, reader);
        if (result == 0) {
            done = true;
        } else if (result != E_CARD_NO_CARD) {
            return result;
        } else {
            failure = result;
        }
    }
    // A missing reader or a card that could not be reached did nothing:
    // that is no success.
    if (!found) return VeskReportError(E_READER_NOT_FOUND, "Reader not found");
    return done ? 0 : failure;
}

} // namespace vesk::clearcrd
