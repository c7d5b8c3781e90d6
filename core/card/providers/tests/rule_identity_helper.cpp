// The two sides of the rule identity over sCom:
//   rule_identity_helper serve <ior file> <log file>
//     serves the identity of a rule for the account "kiosk" to every user,
//     over an account backend that appends "get <account>" and
//     "set <account> <password>" lines to the log file, and writes the
//     identity's reference text into <ior file>;
//   rule_identity_helper call <ior>
//     reads the identity's password: prints it and exits with 0; exits
//     with 1 when it was refused with 501 and the refusal's text, with a
//     larger code on anything else.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/card/providers/identity_providers.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/stub.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;

namespace {

class LoggingAccounts final : public AccountBackend {
public:
    explicit LoggingAccounts(std::string file) : file_(std::move(file)) {}
    std::uint32_t get_info(const std::string& account, AccountRecord& out) override {
        note("get " + account);
        out.flags = 0x12;
        return 0;
    }
    std::uint32_t set_info(const std::string& account, const AccountRecord& in) override {
        note("set " + account + " " +
             std::string(reinterpret_cast<const char*>(in.password.data()), in.password.size()));
        return 0;
    }

private:
    void note(const std::string& line) {
        std::ofstream(file_, std::ios::app) << line << "\n";
    }
    std::string file_;
};

int serve(const char* ior, const char* log) {
    if (!vesk::testing::load_alg_plugin().empty()) return 2;
    if (VeskInitialize(0)) return 3;
    auto rule = std::make_shared<const LogonRule>(LogonRule{"kiosk", "The kiosk account"});
    Ref<CCredentialProviderRule> provider;
    if (CCredentialProviderRule::create(rule, std::make_shared<LoggingAccounts>(log), nullptr, provider.put()))
        return 4;
    IBase* it = nullptr;
    LibString name;
    std::uint32_t type = 0;
    if (provider->list_objects(&it, name.put(), type)) return 5;
    if (it) it->release();
    Ref<IBase> object;
    if (provider->lookup(name.c_str(), kCredIdentity, object.put())) return 6;
    Ref<ISecIdentity> identity = object.query<ISecIdentity>();
    if (!identity) return 7;
    char* text = nullptr;
    if (sComObjectToString(identity.get(), &ISecIdentity::iid, &text)) return 8;
    if (sComAllowUser(identity.get(), kSComAnyUser)) return 9;
    const std::string file = ior, tmp = file + ".tmp";
    {
        std::ofstream o(tmp);
        o << text << "\n";
    }
    VeskStringFree(text);
    std::rename(tmp.c_str(), file.c_str());
    for (;;) pause();
}

int call(const char* ior) {
    if (VeskInitialize(0)) return 3;
    scom_bind_interface<ISecIdentity>();
    int code = 10;
    {
        Ref<ISecIdentity> identity;
        if (sComConnect(ior, &ISecIdentity::iid, identity.put_void())) {
            std::fprintf(stderr, "connect: %s\n", VeskGetErrorDesc());
            code = 4;
        } else {
            char* password = nullptr;
            const std::uint32_t rc = identity->get_password(&password);
            if (rc == 0 && password) {
                std::printf("%s\n", password);
                code = 0;
            } else if (rc == E_ACCESS_DENIED && !password &&
                       std::strcmp(VeskGetErrorDesc(), "Access denied Only root reads the password of a rule identity") ==
                           0) {
                code = 1;
            } else {
                std::fprintf(stderr, "get_password: %u %s\n", rc, VeskGetErrorDesc());
                code = 5;
            }
            VeskStringFree(password);
        }
    }
    VeskShutdown();
    return code;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "call") == 0) return call(argv[2]);
    return 64;
}
