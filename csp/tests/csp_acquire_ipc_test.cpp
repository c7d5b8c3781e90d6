// The CSP acquired through the host in a prepared root with a simulated
// card behind its card server: the whole start-up of the process state
// runs (software provider, core library, logon helper, card-event
// registration), and the context serves random bytes.
#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/runtime/os/last_error.h"
#include "platform/capi/host/crypt.h"
#include "testing/card_with_session_manager.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk::capi;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

TEST(CspGlobalsAcquire, VerificationContextOfKelvaroCspStartsTheProcessState) {
    ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
    vesk::testing::TempRoot root;
    vesk::testing::TempDir scratch;
    int status = 0;
    std::string out = run_command(shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " +
                                      shell_quote(root.path().string()) + " 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << out;
    const std::string tool = "VESK_ROOT=" + shell_quote(root.path().string()) + " " + VESK_CAPI_TOOL;
    out = run_command(tool + " register-defaults " + VESK_CAPI_SOFT + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    out = run_command(tool + " register " + VESK_KVCSP + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;

    vesk::testing::CardWithSessionManager card(root.path(), scratch.path(), VESK_BIN_DIR, {"--pkcs15", "--bits", "1024"});
    ASSERT_EQ(card.start(), "");

    // A verification context names its reader: there is none to pick.
    const std::string reader = "\\\\.\\" + card.reader();
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, reader.c_str(), "Kelvaro CSP", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << std::hex << vyx::GetLastError();
    // A second context finds the state started.
    HCRYPTPROV q = 0;
    ASSERT_TRUE(CryptAcquireContextA(&q, reader.c_str(), "Kelvaro CSP", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    BYTE a[16] = {}, b[16] = {};
    ASSERT_TRUE(CryptGenRandom(p, sizeof a, a)) << std::hex << vyx::GetLastError();
    ASSERT_TRUE(CryptGenRandom(q, sizeof b, b));
    EXPECT_FALSE(std::equal(a, a + 16, b));
    char name[64];
    DWORD n = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(p, PP_NAME, reinterpret_cast<BYTE*>(name), &n, 0));
    EXPECT_STREQ(name, "Kelvaro CSP");
    EXPECT_TRUE(CryptReleaseContext(q, 0));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
}

} // namespace
