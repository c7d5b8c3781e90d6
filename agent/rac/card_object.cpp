/*
 * Presents the card in a reader as an object whose attributes and methods are called by name
 * through a static table. open_reader and card_inserted fill in the reader, the card and its
 * credentials and publish the card's public keys and certificates as child objects; card_removed
 * takes card and children away again. PINs arrive through set-only attributes and are kept for
 * later calls, so they must be set before a method that needs them. One lock guards this state,
 * and it is held just to copy or swap members, never during a call to the card.
 */
#include "agent/rac/card_object.h"

#include <strings.h>
#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "agent/rac/rac_keys.h"
#include "core/card/manager/card_manager.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "platform/ui/model/host.h"
#include "platform/ui/model/model.h"

namespace vesk::agent::rac {

namespace {

constexpr std::uint8_t kPin3 = 3;
// block_card presents one random PIN at most this often.
constexpr int kBlockTries = 10;

std::uint32_t no_card() { return VeskReportError(E_CARD_NO_CARD, "%s", "No card in the reader"); }

// The lengths are compared first, so neither "aut" nor "authx" passes for "auth". The comparison
// is bounded by length because the view need not end in a zero byte.
bool same_name(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
}

// Works only for a buffer that ends in a zero byte; set_pin and RacRandomPin both add one.
const char* pin_text(const SecureBuffer& pin) { return reinterpret_cast<const char*>(pin.data()); }

// 1 for "auth", 2 for "sign" (any letter case), else 0.
std::uint8_t pin_id(const std::string& name) {
    if (same_name(name, "auth")) return kPinAuth;
    if (same_name(name, "sign")) return kPinSign;
    return 0;
}

// `text` is a reference, so it is read in this body, after the call that produced `rc` has filled
// it. That is what lets callers put both into one expression. On an error `value` is left alone.
std::uint32_t string_of(std::uint32_t rc, LibString& text, std::string& value) {
    if (rc) return rc;
    value = text.c_str();
    return 0;
}

// Eight digits from the kernel's generator; kept only in the zeroising
// buffer (with its terminator).
std::uint32_t RacRandomPin(SecureBuffer& pin) {
    SecureBuffer bytes(8);
    std::size_t got = 0;
    // The kernel may return fewer bytes than asked for, or be interrupted by a signal, so the loop
    // goes on until all eight are there. Any other failure ends without a PIN.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return VeskReportError(E_INTERNAL, "%s", "block_card: no random bytes");
        got += std::size_t(n);
    }
    // Eight digits and the terminator. A byte of 173 gives 173 % 10 = 3, the character '3'.
    pin.resize(9);
    for (std::size_t i = 0; i < 8; ++i) pin[i] = std::uint8_t('0' + bytes[i] % 10);
    pin[8] = 0;
    return 0;
}

// The Sign/Cancel question: the text, Sign (the default) and Cancel.
class SignConsent final : public ui::Dialog {
public:
    static constexpr int kIdcText = 1001;
    explicit SignConsent(const std::string& text) {
        caption = kRacConsentCaption;
        add(ui::ControlKind::Static, kIdcText, text);
        add(ui::ControlKind::Button, ui::kIdOk, "Sign").is_default = true;
        add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
    }
};

// With no host to show the question the answer is no, so nothing goes ahead that the user has not
// seen.
bool confirm_yes_no(const std::string& text) {
    ui::IUiHost* host = ui::current_host();
    if (!host) {
        VESK_TRACE(TRC_ERROR, "RAC: no dialog host to ask the user: no\n");
        return false;
    }
    ui::MessageBoxRequest request;
    request.text = text;
    request.caption = kRacConsentCaption;
    request.icon = ui::Icon::Warning;
    request.buttons = ui::Buttons::YesNo;
    // No is the default button, so a hasty Enter does not agree.
    request.default_button = ui::kIdNo;
    return host->message_box(request) == ui::kIdYes;
}

} // namespace

