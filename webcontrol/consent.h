#pragma once
// The certificate and PIN choice of a signing without a toolkit (the
// browser's signing host): the same choices as dialog 103, asked through a
// PIN entry backend (pinentry, terminal or scripted). The consent names the
// page's origin, the certificate, the document's type, size and SHA-256
// and, for text types, its first lines. Viewing or saving the document is
// not offered here.
#include <string>

#include "platform/ui/backend.h"
#include "webcontrol/signer_ctl.h"

namespace vesk::webcontrol {

// The strings of the certificate and PIN dialog.
namespace strings {
inline constexpr const char* kAllFiles = "All files";                 // 101
inline constexpr const char* kSaveAs = "Save As";                     // 103
inline constexpr const char* kCaption = "Kelvaro Pennaro";            // 104
inline constexpr const char* kNoCertificates = "No certificates found, please insert smart card and retry."; // 105
inline constexpr const char* kSelectAndPin =
    "To sign the document, select certificate and enter your PIN. Click the Sign button to create the digital "
    "signature."; // 106
inline constexpr const char* kPinOnly =
    "To sign the document, enter your PIN and click the Sign button to create the digital signature."; // 107
inline constexpr const char* kSelectAndPinNoDialog =
    "To sign, select certificate and enter your PIN. Click the Sign button to create the digital signature."; // 108
inline constexpr const char* kFailedCode = "Failed to sign the document. Error code %x";                // 109
inline constexpr const char* kWrongPin = "Failed to sign the document. The PIN is incorrect.";         // 110
inline constexpr const char* kLogon = "Logon";                                                         // 111
inline constexpr const char* kAuthCaption = "Authentication - Brovanta Kelvaro";                       // 112
inline constexpr const char* kLogonPinOnly =
    "To logon to the server, enter your PIN. Click the Logon button to proceed."; // 113
inline constexpr const char* kLogonSelect =
    "To logon to the server, select the certificate and enter your PIN. Click the Logon button to proceed."; // 114
inline constexpr const char* kAuthPinLabel = "Enter authentication PIN"; // 115
} // namespace strings

// UTF-8 of a text for prompts ("?" when it is no valid UTF-16).
std::string prompt_text(const std::u16string& text);
// A MIME type of text ("text/..."): shown in our own read-only view.
bool is_text_type(const ax::Bstr& mime);

// The consent text of a signing: origin, certificate, document.
std::string consent_text(const CSignerCtl& control, const std::string& origin, const std::u16string& certificate);

// A chooser over the backend for a page of `origin`. The backend must
// outlive the control's signing.
CSignerCtl::Chooser backend_chooser(ui::IUiBackend& backend, std::string origin);

} // namespace vesk::webcontrol
