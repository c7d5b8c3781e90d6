#pragma once
// The directory exports of libkvapi.so: opening directory objects,
// publishing certificates into them, and deleting users. Results as in
// qoapi.h.
#include <cstdint>

#include "clientapi/logon/qoapi_logon.h"
#include "clientapi/qoapi.h"
#include "core/runtime/base/object_model.h"

namespace vesk {
class ICertCertificate;
class ICertCRL;
class IDsObject;
class IDsContainer;
class ISecCredentials;
} // namespace vesk


inline constexpr std::uint32_t kQoapiObjectNotFound = 0xE2000006;
inline constexpr std::uint32_t kQoapiCertInDirectory = 0xE2000009;
inline constexpr std::uint32_t kQoapiCancelled = 0xE2000011;

// PublishUserCertificate flags: the low byte picks the attribute (0 or 2
// "userCertificate", 3 "userSMimeCertificate").
inline constexpr std::uint32_t kQoapiPublishAskReplace = 0x4000;
inline constexpr std::uint32_t kQoapiPublishReplaceFirst = 0x8000;

extern "C" {

// The object of the URL (null: ""), opened with the handle's credentials or
// else the current ones.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_OpenDirectory(const char* url, QoapiCredHandle* credentials,
                                                             vesk::IDsObject** out);
// Give up one reference; null is ignored. Always 0.
QOAPI_EXPORT std::uint32_t QOAPI_CloseDirectory(vesk::IDsObject* directory);
QOAPI_EXPORT std::uint32_t QOAPI_CloseObject(vesk::IDsObject* object);
// The certificate in the object of its subject, created with the classes of
// the kind (1 user, 2 CA, 3 replica, 4 domain, 5 machine, 6 server, 7 SSL
// server). `count` gets the number of values after the publish.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_PublishCert(vesk::IDsContainer* directory,
                                                           vesk::ICertCertificate* cert, const char* surname,
                                                           std::uint32_t kind, std::uint32_t flags,
                                                           std::uint32_t* count, vesk::IDsObject** out);
// Kinds 1 and 2 are accepted; nothing is written.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_PublishCrl(vesk::IDsObject* directory, vesk::ICertCRL* crl,
                                                          std::uint32_t kind);
// Values of "cACertificate" (1), "userCertificate" (2), "userSMimeCertificate" (3).
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_GetObjectCertCount(vesk::IDsObject* object, std::uint32_t kind,
                                                                  std::uint32_t* count);
// Deletes the user object below the directory; an object of the server
// product ("qoPerson") only loses its "htPerson" class.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_DeleteUser(vesk::IDsContainer* directory, const char* user);

} // extern "C"
