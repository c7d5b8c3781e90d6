#pragma once
// The soft EID export wizard: an installed soft EID's certificates and key
// files, opened with its PIN, become one PKCS#12 file under the same PIN.
// Every wrong PIN counts on the soft EID's try counter, as the soft token's
// own checks do, and a soft EID whose counter ran out is not opened.
#include <cstdint>
#include <string>

#include "core/cert/x509obj/certificate.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/runtime/os/secure_buffer.h"
#include "platform/ui/model/model.h"

namespace vesk::kvapi {

inline constexpr std::size_t kExportPagePin = 0, kExportPageFile = 1, kExportPageDone = 2;
inline constexpr int kIdcExportPin = 1051, kIdcExportPath = 1052, kIdcExportBrowse = 1053, kIdcExportDone = 1055;
// OpenP12's own results.
inline constexpr std::uint32_t kExportAuthFiles = 1, kExportSignFiles = 2, kExportCaFile = 3;
inline constexpr std::uint32_t kExportKeyWithoutCert = 10, kExportIncomplete = 0xFFFFFFFF;
// The PIN's tries are used up.
inline constexpr std::uint32_t kExportPinLocked = 0xE200000E;

class CSoftExportWizard final : public ui::Wizard {
public:
    CSoftExportWizard();
    ~CSoftExportWizard() override;

    // The soft EID of that name (UTF-8): 0, or the code after its message.
    [[nodiscard]] std::uint32_t OpenP12(const std::string& name);
    // 0; 7017 for a wrong PIN (counted); kExportPinLocked; another code.
    [[nodiscard]] std::uint32_t DecryptP12(const SecureBuffer& pin);
    // Asks before replacing a file; 0, 0xE2000083 when the user declines,
    // 0xE2000016 when it cannot be written, or a core code.
    [[nodiscard]] std::uint32_t ExportP12(const std::string& path);
    void ReleaseObjects();

private:
    Ref<ICertCertificate> auth_cert_, sign_cert_, ca_cert_;
    Ref<IPkcs12> auth_file_, sign_file_;
    Ref<IAlgPrivateKey> auth_key_, sign_key_;
    std::string name_;
    SecureBuffer pin_; // UTF-8 and a NUL
};

// Runs the export wizard for the soft EID on `host`: 0 when it finished,
// 0xE2000011 when cancelled, or the error of opening the soft EID.
[[nodiscard]] std::uint32_t RunSoftExportWizard(ui::IUiHost& host, const std::string& name);

} // namespace vesk::kvapi
