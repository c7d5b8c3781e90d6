// The module's view of one reader: the reader and its open card, the card
// questions of the slots and tokens, PIN verification and the card events.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/pkcs11/module/module_impl.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk::p11 {
namespace {

// Distinct for every reader object of the process (an address cut to 32
// bits need not be).
std::atomic<std::uint32_t> g_callback_serial{0};

// Given when no card is held or the card call reports E_CARD_NO_CARD; any other failure of the
// name and number queries reads "unknown" instead.
constexpr const char* kNotFound = "Not found";
// The credential object kind of the card's symmetric key container.
constexpr std::uint32_t kKeyContainer = 8;

} // namespace

// Folds the card's PIN results into PKCS#11 codes. The authentication and signature PINs share one
// answer, so a caller learns wrong or locked but not which PIN; a wholly blocked card counts as
// locked, and any unlisted code becomes CKR_GENERAL_ERROR.
CK_RV pin_check_result(std::uint32_t rc) {
    switch (rc) {
    case 0: return CKR_OK;
    case E_CARD_WRONG_AUTHPIN:
    case E_CARD_WRONG_SIGNPIN: return VeskChainError(CKR_PIN_INCORRECT, "Verify PIN failed");
    case E_CARD_AUTHPIN_BLOCKED:
    case E_CARD_SIGNPIN_BLOCKED:
    case E_CARD_BLOCKED: return VeskChainError(CKR_PIN_LOCKED, "Verify PIN failed");
    default: return VeskChainError(CKR_GENERAL_ERROR, "Verify PIN failed");
    }
}

CReader::CReader() = default;

CReader::~CReader() = default;

std::uint32_t CReader::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardCallback>(this, id, out);
}

std::uint32_t CReader::initialize(const char* name, std::uint32_t type) {
    // Held to the end of the function, while is_card_present and open_card below lock it again on
    // the same thread; lock_ therefore has to stay a recursive mutex.
    std::lock_guard g(lock_);
    name_ = name ? name : "";
    reader_type_ = type;
    reader_ = nullptr;
    if (std::uint32_t rc = VeskOpenReader(name_.c_str(), reader_.put())) {
        VESK_TRACE(TRC_ERROR, " P11: CReader::initialize: Failed to open reader '%s' - %d - %s\n", name_.c_str(),
                   int(rc), VeskGetErrorDesc());
        return rc;
    }
    char callback[32];
    // The serial is raised before use and printed in hex: the first reader registers as
    // "pkcs11_1", the 26th as "pkcs11_1a". Even eight hex digits need only 16 of the 32 bytes, NUL
    // included.
    std::snprintf(callback, sizeof callback, "pkcs11_%lx", static_cast<unsigned long>(++g_callback_serial));
    callback_name_ = callback;
    if (std::uint32_t rc = VeskCardRegisterCallback(callback_name_.c_str(), this)) {
        // An empty name means not registered, which keeps unregister_callback from withdrawing a
        // name that was never accepted.
        callback_name_.clear();
        return rc;
    }
    // The result is dropped on purpose of the return value: a reader whose card cannot be opened
    // still counts as initialized.
    if (is_card_present()) (void)open_card();
    return 0;
}

void CReader::add_slot(CSlot* slot) {
    std::lock_guard g(lock_);
    slots_.emplace_back(slot);
}

void CReader::remove_slot(CSlot* slot) {
    // Declared before the guard, so it is destroyed after the unlock: if this was the slot's last
    // reference, the slot's destructor runs without lock_ held.
    sComMember<CSlot> gone;
    std::lock_guard g(lock_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->get() == slot) {
            gone = std::move(*it);
            slots_.erase(it);
            return;
        }
    }
}

// Gives callers a list they can walk without the lock; the copied references keep each slot alive
// even if remove_slot drops it meanwhile.
std::vector<sComMember<CSlot>> CReader::slot_copy() {
    std::lock_guard g(lock_);
    return slots_;
}

// Replaces the held card and credentials. Both are cleared first, so a failure cannot leave those
// of an earlier card in use.
std::uint32_t CReader::open_card() {
    std::lock_guard g(lock_);
    card_ = nullptr;
    credentials_ = nullptr;
    if (!reader_) return VeskReportError(E_CARD_NO_READER, "%s", "");
    // Both calls go to the card server, and a card event may come in on this
    // thread while one waits (and open the card again): each answer lands in
    // a local first, so that neither overwrites the other's reference.
    sComMember<ICardCard> card;
    if (std::uint32_t rc = reader_->open_card(card.put())) {
        VESK_TRACE(TRC_ERROR, " P11: CReader::open_card: Failed to open the card in '%s' - %d - %s\n", name_.c_str(),
                   int(rc), VeskGetErrorDesc());
        return rc;
    }
    sComMember<ISecCredentials> credentials;
    if (card->identify(credentials.put()) != 0) {
        // An unidentified card is still kept: name, number and PIN state can be asked of it, while
        // get_credentials and verify_pin fail. Since open_if_inserted looks at card_ alone, it
        // does not repeat the attempt.
        card_ = std::move(card);
        credentials_ = nullptr;
        const CK_RV rv = VeskChainError(CKR_GENERAL_ERROR, "Failed to identify the card");
        VESK_TRACE(TRC_ERROR, " P11: CReader::open_card: %s\n", VeskGetErrorDesc());
        return rv;
    }
    card_ = std::move(card);
    credentials_ = std::move(credentials);
    return 0;
}

