// Card detection: the personalisation probe, the profile search, the device
// and profile factories and the empty profile.
#include "cardserver/server/card_detect.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <mutex>

#include "cardserver/drivers/aventra/aventra_card.h"
#include "cardserver/drivers/cardos/cardos_card.h"
#include "cardserver/drivers/cryptoflex/cryptoflex_card.h"
#include "cardserver/drivers/dotnet/dotnet_card.h"
#include "cardserver/drivers/setcos/setcos_card.h"
#include "cardserver/drivers/starcos/starcos_card.h"
#include "cardserver/drivers/teid/teid_card.h"
#include "cardserver/minidriver/etoken_card.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// Adapts AventraCardCreate to the CardDeviceMaker signature. The driver needs only the reader, so
// type and server are dropped. The next three functions do the same for their drivers.
std::uint32_t make_aventra(std::uint32_t, ICardReaderDevice* reader, ICardCardServerEx*, ICardCardDevice** out) {
    return AventraCardCreate(reader, out);
}

std::uint32_t make_setcos(std::uint32_t, ICardReaderDevice* reader, ICardCardServerEx*, ICardCardDevice** out) {
    return SetcosCardCreate(reader, out);
}

std::uint32_t make_cryptoflex(std::uint32_t, ICardReaderDevice* reader, ICardCardServerEx*, ICardCardDevice** out) {
    return CryptoflexCardCreate(reader, out);
}

std::uint32_t make_teid(std::uint32_t, ICardReaderDevice* reader, ICardCardServerEx*, ICardCardDevice** out) {
    return TeidCardCreate(reader, out);
}

// The drivers built into the card server, by card device type.
CardDeviceMaker built_in_maker(std::uint32_t type) {
    // Captureless lambdas convert to plain function pointers, so they fit the table like the named
    // functions above. A type without a case gives null, which make_card_device turns into an
    // error.
    switch (type) {
    case kDeviceSetcos: return make_setcos;
    case kDeviceCryptoflex: return make_cryptoflex;
    case kDeviceTeid: return make_teid;
    case kDeviceAventra: return make_aventra;
    case kDeviceCardos: return [](std::uint32_t, ICardReaderDevice* r, ICardCardServerEx*, ICardCardDevice** out) { return CardosCardCreate(r, out); };
    case kDeviceDotnet: return [](std::uint32_t, ICardReaderDevice* r, ICardCardServerEx* s, ICardCardDevice** out) { return DotnetCardCreate(r, s, out); };
    case kDeviceStarcos: return [](std::uint32_t, ICardReaderDevice* r, ICardCardServerEx*, ICardCardDevice** out) { return StarcosCardCreate(r, out); };
    case kDeviceEtoken: return [](std::uint32_t, ICardReaderDevice* r, ICardCardServerEx* s, ICardCardDevice** out) { return eTokenCardCreate(r, s, out); };
    default: return nullptr;
    }
}

// Fills the table by asking built_in_maker for each index, so the card device type is the index
// itself. Slots without a driver stay null. A driver whose type is 16 or more would also need a
// larger array here, because both users of the table check the type against its size.
std::array<CardDeviceMaker, 16> built_in_makers() {
    std::array<CardDeviceMaker, 16> makers{};
    for (std::uint32_t t = 0; t < makers.size(); ++t) makers[t] = built_in_maker(t);
    return makers;
}

// Guards both g_device_makers and g_pkcs15_maker. It is held only while a pointer is read or
// written, never while a maker runs.
std::mutex g_makers_lock;
std::array<CardDeviceMaker, 16> g_device_makers = built_in_makers();
Pkcs15ProfileMaker g_pkcs15_maker = nullptr;

// Reports the error and returns its code in one step, so a refusing method needs a single
// statement. Those methods leave their output parameters as the caller passed them.
std::uint32_t not_formatted() { return VeskReportError(E_NOT_SUPPORTED, "This card is not formatted yet"); }

