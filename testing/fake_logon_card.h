#pragma once
// A card, a reader and a logon session that the dialog and card-export
// tests drive (test code only). The card keeps two PINs with try counters
// and one PUK the way a card does: a wrong PIN counts down, the last one
// blocks, the PUK sets a new PIN and the full count again. A test can make
// any one call answer a code of its choice.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/card/session/session.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk::testing {

#define FAKE_LOGON_UNUSED(signature) \
    std::uint32_t signature override { return VeskReportError(E_NOT_IMPLEMENTED, "%s", "fake"); }

inline std::uint32_t out_string(const std::string& text, char** out) {
    if (!out) return E_INVALID_PARAMETER;
    *out = VeskStringDup(text.c_str());
    return 0;
}

class FakeCard final : public ICardCard, public sComBase {
public:
    struct Pin {
        std::string value;
        std::uint16_t tries = 3;
        std::uint16_t full = 3;
        std::uint32_t needed = 1;
    };
    std::map<std::uint8_t, Pin> pins{{1, {"1234"}}, {2, {"123456"}}};
    std::string puk = "12345678";
    std::uint16_t min_length = 4, max_length = 8;
    std::string name = "MyEID";
    std::string reader = "Fake Reader";
    std::uint32_t status = 1, life_cycle = 3, change_status_auth = 2, change_status_sign = 2;
    std::uint16_t pin_file_count = 2;
    bool soft = false; // a soft EID answers 5510 for either PIN, as the soft reader does
    // What a wrong PIN on the last try answers (0: the wrong-PIN code, as
    // cards that count to 0 first and refuse with "blocked" later do).
    std::uint32_t last_wrong = E_CARD_BLOCKED;
    // Answers of single calls by name ("change_pin 2", "pin_remain 1",
    // "verify_pin 1", "unblock_pin 1", "get_card_name", ...), used once each.
    std::map<std::string, std::vector<std::uint32_t>> inject;
    std::vector<std::string> calls;
    std::vector<std::string> values; // PINs as the card got them
    bool gone = false;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCard>(this, id, out);
    }

    std::uint32_t get_in_reader(char** out) override {
        if (std::uint32_t rc = check("get_in_reader")) return rc;
        return out_string(reader, out);
    }
    std::uint32_t get_card_name(char** out) override {
        if (std::uint32_t rc = check("get_card_name")) return rc;
        return out_string(name, out);
    }
    std::uint32_t get_card_life_cycle(std::uint32_t& state) override {
        state = life_cycle;
        return check("get_card_life_cycle");
    }
    std::uint32_t get_card_status(std::uint32_t& s) override {
        s = status;
        return check("get_card_status");
    }
    std::uint32_t present(std::uint32_t& p) override {
        p = 1;
        return 0;
    }
    FAKE_LOGON_UNUSED(get_reader(ICardReader**))
    FAKE_LOGON_UNUSED(get_card_number(char**))
    FAKE_LOGON_UNUSED(identify(ISecCredentials**))
    std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) override {
        if (std::uint32_t rc = check("pin_remain " + std::to_string(pin))) return rc;
        auto it = pins.find(pin);
        remain = it == pins.end() ? 0 : it->second.tries;
        return 0;
    }
    FAKE_LOGON_UNUSED(pin_unblock_remain(std::uint8_t, std::uint16_t&))
    std::uint32_t pin_needed(std::uint8_t pin, std::uint32_t& needed) override {
        if (std::uint32_t rc = check("pin_needed " + std::to_string(pin))) return rc;
        auto it = pins.find(pin);
        needed = it == pins.end() ? 0 : it->second.needed;
        return 0;
    }
    FAKE_LOGON_UNUSED(pin_needed_ex(std::uint32_t, std::uint32_t&, std::uint32_t&))
    std::uint32_t pin_length(std::uint8_t pin, std::uint16_t& min, std::uint16_t& max) override {
        min = min_length;
        max = max_length;
        return check("pin_length " + std::to_string(pin));
    }
    std::uint32_t pin_files(std::uint16_t& count) override {
        count = pin_file_count;
        return check("pin_files");
    }
    std::uint32_t pin_change_status(std::uint8_t pin, std::uint32_t& s) override {
        s = pin == 1 ? change_status_auth : change_status_sign;
        return check("pin_change_status " + std::to_string(pin));
    }
    FAKE_LOGON_UNUSED(pin_change_date(std::uint8_t, TTime&))
    std::uint32_t verify_pin(const char* pin, std::uint8_t reference) override {
        if (std::uint32_t rc = check("verify_pin " + std::to_string(reference))) return rc;
        values.push_back(pin);
        Pin& p = pins[reference];
        if (p.tries == 0)
            return VeskReportError(last_wrong ? E_CARD_BLOCKED
                                   : reference == 1 ? E_CARD_AUTHPIN_BLOCKED
                                                    : E_CARD_SIGNPIN_BLOCKED,
                                   "%s", "");
        if (p.value != pin) return wrong(p, reference);
        p.tries = p.full;
        p.needed = 0;
        return 0;
    }
    std::uint32_t change_pin(const char* old_pin, const char* new_pin, std::uint8_t reference) override {
        if (std::uint32_t rc = check("change_pin " + std::to_string(reference))) return rc;
        values.push_back(std::string(old_pin) + ">" + new_pin);
        Pin& p = pins[reference];
        if (p.tries == 0) return VeskReportError(reference == 1 ? E_CARD_AUTHPIN_BLOCKED : E_CARD_SIGNPIN_BLOCKED, "%s", "");
        if (p.value != old_pin) return wrong(p, reference);
        p.value = new_pin;
        p.tries = p.full;
        return 0;
    }
    std::uint32_t unblock_pin(const char* code, const char* new_pin, std::uint8_t reference) override {
        if (std::uint32_t rc = check("unblock_pin " + std::to_string(reference))) return rc;
        values.push_back(std::string(code) + ">" + new_pin);
        if (puk != code) return VeskReportError(E_CARD_WRONG_PUK, "%s", "");
        Pin& p = pins[reference];
        p.value = new_pin;
        p.tries = p.full;
        return 0;
    }
    FAKE_LOGON_UNUSED(create_object(std::uint32_t, IBase**))
    FAKE_LOGON_UNUSED(add_object(const char*, std::uint32_t, IBase*))
    FAKE_LOGON_UNUSED(delete_object(const char*, std::uint32_t))
    FAKE_LOGON_UNUSED(write())
    FAKE_LOGON_UNUSED(get_card_issuer(IBase**))
    FAKE_LOGON_UNUSED(get_card_device(ICardCardDevice**))
    FAKE_LOGON_UNUSED(read_nadrix_file(Buffer&))
    FAKE_LOGON_UNUSED(read_encrypted_pin(std::uint8_t, Buffer&))
    FAKE_LOGON_UNUSED(read_mothercard_publickey(Buffer&))
    FAKE_LOGON_UNUSED(set_pin_change_status(std::uint8_t, std::uint32_t&))
    FAKE_LOGON_UNUSED(verify_pin_pinpad(std::uint8_t))

