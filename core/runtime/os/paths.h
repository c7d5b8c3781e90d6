#pragma once
// Where the suite keeps its state. VESK_ROOT=<folder> moves everything into
// one folder (tests and demos always set it); without it the locations
// depend on whether the process runs as root.
//
//   what              root                                other users
//   machine hive      /var/lib/qorvel/registry/machine.db read-only
//   user hive         ${XDG_CONFIG_HOME:-~/.config}/qorvel/registry.db
//   runtime folder    /run/qorvel                         ${XDG_RUNTIME_DIR}/qorvel
//                                                         (unset: ${XDG_CACHE_HOME:-~/.cache}/qorvel/run)
//   trace logs        /var/log/qorvel/debug               ${XDG_STATE_HOME:-~/.local/state}/qorvel/debug
//   application data  ${XDG_DATA_HOME:-~/.local/share}/qorvel
//
// With VESK_ROOT=D: D/machine.db, D/user-<uid>.db, D/run, D/log, D/data/<uid>.
// Every call reads the environment again, so a changed VESK_ROOT is seen at
// once.
#include <filesystem>
#include <optional>

namespace vesk::paths {

std::filesystem::path machine_hive();
std::filesystem::path user_hive();
// Endpoints and lock files; created with mode 0700 on first use.
std::filesystem::path runtime_dir();
std::filesystem::path log_dir();
// The machine folder that every local user shares (the registry's shared
// subtree files and the named-lock files): <machine hive folder>/shared,
// sticky and writable by all; made on first use when the process may.
std::filesystem::path shared_dir();
// The user's own lock files: <runtime folder>/locks-<uid>, mode 0700, so
// that no other user can open (and hold) them; made on first use.
std::filesystem::path user_lock_dir();
std::filesystem::path data_dir();
// The folders of the two hives (the protected-data key files live there).
std::filesystem::path machine_key_dir();
std::filesystem::path user_key_dir();

// The user's home folder: $HOME when absolute, else the account's entry.
std::optional<std::filesystem::path> home();

// True when VESK_ROOT relocates the state.
bool relocated();

// A module the suite may load: the absolute path of a regular file that
// neither it nor any folder above it can be changed by anyone but root
// (root-owned sticky folders such as /tmp keep others from replacing root's
// entries).
bool trusted_module_path(const char* path);

} // namespace vesk::paths
