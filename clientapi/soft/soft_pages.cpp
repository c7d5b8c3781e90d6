// The six pages of the import wizard. They hold no soft EID data: they read
// their fields and call the wizard's steps.
#include <cstring>
#include <memory>

#include "clientapi/frame/frame.h"
#include "clientapi/routines/text.h"
#include "clientapi/soft/soft_common.h"
#include "clientapi/soft/soft_strings.h"
#include "clientapi/soft/soft_wizard.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

namespace txt = soft_text;
using ui::ControlKind;
using soft_files::wizard_buttons;

namespace {

constexpr std::size_t kMaxPinField = 17, kMaxPathField = 259;
constexpr std::size_t kMinNewPin = 5, kMaxNewPin = 16;

// UTF-16 units of UTF-8 text.
std::size_t utf16_length(const std::uint8_t* p, std::size_t n) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((p[i] & 0xC0) == 0x80) continue;
        units += p[i] >= 0xF0 ? 2 : 1;
    }
    return units;
}
std::size_t secret_length(const ui::Page& page, int id) {
    const SecureBuffer* s = page.secret(id);
    return s ? utf16_length(s->data(), s->size()) : 0;
}

std::string narrow(std::u16string_view text) { return to_utf8(text); }

class SoftPage : public ui::Page {
public:
    explicit SoftPage(CSoftWizard& wizard) : wizard_(wizard) {}

protected:
    CSoftWizard& wizard_;
};

class CSoftWizardChoisePage final : public SoftPage {
public:
    explicit CSoftWizardChoisePage(CSoftWizard& w) : SoftPage(w) {
        add(ControlKind::Static, 1000,
            "This wizard will guide you through the process of importing a soft EID.\nYou may choose to install "
            "with an UID through the EID portal or use a local (pre-downloaded .p12) file.");
        add(ControlKind::Button, kIdcPortal, "Install from EID portal").is_default = true;
        add(ControlKind::Button, kIdcFromFile, "Install from a file");
    }
    bool on_set_active() override {
        wizard_buttons(*this, false, false);
        return true;
    }
    void on_command(int id) override {
        if (id == kIdcPortal) wizard_.go_to(kPageUid);
        else if (id == kIdcFromFile) wizard_.go_to(kPageFile);
    }
};

class CSoftWizardDownloadWithEIDPage final : public SoftPage {
public:
    explicit CSoftWizardDownloadWithEIDPage(CSoftWizard& w) : SoftPage(w) {
        add(ControlKind::Static, 1000,
            "To install your certificates from the EID portal, you must enter the UID for the certificates you "
            "want to install.");
        add(ControlKind::Static, 1001, "The UID looks something like this:\nAAAA-BBBB-CCCC-DDDD-EEEE");
        add(ControlKind::Static, 1002, "Please enter your UID in the field bellow:");
        for (int id = kIdcUid1; id <= kIdcUid5; ++id) add_edit(id, 25);
        add(ControlKind::Static, 3355).picture = "soft-eid-portal";
        add(ControlKind::Progress, kIdcUidProgress).visible = false;
    }
    bool on_set_active() override {
        update();
        return true;
    }
    void on_change(int id) override {
        if (id < kIdcUid1 || id > kIdcUid5 || busy_) return;
        busy_ = true; // the texts set below are no user's change
        std::string t = text(id).substr(0, 25);
        for (char& c : t)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        set_text(id, t);
        if (t.size() > 4) {
            std::string rest;
            for (char c : t)
                if (c != '-') rest += c;
            int field = id;
            for (std::size_t at = 0; at < rest.size() && field <= kIdcUid5; at += 4, ++field)
                set_text(field, rest.substr(at, 4));
            set_focus(std::min(field, kIdcUid5));
        } else if (t.size() == 4) {
            if (id < kIdcUid5) set_focus(id + 1);
        } else if (t.empty() && id > kIdcUid1) {
            set_focus(id - 1);
        }
        busy_ = false;
        update();
    }
    bool on_wizard_next() override {
        if (wizard_.DownloadRunning()) return false;
        std::u16string uid;
        for (int id = kIdcUid1; id <= kIdcUid5; ++id) {
            if (id > kIdcUid1) uid += u'-';
            uid += to_wide(text(id).substr(0, 4));
        }
        if (wizard_.DownloadP12(uid) != 0) return false;
        set_busy(true);
        set_timer(kPollTimer, 100);
        return false;
    }
    // The worker's end is taken up by the page's timer; the worker's post
    // to the host only wakes the UI thread (and lets a script wait for it).
    void on_timer(int id) override {
        if (id != kPollTimer || !waiting_) return;
        if (ui::Control* bar = control(kIdcUidProgress)) bar->position = wizard_.DownloadPercent();
        if (!wizard_.DownloadEnded()) return;
        kill_timer(kPollTimer);
        set_busy(false);
        if (wizard_.FinishDownload() == 0) {
            wizard_.source = CSoftWizard::Source::Portal;
            wizard_.go_to(kPageTransportPin);
        }
    }
    bool on_wizard_back() override {
        wizard_.CancelDownload();
        kill_timer(kPollTimer);
        set_busy(false);
        return true;
    }
    bool on_cancel() override {
        wizard_.CancelDownload();
        return true;
    }

private:
    static constexpr int kPollTimer = 1;
    void set_busy(bool on) {
        waiting_ = on;
        for (int id = kIdcUid1; id <= kIdcUid5; ++id) enable(id, !on);
        show(kIdcUidProgress, on);
        if (ui::Control* bar = control(kIdcUidProgress)) bar->position = 0;
        if (on) wizard_buttons(*this, true, false);
        else update();
    }
    void update() {
        std::size_t total = 0;
        for (int id = kIdcUid1; id <= kIdcUid5; ++id) total += text(id).size();
        wizard_buttons(*this, true, total == 20 && !waiting_);
    }
    bool busy_ = false;
    bool waiting_ = false;
};

