/*
 * Declares the C interface through which a caller sets up an environment, protects or opens one
 * buffer, and builds the records these calls exchange. The handle made by idup_establish_env is
 * the first argument of protect and unprotect, and goes to idup_abolish_env at the end. Most
 * records are trees of separately allocated parts: an alloc call builds the tree, and the matching
 * release call takes the address of the caller's pointer and frees it. The size and offset checks
 * pin the layout, since callers reach into the fields directly. Calls that return a status can
 * give a finer reason through minor.
 */
#pragma once
// The IDUP-GSS-API exports: one buffer protected (signed, enveloped or both)
// as a PKCS#7 message with the suite's card credentials, and opened again.
// Names, buffers and OID sets are veskgss's (gss_types.h); the structures
// below are the ones the helper exports make, in their 64-bit layout.
#include <cstddef>
#include <cstdint>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/security/idup/gss_types.h"

extern "C" {

// A growable array of names. A new set has count 0 and a null members array, and
// idup_add_name_set_member enlarges the array by one slot per call. The set owns its names:
// releasing it releases each member, so a name that was added must not be released separately.
struct idup_name_set_desc {
    std::uint32_t count;
    gss_name_t* members;
};
using idup_name_set = idup_name_set_desc*;

// Four bytes of padding follow service_type, so the next pointer starts at offset 8 and
// content_type at 16. Only content_type is allocated and freed with the record.
struct idup_protect_options_desc {
    std::uint32_t service_type;
    void* unset;
    gss_buffer_t content_type;
};
// In a new record only signer points to something: an empty buffer record, ready to be filled in
// place. signer_value is an unsigned 32-bit count, so it can hold times up to early 2106.
struct idup_pidu_information_desc {
    idup_protect_options_desc* options; // null when made
    gss_buffer_t signer;                // the first signer's text on unprotect
    std::uint32_t signer_value;         // its signing time (seconds since 1970)
};
// All three parts are heap allocations of their own. That includes value, a zeroed 32-bit cell
// that is freed with the record, so it must not be pointed at a caller's variable.
struct idup_idu_information_desc {
    gss_buffer_t first;
    gss_buffer_t second;
    std::uint32_t* value;
};
struct idup_prot_information_desc {
    gss_buffer_t buffer;
    idup_idu_information_desc* idu;
    void* unset;
};
// The unset pointers are null when made and are not freed on release. They still matter to the
// layout, as the first one holds oid at offset 8.
struct idup_quality_desc {
    void* unset1;
    gss_OID oid;
    void* unset2;
};
struct idup_idu_sensitivity_desc {
    std::uint8_t raw[4];
};
struct idup_special_conditions_desc {
    std::uint8_t raw[12];
};
// Used in two ways: as a single record, whose text is an empty buffer record when made, and as an
// element of the array in idup_target_info_desc, where the first entry is made with a null text.
// Check text before reading through it.
struct idup_bad_target_name_desc {
    gss_buffer_t text;
    std::uint32_t status; // 0 unusable name, 4 refused recipient
};
// A new record has bad_count 0 although bad points to one allocated entry, so count reported
// targets by bad_count and not by testing bad for null. Code that replaces bad must supply one
// malloc'd block of bad_count entries, since release walks that many texts and then frees the
// block once.
struct idup_target_info_desc {
    idup_name_set names;
    idup_bad_target_name_desc* bad; // one empty entry when made
    std::uint32_t bad_count;
};
// The quality record carries an oid of its own, allocated apart from the one here.
struct idup_service_info_desc { // creation and verification info alike
    gss_OID oid;
    idup_quality_desc* quality;
};
// Releasing this record also releases the whole target tree below it: the names, the bad-target
// array and its texts.
struct idup_general_service_data_desc {
    idup_target_info_desc* target;
    gss_buffer_t buffer;
    void* unset;
};
struct idup_policy_entry_desc {
    gss_OID oid;
    std::int64_t created; // seconds since 1970
};
// Each entry is its own allocation. An entry, or the oid inside it, is null when memory ran out
// while the record was made, so test both before use.
struct idup_environment_policies_desc {
    idup_policy_entry_desc* entries[3];
};
// The first four fields have the same offsets as in the unprotect record, but then the layouts
// part: offset 32 is creation1 here and unset2 there, offset 40 is names here and verification1
// there. The two must not be cast into one another.
struct idup_prot_service_desc {
    void* unset;
    gss_OID oid;
    idup_quality_desc* quality;
    idup_general_service_data_desc* general;
    idup_service_info_desc* creation1;
    idup_name_set names;
    idup_service_info_desc* creation2;
    gss_buffer_t buffer;
};
struct idup_unprot_service_desc {
    void* unset1;
    gss_OID oid;
    idup_quality_desc* quality;
    idup_general_service_data_desc* general;
    void* unset2;
    idup_service_info_desc* verification1;
    idup_name_set names;
    idup_service_info_desc* verification2;
};
// A thin wrapper that owns its service: releasing it frees the whole unprotect tree.
struct idup_services_to_receive_desc {
    void* unset;
    idup_unprot_service_desc* service;
};

using idup_env_t = void*;
using idup_cred_t = void*;

} // extern "C"

