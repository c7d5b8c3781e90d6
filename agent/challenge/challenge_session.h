#pragma once
// The challenge session: one server-initiated request to authenticate the
// user or to have the user sign, answered over HTTPS. The session announces
// the client version (HELLO), polls for the challenge, tells the server that
// the user is asked, runs the selection and PIN dialogs and posts the signed
// answer. Replies are read through xml_input only (no DTD, no entities);
// libxml2 and xmlsec1 are started once per process, never per session.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/app/sessions.h"
#include "agent/certmove/cert_mover.h"
#include "agent/net/winhttp_request.h"
#include "core/runtime/base/strings.h"
#include "platform/ui/model/host.h"

namespace vesk::agent::challenge {

inline constexpr std::uint32_t OobVersionOld = 9101;
inline constexpr std::uint32_t OobVersionInvalid = 9102;
inline constexpr std::uint32_t kCancelled = 1223;
inline constexpr int kChallengePolls = 5;
inline constexpr std::chrono::milliseconds kPollPause{2000};

// The pause between two challenge polls: false when the wait was cut short
// because the agent stops (the poll then ends).
class SessionClock {
public:
    virtual ~SessionClock() = default;
    [[nodiscard]] virtual bool wait(std::chrono::milliseconds pause) = 0;
};

// Real time; stop() from any thread ends the wait at once, and every later one.
class StoppableClock final : public SessionClock {
public:
    [[nodiscard]] bool wait(std::chrono::milliseconds pause) override;
    void stop();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

// What the session talks to besides the server; null members take the
// agent's own: the current dialog host, the core card manager, real time.
struct SessionSetup {
    ui::IUiHost* host = nullptr;
    certmove::CardAccess* cards = nullptr;
    SessionClock* clock = nullptr;
};

class COOBChallange final : public agent::COOBChallange {
public:
    explicit COOBChallange(SessionSetup setup = {});
    ~COOBChallange() override;

    // 0, 1, 2, 9101, 9102, 1223, -1 (the XML libraries did not start), or
    // a code passed on from the HTTP client, the core library or the signer.
    [[nodiscard]] std::uint32_t run() override;
    // 0 with the machine value "Version" in `version`, else 1.
    [[nodiscard]] std::uint32_t GetKvVersion();
    // 0, 1, 9101, 9102 or the HTTP client's code.
    [[nodiscard]] std::uint32_t DoHandshake();
    // 0 with the challenge, 1 (none came, or the wait was stopped), 2 (a poll failed).
    [[nodiscard]] std::uint32_t Wait4Challange();
    // Always 0; retVal (preset by the caller to 1223) is 0 with the answer
    // in `signed_document`, 1223 on cancel, or a SignerError's code.
    std::uint32_t DoSign(std::string& signed_document, std::uint32_t& retVal);
    // 0 when the server accepted the answer; 1 (no data in the reply), 2 (the post failed).
    [[nodiscard]] std::uint32_t PostSignedData(const std::string& document);

    std::u16string version;
    std::string next_url, status_url;
    std::optional<bool> mode; // true: authentication; unset: the server named neither
    std::u16string sp_name, issuer_filter, subjects_filter;
    std::string authNid, date, challenge, random;
    Buffer reply;
    net::WinHttpRequest request;

private:
    [[nodiscard]] std::uint32_t post(const std::string& body);
    void notify(const char* what);
    void message(int text_id, int caption_id);
    [[nodiscard]] std::uint32_t connected_part();

    ui::IUiHost* host_;
    certmove::CardAccess* cards_;
    SessionClock* clock_;
    StoppableClock own_clock_;
};

} // namespace vesk::agent::challenge
