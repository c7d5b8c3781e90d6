/*
 * Looks up the text of the library's own error codes in a table compiled into the program. The
 * codes form one unbroken run, so a code's distance from the first is its position and the table
 * needs no key beside each text. When stored_message finds nothing, error_text in frame.cpp tries
 * the system's error texts and then falls back to the number in hexadecimal. The texts leave here
 * raw, with their %n marks and line ends, and error_text passes them through format_message.
 * Everything is constant data, so there is no set-up, lock or order of calls to keep.
 */
#include "clientapi/frame/message_table.h"

#include <iterator>

namespace vesk::kvapi {

namespace {

// The texts of 0xE2000001 to 0xE2000086 as stored: each ends with CR LF, and
// a text of several lines has "%n" and CR LF where a line ends in a break
// of its own, a plain CR LF where the lines are one paragraph.
constexpr std::u16string_view kMessages[] = {
    u"Failed to store certificate in directory.\r\n", // E2000001
    u"Failed to register certificate.\r\n", // E2000002
    u"Couldn't write to directory. Access denied.\r\n", // E2000003
    u"Directory error.\r\n", // E2000004
    u"Directory not found.\r\n", // E2000005
    u"Directory error. The requested object couldn't be found.\r\n", // E2000006
    u"Invalid credentials. No access to the directory.\r\n", // E2000007
    u"Unknown credentials. No access to the directory.\r\n", // E2000008
    u"Certificate already exists in directory.\r\n", // E2000009
    u"Failed to open certificate file.\r\n", // E200000A
    u"Unknown certificate type.\r\n", // E200000B
    u"Unknown certificate profile.\r\n", // E200000C
    u"Wrong PIN!\r\n", // E200000D
    u"Wrong PIN entered. The card was blocked.\r\n", // E200000E
    u"Unable to write to the card. The card is full.\r\n", // E200000F
    u"Unable to access the card.\r\n", // E2000010
    u"Operation canceled.\r\n", // E2000011
    u"Security error. Access denied.\r\n", // E2000012
    u"Failed to register certificate.\r\n", // E2000013
    u"Unknown error.\r\n", // E2000014
    u"Certificate missing.\r\n", // E2000015
    u"Failed to open file.\r\n", // E2000016
    u"This CA certificate is already installed on this machine\r\n", // E2000017
    u"Failed to store local CA certificate.\r\n", // E2000018
    u"Failed to store local CA certificate.%n\r\nNo Certificate profile found.\r\n", // E2000019
    u"Failed to delete local CA certificate.%n\r\nNo Certificate profile found.\r\n", // E200001A
    u"Failed to delete local CA certificate.%n\r\nUnable to delete registry value.\r\n", // E200001B
    u"Failed to encode certificate.\r\n", // E200001C
    u"Certificate not found.\r\n", // E200001D
    u"Failed to open card.\r\n", // E200001E
    u"Please insert card in reader. Then press OK.\r\n", // E200001F
    u"Unable to access the card.\r\n", // E2000020
    u"Verify logon failed. There is no bound account with administrator privilieges!\r\n", // E2000021
    u"Wrong PIN!\r\n", // E2000022
    u"Verify logon failed. No bound user account found.\r\n", // E2000023
    u"Verify logon failed. No server.\r\n", // E2000024
    u"Verify logon failed. Invalid pac!\r\n", // E2000025
    u"Verify logon failed. Card error.\r\n", // E2000026
    u"Verify logon failed.\r\n", // E2000027
    u"Verify logon failed. No bound user account!\r\n", // E2000028
    u"Failed to activate smart card logon.\r\n", // E2000029
    u"Smart card logon is already activated.\r\n", // E200002A
    u"Failed to deactivate smart card logon.\r\n", // E200002B
    u"Smart card logon is already deactivated.\r\n", // E200002C
    u"Missing password!\r\n", // E200002D
    u"The new password was not correctly confirmed. Be sure that the confirmation password exactly matches the new%n\r\npassword.\r\n", // E200002E
    u"Failed to set password for this account. Please select another account.\r\n", // E200002F
    u"System restart failed!\r\n", // E2000030
    u"Boot Protection is not installed.\r\n", // E2000031
    u"Boot Protection is already active.\r\n", // E2000032
    u"Boot Protection is not active.\r\n", // E2000033
    u"Failed to open or create registry key.\r\n", // E2000034
    u"Failed to set registry value.\r\n", // E2000035
    u"The new PIN and the confirmation of the new PIN differs.\r\n", // E2000036
    u"Failed to change PIN. Wrong PIN entered. The auth certificate on the card was blocked.\r\n", // E2000037
    u"Failed to change PIN. Wrong PIN entered. The sign certificate on the card was blocked.\r\n", // E2000038
    u"Failed to change PIN. Wrong PIN entered. The soft EID was blocked.\r\n", // E2000039
    u"Failed to change the PIN. The PIN area on the card is full.\r\n", // E200003A
    u"Change PIN failed.\r\n", // E200003B
    u"The PIN must not be longer than 8 characters.\r\n", // E200003C
    u"The card does not contain any certificate of this type.\r\n", // E200003D
    u"Failed to read certificate from card.\r\n", // E200003E
    u"Wrong certificate type.\r\n", // E200003F
    u"Uninstallation not possible.%n\r\nSmart card logon is currently activated, you must deactivate%n\r\nsmart card logon before uninstalling.\r\n", // E2000040
    u"Uninstallation not possible.%n\r\nThe Boot Protection is currently activated.%n\r\nyou must deactivate the Boot Protection before%n\r\nuninstalling. Reboot and try again!\r\n", // E2000041
    u"Failed to activate smart card logon.\r\nSome other product have already replaced the GINA.\r\nPlease read in the Administration Guide on how to\r\nconfigure Qorvel Client to handle the compability with this\r\nproduct.\r\n", // E2000042
    u"Failed to bind user. Certificate not found.\r\n", // E2000043
    u"Failed to bind user. Certificate contains invalid data.\r\n", // E2000044
    u"Failed to bind user. Certificate is invalid.\r\n", // E2000045
    u"Failed to bind user. PAC not found.\r\n", // E2000046
    u"Failed to bind user. PAC is invalid.\r\n", // E2000047
    u"Failed to bind user. The certificate issuer is not trusted.\r\n", // E2000048
    u"Failed to bind user. The certificate is expired.\r\n", // E2000049
    u"Failed to bind user. The certificate is not valid yet.\r\n", // E200004A
    u"Failed to bind user. The certificate signature is invalid.\r\n", // E200004B
    u"The certificate issuer is not locally trusted. Check the list of trusted CA's in the PKI Tab or contact your system administrator.\r\n", // E200004C
    u"Failed to bind user. No user found.\r\n", // E200004D
    u"Failed to bind user. Directory error.\r\n", // E200004E
    u"Failed to bind user. General error.\r\n", // E200004F
    u"Failed to bind user. Failed to open the PAC.\r\n", // E2000050
    u"Failed to bind user. The user is already bound.\r\n", // E2000051
    u"Failed to bind user. The certificate is revoked.\r\n", // E2000052
    u"Verify logon failed. Card issuer is not trusted.\r\n", // E2000053
    u"Certificate verification failed.\r\n", // E2000054
    u"Failed to activate certificate. The certificate issuer is not trusted.\r\n", // E2000055
    u"Failed to activate certificate. The certificate is expired.\r\n", // E2000056
    u"Failed to activate certificate. The certificate is not valid yet.\r\n", // E2000057
    u"Failed to activate certificate. The certificate signature is invalid.\r\n", // E2000058
    u"Failed to activate certificate. The certificate is revoked.\r\n", // E2000059
    u"This machine is already member of a Qorvel Network\r\n", // E200005A
    u"This machine is not member of any Qorvel Network\r\n", // E200005B
    u"You have to have administrative rights preform this action\r\n", // E200005C
    u"You have to be logged on as domain administrator in order to enable central administration. Please contact your administrator to obtain domain administrator privileges.\r\n", // E200005D
    u"Failed to unblock PIN. Wrong PUK code entered. \r\n", // E200005E
    u"Unblock PIN failed, unknown error!\r\n", // E200005F
    u"Can't unbind currently logged on account.\r\n", // E2000060
    u"Can't unbind last account for currently logged on user.\r\n", // E2000061
    u"This card does not contain any CA certificates. To be able to logon using this card\r\nyou will have to register the card issuers CA certificate by some other means.\r\n", // E2000062
    u"Failed to read file\r\n", // E2000063
    u"Invalid soft EID file format\r\n", // E2000064
    u"The PIN is incorrect\r\n", // E2000065
    u"User account is locked out.\r\n", // E2000066
    u"This soft EID is already loaded.\r\n", // E2000067
    u"The password is not long enough.\r\n", // E2000068
    u"There exists no local account for this NDS user, and Novell Workstation Manager is not enabled.\r\n", // E2000069
    u"Some Holtrane users not bound.\r\n", // E200006A
    u"Can't connect to NDS because a connection already exists. Please detatch your current connection, then press OK.\r\n", // E200006B
    u"Failed to install the DOZODU driver. Verify that the file instbp.dll exists and that you have sufficient user rights.\r\n", // E200006C
    u"The computer must be restarted before these changes take effect.\r\n", // E200006D
    u"You must restart the system before you can change these settings.\r\n", // E200006E
    u"Verify logon failed. Could not find a certificate path.\r\n", // E200006F
    u"Verify logon failed. Could not find a valid CRL.\r\n", // E2000070
    u"Verify logon failed. Certificate is revoked.\r\n", // E2000071
    u"Verify logon failed. Certificate is expired (or not yet valid).\r\n", // E2000072
    u"Verify logon failed. Certificate signature does not verify.\r\n", // E2000073
    u"The new PIN does not meet the requirements. Only digits is allowed.\r\n", // E2000074
    u"Failed to read from registry.\r\n", // E2000075
    u"Failed to write to registry.\r\n", // E2000076
    u"Unable to find credential.\r\n", // E2000077
    u"No bound user account is an administrator.\r\n", // E2000078
    u"Invalid UID format! Allowed characters are: 0-9 and A-Z!\r\n", // E2000079
    u"Duplicate Auth certs found!\r\n", // E200007A
    u"Duplicate Sign certs found!\r\n", // E200007B
    u"Duplicate CA certs found!\r\n", // E200007C
    u"Invalid characters in the directory name!\r\n", // E200007D
    u"Found more than one private auth key!\r\n", // E200007E
    u"Found more than one private sign key!\r\n", // E200007F
    u"Could not encrypt the Auth_Private_Key!\r\n", // E2000080
    u"Could not encrypt the Sign_Private_Key!\r\n", // E2000081
    u"Could not Find a auth or sign certificate!\r\n", // E2000082
    u"The wizard was canceled by the user!\r\n", // E2000083
    u"KVAPI: Unknown error while asking the user to overwrite existing files!\r\n", // E2000084
    u"KVAPI: Unable to create a directory with the name from a certificate!\r\n", // E2000085
    u"The PIN must not be longer than 16 characters.\r\n", // E2000086
};
// The array takes its length from its entries, so this catches a text added or lost without a
// matching change to the range: 0xE2000086 - 0xE2000001 + 1 is 0x86, or 134 texts. A dropped comma
// is caught as well, since two neighbouring literals would join into one entry. The check sees the
// count and not the order. Two swapped lines, or one removed and another added elsewhere, still
// compile and give codes the wrong text, so a new text belongs at the end, together with a higher
// kQoapiLastCode, and a retired code has to keep its place.
static_assert(std::size(kMessages) == kQoapiLastCode - kQoapiFirstCode + 1);

} // namespace

// Returns a view of the stored literal without copying it. The literals are constant and stay in
// memory while the library is loaded, so several threads may look up at once and a caller may keep
// the view. An empty optional, rather than an empty text, marks a code outside the table, which
// lets error_text test the result directly. A text does not identify its code: 0xE200000D and
// 0xE2000022 both give Wrong PIN!, and 0xE2000002 and 0xE2000013 share a text too, so code that
// must tell errors apart has to compare the numbers.
std::optional<std::u16string_view> stored_message(std::uint32_t code) {
    // Both ends belong to the table. The lower test has to come before the subtraction below,
    // because the code is unsigned: 0xE2000000 - 0xE2000001 would wrap to 0xFFFFFFFF rather than
    // go negative, and index far outside the array. The upper test stops 0xE2000087, which would
    // give index 134 where the last is 133. Zero and errno values such as 2 lie below the range,
    // so error_text goes on to strerrordesc_np for them, while 0xE2000087 ends up there as Error:
    // e2000087.
    if (code < kQoapiFirstCode || code > kQoapiLastCode) return std::nullopt;
    // The run starts at 0xE2000001, not 0xE2000000, so the index is one less than the code's low
    // byte. For 0xE200000D it is 0x0D - 0x01 = 12, the thirteenth entry, Wrong PIN!; the last
    // code, 0xE2000086, gives 133. The comments beside the texts count in hexadecimal, so E2000010
    // has index 15 and follows E200000F, not E2000009. The view includes the closing CR LF and,
    // for a text such as that of 0xE2000019, a %n in the middle; its length leaves out the
    // literal's terminating zero.
    return kMessages[code - kQoapiFirstCode];
}

} // namespace vesk::kvapi
