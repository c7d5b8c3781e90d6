/*
 * Holds the fixed English texts that the soft EID steps put into message boxes, captions and the
 * file dialog's filter. The constants have no state and no logic; the import steps reach them
 * through the alias txt and pick one beside the result code they return. Most are UTF-16 views
 * over literals, so they stay valid for the whole run and can be passed on without copying.
 */
#pragma once
// The texts of the soft EID wizards.
#include <string_view>

namespace vesk::kvapi::soft_text {

inline constexpr std::u16string_view kImportTitle = u"Soft EID Import Wizard";  // 123
// Asked with Yes and No buttons once the installed subject is found not to differ, so its last
// sentence has to stay a question that Yes agrees to.
inline constexpr std::u16string_view kOverwrite =
    u"This soft EID is already installed on your computer.\n\nDo you want to overwrite and replace the installed "
    u"EID with the EID you are about to import?";                                       // 124
// Shown for a name that cannot serve as a folder, for a scratch folder that cannot be made and for
// a failed final swap.
inline constexpr std::u16string_view kNoFolder = u"Could not create directory for the certificate files!"; // 125
inline constexpr std::u16string_view kOtherSubject =
    u"Another soft EID with a different subject is installed under the same name. Remove it before importing "
    u"this one.";
inline constexpr std::u16string_view kDownloadCaption = u"Download soft EID";        // 126
// The result code is appended as a signed decimal, hence the blank at the end: a timeout reads
// "Code: 12002", a status other than 200 "Code: -1".
inline constexpr std::u16string_view kDownloadError = u"Error during download of EID with POST! Code: "; // 127
inline constexpr std::u16string_view kCorrupted = u"Recieved a corrupted P12 file!"; // 129
inline constexpr std::u16string_view kNoUserCert = u"A valid auth or sign certificate not found!"; // 130
inline constexpr std::u16string_view kNoCaCert = u"CA certificate not found!";       // 131
// Describes the rule IsPortalUid checks, which takes capital letters only; the two must change
// together.
inline constexpr std::u16string_view kBadUid =
    u"The UID must be twenty letters A to Z and digits, in the form AAAA-BBBB-CCCC-DDDD-EEEE.";
inline constexpr std::u16string_view kExportCaption = u"Kelvaro Export Error";       // 132
inline constexpr std::u16string_view kNoAuthKeyFile =
    u"Cannot find the files required (AUTH KEY FILE), please remove and reinstall this soft EID!"; // 133
inline constexpr std::u16string_view kNoAuthCert =
    u"Cannot find the files required (AUTH CERT), please remove and reinstall this soft EID!";     // 134
inline constexpr std::u16string_view kNoSignKeyFile =
    u"Cannot find the files required (SIGN KEY FILE), please remove and reinstall this soft EID!"; // 135
inline constexpr std::u16string_view kNoSignCert =
    u"Cannot find the files required (SIGN CERT), please remove and reinstall this soft EID!";     // 136
inline constexpr std::u16string_view kInvalidPassword = u"Invalid password!";         // 137
inline constexpr std::u16string_view kDecryptError = u"Unknown error while decrypting the Private KEY!"; // 138
inline constexpr std::u16string_view kPinLocked = u"Wrong PIN entered. The soft EID was blocked.";
inline constexpr std::u16string_view kFileExists = u"The file already exists.\n\nDo you want to replace it?";
inline constexpr std::u16string_view kPinMin = u"The PIN must be at least:";          // 139
inline constexpr std::u16string_view kPinMax = u"Max PIN length is: ";                // 140
inline constexpr std::u16string_view kOpenSoftEid = u"Open soft EID";                 // 7083
inline constexpr std::u16string_view kPinsDiffer = u"The two PIN's don't match";      // 7084
inline constexpr std::u16string_view kDone = u"Done";                                 // 7085
inline constexpr std::u16string_view kClose = u"Close";                               // 7086
inline constexpr std::u16string_view kImportFailed = u"Soft EID import failed!";      // 7088
inline constexpr std::u16string_view kImportCancelled = u"The import was canceled by the user!"; // 7115
inline constexpr const char* kP12FilterName = "Software ID files (*.p12)";            // 7074
inline constexpr const char* kP12FilterPatterns = "*.p12";

} // namespace vesk::kvapi::soft_text
