#pragma once
// The identity of a certificate: the SHA-256 of its DER (the bytes encode
// gives). Every list, cache and "same certificate" test of verification
// compares certificates by it, so that two certificates with the same issuer
// and serial but other bytes are never taken for one another.
#include <cstdint>

#include "core/cert/x509obj/certificate.h"

namespace vesk {

inline constexpr std::uint32_t kCertIdentitySize = 32;

// The identity into out. A certificate object of this library hashes once and
// keeps the value until it changes; other objects are hashed on every call.
[[nodiscard]] VESK_EXPORT std::uint32_t cert_identity(ICertCertificate* cert, Buffer& out);

// *same = 1 when both certificates have the same identity, else 0.
[[nodiscard]] VESK_EXPORT std::uint32_t cert_same_identity(ICertCertificate* a, ICertCertificate* b, int* same);

} // namespace vesk
