// The register-certificate and bind-account dialogs of the users dialog,
// and the binding of a local account on behalf of the local agent.
#include <span>

#include "clientapi/card/card_handle.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/directory/directory_exports.h"
#include "clientapi/directory/qoapi_directory.h"
#include "clientapi/frame/frame.h"
#include "clientapi/logonpages/users_dialog.h"
#include "clientapi/qoapi.h"
#include "clientapi/qoapi_card.h"
#include "clientapi/system/accounts.h"
#include "clientapi/system/agent.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

namespace {

constexpr const char* kStrRegisterFromCard = "Register certificate from smart card in reader"; // 3002
constexpr std::u16string_view kStrRegisterFromCardCaption = u"Register certificate from smart card in reader";
constexpr std::u16string_view kStrRegisterCaption = u"Register Certificate"; // 7114
constexpr const char* kStrAccountColumn = "Account";                       // 7081
constexpr const char* kStrBoundToColumn = "Bound to";                      // 7082
constexpr std::size_t kMaxBinding = 255;

// The card handle closed on every way out.
struct CardHold {
    QoapiCardHandle* card = nullptr;
    ~CardHold() { close(); }
    void close() {
        if (card) (void)QOAPI_CloseCard(std::exchange(card, nullptr));
    }
};

struct FileListHold {
    QoapiCertFileList* list = nullptr;
    ~FileListHold() {
        // Running the list to its end frees it.
        while (list) {
            ICertCertificate* c = nullptr;
            if (QOAPI_ReadCertFromFile(nullptr, 0, &c, nullptr, nullptr, &list) != 0 || !c) break;
            (void)QOAPI_FreeCert(c);
        }
    }
};

} // namespace

// ---- Register Certificate

CAddCert::CAddCert(CUsersPage& owner) : owner_(owner) {
    caption = "Register Certificate";
    add(ui::ControlKind::Static, 0, "Register a certificate from one of the following sources:");
    add(ui::ControlKind::Radio, kIdcFromCard, "&Card in").group = 1;
    add(ui::ControlKind::DropDown, kIdcAddCertReaders);
    add(ui::ControlKind::Radio, kIdcFromFile, "&File").group = 1;
    add(ui::ControlKind::Button, ui::kIdOk, "OK").is_default = true;
    add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
}

std::uint32_t CAddCert::AddReadersToList() {
    std::uint16_t count = 0;
    if (std::uint32_t rc = VeskReaderCount(&count)) {
        VESK_TRACE(TRC_VERBOSE, "CAddCert::AddReadersToList: Failed to get reader count with VeskReaderCount");
        return rc;
    }
    if (count == 0) {
        VESK_TRACE(TRC_VERBOSE, "CAddCert::AddReadersToList : There is no readers installed in this system!");
        return 0;
    }
    std::vector<ui::Item> items;
    int chosen = 0;
    IBase* it = nullptr;
    for (;;) {
        char* raw = nullptr;
        std::uint32_t type = 0;
        if (VeskListReaders(&it, &type, &raw) != 0 || !raw) break;
        const LibString name(raw);
        if (name.get() == reader_) chosen = int(items.size());
        items.push_back({name.get()});
    }
    if (it) it->release();
    set_items(kIdcAddCertReaders, std::move(items));
    set_selection(kIdcAddCertReaders, chosen);
    return count;
}

void CAddCert::UpdateOk() {
    const ui::Control* list = control(kIdcAddCertReaders);
    const int s = selection(kIdcAddCertReaders);
    reader_ = list && s >= 0 && s < int(list->items.size()) ? list->items[s].text : std::string();
    enable(ui::kIdOk, !reader_.empty());
}

void CAddCert::on_init() {
    if (AddReadersToList() != 0) {
        set_check(kIdcFromCard, true);
        enable(kIdcAddCertReaders, true);
        UpdateOk();
    } else {
        set_check(kIdcFromFile, true);
        enable(kIdcAddCertReaders, false);
        enable(ui::kIdOk, true);
    }
}

void CAddCert::on_command(int id) {
    if (id == kIdcFromCard) {
        enable(kIdcAddCertReaders, true);
        UpdateOk();
    } else if (id == kIdcFromFile) {
        enable(kIdcAddCertReaders, false);
        enable(ui::kIdOk, true);
    }
}

void CAddCert::on_change(int id) {
    if (id == kIdcAddCertReaders) UpdateOk();
}

bool CAddCert::on_ok() {
    std::uint32_t rc = 0;
    if (checked(kIdcFromCard))
        rc = OnRegCert(true);
    else if (checked(kIdcFromFile))
        rc = OnRegCert(false);
    if (rc == std::uint32_t(-1) || rc == kQoapiCancelled) return false;
    if (rc == 0) return true;
    (void)ShowErrorCode(rc, this, kStrRegisterCaption, kMbOk | kMbIconError);
    if (rc == kQoapiRegisterNotified) return true;
    end(ui::kIdCancel);
    return false;
}

