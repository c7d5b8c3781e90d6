// vesk-testroot DIR
// Prepares DIR as a relocated state folder (VESK_ROOT=DIR) the way an
// installation prepares the machine: the machine hive names the algorithm
// plug-in's folder and module list and the built card server, lets clients
// wait for a card server start as long as the session manager does, and the
// card-type database holds the simulator models' card types (the minidriver
// models' with the simulator's card module and the smart-card provider).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cardserver/minidriver/smart_card_provider.h"
#include "core/runtime/os/registry_config.h"
#include "testing/cardsim/minidriver_card_model.h"
#include "testing/cardsim/vicc.h"

namespace {

int fail(const std::string& what, std::uint32_t rc) {
    std::fprintf(stderr, "vesk-testroot: %s: %s\n", what.c_str(), vyx::CfgResultText(rc));
    return 1;
}

std::uint32_t put_string(vyx::CfgKey key, const char* name, const std::string& value) {
    return vyx::CfgSetValue(key, name, vyx::CfgTypeString, 0, 0, value.c_str(),
                            static_cast<std::uint32_t>(value.size() + 1));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vesk-testroot DIR\n");
        return 2;
    }
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::absolute(argv[1], ec);
    std::filesystem::create_directories(root, ec);
    if (ec) {
        std::fprintf(stderr, "vesk-testroot: cannot make %s: %s\n", argv[1], ec.message().c_str());
        return 1;
    }
    ::setenv("VESK_ROOT", root.c_str(), 1);

    const std::filesystem::path plugin(VESK_ALG_MODULE_PATH);
    vyx::CfgKey raw = nullptr;
    if (auto rc = vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return fail("opening Software\\Qorvel\\Vesk", rc);
    vyx::CfgKeyPtr vesk_key(raw);
    if (auto rc = put_string(raw, "InstallDir", plugin.parent_path().string())) return fail("writing InstallDir", rc);
    if (auto rc = put_string(raw, "Modules", plugin.stem().string())) return fail("writing Modules", rc);
    // InstallDir is the plug-in's folder, which holds no card server.
    if (auto rc = put_string(raw, "CardServer", VESK_CARD_SERVER_PATH)) return fail("writing CardServer", rc);

    // Clients wait for a card server start as long as the session manager
    // waits for its registration: a busy test machine starts it slowly.
    if (auto rc = vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "CardServer", vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return fail("opening Software\\Qorvel\\Vesk\\CardServer", rc);
    vyx::CfgKeyPtr card_server_key(raw);
    const std::uint32_t start_ms = 300000;
    if (auto rc = vyx::CfgSetValue(raw, "StartTimeout", vyx::CfgTypeDword, 0, 0, &start_ms, sizeof start_ms))
        return fail("writing StartTimeout", rc);

    // One card type per model, matching its answer to reset exactly; the
    // minidriver models' under the names their family knows.
    struct Type {
        const char* model;
        const char* name;
        bool minidriver;
    };
    for (const Type& t : {Type{"iso", "Vesk simulator iso", false}, Type{"dotnet", "Vesk simulator dotnet", true},
                          Type{"idprime940", "IDPrime 940 SIS T=0", true}, Type{"etoken", "eToken", true}}) {
        auto card = vesk::cardsim::make_model(t.model);
        if (!card) return fail(std::string("making the model ") + t.model, 0);
        const vesk::cardsim::Bytes atr = card->atr();
        const vesk::cardsim::Bytes mask(atr.size(), 0xFF);
        const std::string path = std::string("CardTypes\\") + t.name;
        if (auto rc = vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate))
            return fail("opening " + path, rc);
        vyx::CfgKeyPtr type(raw);
        if (auto rc = vyx::CfgSetValue(raw, "ATR", vyx::CfgTypeBinary, 0, 0, atr.data(),
                                       static_cast<std::uint32_t>(atr.size())))
            return fail("writing ATR", rc);
        if (auto rc = vyx::CfgSetValue(raw, "ATRMask", vyx::CfgTypeBinary, 0, 0, mask.data(),
                                       static_cast<std::uint32_t>(mask.size())))
            return fail("writing ATRMask", rc);
        if (auto rc = put_string(raw, "CryptoProvider", t.minidriver ? vesk::md::kSmartCardProviderName : ""))
            return fail("writing CryptoProvider", rc);
        if (auto rc = put_string(raw, "CardModule", t.minidriver ? VESK_SIM_MINIDRIVER_PATH : ""))
            return fail("writing CardModule", rc);
    }
    std::printf("%s\n", root.c_str());
    return 0;
}
