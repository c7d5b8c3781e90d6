#pragma once
// The soft EID import wizard: a PKCS#12 file from disk or from the portal,
// opened with its transport PIN, becomes a soft EID folder (certificates in
// DER, each key alone in a PKCS#12 file under the new PIN) with its PIN try
// counter. The six pages drive the steps; the wizard keeps the state.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cert/x509obj/certificate.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/runtime/os/secure_buffer.h"
#include "platform/ui/model/model.h"

namespace vesk::kvapi {

// Client API codes of the import.
inline constexpr std::uint32_t kSoftCancelled = 0xE2000011;
inline constexpr std::uint32_t kSoftUnknown = 0xE2000014;
inline constexpr std::uint32_t kSoftCannotOpenFile = 0xE2000016;
inline constexpr std::uint32_t kSoftCannotRead = 0xE2000063;
inline constexpr std::uint32_t kSoftNotP12 = 0xE2000064;
inline constexpr std::uint32_t kSoftWrongPin = 0xE2000065;
inline constexpr std::uint32_t kSoftDuplicateAuth = 0xE200007A;
inline constexpr std::uint32_t kSoftDuplicateSign = 0xE200007B;
inline constexpr std::uint32_t kSoftDuplicateCa = 0xE200007C;
inline constexpr std::uint32_t kSoftTwoAuthKeys = 0xE200007E;
inline constexpr std::uint32_t kSoftTwoSignKeys = 0xE200007F;
inline constexpr std::uint32_t kSoftAuthKeyNotEncrypted = 0xE2000080;
inline constexpr std::uint32_t kSoftSignKeyNotEncrypted = 0xE2000081;
inline constexpr std::uint32_t kSoftNoName = 0xE2000082;
inline constexpr std::uint32_t kSoftDeclined = 0xE2000083;
inline constexpr std::uint32_t kSoftAskFailed = 0xE2000084;
inline constexpr std::uint32_t kSoftNoFolder = 0xE2000085;

// Pages and controls.
inline constexpr std::size_t kPageChoice = 0, kPageUid = 1, kPageFile = 2, kPageTransportPin = 3, kPageNewPin = 4,
                             kPageDone = 5;
inline constexpr int kIdcPortal = 1054, kIdcFromFile = 1056;
inline constexpr int kIdcUid1 = 1113, kIdcUid5 = 1117, kIdcUidProgress = 1118;
inline constexpr int kIdcFilePath = 1052, kIdcBrowse = 1053;
inline constexpr int kIdcTransportPin = 1051;
inline constexpr int kIdcNewPin = 1014, kIdcConfirmPin = 1050, kIdcPinRule = 1054, kIdcPinLength = 1018;
inline constexpr int kIdcDoneText = 1055;

enum class SoftEidKind { None = 0, Ca = 1, Authentication = 2, Signature = 3 };

// The kind by basicConstraints (cA) and keyUsage (certificate or CRL
// signing: CA; nonRepudiation alone: signature; else authentication).
SoftEidKind ClassifySoftEidCertificate(ICertCertificate* cert);
// The display name of a subject in the core library's text form: its
// first non-empty CN, else "<GN> <S>,<OU/O/L/C values>", else the subject.
std::u16string SoftEidNameFromSubject(std::u16string_view subject);
// The key file of a soft EID: one password-encrypted safe with the key in
// one shrouded key bag, under `password` (UTF-8, NUL-terminated).
[[nodiscard]] std::uint32_t EncryptKeyToPkcs12(IAlgPrivateKey* key, const char* password, Buffer& out);
// The soft EID root, Kelvaro/SoftCert under the user's application data.
std::string SoftEidRoot();

class CSoftWizard final : public ui::Wizard {
public:
    enum class Source { File, Portal };

    CSoftWizard(); // with its six pages
    ~CSoftWizard() override;

    // Portal route, in two halves: the request on a worker thread (a bad UID
    // is refused at once, with the message), and on the UI thread, once the
    // worker posted its end to the host, the decoding of the reply.
    [[nodiscard]] std::uint32_t DownloadP12(std::u16string_view uid);
    bool DownloadRunning() const;
    bool DownloadEnded() const { return download_ended_.load(); }
    // The reply's share received so far, 0 to 100.
    int DownloadPercent() const { return download_percent_.load(); }
    [[nodiscard]] std::uint32_t FinishDownload();
    // Ends a running request and waits for its worker.
    void CancelDownload();
    // Test hook: the request's time limit.
    long portal_seconds = 60;

    [[nodiscard]] std::uint32_t LoadP12File(const std::string& path);
    [[nodiscard]] std::uint32_t ReadP12File(const std::string& path, std::vector<std::uint8_t>& out);
    [[nodiscard]] std::uint32_t ParseP12(const std::vector<std::uint8_t>& data);
    [[nodiscard]] std::uint32_t DecryptP12(const SecureBuffer& transport_pin);
    void SetNewPin(const SecureBuffer& pin);
    [[nodiscard]] std::uint32_t WriteCertsToFiles();
    void ReleaseP12();
    void ReleaseObjects();

    std::uint32_t result() const { return result_; }
    Source source = Source::File;
    const std::u16string& auth_name() const { return auth_name_; }
    const std::u16string& sign_name() const { return sign_name_; }
    // The folder the last write made or replaced.
    const std::string& folder() const { return folder_; }

private:
    int box(std::u16string_view text, std::u16string_view caption, std::uint32_t type);
    void show_error(std::uint32_t code);
    std::uint32_t fail(std::uint32_t code) { return result_ = code; }

    std::vector<std::uint8_t> file_;
    Ref<IPkcs12> p12_;
    SecureBuffer new_pin_; // UTF-8 and a NUL
    std::u16string auth_name_, sign_name_;
    std::uint32_t result_ = 0;
    Ref<ICertCertificate> auth_cert_, sign_cert_, ca_cert_;
    Ref<IAlgPrivateKey> auth_key_, sign_key_;
    std::u16string caption_;
    std::string folder_;

    std::thread worker_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> download_ended_{false};
    std::atomic<int> download_percent_{0};
    std::mutex download_lock_;
    std::int32_t download_rc_ = 0;
    std::vector<std::uint8_t> download_body_;
};

// Runs the import wizard on `host`: 0 when it finished, 0xE2000011 otherwise.
[[nodiscard]] std::uint32_t RunSoftImportWizard(ui::IUiHost& host);

} // namespace vesk::kvapi