std::uint32_t CAddCert::OnRegCert(bool from_card) {
    VESK_TRACE(TRC_VERBOSE, "OnRegCert:Enter.\n");
    auto show = [&](std::uint32_t rc) {
        (void)ShowErrorCode(rc, this, kStrRegisterFromCardCaption, kMbOk | kMbIconError);
    };
    ui::WaitCursor wait(host());
    CardHold card;
    if (from_card) {
        VESK_TRACE(TRC_VERBOSE, "OnRegCert:Calling QOAPI_SelectReaderEx.\n");
        char* raw = nullptr;
        if (QOAPI_SelectReaderEx(&raw, 1) != 0) {
            VESK_TRACE(TRC_INFO, "OnRegCert: Don't no which reader to log on with.\n");
            return 0;
        }
        const LibString reader(raw);
        if (std::uint32_t rc = QOAPI_OpenCard(reader.get(), kStrRegisterFromCard, &card.card)) {
            show(rc);
            return 0;
        }
    }
    FileListHold files;
    for (unsigned pass = 1;; ++pass) {
        const std::string object = pass == 1 ? "auth" : "auth" + std::to_string(pass);
        const std::uint32_t kind = pass == 1 ? 2 : 4;
        Ref<ICertCertificate> cert;
        if (from_card) {
            const std::uint32_t rc = QOAPI_ReadCertFromCard(card.card, kind, cert.put(), object.c_str());
            if (rc == kQoapiCertNotOnCard && pass > 1) return 0;
            if (rc) {
                card.close();
                show(rc);
                return 0;
            }
        } else {
            const std::uint32_t rc = QOAPI_ReadCertFromFile(nullptr, kind, cert.put(), nullptr, nullptr, &files.list);
            if (rc == kQoapiCancelled) return 0;
            if (rc) {
                VESK_TRACE(TRC_VERBOSE, "FAILED %d\n", int(rc));
                if (files.list) continue;
                show(rc);
                return 0;
            }
        }
        if (!cert) return 0;
        Buffer der;
        if (std::uint32_t rc = cert->encode(der)) return rc;
        if (!owner_.agent()) {
            show(0);
            return 0;
        }
        const std::uint32_t rc =
            KvAgentAddUser(owner_.agent(), std::span<const std::uint8_t>(der.data, std::size_t(der.size)), pass - 1);
        if (rc != 0 && rc != kCertificateAlreadyThere) {
            show(rc);
            return 0;
        }
        char* dn = nullptr;
        char* shown = nullptr;
        if (std::uint32_t rc2 = QOAPI_PrintCertSubjectName(cert.get(), 2, &dn)) {
            show(rc2);
            return 0;
        }
        const LibString dn_text(dn);
        if (std::uint32_t rc2 = QOAPI_PrintCertSubjectName(cert.get(), 1, &shown)) {
            show(rc2);
            return 0;
        }
        const LibString shown_text(shown);
        owner_.AddCertificateItem(shown_text.get() ? shown_text.get() : "", dn_text.get() ? dn_text.get() : "");
    }
}

// ---- Bind account

CBindAccountNT::CBindAccountNT() {
    caption = "Bind account";
    add(ui::ControlKind::Static, 0, "Accounts");
    ui::Control& list = add(ui::ControlKind::List, kIdcAccounts);
    list.columns = {{{kStrAccountColumn}, 100}, {{kStrBoundToColumn}, 100}};
    ui::Control& ok = add(ui::ControlKind::Button, ui::kIdOk, "OK");
    ok.is_default = true;
    ok.enabled = false;
    add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
}

void CBindAccountNT::on_init() {
    ui::WaitCursor wait(host());
    std::vector<ui::Item> rows;
    std::vector<std::string> names{kStrAccountColumn}, bound{kStrBoundToColumn};
    UserListCursor* cursor = nullptr;
    while (const UserListRecord* r = NtUserList(&cursor)) {
        std::string dn;
        if (!IsHoltraneUser(*r, &dn)) dn.clear();
        rows.push_back({r->name + '\t' + dn});
        names.push_back(r->name);
        bound.push_back(dn);
    }
    // Both columns as wide as their contents.
    if (ui::Control* list = control(kIdcAccounts)) list->columns = {{names, 100}, {bound, 100}};
    set_items(kIdcAccounts, std::move(rows));
}

std::string CBindAccountNT::SelectedCell(int column) const {
    const ui::Control* list = control(kIdcAccounts);
    const int s = selection(kIdcAccounts);
    if (!list || s < 0 || s >= int(list->items.size())) return {};
    const std::string& text = list->items[s].text;
    const std::size_t tab = text.find('\t');
    if (column == 0) return text.substr(0, tab);
    return tab == std::string::npos ? std::string() : text.substr(tab + 1);
}

void CBindAccountNT::on_change(int id) {
    if (id != kIdcAccounts) return;
    enable(ui::kIdOk, selection(kIdcAccounts) >= 0 && SelectedCell(1).empty());
}

bool CBindAccountNT::on_ok() {
    account_ = SelectedCell(0);
    return true;
}

// ---- Binding on behalf of the local agent

std::uint32_t BindLocalAccount(IDsObject* directory, const char* user_dn, std::string* binding) {
    CBindAccountNT dialog;
    if (RunDialog(dialog) != ui::kIdOk || dialog.account().empty()) return kQoapiCancelled;
    ui::WaitCursor wait(ui::current_host());
    const std::uint32_t rc = QOAPI_BindUser(directory, user_dn, kAgentName, dialog.account().c_str());
    if (rc == 0) {
        *binding = accounts_layer().computer_name() + "\\" + dialog.account();
        if (binding->size() > kMaxBinding) binding->resize(kMaxBinding);
    }
    return rc;
}

std::uint32_t UnbindLocalAccount(IDsObject* directory, const char* user_dn, const char* account) {
    ui::WaitCursor wait(ui::current_host());
    const std::string text = account ? account : "";
    const std::size_t slash = text.find('\\');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    return QOAPI_UnbindUser(directory, user_dn, kAgentName, name.c_str());
}

} // namespace vesk::kvapi