bool rac_confirm_sign(const std::string& text) {
    ui::IUiHost* host = ui::current_host();
    if (!host) {
        VESK_TRACE(TRC_ERROR, "RAC: no dialog host to ask the user: no\n");
        return false;
    }
    // Only the Sign button counts as consent; any other way the dialog ends is a refusal, and so
    // is having no host to show it on.
    SignConsent dialog(text);
    return host->run_modal(dialog) == ui::kIdOk;
}

// --- card state ------------------------------------------------------------------------------------

std::uint32_t CRacCardObject::open_reader(const char* name) {
    Ref<ICardReader> reader;
    {
        std::lock_guard g(card_lock_);
        // The name is stored before the reader is opened, so it stays known if the opening fails;
        // a null name is stored as "".
        reader_name_ = name ? name : "";
    }
    if (std::uint32_t rc = VeskOpenReader(name, reader.put())) return rc;
    {
        // Reached only when the reader opened, so a failure keeps the reader held before. The lock
        // covers just the assignment, since card_inserted below takes it again.
        std::lock_guard g(card_lock_);
        reader_ = reader;
    }
    std::uint32_t present = 0;
    if (std::uint32_t rc = reader->card_present(present)) return rc;
    // An empty reader is a success: the reader is kept, and card_inserted does the rest when a
    // card comes.
    if (!present) return 0;
    return card_inserted();
}

bool CRacCardObject::has_reader() {
    std::lock_guard g(card_lock_);
    return bool(reader_);
}

// The names are collected first, so removing a child does not disturb a list that is still being
// walked.
void CRacCardObject::drop_children() {
    std::vector<std::string> names;
    (void)list_children(names);
    for (const std::string& n : names) remove_child(n);
}

// Replaces whatever was loaded. The old card, credentials and children go first, so a failure on
// the way never leaves the previous card's objects on show.
std::uint32_t CRacCardObject::card_inserted() {
    Ref<ICardReader> reader;
    {
        std::lock_guard g(card_lock_);
        card_.reset();
        credentials_.reset();
        reader = reader_;
    }
    drop_children();
    if (!reader) return no_card();
    Ref<ICardCard> card;
    if (std::uint32_t rc = reader->open_card(card.put())) return rc;
    {
        // The card is stored before it is identified. If that fails or yields no credentials,
        // attributes such as the serial number still work; there are just no children.
        std::lock_guard g(card_lock_);
        card_ = card;
    }
    Ref<ISecCredentials> creds;
    if (std::uint32_t rc = card->identify(creds.put())) return rc;
    if (!creds) return 0;
    {
        std::lock_guard g(card_lock_);
        credentials_ = creds;
    }
    // The position in the list, null to start with, which list_objects moves along from call to
    // call.
    IBase* it = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0, flags = 0;
        // Any result but 0 ends the list, an error as well as its end, and the objects found so
        // far stay published.
        if (creds->list_objects(&it, name.put(), type, flags) != 0) break;
        if (!name) continue;
        Ref<IBase> object;
        // A child is published only when the lookup, the interface query and set_object all
        // succeed. An object that fails one of them is left out and the others still appear.
        if (type == kCredPublicKey) {
            auto child = sComMember<CRacPublicKeyObject>::adopt(new CRacPublicKeyObject(name.c_str()));
            Ref<IAlgPublicKey> key;
            if (creds->lookup(name.c_str(), kCredPublicKey, object.put()) == 0 && object &&
                object->query_interface(IAlgPublicKey::iid, key.put_void()) == 0 && key &&
                child->set_object(key.get()) == 0)
                set_child(name.c_str(), child.get());
        } else if (type == kCredCertificate) {
            // The same steps for a certificate. An object of any other type in the list gets no
            // child.
            auto child = sComMember<CRacCertObject>::adopt(new CRacCertObject(name.c_str()));
            Ref<ICertCertificate> cert;
            if (creds->lookup(name.c_str(), kCredCertificate, object.put()) == 0 && object &&
                object->query_interface(ICertCertificate::iid, cert.put_void()) == 0 && cert &&
                child->set_object(cert.get()) == 0)
                set_child(name.c_str(), child.get());
        }
    }
    // The position is a raw pointer, so its reference has to be given back by hand.
    if (it) it->release();
    return 0;
}

