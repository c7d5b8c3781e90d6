#pragma once
// The fetch functions: certificates, CRLs and certificate pairs of a name
// (from the configured repositories) or of a URL, one per call. The caller
// keeps a handle, null before the first call: the first call makes it (a
// provider manager and its current search), every call hands out the next
// object with 0, and the call that answers anything else (2 when the search
// is exhausted, or an error) releases the handle and sets it to null. A
// caller that stops early releases the handle itself.
#include <cstdint>

#include "core/store/retrieval/provider_manager.h"

extern "C" {
// kind: 0 end-entity certificates, other values CA certificates.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCertFromName(const vesk::EntityName& name, std::uint32_t kind,
                                                         IBase** handle, vesk::ICertCertificate** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCertFromUrl(const char* url, IBase** handle,
                                                        vesk::ICertCertificate** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCrlFromName(vesk::ICertName* issuer, IBase** handle,
                                                        vesk::ICertCRL** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCrlFromUrl(const char* url, IBase** handle, vesk::ICertCRL** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCertPairFromName(vesk::ICertName* name, IBase** handle,
                                                             vesk::ICertCertificatePair** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCertPairFromUrl(const char* url, IBase** handle,
                                                            vesk::ICertCertificatePair** out);
}
