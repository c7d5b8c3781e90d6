// The small plug-in modules of the start-up tests, one build per variant
// (STARTUP_MODULE_KIND: 0 starts, 1 has no VeskInitModule, 2 fails with 5).
// Each start appends its name to VESK_TEST_MODULE_ORDER, so a test sees which
// modules were started and in which order.
#include <cstdint>
#include <cstdlib>
#include <string>

#if STARTUP_MODULE_KIND != 1
extern "C" __attribute__((visibility("default"))) std::int32_t VeskInitModule() {
    const char* before = std::getenv("VESK_TEST_MODULE_ORDER");
    std::string order = before ? before : "";
    if (!order.empty()) order += ",";
    order += STARTUP_MODULE_NAME;
    ::setenv("VESK_TEST_MODULE_ORDER", order.c_str(), 1);
    return STARTUP_MODULE_KIND == 2 ? 5 : 0;
}
#else
extern "C" __attribute__((visibility("default"))) std::int32_t SomethingElse() { return 0; }
#endif