// The reader stays, so card_inserted can open the next card without another open_reader.
std::uint32_t CRacCardObject::card_removed() {
    {
        std::lock_guard g(card_lock_);
        card_.reset();
        credentials_.reset();
    }
    drop_children();
    return 0;
}

// Hands out references copied under the lock. A caller keeps its card object alive to the end of
// its work, even if card_removed runs meanwhile.
CRacCardObject::Loaded CRacCardObject::loaded() {
    std::lock_guard g(card_lock_);
    return {card_, credentials_};
}

// A copy, so a set_pin during a call to the card cannot change the bytes in use. It is empty for
// an id outside 1 to 3 and for a PIN that was not set.
SecureBuffer CRacCardObject::held_pin(std::uint8_t id) {
    std::lock_guard g(card_lock_);
    if (id < 1 || id > 3) return {};
    return pins_[id - 1];
}

// An empty value drops the PIN held; any other is stored with its terminator, so "1234" takes five
// bytes. The id picks the slot as id - 1 and must be 1 to 3, as the setters' constants are.
void CRacCardObject::set_pin(std::uint8_t id, std::string_view value) {
    SecureBuffer pin;
    if (!value.empty()) {
        pin.assign(value.data(), value.size());
        pin.append("", 1);
    }
    // The buffer is built before the lock is taken, and only the move happens under it.
    std::lock_guard g(card_lock_);
    pins_[id - 1] = std::move(pin);
}

// --- attributes ------------------------------------------------------------------------------------

namespace {
// The cast holds because these functions are reached through the table that CRacCardObject itself
// returns.
CRacCardObject& me(CRacObject& self) { return static_cast<CRacCardObject&>(self); }

// A getter of the card's state: "" and 0 without a card.
template <class Read>
std::uint32_t card_value(CRacObject& self, std::string& value, Read read) {
    value.clear();
    // The local copy keeps the card alive while `read` talks to it.
    const auto l = me(self).loaded();
    if (!l.card) return 0;
    return read(*l.card, value);
}

std::uint32_t remaining(ICardCard& card, std::uint8_t id, std::uint16_t& n) {
    n = 0;
    return card.pin_remain(id, n);
}

std::uint32_t status_of(ICardCard& card, std::uint8_t id, std::string& value) {
    std::uint16_t n = 0;
    if (std::uint32_t rc = remaining(card, id, n)) return rc;
    // No tries left means blocked; one or more means normal.
    value = n ? "normal" : "blocked";
    return 0;
}
std::uint32_t remaining_of(ICardCard& card, std::uint8_t id, std::string& value) {
    std::uint16_t n = 0;
    if (std::uint32_t rc = remaining(card, id, n)) return rc;
    value = RacIntText(n);
    return 0;
}
// Only while the PIN is blocked; otherwise absent (3, no text).
std::uint32_t unblocking_of(ICardCard& card, std::uint8_t id, std::string& value) {
    std::uint16_t n = 0;
    if (std::uint32_t rc = remaining(card, id, n)) return rc;
    // A PIN with tries left has no unblocking count to show, so a value of 2 ends here and the
    // second counter is not asked for.
    if (n) return E_NOT_FOUND;
    std::uint16_t left = 0;
    if (std::uint32_t rc = card.pin_unblock_remain(id, left)) return rc;
    value = RacIntText(left);
    return 0;
}
} // namespace

