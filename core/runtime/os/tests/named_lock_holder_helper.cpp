// Takes a named lock, says so on stdout and holds it until killed.
#include <cstdio>
#include <unistd.h>

#include "core/runtime/os/threads.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    vyx::ThNamedLock l = nullptr;
    if (vyx::ThOpenNamedLock(&l, argv[1]) != 0) return 3;
    if (vyx::ThWaitNamedLock(l, 5000) != 0) return 4;
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) pause();
}
