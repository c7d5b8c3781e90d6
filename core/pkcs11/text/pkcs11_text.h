#pragma once
// Names and texts of PKCS#11 values for the module's trace lines. Nothing
// but traces depends on them. Also the blank-padded copy that fills the
// fixed-width text fields of the information blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <p11-kit/pkcs11.h>

namespace vesk::pkcs11 {

// NSS vendor-defined values (our own constants; no NSS header is used).
inline constexpr CK_ULONG kNssVendor = 0xCE534350UL;
inline constexpr CK_ULONG kNssTrustVendor = 0xCE536350UL;

// Constant names; "UNKNOWN" for values without one.
const char* P11ObjectClassName(CK_ULONG object_class) noexcept;
const char* P11MechanismName(CK_ULONG mechanism) noexcept;
// The name, or the type as a signed decimal number (built per call).
std::string P11AttributeName(CK_ULONG type);
// The library's credential object kinds.
std::string P11CredentialTypeName(std::uint32_t type);

// Without leading and trailing white space.
std::string P11Trim(std::string_view s);
// Lower-case hexadecimal without prefix.
std::string P11HexText(std::uint32_t value);
// Four lines: versions, manufacturer and description (trimmed).
std::string P11InfoText(const CK_INFO& info);
// Three lines, or "mechanism is NULL".
std::string P11MechanismText(const CK_MECHANISM* mechanism);
// The dump text of P11DumpBytes: printable bytes and NUL as they are, others
// as \xHH; at most 9,999 characters.
std::string P11DumpText(const void* bytes, std::size_t length);
// Writes "<label>: <text>\n" when any bit of `mask` is on in the trace mask.
void P11DumpBytes(const char* label, const void* bytes, std::size_t length, std::uint32_t mask);

// Copies text into a field of `width` bytes, blank-padded, no NUL; a longer
// text is cut at the last UTF-8 character boundary that fits.
// The length of the longest prefix of text of at most `width` bytes that
// ends at a UTF-8 character boundary.
std::size_t utf8_fit(std::string_view text, std::size_t width) noexcept;
void pad_copy(unsigned char* field, std::size_t width, std::string_view text) noexcept;

} // namespace vesk::pkcs11