std::uint32_t CRacCardObject::get_card_present(CRacObject& self, std::string& value) {
    // Tells whether a card was opened, not whether one is in the slot: a card that failed to open
    // reads as absent.
    value = RacBoolText(bool(me(self).loaded().card));
    return 0;
}
std::uint32_t CRacCardObject::get_hw(CRacObject& self, std::string& value) {
    value = RacBoolText(!me(self).soft_);
    return 0;
}
std::uint32_t CRacCardObject::set_auth_pin(CRacObject& self, std::string_view value) {
    me(self).set_pin(kPinAuth, value);
    return 0;
}
std::uint32_t CRacCardObject::set_sign_pin(CRacObject& self, std::string_view value) {
    me(self).set_pin(kPinSign, value);
    return 0;
}
std::uint32_t CRacCardObject::set_pin3(CRacObject& self, std::string_view value) {
    me(self).set_pin(kPin3, value);
    return 0;
}
std::uint32_t CRacCardObject::get_card_type(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) {
        LibString s;
        return string_of(c.get_card_name(s.put()), s, v);
    });
}
std::uint32_t CRacCardObject::get_serial_number(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) {
        LibString s;
        return string_of(c.get_card_number(s.put()), s, v);
    });
}
std::uint32_t CRacCardObject::get_card_status(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) {
        std::uint32_t code = 0;
        if (std::uint32_t rc = c.get_card_status(code)) return rc;
        static const char* const kTexts[] = {"Normal", "Blocked", "Saturated", "Memory error", "Invalid"};
        // The card's codes start at 1 and the array at 0, so code 2 gives "Blocked". Codes 0 and 6
        // fall outside and give "Undefined".
        v = code >= 1 && code <= 5 ? kTexts[code - 1] : "Undefined";
        // Written as 0u so that both returns of the lambda have the same type, which its deduced
        // result needs.
        return 0u;
    });
}
std::uint32_t CRacCardObject::get_card_life_cycle(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) {
        std::uint32_t code = 0;
        if (std::uint32_t rc = c.get_card_life_cycle(code)) return rc;
        static const char* const kTexts[] = {"Manufactured", "Formatted", "Personalised"};
        // Codes 1 to 3 pick a text; every other code, 0 included, reads as "Invalidated".
        v = code >= 1 && code <= 3 ? kTexts[code - 1] : "Invalidated";
        return 0u;
    });
}
// The pin1 attributes stand for the authentication PIN and the pin2 attributes for the signing
// PIN.
std::uint32_t CRacCardObject::get_pin1_status(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) { return status_of(c, kPinAuth, v); });
}
std::uint32_t CRacCardObject::get_pin1_remaining(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) { return remaining_of(c, kPinAuth, v); });
}
std::uint32_t CRacCardObject::get_pin2_status(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) { return status_of(c, kPinSign, v); });
}
std::uint32_t CRacCardObject::get_pin2_remaining(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) { return remaining_of(c, kPinSign, v); });
}
std::uint32_t CRacCardObject::get_pin1_unblocking(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) { return unblocking_of(c, kPinAuth, v); });
}
std::uint32_t CRacCardObject::get_pin2_unblocking(CRacObject& self, std::string& value) {
    return card_value(self, value, [](ICardCard& c, std::string& v) { return unblocking_of(c, kPinSign, v); });
}
std::uint32_t CRacCardObject::get_ndx_file(CRacObject& self, std::string& value) {
    // The file's bytes are given as hex text, since an attribute's value is a string.
    return card_value(self, value, [](ICardCard& c, std::string& v) {
        Buffer file;
        if (std::uint32_t rc = c.read_nadrix_file(file)) return rc;
        LibString hex;
        return string_of(VeskBufferToHex(file, hex.put()), hex, v);
    });
}

// --- methods ---------------------------------------------------------------------------------------

std::uint32_t CRacCardObject::change_pin(CRacObject& self, const RacArgs& args, std::string& result) {
    result.clear();
    if (args.size() != 2) return VeskReportError(E_INVALID_PARAMETER, "%s", "Wrong number of arguments: <pinName>,<new>");
    const std::uint8_t id = pin_id(args[0]);
    if (!id) return VeskReportError(E_INVALID_PARAMETER, "%s", "PIN name is invalid. Is should be either auth OR sign");
    const auto l = me(self).loaded();
    if (!l.card) return no_card();
    // The caller passes just the new PIN; the old one must have been set before through auth_pin
    // or sign_pin.
    const SecureBuffer old = me(self).held_pin(id);
    if (old.empty()) return VeskReportError(E_INVALID_PARAMETER, "%s", "Old PIN missing");
    // For the signing PIN, the authentication PIN is presented first when it is held. If the card
    // refuses it, the change is not tried.
    if (id == kPinSign) {
        const SecureBuffer auth = me(self).held_pin(kPinAuth);
        if (!auth.empty())
            if (std::uint32_t rc = l.card->verify_pin(pin_text(auth), kPinAuth)) return rc;
    }
    return l.card->change_pin(pin_text(old), args[1].c_str(), id);
}

