/*
 * Runs a property page on which an administrator chooses the logon methods a machine allows. The
 * chosen state lives in settings_: ReadSettings fills it from the policies, ReadGroups from the
 * radios, and SetChecks carries it back to the screen. The radios stay disabled until Elevate has
 * had the broker raised and its agent started. A radio click marks the page pending, which holds
 * back the card test until Apply succeeds. Apply goes through SaveSettings, which may first demand
 * a card check from VerifyLogon, and then through WritePolicies, which sends the values to the
 * broker.
 */
#include "clientapi/logonpages/logon_policy_page.h"

#include <optional>
#include <vector>

#include "clientapi/broker_client/admin_broker_client.h"
#include "clientapi/card/card_handle.h"
#include "clientapi/frame/frame.h"
#include "clientapi/logon/qoapi_logon.h"
#include "clientapi/qoapi.h"
#include "clientapi/qoapi_card.h"
#include "clientapi/qoapi_system.h"
#include "clientapi/routines/text.h"
#include "clientapi/system/accounts.h"
#include "clientapi/system/system.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

namespace {

constexpr std::u16string_view kStrNoBoundUser = u"Did not find any user bound to this credential."; // 115
constexpr std::u16string_view kStrAgentNotStarted = u"Failed to start qoagent.";                     // 118
constexpr std::u16string_view kStrAdminVerified =
    u"Successfully verified that at least one user account bound to this card has administrative privileges!"; // 121
constexpr const char* kStrInsertCard = "Insert card in reader";                                     // 3006
constexpr std::u16string_view kStrVerifyLogon = u"Verify Logon";                                    // 3013
constexpr std::u16string_view kStrNoAdminBound =
    u"Failed to verify that an account with administrative privileges is bound to this card, please bind an "
    u"administrative account before trying again."; // 8088
constexpr std::u16string_view kStrVerifyingAdmin =
    u"Windows Password Logon has been disabled, verifying that at least one user account bound to this card has "
    u"administrative privileges to ensure that the changes can be reverted later."; // 8089
constexpr std::u16string_view kStrApplyBeforeRules =
    u"You have made changes that requires you to apply the changes before you can verify smart card logon. Please "
    u"reset the logon method to \"Standard Windows\" and apply the settings you have made before you try "
    u"again."; // 57362
constexpr std::u16string_view kStrApplyBeforeTest =
    u"You have made changes that requires you to apply the changes before you can verify smart card logon."; // 57371
constexpr std::u16string_view kStrDomainUserNeeded =
    u"You must be logged on as a domain user to be able to verify logon."; // 57374
constexpr std::u16string_view kStrPageTitle = u"Smart Card Logon";      // 57379

// Both constants lead to the same policy key: CfgGetPolicyDword takes the short path, while the
// broker takes the full path from "Software" down.
constexpr const char* kPolicyPath = "Qorvel\\Logon";
constexpr std::u16string_view kLogonKey = u"Software\\Policies\\Qorvel\\Logon";
constexpr std::u16string_view kProviderKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential "
    u"Providers\\{1187D356-C0A6-4A77-90A6-2975C6A9D1B4}";
constexpr std::uint32_t kRegDword = 4;

// The group ids of the radio buttons, and of the labels of the groups.
constexpr int kGroupPassword = 1, kGroupLocal = 2, kGroupDomain = 3, kGroupRules = 4;
constexpr int kIdcPasswordFrame = 2001, kIdcLocalFrame = 2002, kIdcDomainFrame = 2003, kIdcRulesFrame = 2004,
              kIdcTestFrame = 2005;

// The order in these four arrays is the meaning of the numbers in Settings: a state is the
// position of the checked radio. Reordering an array changes what ReadSettings shows and what
// WritePolicies stores.
constexpr int kPasswordRadios[] = {kIdcPasswordEnable, kIdcPasswordDisable};
constexpr int kLocalRadios[] = {kIdcLocalEnable, kIdcLocalDisable};
constexpr int kDomainRadios[] = {kIdcDomainWindows, kIdcDomainKelvaccess, kIdcDomainDisable};
constexpr int kRulesRadios[] = {kIdcRulesEnable, kIdcRulesDisable};

// Turns a policy value into a radio position, so the sense flips: any nonzero value gives 0
// (Enable), and 0 gives 1 (Disable).
int enabled_state(std::uint32_t value) { return value ? 0 : 1; }
// Value 1 gives position 0 (Windows), 2 gives 1 (Kelvaccess), and anything else, such as 0 or 3,
// gives 2 (Disable). WritePolicies holds the reverse mapping, so the two must change together.
int domain_state(std::uint32_t value) { return value == 1 ? 0 : value == 2 ? 1 : 2; }

// One value of a machine key as it stands before Apply, to put it back.
struct Previous {
    std::optional<std::uint32_t> value; // none: the value was not there
};

// Reads the machine value directly, without the broker. A key that can't be opened and a value
// that can't be read as a DWORD both give none, which WritePolicies takes as "delete it again"
// when it undoes a write.
Previous read_machine_dword(std::u16string_view path, std::u16string_view name) {
    Previous out;
    const std::string p = to_utf8(path), n = to_utf8(name);
    // The configuration paths start below the "Software" component, so all up to the first
    // backslash is dropped: "Software\Policies\Qorvel\Logon" opens "Policies\Qorvel\Logon".
    const std::size_t sep = p.find('\\');
    vyx::CfgKey raw = nullptr;
    if (sep == std::string::npos || vyx::CfgOpenKey(&raw, nullptr, nullptr, p.c_str() + sep + 1, 0) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        return out;
    }
    vyx::CfgKeyPtr key(raw);
    std::uint32_t v = 0, size = sizeof v;
    if (vyx::CfgGetValue(raw, n.c_str(), vyx::CfgTypeDword, 0, &v, &size) == vyx::CfgOk && size == sizeof v)
        out.value = v;
    return out;
}

std::uint32_t write_dword(std::u16string_view path, std::u16string_view name, std::uint32_t value) {
    // The broker takes raw bytes, so the value is laid out low byte first whatever the host's byte
    // order: 0x01020304 becomes 04 03 02 01.
    const std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                                   std::uint8_t(value >> 24)};
    return CAdmBrk::GetInstance().RgWriteValue(path, name, kRegDword, bytes);
}

} // namespace

