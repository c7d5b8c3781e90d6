// Writes <count> values "<prefix><i>" into one key of a hive, as fast as it
// can, so that a test can run two of these at once.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    vesk::registry::HiveSpec hive;
    hive.file = argv[1];
    std::string prefix = argv[3];
    int count = std::atoi(argv[4]);
    vesk::registry::Key key;
    if (vesk::registry::open_key(hive, argv[2], true, true, key) != 0) return 3;
    for (int i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        std::uint32_t v = std::uint32_t(i);
        auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        if (std::uint32_t e = key.set_value(name, vesk::registry::REG_DWORD, {p, 4})) {
            std::fprintf(stderr, "write %d failed: %u\n", i, e);
            return 4;
        }
    }
    return 0;
}
