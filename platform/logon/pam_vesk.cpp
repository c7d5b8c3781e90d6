// pam_vesk: card logon for PAM. The PIN comes through the conversation
// (echo off) and goes to the logon agent vesklogon of the caller's logon
// session, which is started when the session has none; the agent logs the
// user on with the card whose logon context names PAM_USER, or unlocks the
// session when it is locked.
//
// Module argument: agent=PATH (the vesklogon program; default beside the
// build). When the machine switches local card logon off, every entry
// answers PAM_IGNORE, so that the stack goes on to its other modules (the
// password). The PIN lives in the zeroising buffer and is wiped once the agent
// has it; it is never stored as a PAM item or in the PAM environment.
#define PAM_SM_AUTH
#define PAM_SM_ACCOUNT
#define PAM_SM_SESSION
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "platform/logon/logon_agent.h"

using namespace vesk;

namespace {

constexpr int kAgentStartMs = 60000;

std::once_flag g_init_once;
std::uint32_t g_init = 0;

// The library once per process, as a client.
bool initialise() {
    std::call_once(g_init_once, [] {
        g_init = VeskInitialize(0);
        if (g_init == 0) register_logon_agent_descriptor();
    });
    return g_init == 0;
}

std::string agent_path(int argc, const char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "agent=", 6) == 0) return argv[i] + 6;
    return VESK_LOGON_AGENT;
}

std::uint32_t own_session() {
    std::uint32_t s = 0;
    if (vyx::OsGetSessionId(std::uint32_t(::getpid()), &s) != 0) s = 0;
    return s;
}

Ref<IVeskLogonAgent> connect_agent(std::uint32_t session) {
    Ref<IVeskLogonAgent> agent;
    if (sComConnect(logon_agent_name(session).c_str(), &IVeskLogonAgent::iid, agent.put_void())) agent.reset();
    return agent;
}

// Starts the agent of the session for `uid` and waits until it says it is
// ready; the agent outlives this process.
bool start_agent(const std::string& path, std::uint32_t session, std::uint32_t uid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        // A grandchild of its own session, so that nothing waits for it.
        if (::fork() != 0) ::_exit(0);
        (void)::setsid();
        const int ready = ::dup(fds[1]); // without close-on-exec
        const std::string fd = std::to_string(ready), s = std::to_string(session), u = std::to_string(uid);
        ::setenv("VESK_LOGON_READY_FD", fd.c_str(), 1);
        const int null = ::open("/dev/null", O_RDWR);
        // Nothing of the caller's: a pipe it reads would stay open.
        if (null >= 0)
            for (int n : {0, 1, 2}) (void)::dup2(null, n);
        ::execl(path.c_str(), path.c_str(), s.c_str(), u.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    char line[8] = {};
    pollfd p{fds[0], POLLIN, 0};
    const bool ready = ::poll(&p, 1, kAgentStartMs) > 0 && ::read(fds[0], line, sizeof line - 1) > 0 &&
                       std::strncmp(line, "ready", 5) == 0;
    ::close(fds[0]);
    return ready;
}

// The PIN through the conversation, echo off.
bool ask_pin(pam_handle_t* pamh, SecureBuffer& pin) {
    const pam_conv* conv = nullptr;
    if (pam_get_item(pamh, PAM_CONV, reinterpret_cast<const void**>(&conv)) != PAM_SUCCESS || !conv || !conv->conv)
        return false;
    pam_message message{PAM_PROMPT_ECHO_OFF, "PIN: "};
    const pam_message* messages[] = {&message};
    pam_response* response = nullptr;
    if (conv->conv(1, messages, &response, conv->appdata_ptr) != PAM_SUCCESS || !response) return false;
    bool got = false;
    if (response->resp) {
        const std::size_t n = std::strlen(response->resp);
        pin.assign(response->resp, n + 1);
        secure_wipe(response->resp, n);
        std::free(response->resp);
        got = n > 0;
    }
    std::free(response);
    return got;
}

const char* user_of(pam_handle_t* pamh) {
    const char* user = nullptr;
    if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || !user || !*user) return nullptr;
    return user;
}

// The agent's answer for the user: PAM_SUCCESS or `failure`.
int ask_check(pam_handle_t* pamh, int failure) {
    if (local_card_logon_disabled()) return PAM_IGNORE;
    const char* user = user_of(pamh);
    if (!user || !initialise()) return failure;
    Ref<IVeskLogonAgent> agent = connect_agent(own_session());
    return agent && agent->check_user(user) == 0 ? PAM_SUCCESS : failure;
}

} // namespace

// The entry points PAM looks up (the build hides every other symbol).
#define VESK_PAM_ENTRY extern "C" __attribute__((visibility("default"))) int

VESK_PAM_ENTRY pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
    if (local_card_logon_disabled()) {
        VESK_TRACE(TRC_INFO, "VESK: pam_vesk: local card logon is disabled, no card logon offered\n");
        return PAM_IGNORE;
    }
    const char* user = user_of(pamh);
    if (!user) return PAM_USER_UNKNOWN;
    if (!initialise()) return PAM_AUTHINFO_UNAVAIL;
    const std::uint32_t session = own_session();
    Ref<IVeskLogonAgent> agent = connect_agent(session);
    if (!agent) {
        const passwd* pw = ::getpwnam(user);
        if (!start_agent(agent_path(argc, argv), session, pw ? pw->pw_uid : 0) || !(agent = connect_agent(session))) {
            VESK_TRACE(TRC_ERROR, "VESK: pam_vesk found no logon agent for session %u\n", session);
            return PAM_AUTHINFO_UNAVAIL;
        }
    }
    SecureBuffer pin;
    if (!ask_pin(pamh, pin)) return PAM_AUTH_ERR;
    const std::uint32_t rc = agent->authenticate(user, reinterpret_cast<const char*>(pin.data()));
    pin.clear();
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: pam_vesk: %s not authenticated: %u %s\n", user, rc, VeskGetErrorDesc());
        return PAM_AUTH_ERR;
    }
    return PAM_SUCCESS;
}

VESK_PAM_ENTRY pam_sm_setcred(pam_handle_t* pamh, int, int, const char**) { return ask_check(pamh, PAM_CRED_ERR); }

VESK_PAM_ENTRY pam_sm_acct_mgmt(pam_handle_t* pamh, int, int, const char**) {
    return ask_check(pamh, PAM_USER_UNKNOWN);
}

VESK_PAM_ENTRY pam_sm_open_session(pam_handle_t* pamh, int, int, const char**) {
    return ask_check(pamh, PAM_SESSION_ERR);
}

VESK_PAM_ENTRY pam_sm_close_session(pam_handle_t* pamh, int, int, const char**) {
    if (!initialise()) return PAM_SESSION_ERR;
    Ref<IVeskLogonAgent> agent = connect_agent(own_session());
    // A session opened by card before the switch still ends with its agent.
    if (!agent) return local_card_logon_disabled() ? PAM_IGNORE : PAM_SESSION_ERR;
    return agent->close_session() == 0 ? PAM_SUCCESS : PAM_SESSION_ERR;
}