// A card without an application this system knows: it names itself and its
// state through the card device and refuses everything else.
class EmptyCardProfile final : public ICardCardProfile, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardProfile, ICardCard>(this, id, out);
    }

    // Has to succeed before any other method is called: the rest use reader_ and device_ without
    // checking for null. Nothing is sent to the card here.
    std::uint32_t open(ICardReaderDevice* reader, ICardCardDevice* device) override {
        if (!reader || !device) return VeskReportError(E_INVALID_PARAMETER, "open: missing reader or card device");
        reader_ = reader;
        device_ = device;
        return 0;
    }

    // Answered by the reader device alone, so the card is not powered for it; present() and
    // get_reader() work the same way.
    std::uint32_t get_in_reader(char** reader) override { return reader_->name(reader); }
    std::uint32_t get_card_name(char** name) override {
        return powered([&] { return device_->card_name(name); });
    }
    std::uint32_t get_card_life_cycle(std::uint32_t& state) override {
        return powered([&] { return device_->card_life_cycle(state); });
    }
    std::uint32_t get_card_status(std::uint32_t& status) override {
        return powered([&] { return device_->card_status(status); });
    }
    std::uint32_t present(std::uint32_t& present) override { return reader_->card_present(present); }
    std::uint32_t get_reader(ICardReader** out) override {
        return reader_->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
    }
    std::uint32_t get_card_number(char** number) override {
        return powered([&] { return device_->card_number(number); });
    }
    std::uint32_t identify(ISecCredentials**) override { return not_formatted(); }
    std::uint32_t pin_remain(std::uint8_t, std::uint16_t&) override { return not_formatted(); }
    std::uint32_t pin_unblock_remain(std::uint8_t, std::uint16_t&) override { return not_formatted(); }
    std::uint32_t pin_needed(std::uint8_t, std::uint32_t&) override { return not_formatted(); }
    std::uint32_t pin_needed_ex(std::uint32_t, std::uint32_t&, std::uint32_t&) override { return not_formatted(); }
    std::uint32_t pin_length(std::uint8_t, std::uint16_t&, std::uint16_t&) override { return not_formatted(); }
    std::uint32_t pin_files(std::uint16_t&) override { return not_formatted(); }
    // Unlike the other PIN queries, this one succeeds: it gives the fixed status 2 for every PIN
    // reference, without asking the card.
    std::uint32_t pin_change_status(std::uint8_t, std::uint32_t& status) override {
        status = 2;
        return 0;
    }
    std::uint32_t pin_change_date(std::uint8_t, TTime&) override { return not_formatted(); }
    std::uint32_t verify_pin(const char*, std::uint8_t) override { return not_formatted(); }
    std::uint32_t change_pin(const char*, const char*, std::uint8_t) override { return not_formatted(); }
    std::uint32_t unblock_pin(const char*, const char*, std::uint8_t) override { return not_formatted(); }
    std::uint32_t create_object(std::uint32_t, IBase**) override { return not_formatted(); }
    std::uint32_t add_object(const char*, std::uint32_t, IBase*) override { return not_formatted(); }
    std::uint32_t delete_object(const char*, std::uint32_t) override { return not_formatted(); }
    std::uint32_t write() override { return not_formatted(); }
    // Hands out no issuer object: the output is cleared first, and the result is whatever the
    // device's issue_card returns. A caller must therefore expect null even when the code is 0.
    std::uint32_t get_card_issuer(IBase** out) override {
        if (out) *out = nullptr;
        return device_->issue_card();
    }
    std::uint32_t get_card_device(ICardCardDevice** out) override {
        return device_->query_interface(ICardCardDevice::iid, reinterpret_cast<void**>(out));
    }
    std::uint32_t read_nadrix_file(Buffer&) override { return not_formatted(); }
    std::uint32_t read_encrypted_pin(std::uint8_t, Buffer&) override { return not_formatted(); }
    std::uint32_t read_mothercard_publickey(Buffer&) override { return not_formatted(); }
    std::uint32_t set_pin_change_status(std::uint8_t, std::uint32_t&) override { return not_formatted(); }
    std::uint32_t verify_pin_pinpad(std::uint8_t) override { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }

private:
    // Private, so the object can't be put on the stack or deleted from outside; it ends through
    // its reference count.
    ~EmptyCardProfile() override = default;

    // Runs one device call with the reader powered. If power-up fails, that code is returned and f
    // is not called. The return value of f is computed before p is destroyed, so power-down comes
    // after the card call has finished.
    template <class F>
    std::uint32_t powered(F&& f) {
        PoweredReader p(reader_.get());
        if (p.result()) return p.result();
        return f();
    }

    sComMember<ICardReaderDevice> reader_;
    sComMember<ICardCardDevice> device_;
};

} // namespace

void set_card_device_maker(std::uint32_t type, CardDeviceMaker maker) {
    std::lock_guard g(g_makers_lock);
    // A null maker looks the built-in driver up again, so a replacement can be undone without
    // saving the old pointer. A type of 16 or more is ignored silently.
    if (type < g_device_makers.size()) g_device_makers[type] = maker ? maker : built_in_maker(type);
}

void set_pkcs15_profile_maker(Pkcs15ProfileMaker maker) {
    std::lock_guard g(g_makers_lock);
    g_pkcs15_maker = maker;
}

