// PIN management of the profile: the three PIN states, the PIN block sent to
// the card, verification by value and on the PIN pad, presenting the cached
// value again before key operations, the signature PIN's linger time, the PIN
// queries and the change status kept in the AODF.
//
// A PIN counts as submitted only once the card has accepted it, and every
// refusal wipes the cached value: a stale PIN is never sent again, so the
// card's retry counter is not burnt down by the profile on its own.
#include <cstring>
#include <ctime>

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/asn1/values.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// No such object (without a table row of its own).
constexpr std::uint32_t kNotPresent = 102;
constexpr std::uint32_t kInitializedFlag = pkcs15::named_bit(4);
constexpr std::uint8_t kMasterFile[] = {0x3F, 0x00};

const char* pin_word(std::uint32_t id) { return id == 1 ? "auth" : "sign"; }

std::string_view text_of(const SecureBuffer& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The IK as bytes from its hex text; false for text that is not hex.
bool ik_block(std::string_view hex, SecureBuffer& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.empty() || hex.size() % 2) return false;
    out.clear();
    out.resize(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            out.clear();
            return false;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

} // namespace

std::int64_t Pkcs15Card::now() const { return m_clock ? m_clock() : static_cast<std::int64_t>(std::time(nullptr)); }

void Pkcs15Card::apply_forgotten_pins() {
    if (!m_forgetPins.exchange(false, std::memory_order_acq_rel)) return;
    // The management key is needed again only where one was given.
    if (m_pin3.has_cached) m_pin3.needed = 1;
    for (PinState* s : {&m_pin1, &m_pin2, &m_pin3}) {
        s->cached.clear();
        s->has_cached = false;
        s->linger_deadline = 0;
    }
    m_pin1.needed = m_pin2.needed = 1;
}

PinState* Pkcs15Card::pin_state(std::uint32_t id) {
    apply_forgotten_pins();
    switch (id) {
    case 1: return &m_pin1;
    case 2:
        if (m_pin2.linger_deadline != 0 && now() >= m_pin2.linger_deadline) {
            VESK_TRACE(TRC_INFO, "VESK: PKCS#15 Sign PIN linger timeout\n");
            m_pin2.needed = 1;
            m_pin2.linger_deadline = 0;
        }
        return &m_pin2;
    case 3: return &m_pin3;
    default: VESK_TRACE(TRC_ERROR, "VESK: Invalid PKCS#15 PIN ID %d\n", int(id)); return nullptr;
    }
}

std::uint32_t Pkcs15Card::submit_pin(std::uint32_t id, std::string_view text) {
    PinState* s = pin_state(id);
    if (!s) return VeskReportError(E_INVALID_PARAMETER, "Bad pinID %d", int(id));
    s->cached.assign(text.data(), text.size());
    s->has_cached = true;
    s->needed = 0;
    s->linger_deadline = 0;
    return 0;
}

void Pkcs15Card::set_pin_needed(std::uint32_t id, std::uint32_t needed, bool immediate) {
    PinState* s = pin_state(id);
    if (!s) return;
    if (id == 2 && !immediate && s->needed == 0 && needed != 0 && m_multiSignTime != 0) {
        s->linger_deadline = now() + m_multiSignTime;
        return;
    }
    s->needed = needed;
}

void Pkcs15Card::forget_pin(std::uint32_t id) {
    PinState* s = pin_state(id);
    if (!s) return;
    s->needed = 1;
    s->linger_deadline = 0;
    s->cached.clear();
    s->has_cached = false;
}

std::uint32_t Pkcs15Card::card_pin_id(std::uint32_t id) {
    const std::int32_t role = id == 1 ? kRoleAuthKey : id == 2 ? kRoleSignKey : 0;
    if (role == 0) return id;
    CCardObject* key = find_card_object(role);
    if (!key || key->m_authId.empty()) return id;
    return key->m_authId.data[0];
}

std::uint32_t Pkcs15Card::find_pin_object(std::uint32_t id, CPKCS15AuthenticationObject** out) {
    *out = nullptr;
    if (id != 1 && id != 2) return VeskReportError(E_INVALID_PARAMETER, "Invalid pin ID %d", int(id));
    // The authIds come with the roles, assigned at the first lookup.
    (void)find_directory(kDirAuthObjects);
    const Buffer& authId = pin_state(id)->authId;
    for (auto& d : m_directories) {
        if (d->m_kind != kDirAuthObjects) continue;
        for (auto& e : d->m_entries) {
            if (!authId.empty() && e->m_iD == authId) {
                *out = static_cast<CPKCS15AuthenticationObject*>(e.get());
                return 0;
            }
        }
    }
    return VeskReportError(kNotPresent, "PIN object %d is not present in PKCS#15 structure", int(id));
}

std::uint32_t Pkcs15Card::build_pin_block(std::string_view text, std::uint32_t id, SecureBuffer& out) {
    out.clear();
    if (id == 3) {
        if (!ik_block(text, out)) return VeskReportError(E_DATA_ERROR, "Bad IK value");
        return 0;
    }
    CPKCS15AuthenticationObject* pin = nullptr;
    if (std::uint32_t rc = find_pin_object(id, &pin)) return rc;
    const auto& attrs = pin->m_entry.m_pin.m_typeAttributes;
    const std::uint32_t stored = pkcs15::integer_ulong(attrs.m_storedLength);
    const std::uint32_t type = pkcs15::integer_ulong(attrs.m_pinType);
    if (stored == 0) return 0;
    if (type > 2) return VeskReportError(E_CARD_ERROR, "Unsupported PIN type");
    const auto pad_char = attrs.m_padChar.present() ? attrs.m_padChar.contents() : std::span<const std::uint8_t>{};
    const std::uint8_t pad = !pad_char.empty() ? pad_char[0] : type == 0 ? 0xFF : 0x00;
    // A PIN that does not fit is refused here: cut short it would be a
    // different PIN and cost a try on the card.
    const std::size_t fits = type == 0 ? 2u * stored : stored;
    if (text.size() > fits)
        return VeskReportError(id == 1 ? E_CARD_WRONG_AUTHPIN : E_CARD_WRONG_SIGNPIN,
                               "The PIN is longer than the card takes");
    out.resize(stored);
    for (std::size_t i = 0; i < stored; ++i) out[i] = pad;
    if (type == 0) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const std::uint8_t digit = static_cast<std::uint8_t>(text[i]) & 0x0F;
            std::uint8_t& b = out[i / 2];
            b = i % 2 == 0 ? static_cast<std::uint8_t>(digit << 4 | (pad & 0x0F))
                           : static_cast<std::uint8_t>((b & 0xF0) | digit);
        }
    } else if (!text.empty()) {
        std::memcpy(out.data(), text.data(), text.size());
    }
    return 0;
}

