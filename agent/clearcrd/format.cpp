// Formatting a worker card: find the reader, connect, select the PKCS#15
// application, verify the PIN, then clear the card the way of its type.

#include "agent/clearcrd/clearcrd_internal.h"
#include "agent/clearcrd/terminal_key.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"

namespace vesk::clearcrd {
namespace {

constexpr std::uint8_t kFF = 0xFF;

std::uint32_t write_image(std::uint16_t fid, std::uint32_t (*image)(CardType, Buffer&), CardType type) {
    Buffer bytes;
    if (std::uint32_t rc = image(type, bytes)) return rc;
    return WriteCardFile(fid, bytes);
}

std::uint32_t clear_ip8() {
    console("=== Starting to clear a IP8 card\n");
    console("=== Clearing CDF\n");
    if (std::uint32_t rc = ClearCardFile(0x4403, 2560, kFF)) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR -> ClearCardFile(0x4403,2560,0xff)\n");
        return rc;
    }
    return 0;
}

std::uint32_t clear_common(CardType type, std::uint32_t certificates, std::uint32_t public_data, std::uint8_t fill) {
    std::uint32_t rc = 0;
    console("=== Writing new \"unused space\"\n");
    if ((rc = write_image(0x5033, unused_space_image, type))) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR WriteCardFile 1: %d\n", int(rc));
        return rc;
    }
    console("=== Clearing \"Useful\" CDF\n");
    if ((rc = ClearCardFile(0x4405, certificates, fill))) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR ClearCardFile 1: %d\n", int(rc));
        return rc;
    }
    console("=== Clearing \"public data\"\n");
    if ((rc = ClearCardFile(0x433F, public_data, fill))) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR ClearCardFile 2: %d\n", int(rc));
        return rc;
    }
    return 0;
}

// An erasure the card refuses ends the clearing with its status word, like
// every other write; a key file that cannot be reached is passed over.
std::uint32_t delete_key_file(std::uint16_t fid) {
    if (do_select(fid)) {
        console("Failed to delete key. Continuing clearing\n");
        return 0;
    }
    const std::uint32_t rc = do_delete();
    if (rc == kTransmitFailed) {
        console("Failed to delete key. Continuing clearing\n");
        return 0;
    }
    return rc;
}

std::uint32_t clear_ip9_keys() {
    std::uint32_t rc = 0;
    console("=== Deleting auth key\n");
    if ((rc = delete_key_file(0x5B01))) return rc;
    if ((rc = do_select(0x5016))) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR do_select 1: %d\n", int(rc));
        return rc;
    }
    console("=== Deleting sign key\n");
    if ((rc = delete_key_file(0x5B05))) return rc;
    console("=== Writing \"PrkDF\"\n");
    if ((rc = write_image(0x4402, prkdf_image, IP9))) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR WriteCardFile 2: %d\n", int(rc));
        return rc;
    }
    console("=== Clearing \"Dataobjects\"\n");
    if ((rc = ClearCardFile(0x4406, 1320, kFF))) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR ClearCardFile 3: %d\n", int(rc));
        return rc;
    }
    console("=== Updating \"PrkDF\"\n");
    if ((rc = UpdatePrivateKeyHash())) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR UpdatePrkDF: %d\n", int(rc));
        return rc;
    }
    return 0;
}

std::uint32_t clear_ip10() {
    std::uint32_t rc = 0;
    VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Starting to clear a IP10 card\n");
    if ((rc = ClearCardFile(0x4407, 576, kFF))) {
        VESK_TRACE(TRC_ERROR, "clearcrd::ClearCard -> ClearCardFile, ERROR %d", int(rc));
        return rc;
    }
    if ((rc = clear_common(IP10, 576, 30000, 0x00))) return rc;
    console("=== Delete keys\n");
    // The card's answers are not judged: a number without a key is no failure.
    for (std::uint8_t k = 4; k <= 12; ++k) (void)DeleteKey(k);
    console("=== Clearing \"PrkDF\"\n");
    if ((rc = ClearCardFile(0x4408, 432, 0x00))) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR ClearCardFile 4: %d\n", int(rc));
        return rc;
    }
    console("=== Clearing \"Dataobjects\"\n");
    if ((rc = ClearCardFile(0x4406, 1320, kFF))) {
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: ERROR ClearCardFile 5: %d\n", int(rc));
        return rc;
    }
    return 0;
}

// One attempt on the wanted reader: 0, or the result format_card gives.
std::uint32_t format_in_reader(const SecureBuffer& pin, const char* reader) {
    ConnectionGuard connection;
    TransactionGuard transaction;
    if (std::uint32_t rc = connect_for_attempt(reader, transaction)) return rc;
    // Clearing an IP10 card deletes its keys, and only the terminal set can
    // make new ones: without a usable one the card is left as it is.
    if (session().card_type == IP10) {
        TerminalAuthentication terminal;
        if (std::uint32_t rc = load_terminal_authentication(terminal)) return rc;
    }
    if (SelectAid(kPkcs15Aid, sizeof kPkcs15Aid)) {
        console("Failed to select AID");
        return VeskReportError(kSelectAidFailed, "Failed to select AID");
    }
    if (do_verify_pin(kPinReference, pin.span())) {
        VESK_TRACE(TRC_ERROR, "clearcrd::format_card -> WRONG PIN\n");
        return VeskReportError(kWrongPin, "The worker card refused the PIN");
    }
    VESK_TRACE(TRC_ERROR, "clearcrd::format_card -> CORRECT PIN\n");
    VESK_TRACE(TRC_ERROR, "clearcrd::format_card -> ClearCard\n");
    if (std::uint32_t rc = ClearCard()) {
        VESK_TRACE(TRC_ERROR, "clearcrd::format_card -> Cleaning of card failed!\n");
        if (is_status_word(rc))
            return VeskReportError(kClearFailed, "Clearing the worker card failed: the card answered %04X", rc);
        return VeskChainError(kClearFailed, "Clearing the worker card failed (%u)", rc);
    }
    return 0;
}

} // namespace

std::uint32_t ClearCard() {
    const CardType type = session().card_type;
    VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile, Card type: %d\n", int(type));
    switch (type) {
    case IP8:
        if (std::uint32_t rc = clear_ip8()) return rc;
        return clear_common(IP8, 320, 19200, kFF);
    case IP9:
    case IP9B:
        console("=== Starting to clear a IP9(B) card\n");
        if (std::uint32_t rc = clear_common(type, 1560, 20000, kFF)) return rc;
        return type == IP9 ? clear_ip9_keys() : 0;
    case IP10:
        return clear_ip10();
    default:
        VESK_TRACE(TRC_ERROR, "clearcrd:: ClearCardFile -> === Can't clear unknown card\n");
        console("=== Can't clear unknown card\n");
        return 1;
    }
}

std::uint32_t format_card(std::string_view pin_text, const char* reader) {
    VESK_TRACE(TRC_ERROR, "clearcrd::format_card\n");
    return on_wanted_reader("format_card", pin_text, reader, format_in_reader);
}

} // namespace vesk::clearcrd
