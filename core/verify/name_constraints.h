#pragma once
// Name constraints along a path (RFC 5280 6.1.3 (b), (c) and 6.1.4 (g),
// 4.2.1.10) for the forms directoryName, rfc822Name, dNSName, URI and
// iPAddress: the permitted subtrees of every CA above must each admit a name
// of a form they constrain, and no excluded subtree may hold it. Directory
// names compare RDN by RDN as names chain (names_match). A constraint, or a
// name, of the dNSName or rfc822Name kind that does not have the form of
// its kind cannot be judged and fails the path. The comparisons of names
// with subtrees along one path are bounded (kMaxComparisons).
#include <cstdint>
#include <string>
#include <vector>

#include "core/cert/x509obj/certificate.h"

namespace vesk {

class NameConstraintsState {
public:
    // The subject name and the subject alternative names of the certificate
    // against the constraints gathered so far: 0, 5007 (reported) for a
    // violation or past the bound, or the error of a read. Self-issued
    // certificates other than the last are not checked at all (RFC 5280
    // 6.1.3 (b)); that is the caller's test.
    [[nodiscard]] std::uint32_t check(ICertCertificate* cert, ICertExtensionList* list);
    // Gathers the certificate's NameConstraints: 0, 5007 (reported) for a
    // critical constraint of a form that is not processed or a constraint
    // that does not have the form of its kind, 502 for a value that cannot
    // be read.
    [[nodiscard]] std::uint32_t add(ICertExtensionList* list, bool critical);

    struct Subtree {
        std::uint32_t form = 0;  // the GeneralName alternative: 1, 2, 4, 6 or 7
        std::string text;        // rfc822Name, dNSName, URI
        std::vector<std::string> rdns;  // directoryName: the DER of each RDN
        std::string bytes;       // iPAddress: address then mask
    };

    // Other verifiers stop at about as many.
    static constexpr std::uint64_t kMaxComparisons = 1u << 18;

private:
    std::uint64_t comparisons_ = 0;
    // One list per certificate that had permitted subtrees.
    std::vector<std::vector<Subtree>> permitted_;
    std::vector<Subtree> excluded_;
};

} // namespace vesk