class CSoftWizardChooseFilePage final : public SoftPage {
public:
    explicit CSoftWizardChooseFilePage(CSoftWizard& w) : SoftPage(w) {
        add(ControlKind::Static, 1000, "This wizard will guide you through the process of importing a soft EID.");
        add(ControlKind::Static, 3358).picture = "soft-eid-file";
        add(ControlKind::Static, 1001, "&Filename:");
        add_edit(kIdcFilePath, kMaxPathField);
        add(ControlKind::Button, kIdcBrowse, "&Browse");
    }
    bool on_set_active() override {
        wizard_buttons(*this, true, !path_.empty());
        return true;
    }
    void on_change(int id) override {
        if (id == kIdcFilePath) wizard_buttons(*this, true, !text(kIdcFilePath).empty());
    }
    void on_command(int id) override {
        if (id != kIdcBrowse || !host()) return;
        ui::FileDialogRequest request;
        request.title = narrow(txt::kOpenSoftEid);
        request.filters = {{txt::kP12FilterName, txt::kP12FilterPatterns}, {"All files (*.*)", "*.*"}};
        std::vector<std::string> paths;
        if (host()->file_dialog(request, &paths) != ui::kIdOk || paths.empty()) return;
        if (paths.front().size() > kMaxPathField) {
            set_focus(kIdcFilePath);
            return;
        }
        path_ = paths.front();
        set_text(kIdcFilePath, path_);
        wizard_buttons(*this, true, true);
    }
    bool on_wizard_next() override {
        path_ = text(kIdcFilePath).substr(0, kMaxPathField);
        if (wizard_.LoadP12File(path_) != 0) return false;
        wizard_.source = CSoftWizard::Source::File;
        wizard_.go_to(kPageTransportPin);
        return false;
    }
    bool on_wizard_back() override {
        wizard_.go_to(kPageChoice);
        return false;
    }

private:
    std::string path_;
};

class CSoftWizardEnterTransportPinPage final : public SoftPage {
public:
    explicit CSoftWizardEnterTransportPinPage(CSoftWizard& w) : SoftPage(w) {
        add(ControlKind::Static, 3356).picture = "soft-eid-pin";
        add(ControlKind::Static, 1000, "Please enter the PIN for this soft EID.");
        add(ControlKind::Static, 1001, "PIN:");
        add_edit(kIdcTransportPin, kMaxPinField, true);
    }
    bool on_set_active() override {
        on_change(kIdcTransportPin);
        return true;
    }
    void on_change(int id) override {
        if (id == kIdcTransportPin) wizard_buttons(*this, true, secret_length(*this, kIdcTransportPin) > 0);
    }
    bool on_wizard_next() override {
        const SecureBuffer* pin = secret(kIdcTransportPin);
        const std::uint32_t rc = wizard_.DecryptP12(pin ? *pin : SecureBuffer());
        if (rc == 0) return true;
        if (rc == kSoftWrongPin) {
            set_text(kIdcTransportPin, "");
            set_focus(kIdcTransportPin);
            on_change(kIdcTransportPin);
            return false;
        }
        wizard_.go_to(kPageDone);
        return false;
    }
    bool on_wizard_back() override {
        wizard_.ReleaseP12();
        wizard_.go_to(wizard_.source == CSoftWizard::Source::Portal ? kPageUid : kPageFile);
        return false;
    }
};

