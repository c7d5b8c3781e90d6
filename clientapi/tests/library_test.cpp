// libkvapi.so as a program meets it: loading starts the core library and
// the end of the process stops it; it exports its QOAPI_ functions and
// nothing else, stays loaded once loaded and links no toolkit.
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "clientapi/qoapi.h"
#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

TEST(KvapiFrameLibrary, LinksNoToolkit) {
    int status = 0;
    // ldd also follows the libraries that the library's own dependencies need, so a toolkit pulled
    // in indirectly is found as well.
    const std::string out = run_command("ldd " + shell_quote(KVAPI_LIBRARY), &status);
    ASSERT_EQ(status, 0) << out;
    // Shows that the output really is a dependency list. Without this, an empty output would
    // satisfy all the searches below.
    EXPECT_NE(out.find("libvesk.so"), std::string::npos) << out;
    // These are name prefixes matched anywhere in the output: "libQt" finds libQt5Core.so as well
    // as libQt6Widgets.so.
    for (const char* toolkit : {"libQt", "libgtk", "libgdk", "libX11", "libwayland"})
        EXPECT_EQ(out.find(toolkit), std::string::npos) << toolkit << " in\n" << out;
}

TEST(KvapiFrameLibrary, ExportsItsFunctionsAndNothingElse) {
    int status = 0;
    // Lists the dynamic symbols the library defines itself and leaves out those it imports.
    const std::string out = run_command("nm -D --defined-only " + shell_quote(KVAPI_LIBRARY), &status);
    ASSERT_EQ(status, 0) << out;
    // A set, so the order in which nm prints the symbols doesn't matter.
    std::set<std::string> exported;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string address, type, name;
        // A defined symbol's line has an address, a type letter and a name. Lines with fewer words
        // are passed over.
        if (!(words >> address >> type >> name)) continue;
        // The version node of the export map is an absolute symbol, not a function.
        if (type == "A") continue;
        // Cuts off a symbol version: "QOAPI_GetVersion@@NODE" becomes "QOAPI_GetVersion". Without
        // an '@', find gives npos and substr keeps the whole name.
        exported.insert(name.substr(0, name.find('@')));
    }
    // The complete list of exports. Adding or removing an exported function means changing this
    // set too.
    const std::set<std::string> expected = {"QOAPI_GetErrorText", "QOAPI_FreeString", "QOAPI_GetVersion",
                                            "QOAPI_VistaOrLater", "QOAPI_OnHelp",
                                            "QOAPI_StartApplication", "QOAPI_StopApplication", "QOAPI_RestartWindows",
                                            "QOAPI_IsAdministrator", "QOAPI_IsUserAdmin", "QOAPI_IsAdministratorEx",
                                            "QOAPI_IsAcsActivated",
                                            "QOAPI_OpenCard", "QOAPI_OpenCardEx", "QOAPI_CloseCard", "QOAPI_CardPresent",
                                            "QOAPI_CardInfo", "QOAPI_CardPinRemain", "QOAPI_HasSmartCard",
                                            "QOAPI_SelectReader", "QOAPI_SelectReaderEx", "QOAPI_ChangePin",
                                            "QOAPI_UnblockPin", "QOAPI_VerifyPin",
                                            "QOAPI_LoadCert", "QOAPI_LoadCrl", "QOAPI_FreeCert", "QOAPI_FreeCrl",
                                            "QOAPI_PrintCert", "QOAPI_PrintCertIssuerName",
                                            "QOAPI_PrintCertSubjectName", "QOAPI_ShowCertDlg",
                                            "QOAPI_WriteCertToFile", "QOAPI_ReadCertFromFile",
                                            "QOAPI_CardListCertsEx", "QOAPI_CardListCerts", "QOAPI_ReadCertFromCard",
                                            "QOAPI_CardWriteCert", "QOAPI_CardDeleteCert",
                                            "QOAPI_OpenDirectory", "QOAPI_CloseDirectory", "QOAPI_CloseObject",
                                            "QOAPI_PublishCert", "QOAPI_PublishCrl", "QOAPI_GetObjectCertCount",
                                            "QOAPI_DeleteUser", "QOAPI_LogonCard", "QOAPI_LogonLocalCred",
                                            "QOAPI_FreeCred",
                                            // Smart-card logon initialisation.
                                            "QOAPI_LogonInit",
                                            "QOAPI_LoadCred", "QOAPI_ImportCredFromFile", "QOAPI_ExportCredToFile",
                                            "QOAPI_ListLocalCredentials", "QOAPI_DeleteLocalCred",
                                            "QOAPI_ListSoftTokens", "QOAPI_DeleteSoftToken", "QOAPI_GetSoftTokens",
                                            "QOAPI_IsLoggedOn", "QOAPI_GetLoggedOn", "QOAPI_CheckPasswords",
                                            "QOAPI_InstallSoftTokenWizard", "QOAPI_ExportSoftTokenWizard",
                                            // The page factory and the installer actions.
                                            "DllGetClassObject", "CheckUninstall", "CheckUpgrade",
                                            "MsiCheckUninstall", "QOAPI_CreateCred", "MsiUninstallClient"};
    // Equality works both ways: a missing export fails the test, and so does a symbol that leaked
    // out.
    EXPECT_EQ(exported, expected) << out;
}

