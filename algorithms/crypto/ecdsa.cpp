// ECDSA verification dispatch and the signature integer conversion.
#include "algorithms/crypto/ecdsa.h"

#include <algorithm>

#include "algorithms/crypto/ec_impl.h"

namespace vesk::crypto {

// The curve's ops take bare pointers, so both lengths are checked here, while they are still
// known.
bool ecc_verify_digest(std::span<const std::uint8_t> public_point, std::span<const std::uint8_t> digest,
                       std::span<const std::uint8_t> signature, const EccCurveParams& curve) {
    if (public_point.size() != ecc_point_bytes(curve) || signature.size() != ecc_point_bytes(curve)) return false;
    static const std::uint8_t kEmpty = 0;
    // data() of an empty span may be null, so a static byte gives the ops a readable address while
    // the length passed stays 0.
    const std::uint8_t* d = digest.empty() ? &kEmpty : digest.data();
    return curve.ops->verify_digest(public_point.data(), d, digest.size(), signature.data());
}

bool ecc_integer_to_fixed(std::span<const std::uint8_t> content, std::span<std::uint8_t> out) {
    if (content.empty() || (content[0] & 0x80)) return false;  // empty, or negative
    std::size_t skip = 0;
    while (skip < content.size() && content[skip] == 0) ++skip;  // leading zeros carry no value
    std::size_t len = content.size() - skip;
    // Compared after the zeros are dropped: 00 80 fits a one-byte out, 01 00 does not.
    if (len > out.size()) return false;
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    // Two significant bytes in a four-byte out land at offset 2. An all-zero input copies nothing
    // and yields zeros with true.
    std::copy(content.begin() + static_cast<std::ptrdiff_t>(skip), content.end(),
              out.begin() + static_cast<std::ptrdiff_t>(out.size() - len));
    return true;
}

}  // namespace vesk::crypto
