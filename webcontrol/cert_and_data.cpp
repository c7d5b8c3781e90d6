/*
 * Runs the signing dialog on the host's modal loop and tells the control whether a signature came
 * out. run_dialog builds the dialog over the control and its store, and on_init shapes it from the
 * control's properties. OK leads through on_ok to sign, which makes sure there is a certificate,
 * marks the chosen one in the store and passes the PIN to SignMessage. A failure other than a
 * cancel lists the store again and leaves the dialog open. A SignerError is kept as a code, ends
 * the dialog and is thrown again by run_dialog.
 */
#include "webcontrol/cert_and_data.h"

#include <cstdio>
#include <fstream>

#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "platform/capi/host/capi.h"
#include "platform/ui/model/host.h"
#include "webcontrol/consent.h"

namespace vesk::webcontrol {
CCertAndData::CCertAndData(CSignerCtl& control, CCertStore& store) : control_(control), store_(store) {
    add(ui::ControlKind::Static, kIdcInstruction);
    add(ui::ControlKind::Static, kIdcCertificateGroup, "Select EID");
    add(ui::ControlKind::DropDown, kIdcCertificates);
    ui::Control& view_cert = add(ui::ControlKind::Button, kIdcViewCertificate, "View");
    view_cert.visible = view_cert.enabled = false; // no certificate viewer here
    add(ui::ControlKind::Static, kIdcDocumentGroup, "Document");
    add(ui::ControlKind::Static, kIdcMimeType);
    add(ui::ControlKind::Button, kIdcViewDocument, "View");
    add(ui::ControlKind::Button, kIdcSaveDocument, "Save...");
    add(ui::ControlKind::Edit, kIdcDocumentText).enabled = true;
    add(ui::ControlKind::Static, kIdcPinGroup, "PIN");
    add(ui::ControlKind::Static, kIdcPinLabel, "Enter signature PIN:");
    add_edit(kIdcPin, 31, true);
    ui::Control& sign = add(ui::ControlKind::Button, ui::kIdOk, "Sign");
    sign.is_default = true;
    // Stays off until on_change finds at least one byte in the PIN edit.
    sign.enabled = false;
    add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
}

void CCertAndData::on_init() {
    VESK_TRACE(TRC_FLOW, "%s\n", "CCertAndData::OnInitDialog");
    const SignerProperties& p = control_.properties();
    const bool one = store_.m_certificates.size() == 1;
    auto hide = [&](std::initializer_list<int> ids) {
        for (int id : ids) {
            show(id, false);
            enable(id, false);
        }
    };
    // The collapse rules, on the template's positions (dialog units).
    int cert_shift = 0, text_shift = 0;
    // With several certificates the list stays even when view_cert is off, since the user has to
    // choose. Hiding it takes 40 units off the height: 275 becomes 235.
    if (!p.view_cert && one) {
        hide({kIdcCertificateGroup, kIdcCertificates, kIdcViewCertificate});
        cert_shift = 86 - 46; // top of 207 minus top of 205
        height_ -= cert_shift;
    }
    // Takes off 203 - 112 = 91 units: 275 becomes 184, or 144 when the certificate group has gone
    // as well.
    if (!p.view_data) {
        hide({kIdcDocumentText});
        text_shift = (119 + 84) - (98 + 14); // bottom of 202 minus bottom of 211
        height_ -= text_shift;
    }
    if (!p.view_document) {
        hide({kIdcDocumentGroup, kIdcMimeType, kIdcDocumentText, kIdcViewDocument, kIdcSaveDocument});
        const int d = width_ / 5;
        // cert_shift cancels out, which leaves 128 - text_shift: 128 with view_data on, but 37
        // with it off, so the 91 units already taken are not taken twice. With all three collapsed
        // the size is 246 by 107 (307 - 61, and 275 - 40 - 91 - 37).
        const int h = (214 - cert_shift - text_shift) - (86 - cert_shift); // top of 213 minus top of 207
        width_ -= d;
        height_ -= h;
    }
    if (p.authenticate) {
        caption = strings::kAuthCaption;
        set_text(ui::kIdOk, strings::kLogon);
        set_text(kIdcPinLabel, strings::kAuthPinLabel);
        set_text(kIdcInstruction, one ? strings::kLogonPinOnly : strings::kLogonSelect);
    } else {
        caption = strings::kCaption;
        set_text(kIdcInstruction, one ? strings::kPinOnly
                                      : (p.show_dialog ? strings::kSelectAndPin : strings::kSelectAndPinNoDialog));
    }
    FillCertificateList();
    set_text(kIdcMimeType, p.mime_type ? prompt_text(*p.mime_type) : "");
    // Our own view is for text only; other documents are saved, never opened.
    if (!is_text_type(p.mime_type)) {
        show(kIdcViewDocument, false);
        enable(kIdcViewDocument, false);
    }
    if (p.show_dialog && p.view_data && p.data_to_be_signed && !p.data_to_be_signed->empty())
        set_text(kIdcDocumentText, prompt_text(*p.data_to_be_signed));
    set_focus(kIdcPin);
}

void CCertAndData::FillCertificateList() {
    std::vector<ui::Item> items;
    for (const auto& name : store_.m_names) items.push_back({prompt_text(name)});
    set_items(kIdcCertificates, std::move(items));
    // A refill goes back to the first entry, whatever was selected before; -1 stands for no
    // selection.
    set_selection(kIdcCertificates, store_.m_names.empty() ? -1 : 0);
}

bool CCertAndData::CheckCertificates() {
    // Each Retry refills the drop-down too, so that its indices match m_certificates again.
    // Without a host nobody can answer, and returning false keeps the loop from spinning.
    while (store_.m_certificates.empty()) {
        ui::MessageBoxRequest r;
        r.text = strings::kNoCertificates;
        r.caption = strings::kCaption;
        r.buttons = ui::Buttons::RetryCancel;
        r.icon = ui::Icon::Question;
        r.task_modal = true;
        if (!host() || host()->message_box(r) != ui::kIdRetry) return false;
        store_.ListCertificates();
        FillCertificateList();
    }
    return true;
}

const sysstore::StoredCertificate* CCertAndData::GetSelectedCertificate() {
    // on_init may have hidden the list, so a single certificate is taken without looking at the
    // selection.
    if (store_.m_certificates.size() == 1) return &store_.m_certificates.front();
    const int at = selection(kIdcCertificates);
    if (at < 0 || std::size_t(at) >= store_.m_certificates.size()) return nullptr;
    return &store_.m_certificates[std::size_t(at)];
}

void CCertAndData::on_change(int id) {
    if (id == kIdcPin) {
        const SecureBuffer* pin = secret(kIdcPin);
        enable(ui::kIdOk, pin && pin->size() > 0);
    }
}

void CCertAndData::on_command(int id) {
    if (id == kIdcSaveDocument && host()) {
        ui::FileDialogRequest r;
        r.save = true;
        r.title = strings::kSaveAs;
        r.filters = {{strings::kAllFiles, "*.*"}};
        const ax::Bstr& name = control_.properties().file_name;
        r.file_name = name ? prompt_text(*name) : "";
        std::vector<std::string> paths;
        if (host()->file_dialog(r, &paths) != ui::kIdOk || paths.empty()) return;
        // Binary mode writes the document's bytes unchanged; a file already at the path is
        // replaced.
        std::ofstream out(paths.front(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(control_.data().data()), std::streamsize(control_.data().size()));
        if (!out)
            VESK_TRACE(TRC_WARNING, "%s %d, file: %s\n", "CCertAndData::OnClickedSave_doc", errno, paths.front().c_str());
        else
            VESK_TRACE(TRC_VERBOSE, "%s file: %s, %d bytes\n", "CCertAndData::OnClickedSave_doc", paths.front().c_str(),
                       int(control_.data().size()));
    } else if (id == kIdcViewDocument) {
        // The document in the dialog's own read-only text.
        const auto& data = control_.data();
        set_text(kIdcDocumentText, std::string(data.begin(), data.end()));
        show(kIdcDocumentText, true);
    }
}

bool CCertAndData::on_ok() {
    try {
        return sign();
    } catch (const SignerError& e) {
        // The exception stops here instead of passing through the host's modal loop. run_dialog
        // reads the code once run_modal has returned and throws it from there.
        store_error_ = e.code;
        end(ui::kIdAbort);
        return false;
    }
}

bool CCertAndData::sign() {
    if (!CheckCertificates()) return false;
    // Set only after CheckCertificates, whose Retry may have listed the store anew: the pointer
    // refers to an element of that list.
    store_.m_selectedCert = GetSelectedCertificate();
    const SecureBuffer* typed = secret(kIdcPin);
    SecureBuffer pin = typed ? *typed : SecureBuffer();
    const std::uint32_t rc = control_.SignMessage(store_, &pin);
    if (rc == 0) return true;
    // A cancel shows no message and leaves the typed PIN and the list as they are, so OK can be
    // pressed again at once.
    if (rc == ERROR_CANCELLED || rc == capi::SCARD_W_CANCELLED_BY_USER) {
        VESK_TRACE(TRC_VERBOSE, "%s CSP cancelled by user\n", "CCertAndData::OnOK");
        return false;
    }
    ui::MessageBoxRequest r;
    r.caption = strings::kCaption;
    r.icon = ui::Icon::Error;
    // Large enough: the fixed text has 40 characters and a 32-bit code at most 8 hex digits. The
    // code is shown in hex, so 87 reads as 57.
    char text[100];
    std::snprintf(text, sizeof text, strings::kFailedCode, rc);
    r.text = rc == capi::SCARD_W_WRONG_CHV ? strings::kWrongPin : text;
    if (host()) (void)host()->message_box(r);
    VESK_TRACE(TRC_INFO, "%s CSP error: 0x%x\n", "CCertAndData::OnOK", rc);
    // The card may have gone: list again.
    store_.ListCertificates();
    FillCertificateList();
    // The next attempt needs a newly typed PIN: Sign stays off until on_change sees one.
    user_clear(kIdcPin);
    enable(ui::kIdOk, false);
    set_focus(kIdcPin);
    return false;
}

} // namespace vesk::webcontrol

namespace vesk::webcontrol {

bool CSignerCtl::run_dialog(CCertStore& store) {
    ui::IUiHost* host = ui::current_host();
    if (!host) return false;
    CCertAndData dialog(*this, store);
    const int result = host->run_modal(dialog);
    // Tested before the result, so that a store failure reaches the caller as an error and not as
    // a plain false.
    if (dialog.store_error()) throw SignerError{dialog.store_error()};
    return result == ui::kIdOk && !signature_.empty();
}

} // namespace vesk::webcontrol
