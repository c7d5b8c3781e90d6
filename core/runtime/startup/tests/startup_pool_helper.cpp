// A process that starts and shuts the library down, drawing from the random
// pool in between when asked:
//   startup_pool_helper [draw]
// 0, or the step that failed.
#include <cstring>

#include "core/runtime/base/random.h"
#include "core/runtime/startup/startup.h"

int main(int argc, char** argv) {
    if (VeskInitialize(0) != 0) return 2;
    std::uint8_t bytes[16];
    if (argc > 1 && std::strcmp(argv[1], "draw") == 0 && vyx::RndGetBytes(bytes, sizeof bytes) != 0) return 3;
    VeskShutdown();
    return 0;
}
