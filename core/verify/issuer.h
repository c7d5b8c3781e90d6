#pragma once
// Whether a candidate certificate can be the issuer of a certificate or of a
// CRL (by authority key identifier and by signature), whether an object is
// already in a list, and the text of a chain for traces. The chain builder
// and the issuer locator rest on these decisions.
#include <cstdint>
#include <string>
#include <vector>

#include "core/cert/ext/ext_names.h"
#include "core/cert/x509obj/crl.h"
#include "core/cert/x509obj/pair.h"
#include "core/verify/status.h"

namespace vesk {

// The outcome of comparing an authority key identifier with a candidate.
// match 0 rejects the candidate; match 1 with key_id_checked accepts it by
// key identifier; match 1 without leaves the decision to a signature test.
struct AkiMatch {
    std::uint32_t issuer_serial_checked = 0;
    std::uint32_t key_id_checked = 0;
    std::uint32_t match = 0;
};

// The AuthorityKeyIdentifier of the list: 0 with the record; the lookup's
// code (3) without one; 504 with an empty text for a value of another kind.
// A null list gives 0 and an empty record.
[[nodiscard]] VESK_EXPORT std::uint32_t get_authority_key_id(ICertExtensionList* list, AuthorityKeyIdValue* out);
// The keyIdentifier of the certificate's SubjectKeyIdentifier; the code of
// the list or the lookup without one; 504 with an empty text for another kind.
[[nodiscard]] VESK_EXPORT std::uint32_t get_subject_key_id(ICertCertificate* cert, Buffer& out);

// The record against the candidate. The issuer and serial decide first when
// both are given (the first directoryName of authorityCertIssuer against the
// candidate's issuer name); then the key identifier. A candidate without a
// SubjectKeyIdentifier matches, but that does not count as checked by key
// identifier: whoever takes it must test the signature. Neither part given:
// match 0. Errors of the candidate's reads are returned as they come.
[[nodiscard]] VESK_EXPORT std::uint32_t aki_matches_issuer(const AuthorityKeyIdValue& aki, ICertCertificate* candidate,
                                                           AkiMatch* out);
// The same on the certificate's (the CRL's) own authority key identifier; one
// that cannot be read matches every candidate with nothing checked.
[[nodiscard]] VESK_EXPORT std::uint32_t cert_aki_matches_issuer(ICertCertificate* cert, ICertCertificate* candidate,
                                                                AkiMatch* out);
[[nodiscard]] VESK_EXPORT std::uint32_t crl_aki_matches_issuer(ICertCRL* crl, ICertCertificate* candidate,
                                                               AkiMatch* out);

// *signed_by 1 when the signature verifies with the candidate's key; the
// verification's code is returned (and *signed_by 0) otherwise. A CRL from
// the parsed-CRL cache is verified once per candidate certificate
// (verify_crl_once), others on every call.
[[nodiscard]] VESK_EXPORT std::uint32_t verify_signed_by(ICertCertificate* cert, ICertCertificate* candidate,
                                                         std::uint32_t* signed_by);
[[nodiscard]] VESK_EXPORT std::uint32_t crl_verify_signed_by(ICertCRL* crl, ICertCertificate* candidate,
                                                             std::uint32_t* signed_by);

using CrlList = std::vector<Ref<ICertCRL>>;
using CertificatePairList = std::vector<Ref<ICertCertificatePair>>;

// True when an element compares equal by the object's own compare (a
// certificate: same issuer and serial). A compare that fails counts as
// not equal.
VESK_EXPORT bool cert_in_list(ICertCertificate* cert, const CertificateList& list);
VESK_EXPORT bool crl_in_list(ICertCRL* crl, const CrlList& list);
VESK_EXPORT bool certpair_in_list(ICertCertificatePair* pair, const CertificatePairList& list);

// The line of each certificate, joined by newlines (none after the last);
// "empty chain" for an empty list.
VESK_EXPORT std::string to_string(const CertificateList& chain);

} // namespace vesk
