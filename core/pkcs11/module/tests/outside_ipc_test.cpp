// The module as programs we did not write load it: opensc's pkcs11-tool,
// p11-kit and NSS's modutil, over a private pcscd whose vpcd reader holds
// the simulator's MyEID card with the standard PKCS#15 card, a soft EID and
// the session's card server; and a slot event that wakes an application
// blocked in another process.
#include "core/pkcs11/module/tests/outside_fixture.h"

namespace vesk::pkcs11_test {
namespace {

class Pkcs11ModuleOutsideTest : public Pkcs11OutsideFixture {};

// "Slot <index> (<hex ID>): <description>" and the lines below it up to
// the next slot.
std::string slot_block(const std::string& listing, CK_SLOT_ID id, const std::string& description) {
    char head[64];
    std::snprintf(head, sizeof head, " (0x%lx): ", id);
    const std::string start = head + description + "\n";
    auto at = listing.find(start);
    if (at == std::string::npos) return "";
    at = listing.rfind("Slot ", at);
    auto end = listing.find("\nSlot ", at + start.size());
    return listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(Pkcs11ModuleOutsideTest, PkcsToolShowsTheModuleAndTheSlotsOfTheVpcdCardTheSoftEidAndTheObjectToken) {
    vesk::testing::TempDir scratch;
    make_soft_eid(root_.path() / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "alice",
                  scratch.path(), "12345");
    if (HasFatalFailure()) return;
    start_sessman();
    insert_myeid();
    int status = -1;
    const std::string info = run("pkcs11-tool --module " + shell_quote(kLibrary) + " -I", &status);
    ASSERT_EQ(status, 0) << info;
    EXPECT_NE(info.find("Cryptoki version 2.40\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Manufacturer     Kelvaro\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Library          Kelvaro PKCS#11 API (ver 4.20)\n"), std::string::npos) << info;

    const std::string list = run("pkcs11-tool --module " + shell_quote(kLibrary) + " -L -v", &status);
    ASSERT_EQ(status, 0) << list;
    const std::string vpcd0 = cardsim::PrivatePcscd::reader_name(0), vpcd1 = cardsim::PrivatePcscd::reader_name(1);
    struct Want {
        CK_SLOT_ID id;
        std::string description;
        std::string flags; // pkcs11-tool's words
    } want[] = {
        {0, "(PIN1) alice", "flags:         token present"},
        {2, "(PIN1) " + vpcd0, "flags:         token present, removable device, hardware slot"},
        {3, "(PIN2) " + vpcd0, "flags:         token present, removable device, hardware slot"},
        {4, "(PIN1) " + vpcd1, "flags:         removable device, hardware slot\n"},
        {5, "(PIN2) " + vpcd1, "flags:         removable device, hardware slot\n"},
        {1000, "Kelvaro VESK Token", "flags:         token present"},
    };
    for (const Want& w : want) {
        const std::string block = slot_block(list, w.id, w.description);
        EXPECT_FALSE(block.empty()) << "slot " << w.id << " " << w.description << " in\n" << list;
        if (!block.empty()) {
            EXPECT_NE((block + "\n").find(w.flags), std::string::npos) << block;
        }
    }
    // The soft EID's PIN-2 slot: neither removable nor a hardware slot.
    const std::string soft2 = slot_block(list, 1, "(PIN2) alice");
    ASSERT_FALSE(soft2.empty()) << list;
    EXPECT_EQ(soft2.find("removable"), std::string::npos) << soft2;
    EXPECT_EQ(soft2.find("hardware slot"), std::string::npos) << soft2;

    // Without the soft EID two empty slots fill the list up to six.
    fs::remove_all(root_.path() / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert" / "alice");
    const std::string again = run("pkcs11-tool --module " + shell_quote(kLibrary) + " -L", &status);
    ASSERT_EQ(status, 0) << again;
    EXPECT_FALSE(slot_block(again, 0, "(PIN1) " + vpcd0).empty()) << again;
    EXPECT_FALSE(slot_block(again, 4, "Empty").empty()) << again;
    EXPECT_FALSE(slot_block(again, 5, "Empty").empty()) << again;
    EXPECT_FALSE(slot_block(again, 1000, "Kelvaro VESK Token").empty()) << again;
}

TEST_F(Pkcs11ModuleOutsideTest, P11KitListsTheModuleOfAUsersModuleFile) {
    // p11-kit reads no user files for root: the listing runs as nobody, with
    // a module file under a private HOME.
    const fs::path home = root_.path() / "home-nobody";
    const fs::path modules = home / ".config" / "pkcs11" / "modules";
    fs::create_directories(modules);
    std::ofstream(modules / "vesk.module") << "module: " << kLibrary << "\n";
    for (const auto& p : {home, home / ".config", home / ".config" / "pkcs11", modules, modules / "vesk.module"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    const fs::path out = home / "list.txt";
    const std::string command = "HOME=" + shell_quote(home.string()) + " " +
                                shell_quote(vesk::testing::helper_path("p11kit_list_helper")) + " > " +
                                shell_quote(out.string()) + " 2>&1";
    const int rc = vesk::testing::run_as_nobody([&] { return std::system(command.c_str()) == 0 ? 0 : 1; });
    const std::string listing = slurp(out);
    ASSERT_EQ(rc, 0) << listing;
    const auto at = listing.find("module: vesk\n");
    ASSERT_NE(at, std::string::npos) << listing;
    const std::string ours = listing.substr(at, listing.find("module: ", at + 1) - at);
    EXPECT_NE(ours.find("library-description: Kelvaro PKCS#11 API"), std::string::npos) << listing;
    EXPECT_NE(ours.find("library-manufacturer: Kelvaro"), std::string::npos) << listing;
    EXPECT_NE(ours.find("library-version: 4.20"), std::string::npos) << listing;
    EXPECT_NE(ours.find("slots: 7"), std::string::npos) << listing;
    // As root the same file is not read.
    int status = -1;
    const std::string as_root = run_command("HOME=" + shell_quote(home.string()) + " " +
                                                shell_quote(vesk::testing::helper_path("p11kit_list_helper")) + " 2>&1",
                                            &status);
    EXPECT_EQ(as_root.find("module: vesk\n"), std::string::npos) << as_root;
}

TEST_F(Pkcs11ModuleOutsideTest, NssAddsTheModuleToAPrivateDatabaseAndListsItsSlots) {
    start_sessman();
    insert_myeid();
    const fs::path db = root_.path() / "nssdb";
    fs::create_directories(db);
    int status = -1;
    std::string out = run_command("certutil -N -d sql:" + shell_quote(db.string()) + " --empty-password 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    out = run("modutil -force -dbdir sql:" + shell_quote(db.string()) + " -add Vesk -libfile " + shell_quote(kLibrary),
              &status);
    ASSERT_EQ(status, 0) << out;
    // The listing ends in a failure of its own while the slots hold the
    // stand-in tokens, which answer no token information.
    out = run("modutil -dbdir sql:" + shell_quote(db.string()) + " -list Vesk", &status);
    EXPECT_NE(out.find("Library file: " + kLibrary), std::string::npos) << out;
    EXPECT_NE(out.find("PKCS #11 Version 2.40"), std::string::npos) << out;
    EXPECT_NE(out.find("Library Version: 4.20"), std::string::npos) << out;
    EXPECT_NE(out.find("Kelvaro PKCS#11 API"), std::string::npos) << out;
    EXPECT_NE(out.find("Slot: (PIN1) " + cardsim::PrivatePcscd::reader_name(0)), std::string::npos) << out;
    EXPECT_NE(out.find("Slot: (PIN2) " + cardsim::PrivatePcscd::reader_name(0)), std::string::npos) << out;
    EXPECT_NE(out.find("Slot: Kelvaro VESK Token"), std::string::npos) << out;
    // The object token's slot is the one that is not a hardware slot.
    EXPECT_EQ(count(out, "Type: Hardware"), 6u) << out;
    EXPECT_EQ(count(out, "Type: Software"), 1u) << out;
}

TEST_F(Pkcs11ModuleOutsideTest, TheVpcdCardWakesAnApplicationBlockedInAnotherProcess) {
    start_sessman();
    const fs::path out = root_.path() / "waiter.out";
    vesk::testing::ChildProcess waiter("/bin/sh", {"-c", "exec env " + loader_env() +
                                                             shell_quote(vesk::testing::helper_path("p11_waiter_helper")) +
                                                             " 4 > " + shell_quote(out.string()) + " 2>&1"});
    auto eventually = [&](const std::string& what, std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (count(slurp(out), what) < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        return count(slurp(out), what) >= n;
    };
    ASSERT_TRUE(eventually("waiting\n", 1)) << slurp(out);
    EXPECT_NE(slurp(out).find("init 0\n"), std::string::npos) << slurp(out);
    // The card comes: both slots of vpcd's first reader (0 and 1) are flagged.
    card_ = std::make_unique<cardsim::ViccCard>(cardsim::make_model("iso"), pcscd_->port());
    ASSERT_TRUE(eventually("event ", 2)) << slurp(out);
    EXPECT_NE(slurp(out).find("event 0 0\nevent 0 1\n"), std::string::npos) << slurp(out);
    card_->remove();
    ASSERT_TRUE(eventually("event ", 4)) << slurp(out);
    EXPECT_EQ(count(slurp(out), "event 0 0\nevent 0 1\n"), 2u) << slurp(out);
    EXPECT_EQ(waiter.wait(60s), std::optional<int>(0)) << slurp(out);
}

TEST_F(Pkcs11ModuleOutsideTest, TheSessionsReadersAreDetectedAgainAtEachInitialize) {
    start_sessman();
    insert_myeid();
    const std::string vpcd0 = "(PIN1) " + cardsim::PrivatePcscd::reader_name(0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        // What C_Initialize found, before any C_GetSlotList detects again.
        CK_SLOT_INFO info{};
        ASSERT_EQ(f_->C_GetSlotInfo(0, &info), CKR_OK);
        EXPECT_EQ(field(info.slotDescription, 64), vpcd0);
        EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }
}

} // namespace
} // namespace vesk::pkcs11_test
