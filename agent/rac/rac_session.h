#pragma once
// The remote administration session: the agent connects to the
// administration server, says HELLO with the product version, then polls
// for commands and runs them on the rac3 tree, each result going out with
// the next poll. The server must be in the machine allow-list
// kAllowedAdminServersKey and the user confirms the session once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/app/sessions.h"
#include "agent/net/winhttp_request.h"
#include "agent/rac/rac_format.h"
#include "agent/rac/rac_object.h"

namespace vesk::agent::rac {

inline constexpr const char* kAllowedAdminServersKey = "Software\\Brovanta\\Kelvaro\\AllowedAdminServers";
inline constexpr std::uint32_t OobVersionOld = 9101;
inline constexpr std::uint32_t OobVersionInvalid = 9102;

inline constexpr std::uint32_t kRacSlowPollMs = 5000;
inline constexpr std::uint32_t kRacFastPollMs = 500;
inline constexpr std::uint32_t kRacFastIdleReplies = 10;

// The string table's texts of the session.
inline constexpr const char* kRacStringOutdated = "Kelvaro is outdated and needs to be updated!";       // 17
inline constexpr const char* kRacStringVersion = "Kelvaro Version";                                     // 34
inline constexpr const char* kRacStringError = "Kelvaro OOB Error";                                     // 41
inline constexpr const char* kRacStringNoLibrary = "Could not load neccessary dependencies! Please restart the computer!"; // 42
inline constexpr const char* kRacStringHandshake = "Handshake with IDP was uncuccessful!";              // 45
inline constexpr const char* kRacStringInvalid = "The data recieved from the server is invalid!";      // 74

// The consent text ("<host> wants to administer your card") and the
// refusal of a host outside the allow-list.
std::string rac_consent_text(const std::string& host);
std::string rac_not_allowed_text(const std::string& host);

// The fields of a session (besides those the agent fills in).
struct RacSessionState {
    net::WinHttpRequest http;
    Buffer response;
    std::string version;
    std::string next_location;
    std::string hello_command, selected_reader;
    std::string command, param1, param2, param3;
    std::string result;
    bool result_pending = false;
    bool exit = false;
    std::uint32_t poll_interval = kRacSlowPollMs;
    std::uint32_t idle_countdown = 5;
    sComMember<IRacObject> root;
};

class RacSession final : public COOBRac, private RacSessionState {
public:
    using RootFactory = std::function<std::uint32_t(IRacObject** out)>;
    // `wait`: the pause between polls on the session's clock (tests bring a
    // manual one); null: a real wait that stop cuts short. `make_root`: the
    // tree the commands run on; null: RacGetRootObject.
    explicit RacSession(std::function<void(std::uint32_t ms)> wait = nullptr, RootFactory make_root = nullptr)
        : wait_(std::move(wait)), make_root_(std::move(make_root)) {}
    ~RacSession() override;

    [[nodiscard]] std::uint32_t run() override;
    // From any thread: the session ends before its next poll; a wait in
    // progress ends at once.
    void stop() override;

    [[nodiscard]] std::uint32_t GetKvVersion();
    [[nodiscard]] std::uint32_t sendKvVersion();
    [[nodiscard]] std::uint32_t CheckCommand();
    void ExecuteCommand();
    // "Error:<code>:<last error text>", at most 1023 characters.
    static std::string FormatErrorText(const char* tag, std::uint32_t code);
    // The worker card's FORMAT; 0 when it was cleared and has new keys, 2
    // when the user declined or cancelled.
    [[nodiscard]] std::uint32_t list_and_delete_card_objects(const std::string& reader, const std::string& pin);
    // How FORMAT reaches the card server's side of the worker card (tests);
    // null: open_worker_card.
    void set_worker_card_opener(WorkerCardOpener open) { open_worker_ = std::move(open); }

private:
    void pause(std::uint32_t ms);
    void drop_worker_card() {
        worker_card_.reset();
        worker_pin_.clear();
    }
    [[nodiscard]] std::uint32_t admitted();

    std::function<void(std::uint32_t)> wait_;
    RootFactory make_root_;
    std::atomic<bool> stop_{false};
    std::mutex wait_lock_; // with wake_: the pause between polls
    std::condition_variable wake_;
    // FORMAT: the worker card and its PIN, kept for the session's later
    // FORMATs and wiped with the session.
    WorkerCardOpener open_worker_;
    std::unique_ptr<WorkerPinCard> worker_card_;
    SecureBuffer worker_pin_;
};

} // namespace vesk::agent::rac
