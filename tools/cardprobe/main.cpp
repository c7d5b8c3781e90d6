// qocard-probe: card detection for people and for checks. "detect <ATR hex>"
// prints the card device row that the card server would choose for that
// answer to reset, "type <n> name <row name> bits <n>" (bits: the mask bits
// of the pattern that won), or "unknown".
#include <cstdio>
#include <cstring>

#include "cardserver/server/card_tables.h"
#include "core/runtime/base/errors.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: qocard-probe detect <ATR hex>\n");
    return 2;
}

int detect(const char* hex) {
    vesk::Buffer atr;
    if (VeskBufferFromHex(hex, atr)) {
        std::fprintf(stderr, "qocard-probe: %s\n", VeskGetErrorDesc());
        return 1;
    }
    auto list = vesk::make_card_device_list(vesk::card_device_table());
    int bits = 0;
    const vesk::CardDeviceEntry* e = vesk::find_card_device(list, atr, &bits);
    if (!e) {
        std::printf("unknown\n");
        return 0;
    }
    std::printf("type %u name %s bits %d\n", e->type, e->name.c_str(), bits);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "detect") == 0) return detect(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "detect") != 0) {
        std::fprintf(stderr, "qocard-probe: %s needs the PC/SC reader driver, which this build does not have yet\n",
                     argv[1]);
        return 2;
    }
    return usage();
}
