// A second process for the pool and secret tests.
//   random_helper draw <out file> <count>     RndGetBytes, hex into the file
//   random_helper store <name> <hex>          OsStoreSecret
//   random_helper retrieve <name> <out file>  OsRetrieveSecret, hex into the file
//   random_helper save                        RndSaveState
// The exit status is the call's result (255 for bad usage).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/base/random.h"
#include "core/runtime/base/strings.h"

namespace {

int write_hex(const char* path, const std::uint8_t* p, std::size_t n) {
    vesk::Buffer b;
    if (b.assign(p, n) != 0) return 254;
    vesk::LibString hex;
    if (VeskBufferToHex(b, hex.put()) != 0) return 254;
    FILE* f = std::fopen(path, "w");
    if (!f) return 253;
    std::fputs(hex.c_str(), f);
    std::fclose(f);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 255;
    std::string cmd = argv[1];
    if (cmd == "draw" && argc == 4) {
        std::vector<std::uint8_t> out(std::strtoul(argv[3], nullptr, 10));
        if (vyx::RndGetBytes(out.data(), out.size()) != 0) return 1;
        return write_hex(argv[2], out.data(), out.size());
    }
    if (cmd == "store" && argc == 4) {
        vesk::Buffer b;
        if (VeskBufferFromHex(argv[3], b) != 0) return 255;
        std::uint32_t rc = vyx::OsStoreSecret(argv[2], b.data, std::uint32_t(b.size));
        return rc > 250 ? 250 : int(rc);
    }
    if (cmd == "retrieve" && argc == 4) {
        std::uint8_t out[256];
        std::uint32_t n = sizeof out;
        std::uint32_t rc = vyx::OsRetrieveSecret(argv[2], out, &n);
        if (rc) return rc > 250 ? 250 : int(rc);
        return write_hex(argv[3], out, n);
    }
    if (cmd == "save" && argc == 2) {
        std::uint32_t rc = vyx::RndSaveState(nullptr);
        return rc > 250 ? 250 : int(rc);
    }
    return 255;
}
