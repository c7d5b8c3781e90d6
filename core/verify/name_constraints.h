#pragma once
// Name constraints along a path (RFC 5280 6.1.3 (b), (c) and 6.1.4 (g),
// 4.2.1.10) for the forms directoryName, rfc822Name, dNSName, URI and
// iPAddress: the permitted subtrees of every CA above must each admit a name
// of a form they constrain, and no excluded subtree may hold it. Directory
// names compare by the DER of their RDNs, as names chain in this verifier.
#include <cstdint>
#include <string>
#include <vector>

#include "core/cert/x509obj/certificate.h"

namespace vesk {

class NameConstraintsState {
public:
    // The subject name (unless skip_subject) and the subject alternative
    // names of the certificate against the constraints gathered so far: 0,
    // 5007 (reported) for a violation, or the error of a read.
    [[nodiscard]] std::uint32_t check(ICertCertificate* cert, ICertExtensionList* list, bool skip_subject);
    // Gathers the certificate's NameConstraints: 0, 5007 (reported) for a
    // critical constraint of a form that is not processed, 502 for a value
    // that cannot be read.
    [[nodiscard]] std::uint32_t add(ICertExtensionList* list, bool critical);

    struct Subtree {
        std::uint32_t form = 0;  // the GeneralName alternative: 1, 2, 4, 6 or 7
        std::string text;        // rfc822Name, dNSName, URI
        std::vector<std::string> rdns;  // directoryName: the DER of each RDN
        std::string bytes;       // iPAddress: address then mask
    };

private:
    // One list per certificate that had permitted subtrees.
    std::vector<std::vector<Subtree>> permitted_;
    std::vector<Subtree> excluded_;
};

} // namespace vesk
