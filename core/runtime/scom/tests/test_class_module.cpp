// A class module for the class-loading tests: "TestCounter" is a counter of 5.
#include <cstring>

#include "core/runtime/scom/tests/scom_test_iface.h"

extern "C" __attribute__((visibility("default"))) std::uint32_t sComCreate(const char* name, void** out) {
    if (!name || std::strcmp(name, "TestCounter") != 0) return vesk::kSComClassNotRegistered;
    *out = static_cast<vesk::testing::ICounter*>(new vesk::testing::Counter(5));
    return 0;
}
