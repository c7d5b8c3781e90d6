// The eToken model: the minidriver card with one user PIN, and the token's
// applet and tries commands.
#include "testing/cardsim/etoken_model.h"

#include <algorithm>

namespace vesk::cardsim {
namespace {

// Overrides whatever key size the caller set; the parameter is a copy, so the caller's options
// stay as they were.
ModelOptions etoken_options(ModelOptions o) {
    o.bits = 1024;
    return o;
}

// Turns each pair of hex digits into a byte, so the 28 digits of kEtokenAtr give 14 bytes, 3B
// first; an odd last digit would be dropped.
Bytes atr_bytes() {
    Bytes out;
    for (const char* p = kEtokenAtr; p[0] && p[1]; p += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

constexpr std::uint8_t kAppletAid[] = {0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
constexpr std::uint8_t kTestFile[] = {0x66, 0x66, 0x50, 0x00};
constexpr std::uint8_t kTestObjectInfo[] = {0x10, 0x04, 0x04, 0x20, 0x23, 0x06};

// The length is compared first, so std::equal cannot read past the end of shorter command data.
bool data_is(const Apdu& a, const std::uint8_t* bytes, std::size_t n) {
    return a.data.size() == n && std::equal(bytes, bytes + n, a.data.begin());
}

} // namespace

EtokenModel::EtokenModel(const ModelOptions& options) : MinidriverCardModel(atr_bytes(), etoken_options(options)) {
    // One user PIN serves both keys.
    containers()[1].pin = 1;
}

// A reset loses both selections, while the counters and the old-applet setting last for the
// model's lifetime.
void EtokenModel::clear_security_state() {
    MinidriverCardModel::clear_security_state();
    test_file_ = false;
    selected_ = false;
}

std::optional<Bytes> EtokenModel::family_command(const Apdu& a) {
    if (a.cla == 0x80 && a.ins == 0x1C) {
        if (old_applet_) return response(kSwInsNotSupported);
        ++selections_;
        selected_ = true;
        return response(kSwOk);
    }
    if (a.cla == 0x00 && a.ins == 0xA4 && a.p1 == 0x04 && a.p2 == 0x00) {
        if (!data_is(a, kAppletAid, sizeof kAppletAid)) return response(kSwFileNotFound);
        ++selections_;
        selected_ = true;
        return response(kSwOk);
    }
    // Both forms of applet selection have returned by now, even when refused, so neither counts
    // here. The command is counted but still carried out.
    if (!selected_) ++unselected_;
    if (a.cla == 0x00 && a.ins == 0xA4 && a.p1 == 0x08 && a.p2 == 0x04) {
        // A failed SELECT also drops a test file selected earlier, so a following GET TEST OBJECT
        // INFO gets kSwNoCurrentEf.
        test_file_ = data_is(a, kTestFile, sizeof kTestFile);
        return response(test_file_ ? kSwOk : kSwFileNotFound);
    }
    if (a.cla == 0x80 && a.ins == 0x07 && a.p1 == 0x00 && a.p2 == 0x11) {
        if (!data_is(a, kTestObjectInfo, sizeof kTestObjectInfo)) return response(kSwWrongData);
        if (!test_file_) return response(kSwNoCurrentEf);
        Bytes info(16, 0);
        info[0] = 0x01;
        // Read afresh for each answer, so it follows the PIN's current count.
        info[15] = static_cast<std::uint8_t>(md_pin(1)->tries_left());
        return response(kSwOk, info);
    }
    return std::nullopt;
}

std::shared_ptr<EtokenModel> make_etoken_model(const ModelOptions& options) {
    auto m = std::make_shared<EtokenModel>(options);
    return m->certificates_ok() ? m : nullptr;
}

} // namespace vesk::cardsim
