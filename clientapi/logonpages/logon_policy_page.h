#pragma once
// The logon policy page: whether password logon, local, domain and
// rule-based smart-card logon are allowed. It reads the policies like every
// component (user, then machine) and writes them as machine values through
// the administration broker once "Change settings" has raised it. Apply
// writes all five values or none: the first refused write is shown, the
// values written before it are put back, and the page stays changed.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui/model/model.h"

namespace vesk::kvapi {

inline constexpr int kIddLogonPolicy = 3153;
inline constexpr int kIdcBindUsers = 1070;
inline constexpr int kIdcEditRules = 1026;
inline constexpr int kIdcTestLogon = 1025;
inline constexpr int kIdcChangeSettings = 1083;
inline constexpr int kIdcPasswordEnable = 1085;
inline constexpr int kIdcPasswordDisable = 1086;
inline constexpr int kIdcLocalEnable = 1087;
inline constexpr int kIdcLocalDisable = 1088;
inline constexpr int kIdcDomainWindows = 1089;
inline constexpr int kIdcDomainKelvaccess = 1090;
inline constexpr int kIdcDomainDisable = 1091;
inline constexpr int kIdcRulesEnable = 1092;
inline constexpr int kIdcRulesDisable = 1093;
inline constexpr int kIdcStatusPicture = 1104;
inline constexpr int kIdcStatusText = 1101;

// Administrator demand refused (no bound account is an administrator).
inline constexpr std::uint32_t kQoapiNoAdministratorBound = 0xE2000078;
inline constexpr std::uint32_t kQoapiUserNotFound = 7003;

// What the card check of "Test" and of Apply found.
struct CardVerification {
    enum class Stage { NoReader, NoCard, Verified } stage = Stage::Verified;
    std::uint32_t code = 0; // of QOAPI_VerifyLogon
    int admin = 0;
    std::string result;  // "_u:<account>_a:1|0" per bound account
    std::string subject; // of the card's authentication certificate
};
// The reader choice, the card opening and QOAPI_VerifyLogon on it.
using CardVerifier = std::function<CardVerification()>;
CardVerification VerifyInsertedCard();

class CLogonPolicyPage51 final : public ui::Page {
public:
    // Page state of each group: the index of its checked radio, -1 none.
    struct Settings {
        int password = -1; // 0 Enable, 1 Disable
        int local = -1;    // 0 Enable, 1 Disable
        int domain = -1;   // 0 Windows, 1 Kelvaccess, 2 Disable
        int rules = -1;    // 0 Enable, 1 Disable
    };

    explicit CLogonPolicyPage51(CardVerifier verifier = VerifyInsertedCard);

    const Settings& settings() const { return settings_; }
    bool elevated() const { return elevated_; }
    bool changes_pending() const { return pending_; }
    // Bind Users...: runs the users dialog; tests put their own in place.
    std::function<void(ui::Page*)> run_users_dialog;

    void on_init() override;
    void on_command(int id) override;
    void on_notify(int id, int code) override;
    bool on_apply() override;

    // The verification of the inserted card: 0 or an error; *admin whether a
    // bound account is an administrator.
    [[nodiscard]] std::uint32_t VerifyLogon(bool demand_admin, int* admin);

private:
    void ReadSettings();
    void ReadGroups();
    void SetChecks();
    void EnableLogonControls();
    [[nodiscard]] std::uint32_t Elevate();
    [[nodiscard]] bool SaveSettings();
    [[nodiscard]] std::uint32_t WritePolicies();
    void UpdateStatusField(const std::string& text, bool success, bool picture);

    CardVerifier verifier_;
    Settings settings_;
    bool elevated_ = false;
    bool vista_ = true;
    bool pending_ = false;
};

} // namespace vesk::kvapi
