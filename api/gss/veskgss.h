#pragma once
// The GSS-API of libveskgss.so.1: the C bindings' layouts on 64-bit Linux
// and the functions the library exports (all under the version VESKGSS_1.0).
// Memory handed out is released with gss_release_buffer, gss_release_name,
// gss_release_oid and gss_release_oid_set.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t OM_uint32;

typedef struct gss_buffer_desc_struct {
    size_t length;
    void* value;
} gss_buffer_desc, *gss_buffer_t;

typedef struct gss_OID_desc_struct {
    OM_uint32 length;
    void* elements; // content octets of the identifier, no tag or length
} gss_OID_desc, *gss_OID;

typedef const gss_OID_desc* gss_const_OID;

typedef struct gss_OID_set_desc_struct {
    size_t count;
    gss_OID elements;
} gss_OID_set_desc, *gss_OID_set;

typedef struct gss_name_struct* gss_name_t;
typedef struct gss_ctx_id_struct* gss_ctx_id_t;
typedef struct gss_cred_id_struct* gss_cred_id_t;
typedef struct gss_channel_bindings_struct* gss_channel_bindings_t;
typedef OM_uint32 gss_qop_t;
typedef int gss_cred_usage_t;

#define GSS_C_NO_NAME ((gss_name_t)0)
#define GSS_C_NO_CONTEXT ((gss_ctx_id_t)0)
#define GSS_C_NO_CREDENTIAL ((gss_cred_id_t)0)
#define GSS_C_NO_BUFFER ((gss_buffer_t)0)
#define GSS_C_NO_OID ((gss_OID)0)
#define GSS_C_NO_OID_SET ((gss_OID_set)0)
#define GSS_C_NO_CHANNEL_BINDINGS ((gss_channel_bindings_t)0)
#define GSS_C_DELEG_FLAG 1u

#define GSS_S_COMPLETE 0u
#define GSS_S_CONTINUE_NEEDED 1u
#define GSS_S_BAD_MECH (1u << 16)
#define GSS_S_BAD_NAME (2u << 16)
#define GSS_S_BAD_NAMETYPE (3u << 16)
#define GSS_S_NO_CRED (7u << 16)
#define GSS_S_NO_CONTEXT (8u << 16)
#define GSS_S_DEFECTIVE_TOKEN (9u << 16)
#define GSS_S_FAILURE (13u << 16)

// Credential handles given to the context functions: null for the user's
// default credentials (chosen through the logon helper), a pointer to the
// text "NONE" (any case) for none, "#<name>" for the named credentials of
// the machine hive, or a handle this library handed out
// (delegated_cred_handle of gss_accept_sec_context).

// Name types (content octets 2A 85 72 36 0B nn): 1.2.754.54.11.1 a
// distinguished name, .2 an e-mail address, .3 a DER certificate, .4 an
// authenticated peer (handed out by gss_accept_sec_context, not importable).

OM_uint32 gss_acquire_cred(OM_uint32*, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t, gss_cred_id_t*,
                           gss_OID_set*, OM_uint32*);
OM_uint32 gss_release_cred(OM_uint32*, gss_cred_id_t*);
OM_uint32 gss_init_sec_context(OM_uint32* minor_status, gss_cred_id_t initiator_cred_handle,
                               gss_ctx_id_t* context_handle, gss_name_t target_name, gss_OID mech_type,
                               OM_uint32 req_flags, OM_uint32 time_req, gss_channel_bindings_t input_chan_bindings,
                               gss_buffer_t input_token, gss_OID* actual_mech_type, gss_buffer_t output_token,
                               OM_uint32* ret_flags, OM_uint32* time_rec);
OM_uint32 gss_accept_sec_context(OM_uint32* minor_status, gss_ctx_id_t* context_handle,
                                 gss_cred_id_t acceptor_cred_handle, gss_buffer_t input_token_buffer,
                                 gss_channel_bindings_t input_chan_bindings, gss_name_t* src_name, gss_OID* mech_type,
                                 gss_buffer_t output_token, OM_uint32* ret_flags, OM_uint32* time_rec,
                                 gss_cred_id_t* delegated_cred_handle);