// Stops at the first step that fails and records it in stage. Once a card is open, stage keeps its
// default Verified even if the logon check fails; that failure is in code.
CardVerification VerifyInsertedCard() {
    CardVerification out;
    char* raw_reader = nullptr;
    if (QOAPI_SelectReaderEx(&raw_reader, 1) != 0) {
        out.stage = CardVerification::Stage::NoReader;
        return out;
    }
    LibString reader(raw_reader);
    QoapiCardHandle* card = nullptr;
    // A zero return without a handle also counts as no card, because the handle is used right
    // below.
    if (QOAPI_OpenCard(reader.get(), kStrInsertCard, &card) != 0 || !card) {
        out.stage = CardVerification::Stage::NoCard;
        return out;
    }
    char* result = nullptr;
    char* subject = nullptr;
    out.code = QOAPI_VerifyLogon(card, &out.admin, &result, &subject);
    // LibString takes over both library strings, so they are released on return; the texts are
    // copied into out before that.
    const LibString r(result), s(subject);
    // A null string becomes an empty one, since a std::string must not be assigned a null pointer.
    out.result = r.get() ? r.get() : "";
    out.subject = s.get() ? s.get() : "";
    (void)QOAPI_CloseCard(card);
    return out;
}

// Builds the controls with each radio disabled; EnableLogonControls is what later opens them. The
// verifier is passed in so that a test can supply a card result without a reader.
CLogonPolicyPage51::CLogonPolicyPage51(CardVerifier verifier) : verifier_(std::move(verifier)) {
    title = to_utf8(kStrPageTitle);
    vista_ = QOAPI_VistaOrLater() != 0;
    add(ui::ControlKind::Button, kIdcBindUsers, "&Bind Users...").enabled = false;
    add(ui::ControlKind::Button, kIdcEditRules, "&Edit Rules...").enabled = false;
    add(ui::ControlKind::Button, kIdcTestLogon, "&Test");
    add(ui::ControlKind::Link, kIdcChangeSettings, "Change settings").visible = false;
    struct Group {
        int frame;
        const char* title;
        int group;
        std::vector<std::pair<int, const char*>> radios;
    };
    const Group groups[] = {
        {kIdcPasswordFrame, "Windows Password Logon", kGroupPassword,
         {{kIdcPasswordEnable, "Enable"}, {kIdcPasswordDisable, "Disable"}}},
        {kIdcLocalFrame, "Local Smart Card Logon", kGroupLocal,
         {{kIdcLocalEnable, "Enable"}, {kIdcLocalDisable, "Disable"}}},
        {kIdcDomainFrame, "Domain Smart Card Logon", kGroupDomain,
         {{kIdcDomainWindows, "Windows"}, {kIdcDomainKelvaccess, "Kelvaccess"}, {kIdcDomainDisable, "Disable"}}},
        {kIdcRulesFrame, "Rule Based Smart Card Logon", kGroupRules,
         {{kIdcRulesEnable, "Enable"}, {kIdcRulesDisable, "Disable"}}},
    };
    for (const Group& g : groups) {
        add(ui::ControlKind::Static, g.frame, g.title).bold = true;
        for (const auto& [id, text] : g.radios) {
            ui::Control& r = add(ui::ControlKind::Radio, id, text);
            // The shared group number ties the radios of one frame together, apart from those of
            // the other three.
            r.group = g.group;
            r.enabled = false;
        }
    }
    add(ui::ControlKind::Static, kIdcTestFrame, "Test Logon").bold = true;
    add(ui::ControlKind::Static, kIdcStatusPicture).visible = false;
    add(ui::ControlKind::Static, kIdcStatusText);
    // Only settings_ is filled here; the radios get their checks when on_init runs.
    ReadSettings();
}

