// Stand-ins for what the plug-in fuzz build reaches but does not need: the
// random pool gives a fixed pattern (nothing here must be secret) and sCom's
// by-value class table is absent.
#include <cstdint>
#include <cstring>

#include "core/runtime/base/random.h"
#include "core/runtime/scom/scom.h"

namespace vyx {
std::uint32_t RndAddSeed(const void*, std::size_t) { return 0; }
std::uint32_t RndGetBytes(void* out, std::size_t length) {
    std::memset(out, 0x5A, length);
    return 0;
}
} // namespace vyx

namespace vesk {
std::uint32_t sComRegisterMarshalClasses(const sComMarshalClass*) { return 120; }
} // namespace vesk