std::uint32_t make_card_device(std::uint32_t type, ICardReaderDevice* reader, ICardCardServerEx* server,
                               ICardCardDevice** out) {
    // The pointer is copied under the lock and called after the lock is released. A maker may then
    // take its time, or call set_card_device_maker itself, without blocking on the non-recursive
    // mutex.
    CardDeviceMaker maker = nullptr;
    {
        std::lock_guard g(g_makers_lock);
        if (type < g_device_makers.size()) maker = g_device_makers[type];
    }
    if (!maker) return VeskReportError(E_INTERNAL, "Unsupported CardDevice");
    return maker(type, reader, server, out);
}

std::uint32_t make_empty_card_profile(ICardCardProfile** out) {
    // The nothrow form turns a failed allocation into an error code instead of an exception. In
    // that case *out is not written.
    auto* p = new (std::nothrow) EmptyCardProfile;
    if (!p) return VeskReportError(E_NO_MEMORY, "EmptyCardProfile");
    *out = p;
    return 0;
}

std::uint32_t make_card_profile(std::uint32_t type, ICardReaderDevice* reader, ICardCardDevice* device,
                                ICardCardServerEx* server, const char* atr_hex, ICardCardProfile** out,
                                std::uint32_t* opened_type) {
    // Owns the new profile until detach() at the end. Each early return, a failed open included,
    // releases it and leaves *out and *opened_type unwritten.
    sComMember<ICardCardProfile> profile;
    if (type == kProfileEmpty) {
        if (auto rc = make_empty_card_profile(profile.put())) return rc;
    } else if (type == kProfilePkcs15) {
        Pkcs15ProfileMaker maker;
        {
            std::lock_guard g(g_makers_lock);
            maker = g_pkcs15_maker;
        }
        if (maker) {
            if (auto rc = maker(server, profile.put())) return rc;
        } else {
            VESK_TRACE(TRC_LOGIC,
                       "VESK: Failed to find a card profile for a card with ATR %s, empty card profile created\n",
                       atr_hex);
            // Changing type here makes the trace below and *opened_type name the profile really
            // opened: a request for type 3 without a maker reports 1.
            type = kProfileEmpty;
            if (auto rc = make_empty_card_profile(profile.put())) return rc;
        }
    } else {
        return VeskReportError(E_CARD_UNKNOWN, "Unknown card profile %d", static_cast<int>(type));
    }
    // Both kinds of profile are opened here, so a maker must return its profile unopened.
    if (auto rc = profile->open(reader, device)) return rc;
    VESK_TRACE(TRC_LOGIC, "VESK: Cardprofile object of type %d was opened successfully!.\n", static_cast<int>(type));
    if (opened_type) *opened_type = type;
    *out = profile.detach();
    return 0;
}

std::uint32_t read_nadrix_kind(ICardCardDevice* device, std::uint32_t& kind) {
    static const std::uint8_t kPath[] = {0x2F, 0xFF};
    Buffer path;
    if (path.assign(kPath, sizeof kPath)) return VeskReportError(E_NO_MEMORY, "read_nadrix_kind");
    // A missing file is a valid answer, reported as kind 1 with code 0. Any other select failure
    // is an error and leaves kind unchanged.
    std::uint32_t rc = device->select_file_cmd(path, kSelectPath);
    if (rc == kCardFileMissing) {
        kind = 1;
        return 0;
    }
    if (rc) return VeskChainError(E_CANT_DETECT_CARDTYPE, "Failed to select nrxfile");
    Buffer data;
    rc = device->read_cmd(0, 5, data);
    if (rc) return VeskChainError(E_CANT_DETECT_CARDTYPE, "Failed to read nrxfile");
    // A read can succeed and still return fewer bytes than asked for, so the size is checked
    // before the fifth byte is used. For data 00 00 00 00 02 the kind is 2.
    if (data.size < 5) return VeskReportError(E_CANT_DETECT_CARDTYPE, "Failed to read nrxfile");
    kind = data.data[4];
    return 0;
}

