#pragma once
// Private to the OS layer: the hive files behind the Cfg functions.
#include <memory>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace vyx {

// The hive of the current VESK_ROOT and uid (recomputed when they change),
// shared: every open asks for it.
std::shared_ptr<const vesk::registry::HiveSpec> cfg_hive(bool user);
// Expansion of stored REG_EXPAND_SZ text: set variables are replaced, the
// rest is kept as written.
std::string cfg_expand_environment(std::string_view text);

} // namespace vyx