// A policy that is set nowhere reads as 0 and so shows as Disable in its group.
void CLogonPolicyPage51::ReadSettings() {
    settings_.password = enabled_state(vyx::CfgGetPolicyDword(kPolicyPath, "WindowsPasswordLogon", 0));
    settings_.local = enabled_state(vyx::CfgGetPolicyDword(kPolicyPath, "LocalCardLogon", 0));
    settings_.rules = enabled_state(vyx::CfgGetPolicyDword(kPolicyPath, "RuleBasedCardLogon", 0));
    settings_.domain = domain_state(vyx::CfgGetPolicyDword(kPolicyPath, "DomainCardLogon", 0));
}

// Takes the state from the screen instead of the policies. A group without a checked radio gives
// -1, which WritePolicies stores as 0 for a policy value, just like Disable.
void CLogonPolicyPage51::ReadGroups() {
    auto read = [&](std::span<const int> radios) {
        for (std::size_t i = 0; i < radios.size(); ++i)
            if (checked(radios[i])) return int(i);
        return -1;
    };
    settings_.password = read(kPasswordRadios);
    settings_.local = read(kLocalRadios);
    settings_.domain = read(kDomainRadios);
    settings_.rules = read(kRulesRadios);
}

// Sets every radio of a group, not just the chosen one, so the old check is cleared too. State -1
// matches no position and leaves the group empty.
void CLogonPolicyPage51::SetChecks() {
    auto set = [&](std::span<const int> radios, int state) {
        for (std::size_t i = 0; i < radios.size(); ++i) set_check(radios[i], int(i) == state);
    };
    set(kPasswordRadios, settings_.password);
    set(kLocalRadios, settings_.local);
    set(kDomainRadios, settings_.domain);
    set(kRulesRadios, settings_.rules);
}

