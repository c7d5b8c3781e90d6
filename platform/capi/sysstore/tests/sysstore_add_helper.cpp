// Adds the DER certificates named on the command line to the user's "MY"
// store one after the other, each with a friendly name naming this process;
// exit 0 when every add succeeded.
#include <cstdio>
#include <string>

#include "platform/capi/sysstore/system_store.h"
#include "testing/command.h"

int main(int argc, char** argv) {
    vesk::sysstore::SystemStore my;
    if (my.open("MY") != 0) return 2;
    for (int i = 1; i < argc; ++i) {
        const auto der = vesk::testing::read_file(argv[i]);
        vesk::sysstore::Properties p;
        p.friendly_name = u"added";
        if (my.add(der, p) != 0) {
            std::fprintf(stderr, "add %s failed\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
