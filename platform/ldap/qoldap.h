#pragma once
// The LDAP client library of the suite: the RFC 1823 calls the directory
// provider relies on, in a namespace of their own (libldap defines the same
// C names), over libldap's current API.
//
// Every handle speaks protocol version 3, gives up connecting after 10 s and
// waiting for any answer after 30 s (ldap_result included), and every search
// carries a size limit of 1000 entries and a time limit of 30 s. "ldaps"
// handles are TLS with the server certificate demanded and verified (against
// the system's trust anchors or the given PEM file) and its name checked.
// Referrals are followed with an anonymous bind: no name, password or
// credentials of the caller reach another server.
#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/http_limits.h"

namespace vesk::qoldap {

using Handle = ::LDAP;
using Message = ::LDAPMessage;
using Value = ::berval;
using Modification = ::LDAPMod;
using AttributeCursor = ::BerElement;

inline constexpr int kScopeBase = 0;
inline constexpr int kScopeOneLevel = 1;
inline constexpr int kScopeSubtree = 2;
inline constexpr int kResultSearchEntry = 0x64;
inline constexpr int kResultSearchDone = 0x65;
inline constexpr int kModAddValues = LDAP_MOD_ADD | LDAP_MOD_BVALUES;       // 0x80
inline constexpr int kModDeleteValues = LDAP_MOD_DELETE | LDAP_MOD_BVALUES; // 0x81
// The option number the provider switches on after connecting: restart
// interrupted system calls.
inline constexpr int kOptionRestart = 4;

// What the client takes of one answer, unless the caller gives another
// bound: as much as an HTTP body. A message announcing more is refused from
// its length octets on, before anything is allocated for it.
inline constexpr std::size_t kMaxAnswer = http::kMaxBody;
// The result code of an operation whose answer passed the bound (a code the
// client sets itself; no server sends it through ldap_result).
inline constexpr int kAnswerTooLarge = LDAP_ADMINLIMIT_EXCEEDED;

inline constexpr int kConnectSeconds = 10;
inline constexpr int kOperationSeconds = 30;
inline constexpr int kSearchSizeLimit = 1000;
inline constexpr int kSearchTimeLimit = 30;

// The system's trust anchors.
inline constexpr char kSystemCaFile[] = "/etc/ssl/certs/ca-certificates.crt";

// A handle for host:port (null when it cannot be made). With tls the
// connection is TLS from the start; ca_file null or "" means the system's
// trust anchors. The connection itself is opened by the first operation.
// No message of more than max_answer octets is read on any of its
// connections (referrals included).
Handle* ldap_open(const char* host, int port, bool tls, const char* ca_file, std::size_t max_answer = kMaxAnswer);
// Simple bind (name and password may be null: anonymous).
int ldap_simple_bind_s(Handle* ld, const char* name, const char* password);
// Bind with card or soft-token credentials: no mechanism exists yet, so it
// answers 48 (inappropriate authentication) with a text saying so.
int ldap_strong_bind(Handle* ld, const char* credentials_id, void* credentials);
int ldap_search_s(Handle* ld, const char* base, int scope, const char* filter, char** attributes, int attrs_only,
                  Message** result);
// A message number, or -1 with the code in ldap_last_error.
int ldap_search(Handle* ld, const char* base, int scope, const char* filter, char** attributes, int attrs_only);
// The message type, 0 after the time-out, -1 on failure (code in
// ldap_last_error; kAnswerTooLarge when a message passed the handle's bound,
// which also closes the connection).
int ldap_result(Handle* ld, int msgid, int all, Message** result);
int ldap_result2error(Handle* ld, Message* result, int free_it);
Message* ldap_first_entry(Handle* ld, Message* result);
Message* ldap_next_entry(Handle* ld, Message* entry);
// Freed with ldap_memfree.
char* ldap_get_dn(Handle* ld, Message* entry);
char* ldap_first_attribute(Handle* ld, Message* entry, AttributeCursor** cursor);
char* ldap_next_attribute(Handle* ld, Message* entry, AttributeCursor* cursor);
void ldap_end_attributes(AttributeCursor* cursor);
void ldap_memfree(void* p);
Value** ldap_get_values_len(Handle* ld, Message* entry, const char* attribute);
void ldap_value_free_len(Value** values);
int ldap_modify_s(Handle* ld, const char* dn, Modification** mods);
int ldap_add_s(Handle* ld, const char* dn, Modification** mods);
int ldap_delete_s(Handle* ld, const char* dn);
int ldap_unbind_s(Handle* ld);
int ldap_msgfree(Message* m);
const char* ldap_err2string(int code);

// The handle's last result code and the server's text with it ("" for none).
int ldap_last_error(Handle* ld);
std::string ldap_diagnostic(Handle* ld);
// Switches an option of the provider's numbering on (kOptionRestart).
int ldap_option_on(Handle* ld, int option);

} // namespace vesk::qoldap
