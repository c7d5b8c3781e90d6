#pragma once
// A session manager of a test's own (test code only), for the test to
// publish in its process under the session manager's name: it answers as
// vesksm does for sessions (create_session 507, no session kept) and hands
// out the card server whose sCom reference it was given, so that
// VeskGetCardServer reaches a card server of the test.
#include <string>

#include "core/card/manager/session_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk::testing {

class RigSessionManager final : public IVeskSessionManager, public sComBase {
public:
    explicit RigSessionManager(std::string server) : server_(std::move(server)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IVeskSessionManager>(this, id, out);
    }
    std::uint32_t create_session(const char*, const char*, char** session) override {
        ++create_calls;
        *session = VeskStringDup("");
        return E_NOT_IMPLEMENTED;
    }
    std::uint32_t get_session(char** session) override {
        *session = VeskStringDup("");
        return 0;
    }
    std::uint32_t start_cardserver(std::uint32_t, char** reference) override {
        *reference = VeskStringDup(server_.c_str());
        return 0;
    }
    std::uint32_t register_cardserver(const char*, const char*) override { return E_ACCESS_DENIED; }
    int create_calls = 0;

private:
    ~RigSessionManager() override = default;
    const std::string server_;
};

} // namespace vesk::testing