// These checks stop the build when a size or a checked offset changes, or when pointers are not
// eight bytes wide. The name set, for example, is 4 bytes of count, 4 of padding and 8 of pointer,
// which makes 16.
static_assert(sizeof(gss_buffer_desc) == 16 && sizeof(gss_OID_desc) == 16 && sizeof(idup_name_set_desc) == 16);
static_assert(sizeof(idup_protect_options_desc) == 24 && offsetof(idup_protect_options_desc, content_type) == 16);
// signer_value ends at byte 20, and the record is rounded up to 24 to keep its pointers aligned.
static_assert(sizeof(idup_pidu_information_desc) == 24 && offsetof(idup_pidu_information_desc, signer_value) == 16);
static_assert(sizeof(idup_idu_information_desc) == 24 && sizeof(idup_prot_information_desc) == 24);
static_assert(sizeof(idup_quality_desc) == 24 && offsetof(idup_quality_desc, oid) == 8);
static_assert(sizeof(idup_idu_sensitivity_desc) == 4 && sizeof(idup_special_conditions_desc) == 12);
// The text pointer takes 8 bytes, status 4 and padding 4, so entry i of a bad-target array starts
// at byte 16 * i, the third one at 32.
static_assert(sizeof(idup_bad_target_name_desc) == 16 && offsetof(idup_bad_target_name_desc, status) == 8);
static_assert(sizeof(idup_target_info_desc) == 24 && offsetof(idup_target_info_desc, bad_count) == 16);
static_assert(sizeof(idup_service_info_desc) == 16 && sizeof(idup_general_service_data_desc) == 24);
static_assert(sizeof(idup_environment_policies_desc) == 24 && sizeof(idup_policy_entry_desc) == 16);
static_assert(sizeof(idup_prot_service_desc) == 64 && offsetof(idup_prot_service_desc, buffer) == 56);
static_assert(sizeof(idup_unprot_service_desc) == 64 && offsetof(idup_unprot_service_desc, verification2) == 56);
static_assert(sizeof(idup_services_to_receive_desc) == 16);