std::uint32_t CRacCardObject::unblock_pin(CRacObject& self, const RacArgs& args, std::string& result) {
    result.clear();
    if (args.size() != 3)
        return VeskReportError(E_INVALID_PARAMETER, "%s", "Wrong number of arguments: <pinName>,<puk>,<new>");
    const std::uint8_t id = pin_id(args[0]);
    if (!id) return VeskReportError(E_INVALID_PARAMETER, "%s", "PIN name is invalid. Is should be either auth OR sign");
    const auto l = me(self).loaded();
    if (!l.card) return no_card();
    // A PIN that still has tries is turned away here, so no unblocking code is presented for it.
    std::uint16_t n = 0;
    if (std::uint32_t rc = l.card->pin_remain(id, n)) return rc;
    if (n > 0) return VeskReportError(E_INVALID_PARAMETER, "%s", "PIN not blocked");
    return l.card->unblock_pin(args[1].c_str(), args[2].c_str(), id);
}

std::uint32_t CRacCardObject::block_card(CRacObject& self, const RacArgs& args, std::string& result) {
    result.clear();
    if (!args.empty()) return VeskReportError(E_INVALID_PARAMETER, "%s", "Wrong number of arguments");
    const auto l = me(self).loaded();
    if (!l.card) return no_card();
    LibString number;
    // The question names the card by this number, so a card that cannot give it ends the call
    // before the user is asked.
    if (std::uint32_t rc = l.card->get_card_number(number.put())) return rc;
    // Blocking cannot be undone without the unblocking code: the user says so.
    if (!confirm_yes_no("The administration server wants to block the authentication PIN of card " +
                        std::string(number.c_str()) +
                        ".\n\nThe card cannot be used to log on until the PIN is unblocked. Block it?")) {
        VESK_TRACE(TRC_INFO, "RAC: block_card declined by the user\n");
        // A refusal is told apart by the result text, while the return code stays 0 as for a call
        // that worked.
        result = kRacCanceled;
        return 0;
    }
    // One random PIN serves for every round. It is made only after the user has agreed.
    SecureBuffer pin;
    if (std::uint32_t rc = RacRandomPin(pin)) return rc;
    // E_CARD_AUTHPIN_BLOCKED is the goal and ends the loop. A wrong PIN goes on to the next round,
    // and any other error is returned at once, so a card that stops answering is not asked ten
    // times.
    for (int i = 0; i < kBlockTries; ++i) {
        const std::uint32_t rc = l.card->verify_pin(pin_text(pin), kPinAuth);
        if (rc == E_CARD_AUTHPIN_BLOCKED) break;
        if (rc != 0 && rc != E_CARD_WRONG_AUTHPIN) return rc;
    }
    return 0;
}

std::uint32_t CRacCardObject::create(CRacObject& self, const RacArgs& args, std::string& result) {
    result.clear();
    if (args.size() != 3)
        return VeskReportError(E_INVALID_PARAMETER, "%s", "Wrong number of arguments: <type>,<name>,<value>");
    const auto l = me(self).loaded();
    if (!l.card) return no_card();
    // Presents the authentication PIN and then PIN 3, each only if it is held. The first one
    // refused ends the call, before the type and the value are looked at.
    for (const std::uint8_t id : {kPinAuth, kPin3}) {
        const SecureBuffer pin = me(self).held_pin(id);
        if (!pin.empty())
            if (std::uint32_t rc = l.card->verify_pin(pin_text(pin), id)) return rc;
    }
    if (args[0] != "cert") return VeskReportError(E_INVALID_PARAMETER, "Can't create type %s", args[0].c_str());
    // The limit counts hex characters, two to a byte, and is checked before any of them is
    // decoded.
    if (args[2].size() > kRacMaxInput)
        return VeskReportError(E_DATA_ERROR, "create: the value is longer than %zu characters", kRacMaxInput);
    Buffer der;
    if (std::uint32_t rc = VeskBufferFromHex(args[2].c_str(), der)) return rc;
    Ref<ICertCertificate> cert;
    // The bytes must load as a certificate before add_object is called, so a value that does not
    // parse never reaches the card.
    if (std::uint32_t rc = VeskLoadCertificate(&der, cert.put())) return rc;
    return l.card->add_object(args[1].c_str(), kCredCertificate, cert.get());
}

