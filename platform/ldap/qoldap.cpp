// The suite's LDAP calls over libldap: a handle per connection with its
// time-outs, limits, TLS settings and anonymous referral chasing set before
// the first operation opens the connection.
#include "platform/ldap/qoldap.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace vesk::qoldap {
namespace {

timeval seconds(int s) {
    timeval tv{};
    tv.tv_sec = s;
    return tv;
}

// Binds anonymously to the server of a referral: the caller's name and
// password stay with the server they were given for.
int anonymous_rebind(LDAP* ld, LDAP_CONST char* url, ber_tag_t request, ber_int_t msgid, void* params) {
    berval empty{0, nullptr};
    return ::ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr);
}

// Each host name is bracketed when it is an IPv6 literal.
std::string make_url(const char* host, int port, bool tls) {
    std::string h = host ? host : "";
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    return std::string(tls ? "ldaps://" : "ldap://") + h + ":" + std::to_string(port);
}

// libldap's TLS handshake does not give up on a server that accepts and
// never answers. A handshake runs inside ldap_connect under a watchdog that
// shuts the socket down at the deadline, which ends it with an error.
struct HandshakeWatch {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;        // guarded by lock
    std::atomic<int> fd{-1};  // the connection's socket once it is connected
};
thread_local HandshakeWatch* t_watch = nullptr;

// Every new connection of a handle also takes the handle's bound on one
// message: the handle's own socket buffer carries it from ldap_open on, a
// referral's connection gets a fresh buffer that does not.
int note_socket(LDAP* ld, Sockbuf* sb, LDAPURLDesc* srv, struct sockaddr* addr, struct ldap_conncb* ctx) {
    int fd = -1;
    if (t_watch && ::ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1) t_watch->fd.store(fd);
    Sockbuf* own = nullptr;
    ber_len_t bound = 0;
    if (::ldap_get_option(ld, LDAP_OPT_SOCKBUF, &own) == LDAP_OPT_SUCCESS && own && own != sb &&
        ::ber_sockbuf_ctrl(own, LBER_SB_OPT_GET_MAX_INCOMING, &bound) == 1 && bound)
        (void)::ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &bound);
    return 0;
}
void forget_socket(LDAP* ld, Sockbuf* sb, struct ldap_conncb* ctx) {}

ldap_conncb g_socket_callbacks{note_socket, forget_socket, nullptr};

// Connects (and for TLS shakes hands) now, within the operation time-out.
bool connect_within_deadline(LDAP* ld) {
    HandshakeWatch watch;
    std::thread guard([&watch] {
        std::unique_lock g(watch.lock);
        if (!watch.wake.wait_for(g, std::chrono::seconds(kOperationSeconds), [&] { return watch.done; })) {
            int fd = watch.fd.load();
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    });
    t_watch = &watch;
    int rc = ::ldap_connect(ld);
    t_watch = nullptr;
    {
        std::lock_guard g(watch.lock);
        watch.done = true;
    }
    watch.wake.notify_all();
    guard.join();
    return rc == LDAP_SUCCESS;
}

} // namespace

