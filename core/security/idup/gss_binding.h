#pragma once
// The process's binding to veskgss: the library named by the machine hive's
// Software\Qorvel\Vesk\VESKGSS `Module` (an absolute path, or a bare name
// in the suite's InstallDir, default "veskgss": libveskgss.so.1), loaded
// once and kept.
#include <cstdint>

#include "core/security/idup/gss_types.h"

namespace vesk::idup {

// Immutable once published: a caller sees either all seven pointers or none.
struct GssFunctions {
    void* module = nullptr;
    gss_display_name_fn display_name = nullptr;
    gss_export_name_fn export_name = nullptr;
    gss_release_name_fn release_name = nullptr;
    gss_release_buffer_fn release_buffer = nullptr;
    gss_release_oid_fn release_oid = nullptr;
    gss_create_empty_oid_set_fn create_empty_oid_set = nullptr;
    gss_add_oid_set_member_fn add_oid_set_member = nullptr;
};

// Loads veskgss when no earlier call has: 0, or E_NOT_FOUND (recorded with
// the module's name) when it cannot be loaded or lacks a function.
[[nodiscard]] std::uint32_t gss_bind();
// The published functions; null until a gss_bind succeeded.
const GssFunctions* gss_functions() noexcept;

} // namespace vesk::idup