OM_uint32 gss_process_context_token(OM_uint32*, gss_ctx_id_t, gss_buffer_t);
OM_uint32 gss_delete_sec_context(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
OM_uint32 gss_context_time(OM_uint32*, gss_ctx_id_t, OM_uint32*);
OM_uint32 gss_get_mic(OM_uint32*, gss_ctx_id_t, gss_qop_t, gss_buffer_t, gss_buffer_t);
// The token (third argument) carries the message, which comes back in the
// fourth.
OM_uint32 gss_verify_mic(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, gss_qop_t*);
OM_uint32 gss_wrap(OM_uint32*, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int*, gss_buffer_t);
OM_uint32 gss_unwrap(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int*, gss_qop_t*);
OM_uint32 gss_display_status(OM_uint32*, OM_uint32, int, gss_OID, OM_uint32*, gss_buffer_t);
OM_uint32 gss_indicate_mechs(OM_uint32*, gss_OID_set*);
OM_uint32 gss_compare_name(OM_uint32*, gss_name_t, gss_name_t, int*);
OM_uint32 gss_display_name(OM_uint32*, gss_name_t, gss_buffer_t, gss_OID*);
OM_uint32 gss_import_name(OM_uint32*, gss_buffer_t, gss_OID, gss_name_t*);
OM_uint32 gss_export_name(OM_uint32*, const gss_name_t, gss_buffer_t);
OM_uint32 gss_release_name(OM_uint32*, gss_name_t*);
OM_uint32 gss_release_buffer(OM_uint32*, gss_buffer_t);
OM_uint32 gss_release_oid_set(OM_uint32*, gss_OID_set*);
OM_uint32 gss_release_oid(OM_uint32*, gss_OID*);
OM_uint32 gss_inquire_cred(OM_uint32*, gss_cred_id_t, gss_name_t*, OM_uint32*, gss_cred_usage_t*, gss_OID_set*);
OM_uint32 gss_inquire_context(OM_uint32*, gss_ctx_id_t, gss_name_t*, gss_name_t*, OM_uint32*, gss_OID*,
                              OM_uint32*, int*, int*);
OM_uint32 gss_wrap_size_limit(OM_uint32*, gss_ctx_id_t, int, gss_qop_t, OM_uint32, OM_uint32*);
OM_uint32 gss_add_cred(OM_uint32*, gss_cred_id_t, gss_name_t, gss_OID, gss_cred_usage_t, OM_uint32, OM_uint32,
                       gss_cred_id_t*, gss_OID_set*, OM_uint32*, OM_uint32*);
OM_uint32 gss_inquire_cred_by_mech(OM_uint32*, gss_cred_id_t, gss_OID, gss_name_t*, OM_uint32*, OM_uint32*,
                                   gss_cred_usage_t*);
// The token carries the context's session key: it ends the context, and it
// is meant only for gss_import_sec_context of this library (which does not
// take tokens yet); keep it as secret as the key.
OM_uint32 gss_export_sec_context(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
OM_uint32 gss_import_sec_context(OM_uint32*, gss_buffer_t, gss_ctx_id_t*);
OM_uint32 gss_create_empty_oid_set(OM_uint32*, gss_OID_set*);
OM_uint32 gss_add_oid_set_member(OM_uint32*, gss_OID, gss_OID_set*);
OM_uint32 gss_test_oid_set_member(OM_uint32*, gss_OID, gss_OID_set, int*);
OM_uint32 gss_inquire_names_for_mech(OM_uint32*, gss_OID, gss_OID_set*);
OM_uint32 gss_inquire_mechs_for_name(OM_uint32*, gss_name_t, gss_OID_set*);
OM_uint32 gss_canonicalize_name(OM_uint32*, gss_name_t, gss_OID, gss_name_t*);
OM_uint32 gss_duplicate_name(OM_uint32*, gss_name_t, gss_name_t*);
OM_uint32 gss_oid_to_str(OM_uint32*, gss_OID, gss_buffer_t);
OM_uint32 gss_str_to_oid(OM_uint32*, gss_buffer_t, gss_OID*);

// The version-1 names.
OM_uint32 gss_sign(OM_uint32*, gss_ctx_id_t, int, gss_buffer_t, gss_buffer_t);
OM_uint32 gss_verify(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int*);
OM_uint32 gss_seal(OM_uint32*, gss_ctx_id_t, int, int, gss_buffer_t, int*, gss_buffer_t);
OM_uint32 gss_unseal(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int*, int*);

#ifdef __cplusplus
}
#endif
