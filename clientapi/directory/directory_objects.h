#pragma once
// The objects along a distinguished name and the certificates published in
// them. DNs are RFC 4514 texts: commas and pluses a backslash escapes belong
// to the values.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/object_model.h"
#include "core/store/directory/directory.h"

namespace vesk::kvapi {

using ClassList = std::span<const std::string_view>;

// Longest DN or component taken, in bytes, and the most RDNs.
inline constexpr std::size_t kMaxDnLength = 255;
inline constexpr std::size_t kMaxDnLevels = 16;

// The classes of a user object.
inline constexpr std::string_view kUserClasses[] = {"top", "htPerson", "quipuObject", "quipuLeafObject"};

// The components of the DN, top of the tree first; 500 for an empty part, a
// bad escape, or a DN over the limits.
[[nodiscard]] std::uint32_t SplitDn(std::string_view dn, std::vector<std::string>* top_first);

// The object of the DN below the directory, with each missing object on the
// way created (C, O, OU and L objects with their fixed classes, written at
// once; others with `classes`, left for the caller to fill and write).
[[nodiscard]] std::uint32_t HtCreateObject(IDsContainer* directory, std::string_view dn, ClassList classes,
                                           int* created, IDsObject** out);
[[nodiscard]] std::uint32_t HtCheckRdn(Ref<IDsObject>& current, std::span<const std::string> components,
                                       ClassList classes, int* created);
[[nodiscard]] std::uint32_t HtCreateLeaf(Ref<IDsObject>& parent, std::string_view component, ClassList classes);

// The subject of the certificate as a DN, its values escaped.
[[nodiscard]] std::uint32_t SubjectDn(ICertCertificate* cert, std::string* out);

// The certificate as a new value of `attribute` of its subject's object;
// 0xE2000009 when it is there already.
[[nodiscard]] std::uint32_t PublishLeafCertificate(IDsContainer* directory, ICertCertificate* cert,
                                                   ClassList classes, const char* attribute, std::uint32_t* count,
                                                   IDsObject** out);
// The certificate in its user object. A duplicate (0xE2000009), a declined
// replacement (0xE2000011) end with 0 and the code as the last API error;
// a bad attribute selector is 0xE2000014 both ways.
[[nodiscard]] std::uint32_t PublishUserCertificate(IDsContainer* directory, ICertCertificate* cert,
                                                   const char* surname, std::uint32_t* count, std::uint32_t flags,
                                                   IDsObject** out = nullptr);
// "mail" from the first rfc822Name of the subjectAltName, else from the
// subject's emailAddress; the caller writes the object.
[[nodiscard]] std::uint32_t SetEmailAddress(IDsObject* object, ICertCertificate* cert);

// Where a walk of a user's PAC entries stands (opaque).
struct PacAccessCursor;
// The access entries that the PAC in the "userPac" attribute of the user
// below the directory holds itself, one per call, starting with a null
// cursor: 0 with the entry's type (such as "NTDOMAIN") and value as new
// library strings; at the end the cursor is freed and set to null and the
// answer is 0xE2000014. 0xE2000006 when the user cannot be opened; the
// directory's or the PAC's code when its PAC cannot be read.
[[nodiscard]] std::uint32_t GetUserPacFromDirectory(IDsContainer* directory, const char* user_dn,
                                                    PacAccessCursor** cursor, char** type, char** value);
// Ends a walk before its end; null is accepted.
void FreePacAccessCursor(PacAccessCursor* cursor);

} // namespace vesk::kvapi
