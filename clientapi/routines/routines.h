#pragma once
// Routines that several exports, dialogs and pages of the client library
// share: the kind of a certificate, the display and print forms of a
// distinguished name, local time text, the file dialogs' filter settings,
// the version triple, and a few questions about the machine.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/cert/x509obj/certificate.h"

namespace vesk::kvapi {

// Certificate kinds of the client API used here.
inline constexpr int kKindAuthority = 1;
inline constexpr int kKindAuthentication = 2;
inline constexpr int kKindSignature = 3;

// 1 when the certificate is self-signed (issuer text equal to subject
// text), has cA set or may sign certificates or CRLs; else 3 when its key
// usage is exactly nonRepudiation; else 2. 0, or the code of a failed read.
[[nodiscard]] std::uint32_t GetCertificateKind(ICertCertificate* cert, int* kind);
// 0 when the certificate is of the wanted kind, 504 when not, or the code of
// a failed read. Kind 1: self-signed, or version 3 with cA; kind 2: neither;
// any other kind: neither, and version 3.
[[nodiscard]] std::uint32_t CheckCertificateKind(ICertCertificate* cert, int kind);

struct BasicConstraintsRecord {
    bool ca = false;
    bool has_path_length = false;
    std::uint32_t path_length = 0;
};
// The record of a basicConstraints extension; false when it cannot be read.
bool ReadBasicConstraints(ICertExtension* extension, BasicConstraintsRecord* record);

// The short form of a DN text: "<CN> <S>,<OU/O/L/C values>" and the like.
std::u16string FormatDnForDisplay(std::u16string_view dn);
// The DN one RDN a line under a label, for printing.
std::u16string FormatDnForPrint(std::u16string_view label, std::u16string_view dn);

// `t` as local time in `format` (strftime's conversions; "%#c" is the long
// date with the time, "%#x" the long date, and "#" before a number drops its
// leading zeros). Empty when the time or the format cannot be converted.
std::u16string FormatTime(std::time_t t, std::u16string_view format);

// The per-user choice of the file dialogs' filter.
struct FileFilterSettings {
    std::u16string filter = u"*.*"; // the custom filter
    std::uint32_t index = 1;        // the filter chosen last
};
// The stored settings, the defaults for what is missing or too long.
FileFilterSettings ReadFileFilterSettings();
// 0, or the registry's code when the settings key cannot be written.
[[nodiscard]] std::uint32_t WriteFileFilterSettings(std::u16string_view filter, std::uint32_t index);
// Each '|' of a filter list becomes a NUL.
void FilterPipesToNuls(std::u16string& text);
// Longest custom filter kept, in UTF-16 units (its NUL not counted).
inline constexpr std::size_t kMaxUserFileFilter = 259;

struct VersionTriple {
    std::uint32_t major = 1;
    std::uint32_t minor = 40;
    std::uint32_t build = 0;
};
// The triple of a four-part version "a.b.c.d": major a; minor 50 when b is
// 5, else 40, or'ed with c; build d. The defaults when the text is not four
// numbers of 16 bits.
VersionTriple GetFileVersionTriple(std::string_view version);

// 1 when the family's server product is installed (its machine key exists).
int IsQorvelServerInstalled();
// 1 while the marker of a pending restart exists. The marker lives in the
// runtime folder, which does not outlive a restart.
int IsRebootPending();
// Sets the marker; 0, or 502 when it cannot be written.
[[nodiscard]] std::uint32_t MarkRebootPending();
// Never: no Windows version older than 4.90 runs this library.
inline int IsLegacyWindows() { return 0; }

} // namespace vesk::kvapi