void CLogonPolicyPage51::on_init() {
    show(kIdcChangeSettings, true);
    SetChecks();
    show(kIdcStatusPicture, false);
    if (!QOAPI_IsAdministrator() || vista_) {
        for (int id : {kIdcBindUsers, kIdcEditRules}) enable(id, false);
        // Walks the ids from 1085 to 1093, so the radio ids must stay consecutive with no other
        // control among them. on_command relies on the same range.
        for (int id = kIdcPasswordEnable; id <= kIdcRulesDisable; ++id) enable(id, false);
    } else if (elevated_) {
        EnableLogonControls();
    }
    ReadSettings();
    SetChecks();
    // The password radio stands for the whole page here: while it is disabled, the page isn't open
    // for changes and both buttons stay off whatever the policies say.
    const ui::Control* password = control(kIdcPasswordEnable);
    const bool on = password && password->enabled;
    enable(kIdcEditRules, on && settings_.rules == 0);
    enable(kIdcBindUsers, on && settings_.local == 0);
}

void CLogonPolicyPage51::EnableLogonControls() {
    for (int id : {kIdcPasswordEnable, kIdcPasswordDisable, kIdcLocalEnable, kIdcLocalDisable, kIdcDomainWindows,
                   kIdcDomainDisable})
        enable(id, true);
    // These three stay disabled even on a raised page, so a Kelvaccess or rule setting can be
    // shown but not picked here.
    for (int id : {kIdcDomainKelvaccess, kIdcRulesEnable, kIdcRulesDisable}) enable(id, false);
    enable(kIdcEditRules, settings_.rules == 0);
    enable(kIdcBindUsers, settings_.local == 0);
    SetChecks();
}

// Both broker calls must succeed before anything on the page changes. After a failure the link is
// still visible and the user can try again.
std::uint32_t CLogonPolicyPage51::Elevate() {
    CAdmBrk& broker = CAdmBrk::GetInstance();
    if (std::uint32_t rc = broker.RequestElevation()) return rc;
    VESK_TRACE(TRC_FLOW, "CLogonPolicyPage51::Elevate: Elevation successful.\n");
    // The broker must be raised first, as starting the agent is a request to it. Only this second
    // failure gets a message box; the first is just returned.
    if (std::uint32_t rc = broker.StartQoAgent()) {
        (void)KvMessageBox(this, kStrAgentNotStarted, u"", kMbOk | kMbIconInformation);
        return rc;
    }
    elevated_ = true;
    show(kIdcChangeSettings, false);
    EnableLogonControls();
    return 0;
}

void CLogonPolicyPage51::on_notify(int id, int) {
    if (id == kIdcChangeSettings) (void)Elevate();
}

void CLogonPolicyPage51::on_command(int id) {
    // Radio clicks are handled as one range. ReadGroups has to come first, because the button
    // states below are derived from the fresh settings_.
    if (id >= kIdcPasswordEnable && id <= kIdcRulesDisable) {
        ReadGroups();
        // Stays set until on_apply succeeds, even if the user clicks back to the original choice.
        pending_ = true;
        set_modified(true);
        if (id == kIdcLocalEnable || id == kIdcLocalDisable) enable(kIdcBindUsers, settings_.local == 0);
        if (id == kIdcRulesEnable || id == kIdcRulesDisable) enable(kIdcEditRules, settings_.rules == 0);
        return;
    }
    switch (id) {
    case kIdcBindUsers:
        // An empty std::function would throw when called, so the button does nothing until a
        // dialog runner is set.
        if (run_users_dialog) run_users_dialog(this);
        break;
    case kIdcEditRules:
        if (pending_) (void)KvMessageBox(this, kStrApplyBeforeRules, u"", kMbOk | kMbIconInformation);
        break;
    case kIdcTestLogon:
        // The card check runs against the machine's stored settings, so a result would say nothing
        // about choices that haven't been applied.
        if (pending_) {
            (void)KvMessageBox(this, kStrApplyBeforeTest, u"", kMbOk | kMbIconInformation);
        } else if (ReadHoltraneDomain() == 0 || CheckDomainMembership()) {
            int admin = 0;
            (void)VerifyLogon(false, &admin);
        } else {
            (void)KvMessageBox(this, kStrDomainUserNeeded, u"", kMbOk | kMbIconInformation);
        }
        break;
    default: break;
    }
}