extern "C" {

// Environment, credentials, protect and unprotect.
VESK_EXPORT std::uint32_t idup_establish_env(IBase* credentials, const gss_OID_desc* mechanism, void* policies,
                                             void*, std::uint32_t* minor, idup_env_t* env, gss_OID* actual,
                                             idup_environment_policies_desc** policies_out, gss_OID_set* oid_set);
VESK_EXPORT std::uint32_t idup_abolish_env(idup_env_t env);
VESK_EXPORT std::uint32_t idup_acquire_cred_with_auth(void*, const gss_buffer_desc* authenticator, void*, void*,
                                                      const gss_buffer_desc* buffer_a, std::uint32_t* minor,
                                                      IBase** credentials, gss_OID_set* oid_set,
                                                      gss_buffer_t buffer_b);
VESK_EXPORT std::uint32_t idup_se_singlebuffer_protect(idup_env_t env, const idup_protect_options_desc* options,
                                                       idup_target_info_desc* targets, const gss_buffer_desc* input,
                                                       std::int32_t binary, std::uint32_t* minor, gss_buffer_t out1,
                                                       gss_buffer_t out2);
VESK_EXPORT std::uint32_t idup_se_singlebuffer_unprotect(idup_env_t env, const gss_buffer_desc* protected_buffer,
                                                         const gss_buffer_desc* detached, std::uint32_t* minor,
                                                         gss_buffer_t out, idup_pidu_information_desc* pidu);
VESK_EXPORT std::uint32_t idup_inquire_env(void*, std::uint32_t* minor);

// Name sets, names and buffers.
VESK_EXPORT idup_name_set idup_create_empty_name_set(std::uint32_t* minor);
// Here minor and index must both be non-null, while the other helper calls accept a null minor. On
// success index receives the zero-based position of the new member.
VESK_EXPORT std::uint32_t idup_add_name_set_member(idup_name_set set, gss_name_t name, std::uint32_t* minor,
                                                   std::uint32_t* index);
VESK_EXPORT std::uint32_t idup_release_name_set(std::uint32_t* minor, idup_name_set* set);
VESK_EXPORT std::uint32_t idup_release_name(std::uint32_t* minor, gss_name_t* name);
// Frees the record as well as its bytes, so it suits only records that came from the heap. For a
// gss_buffer_desc on the stack or inside another object use idup_release_buffer_content, which
// empties the record and leaves it in place.
VESK_EXPORT std::uint32_t idup_release_buffer(std::uint32_t* minor, gss_buffer_t* buffer);
VESK_EXPORT std::uint32_t idup_release_buffer_content(std::uint32_t* minor, gss_buffer_t buffer);

// Structure helpers: alloc makes every part empty; release frees the parts
// and the record and clears the caller's pointer.
VESK_EXPORT idup_protect_options_desc* idup_se_alloc_protect_options();
VESK_EXPORT std::uint32_t idup_se_release_protect_options(std::uint32_t*, idup_protect_options_desc**);
VESK_EXPORT idup_pidu_information_desc* idup_se_alloc_pidu_information();
VESK_EXPORT std::uint32_t idup_se_release_pidu_information(std::uint32_t*, idup_pidu_information_desc**);
VESK_EXPORT idup_idu_information_desc* idup_alloc_idu_information();
VESK_EXPORT std::uint32_t idup_release_idu_information(std::uint32_t*, idup_idu_information_desc**);
VESK_EXPORT idup_prot_information_desc* idup_alloc_prot_information();
VESK_EXPORT std::uint32_t idup_release_prot_information(std::uint32_t*, idup_prot_information_desc**);
VESK_EXPORT idup_quality_desc* idup_alloc_quality();
VESK_EXPORT std::uint32_t idup_release_quality(std::uint32_t*, idup_quality_desc**);
VESK_EXPORT idup_idu_sensitivity_desc* idup_alloc_idu_sensitivity();
VESK_EXPORT std::uint32_t idup_release_idu_sensitivity(std::uint32_t*, idup_idu_sensitivity_desc**);
VESK_EXPORT idup_special_conditions_desc* idup_alloc_special_conditions();
VESK_EXPORT std::uint32_t idup_release_special_conditions(std::uint32_t*, idup_special_conditions_desc**);
VESK_EXPORT idup_bad_target_name_desc* idup_alloc_bad_target_name();
VESK_EXPORT std::uint32_t idup_release_bad_target_name(std::uint32_t*, idup_bad_target_name_desc**);
VESK_EXPORT idup_service_info_desc* idup_alloc_service_creation_info();
VESK_EXPORT std::uint32_t idup_release_service_creation_info(std::uint32_t*, idup_service_info_desc**);
VESK_EXPORT idup_service_info_desc* idup_alloc_service_verification_info();
VESK_EXPORT std::uint32_t idup_release_service_verification_info(std::uint32_t*, idup_service_info_desc**);
// minor is set to 0 even when null is returned, so the returned pointer is the only sign that
// memory ran out. The two service allocators below behave the same way.
VESK_EXPORT idup_target_info_desc* idup_alloc_target_info(std::uint32_t* minor);
VESK_EXPORT std::uint32_t idup_release_target_info(std::uint32_t*, idup_target_info_desc** holder);
VESK_EXPORT idup_general_service_data_desc* idup_alloc_general_service_data(std::uint32_t*);
VESK_EXPORT std::uint32_t idup_release_general_service_data(std::uint32_t*, idup_general_service_data_desc**);
VESK_EXPORT idup_environment_policies_desc* idup_alloc_environment_policies(std::uint32_t*);
VESK_EXPORT std::uint32_t idup_release_environment_policies(std::uint32_t*, idup_environment_policies_desc**);
VESK_EXPORT idup_prot_service_desc* idup_alloc_prot_service(std::uint32_t* minor);
VESK_EXPORT std::uint32_t idup_release_prot_service(std::uint32_t*, idup_prot_service_desc**);
VESK_EXPORT idup_unprot_service_desc* idup_alloc_unprot_service(std::uint32_t* minor);
VESK_EXPORT std::uint32_t idup_release_unprot_service(std::uint32_t*, idup_unprot_service_desc**);
// The record is not hollow: it comes with a fully made unprotect service inside, or the call
// returns null.
VESK_EXPORT idup_services_to_receive_desc* idup_create_empty_services_to_receive(std::uint32_t*);
VESK_EXPORT std::uint32_t idup_release_services_to_receive(std::uint32_t*, idup_services_to_receive_desc**);

} // extern "C"

