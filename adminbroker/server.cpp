/*
 * Connects the sCom interface to the broker's functions. A method converts the UTF-16 texts it
 * uses to UTF-8 and hands a lambda to authorised, which identifies the caller, asks polkit, runs
 * the lambda on a yes and logs the result. Texts that cannot be converted are refused before that,
 * so they cause no prompt. The lambdas may capture by reference because authorised runs them
 * before it returns.
 */
#include "adminbroker/server.h"

#include <optional>
#include <span>
#include <string>
#include <syslog.h>

#include "adminbroker/authority.h"
#include "adminbroker/broker.h"
#include "adminbroker/user_info.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"

namespace vesk::adminbroker {

namespace {

// UTF-8 of a UTF-16 argument; nullopt for a text that is not UTF-16.
std::optional<std::string> text_of(const char16_t* wide) {
    // A null text becomes an empty string, which keeps it apart from the nullopt of a failed
    // conversion.
    if (!wide) return std::string();
    return vyx::WideToUtf8(std::u16string_view(wide));
}

std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::uint32_t size) {
    // A null pointer gives an empty span whatever size says, so the length is never used without
    // data.
    return data ? std::span<const std::uint8_t>(data, size) : std::span<const std::uint8_t>();
}

// Who calls, as the kernel told the connection.
Caller caller() {
    Caller c;
    // The lengths must match the fields: 4 bytes for pid and uid, 8 for start_time. One failed
    // query discards the whole identity, and CheckCallerAuthorization refuses the default Caller
    // returned instead.
    if (sComQuery(1, &c.pid, 4) || sComQuery(2, &c.uid, 4) || sComQuery(3, &c.start_time, 8)) return Caller{};
    return c;
}

void log_call(const Caller& c, const char* method, const std::string& key, std::uint32_t result) {
    ::syslog(LOG_AUTHPRIV | LOG_NOTICE, "qoadmbrk: uid %u pid %u %s \"%s\" result %u", c.uid, c.pid, method,
             key.c_str(), result);
}

// Runs `work` when polkit authorises `method` for the caller; logs the call.
template <class Work>
std::uint32_t authorised(const char* method, const std::string& key, Work&& work) {
    // Read once, so that the identity polkit judges is also the one logged. A refusal is logged as
    // well, with result 5, and the call may wait here while the user answers the prompt.
    const Caller c = caller();
    std::uint32_t rc = CheckCallerAuthorization(c, action_of(method));
    if (rc == kAuthorized) rc = work();
    log_call(c, method, key, rc);
    return rc;
}

} // namespace

std::uint32_t CQOAdmBrk::RgWriteValue(const char16_t* path, const char16_t* var, std::uint32_t type,
                                      const std::uint8_t* data, std::uint32_t size) {
    auto p = text_of(path), v = text_of(var);
    if (!p || !v) return kInvalidArg;
    // The joined text serves only as the log's key. The namespace is spelled out because the bare
    // name would find this member function.
    return authorised("RgWriteValue", *p + "\\" + *v,
                      [&] { return adminbroker::RgWriteValue(*p, *v, type, bytes_of(data, size)); });
}

std::uint32_t CQOAdmBrk::RgDeleteValue(const char16_t* path, const char16_t* var) {
    auto p = text_of(path), v = text_of(var);
    if (!p || !v) return kInvalidArg;
    return authorised("RgDeleteValue", *p + "\\" + *v, [&] { return adminbroker::RgDeleteValue(*p, *v); });
}

// The two unnamed numbers are the interface's options and access; they have no effect on the key.
std::uint32_t CQOAdmBrk::RgCreateKey(const char16_t* path, std::uint32_t, std::uint32_t, std::uint32_t* disposition) {
    auto p = text_of(path);
    if (!p || !disposition) return kInvalidArg;
    return authorised("RgCreateKey", *p, [&] { return adminbroker::RgCreateKey(*p, disposition); });
}

std::uint32_t CQOAdmBrk::RgDeleteKey(const char16_t* path, const char16_t* var) {
    auto p = text_of(path), v = text_of(var);
    if (!p || !v) return kInvalidArg;
    return authorised("RgDeleteKey", *p + "\\" + *v, [&] { return adminbroker::RgDeleteKey(*p, *v); });
}

std::uint32_t CQOAdmBrk::AddTrustedCertificate(const char16_t* store, const std::uint8_t* data, std::uint32_t size) {
    auto s = text_of(store);
    if (!s) return kInvalidArg;
    return authorised("AddTrustedCertificate", *s,
                      [&] { return adminbroker::AddTrustedCertificate(*s, bytes_of(data, size)); });
}

std::uint32_t CQOAdmBrk::DeleteTrustedCertificate(const char16_t* store, const std::uint8_t* data,
                                                  std::uint32_t size) {
    auto s = text_of(store);
    if (!s) return kInvalidArg;
    return authorised("DeleteTrustedCertificate", *s,
                      [&] { return adminbroker::DeleteTrustedCertificate(*s, bytes_of(data, size)); });
}

std::uint32_t CQOAdmBrk::StartQoAgent() {
    // There is no argument to log, so the service's name takes the place of the key.
    return authorised("StartQoAgent", "kvagent", [] { return adminbroker::StartQoAgent(); });
}

// The server name is ignored. The level and the record are checked before polkit is asked, so a
// malformed record causes no prompt.
std::uint32_t CQOAdmBrk::SetUserInfo(const char16_t*, const char16_t* user, std::uint32_t level,
                                     const std::uint8_t* data, std::uint32_t size) {
    auto u = text_of(user);
    if (!u) return kInvalidArg;
    if (level != kUserInfoLevel2 && level != kUserInfoLevel1008) return kFail;
    const auto record = ReadUserInfo(level, bytes_of(data, size));
    std::optional<std::string> name, comment, user_comment;
    if (record) {
        name = vyx::WideToUtf8(record->name);
        comment = vyx::WideToUtf8(record->comment);
        user_comment = vyx::WideToUtf8(record->user_comment);
    }
    // authorised is not reached on this path, so the call is logged here.
    if (!record || !name || !comment || !user_comment) {
        log_call(caller(), "SetUserInfo", *u, kInvalidArg);
        return kInvalidArg;
    }
    AccountChange change;
    change.level = level;
    change.name = std::move(*name);
    change.comment = std::move(*comment);
    change.user_comment = std::move(*user_comment);
    // Of the record's flags only the kAccountDisabled bit is taken over.
    change.disabled = (record->flags & kAccountDisabled) != 0;
    // The account changed is the one named by the call; for level 2 the broker's function refuses
    // a record that names another.
    return authorised("SetUserInfo", *u, [&] { return adminbroker::SetUserInfo(*u, change); });
}

} // namespace vesk::adminbroker
