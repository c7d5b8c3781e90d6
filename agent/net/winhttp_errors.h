#pragma once
// WinHTTP's published error codes as the agent's sessions know them, the
// texts shown for them, and how libcurl's results map onto them.
#include <cstdint>

namespace vesk::agent::net {

inline constexpr std::uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr std::uint32_t ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr std::uint32_t ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr std::uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr std::uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr std::uint32_t ERROR_WINHTTP_RESEND_REQUEST = 12032;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_CERT_DATE_INVALID = 12037;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_INVALID_CA = 12045;
inline constexpr std::uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr std::uint32_t ERROR_WINHTTP_HEADER_COUNT_EXCEEDED = 12181;
inline constexpr std::uint32_t ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12182;

// The answer of sendRequest for a status other than 200.
inline constexpr std::uint32_t kStatusNotOk = 0xFFFFFFFF;

struct WinHttpError {
    std::uint32_t code;
    const char* constant; // traced when shown
    int string_id;
    const char* message;
};
inline constexpr const char* kWinHttpErrorCaption = "Kelvaro OOB Error"; // 41

inline constexpr WinHttpError kWinHttpErrors[] = {
    {12002, "ERROR_WINHTTP_TIMEOUT", 35, "The request has timed out, could not connect to IDP!"},
    {12004, "ERROR_WINHTTP_INTERNAL_ERROR", 55, "An internal error has occurred, please try again!"},
    {12005, "ERROR_WINHTTP_INVALID_URL", 36, "The URL is not valid!"},
    {12007, "ERROR_WINHTTP_NAME_NOT_RESOLVED", 37, "The server name cannot be resolved!"},
    {12009, "ERROR_WINHTTP_INVALID_OPTION", 56, "The IDP provided one or more invalid option/s!"},
    {12029, "ERROR_WINHTTP_CANNOT_CONNECT", 38, "Connection to the server failed!"},
    {12032, "ERROR_WINHTTP_RESEND_REQUEST", 64, "Failed to send the request to the IDP!"},
    {12037, "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID", 63,
     "The certificate of the IDP is not within its validity period. Please verify your local system clock and try "
     "again if the certificate is valid!"},
    {12045, "ERROR_WINHTTP_SECURE_INVALID_CA", 57, "The certificate of the IDP is untrusted!"},
    {12057, "ERROR_WINHTTP_SECURE_CERT_REV_FAILED", 62,
     "Failed to check the revocation status of the certificate provided by the IDP!"},
    {12150, "ERROR_WINHTTP_HEADER_NOT_FOUND", 53, "The requested header cannot be located!"},
    {12152, "ERROR_WINHTTP_INVALID_SERVER_RESPONSE", 40, "The server response cannot be parsed!"},
    {12156, "ERROR_WINHTTP_REDIRECT_FAILED", 65, "Failed to redirect!"},
    {12166, "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT", 51,
     "An error occurred executing the script code in the Proxy Auto-Configuration (PAC) file!"},
    {12169, "ERROR_WINHTTP_SECURE_INVALID_CERT", 58, "The certificate of the IDP is invalid!"},
    {12170, "ERROR_WINHTTP_SECURE_CERT_REVOKED", 61, "The certificate of the IDP has been revoked!"},
    {12175, "ERROR_WINHTTP_SECURE_FAILURE", 59,
     "One or more errors were found in the Secure Sockets Layer (SSL) certificate sent by the server!"},
    {12178, "ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR", 49, "Proxy for the specified URL cannot be located!"},
    {12179, "ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE", 60,
     "The certificate of the IDP is not valid for the requested usage!"},
    {12180, "ERROR_WINHTTP_AUTODETECTION_FAILED", 50,
     "WinHTTP was unable to discover the URL of the Proxy Auto-Configuration file!"},
    {12181, "ERROR_WINHTTP_HEADER_COUNT_EXCEEDED", 52,
     "A larger number of headers were present in a response than WinHTTP could receive."},
    {12182, "ERROR_WINHTTP_HEADER_SIZE_OVERFLOW", 54,
     "The size of headers received exceeds the limit for the request handle."},
};

// The row of a code; null for codes outside the table.
const WinHttpError* find_winhttp_error(std::uint32_t code);

// A libcurl result (a CURLcode) and, for a failed peer verification, the
// OpenSSL verify result, as WinHTTP names the failure:
//   CURLE_OPERATION_TIMEDOUT                         -> 12002
//   CURLE_URL_MALFORMAT, CURLE_UNSUPPORTED_PROTOCOL  -> 12005
//   CURLE_COULDNT_RESOLVE_HOST                       -> 12007
//   CURLE_COULDNT_CONNECT                            -> 12029
//   CURLE_SEND_ERROR                                 -> 12032
//   peer verification, certificate expired or not yet valid -> 12037
//   peer verification, issuer unknown or untrusted   -> 12045
//   peer verification otherwise (name mismatch), CURLE_SSL_CONNECT_ERROR -> 12175
//   CURLE_WEIRD_SERVER_REPLY, CURLE_RECV_ERROR, CURLE_GOT_NOTHING -> 12152
//   anything else                                    -> 12004
std::uint32_t winhttp_code_of_curl(int curl_code, long verify_result);

// Shows the message of a code of the table (caption "Kelvaro OOB Error",
// an OK button, no owner) and answers 0; answers 1 and shows nothing for
// other codes.
std::uint32_t ShowWinHttpError(std::uint32_t code);

} // namespace vesk::agent::net