void CLogonPolicyPage51::UpdateStatusField(const std::string& text, bool success, bool picture) {
    set_text(kIdcStatusText, text);
    if (picture) {
        // The picture is named by its resource number as text, and it is set before the control is
        // shown.
        if (ui::Control* c = control(kIdcStatusPicture)) c->picture = success ? "3345" : "3346";
    }
    show(kIdcStatusPicture, picture);
    VESK_TRACE(TRC_INFO, "updateStatusField: Updated statusfield with the following info: %s\n", text.c_str());
    // Puts the radios back to settings_, so that must hold the user's choice by now; SaveSettings
    // and on_command call ReadGroups for this reason.
    SetChecks();
}

// A return of 0 means that the outcome was shown, not that the card passed: a missing reader, a
// missing card and a failed logon all return 0. Callers that need an administrator must look at
// *admin, which is cleared first so that each early return leaves it 0.
std::uint32_t CLogonPolicyPage51::VerifyLogon(bool demand_admin, int* admin) {
    *admin = 0;
    UpdateStatusField("Status: Verify Logon in progress, please wait...\r\n", false, false);
    ui::WaitCursor wait(host());
    CardVerification v;
    // An empty verifier is treated like a missing reader rather than called.
    if (verifier_)
        v = verifier_();
    else
        v.stage = CardVerification::Stage::NoReader;
    if (v.stage == CardVerification::Stage::NoReader) {
        UpdateStatusField("Status: Aborted\r\nError: Could not find a reader\r\n", false, true);
        VESK_TRACE(TRC_INFO, "VerifyLogon : Don't know which reader to log on with.\r\n");
        return 0;
    }
    if (v.stage == CardVerification::Stage::NoCard) {
        UpdateStatusField("Status: Aborted\r\nError: Could not open Card\r\n", false, true);
        return 0;
    }
    *admin = v.admin;
    if (v.code != 0 || (demand_admin && !v.admin)) {
        if (v.code == kQoapiUserNotFound) {
            (void)KvMessageBox(this, kStrNoBoundUser, kStrVerifyLogon, kMbOk | kMbIconInformation);
        } else {
            // When the logon itself worked but no administrator is bound, code is 0 and has no
            // error text, so the refusal's own code is used instead.
            const std::uint32_t code = v.code ? v.code : kQoapiNoAdministratorBound;
            char* raw = nullptr;
            if (std::uint32_t rc = QOAPI_GetErrorText(code, &raw)) return rc;
            const LibString text(raw);
            UpdateStatusField(std::string("Status: Verify Logon failed\r\nError: ") + (text.get() ? text.get() : ""),
                              false, true);
        }
        // Drops the radio choices in favour of the stored policies. The radios follow at the next
        // SetChecks.
        ReadSettings();
        return 0;
    }
    // Entries "_u:<account>_a:<1|0>".
    std::vector<std::string> entries;
    for (std::size_t at = v.result.find("_u:"); at != std::string::npos;) {
        // The search starts behind the current mark so it doesn't find it again. For
        // "_u:bert_a:1_u:anna_a:0", at is 0 and next is 11, and the 8 characters from 3 on give
        // "bert_a:1"; the last entry runs to the end.
        const std::size_t next = v.result.find("_u:", at + 3);
        entries.push_back(v.result.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
        at = next;
    }
    std::string text = "Status: Verify logon succeeded!\r\n\r\nUser";
    if (entries.size() > 1) text += "s";
    text += " bound to " + v.subject + ":\r\n";
    for (const std::string& e : entries) {
        const std::size_t a = e.find("_a:");
        // An entry without a privilege mark is left out of the list, though it still counts for
        // the plural above.
        if (a == std::string::npos) continue;
        text += "Account: " + e.substr(0, a) + "\t- Privilege: ";
        // In "bert_a:1" the mark is at 4, so the flag is at 7. The length test covers an entry
        // that ends right after the mark; it is listed as User.
        text += a + 3 < e.size() && e[a + 3] == '1' ? "Administrator\r\n" : "User\r\n";
    }
    UpdateStatusField(text, true, true);
    return 0;
}

// Sends all five values each time, changed or not, and returns the first error. The local choice
// goes out twice: as a policy and, with the opposite sense, as the provider's Disabled value.
std::uint32_t CLogonPolicyPage51::WritePolicies() {
    struct Write {
        std::u16string_view key;
        std::u16string_view name;
        std::uint32_t value;
    };
    const Write writes[] = {
        {kLogonKey, u"DomainCardLogon", std::uint32_t(settings_.domain == 0 ? 1 : settings_.domain == 1 ? 2 : 0)},
        {kLogonKey, u"LocalCardLogon", std::uint32_t(settings_.local == 0 ? 1 : 0)},
        // The switch of the card logon itself: 0 enabled, 1 disabled.
        {kProviderKey, u"Disabled", std::uint32_t(settings_.local == 0 ? 0 : 1)},
        {kLogonKey, u"WindowsPasswordLogon", std::uint32_t(settings_.password == 0 ? 1 : 0)},
        {kLogonKey, u"RuleBasedCardLogon", std::uint32_t(settings_.rules == 0 ? 1 : 0)},
    };
    Previous before[std::size(writes)];
    // All old values are read before the first write, so the undo below has the state from before
    // Apply.
    for (std::size_t i = 0; i < std::size(writes); ++i) before[i] = read_machine_dword(writes[i].key, writes[i].name);
    for (std::size_t i = 0; i < std::size(writes); ++i) {
        const std::uint32_t rc = write_dword(writes[i].key, writes[i].name, writes[i].value);
        if (rc == 0) continue;
        VESK_TRACE(TRC_VERBOSE, "LogonPolicyPage51: SaveSettings: failed to write flags to registry.\n");
        // Half a policy is none of the two: what was written goes back.
        for (std::size_t j = i; j-- > 0;) {
            // Runs backwards from the write before the refused one: if the third fails (i is 2), j
            // takes 1 and then 0; if the first fails, nothing is undone. A value that existed is
            // rewritten, one that didn't is deleted.
            const std::uint32_t undo = before[j].value
                                           ? write_dword(writes[j].key, writes[j].name, *before[j].value)
                                           : CAdmBrk::GetInstance().RgDeleteValue(writes[j].key, writes[j].name);
            // A failed undo is only traced, so the remaining values still get their turn and the
            // caller gets the error of the refused write.
            if (undo)
                VESK_TRACE(TRC_ERROR, "LogonPolicyPage51: SaveSettings: failed to restore %s (%u).\n",
                           to_utf8(writes[j].name).c_str(), undo);
        }
        return rc;
    }
    return 0;
}

bool CLogonPolicyPage51::SaveSettings() {
    ReadGroups();
    // The card is checked only when password logon is on now and about to go off, since that could
    // leave nobody able to log on and reverse it. The check comes before any write.
    if (vyx::CfgGetPolicyDword(kPolicyPath, "WindowsPasswordLogon", 0) != 0 && settings_.password == 1) {
        (void)KvMessageBox(this, kStrVerifyingAdmin, u"", kMbOk | kMbIconInformation);
        int admin = 0;
        if (VerifyLogon(true, &admin) != 0) return false;
        if (!admin) {
            // Moves the radio back to Enable. Returning false keeps the page modified, and no
            // value has been written.
            settings_.password = 0;
            SetChecks();
            (void)KvMessageBox(this, kStrNoAdminBound, u"", kMbOk | kMbIconInformation);
            return false;
        }
        (void)KvMessageBox(this, kStrAdminVerified, u"", kMbOk | kMbIconInformation);
    }
    if (std::uint32_t rc = WritePolicies()) {
        (void)ShowErrorCode(rc, this, kStrPageTitle, kMbOk | kMbIconError);
        return false;
    }
    return true;
}

bool CLogonPolicyPage51::on_apply() {
    // A failed save leaves pending_ set, so Test keeps asking for Apply.
    if (!SaveSettings()) return false;
    pending_ = false;
    return true;
}

} // namespace vesk::kvapi