bool CReader::is_card_present() {
    std::lock_guard g(lock_);
    std::uint32_t present = 0;
    if (!reader_ || reader_->card_present(present) != 0) {
        VESK_TRACE(TRC_VERBOSE, " P11: CReader::is_card_present: Returning false (error)\n");
        return false;
    }
    VESK_TRACE(TRC_VERBOSE, " P11: CReader::is_card_present: Returning %s\n", present ? "true" : "false");
    return present != 0;
}

// Without a card, or when the card cannot answer, this says false; pin_needed says true in the
// same cases. Callers of the two must not swap them.
bool CReader::login_required() {
    std::lock_guard g(lock_);
    if (!card_) return false;
    std::uint32_t needed = 0;
    if (card_->pin_needed(kPinAuth, needed) != 0) return false;
    return needed != 0;
}

// Any doubt counts as PIN needed: no card, a failed query, and the starting value of 1 all give
// true.
bool CReader::pin_needed(std::uint8_t number) {
    std::lock_guard g(lock_);
    if (!card_) return true;
    std::uint32_t needed = 1;
    if (card_->pin_needed(number, needed) != 0) return true;
    return needed != 0;
}

bool CReader::has_pin_pad() {
    std::lock_guard g(lock_);
    if (!reader_) return false;
    // Code 2 of the reader information: a non-zero byte for a PIN pad.
    Buffer info;
    // The size test comes before data[0] is read, so an empty answer means no PIN pad.
    if (reader_->get_info(2, info) != 0 || info.size == 0) return false;
    return info.data[0] != 0;
}

std::uint32_t CReader::is_dual_pin_card(bool& dual) {
    std::lock_guard g(lock_);
    // Set before anything can fail, so the caller reads false on every error path. Afterwards one
    // PIN file gives false and two give true.
    dual = false;
    open_if_inserted();
    if (!card_) {
        VESK_TRACE(TRC_VERBOSE, " P11: CReader::is_dual_pin_card: No card present - returning false\n");
        return VeskReportError(E_CARD_NO_CARD, "%s", "");
    }
    std::uint16_t pins = 0;
    if (std::uint32_t rc = card_->pin_files(pins)) return rc;
    dual = pins > 1;
    return 0;
}

std::string CReader::get_card_name() {
    std::lock_guard g(lock_);
    if (!card_) return kNotFound;
    LibString text;
    std::uint32_t rc = card_->get_card_name(text.put());
    if (rc == 0) return text.c_str();
    VESK_TRACE(TRC_ERROR, " P11: CReader::get_card_name: Failed to get card name - %d - %s\n", int(rc),
               VeskGetErrorDesc());
    // card_ can still be set when the card itself reports that it is gone, so that code gets the
    // same text as having no card.
    return rc == E_CARD_NO_CARD ? kNotFound : "unknown";
}

std::string CReader::get_card_number() {
    std::lock_guard g(lock_);
    if (!card_) return kNotFound;
    LibString text;
    std::uint32_t rc = card_->get_card_number(text.put());
    if (rc == 0) return text.c_str();
    VESK_TRACE(TRC_ERROR, " P11: CReader::get_card_number: Failed to get card number - %d - %s\n", int(rc),
               VeskGetErrorDesc());
    return rc == E_CARD_NO_CARD ? kNotFound : "unknown";
}

// Callers hold lock_ already. A failed open is not reported here; they test card_ or credentials_
// afterwards and return their own error.
void CReader::open_if_inserted() {
    // A card that the reader holds but whose arrival has not been told yet.
    if (!card_ && is_card_present()) (void)open_card();
}

// The caller gets its own reference, so a later card_out clears card_ here without taking the
// object away from the caller. On failure out is left as it was.
std::uint32_t CReader::get_card(sComMember<ICardCard>& out) {
    std::lock_guard g(lock_);
    open_if_inserted();
    if (!card_) return VeskReportError(kCardFileMissing, "No card");
    out = card_;
    return 0;
}

