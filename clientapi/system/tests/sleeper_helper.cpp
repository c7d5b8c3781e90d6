// A program for the process tests to find and stop, run under a name of the
// test's own:
//   <copy of sleeper_helper> end|ignore <ready file>
// waits for ever; "ignore" ignores SIGTERM. The ready file appears once the
// signal's handling is set.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    if (std::strcmp(argv[1], "ignore") == 0) std::signal(SIGTERM, SIG_IGN);
    if (FILE* f = std::fopen(argv[2], "w")) {
        std::fputs("ready\n", f);
        std::fclose(f);
    }
    for (;;) ::pause();
}
