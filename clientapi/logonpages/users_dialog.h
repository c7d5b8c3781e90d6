#pragma once
// The users dialog: the certificates registered in the machine's local
// directory as a tree, each with the local accounts bound to it; from it an
// administrator registers certificates (from a card or files), binds and
// unbinds local accounts and deletes certificates, all through the agent
// service, which the dialog starts through the broker. Beside it the two
// small dialogs it runs: register certificate and bind account.
#include <cstdint>
#include <string>
#include <vector>

#include "clientapi/logon/qoapi_logon.h"
#include "clientapi/system/agent_iface.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/object_model.h"
#include "core/store/directory/directory.h"
#include "platform/ui/model/model.h"

namespace vesk::kvapi {

inline constexpr int kIddUsers = 14173;
inline constexpr int kIdcUserFrame = 1038;
inline constexpr int kIdcUserTree = 1030;
inline constexpr int kIdcRegister = 1031;
inline constexpr int kIdcBind = 1032;
inline constexpr int kIdcUnbind = 1033;
inline constexpr int kIdcDelete = 1034;

inline constexpr int kIddAddCert = 2102;
inline constexpr int kIdcFromCard = 1096;
inline constexpr int kIdcAddCertReaders = 1097;
inline constexpr int kIdcFromFile = 1098;

inline constexpr int kIddBindAccount = 3305;
inline constexpr int kIdcAccounts = 1040;

inline constexpr const char* kLocalDirectory = "local:///";
inline constexpr const char* kAgentName = "CN=LocalAgent";
inline constexpr std::uint32_t kQoapiRegisterNotified = 0xE2000017;

class CUsersPage final : public ui::Dialog {
public:
    // One item of the tree: a certificate (parent -1; data its DN) or a
    // bound account (data the whole binding, "computer\account").
    struct Node {
        std::string text;
        std::string data;
        int parent = -1;
    };

    CUsersPage();
    ~CUsersPage() override;

    // Whether the four action buttons carry the administrator mark.
    void set_shield(bool on) { shield_ = on; }
    bool shield() const { return shield_; }
    const std::vector<Node>& nodes() const { return nodes_; }
    IAgentAdmin* agent() const { return agent_.get(); }
    // The top item of the DN (compared without regard to case), added with
    // `text` when missing; selected either way.
    void AddCertificateItem(const std::string& text, const std::string& dn);

    void on_init() override;
    void on_command(int id) override;
    void on_change(int id) override;

private:
    // 0, or the error; *shown when it was shown already.
    [[nodiscard]] std::uint32_t Elevate(bool* shown = nullptr);
    void OnRegister();
    void OnBind();
    void OnUnbind();
    void OnDelete();
    void Render(int select);
    void UpdateButtons();
    int Selected() const;
    bool HasChildren(int index) const;
    void RemoveNode(int index);

    bool shield_ = true;
    bool admin_ = false;
    std::vector<Node> nodes_;
    Ref<IDsObject> directory_;
    QoapiCredHandle* directory_credential_ = nullptr;
    Ref<IAgentAdmin> agent_;
};

// Dialog 2102 "Register Certificate": authentication certificates from the
// card in a reader ("auth", "auth2", ...) or from files, registered through
// the users dialog's agent and added to its tree.
class CAddCert final : public ui::Dialog {
public:
    explicit CAddCert(CUsersPage& owner);
    const std::string& reader() const { return reader_; }

    void on_init() override;
    void on_command(int id) override;
    void on_change(int id) override;
    bool on_ok() override;

private:
    [[nodiscard]] std::uint32_t AddReadersToList();
    void UpdateOk();
    [[nodiscard]] std::uint32_t OnRegCert(bool from_card);

    CUsersPage& owner_;
    std::string reader_;
};

// Dialog 3305 "Bind account": the local accounts with the binding each has;
// only an account that is not bound yet can be chosen.
class CBindAccountNT final : public ui::Dialog {
public:
    CBindAccountNT();
    const std::string& account() const { return account_; }

    void on_init() override;
    void on_change(int id) override;
    bool on_ok() override;

private:
    std::string SelectedCell(int column) const;
    std::string account_;
};

// Runs the bind-account dialog and binds the account chosen to the user on
// behalf of the local agent: 0 with "computer\account" in *binding,
// 0xE2000011 when the dialog is cancelled, or the binding's error.
[[nodiscard]] std::uint32_t BindLocalAccount(IDsObject* directory, const char* user_dn, std::string* binding);
// Unbinds the account (the text after the first '\' of `account`, all of it
// without one): 0 or the unbinding's error.
[[nodiscard]] std::uint32_t UnbindLocalAccount(IDsObject* directory, const char* user_dn, const char* account);

} // namespace vesk::kvapi