class CSoftWizardSetNewPinPage final : public SoftPage {
public:
    explicit CSoftWizardSetNewPinPage(CSoftWizard& w) : SoftPage(w) {
        add(ControlKind::Static, 3356).picture = "soft-eid-pin";
        add(ControlKind::Static, 1000, "Select the PIN you want to use for this soft EID.");
        add(ControlKind::Static, 1001, "&New PIN:");
        add_edit(kIdcNewPin, kMaxPinField, true);
        add(ControlKind::Static, 1002, "&Confirm PIN:");
        add_edit(kIdcConfirmPin, kMaxPinField, true);
        add(ControlKind::Static, kIdcPinRule);
        add(ControlKind::Static, kIdcPinLength, "?");
    }
    bool on_set_active() override {
        check(true);
        return true;
    }
    void on_change(int id) override {
        if (id == kIdcNewPin || id == kIdcConfirmPin) check(false);
    }
    bool on_wizard_next() override {
        const SecureBuffer* pin = secret(kIdcNewPin);
        wizard_.SetNewPin(pin ? *pin : SecureBuffer());
        return true;
    }
    bool on_wizard_back() override {
        wizard_.ReleaseObjects();
        return true;
    }

private:
    void check(bool activation) {
        const SecureBuffer* a = secret(kIdcNewPin);
        const SecureBuffer* b = secret(kIdcConfirmPin);
        const std::size_t length = secret_length(*this, kIdcNewPin);
        auto rule = [&](std::u16string_view text, std::string number) {
            wizard_buttons(*this, true, false);
            set_text(kIdcPinRule, narrow(text) + (number.empty() ? "" : " "));
            set_text(kIdcPinLength, number);
        };
        if (!a || !b || !a->size() || !b->size()) {
            rule(txt::kPinMin, std::to_string(kMinNewPin));
        } else if (a->size() != b->size() || std::memcmp(a->data(), b->data(), a->size()) != 0) {
            wizard_buttons(*this, true, false);
            set_text(kIdcPinRule, narrow(txt::kPinsDiffer));
            if (!activation) set_text(kIdcPinLength, "");
        } else if (length < kMinNewPin) {
            rule(txt::kPinMin, std::to_string(kMinNewPin));
        } else if (length > kMaxNewPin) {
            rule(txt::kPinMax, std::to_string(kMaxNewPin));
        } else {
            wizard_buttons(*this, true, true);
            set_text(kIdcPinRule, "");
            set_text(kIdcPinLength, "");
        }
    }
};

class CSoftWizardDonePage final : public SoftPage {
public:
    explicit CSoftWizardDonePage(CSoftWizard& w) : SoftPage(w) {
        add(ControlKind::Static, 3354).picture = "soft-eid-done";
        add(ControlKind::Static, kIdcDoneText, "Soft EID import was successfull !");
    }
    bool on_set_active() override {
        const std::uint32_t rc = wizard_.WriteCertsToFiles();
        wizard_buttons(*this, false, false);
        ui::Control* finish = owner()->frame_control(ui::kIdFinish);
        if (rc == 0) {
            finish->text = narrow(txt::kDone);
        } else {
            finish->text = narrow(txt::kClose);
            set_text(kIdcDoneText, narrow(rc == kSoftDeclined ? txt::kImportCancelled : txt::kImportFailed));
        }
        return true;
    }
};

} // namespace

CSoftWizard::CSoftWizard() {
    caption = narrow(txt::kImportTitle);
    add_page(std::make_unique<CSoftWizardChoisePage>(*this));
    add_page(std::make_unique<CSoftWizardDownloadWithEIDPage>(*this));
    add_page(std::make_unique<CSoftWizardChooseFilePage>(*this));
    add_page(std::make_unique<CSoftWizardEnterTransportPinPage>(*this));
    add_page(std::make_unique<CSoftWizardSetNewPinPage>(*this));
    add_page(std::make_unique<CSoftWizardDonePage>(*this));
}

std::uint32_t RunSoftImportWizard(ui::IUiHost& host) {
    CSoftWizard wizard;
    const int end = host.run_modal(wizard);
    wizard.CancelDownload();
    if (end == ui::kIdOk) return 0;
    VESK_TRACE(TRC_VERBOSE, "KVAPI: CANCELED BY USER!\n");
    return kSoftCancelled;
}

} // namespace vesk::kvapi
