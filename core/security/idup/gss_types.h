#pragma once
// The shapes of the GSS-API library veskgss as its callers see them (64-bit
// layout), and the signatures of the functions IDUP and the remote logon
// connection look up in it. veskgss is loaded at run time; nothing links it.
#include <cstdint>

extern "C" {

struct gss_buffer_desc {
    std::uint64_t length;
    void* value;
};
using gss_buffer_t = gss_buffer_desc*;

struct gss_OID_desc {
    std::uint32_t length;
    void* elements;
};
using gss_OID = gss_OID_desc*;

struct gss_OID_set_desc {
    std::uint64_t count;
    gss_OID elements;
};
using gss_OID_set = gss_OID_set_desc*;

using gss_name_t = void*;

// Name functions, in RFC 2744's argument order.
using gss_display_name_fn = std::uint32_t (*)(std::uint32_t* minor, gss_name_t name, gss_buffer_t out,
                                              gss_OID* name_type);
using gss_export_name_fn = std::uint32_t (*)(std::uint32_t* minor, gss_name_t name, gss_buffer_t out);
using gss_release_name_fn = std::uint32_t (*)(std::uint32_t* minor, gss_name_t* name);
using gss_release_buffer_fn = std::uint32_t (*)(std::uint32_t* minor, gss_buffer_t buffer);
using gss_release_oid_fn = std::uint32_t (*)(std::uint32_t* minor, gss_OID* oid);
using gss_create_empty_oid_set_fn = std::uint32_t (*)(std::uint32_t* minor, gss_OID_set* out);
using gss_add_oid_set_member_fn = std::uint32_t (*)(std::uint32_t* minor, const gss_OID_desc* oid,
                                                    gss_OID_set* set);

} // extern "C"

namespace vesk::gss {

inline constexpr std::uint32_t kComplete = 0;
inline constexpr std::uint32_t kContinueNeeded = 1;
inline constexpr std::uint32_t kBadMech = 0x10000;
inline constexpr std::uint32_t kBadName = 0x20000;
inline constexpr std::uint32_t kNoCred = 0x70000;
inline constexpr std::uint32_t kDefectiveToken = 0x90000;
inline constexpr std::uint32_t kFailure = 0xD0000;
inline constexpr std::uint32_t kBadQop = 0xE0000;

// Name types of target names: encoded arcs of 1.2.754.54.11.1 to .3.
inline constexpr std::uint8_t kNameTypeDn[] = {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x01};
inline constexpr std::uint8_t kNameTypeEmail[] = {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x02};
inline constexpr std::uint8_t kNameTypeCert[] = {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x03};

} // namespace vesk::gss
