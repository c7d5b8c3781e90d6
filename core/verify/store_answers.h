#pragma once
// What the certificate stores answered chain searches, kept for the process
// and served again while the store's file stays as it was when the store
// was asked (vyx::CfgPathState, read before asking): every committed write
// of any process to that file changes it, so the next answer after a write
// comes from the store again. Warm verifications of one chain then neither
// open the stores nor search their indexes, and the store stays the source
// of truth. Inside a registry read scope the state is the one first seen in
// the scope, as for every other read of the file there.
//
// Certificates are kept as shared decodings (certificate_load_shared): the
// objects handed out are new ones that read from them, the caller's own to
// change (a change decodes the object's own copy first). CRLs are kept only
// as the parsed-CRL cache's read-only objects, which any number may share.
#include <cstdint>
#include <functional>
#include <span>

#include "core/cert/x509obj/certificate.h"
#include "core/cert/x509obj/crl.h"
#include "core/store/certdb/store.h"

namespace vesk {

// A question for the kept answers: the name's DER, then `rest` (what else
// the search asks), so that no two questions read alike.
[[nodiscard]] std::uint32_t name_query(ICertName* name, std::span<const std::uint8_t> rest, Buffer* out);

// The certificates `ask` finds in the store named (it is given the opened
// store), served again without opening the store while its file is
// unchanged; `query` tells one question from another. Objects of other
// kinds than certificates are handed out as found and not kept.
[[nodiscard]] std::uint32_t stored_certificates(const char* store, const Buffer& query,
                                                const std::function<std::uint32_t(ICertCertificateStore*,
                                                                                  ObjectRefList&)>& ask,
                                                ObjectRefList& found);

// A CRL a store search found, with the time the store added it (all zero
// when the store tells none).
struct StoredCrl {
    Ref<ICertCRL> crl;
    TTime added{};
};

// The CRLs `ask` finds in the store named, as stored_certificates does for
// certificates. An answer is kept only when every CRL in it is shared
// (crl_is_shared); others are handed out as found.
[[nodiscard]] std::uint32_t stored_crls(const char* store, const Buffer& query,
                                        const std::function<std::uint32_t(ICertCertificateStore*,
                                                                          std::vector<StoredCrl>&)>& ask,
                                        std::vector<StoredCrl>& found);

// Whether the store named holds the certificate (its `exists`), answered
// again without opening the store while its file is unchanged.
[[nodiscard]] std::uint32_t store_holds(const char* store, ICertCertificate* cert, bool* held);

// Empties what is kept (tests).
void store_answers_clear();

} // namespace vesk
