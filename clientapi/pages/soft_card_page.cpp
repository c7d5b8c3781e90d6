// The soft EID page: the soft readers, import and export through the
// wizards, delete, PIN change and the unblock advice.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clientapi/card/card_handle.h"
#include "clientapi/frame/frame.h"
#include "clientapi/pages/pages.h"
#include "clientapi/qoapi_card.h"
#include "clientapi/soft/qoapi_soft.h"
#include "core/card/soft/soft_name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi::pages {

using ui::Control;
using ui::ControlKind;

namespace {

std::mutex g_launcher_lock; // guards g_launcher
SoftEidLauncher g_launcher{[] { return QOAPI_InstallSoftTokenWizard(); },
                           [](const char* reader) { return QOAPI_ExportSoftTokenWizard(reader); }};

// Returns a copy, so the lock is released before a wizard is started. A wizard can stay open for
// long, and set_soft_eid_launcher can replace the launcher meanwhile without waiting or changing
// the copy in use.
SoftEidLauncher launcher() {
    std::lock_guard<std::mutex> g(g_launcher_lock);
    return g_launcher;
}

// Removes every entry of the open folder `dir` (its descriptor), never
// following a link: links and files go with unlinkat, folders are opened
// with O_NOFOLLOW below this one and emptied first. The names (relative to
// the top) that stayed are added to `left`.
void empty_folder(int dir, const std::string& prefix, std::vector<std::string>& left, int depth) {
    // Opens the folder a second time because fdopendir takes over the descriptor it is given and
    // closedir closes it, while `dir` is still needed for the fstatat and unlinkat calls below and
    // belongs to the caller.
    const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be listed is not recorded here. Its contents stay, so the caller's
    // attempt to remove the folder itself fails and that failure is recorded instead.
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    // All names are collected before anything is deleted, since readdir gives no firm promise
    // about entries when the folder changes during the listing.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.push_back(e->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        struct stat st{};
        // Looks at the entry itself and not at a link's target, so a link to a folder goes to the
        // plain unlinkat branch and its target is left alone.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            left.push_back(prefix + name);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Limits the recursion, and with it the number of folders held open. The top call has
            // depth 0, so folders are entered from depths 0 to 15; at depth 16 a subfolder is
            // removed only if it is already empty, otherwise it is listed in `left`.
            if (depth < 16) {
                vyx::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                // The prefix grows by one folder per level: a file "c" in "b" under "a" is
                // reported as "a/b/c".
                if (sub) empty_folder(sub.get(), prefix + name + "/", left, depth + 1);
            }
            // Tried even when the folder could not be opened, because an empty folder can be
            // removed without opening it. If something inside stayed, this fails too, so `left`
            // then holds both the entry and its folder.
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) left.push_back(prefix + name);
        } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
            left.push_back(prefix + name);
        }
    }
}

} // namespace

void set_soft_eid_launcher(SoftEidLauncher l) {
    std::lock_guard<std::mutex> g(g_launcher_lock);
    g_launcher = std::move(l);
}

// Deletes one folder directly below `parent` and reports in two ways. A nonzero code means the
// work stopped before anything was deleted; with code 0, `left` names what could not be removed,
// and an empty `left` means the folder is gone.
RemoveOutcome remove_soft_eid_folder(const std::string& parent, const std::string& name) {
    RemoveOutcome out;
    // The name must be a single path component. An empty name, "." or ".." or one with a slash
    // could lead to `parent` itself or out of it, and everything below the result would be
    // deleted.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        out.code = VeskReportError(E_INVALID_PARAMETER, "Soft EID folder name refused");
        return out;
    }
    vyx::Fd top(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        out.code = VeskReportError(502, "Failed to open soft credentials folder");
        return out;
    }
    // Opened relative to the parent's descriptor and without following a link, so if `name` is a
    // link the call fails and neither the link nor its target is touched.
    vyx::Fd folder(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        out.code = VeskReportError(502, "Failed to open soft credentials folder");
        return out;
    }
    empty_folder(folder.get(), "", out.left, 0);
    folder.reset();
    // A folder that has already disappeared counts as removed. Any other failure is reported as
    // ".", which stands for the top folder, since the names in `left` are relative to it.
    if (::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) out.left.push_back(".");
    return out;
}

// Only the import button starts enabled, because it needs no selected EID. The others wait for
// UpdateCardButtons and UpdateCertButtons.
CSoftCardPage::CSoftCardPage(PageCardAccess& cards) : CCardPageBase(kSoftCardCallbackName, "Soft EID", cards) {
    title = "Soft EID";
    add(ControlKind::Static, -1, "Installed soft EID");
    add(ControlKind::Button, kIdcImportEid, "Import EID");
    add(ControlKind::Button, kIdcExportEid, "Export EID").enabled = false;
    Control& props = add(ControlKind::Button, kIdcProperties, "&Properties");
    props.enabled = false;
    props.is_default = true;
    add(ControlKind::Button, kIdcRemove, "&Delete EID").enabled = false;
    add(ControlKind::Button, kIdcChangePin, "&Change PIN").enabled = false;
    add(ControlKind::Button, kIdcUnblockPin, "&Unblock PIN").enabled = false;
}