// Tries the entries in table order and the first match wins, so more specific entries belong
// earlier. AID and DF entries send a select to the card, so the search can change which file is
// selected. The result points into the caller's list and is valid only as long as that list.
std::uint32_t find_card_profile(std::span<const CardProfileEntry> list, ICardCardDevice* device, const char* atr_hex,
                                const CardProfileEntry** out) {
    for (const auto& entry : list) {
        // Splits a rule such as "ATR=3B00;note" into the key "ATR" and the value "3B00": the key
        // ends at the first '=', and the value stops at the next ';'. Only the first 254
        // characters count. A rule without '=' or with an empty value is skipped.
        std::string text = entry.match.substr(0, 254);
        auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string key = text.substr(0, eq);
        std::string value = text.substr(eq + 1);
        value = value.substr(0, value.find(';'));
        if (value.empty()) continue;
        Buffer bytes;
        // Runs for every key, ATR included, so a value that is not valid hex ends the whole search
        // with an error rather than skipping the entry.
        if (auto rc = VeskBufferFromHex(value.c_str(), bytes)) return rc;
        bool matched = false;
        if (key == "AID" || key == "DF") {
            std::uint32_t rc = key == "AID" ? device->select_aid_cmd(bytes) : device->select_file_cmd(bytes, kSelectPath);
            // A blank card answers 102 (no such application): that profile
            // does not apply, as with 5506.
            if (rc == E_FILE_NOT_FOUND || rc == kCardFileMissing) continue;
            // Any other select failure says nothing about whether the application exists, so the
            // search stops instead of moving on to a wrong profile.
            if (rc) return rc;
            matched = true;
        } else if (key == "ATR") {
            // Compares the hex text without regard to case, so a table may use either. The whole
            // ATR must be equal; there is no mask or prefix match.
            matched = atr_hex && strcasecmp(atr_hex, value.c_str()) == 0;
        }
        if (matched) {
            *out = &entry;
            return 0;
        }
    }
    return VeskReportError(E_CANT_DETECT_CARDTYPE, "No card profile matches the card");
}

std::uint32_t detect_card(std::span<const CardDeviceEntry> devices, std::span<const CardProfileEntry> profiles,
                          ICardReaderDevice* reader, ICardCardServerEx* server, ICardCardProfile** out,
                          std::uint32_t* profile_type) {
    if (!reader || !out) return VeskReportError(E_INVALID_PARAMETER, "detect_card: missing parameter");
    // Cleared first, so it reads 0 both for a device that is its own profile and when detection
    // fails before a profile is opened.
    if (profile_type) *profile_type = 0;
    Buffer atr;
    if (auto rc = reader->get_atr(atr)) return rc;
    char* hex_raw = nullptr;
    if (VeskBufferToHex(atr, &hex_raw)) return VeskReportError(E_NO_MEMORY, "detect_card");
    // Copied into a string so that the library's buffer can be freed at once, before the many
    // returns below.
    std::string atr_hex = hex_raw;
    VeskStringFree(hex_raw);

    const CardDeviceEntry* entry = find_card_device(devices, atr);
    if (!entry) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to find card device for this type of card. ATR %s\n", atr_hex.c_str());
        return VeskReportError(E_CARD_UNKNOWN, "Unknown card");
    }
    sComMember<ICardCardDevice> device;
    if (auto rc = make_card_device(entry->type, reader, server, device.put())) return rc;
    VESK_TRACE(TRC_LOGIC, "VESK: A card device was created for a card with ATR %s\n", atr_hex.c_str());

    sComMember<ICardCardProfile> own;
    // A device that also offers the profile interface is opened directly. The personalisation
    // probe, the profile table and the power-up below are all skipped for it.
    if (device->query_interface(ICardCardProfile::iid, reinterpret_cast<void**>(own.put())) == 0) {
        if (auto rc = own->open(reader, device.get())) return rc;
        *out = own.detach();
        return 0;
    }

    // Keeps the reader powered across the probe, the table search and the opening of the profile.
    // It is declared after device, so power-down happens before the device reference is released.
    PoweredReader powered(reader);
    if (powered.result()) return powered.result();
    std::uint32_t kind = 1;
    // A failed probe does not end detection: known_kind becomes false and the profile table
    // decides, as it does for kind 1 or any other kind not listed below.
    bool known_kind = read_nadrix_kind(device.get(), kind) == 0;
    std::uint32_t type;
    if (known_kind && kind == 0) {
        type = kProfileEmpty;
    } else if (known_kind && (kind == 2 || kind == 3 || kind == 5 || kind == 8 || kind == 9)) {
        type = kProfileNadrix;
    } else {
        const CardProfileEntry* profile = nullptr;
        std::uint32_t rc = find_card_profile(profiles, device.get(), atr_hex.c_str(), &profile);
        // No match is not a failure for the caller: the card still opens, with the empty profile.
        // Other codes, such as a failed select, are returned.
        if (rc == E_CANT_DETECT_CARDTYPE) {
            VESK_TRACE(TRC_LOGIC,
                       "VESK: Failed to find a card profile for a card with ATR %s, empty card profile created\n",
                       atr_hex.c_str());
            type = kProfileEmpty;
        } else if (rc) {
            return rc;
        } else {
            type = profile->type;
        }
    }
    return make_card_profile(type, reader, device.get(), server, atr_hex.c_str(), out, profile_type);
}

} // namespace vesk
