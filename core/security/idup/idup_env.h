#pragma once
// What stands behind an IDUP environment handle, and the small helpers the
// export files share.
#include <cstdint>

#include "core/card/credentials/credentials.h"
#include "core/runtime/base/object_model.h"
#include "core/security/idup/gss_binding.h"
#include "core/security/idup/idup.h"
#include "core/security/message_mechanism.h"

namespace vesk::idup {

struct IdupEnvironment {
    Ref<ISecCredentials> credentials; // null: asked for when needed
    Ref<ISecMessageMechanism> mechanism;
};

// A new empty buffer record (null when memory runs out).
gss_buffer_t new_buffer() noexcept;
// Fills a buffer with a malloc'd copy of n bytes (veskgss frees it with
// gss_release_buffer); false when memory runs out (the buffer then empty).
bool fill_buffer(gss_buffer_t out, const void* p, std::uint64_t n) noexcept;
// Releases the bytes of a set buffer through veskgss and empties it.
void release_buffer_content(gss_buffer_t buffer) noexcept;
// release_buffer_content, then the record itself.
void release_buffer_record(gss_buffer_t buffer) noexcept;
// Releases a bad-target array of `count` entries (one when count is 0, as
// made) with the text of every entry.
void release_bad_targets(idup_bad_target_name_desc* bad, std::uint32_t count) noexcept;

} // namespace vesk::idup
