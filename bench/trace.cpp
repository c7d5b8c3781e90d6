// The cost of a trace call whose level is switched off: one load of the mask
// and one test. No fair anchor exists for that.
#include <cstdio>
#include <cstdlib>

#include "bench/bench_util.h"
#include "core/runtime/os/trace.h"

int main() {
    setenv("VESK_ROOT", "/nonexistent-vesk-bench-root", 1);
    vyx::DbgReset(); // no hive: every level is off
    volatile int arg = 1;
    // 1000 calls per measured call, so that the harness's own call is noise.
    double t = vesk::bench::seconds_per_call([&] {
        for (int i = 0; i < 1000; ++i) VESK_TRACE(TRC_INFO, "VESK: %d\n", arg);
    }, 50000);
    vesk::bench::report("trace call, level disabled", t / 1000 * 1e9, "ns");
    return 0;
}
