#pragma once
// Private to the OS layer.
#include <filesystem>

namespace vesk::paths {
// runtime_dir() without creating it (for code that runs at load time).
std::filesystem::path runtime_path();
} // namespace vesk::paths
