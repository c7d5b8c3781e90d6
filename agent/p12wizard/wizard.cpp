/*
 * Shows the import dialog's pages over one PfxImport that they share by reference. The path and
 * file bytes are read before the dialog opens and again on the file page's Next, the password page
 * adds the password and the key options, and the completion page hands the whole state to
 * KvappImportPfx. Each page relies on what the Next before it accepted, so the state must outlive
 * the wizard and the pages must keep their order. However the dialog ends, the password is cleared
 * after it.
 */
#include "agent/p12wizard/wizard.h"

#include <cstring>
#include <memory>

#include "agent/p12wizard/pfx_file.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "platform/ui/model/model.h"

namespace vesk::agent::p12wizard {

namespace {

using namespace vesk::ui;

// The path buffer held 774 characters and the NUL.
constexpr std::size_t kMaxPath = 774;

// The thread's error text, for the boxes that show the suite's message.
std::string error_text(std::uint32_t rc) {
    // With no text, or an empty one, the code stands in for it: 5 gives "Error 5".
    const char* text = VeskGetErrorDesc();
    if (text && *text) return text;
    return "Error " + std::to_string(rc);
}

void not_pfx_box(IUiHost& host) { KvappMessageBoxFromStrings(host, kNotPfxText, kNotPfxCaption, Icon::Information); }

// Headings are bold: 12 points on the welcome and completion pages, 8 on the others.
constexpr int kBigHeading = 12, kSmallHeading = 8;

// The control must have been added to the page before this call, since the pointer to it is used
// at once.
void heading(Page& page, int id, int points) {
    Control* c = page.control(id);
    c->font_points = points;
    c->bold = true;
}

void watermark(Page& page) { page.add(ControlKind::Static, kWatermark).picture = "watermark"; }

// These texts are used both to size the list's columns and to fill its first row, so the two
// cannot drift apart.
constexpr const char* kRowStore = "Certificate Store Selected";
constexpr const char* kRowStoreValue = "Automatically determined by the wizard";

class WelcomePage final : public Page {
public:
    WelcomePage() {
        add(ControlKind::Static, kWelcomeHeading, "Welcome to the Certificate Import Wizard");
        add(ControlKind::Static, 1001,
            "This wizard helps you copy certificates and private keys from a Personal Information Exchange file "
            "to your certificate stores.");
        heading(*this, kWelcomeHeading, kBigHeading);
        watermark(*this);
    }
};

class FilePage final : public Page {
public:
    explicit FilePage(PfxImport& state) : state_(state) {
        add(ControlKind::Static, kFileHint, "Specify the file you want to import.");
        add_edit(kFilePath, kMaxPath);
        add(ControlKind::Button, kFileBrowse, "Browse...");
        heading(*this, kFileHint, kSmallHeading);
    }
    // The edit starts with the path the wizard was given, so a plain Next takes that file.
    void on_init() override { set_text(kFilePath, state_.path.string()); }
    void on_command(int id) override {
        if (id != kFileBrowse || !host()) return;
        FileDialogRequest request;
        request.filters.push_back({kPfxFilterName, kPfxFilterPatterns});
        std::vector<std::string> paths;
        // A cancelled dialog, an empty answer or a path over the edit's limit leaves the text as
        // it was: 774 bytes are taken, 775 are not.
        if (host()->file_dialog(request, &paths) == kIdOk && !paths.empty() && paths.front().size() <= kMaxPath)
            set_text(kFilePath, paths.front());
    }
    // The file is read here and not at Finish, so the password page always checks the bytes of the
    // file last accepted. False keeps the page open for another try.
    bool on_wizard_next() override {
        const std::string path = text(kFilePath);
        std::error_code ec;
        // The overload with an error code does not throw. A missing file, a folder and a path that
        // cannot be looked at all give false, and so the same box.
        if (!std::filesystem::is_regular_file(path, ec)) {
            KvappMessageBoxFromStrings(*host(), kStringNoFile, kStringTitle, Icon::Error);
            return false;
        }
        state_.path = path;
        if (KvappReadPfxFile(state_.path, state_.data)) {
            not_pfx_box(*host());
            return false;
        }
        return true;
    }

private:
    PfxImport& state_;
};

class PasswordPage final : public Page {
public:
    explicit PasswordPage(PfxImport& state) : state_(state) {
        add(ControlKind::Static, kPasswordText);
        add(ControlKind::Static, kPasswordHint, "Type the password for the private key.");
        add_edit(kPasswordEdit, 0, true);
        add(ControlKind::CheckBox, kStrongProtection, "Enable strong private key protection");
        add(ControlKind::CheckBox, kExportable, "Mark this key as exportable");
        heading(*this, kPasswordHint, kSmallHeading);
    }
    // The name is set when the page becomes active and not in the constructor, because the user
    // may go back and choose another file.
    bool on_set_active() override {
        set_text(kPasswordText, "To maintain security, the private key for " + state_.path.filename().string() +
                                    " document was protected with a password.");
        return true;
    }
    bool on_wizard_next() override {
        // The password of an earlier Next is cleared first, so going back and typing a shorter one
        // leaves nothing of it behind.
        state_.password.clear();
        const SecureBuffer* typed = secret(kPasswordEdit);
        const std::size_t n = typed ? typed->size() : 0;
        // One byte more than was typed, for the terminator. Ten characters give 11 bytes with a
        // zero at index 10, and an empty edit gives the single zero of an empty string.
        state_.password.resize(n + 1);
        if (n) std::memcpy(state_.password.data(), typed->data(), n);
        state_.password.data()[n] = 0;
        state_.strong_protection = checked(kStrongProtection);
        state_.exportable = checked(kExportable);
        // The password is tried on the file now, so a wrong one is caught while the user can still
        // correct it. A refused password is cleared before the box is shown.
        if (std::uint32_t rc = KvappCheckPfxPassword(state_)) {
            state_.password.clear();
            const std::string text = rc == E_WRONG_PASSWORD ? kStringWrongPassword : error_text(rc);
            KvappMessageBoxFromStrings(*host(), text, kStringTitle, Icon::Error);
            return false;
        }
        return true;
    }

private:
    PfxImport& state_;
};

class CompletionPage final : public Page {
public:
    explicit CompletionPage(PfxImport& state) : state_(state) {
        add(ControlKind::Static, kCompletionHeading, "Completing the Certificate Import Wizard");
        add(ControlKind::List, kCompletionList).columns = {{{kRowStore}}, {{kRowStoreValue}}};
        heading(*this, kCompletionHeading, kBigHeading);
        watermark(*this);
    }
    bool on_set_active() override {
        // The value column: as wide as the wider of the path and the first
        // row's value, less a fifth.
        control(kCompletionList)->columns[1] = {{state_.path.string(), kRowStoreValue}, 80};
        // A tab separates the two cells of a row. The rows are built anew each time the page
        // becomes active, as the path may have changed since.
        set_items(kCompletionList, {{std::string(kRowStore) + "\t" + kRowStoreValue},
                                    {"Content\tPFX"},
                                    {"File Name\t" + state_.path.string()}});
        return true;
    }
    // Returns true after a failure as well, so the wizard closes once the result has been shown.
    bool on_wizard_finish() override {
        IUiHost& ui = *host();
        // The import calls back for a certificate that would become a trusted root. Yes is the one
        // answer that agrees; any other result of the box counts as a refusal.
        const std::uint32_t rc = KvappImportPfx(state_, [&](const std::string& subject, const std::string& thumb) {
            const std::string text = "Do you want to install this certificate as a trusted root?\n\nSubject: " +
                                     subject + "\nThumbprint (sha1): " + thumb;
            return KvappMessageBoxFromStrings(ui, text, kStringTitle, Icon::Warning, Buttons::YesNo) == kIdYes;
        });
        if (rc) KvappMessageBoxFromStrings(ui, error_text(rc), kStringTitle, Icon::Error);
        else KvappMessageBoxFromStrings(ui, kStringImported, kStringTitle, Icon::Information);
        return true;
    }

private:
    PfxImport& state_;
};

} // namespace

int KvappMessageBoxFromStrings(IUiHost& host, const std::string& text, const std::string& caption, Icon icon,
                               Buttons buttons) {
    MessageBoxRequest request;
    request.text = text;
    request.caption = caption;
    request.icon = icon;
    request.buttons = buttons;
    return host.message_box(request);
}

// For callers that need nothing from the state afterwards; it goes away when this call returns.
int KvappImportWizard(const std::string& path, IUiHost& host) {
    PfxImport state;
    return KvappImportWizard(state, path, host);
}

int KvappImportWizard(PfxImport& state, const std::string& path, IUiHost& host) {
    // Cut to what the file page's edit can hold; a shorter path passes unchanged.
    state.path = path.substr(0, kMaxPath);
    // A file that is refused here gets its box and no wizard. One that is accepted leaves its
    // bytes in the state, ready for the password check.
    if (KvappReadPfxFile(state.path, state.data)) {
        VESK_TRACE(TRC_ERROR, "QOAPP: %s is not a PFX file\n", state.path.c_str());
        not_pfx_box(host);
        return 0;
    }
    Wizard wizard;
    wizard.caption = kStringTitle;
    // The order of these calls is the order of the walk and gives the pages their indexes, 0 for
    // welcome to 3 for completion.
    wizard.add_page(std::make_unique<WelcomePage>());
    wizard.add_page(std::make_unique<FilePage>(state));
    wizard.add_page(std::make_unique<PasswordPage>(state));
    wizard.add_page(std::make_unique<CompletionPage>(state));
    (void)host.run_modal(wizard);
    // Runs after Finish and Cancel alike, which is why the pages need no clean-up of their own
    // when the user leaves.
    state.password.clear();
    return 0;
}

} // namespace vesk::agent::p12wizard
