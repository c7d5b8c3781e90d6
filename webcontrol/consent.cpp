/*
 * Carries out the certificate choice, consent and PIN entry through a PIN entry backend instead of
 * a dialog. backend_chooser returns a callable that waits for a certificate, lets the user pick
 * one if there are several, shows consent_text and then asks for the PIN until SignMessage
 * succeeds or the user gives up. It returns true only after SignMessage answered 0. A SignerError
 * is not caught here and passes to the chooser's caller.
 */
#include "webcontrol/consent.h"

#include <openssl/sha.h>

#include <cstdio>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "platform/capi/host/capi.h"

namespace vesk::webcontrol {
namespace {

// At most five lines of at most 80 characters of a text document.
std::string first_lines(const std::vector<std::uint8_t>& data) {
    std::string out;
    int lines = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < data.size() && lines < 5; ++i) {
        const char c = char(data[i]);
        if (c == '\n') {
            out += '\n';
            ++lines;
            column = 0;
            continue;
        }
        if (c == '\r') continue;
        // Columns 0 to 79 pass; the rest of the line is dropped, but the scan goes on to its
        // newline, so a long line still counts as one of the five.
        if (column++ >= 80) continue;
        // Control characters are not shown as they are.
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
    return out;
}

} // namespace

std::string prompt_text(const std::u16string& s) {
    auto r = vyx::WideToUtf8(s);
    return r ? *r : "?";
}

// rfind from position 0 can match only at the start: "text/plain" passes, "application/text" does
// not. Without a MIME type the answer is false.
bool is_text_type(const ax::Bstr& mime) { return mime && mime->rfind(u"text", 0) == 0; }

std::string consent_text(const CSignerCtl& control, const std::string& origin, const std::u16string& certificate) {
    // data() is called on a non-const control, hence the cast; the bytes are only read here.
    // Digest, size and first lines all come from this one buffer.
    const auto& data = const_cast<CSignerCtl&>(control).data();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    // Each round writes two digits and a NUL, which the next round overwrites; the last NUL lands
    // in hex[64]. The zero padding keeps 0x0a as "0a".
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    const ax::Bstr& mime = control.properties().mime_type;
    std::string text = "The page " + origin + " asks you to sign a document.\n";
    text += "Certificate: " + prompt_text(certificate) + "\n";
    text += "Document: " + (mime ? prompt_text(*mime) : std::string("(no type)")) + ", " + std::to_string(data.size()) +
            " bytes\n";
    text += "SHA-256: " + std::string(hex) + "\n";
    // The lines only make sense for UTF-8 text; other bytes show as they are.
    if (is_text_type(mime) && vyx::Utf8Valid(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
        text += "Begins with:\n" + first_lines(data);
    return text;
}

CSignerCtl::Chooser backend_chooser(ui::IUiBackend& backend, std::string origin) {
    // The origin is copied into the callable, but the backend is held by reference.
    return [&backend, origin](CSignerCtl& control, CCertStore& store) -> bool {
        ui::CancelToken token;
        const bool auth = control.properties().authenticate;
        const char* caption = auth ? strings::kAuthCaption : strings::kCaption;
        // No certificate: Retry (OK) lists again, Cancel gives up.
        while (store.m_certificates.empty()) {
            if (backend.confirm(caption, strings::kNoCertificates, token) != 0) return false;
            store.ListCertificates();
        }
        for (;;) {
            // With a single certificate no question is asked and index 0 stands. The list is never
            // empty here: the loop above and the one after a failure both see to that.
            std::size_t chosen = 0;
            if (store.m_certificates.size() > 1) {
                std::vector<ui::Choice> entries;
                for (const auto& name : store.m_names) entries.push_back({{prompt_text(name)}});
                const char* why = auth ? strings::kLogonSelect
                                       : (control.properties().show_dialog ? strings::kSelectAndPin
                                                                           : strings::kSelectAndPinNoDialog);
                if (backend.choose(caption, why, entries, token, chosen) != 0 || chosen >= store.m_certificates.size())
                    return false;
            }
            // The same index is used for m_certificates and m_names, so the consent names the
            // certificate that SignMessage finds selected.
            store.m_selectedCert = &store.m_certificates[chosen];
            // The user's consent, every time: a page never signs unseen.
            if (backend.confirm(caption, consent_text(control, origin, store.m_names[chosen]), token) != 0) return false;
            ui::PinPrompt prompt;
            prompt.title = caption;
            prompt.description = auth ? (store.m_certificates.size() == 1 ? strings::kLogonPinOnly : strings::kLogonSelect)
                                      : strings::kPinOnly;
            prompt.prompt = auth ? strings::kAuthPinLabel : "Enter signature PIN:";
            prompt.ok_label = auth ? strings::kLogon : "Sign";
            prompt.cancel_label = "Cancel";
            for (;;) {
                SecureBuffer pin;
                if (backend.ask_pin(prompt, token, pin) != 0) return false;
                const std::uint32_t rc = control.SignMessage(store, &pin);
                if (rc == 0) return true;
                // Unlike a cancel at the PIN prompt, which gives up the signing, this one asks for
                // the PIN again.
                if (rc == ERROR_CANCELLED || rc == capi::SCARD_W_CANCELLED_BY_USER) {
                    VESK_TRACE(TRC_VERBOSE, "%s CSP cancelled by user\n", "CCertAndData::OnOK");
                    continue;
                }
                VESK_TRACE(TRC_INFO, "%s CSP error: 0x%x\n", "CCertAndData::OnOK", rc);
                if (rc == capi::SCARD_W_WRONG_CHV) {
                    // Shown by the next ask_pin. The certificate is unchanged, so the consent
                    // already given still covers the retry.
                    prompt.error = strings::kWrongPin;
                    continue;
                }
                char message[100];
                std::snprintf(message, sizeof message, strings::kFailedCode, rc);
                (void)backend.message(ui::kMessageError, caption, message, token);
                // The card may have gone: list again and choose afresh.
                store.ListCertificates();
                while (store.m_certificates.empty()) {
                    if (backend.confirm(caption, strings::kNoCertificates, token) != 0) return false;
                    store.ListCertificates();
                }
                // Leaves only the PIN loop. The outer loop then sets m_selectedCert from the new
                // list and asks for consent again before another PIN.
                break;
            }
        }
    };
}

} // namespace vesk::webcontrol