// The underscore is there because `delete` is a keyword; the table offers the method as "delete".
// Unlike create, it presents only the authentication PIN.
std::uint32_t CRacCardObject::delete_(CRacObject& self, const RacArgs& args, std::string& result) {
    result.clear();
    if (args.size() != 2) return VeskReportError(E_INVALID_PARAMETER, "%s", "Wrong number of arguments: <type>,<name>");
    const auto l = me(self).loaded();
    if (!l.card) return no_card();
    const SecureBuffer pin = me(self).held_pin(kPinAuth);
    if (!pin.empty())
        if (std::uint32_t rc = l.card->verify_pin(pin_text(pin), kPinAuth)) return rc;
    if (args[0] != "cert") return VeskReportError(E_INVALID_PARAMETER, "Can't delete type %s", args[0].c_str());
    return l.card->delete_object(args[1].c_str(), kCredCertificate);
}

std::uint32_t CRacCardObject::write(CRacObject& self, const RacArgs& args, std::string& result) {
    result.clear();
    if (!args.empty()) return VeskReportError(E_INVALID_PARAMETER, "%s", "Wrong number of arguments");
    const auto l = me(self).loaded();
    if (!l.card) return no_card();
    return l.card->write();
}

// Each row gives a name, then its getter, setter and method, with null for what the name does not
// offer. The row of nulls marks the end and must stay last. The handlers are static functions, so
// one table serves every card object and each handler finds its object through `self`.
const RacMember* CRacCardObject::get_member_table() const {
    // The PIN attributes are set-only: what the server handed over is never
    // read back, not even whether it is held.
    static const RacMember table[] = {
        {"card_present", &get_card_present, nullptr, nullptr},
        {"hw", &get_hw, nullptr, nullptr},
        {"auth_pin", nullptr, &set_auth_pin, nullptr},
        {"sign_pin", nullptr, &set_sign_pin, nullptr},
        {"CardType", &get_card_type, nullptr, nullptr},
        {"SerialNumber", &get_serial_number, nullptr, nullptr},
        {"CardStatus", &get_card_status, nullptr, nullptr},
        {"CardLifeCycle", &get_card_life_cycle, nullptr, nullptr},
        {"pin1Status", &get_pin1_status, nullptr, nullptr},
        {"pin1Remaining", &get_pin1_remaining, nullptr, nullptr},
        {"pin2Status", &get_pin2_status, nullptr, nullptr},
        {"pin2Remaining", &get_pin2_remaining, nullptr, nullptr},
        {"PIN1UnblockingAttemptsLeft", &get_pin1_unblocking, nullptr, nullptr},
        {"PIN2UnblockingAttemptsLeft", &get_pin2_unblocking, nullptr, nullptr},
        {"NdxFile", &get_ndx_file, nullptr, nullptr},
        {"sign", nullptr, nullptr, &sign},
        {"change_pin", nullptr, nullptr, &change_pin},
        {"block_card", nullptr, nullptr, &block_card},
        {"unblock_pin", nullptr, nullptr, &unblock_pin},
        {"create", nullptr, nullptr, &create},
        {"delete", nullptr, nullptr, &delete_},
        {"write", nullptr, nullptr, &write},
        {"pin3", nullptr, &set_pin3, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

} // namespace vesk::agent::rac
