#pragma once
// The eToken's keys, 1024 bits each: key 1 "auth" (the first container's
// key-exchange key, decrypting on the token through the minidriver) and
// key 2 "sign" (the second container's signature key, signing through the
// smart-card provider). They hold the card's link; once the card is gone
// their calls fail with 5501.
#include <cstdint>

#include "core/runtime/base/object_model.h"

namespace vesk {

class eTokenLink;

[[nodiscard]] std::uint32_t eTokenPrivateKeyCreate(eTokenLink* link, std::uint32_t key, IBase** out);
[[nodiscard]] std::uint32_t eTokenPublicKeyCreate(eTokenLink* link, std::uint32_t key, IBase** out);

} // namespace vesk