std::uint32_t Pkcs15Card::select_pin_path(std::uint32_t id) {
    if (id != 1 && id != 2) return VeskReportError(E_INVALID_PARAMETER, "Invalid pin ID %d", int(id));
    CPKCS15AuthenticationObject* pin = nullptr;
    if (find_pin_object(id, &pin)) {
        return 0;
    }
    Buffer path;
    const auto& attrs = pin->m_entry.m_pin.m_typeAttributes;
    if (attrs.m_path.present()) {
        if (std::uint32_t rc = pkcs15::path_bytes(attrs.m_path, &path)) return rc;
    }
    if (path.empty() && path.assign(kMasterFile, sizeof kMasterFile))
        return VeskReportError(E_NO_MEMORY, "Out of memory");
    if (std::uint32_t rc = m_cardDevice->select_file_cmd(path, kSelectPath)) return rc;
    m_selectedApplication = kAppUnknown;
    m_selectedFile.clear();
    return 0;
}

std::uint32_t Pkcs15Card::verify_pin(const char* pin, std::uint8_t reference) {
    const std::uint32_t id = reference;
    if (id < 1 || id > 3) return VeskReportError(E_INVALID_PARAMETER, "Unknown pin ID");
    if (!pin || !*pin)
        return VeskReportError(id == 1 ? E_CARD_WRONG_AUTHPIN : id == 2 ? E_CARD_WRONG_SIGNPIN : E_CARD_WRONG_IK, "%s",
                               "");
    const std::string_view text(pin);
    const std::uint32_t c = card_pin_id(id);
    if (!pin_state(c)) return VeskReportError(E_INVALID_PARAMETER, "Bad pinID %d", int(c));
    SecureBuffer block;
    if (std::uint32_t rc = build_pin_block(text, c, block)) return rc;
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    if (c != 3) {
        if (std::uint32_t rc = select_pin_path(c)) {
            forget_pin(c);
            return rc;
        }
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Verifying %s-Pincode.\n", pin_word(c));
    const BufferView view(block.span());
    if (std::uint32_t rc = m_cardDevice->verify_pin_cmd(c, view.get())) {
        forget_pin(c);
        if (rc == E_CARD_WRONG_IK) m_lifeCycle = 0;
        return rc;
    }
    if (std::uint32_t rc = submit_pin(c, text)) return rc;
    return c != 3 ? publish_private_keys(c) : 0;
}

std::uint32_t Pkcs15Card::verify_pin_pinpad(std::uint8_t reference) {
    const std::uint32_t id = reference;
    if (id != 1 && id != 2) return VeskReportError(E_INVALID_PARAMETER, "Unknown pin ID");
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    if (std::uint32_t rc = select_pin_path(id)) {
        set_pin_needed(id, 1, true);
        return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Verifying %s-Pincode.\n", pin_word(id));
    const Buffer empty;
    if (std::uint32_t rc = m_cardDevice->verify_pin_cmd(id, empty)) {
        set_pin_needed(id, 1, true);
        if (rc == E_CARD_WRONG_IK) m_lifeCycle = 0;
        return rc;
    }
    return publish_private_keys(id);
}

std::uint32_t Pkcs15Card::reverify_pin(std::uint32_t id, bool select_path) {
    const std::uint32_t c = card_pin_id(id);
    std::uint32_t needed = 0;
    if (std::uint32_t rc = pin_needed(static_cast<std::uint8_t>(c), needed)) return rc;
    PinState* s = pin_state(c);
    if (needed || !s->has_cached) {
        const std::uint32_t code = c == 1 ? E_CARD_AUTH_PIN_NEEDED : c == 2 ? E_CARD_SIGN_PIN_NEEDED : E_CARD_MANKEY_NEEDED;
        return VeskReportError(code, "Pincode %d was not submitted", int(c));
    }
    SecureBuffer block;
    if (c == 3) {
        if (!ik_block(text_of(s->cached), block)) return VeskChainError(E_CARD_WRONG_IK, "Bad IK value");
    } else {
        if (select_path) {
            if (std::uint32_t rc = select_pin_path(c)) return rc;
        }
        if (std::uint32_t rc = build_pin_block(text_of(s->cached), c, block)) return rc;
    }
    const BufferView view(block.span());
    if (std::uint32_t rc = m_cardDevice->verify_pin_cmd(c, view.get())) {
        // The card no longer takes this value: never present it again.
        forget_pin(c);
        if (rc == E_CARD_WRONG_IK) m_lifeCycle = 0;
        return rc;
    }
    return c != 3 ? publish_private_keys(c) : 0;
}

// --- queries ----------------------------------------------------------------------------

std::uint32_t Pkcs15Card::pin_remain(std::uint8_t pin, std::uint16_t& remain) {
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    if (std::uint32_t rc = select_pin_path(pin)) return rc;
    return m_cardDevice->get_pin_status_cmd(pin, remain);
}

std::uint32_t Pkcs15Card::pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) {
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    if (std::uint32_t rc = select_pin_path(pin)) return rc;
    return m_cardDevice->pin_unblock_attempt_cmd(pin, remain);
}

std::uint32_t Pkcs15Card::pin_needed(std::uint8_t pin, std::uint32_t& needed) {
    PinState* s = pin_state(pin);
    if (!s) {
        VESK_TRACE(TRC_ERROR, "VESK: PKCS#15 ID %d is wrong type of pincode ID!.\n", int(pin));
        return VeskReportError(E_INVALID_PARAMETER, "Wrong pinID %d", int(pin));
    }
    needed = s->needed;
    return 0;
}

std::uint32_t Pkcs15Card::pin_needed_ex(std::uint32_t, std::uint32_t& auth_needed, std::uint32_t& sign_needed) {
    // As they stand: an expired linger deadline is applied by the next use
    // of the signature PIN, not here.
    apply_forgotten_pins();
    auth_needed = m_pin1.needed;
    sign_needed = m_pin2.needed;
    return 0;
}

std::uint32_t Pkcs15Card::pin_length(std::uint8_t pin, std::uint16_t& min, std::uint16_t& max) {
    min = max = 0;
    CPKCS15AuthenticationObject* object = nullptr;
    if (std::uint32_t rc = find_pin_object(pin, &object)) return rc;
    const auto& attrs = object->m_entry.m_pin.m_typeAttributes;
    min = static_cast<std::uint16_t>(pkcs15::integer_ulong(attrs.m_minLength));
    max = static_cast<std::uint16_t>(pkcs15::integer_ulong(attrs.m_storedLength));
    return 0;
}

std::uint32_t Pkcs15Card::pin_files(std::uint16_t& count) {
    count = static_cast<std::uint16_t>(count_card_objects(kRolePin));
    return 0;
}

std::uint32_t Pkcs15Card::pin_change_status(std::uint8_t pin, std::uint32_t& status) {
    static const char* const names[] = {"", "NEEDED", "NOT_NEEDED", "FORCE"};
    CPKCS15AuthenticationObject* object = nullptr;
    if (std::uint32_t rc = find_pin_object(pin, &object)) {
        if (rc == E_INVALID_PARAMETER) return rc;
        VESK_TRACE(TRC_LOGIC, "VESK: Pin object not found.\n");
        status = 2;
    } else if (pkcs15::bit_flags(object->m_entry.m_pin.m_typeAttributes.m_pinFlags) & kInitializedFlag) {
        VESK_TRACE(TRC_LOGIC, "VESK: Pin initialized before.\n");
        status = 2;
    } else {
        VESK_TRACE(TRC_LOGIC, "VESK: Pin not initialized before.\n");
        status = m_changeForced ? 3 : 1;
    }
    VESK_TRACE(TRC_FLOW, "VESK: Returned value was %s.\n", names[status]);
    return 0;
}

std::uint32_t Pkcs15Card::pin_change_date(std::uint8_t pin, TTime& when) {
    CPKCS15AuthenticationObject* object = nullptr;
    if (std::uint32_t rc = find_pin_object(pin, &object)) return rc;
    const auto& changed = object->m_entry.m_pin.m_typeAttributes.m_lastPinChange;
    if (!changed.present())
        return VeskReportError(E_CARD_ERROR, "Last pin change flag is not represented on this card");
    if (std::uint32_t rc = changed.get_time(&when)) return rc;
    VESK_TRACE(TRC_FLOW, "VESK: Pincode was changed at : %04d-%02d-%02d %02d:%02d:%02d.\n", int(when.year),
               int(when.month), int(when.day), int(when.hour), int(when.minute), int(when.second));
    return 0;
}

std::uint32_t Pkcs15Card::set_pin_change_status(std::uint8_t pin, std::uint32_t& status) {
    if (status == 0) return VeskReportError(E_NOT_SUPPORTED, "%s", "");
    // The AODF and TokenInfo writes need the card powered and selected.
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    if (std::uint32_t rc = select_pin_path(pin)) return rc;
    CPKCS15AuthenticationObject* object = nullptr;
    // Nothing to mark without the PIN's object: its absence is the answer.
    if (std::uint32_t rc = find_pin_object(pin, &object)) return rc;
    auto& attrs = object->m_entry.m_pin.m_typeAttributes;
    if (std::uint32_t rc = status == 2 ? set_bits(attrs.m_pinFlags, kInitializedFlag)
                                       : clear_bits(attrs.m_pinFlags, ~kInitializedFlag))
        return rc;
    TTime t{};
    if (std::uint32_t rc = VeskGetCurrentTime(t)) return rc;
    if (std::uint32_t rc = attrs.m_lastPinChange.set_time(t)) return rc;
    object->m_modified = 1;
    write_pin_objects();
    const std::uint32_t forced = status == 3 ? 1 : 0;
    m_changeForced = static_cast<std::int32_t>(forced);
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "CardProfiles", "PKCS15", vyx::CfgFlagCreate | vyx::CfgFlagWrite) != vyx::CfgOk) return 1;
    vyx::CfgKeyPtr key(k);
    if (vyx::CfgSetValue(k, "ChangeForced", vyx::CfgTypeDword, 0, 0, &forced, sizeof forced) != vyx::CfgOk) return 1;
    return 0;
}

} // namespace vesk