// Unlike the smart card page, the card state comes first here and a single text covers both
// counts. One count of 3 or more is enough for "Normal"; otherwise the authentication count is
// used unless it is 0. Auth 0 with sign 2 gives "Two PINs left", and 0 with 0 gives "Blocked".
std::string CSoftCardPage::status_text(std::uint32_t state, std::uint16_t auth, std::uint16_t sign) const {
    if (state != 0) return card_state_text(state);
    if (auth >= 3 || sign >= 3) return card_state_text(0);
    return pin_count_text(auth != 0 ? auth : sign);
}

void CSoftCardPage::UpdateCardButtons() {
    CReaderItem* item = SelectedReader();
    if (!item || !item->card_present) {
        for (int id : {kIdcChangePin, kIdcRemove, kIdcUnblockPin, kIdcExportEid, kIdcProperties}) enable(id, false);
        return;
    }
    // A count that cannot be read is taken as 0, and without a card handle both stay 0. The EID is
    // then handled as blocked below.
    std::uint16_t auth = 0, sign = 0;
    if (item->card) {
        if (QOAPI_CardPinRemain(item->card, kQoapiPinAuth, &auth) != 0) auth = 0;
        if (QOAPI_CardPinRemain(item->card, kQoapiPinSign, &sign) != 0) sign = 0;
    }
    // Both counts must be 0, or the state must be 3. With auth 0 and sign 1 the EID is not
    // blocked, so changing the PIN and exporting stay possible.
    const bool blocked = item->card_state == 3 || (auth == 0 && sign == 0);
    enable(kIdcChangePin, !blocked);
    enable(kIdcExportEid, !blocked);
    // Unblock is the exact opposite of the change and export buttons, so the user has either those
    // two or the advice, never both.
    enable(kIdcUnblockPin, blocked);
    enable(kIdcRemove, item->reader_type == kReaderSoft);
}

void CSoftCardPage::UpdateCertButtons() { enable(kIdcProperties, SelectedCert() != nullptr); }

void CSoftCardPage::on_command(int id) {
    switch (id) {
    case kIdcRemove: OnRemove(); break;
    case kIdcProperties: OnShowCertificate(); break;
    case kIdcChangePin: OnChangePin(); break;
    // This command changes nothing on the EID; it only tells the user to delete it and import it
    // again, which is what OnRemove and OnImportSoftwareEID do.
    case kIdcUnblockPin:
        (void)KvMessageBox(this,
                           u"To unblock the PIN you first need to delete the blocked EID by using the \"Delete EID\" "
                           u"button in Kelvaro.\n\nNext you need to re-import the EID using the \"Import EID\" button.",
                           u"Unblock PIN", kMbOk);
        break;
    case kIdcExportEid: OnExportP12(); break;
    case kIdcImportEid: OnImportSoftwareEID(); break;
    case kIdHelpButton: (void)ShowHelpTopic(this, "SmartCardPage.htm"); break;
    default: break;
    }
}

void CSoftCardPage::OnChangePin() {
    CReaderItem* item = SelectedReader();
    if (!item || !item->card) return;
    std::uint16_t auth = 0, sign = 0;
    // Both counts must be readable before a change is attempted. A failure ends the command with a
    // trace entry only, without a message to the user.
    if (QOAPI_CardPinRemain(item->card, kQoapiPinAuth, &auth) != 0 ||
        QOAPI_CardPinRemain(item->card, kQoapiPinSign, &sign) != 0) {
        VESK_TRACE(TRC_ERROR, "CSoftCardPage::OnChangePin: the remaining tries cannot be read\n");
        return;
    }
    if (auth == 0 && sign == 0) return;
    // There is no choice between two PINs here: one call with the soft PIN type is made as long as
    // either count is above 0.
    const std::uint32_t rc = cards_.change_pin(item->card, kQoapiPinSoft);
    if (rc != 0 && rc != kQoapiCanceled) (void)ShowErrorCode(rc, this, u"Kelvaro", kMbOk);
    set_page_timer(kWaitForReader, kTimerStepMs);
}