private:
    ~FakeCard() override = default;
    std::uint32_t check(const std::string& call) {
        calls.push_back(call);
        auto it = inject.find(call);
        if (it == inject.end() || it->second.empty()) return gone ? E_CARD_NO_CARD : 0;
        const std::uint32_t rc = it->second.front();
        it->second.erase(it->second.begin());
        return rc;
    }
    std::uint32_t wrong(Pin& p, std::uint8_t reference) {
        if (p.tries > 0) --p.tries;
        if (p.tries == 0 && !soft && last_wrong) return VeskReportError(last_wrong, "%s", "");
        return VeskReportError(soft || reference == 1 ? E_CARD_WRONG_AUTHPIN : E_CARD_WRONG_SIGNPIN, "%s", "");
    }
};

// A reader whose card comes and goes as `present` says (a card of its own
// that open_card hands out).
class FakeReader final : public ICardReader, public sComBase {
public:
    std::function<bool()> present = [] { return true; };
    std::uint32_t present_failure = 0; // card_present answers this when set
    sComMember<FakeCard> card;
    int polls = 0;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardReader>(this, id, out);
    }
    std::uint32_t reader_type(std::uint32_t& type) override {
        type = kReaderPcsc;
        return 0;
    }
    std::uint32_t get_name(char** name) override { return out_string("Fake Reader", name); }
    std::uint32_t card_present(std::uint32_t& p) override {
        ++polls;
        const bool in = present();
        if (present_failure) return VeskReportError(present_failure, "%s", "");
        p = in ? 1 : 0;
        return 0;
    }
    std::uint32_t open_card(ICardCard** out) override {
        if (!card || !present()) return VeskReportError(E_CARD_NO_CARD, "%s", "");
        card->add_ref();
        *out = card.get();
        return 0;
    }
    FAKE_LOGON_UNUSED(get_server(ICardCardServer**))
    FAKE_LOGON_UNUSED(driver_name(char**))
    std::uint32_t locked(std::uint32_t& l) override {
        l = 0;
        return 0;
    }
    FAKE_LOGON_UNUSED(get_info(std::uint32_t, Buffer&))

private:
    ~FakeReader() override = default;
};

// The logon session of the card swap: its logon reader, the monitoring
// switch, and what reauth got (the PIN, or "-" for no value).
class FakeSession final : public ISecSession, public sComBase {
public:
    sComMember<FakeReader> reader;
    int disabled = 0, enabled = 0;
    std::vector<std::string> reauths;
    std::vector<std::uint32_t> reauth_results; // used in turn; 0 afterwards
    std::uint16_t tries = 3;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecSession>(this, id, out);
    }
    FAKE_LOGON_UNUSED(lock_request())
    std::uint32_t get_logon_device(char** name, IBase** device) override {
        if (!reader) return VeskReportError(E_NOT_FOUND, "%s", "");
        (void)out_string("Fake Reader", name);
        reader->add_ref();
        *device = static_cast<ICardReader*>(reader.get());
        return 0;
    }
    std::uint32_t disable() override {
        ++disabled;
        return 0;
    }
    std::uint32_t enable() override {
        ++enabled;
        return 0;
    }
    std::uint32_t reauth(ISComAny** in) override {
        ISComAny* value = in ? *in : nullptr;
        std::uint32_t is = 0;
        char* text = nullptr;
        if (value && value->is_type(kAnyStringType, &is) == 0 && is && value->read_string(&text) == 0) {
            reauths.push_back(text ? text : "");
            VeskStringFree(text);
        } else {
            reauths.push_back("-");
        }
        if (reauth_results.empty()) return 0;
        const std::uint32_t rc = reauth_results.front();
        reauth_results.erase(reauth_results.begin());
        return rc;
    }
    FAKE_LOGON_UNUSED(check_password_change())
    std::uint32_t pin_remain(std::uint32_t, std::uint16_t& remain) override {
        remain = tries;
        return 0;
    }
    FAKE_LOGON_UNUSED(get_cache_status(std::int32_t&))
    FAKE_LOGON_UNUSED(get_logon_server(char**))
    FAKE_LOGON_UNUSED(get_current_cred(ISecCredentials**))

private:
    ~FakeSession() override = default;
};

#undef FAKE_LOGON_UNUSED

} // namespace vesk::testing
