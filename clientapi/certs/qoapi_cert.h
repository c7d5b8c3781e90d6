#pragma once
// The certificate exports of libkvapi.so: certificates and CRLs from DER,
// their print form and view dialog, certificate files, and the
// certificates of an opened card. Results as in qoapi.h; every text handed
// out is a new string the caller frees with QOAPI_FreeString.
#include <cstdint>

#include "clientapi/qoapi_card.h"

namespace vesk {
class ICertCertificate;
class ICertCRL;
} // namespace vesk

// Certificate kinds (card object names in brackets).
inline constexpr std::uint32_t kQoapiCertCa = 1;            // "ca"
inline constexpr std::uint32_t kQoapiCertAuth = 2;          // "auth"
inline constexpr std::uint32_t kQoapiCertSign = 3;          // "sign"
inline constexpr std::uint32_t kQoapiCertAuthSecondary = 4; // "auth…"
inline constexpr std::uint32_t kQoapiCertSignSecondary = 5; // "sign…"
inline constexpr std::uint32_t kQoapiCertCaSecondary = 6;   // "ca…"
inline constexpr std::uint32_t kQoapiCertOther = 0xFFFFFFFF;

inline constexpr std::uint32_t kQoapiCertRegisterFailed = 0xE2000002;
inline constexpr std::uint32_t kQoapiFileOpenFailed = 0xE200000A;
inline constexpr std::uint32_t kQoapiFailed = 0xE2000014;
inline constexpr std::uint32_t kQoapiNoCertificate = 0xE2000015;
inline constexpr std::uint32_t kQoapiFileWriteFailed = 0xE2000016;
inline constexpr std::uint32_t kQoapiCertNotOnCard = 0xE200003D;
inline constexpr std::uint32_t kQoapiWrongCertKind = 0xE200003F;

// The multi-file read of QOAPI_ReadCertFromFile, owned by the library.
struct QoapiCertFileList;

extern "C" {

// A new object decoded from the DER (an empty length gives an empty one).
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_LoadCert(const std::uint8_t* der, std::uint32_t length,
                                                        vesk::ICertCertificate** out);
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_LoadCrl(const std::uint8_t* der, std::uint32_t length,
                                                       vesk::ICertCRL** out);
// Give up one reference; null is ignored. Always 0.
QOAPI_EXPORT std::uint32_t QOAPI_FreeCert(vesk::ICertCertificate* cert);
QOAPI_EXPORT std::uint32_t QOAPI_FreeCrl(vesk::ICertCRL* crl);
// Version, serial, names, validity, extensions and SHA-1 fingerprint, one
// per line.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_PrintCert(vesk::ICertCertificate* cert, char** text);
// Form 1 the short display form, 2 the name's text, 3 one part a line;
// another form hands out nothing and returns 0.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_PrintCertIssuerName(vesk::ICertCertificate* cert, std::uint32_t form,
                                                                   char** text);
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_PrintCertSubjectName(vesk::ICertCertificate* cert,
                                                                    std::uint32_t form, char** text);
// The certificate view dialog.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_ShowCertDlg(vesk::ICertCertificate* cert);
// PEM for a path ending in ".pem" (any case), else DER; without a path the
// save dialog of the kind asks for one.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_WriteCertToFile(const char* path, vesk::ICertCertificate* cert,
                                                               std::uint32_t kind);
// A certificate of the kind (0: any) from the file, or from each file the
// open dialog gave when there is no path: with `list` the next call goes
// on with the next file and the one after the last sets *list to null.
// The file name (no folder or extension) and path are new strings.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_ReadCertFromFile(const char* path, std::uint32_t kind,
                                                                vesk::ICertCertificate** out, char** name,
                                                                char** out_path, QoapiCertFileList** list);

// The certificates of an opened card, one per call from *iterator 0; at the
// end the name is null and *iterator 0 again. The serial (upper-case hex)
// may be left null.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_CardListCertsEx(QoapiCardHandle* handle, void** iterator,
                                                               std::uint32_t* kind, char** name, char** serial);
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_CardListCerts(QoapiCardHandle* handle, void** iterator,
                                                             std::uint32_t* kind, char** name);
// Kinds 1 to 3 read "ca", "auth", "sign"; 4 to 6 the given name.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_ReadCertFromCard(QoapiCardHandle* handle, std::uint32_t kind,
                                                                vesk::ICertCertificate** out, const char* name);
// After the PIN when the card needs it: stored, or deleted, and written.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_CardWriteCert(QoapiCardHandle* handle, const char* name,
                                                             vesk::ICertCertificate* cert);
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_CardDeleteCert(QoapiCardHandle* handle, const char* name);

} // extern "C"
