#pragma once
// The interfaces of the agent service (kvagent, published as "KvAgent"),
// which binds local accounts to directory users, and their descriptors,
// which the client library registers when it is loaded. The directory
// object and container interfaces that the same list names are the core
// library's (core/store/directory), registered by the core with the
// numbering its directory code serves.
#include <cstdint>

#include "core/runtime/base/strings.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// One element of the agent's container and account lists: what the callers
// read of a container or an account (texts are library strings).
struct AgentListEntry {
    char* name;        // the container's or account's name
    char* dn;          // the directory user it is bound to ("" when none)
    std::uint32_t flags;
};

class IAgentAccounts : public IBase {
public:
    static constexpr IID iid = make_guid("0777FB67-43EC-466D-9CD5-4EE64FE1C1BE");
    virtual std::uint32_t list_containers(IBase** iterator, std::uint32_t count, sComStructArray* entries,
                                          IBase** context) = 0;
    virtual std::uint32_t list_accounts(std::uint32_t first, std::uint32_t count, sComStructArray* entries,
                                        char** container) = 0;

protected:
    ~IAgentAccounts() = default;
};

class IAgentAdmin : public IBase {
public:
    static constexpr IID iid = make_guid("7D18244B-44D4-4922-A56B-8E7BC66E8921");
    virtual std::uint32_t list_containers(IBase** iterator, std::uint32_t count, sComStructArray* entries) = 0;
    virtual std::uint32_t list_accounts(IBase** iterator, std::uint32_t first, std::uint32_t count,
                                        sComStructArray* entries) = 0;
    virtual std::uint32_t bind_account_to_user(const char* account, const char* user_dn, Buffer* out) = 0;
    virtual std::uint32_t unbind_account_from_user(const char* account, const char* user_dn, Buffer* out) = 0;
    virtual std::uint32_t unbind_all_accounts_from_user(const char* user_dn) = 0;
    virtual std::uint32_t rebind_user(const char* user_dn) = 0;
    virtual std::uint32_t update_user(const char* user_dn, Buffer* data) = 0;
    virtual std::uint32_t get_info(const char* user_dn, Buffer* out) = 0;
    virtual std::uint32_t bind_group_to_user(const char* group, const char* user_dn, Buffer* out) = 0;
    virtual std::uint32_t unbind_group_from_user(const char* group, const char* user_dn, Buffer* out) = 0;
    virtual std::uint32_t add_user(Buffer* certificate, const char* object_name) = 0;
    virtual std::uint32_t del_user(const char* user_name) = 0;
    virtual std::uint32_t join_holtrane() = 0;
    virtual std::uint32_t leave_holtrane() = 0;

protected:
    ~IAgentAdmin() = default;
};

// The list element's descriptor.
const sComStructDesc& agent_list_entry_descriptor() noexcept;
// The two descriptors, for tests and for the agent's side.
const sComInterfaceDesc& agent_accounts_descriptor() noexcept;
const sComInterfaceDesc& agent_admin_descriptor() noexcept;
// Enters both descriptors for marshalling in this process; the client
// library does so when it is loaded, an agent before it publishes.
void register_agent_interfaces();
// Frees the texts of a received list and empties it.
void clear_agent_entries(sComStructArray* entries) noexcept;

} // namespace vesk
