// A stand-in for the agent service: publishes "KvAgent" in the machine
// scope with the agent interfaces of the client library's descriptors and
// keeps its bindings and users in memory.
//   test_agent_helper <ready file>
// The ready file appears once the object is published; SIGTERM ends it.
#include <map>
#include <mutex>
#include <string>

#include "clientapi/system/agent.h"
#include "clientapi/system/tests/serve_agent.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;

namespace {

// Returned by unbind_account_from_user when the account has no binding or is bound to another dn,
// and by del_user when no such user is stored.
constexpr std::uint32_t kNotThere = 2;

// An in-memory agent whose state lives as long as the process. Methods it doesn't model return
// E_NOT_SUPPORTED and leave the maps alone.
class TestAgent final : public IAgentAdmin, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAgentAdmin>(this, id, out);
    }
    // Gives one fixed row, "Users" with an empty dn, which fill numbers 1. It reads no map, so it
    // takes no lock.
    std::uint32_t list_containers(IBase**, std::uint32_t, sComStructArray* entries) override {
        return fill(entries, {{"Users", ""}});
    }
    std::uint32_t list_accounts(IBase**, std::uint32_t, std::uint32_t, sComStructArray* entries) override {
        // The lock is held until fill has copied the rows. They come out in the map's key order,
        // so sorted by account name and not by time of binding.
        std::lock_guard g(m_);
        std::vector<std::pair<std::string, std::string>> rows(bindings_.begin(), bindings_.end());
        return fill(entries, rows);
    }
    // An empty account is refused, but an empty dn is accepted. Binding an account a second time
    // replaces its dn.
    std::uint32_t bind_account_to_user(const char* account, const char* dn, Buffer* out) override {
        if (!account || !dn || !*account) return E_INVALID_PARAMETER;
        std::lock_guard g(m_);
        bindings_[account] = dn;
        return answer(out, "bound");
    }
    std::uint32_t unbind_account_from_user(const char* account, const char* dn, Buffer* out) override {
        std::lock_guard g(m_);
        // A null argument is turned into "not found" here, so the comparison with dn below never
        // sees a null pointer. The binding goes away when the dn matches the stored one exactly.
        auto it = account && dn ? bindings_.find(account) : bindings_.end();
        if (it == bindings_.end() || it->second != dn) return kNotThere;
        bindings_.erase(it);
        return answer(out, "unbound");
    }
    std::uint32_t unbind_all_accounts_from_user(const char*) override { return E_NOT_SUPPORTED; }
    std::uint32_t rebind_user(const char*) override { return E_NOT_SUPPORTED; }
    std::uint32_t update_user(const char*, Buffer*) override { return E_NOT_SUPPORTED; }
    std::uint32_t get_info(const char* account, Buffer* out) override {
        std::lock_guard g(m_);
        auto it = account ? bindings_.find(account) : bindings_.end();
        // An unknown or null account is no error: the call succeeds with an empty text.
        return answer(out, it == bindings_.end() ? "" : it->second);
    }
    std::uint32_t bind_group_to_user(const char*, const char*, Buffer*) override { return E_NOT_SUPPORTED; }
    std::uint32_t unbind_group_from_user(const char*, const char*, Buffer*) override { return E_NOT_SUPPORTED; }
    // The test's "certificates" are their subject's text.
    std::uint32_t add_user(Buffer* certificate, const char* object_name) override {
        if (!certificate || !certificate->data || !object_name) return E_INVALID_PARAMETER;
        std::lock_guard g(m_);
        // The text is taken by the buffer's size, so the data needs no terminating zero.
        const std::string user(reinterpret_cast<const char*>(certificate->data), std::size_t(certificate->size));
        // A repeated certificate keeps the object name stored first.
        if (users_.count(user)) return kvapi::kCertificateAlreadyThere;
        users_[user] = object_name;
        return 0;
    }
    std::uint32_t del_user(const char* name) override {
        std::lock_guard g(m_);
        // erase gives the number of entries removed, 1 or 0, which decides between success and
        // kNotThere.
        return name && users_.erase(name) ? 0 : kNotThere;
    }
    std::uint32_t join_holtrane() override { return E_NOT_SUPPORTED; }
    std::uint32_t leave_holtrane() override { return E_NOT_SUPPORTED; }

private:
    // Private, so code outside the class can neither delete the object nor put it on the stack.
    ~TestAgent() = default;
    static std::uint32_t answer(Buffer* out, const std::string& text) {
        if (!out) return E_INVALID_PARAMETER;
        return out->assign(text.data(), text.size());
    }
    // Clears what the caller's array holds before sizing it for the new rows. Strings are
    // duplicated because the rows end with the call.
    static std::uint32_t fill(sComStructArray* entries, const std::vector<std::pair<std::string, std::string>>& rows) {
        if (!entries) return E_INVALID_PARAMETER;
        clear_agent_entries(entries);
        if (std::uint32_t rc = entries->resize(rows.size(), sizeof(AgentListEntry))) return rc;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto* e = static_cast<AgentListEntry*>(entries->at(i));
            e->name = VeskStringDup(rows[i].first.c_str());
            e->dn = VeskStringDup(rows[i].second.c_str());
            // Rows are numbered from 1: the first gets flags 1, the third 3.
            e->flags = std::uint32_t(i + 1);
        }
        return 0;
    }
    // Guards both maps. answer and fill never lock it, so they can be called while it is held.
    std::mutex m_;
    std::map<std::string, std::string> bindings_;
    std::map<std::string, std::string> users_;
};

} // namespace

int main(int argc, char** argv) { return vesk::serve_agent<TestAgent>(argc, argv); }
