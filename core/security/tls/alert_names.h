#pragma once
// Names of TLS alerts and alert levels for traces and texts: the alerts of
// the TLS standard up to 100 and the suite's own 150 (hard_disconnect) and
// 160 (version_outdated); "alert(<code>)" and "level(<level>)" for others.
#include <cstdint>
#include <string>

#include "core/runtime/base/export.h"

namespace vesk {

VESK_EXPORT std::string tls_alert_name(std::uint32_t description);
VESK_EXPORT std::string tls_alert_level_name(std::uint32_t level);

} // namespace vesk
