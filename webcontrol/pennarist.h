#pragma once
// The control's codecs and helpers: the form url-encoding of the post, the
// base64 text of signatures and of data given to DoSign, the MIME type and
// extension table, the module's version text and the HTTP fetch.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webcontrol/ax/ax.h"

namespace vesk::webcontrol::Pennarist {

// Result codes of the fetches (Windows and WinINet numbers).
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr std::uint32_t ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr std::uint32_t ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr std::uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr std::uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;

// UTF-8 of a text for traces and messages; "?" when it is no valid UTF-16.
std::string TraceText(std::u16string_view text);

// Every byte outside "!$'()*,-._", digits and ASCII letters as "%XX"
// (upper-case hex), a blank as "+". Returns the text's length.
std::size_t UrlEncode(std::span<const std::uint8_t> bytes, std::string& text);

// The base64 text of bytes (no line breaks), as a string.
ax::Bstr ToBase64Bstr(std::span<const std::uint8_t> bytes);
// The bytes of a base64 text: blanks and line breaks are skipped; any
// other character outside the alphabet, bad padding or anything after it
// fails (false, out emptied). A null string gives no bytes.
[[nodiscard]] bool FromBase64Bstr(const ax::Bstr& text, std::vector<std::uint8_t>& out);

// The extension (with its dot) of a MIME type in the control's table, MIME
// parameters and case ignored: 0, or 2 when the type is not listed.
[[nodiscard]] std::uint32_t MimeToExtension(std::u16string_view mime_type, std::u16string& extension);
// The MIME type of an extension (with or without its dot): 0 or 2.
[[nodiscard]] std::uint32_t ExtensionToMime(std::u16string_view extension, std::u16string& mime_type);

// "a.b.c.d" when text is four numbers of 16 bits, else "".
std::string GetFileVersion(std::string_view text);
// The module's version text, set from the build.
const std::string& ModuleVersion();

// Whether the control runs in a sandboxed host, whose signing goes through
// the broker (kvbroker): the host says so with SetProtectedMode; false
// until it does.
bool IsProtectedMode();
void SetProtectedMode(bool on);
// The module the broker loads: kvsigner.so beside the code of the control
// (the control's own file when it is that module), or the path set.
std::string ModulePath();
void SetModulePath(std::string path);

// One GET of an http or https URL (UTF-8), TLS verified against the
// document CA file or the system's anchors, the body capped at 16 MiB.
// 0 with the body in buffer; the HTTP status when it is not 200;
// ERROR_FILE_TOO_LARGE past the cap; a WinINet code when the transfer
// failed at any point (whatever the status); buffer untouched on failure.
[[nodiscard]] std::uint32_t HttpGet(const std::string& url, long* status, std::vector<std::uint8_t>& buffer);

} // namespace vesk::webcontrol::Pennarist
