#include "clientapi/logonpages/users_dialog.h"

#include <strings.h>

#include "clientapi/broker_client/admin_broker_client.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/directory/directory_exports.h"
#include "clientapi/directory/qoapi_directory.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/frame/frame.h"
#include "clientapi/qoapi.h"
#include "clientapi/routines/routines.h"
#include "clientapi/system/accounts.h"
#include "clientapi/system/agent.h"
#include "clientapi/system/system.h"
#include "core/card/session/session.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

namespace {

constexpr std::u16string_view kStrHtApi = u"HtAPI";                                                      // 3001
constexpr std::u16string_view kStrAskUnbind = u"Are you sure you want to unbind this account?";         // 7053
constexpr std::u16string_view kStrAskDelete = u"Are you sure you want to delete this certificate?";     // 7071
constexpr std::u16string_view kStrUnbindCaption = u"Unbind account";                                    // 7075 and 8051
constexpr std::u16string_view kStrBindCaption = u"Bind account";                                        // 7077
constexpr std::u16string_view kStrRemoveCaption = u"Remove certificate";                                // 7078
constexpr std::u16string_view kStrDeleteCaption = u"Delete certificate";                                // 8050

std::string printed_subject(ICertCertificate* cert, std::uint32_t form) {
    char* raw = nullptr;
    if (QOAPI_PrintCertSubjectName(cert, form, &raw) != 0 || !raw) return "error";
    const LibString text(raw);
    return text.get();
}

bool same_text(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

} // namespace

CUsersPage::CUsersPage() {
    caption = "Users";
    add(ui::ControlKind::Static, kIdcUserFrame, "User list").enabled = false;
    add(ui::ControlKind::Tree, kIdcUserTree).enabled = false;
    add(ui::ControlKind::Button, kIdcRegister, "&Register").enabled = false;
    add(ui::ControlKind::Button, kIdcBind, "&Bind").enabled = false;
    add(ui::ControlKind::Button, kIdcUnbind, "&Unbind").enabled = false;
    add(ui::ControlKind::Button, kIdcDelete, "&Delete").enabled = false;
    add(ui::ControlKind::Button, ui::kIdOk, "OK").is_default = true;
    admin_ = QOAPI_VistaOrLater() ? false : IsAdminToken() != 0;
}

CUsersPage::~CUsersPage() {
    directory_.reset();
    (void)QOAPI_FreeCred(directory_credential_);
}

void CUsersPage::on_init() {
    VESK_TRACE(TRC_VERBOSE, "CUserPage:OnInitDIalog Enter.\n");
    if (IsQorvelServerInstalled()) {
        // The server's directory credential, without making it the process's.
        Ref<ISecCredentials> saved;
        (void)VeskGetCredentials(saved.put());
        if (QOAPI_LogonLocalCred("qodir", &directory_credential_) != 0) directory_credential_ = nullptr;
        (void)VeskLogon(saved.get());
    }
    if ((!admin_ && !QOAPI_VistaOrLater()) || ReadHoltraneDomain()) {
        for (int id = kIdcUserTree; id <= kIdcDelete; ++id) enable(id, false);
        nodes_.clear();
        Render(-1);
        return;
    }
    ui::WaitCursor wait(host());
    for (int id : {kIdcUserFrame, kIdcUserTree, kIdcRegister}) enable(id, true);
    directory_.reset();
    if (std::uint32_t rc = QOAPI_OpenDirectory(kLocalDirectory, directory_credential_, directory_.put())) {
        VESK_TRACE(TRC_ERROR, "UserPage:OnInitDialog: QOAPI_OpenDirectory failed.\n");
        (void)ShowErrorCode(rc, this, kStrHtApi, kMbOk | kMbIconError);
        directory_.reset();
        return;
    }
    Ref<IDsContainer> container = directory_.query<IDsContainer>();
    // The bindings the account store carries: "HT:<DN>" markers.
    std::vector<std::pair<std::string, std::string>> bound; // account, DN
    UserListCursor* cursor = nullptr;
    while (const UserListRecord* r = NtUserList(&cursor)) {
        std::string dn;
        if (IsHoltraneUser(*r, &dn)) bound.emplace_back(r->name, dn);
    }
    const std::string computer = accounts_layer().computer_name();
    Ref<IDsSearch> it;
    for (;;) {
        Ref<ICertCertificate> cert;
        if (!container || FindPersonByCertificate(container.get(), &it, &cert) != 0 || !cert) break;
        const std::string dn = printed_subject(cert.get(), 2);
        nodes_.push_back({printed_subject(cert.get(), 1), dn, -1});
        const int top = int(nodes_.size()) - 1;
        for (const auto& [account, bound_dn] : bound)
            if (same_text(bound_dn, dn)) nodes_.push_back({account, computer + "\\" + account, top});
    }
    Render(-1);
}

void CUsersPage::Render(int select) {
    std::vector<ui::Item> items;
    for (const Node& n : nodes_) items.push_back({n.text, n.parent, 0});
    set_items(kIdcUserTree, std::move(items));
    set_selection(kIdcUserTree, select);
    UpdateButtons();
}

int CUsersPage::Selected() const {
    const int s = selection(kIdcUserTree);
    return s >= 0 && s < int(nodes_.size()) ? s : -1;
}

bool CUsersPage::HasChildren(int index) const {
    for (const Node& n : nodes_)
        if (n.parent == index) return true;
    return false;
}

void CUsersPage::UpdateButtons() {
    const int s = Selected();
    if (s < 0) {
        for (int id : {kIdcDelete, kIdcBind, kIdcUnbind}) enable(id, false);
    } else if (nodes_[s].parent >= 0) {
        enable(kIdcDelete, false);
        enable(kIdcBind, false);
        enable(kIdcUnbind, true);
    } else {
        enable(kIdcBind, true);
        enable(kIdcUnbind, false);
        enable(kIdcDelete, !HasChildren(s));
    }
}

void CUsersPage::on_change(int id) {
    if (id == kIdcUserTree) UpdateButtons();
}

void CUsersPage::RemoveNode(int index) {
    std::vector<Node> kept;
    std::vector<int> moved(nodes_.size(), -1);
    for (int i = 0; i < int(nodes_.size()); ++i) {
        if (i == index || nodes_[i].parent == index) continue;
        moved[i] = int(kept.size());
        kept.push_back(nodes_[i]);
    }
    for (Node& n : kept)
        if (n.parent >= 0) n.parent = moved[n.parent];
    nodes_ = std::move(kept);
}

void CUsersPage::AddCertificateItem(const std::string& text, const std::string& dn) {
    for (int i = 0; i < int(nodes_.size()); ++i)
        if (nodes_[i].parent < 0 && same_text(nodes_[i].data, dn)) {
            Render(i);
            return;
        }
    nodes_.push_back({text, dn, -1});
    Render(int(nodes_.size()) - 1);
}

std::uint32_t CUsersPage::Elevate(bool* shown) {
    bool ignored = false;
    if (!shown) shown = &ignored;
    *shown = false;
    CAdmBrk& broker = CAdmBrk::GetInstance();
    if (std::uint32_t rc = broker.RequestElevation()) return rc;
    if (!agent_) {
        if (std::uint32_t rc = broker.StartQoAgent()) {
            (void)ShowErrorCode(rc, this, u"Failed to start the KvAgent.", kMbOk | kMbIconError);
            *shown = true;
            VESK_TRACE(TRC_ERROR, "CUsersPage::Elevate: Failed to start KvAgent\n");
            return rc;
        }
        VESK_TRACE(TRC_FLOW, "CUsersPage::Locating agent\n");
        if (std::uint32_t rc = LocateKvAgent(&agent_)) {
            (void)ShowErrorCode(rc, this, u"Failed to locate the KvAgent.", kMbOk | kMbIconError);
            *shown = true;
            return rc;
        }
        VESK_TRACE(TRC_FLOW, "CUsersPage::Successfully got agent. \n");
    }
    shield_ = false;
    if (QOAPI_VistaOrLater()) admin_ = true;
    return 0;
}

void CUsersPage::on_command(int id) {
    switch (id) {
    case kIdcRegister: OnRegister(); break;
    case kIdcBind: OnBind(); break;
    case kIdcUnbind: OnUnbind(); break;
    case kIdcDelete: OnDelete(); break;
    default: break;
    }
}

void CUsersPage::OnRegister() {
    VESK_TRACE(TRC_VERBOSE, "OnRegCert:Enter.\n");
    bool shown = false;
    if (std::uint32_t rc = Elevate(&shown)) {
        // Once is enough for a failure Elevate has shown.
        if (!shown) (void)ShowErrorCode(rc, this, u"", kMbOk | kMbIconError);
        return;
    }
    CAddCert dialog(*this);
    (void)RunDialog(dialog);
}

void CUsersPage::OnBind() {
    if (Elevate()) return;
    const int s = Selected();
    if (s < 0 || nodes_[s].parent >= 0) return;
    std::string binding;
    const std::uint32_t rc = BindLocalAccount(directory_.get(), nodes_[s].data.c_str(), &binding);
    if (rc == 0) {
        const std::size_t slash = binding.find('\\');
        nodes_.push_back({slash == std::string::npos ? binding : binding.substr(slash + 1), binding, s});
        Render(int(nodes_.size()) - 1);
    } else if (rc != kQoapiCancelled) {
        (void)ShowErrorCode(rc, this, kStrBindCaption, kMbOk | kMbIconError);
    }
}

void CUsersPage::OnUnbind() {
    if (Elevate()) return;
    const int s = Selected();
    if (s < 0 || nodes_[s].parent < 0) return;
    if (KvMessageBox(this, kStrAskUnbind, kStrUnbindCaption, kMbYesNo) != ui::kIdYes) return;
    const Node& parent = nodes_[nodes_[s].parent];
    const std::uint32_t rc = UnbindLocalAccount(directory_.get(), parent.data.c_str(), nodes_[s].data.c_str());
    if (rc == 0) {
        const int up = nodes_[s].parent;
        RemoveNode(s);
        Render(up < s ? up : -1);
    } else if (rc != kQoapiCancelled) {
        (void)ShowErrorCode(rc, this, kStrUnbindCaption, kMbOk | kMbIconError);
    }
}

void CUsersPage::OnDelete() {
    if (Elevate()) return;
    const int s = Selected();
    if (s < 0) return;
    if (KvMessageBox(this, kStrAskDelete, kStrDeleteCaption, kMbYesNo) != ui::kIdYes) return;
    if (std::uint32_t rc = KvAgentDeleteUser(agent_.get(), nodes_[s].data)) {
        (void)ShowErrorCode(rc, this, kStrRemoveCaption, kMbOk | kMbIconError);
        return;
    }
    RemoveNode(s);
    Render(-1);
    if (nodes_.empty())
        for (int b : {kIdcDelete, kIdcBind, kIdcUnbind}) enable(b, false);
}

} // namespace vesk::kvapi
