// The card family drivers through a private pcscd whose vpcd reader holds a
// simulated card (served from this process): 2048-bit signatures by the
// setcos44, myeid, cardos43b and teid models and 1024-bit ones by starcos and
// the cryptoflex model (their only size), each opened by card detection and used in the
// PKCS#15 profile's order (key directory, PIN, key file, key number once,
// then signature after signature), beside libcrypto's raw private-key
// operation on the same block with the same key in-process. The APDUs one
// signature costs are counted from the model's log.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "testing/cardsim/pcscd_rig.h"

namespace {

using vesk::cardsim::Bytes;

struct Model {
    const char* name;
    int key_number; // given with mode 2, or -1
    int bits;
    const char* pin;
    const char* dir; // the key's directory
    const char* key; // the key file in it, or ""
};

int bench_model(const Model& m, const std::filesystem::path& folder) {
    vesk::cardsim::ModelOptions options;
    options.bits = m.bits;
    options.pin1 = m.pin;
    auto model = std::dynamic_pointer_cast<vesk::cardsim::KeyCardModel>(vesk::cardsim::make_model(m.name, {}, options));
    if (!model) return 1;
    vesk::cardsim::PcscdRig rig(folder / m.name);
    if (std::string why = rig.open(model); !why.empty()) {
        std::fprintf(stderr, "bench_card_drivers: %s: %s\n", m.name, why.c_str());
        return 1;
    }
    const Bytes digest(32, 0x5A);
    const Bytes block = vesk::cardsim::type1_block(static_cast<std::size_t>(m.bits / 8), digest);
    vesk::ICardCardDevice* d = rig.device();
    if (rig.reader()->power_up()) return 1;
    int status = 0;
    if (d->select_file_cmd(vesk::cardsim::buffer(vesk::cardsim::from_hex(m.dir)), vesk::kSelectPath) ||
        d->verify_pin_cmd(1, vesk::cardsim::text_buffer(m.pin)) ||
        (*m.key && d->select_file_cmd(vesk::cardsim::buffer(vesk::cardsim::from_hex(m.key)), vesk::kSelectPath)) ||
        (m.key_number >= 0 && d->select_file_cmd(vesk::cardsim::buffer({static_cast<std::uint8_t>(m.key_number)}),
                                                 vesk::kSelectKeyNumber)))
        status = 1;
    const vesk::Buffer input = vesk::cardsim::buffer(block);
    const auto before = model->log().count();
    vesk::Buffer sig;
    if (d->rsa_sign_cmd(input, sig)) status = 1;
    const auto apdus = model->log().count() - before;
    const double ours = vesk::bench::seconds_per_call(
        [&] {
            if (d->rsa_sign_cmd(input, sig)) status = 1;
        },
        20, 5);
    (void)rig.reader()->power_down();
    const vesk::cardsim::RsaKeySlot& key = *model->key(1);
    const double theirs = vesk::bench::seconds_per_call(
        [&] {
            if (key.private_raw(block).empty()) status = 1;
        },
        200, 5);
    const std::string figure = std::string("card sign ") + m.name + " " + std::to_string(m.bits) + " via pcscd";
    vesk::bench::report(figure, 1.0 / ours, "sig/s", "openssl-in-process", 1.0 / theirs, false);
    vesk::bench::report(std::string("card sign ") + m.name + " APDUs per signature", double(apdus), "APDUs");
    return status;
}

} // namespace

int main() {
    char tmpl[] = "/tmp/bench-card-drivers-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    ::setenv("VESK_ROOT", tmpl, 1);
    int status = 0;
    for (const Model& m : {Model{"setcos44", -1, 2048, "1234", "3F005015", "4B01"},
                           Model{"myeid", -1, 2048, "1234", "3F005015", "4B01"},
                           Model{"cardos43b", vesk::cardsim::kCardosKeyNumbers[0], 2048, "1234", "3F005015", "4B01"},
                           Model{"starcos", vesk::cardsim::kStarcosKeyNumbers[0], 1024, "1234", "3F005015", "4B01"},
                           Model{"teid", -1, 2048, "11111111", "3F005015", "4B01"},
                           Model{"cryptoflex", -1, 1024, "1234", "3F0050154B01", ""}})
        status |= bench_model(m, tmpl);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return status;
}
