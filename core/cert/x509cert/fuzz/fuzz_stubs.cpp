// Typed values are not part of the X.509 fuzz build; the other runtime
// stand-ins are shared (testing/fuzz/runtime_stubs.cpp).
#include <cstdint>

namespace vesk {
class ISComAny;
}
extern "C" std::uint32_t sComCreateAny(vesk::ISComAny**) { return 107; }
