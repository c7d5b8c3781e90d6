#pragma once
// The plug-in's one export, called once by the core library after loading it.
#include <cstddef>
#include <cstdint>

namespace vesk {
// Records in the plug-in's registration table.
inline constexpr std::size_t kAlgRegistrationCount = 43;
} // namespace vesk

// Enters every record into the core library's algorithm registry; 0, or the
// first failing VeskAlgRegister code (the later records are then left out).
extern "C" __attribute__((visibility("default"))) std::uint32_t VeskInitModule();
