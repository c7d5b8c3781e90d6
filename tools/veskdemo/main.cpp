// Writes a few settings through the configuration layer, reads them back,
// writes a trace line and prints what happened. Refuses to run without
// VESK_ROOT, so that it never touches the machine's own state.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/runtime/os/config_object.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "tools/common/report.h"

namespace {

// Walks one settings key through write, read-back and a second view as a configuration object,
// then turns tracing on and shows the log it produced. Control runs straight down main: a Cfg call
// whose result is checked ends the program through fail, while the object layer reports by
// exception. The order matters, since the object part opens the key made before it, and the trace
// line prints the value read back earlier.
constexpr const char* kProgram = "vesk-demo";

// Registry calls answer registry result codes, whose texts the Cfg layer has.
int fail(const std::string& what, std::uint32_t code) {
    // Passes the text explicitly, because the shared overload without a text would prefer the
    // thread's error record over the registry code's own wording.
    return vesk::tool::fail(kProgram, what, code, vyx::CfgResultText(code));
}

// Builds the context for fail, such as "writing Answer in " followed by the path of the user hive,
// so the message names the file concerned.
std::string in_user_hive(const char* what) { return std::string(what) + " in " + vesk::paths::user_hive().string(); }
std::string in_machine_hive(const char* what) {
    return std::string(what) + " in " + vesk::paths::machine_hive().string();
}

} // namespace

int main() {
    if (!vesk::paths::relocated()) {
        std::fprintf(stderr, "vesk-demo: set VESK_ROOT to a scratch folder first\n");
        return 2;
    }
    std::printf("state folder: %s\n", std::getenv("VESK_ROOT"));

    // Settings through the Cfg layer.
    vyx::CfgKey key = nullptr;
    if (auto rc = vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "Demo",
                                  vyx::CfgFlagWrite | vyx::CfgFlagCreate | vyx::CfgFlagUser))
        return fail(in_user_hive("opening Software\\Qorvel\\Vesk\\Demo"), rc);
    // From here hold owns the key, so the returns below need no close of their own.
    vyx::CfgKeyPtr hold(key);
    std::uint32_t answer = 42;
    // An array rather than a pointer, so that sizeof counts the text with its NUL: 13 characters
    // and 1 make 14 bytes.
    const char install[] = "%HOME%/qorvel";
    if (auto rc = vyx::CfgSetValue(key, "Answer", vyx::CfgTypeDword, 0, 0, &answer, sizeof answer))
        return fail(in_user_hive("writing Answer"), rc);
    if (auto rc = vyx::CfgSetValue(key, "InstallDir", vyx::CfgTypeExpandString, 0, 0, install, sizeof install))
        return fail(in_user_hive("writing InstallDir"), rc);

    std::uint32_t got = 0, size = sizeof got;
    if (auto rc = vyx::CfgGetValue(key, "Answer", vyx::CfgTypeDword, 0, &got, &size))
        return fail(in_user_hive("reading Answer"), rc);
    char dir[512];
    // size carries the buffer's capacity into each read and may have been changed by the one
    // before, so it goes from the 4 bytes of Answer to 512 here.
    size = sizeof dir;
    if (auto rc = vyx::CfgGetValue(key, "InstallDir", vyx::CfgTypeString, 0, dir, &size))
        return fail(in_user_hive("reading InstallDir"), rc);
    std::printf("user hive %s\n", vesk::paths::user_hive().c_str());
    std::printf("  Software\\Qorvel\\Vesk\\Demo Answer = %u (DWORD)\n", got);
    std::printf("  Software\\Qorvel\\Vesk\\Demo InstallDir = \"%s\" -> \"%s\" (expanded)\n", install, dir);

    // The same settings as configuration objects.
    try {
        vyx::config_object demo;
        // Opened without CfgFlagCreate, as the key already exists by now; the path leaves out the
        // leading Software.
        demo.open("Qorvel\\Vesk\\Demo", vyx::CfgFlagWrite | vyx::CfgFlagUser);
        demo.child("Providers")->set_attribute(vyx::config_attribute::from_string("crl", "enabled"));
        std::printf("  subkeys of Demo:");
        for (auto it = demo.children_begin(); it != demo.children_end(); ++it) std::printf(" %s", it->c_str());
        std::printf("\n  values of Demo:");
        for (auto it = demo.attributes_begin(); it != demo.attributes_end(); ++it) std::printf(" %s", it->c_str());
        std::printf("\n");
    } catch (const vyx::config_error& e) {
        return vesk::tool::fail(kProgram, in_user_hive("configuration object Qorvel\\Vesk\\Demo") + ": " + e.name(),
                                static_cast<std::uint32_t>(e.code()), e.what());
    }
    std::printf("  policy Qorvel\\Logon LocalCardLogon = %u (default 1)\n",
                vyx::CfgGetPolicyDword("Qorvel\\Logon", "LocalCardLogon", 1));

    // Trace: switch the info level on in the machine hive, name the log
    // folder, and write one line.
    std::filesystem::create_directories(vesk::paths::log_dir());
    vyx::CfgKey dbg = nullptr;
    // No CfgFlagUser here, unlike the settings above: this key belongs to the machine hive.
    if (auto rc = vyx::CfgOpenKey(&dbg, "Qorvel", "Debug", "*", vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return fail(in_machine_hive("opening Software\\Qorvel\\Debug\\*"), rc);
    std::uint32_t flags = 0x13; // bits 0, 1, 4: FATAL, ERROR and INFO
    (void)vyx::CfgSetValue(dbg, "DebugFlags", vyx::CfgTypeDword, 0, 0, &flags, sizeof flags);
    vyx::CfgCloseKey(dbg, 0);
    // Must follow the stored flags and come before the first trace line, so that tracing starts
    // afresh with the new mask.
    vyx::DbgReset();
    VESK_TRACE(TRC_INFO, "VESK: demo wrote Answer=%u\n", got);
    VESK_TRACE(TRC_DUMP, "VESK: not written, DUMP is off\n");
    std::printf("trace mask 0x%X, log %s:\n", vyx::DbgTraceMask.load(), vyx::DbgLogPath());
    // If the log cannot be opened, the loop ends at once, no lines are listed and the program
    // still returns 0.
    std::ifstream log(vyx::DbgLogPath());
    std::string line;
    while (std::getline(log, line)) std::printf("  %s\n", line.c_str());

    // The length 4 leaves the literal's NUL out: "ves" encodes to dmVz and the remaining "k" to
    // aw, before any padding.
    auto b64 = vyx::Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>("vesk"), 4), false);
    std::printf("Base64 of \"vesk\": %s\n", b64.c_str());
    return 0;
}
