#pragma once
// Certificate files: reading one (raw DER, or DER in an OCTET STRING
// wrapper), the PEM form written, and the save and open dialogs with the
// user's remembered filter.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cert/x509obj/certificate.h"

namespace vesk::kvapi {

inline constexpr std::size_t kPemLineLength = 72;

// The PEM text of a certificate: Base64 in lines of 72 characters between
// the marker lines.
std::string PemCertificate(const Buffer& der);

// The certificate in the file. A wrapper whose length is not exactly the
// rest of the file, or whose content is not exactly one DER element, is
// refused (504); a file that cannot be opened or holds fewer than two bytes
// gives 0xE200000A; otherwise the decoder's code.
[[nodiscard]] std::uint32_t ReadCertificateFile(const char* path, Ref<ICertCertificate>& out);


// The save dialog on the process's host, with the user's custom filter
// offered first; a name without extension gets the custom filter's. The
// path, or nothing on cancel.
std::optional<std::string> SaveFileDialog(std::u16string_view title, std::u16string_view filter);
// The open dialog with multiple selection: the chosen paths, none on cancel.
std::vector<std::string> OpenFilesDialog(std::u16string_view title, std::u16string_view filter);

} // namespace vesk::kvapi