void CSoftCardPage::OnImportSoftwareEID() {
    const SoftEidLauncher l = launcher();
    if (!l.import_wizard) {
        (void)VeskReportError(kWizardNotAvailable, "the import wizard is not available");
        (void)KvMessageBox(this, u"The soft EID import wizard is not available.", u"Import EID",
                           kMbOk | kMbIconInformation);
        return;
    }
    (void)l.import_wizard();
    // The wizard's result is not looked at; the readers are refreshed after it in every case, and
    // the list is rebuilt only if that refresh succeeds.
    if (cards_.refresh_readers(1) == 0) {
        drain_inbox();
        ListReaders();
    }
}

void CSoftCardPage::OnExportP12() {
    CReaderItem* item = SelectedReader();
    if (!item) return;
    const SoftEidLauncher l = launcher();
    std::uint32_t rc = 0;
    if (!l.export_wizard) {
        (void)VeskReportError(kWizardNotAvailable, "the export wizard is not available");
        (void)KvMessageBox(this, u"The soft EID export wizard is not available.", u"Export EID",
                           kMbOk | kMbIconInformation);
        return;
    }
    // The name is copied so that the string passed to the wizard does not depend on the reader
    // item, which may go while the wizard is open.
    const std::string name = item->reader_name;
    rc = l.export_wizard(name.c_str());
    if (rc != 0 && rc != kQoapiCanceled)
        VESK_TRACE(TRC_ERROR, "CSoftCardPage::OnExportP12 -> error occured while exporting EID: %ld\n", long(rc));
}

void CSoftCardPage::OnRemove() {
    CReaderItem* item = SelectedReader();
    if (!item) return;
    const std::string name = item->reader_name;
    // The name will become part of a folder path that is deleted, so an unusable one is refused
    // before the user is even asked.
    if (!soft::soft_name_usable(name)) {
        (void)VeskReportError(E_INVALID_PARAMETER, "Soft EID name refused");
        return;
    }
    const std::u16string caption = u"Kelvaro Remove EID";
    const std::u16string question = u"Do you want to delete the cridentials for \n" + std::u16string(ui::to_ui_text(name));
    if (KvMessageBox(this, std::u16string_view(question), std::u16string_view(caption), kMbYesNo | kMbIconQuestion) !=
        ui::kIdYes) {
        (void)KvMessageBox(this, u"Deletion aborted!", std::u16string_view(caption), kMbOk | kMbIconInformation);
        return;
    }
    // The card handle keeps files of the folder open: let go of it first
    // (the item is found again, events came while the question was open).
    if ((item = ReaderByName(name))) ResetCard(item);
    const std::string parent = (paths::data_dir() / "Kelvaro" / "SoftCert").string();
    // The folder is found by the encoded name, while the messages and the configuration entry
    // below use the plain one. Both forms must match what was used when the EID was stored.
    RemoveOutcome out = remove_soft_eid_folder(parent, soft::soft_name_encode(name));
    if (out.code != 0) {
        // The soft EID is untouched.
        VESK_TRACE(TRC_ERROR, "CSoftCardPage::OnRemove: %s\n", VeskGetErrorDesc());
        return;
    }
    vyx::CfgKey k = nullptr;
    bool counter_gone = true;
    if (vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", "Kelvacard", vyx::CfgFlagUser | vyx::CfgFlagWrite) == vyx::CfgOk) {
        vyx::CfgKeyPtr key(k);
        const std::uint32_t rc = vyx::CfgSetValue(k, name.c_str(), vyx::CfgTypeKey, 0, 0, nullptr, 0);
        // An entry that does not exist counts as gone, so an EID that never had a counter entry
        // can still be reported as fully deleted.
        counter_gone = rc == vyx::CfgOk || rc == vyx::CfgNotFound;
    }
    // Success needs both parts: no entry left in the folder and no counter left behind. If the
    // file "x" stayed and the counter too, the warning lists "x" and "(PIN counter)" on lines of
    // their own.
    if (out.left.empty() && counter_gone) {
        const std::u16string done = std::u16string(ui::to_ui_text(name)) + u" " + u" was successfully deleted!";
        (void)KvMessageBox(this, std::u16string_view(done), std::u16string_view(caption), kMbOk | kMbIconInformation);
    } else {
        // What stayed is said, never a success.
        std::string what;
        for (const std::string& l : out.left) what += "\n" + l;
        if (!counter_gone) what += "\n(PIN counter)";
        const std::u16string text =
            u"The EID " + std::u16string(ui::to_ui_text(name)) + u" could not be deleted completely:" +
            std::u16string(ui::to_ui_text(what));
        (void)KvMessageBox(this, std::u16string_view(text), std::u16string_view(caption), kMbOk | kMbIconWarning);
    }
    // Runs after a partial deletion as well, because the set of soft readers may have changed in
    // either case.
    if (cards_.refresh_readers(1) == 0) {
        drain_inbox();
        ListReaders();
    }
}

} // namespace vesk::kvapi::pages
