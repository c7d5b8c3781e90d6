#pragma once
// The library's random pool and its protected secrets.
//
// The pool is a 20-byte state S mixed with SHA-1: a value x goes in as
// S = SHA1(x || S); output comes in 20-byte blocks, block = SHA1(S), after
// each of which S = SHA1(S || block). The kernel's generator (getrandom(2))
// seeds it when the process first draws and again in a forked child, and
// fresh kernel bytes are mixed in before every draw, so the pool never
// depends on the saved state alone. Each thread draws from a pool of the
// same construction of its own, which starts as a block of the process
// pool's output and starts again whenever the process pool takes a seed, a
// poll or a fork, so seeds reach every thread's next draw. The state is saved across restarts as
// the protected secret "QYX Random State" (RndSaveState, at unload).
//
// Secrets are kept as REG_BINARY values under Software\Qorvel\Secret of the
// machine hive, sealed with machine-scope protected data, so only root can
// store or read them.
#include <cstddef>
#include <cstdint>

#include "core/runtime/base/export.h"

namespace vyx {

// The pool's construction without any entropy source of its own (the
// process-wide pool below wraps one of these).
class RandomPool {
public:
    static constexpr std::size_t kStateSize = 20;

    void set_state(const std::uint8_t state[kStateSize]) noexcept;
    void get_state(std::uint8_t out[kStateSize]) const noexcept;
    // S = SHA1(data || S).
    void mix(const void* data, std::size_t n) noexcept;
    // Fills out[0..n) block by block as described above.
    void generate(std::uint8_t* out, std::size_t n) noexcept;
    void wipe() noexcept;

private:
    std::uint8_t s_[kStateSize] = {};
};

// The name under which the pool state is saved.
inline constexpr char kRndStateName[] = "QYX Random State";

// The process pool of libvesk, shared by every module that links it.
// Mixes data into the process pool; always 0.
[[nodiscard]] VESK_EXPORT std::uint32_t RndAddSeed(const void* data, std::size_t length);
// Seeds the pool from the kernel once per process (and again after fork).
VESK_EXPORT void RndSlowPoll();
// RndSlowPoll, then mixes fresh kernel bytes.
VESK_EXPORT void RndFastPoll();
// RndFastPoll, then fills the buffer; always 0.
[[nodiscard]] VESK_EXPORT std::uint32_t RndGetBytes(void* out, std::size_t length);
// Folds the pool into the saved state and stores it (at unload); the result
// of OsStoreSecret (a failed store changes nothing else).
[[nodiscard]] VESK_EXPORT std::uint32_t RndSaveState(void* ignored);
// Whether this process took the saved state into its pool (by a draw, a
// seed, a poll or a save; a forked child keeps its parent's answer).
[[nodiscard]] bool RndPoolLoaded();

// Seals and stores a secret under `name`. 0; 1 when Software\Qorvel is
// missing from the machine hive; else the protection or registry error.
[[nodiscard]] std::uint32_t OsStoreSecret(const char* name, const void* data, std::uint32_t length);
// Reads a secret into out (capacity *length). 0 with *length set; 2 when
// there is none; 234 when it is longer than the capacity (*length then says
// how long); else the registry or protection error.
[[nodiscard]] std::uint32_t OsRetrieveSecret(const char* name, void* out, std::uint32_t* length);

inline constexpr std::uint32_t kOsNotFound = 2;
inline constexpr std::uint32_t kOsMoreData = 234;

} // namespace vyx
