#pragma once
// The card file "msroots" of a minidriver card: its issuer certificates as a
// PKCS#7 SignedData without content or signers (a certificate bag), DER.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/strings.h"

namespace vesk::md {

// Each certificate of the bag, in its order, under "ca", "ca2", "ca3", ...
// Failures: 5500 "CryptQueryObject failed" for bytes that are no bag (traced
// with `family`), 102 "Failed to load certificate" for a certificate that does
// not load (the walk ends there).
[[nodiscard]] std::uint32_t list_root_store(std::span<const std::uint8_t> bytes, const char* family,
                                            const std::function<void(const std::string&, ICertCertificate*)>& list);

// The bag holding the one certificate `der`; the failure texts are those of
// the store calls it stands for.
[[nodiscard]] std::uint32_t make_root_store(const Buffer& der, const char* family, Buffer& out);

// Whether a card in life cycle `state` can be issued (written): 0 for 2, a
// card with keys waiting for its certificates; else 5500 with the reason.
[[nodiscard]] std::uint32_t issue_refusal(std::uint32_t state);

} // namespace vesk::md
