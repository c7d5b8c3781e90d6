// An agent service for the users dialog's tests: publishes "KvAgent" in the
// machine scope and keeps its users where the real agent keeps them, in the
// local directory of the shared root (registering publishes the
// certificate in its subject's person entry, deleting removes the entry);
// bindings are kept in memory and read back with get_info.
//   directory_agent_helper <ready file>
// The ready file appears once the object is published; SIGTERM ends it.
#include <map>
#include <mutex>
#include <string>

#include "clientapi/directory/qoapi_directory.h"
#include "core/cert/x509obj/certificate.h"
#include "core/store/directory/directory.h"
#include "clientapi/frame/frame.h"
#include "clientapi/system/agent.h"
#include "clientapi/system/tests/serve_agent.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;

namespace {

constexpr std::uint32_t kNotThere = 2;

std::uint32_t local_directory(Ref<IDsContainer>* out) {
    Ref<IDsObject> root;
    if (std::uint32_t rc = QOAPI_OpenDirectory("local:///", nullptr, root.put())) return rc;
    *out = root.query<IDsContainer>();
    return *out ? 0 : E_NOT_FOUND;
}

class DirectoryAgent final : public IAgentAdmin, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAgentAdmin>(this, id, out);
    }
    std::uint32_t list_containers(IBase**, std::uint32_t, sComStructArray*) override { return E_NOT_SUPPORTED; }
    std::uint32_t list_accounts(IBase**, std::uint32_t, std::uint32_t, sComStructArray*) override {
        return E_NOT_SUPPORTED;
    }
    std::uint32_t bind_account_to_user(const char* account, const char* dn, Buffer* out) override {
        if (!account || !dn || !*account || !out) return E_INVALID_PARAMETER;
        std::lock_guard g(m_);
        bindings_[account] = dn;
        return 0;
    }
    std::uint32_t unbind_account_from_user(const char* account, const char* dn, Buffer*) override {
        std::lock_guard g(m_);
        auto it = account && dn ? bindings_.find(account) : bindings_.end();
        if (it == bindings_.end() || it->second != dn) return kNotThere;
        bindings_.erase(it);
        return 0;
    }
    std::uint32_t unbind_all_accounts_from_user(const char*) override { return E_NOT_SUPPORTED; }
    std::uint32_t rebind_user(const char*) override { return E_NOT_SUPPORTED; }
    std::uint32_t update_user(const char*, Buffer*) override { return E_NOT_SUPPORTED; }
    // The DN the account is bound to, "" when none; "#<names>" for the
    // object names of the registered certificates, in order.
    std::uint32_t get_info(const char* what, Buffer* out) override {
        if (!what || !out) return E_INVALID_PARAMETER;
        std::lock_guard g(m_);
        std::string answer;
        if (std::string(what) == "#") {
            answer = names_;
        } else if (auto it = bindings_.find(what); it != bindings_.end()) {
            answer = it->second;
        }
        return out->assign(answer.data(), answer.size());
    }
    std::uint32_t bind_group_to_user(const char*, const char*, Buffer*) override { return E_NOT_SUPPORTED; }
    std::uint32_t unbind_group_from_user(const char*, const char*, Buffer*) override { return E_NOT_SUPPORTED; }
    std::uint32_t add_user(Buffer* certificate, const char* object_name) override {
        if (!certificate || !object_name) return E_INVALID_PARAMETER;
        Ref<ICertCertificate> cert;
        if (std::uint32_t rc = VeskLoadCertificate(certificate, cert.put())) return rc;
        Ref<IDsContainer> dir;
        if (std::uint32_t rc = local_directory(&dir)) return rc;
        std::lock_guard g(m_);
        names_ += std::string(names_.empty() ? "" : ",") + object_name;
        (void)kvapi::TakeLastApiError();
        if (std::uint32_t rc = QOAPI_PublishCert(dir.get(), cert.get(), nullptr, 1, 0, nullptr, nullptr)) return rc;
        return kvapi::TakeLastApiError() == kQoapiCertInDirectory ? kvapi::kCertificateAlreadyThere : 0;
    }
    std::uint32_t del_user(const char* name) override {
        Ref<IDsContainer> dir;
        if (std::uint32_t rc = local_directory(&dir)) return rc;
        return QOAPI_DeleteUser(dir.get(), name);
    }
    std::uint32_t join_holtrane() override { return E_NOT_SUPPORTED; }
    std::uint32_t leave_holtrane() override { return E_NOT_SUPPORTED; }

private:
    ~DirectoryAgent() = default;
    std::mutex m_;
    std::map<std::string, std::string> bindings_;
    std::string names_;
};

} // namespace

int main(int argc, char** argv) { return vesk::serve_agent<DirectoryAgent>(argc, argv); }
