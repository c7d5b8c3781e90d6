#pragma once
// Text encodings and small system queries.
//
// UTF-8 is strict (RFC 3629): at most 4 bytes, shortest form only, no
// surrogates, nothing above U+10FFFF. UTF-16 pairs surrogates; a lone
// surrogate is invalid. ANSI text is the code set of the user's locale
// (LC_ALL / LC_CTYPE / LANG), converted through iconv. Conversions return
// nullopt on invalid input (or when iconv cannot convert).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

inline constexpr std::uint32_t kUtf8Invalid = 0x80000000u;
inline constexpr std::uint32_t kUtf8Truncated = 0xFFFFFFFFu; // -1: no text, or ends inside a sequence

// Writes the UTF-8 form of `cp` and a terminating zero at `out` (room for 5
// bytes); returns the position after the sequence (at the zero). A value that
// is no Unicode scalar value writes only the zero and returns `out`. Null
// `out` gives null.
char* Utf8Encode(std::uint32_t cp, char* out);
// Decodes one sequence of the zero-terminated `text`. Returns the code point,
// kUtf8Invalid for an invalid sequence (count: the bytes up to and including
// the offending one, or 1 for a bad lead byte), kUtf8Truncated for no text or
// a zero byte inside the sequence.
std::uint32_t Utf8Decode(const char* text, std::size_t* count);
// The same over a counted text: the end of `text` ends a sequence like a zero.
std::uint32_t Utf8Decode(std::string_view text, std::size_t* count);

std::optional<std::u16string> Utf8ToWide(std::string_view utf8);
std::optional<std::string> WideToUtf8(std::u16string_view wide);
std::optional<std::string> Utf8ToAnsi(std::string_view utf8);
std::optional<std::string> AnsiToUtf8(std::string_view ansi);
// True when `utf8` is well-formed.
bool Utf8Valid(std::string_view utf8);
// The name of the ANSI code set in use (as iconv names it).
std::string AnsiCodeSet();

// Base64 (RFC 4648, "=" padding). With line_breaks, CR LF after every 64
// characters and one more CR LF at the end.
std::string Base64Encode(std::span<const std::uint8_t> data, bool line_breaks);
// Characters outside the alphabet are skipped. A lone leftover character (a
// group of 1) is invalid: nullopt.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);
// Strict Base64 for text from untrusted callers: blanks, tabs, CR and LF are
// skipped; any other character outside the alphabet, a length that is no
// multiple of four, "=" anywhere but in the last one or two places, pad bits
// that are not zero, or anything after the padding gives nullopt. An empty
// text gives no bytes.
std::optional<std::vector<std::uint8_t>> Base64DecodeStrict(std::string_view text);

// Directory listing. Attributes: 0 for a plain file, else bits of
// DirAttr*. DirOpen/DirRead return null with errno set at the end or on
// error (ENOENT at the end).
inline constexpr std::uint32_t DirAttrReadOnly = 0x01;
inline constexpr std::uint32_t DirAttrHidden = 0x02;   // name begins with "."
inline constexpr std::uint32_t DirAttrDirectory = 0x10;
inline constexpr std::uint32_t DirAttrOther = 0x80000000u; // not a file or folder (socket, device)
struct DirEntry {
    std::uint32_t attributes = 0;
    std::uint32_t size = 0; // low 32 bits
    std::string name;
};
struct DirListing;
DirListing* DirOpen(const char* path);
// The listing's current entry after DirOpen/DirRead returned non-null.
const DirEntry& DirCurrent(const DirListing* listing);
DirListing* DirRead(DirListing* listing);
int DirClose(DirListing* listing);
struct DirCloser {
    void operator()(DirListing* d) const noexcept { (void)DirClose(d); }
};
using DirPtr = std::unique_ptr<DirListing, DirCloser>;

// The audit session of a process (/proc/<pid>/sessionid; "no session" is 0).
// 0 with the id set, 1 when the query failed (id 0).
[[nodiscard]] int OsGetSessionId(std::uint32_t pid, std::uint32_t* session_id);
// 1 when the kernel keeps audit sessions; computed once.
int OsIsTerminalServices();

// Machine role: 0 undetermined, 1 stand-alone, 2 domain member (Kerberos
// realm with a host keytab), 3 backup and 4 primary domain controller (never
// on this platform). Only the local machine can be asked (server null).
inline constexpr int kMachineUndetermined = 0;
inline constexpr int kMachineStandalone = 1;
inline constexpr int kMachineMember = 2;
int NtGetMachineType(const char* server, char* domain, std::size_t domain_size);
// The DWORD "MachineType" (1 to 4) of the machine key Software\Qorvel\Logon
// when set, else NtGetMachineType of this machine.
int NtGetLocalMachineType();
// Nothing to start on this platform: 0.
int SocketInit();

} // namespace vyx
