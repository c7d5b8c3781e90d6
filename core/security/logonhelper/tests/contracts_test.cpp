// The logon helper's interfaces slot by slot against the descriptors libvesk
// registers when it loads, and the one instance of a process.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/security/logonhelper/logon_helper.h"
#include "testing/command.h"
#include "testing/contracts.h"

namespace vesk {
namespace {

#define SLOT VESK_SLOT

// The rows stand in slot order, so a method that moves within an interface fails here even if its
// name stays. The blank at the end of "select_sign_cred " is part of the expected name.
TEST(LogonHelperContractsTest, BothInterfacesMatchTheirRegisteredDescriptors) {
    testing::expect_contracts_match({
        {"ICredCallback", ICredCallback::iid, {
            SLOT(ICredCallback, on_cred_callback, "on_cred_callback"),
        }},
        {"IUiLogonHelper", IUiLogonHelper::iid, {
            SLOT(IUiLogonHelper, select_reader, "select_reader"),
            SLOT(IUiLogonHelper, select_auth_cred, "select_auth_cred"),
            SLOT(IUiLogonHelper, select_sign_cred, "select_sign_cred "),
            SLOT(IUiLogonHelper, authenticate_signature_cred, "authenticate_signature_cred"),
            SLOT(IUiLogonHelper, display_enter_pin, "display_enter_pin"),
            SLOT(IUiLogonHelper, display, "display"),
            SLOT(IUiLogonHelper, force_pin, "force_pin"),
            SLOT(IUiLogonHelper, display_error, "display_error"),
            SLOT(IUiLogonHelper, get_text, "get_text"),
            SLOT(IUiLogonHelper, cancel_dialog, "cancel_dialog"),
        }},
    });
}

TEST(LogonHelperContractsTest, ConcurrentFirstCallsShareOneInstance) {
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves.
    std::vector<IUiLogonHelper*> got(8, nullptr);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { EXPECT_EQ(VeskGetLogonHelper(&got[i]), 0u); });
    for (std::thread& t : threads) t.join();
    for (IUiLogonHelper* h : got) {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h, got[0]);
    }
    void* base = nullptr;
    ASSERT_EQ(got[0]->query_interface(IBase::iid, &base), 0u);
    // A successful query hands out a reference of its own, given back here.
    static_cast<IBase*>(base)->release();
    void* other = nullptr;
    EXPECT_EQ(got[0]->query_interface(ICredCallback::iid, &other), kSComNoInterface);
    // All eight calls returned the same object, yet each took a reference, so eight are released.
    for (IUiLogonHelper* h : got) h->release();
}

// libvesk.so is also the PKCS#11 module, loaded into browsers and other
// programs: no GUI toolkit may come with it.
TEST(LogonHelperContractsTest, TheCoreLibraryLinksNoToolkit) {
    int status = 0;
    const std::string out =
        testing::run_command("ldd " + testing::shell_quote(VESK_CORE_LIBRARY) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // Shows that the output really is a dependency list; without it, finding no toolkit below
    // would prove nothing.
    ASSERT_NE(out.find("libc.so"), std::string::npos) << out;
    // Matched as name prefixes, so one entry covers a toolkit's several libraries and versions.
    for (const char* toolkit : {"libQt", "libgtk", "libgdk", "libwx_", "libfltk", "libX11", "libwayland-client"})
        EXPECT_EQ(out.find(toolkit), std::string::npos) << toolkit << " in:\n" << out;
}

} // namespace
} // namespace vesk
