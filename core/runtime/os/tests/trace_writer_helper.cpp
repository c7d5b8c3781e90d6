// Writes <count> trace lines "<tag> <n> <padding>" of about <size> bytes each,
// to whatever log file the registry names.
#include <cstdlib>
#include <string>

#include "core/runtime/os/trace.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    std::string tag = argv[1];
    int count = std::atoi(argv[2]);
    std::string pad(std::size_t(std::atoi(argv[3])), 'p');
    vyx::DbgReset();
    for (int i = 0; i < count; ++i) vyx::DbgTrace("TRC_INFO", "%s %06d %s\n", tag.c_str(), i, pad.c_str());
    return 0;
}