namespace vesk::idup {

// Minor status values of the IDUP functions.
inline constexpr std::uint32_t kMinorNoCredentials = 6652;
// The numbers have gaps (6660, 6665, 6666, 6670 and 6675 have no name here), so take a value from
// its constant and do not count on from a neighbour.
inline constexpr std::uint32_t kMinorCardFull = 6653;
inline constexpr std::uint32_t kMinorCardBlocked = 6654;
inline constexpr std::uint32_t kMinorWrongPin = 6655;
inline constexpr std::uint32_t kMinorPinFailed = 6656;
inline constexpr std::uint32_t kMinorSignCanceled = 6657;
inline constexpr std::uint32_t kMinorUnprotectOther = 6658;
inline constexpr std::uint32_t kMinorNoChain = 6659;
inline constexpr std::uint32_t kMinorCertDecode = 6661;
inline constexpr std::uint32_t kMinorNotTrusted = 6662;
inline constexpr std::uint32_t kMinorRevoked = 6663;
inline constexpr std::uint32_t kMinorBadCertSignature = 6664;
inline constexpr std::uint32_t kMinorVerification = 6667;
inline constexpr std::uint32_t kMinorSignOther = 6668;
inline constexpr std::uint32_t kMinorNoSignCert = 6669;
inline constexpr std::uint32_t kMinorSignCertExpired = 6671;
inline constexpr std::uint32_t kMinorDataError = 6672;
inline constexpr std::uint32_t kMinorMechanismError = 6673;
inline constexpr std::uint32_t kMinorEnvelopeOther = 6674;
inline constexpr std::uint32_t kMinorCertExpired = 6676;
inline constexpr std::uint32_t kMinorNoRecipients = 6677;
inline constexpr std::uint32_t kMinorRecipientVerify = 6678;
inline constexpr std::uint32_t kMinorRevocationUnknown = 6679;
// This value is 1114112 in decimal, far outside the run from 6652 to 6679, so a range test on that
// run does not catch it.
inline constexpr std::uint32_t kMinorNoUsableTarget = 0x110000;

// The minor status of a failed unprotect for the mechanism's code.
[[nodiscard]] std::uint32_t unprotect_minor(std::uint32_t code) noexcept;

} // namespace vesk::idup
