/*
 * Compares the CPU feature query with the CPUID instruction itself, then checks the two ways of
 * hiding features: a ScopedPortableCpu object and the environment switch. Expectations that a
 * feature is visible first consult the switch, because it hides features even where no override is
 * alive.
 */
#include "algorithms/crypto/cpu.h"

#include <gtest/gtest.h>

#include <cpuid.h>
#include <thread>

namespace vesk::crypto {
namespace {

bool all_absent(const CpuFeatures& f) {
    return !f.aesni && !f.pclmul && !f.sha_ni && !f.ssse3 && !f.sse41 && !f.avx2 && !f.adx &&
           !f.bmi2 && !f.avx512ifma && !f.avx512vl && !f.avx512bw &&
           !f.avx512vbmi && !f.avx512bitalg;
}

TEST(CpuFeatures, HardwareQueryMatchesCpuidLeafOne) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));
    const CpuFeatures& f = cpu_features_hardware();
    EXPECT_EQ(f.aesni, bool((c >> 25) & 1));
    EXPECT_EQ(f.pclmul, bool((c >> 1) & 1));
    EXPECT_EQ(f.ssse3, bool((c >> 9) & 1));
}

TEST(CpuFeatures, ScopedOverrideHidesEveryFeatureAndNests) {
    {
        ScopedPortableCpu outer;
        EXPECT_TRUE(all_absent(cpu_features()));
        {
            ScopedPortableCpu inner;
            EXPECT_FALSE(cpu_has_aesni());
        }
        // Destroying inner must not lift the override that outer still holds, so a destructor that
        // simply cleared a flag would fail here.
        EXPECT_TRUE(all_absent(cpu_features()));
        EXPECT_FALSE(cpu_has_pclmul());
    }
    if (!cpu_extensions_disabled_by_env()) {
        EXPECT_EQ(cpu_has_aesni(), cpu_features_hardware().aesni);
    }
}

TEST(CpuFeatures, ScopedOverrideStaysOnItsThread) {
    ScopedPortableCpu portable;
    bool other_sees = false;
    std::thread t([&] { other_sees = cpu_has_ssse3(); });
    t.join();
    // The override is alive here while t runs, so t must see the real feature.
    bool expected = !cpu_extensions_disabled_by_env() && cpu_features_hardware().ssse3;
    EXPECT_EQ(other_sees, expected);
}

TEST(CpuFeatures, EnvironmentSwitchHidesEveryFeature) {
    if (!cpu_extensions_disabled_by_env()) GTEST_SKIP() << "run with VESK_NO_CPU_EXT=1";
    EXPECT_TRUE(all_absent(cpu_features()));
}

} // namespace
} // namespace vesk::crypto
