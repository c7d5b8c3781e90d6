#pragma once
// CCertAndData, dialog 103: the certificate and PIN dialog of a signing on
// the dialog model, for local callers of the object (the suite's programs
// show it on their host). The PIN goes to SignMessage (UTF-8 in the edit's
// zeroising buffer); a wrong PIN keeps the dialog open. The document is
// shown in the dialog's own read-only text (text types) and saved through
// the host's save dialog; it is never opened in another program.
#include "platform/ui/model/model.h"
#include "webcontrol/signer_ctl.h"

namespace vesk::webcontrol {

inline constexpr int kIddCertAndData = 103;
inline constexpr int kIdcCertificates = 201;
inline constexpr int kIdcDocumentText = 202;
inline constexpr int kIdcCertificateGroup = 205;
inline constexpr int kIdcSaveDocument = 206;
inline constexpr int kIdcDocumentGroup = 207;
inline constexpr int kIdcInstruction = 208;
inline constexpr int kIdcViewCertificate = 209;
inline constexpr int kIdcViewDocument = 210;
inline constexpr int kIdcMimeType = 211;
inline constexpr int kIdcPinGroup = 213;
inline constexpr int kIdcPinLabel = 214;
inline constexpr int kIdcPin = 1006;

class CCertAndData final : public ui::Dialog {
public:
    // Neither is owned; the store is listed.
    CCertAndData(CSignerCtl& control, CCertStore& store);

    // The dialog's size in dialog units after the collapse rules.
    int width() const { return width_; }
    int height() const { return height_; }
    // The store's code when listing again failed (the dialog then ended).
    std::uint32_t store_error() const { return store_error_; }

    void on_init() override;
    void on_change(int id) override;
    void on_command(int id) override;
    bool on_ok() override;

private:
    // False when the user cancelled the Retry box of an empty store.
    bool CheckCertificates();
    bool sign();
    void FillCertificateList();
    const sysstore::StoredCertificate* GetSelectedCertificate();

    CSignerCtl& control_;
    CCertStore& store_;
    int width_ = 307;
    int height_ = 275;
    std::uint32_t store_error_ = 0;
};

} // namespace vesk::webcontrol