// Supplies the root directory in which the trace file is put.
class KvapiFrameLoad : public vesk::testing::RootedTest {};

TEST_F(KvapiFrameLoad, LoadStartsTheCoreAndTheProcessEndStopsIt) {
    // Logic lines of every module into one file of the test's root.
    const fs::path trace = root_.path() / "kvapi.log";
    {
        // The settings must be in place before the helper starts, because the library reads them
        // in that other process. The block ends both key holders before the helper is run.
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", "*", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        std::uint32_t flags = 0x04;
        ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
        vyx::CfgKey q = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&q, "Qorvel", nullptr, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold_q(q);
        const std::string path = trace.string();
        // The size counts the terminating zero: a path of 20 characters is stored as 21 bytes.
        ASSERT_EQ(vyx::CfgSetValue(q, "DbgTraceFile", vyx::CfgTypeString, 0, 0, path.c_str(),
                                   std::uint32_t(path.size() + 1)),
                  vyx::CfgOk);
    }
    // The helper opens, uses and closes the library, then ends: closing
    // leaves it loaded (the core's threads run on), the end stops the core.
    int status = 0;
    // timeout ends a helper that hangs and exits with 124, so a deadlock at load or at exit shows
    // up as a failed status check instead of blocking the test run.
    const std::string out =
        run_command("timeout 120 " + shell_quote(vesk::testing::helper_path("kvapi_load_helper")) + " " +
                        shell_quote(KVAPI_LIBRARY),
                    &status);
    // Must come first, since WEXITSTATUS has a meaning only for a process that ended normally and
    // not by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // The helper exits with 2 when the library or an export can't be loaded, 3 when it gets no
    // text and 4 when dlclose fails.
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;
    // The text for the code 0xE200000D that the helper asks for. Comparing the whole output also
    // catches anything extra the library prints there.
    EXPECT_EQ(out, "Wrong PIN!\n");

    // Read after the helper has ended, as the ExitInstance line is expected from the end of that
    // process. If the file can't be opened, the log stays empty and the searches below fail.
    std::ifstream in(trace);
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    const std::size_t init = log.find("QOAPI: InitInstance");
    const std::size_t exit = log.find("QOAPI: ExitInstance");
    ASSERT_NE(init, std::string::npos) << log;
    // Needed before the order is compared: npos is the largest size_t, so a missing exit line
    // would otherwise count as coming after init.
    ASSERT_NE(exit, std::string::npos) << log;
    EXPECT_LT(init, exit);
    // The search starts one character past the first match, so it finds a second start of the
    // library if there was one.
    EXPECT_EQ(log.find("QOAPI: InitInstance", init + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("VeskInitialize failed"), std::string::npos) << log;
}

// Checks the flag itself, while the load test above checks how the library behaves. With NODELETE
// set, dlclose succeeds but the loader keeps the library mapped, so threads running its code don't
// lose it.
TEST(KvapiFrameLibrary, StaysLoadedOnceLoaded) {
    int status = 0;
    const std::string out = run_command("readelf -d " + shell_quote(KVAPI_LIBRARY), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("NODELETE"), std::string::npos) << out;
}

} // namespace
