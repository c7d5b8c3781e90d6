#include "clientapi/system/agent_iface.h"

#include <cstddef>
#include <mutex>

namespace vesk {

namespace {

constexpr sComMemberDesc kEntryMembers[] = {
    {"name", scom_member(offsetof(AgentListEntry, name), kSComString), nullptr},
    {"dn", scom_member(offsetof(AgentListEntry, dn), kSComString), nullptr},
    {"flags", scom_member(offsetof(AgentListEntry, flags), kSComU32), nullptr},
};
const sComStructDesc kEntry{std::size(kEntryMembers), kEntryMembers, sizeof(AgentListEntry), nullptr, nullptr};

const sComParamDesc kAccountsListContainers[] = {{scom_param(kSComInterface, kSComInOut), &IBase::iid},
                                                 {scom_param(kSComU32, kSComIn), nullptr},
                                                 {scom_param(kSComStructVector, kSComInOut), &kEntry},
                                                 {scom_param(kSComInterface, kSComInOut), &IBase::iid}};
const sComParamDesc kAccountsListAccounts[] = {{scom_param(kSComU32, kSComIn), nullptr},
                                               {scom_param(kSComU32, kSComIn), nullptr},
                                               {scom_param(kSComStructVector, kSComInOut), &kEntry},
                                               {scom_param(kSComString, kSComOut), nullptr}};
const sComMethodDesc kAccountsMethods[] = {{"list_containers", 4, kAccountsListContainers},
                                           {"list_accounts", 4, kAccountsListAccounts}};

const sComParamDesc kListContainers[] = {{scom_param(kSComInterface, kSComInOut), &IBase::iid},
                                         {scom_param(kSComU32, kSComIn), nullptr},
                                         {scom_param(kSComStructVector, kSComInOut), &kEntry}};
const sComParamDesc kListAccounts[] = {{scom_param(kSComInterface, kSComInOut), &IBase::iid},
                                       {scom_param(kSComU32, kSComIn), nullptr},
                                       {scom_param(kSComU32, kSComIn), nullptr},
                                       {scom_param(kSComStructVector, kSComInOut), &kEntry}};
const sComParamDesc kTwoStringsOutBuffer[] = {{scom_param(kSComString, kSComIn), nullptr},
                                              {scom_param(kSComString, kSComIn), nullptr},
                                              {scom_param(kSComStruct, kSComOut), &scom_desc::TBuffer}};
const sComParamDesc kString[] = {{scom_param(kSComString, kSComIn), nullptr}};
const sComParamDesc kStringInBuffer[] = {{scom_param(kSComString, kSComIn), nullptr},
                                         {scom_param(kSComStruct, kSComIn), &scom_desc::TBuffer}};
const sComParamDesc kStringOutBuffer[] = {{scom_param(kSComString, kSComIn), nullptr},
                                          {scom_param(kSComStruct, kSComOut), &scom_desc::TBuffer}};
const sComParamDesc kBufferString[] = {{scom_param(kSComStruct, kSComIn), &scom_desc::TBuffer},
                                       {scom_param(kSComString, kSComIn), nullptr}};
const sComMethodDesc kAdminMethods[] = {
    {"list_containers", 3, kListContainers},
    {"list_accounts", 4, kListAccounts},
    {"bind_account_to_user", 3, kTwoStringsOutBuffer},
    {"unbind_account_from_user", 3, kTwoStringsOutBuffer},
    {"unbind_all_accounts_from_user", 1, kString},
    {"rebind_user", 1, kString},
    {"update_user", 2, kStringInBuffer},
    {"get_info", 2, kStringOutBuffer},
    {"bind_group_to_user", 3, kTwoStringsOutBuffer},
    {"unbind_group_from_user", 3, kTwoStringsOutBuffer},
    {"add_user", 2, kBufferString},
    {"del_user", 1, kString},
    {"join_holtrane", 0, nullptr},
    {"leave_holtrane", 0, nullptr},
};

sComInterfaceDesc g_accounts{&IAgentAccounts::iid, std::size(kAccountsMethods), kAccountsMethods, nullptr};
sComInterfaceDesc g_admin{&IAgentAdmin::iid, std::size(kAdminMethods), kAdminMethods, nullptr};

} // namespace

const sComStructDesc& agent_list_entry_descriptor() noexcept { return kEntry; }
const sComInterfaceDesc& agent_accounts_descriptor() noexcept { return g_accounts; }
const sComInterfaceDesc& agent_admin_descriptor() noexcept { return g_admin; }

void register_agent_interfaces() {
    // Again after every start of the core, whose type table may be new.
    sComAddInterface(&g_accounts);
    sComAddInterface(&g_admin);
    static std::once_flag once;
    std::call_once(once, [] {
        scom_bind_interface<IAgentAccounts>();
        scom_bind_interface<IAgentAdmin>();
    });
}

namespace {
// Registered while the library is loaded, before any export runs.
[[maybe_unused]] const bool g_registered_at_load = (register_agent_interfaces(), true);
} // namespace

void clear_agent_entries(sComStructArray* entries) noexcept {
    if (!entries) return;
    for (std::uint64_t i = 0; i < entries->count(); ++i) {
        auto* e = static_cast<AgentListEntry*>(entries->at(i));
        VeskStringFree(e->name);
        VeskStringFree(e->dn);
        e->name = e->dn = nullptr;
    }
    (void)entries->resize(0, sizeof(AgentListEntry));
}

} // namespace vesk