std::uint32_t CReader::get_credentials(sComMember<ISecCredentials>& out) {
    std::lock_guard g(lock_);
    open_if_inserted();
    if (!credentials_) return VeskReportError(kCardFileMissing, "No credentials");
    out = credentials_;
    return 0;
}

// The lock is kept for the whole check, so another thread's card event cannot replace card_ or
// credentials_ between the PIN check and the key loading.
CK_RV CReader::verify_pin(const SecureBuffer& pin, std::uint8_t number) {
    std::lock_guard g(lock_);
    open_if_inserted();
    if (!card_ || !credentials_) return report(CKR_GENERAL_ERROR, "No card");
    // The card takes the PIN up to its first NUL: a PIN with one inside
    // would be checked as its beginning only.
    if (!pin.empty() && std::memchr(pin.data(), 0, pin.size()))
        return report(CKR_PIN_INVALID, "The PIN holds a NUL character");
    // The card takes a NUL-terminated text; the copy is wiped with the buffer.
    SecureBuffer text(pin.size() + 1);
    // An empty PIN skips the copy, because memcpy must not be given a null pointer even for zero
    // bytes. A 4-byte PIN uses a 5-byte buffer.
    if (!pin.empty()) std::memcpy(text.data(), pin.data(), pin.size());
    // A refused PIN returns here, before any key container is touched.
    if (CK_RV rv = pin_check_result(card_->verify_pin(reinterpret_cast<const char*>(text.data()), number))) return rv;
    sComMember<IBase> keys;
    // Loading the symmetric keys comes after the PIN was accepted and is optional: a card without
    // the container, or a failed load, still gives CKR_OK.
    if (credentials_->lookup("cipher_keys", kKeyContainer, keys.put()) == 0 && keys) {
        sComMember<ISecKeyContainer> container = keys.query<ISecKeyContainer>();
        if (container) (void)container->load_keys();
    }
    return CKR_OK;
}

void CReader::unregister_callback() {
    std::string name;
    {
        std::lock_guard g(lock_);
        // The name is taken out under the lock but withdrawn after it is released, so the call
        // does not hold up other users of the reader. A second call finds the name empty and does
        // nothing.
        name = std::move(callback_name_);
        // A moved-from string has an unspecified value; clearing it makes the empty test reliable.
        callback_name_.clear();
    }
    if (!name.empty()) (void)VeskCardUnregisterCallback(name.c_str());
}

std::uint32_t CReader::reader_in(const char* reader) {
    VESK_TRACE(TRC_INFO, " P11: reader connected (%s)\n", reader ? reader : "");
    // Events name their reader, and those for another one are answered with success and ignored;
    // the other reader and card handlers do the same.
    if (!reader || name_ != reader) return 0;
    std::lock_guard g(lock_);
    reader_ = nullptr;
    if (std::uint32_t rc = VeskOpenReader(name_.c_str(), reader_.put())) {
        VESK_TRACE(TRC_ERROR, " P11: CReader::reader_in: Failed to open reader '%s' - %d - %s\n", name_.c_str(),
                   int(rc), VeskGetErrorDesc());
        return rc;
    }
    return 0;
}

std::uint32_t CReader::reader_out(const char* reader) {
    VESK_TRACE(TRC_INFO, " P11: reader disconnected (%s)\n", reader ? reader : "");
    if (!reader || name_ != reader) return 0;
    // Keep this object alive while its slots let go of it.
    sComMember<CReader> self(this);
    // Walks a copy with lock_ released, so removing slots can change slots_ without disturbing the
    // loop. A slot without globals is passed over.
    for (const sComMember<CSlot>& slot : slot_copy())
        if (CGlobals* globals = slot->globals()) (void)globals->RemoveSlot(slot->GetName());
    return 0;
}

std::uint32_t CReader::reader_event(const char*, std::uint32_t) { return 0; }

std::uint32_t CReader::card_in(const char* reader) {
    if (!reader || name_ != reader) return 0;
    std::vector<sComMember<CSlot>> slots;
    {
        std::lock_guard g(lock_);
        (void)open_card();
        // Copied under the lock and told after it is released. The slots hear of the card even
        // when open_card failed, so OnCardIn cannot assume an open card.
        slots = slots_;
    }
    for (const sComMember<CSlot>& slot : slots) slot->OnCardIn();
    return 0;
}

std::uint32_t CReader::card_out(const char* reader) {
    if (!reader || name_ != reader) return 0;
    std::lock_guard g(lock_);
    card_ = nullptr;
    credentials_ = nullptr;
    // card_ and credentials_ are already null when the slots are told, so OnCardOut finds no card
    // here. The copy keeps the loop valid if a slot is removed during the call.
    const std::vector<sComMember<CSlot>> slots = slots_;
    for (const sComMember<CSlot>& slot : slots) slot->OnCardOut();
    return 0;
}

} // namespace vesk::p11
