#pragma once
// What the soft EID import and export share: typed values for PKCS#12
// bags, certificate subjects, and files written for the user alone.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/cert/x509obj/certificate.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "platform/ui/model/model.h"

namespace vesk::kvapi::soft_files {

// The wizard's Back and Next, as a page's activation or change sets them.
void wizard_buttons(ui::Page& page, bool back, bool next);
// A typed value holding `object` as an interface of `iid`; null without memory.
Ref<ISComAny> object_value(const IID& iid, IBase* object);
// A buffer value (localKeyId).
Ref<ISComAny> bytes_value(std::span<const std::uint8_t> bytes);
// The certificate or private key in a bag; null when it holds none.
Ref<ICertCertificate> bag_certificate(IPkcs12SafeBag* bag);
// The subject in the core library's text form; empty when it cannot be read.
std::string subject_text(ICertCertificate* cert);
// The DER certificate in a file; null when it cannot be read or decoded.
Ref<ICertCertificate> read_certificate(const std::string& path);
// A whole file of at most `max` bytes; false when it cannot be read.
bool read_file(const std::string& path, std::vector<std::uint8_t>& out, std::size_t max = 16u << 20);
// A new file (never over an existing one) of mode 0600, written and synced.
bool write_new_file(const std::string& path, std::span<const std::uint8_t> bytes);
// The file `path` replaced whole: a new file of mode 0600 beside it
// (mkstemp), renamed over it once written and synced.
bool replace_file(const std::string& path, std::span<const std::uint8_t> bytes);

} // namespace vesk::kvapi::soft_files