Handle* ldap_open(const char* host, int port, bool tls, const char* ca_file, std::size_t max_answer) {
    if (!host || !*host || port <= 0 || port > 65535) return nullptr;
    // Only the host's own characters: a URL made from it must name one server.
    for (const char* p = host; *p; ++p)
        if (*p == '/' || *p == ' ' || *p == '?' || *p == '#' || *p == '@' || static_cast<unsigned char>(*p) < 0x21)
            return nullptr;
    std::string url = make_url(host, port, tls);
    LDAP* ld = nullptr;
    if (::ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || !ld) return nullptr;
    int version = LDAP_VERSION3;
    timeval connect = seconds(kConnectSeconds), operation = seconds(kOperationSeconds);
    int size_limit = kSearchSizeLimit, time_limit = kSearchTimeLimit;
    bool ok = ::ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
              ::ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect) == LDAP_OPT_SUCCESS &&
              ::ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation) == LDAP_OPT_SUCCESS &&
              ::ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &size_limit) == LDAP_OPT_SUCCESS &&
              ::ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &time_limit) == LDAP_OPT_SUCCESS &&
              ::ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON) == LDAP_OPT_SUCCESS &&
              ::ldap_set_rebind_proc(ld, anonymous_rebind, nullptr) == LDAP_OPT_SUCCESS &&
              ::ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &g_socket_callbacks) == LDAP_OPT_SUCCESS;
    if (ok) {
        Sockbuf* own = nullptr;
        ber_len_t bound = max_answer ? max_answer : kMaxAnswer;
        ok = ::ldap_get_option(ld, LDAP_OPT_SOCKBUF, &own) == LDAP_OPT_SUCCESS && own &&
             ::ber_sockbuf_ctrl(own, LBER_SB_OPT_SET_MAX_INCOMING, &bound) == 1;
    }
    if (ok && tls) {
        int demand = LDAP_OPT_X_TLS_DEMAND, fresh = 0;
        const char* anchors = ca_file && *ca_file ? ca_file : kSystemCaFile;
        ok = ::ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
             ::ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, anchors) == LDAP_OPT_SUCCESS &&
             ::ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh) == LDAP_OPT_SUCCESS &&
             connect_within_deadline(ld);
    }
    if (!ok) {
        ::ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

int ldap_simple_bind_s(Handle* ld, const char* name, const char* password) {
    // The password is passed by pointer and never copied here.
    berval cred{password ? std::strlen(password) : 0, const_cast<char*>(password)};
    return ::ldap_sasl_bind_s(ld, name, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

int ldap_strong_bind(Handle* ld, const char* credentials_id, void* credentials) {
    int code = LDAP_INAPPROPRIATE_AUTH;
    ::ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code);
    ::ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE,
                      "no bind with card credentials: they cannot authenticate a TLS client yet");
    return code;
}

int ldap_search_s(Handle* ld, const char* base, int scope, const char* filter, char** attributes, int attrs_only,
                  Message** result) {
    timeval limit = seconds(kSearchTimeLimit);
    return ::ldap_search_ext_s(ld, base, scope, filter, attributes, attrs_only, nullptr, nullptr, &limit,
                               kSearchSizeLimit, result);
}

int ldap_search(Handle* ld, const char* base, int scope, const char* filter, char** attributes, int attrs_only) {
    timeval limit = seconds(kSearchTimeLimit);
    int msgid = -1;
    if (::ldap_search_ext(ld, base, scope, filter, attributes, attrs_only, nullptr, nullptr, &limit,
                          kSearchSizeLimit, &msgid) != LDAP_SUCCESS)
        return -1;
    return msgid;
}

int ldap_result(Handle* ld, int msgid, int all, Message** result) {
    timeval wait = seconds(kOperationSeconds);
    errno = 0;
    int type = ::ldap_result(ld, msgid, all, &wait, result);
    if (type == -1 && errno == ERANGE) {
        // liblber refused a message longer than the socket buffer's bound.
        int code = kAnswerTooLarge;
        ::ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code);
        ::ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, "the answer is larger than the client's bound");
    }
    if (type == 0) {
        // Nothing came in time: the request is given up.
        int code = LDAP_TIMEOUT;
        ::ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code);
        ::ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    }
    return type;
}

int ldap_result2error(Handle* ld, Message* result, int free_it) {
    int code = LDAP_OTHER;
    if (::ldap_parse_result(ld, result, &code, nullptr, nullptr, nullptr, nullptr, free_it) != LDAP_SUCCESS)
        return ldap_last_error(ld);
    return code;
}

Message* ldap_first_entry(Handle* ld, Message* result) { return ::ldap_first_entry(ld, result); }
Message* ldap_next_entry(Handle* ld, Message* entry) { return ::ldap_next_entry(ld, entry); }
char* ldap_get_dn(Handle* ld, Message* entry) { return ::ldap_get_dn(ld, entry); }
char* ldap_first_attribute(Handle* ld, Message* entry, AttributeCursor** cursor) {
    return ::ldap_first_attribute(ld, entry, cursor);
}
char* ldap_next_attribute(Handle* ld, Message* entry, AttributeCursor* cursor) {
    return ::ldap_next_attribute(ld, entry, cursor);
}
void ldap_end_attributes(AttributeCursor* cursor) {
    if (cursor) ::ber_free(cursor, 0);
}
void ldap_memfree(void* p) { ::ldap_memfree(p); }
Value** ldap_get_values_len(Handle* ld, Message* entry, const char* attribute) {
    return ::ldap_get_values_len(ld, entry, attribute);
}
void ldap_value_free_len(Value** values) { ::ldap_value_free_len(values); }
int ldap_modify_s(Handle* ld, const char* dn, Modification** mods) {
    return ::ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr);
}
int ldap_add_s(Handle* ld, const char* dn, Modification** mods) {
    return ::ldap_add_ext_s(ld, dn, mods, nullptr, nullptr);
}
int ldap_delete_s(Handle* ld, const char* dn) { return ::ldap_delete_ext_s(ld, dn, nullptr, nullptr); }
int ldap_unbind_s(Handle* ld) { return ld ? ::ldap_unbind_ext_s(ld, nullptr, nullptr) : 0; }
int ldap_msgfree(Message* m) { return m ? ::ldap_msgfree(m) : 0; }
const char* ldap_err2string(int code) { return ::ldap_err2string(code); }

int ldap_last_error(Handle* ld) {
    int code = LDAP_OTHER;
    if (!ld || ::ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS) return LDAP_OTHER;
    return code;
}

std::string ldap_diagnostic(Handle* ld) {
    char* text = nullptr;
    if (!ld || ::ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) != LDAP_OPT_SUCCESS || !text) return {};
    std::string out = text;
    ::ldap_memfree(text);
    return out;
}

int ldap_option_on(Handle* ld, int option) {
    if (option != kOptionRestart) return LDAP_PARAM_ERROR;
    return ::ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON) == LDAP_OPT_SUCCESS ? 0 : LDAP_OTHER;
}

} // namespace vesk::qoldap
