#pragma once
// The FORMAT command's side of the session: the user's consent, the worker
// card's authentication PIN (the server's, or typed into the worker-card
// PIN dialog), then the clearing and the key generation over the worker
// card's own PC/SC connection. The PIN stays in zeroising buffers and is
// never traced.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/os/secure_buffer.h"
#include "platform/ui/model/model.h"

namespace vesk::agent::rac {

inline constexpr const char* kFormatQuestion = "Do you want to FORMAT the worker card?\nThis cannot be undone!";
inline constexpr const char* kFormatCaption = "Format SmartCard";
inline constexpr const char* kFormatFinalStep =
    "Final step:\nPlease remove the worker card, count to 5, insert it into the reader and press 'OK'";
inline constexpr const char* kFormatInvalidPin = "Invalid PIN!\n";

// The PIN reference of every FORMAT: the authentication PIN.
inline constexpr std::uint8_t kWorkerPinReference = 1;

// The worker card as the card server serves it: its PIN 1.
class WorkerPinCard {
public:
    virtual ~WorkerPinCard() = default;
    [[nodiscard]] virtual std::uint32_t pin_needed(bool& needed) = 0;
    [[nodiscard]] virtual std::uint32_t pin_remain(std::uint16_t& count) = 0;
    // 0, or the card server's code (5510 and 5511 for a wrong PIN).
    [[nodiscard]] virtual std::uint32_t verify_pin(const SecureBuffer& pin) = 0;
};
// Opens the card of the named reader: 0, or the failing step's code (a
// reader without a card is a failure too).
using WorkerCardOpener = std::function<std::uint32_t(const std::string& reader, std::unique_ptr<WorkerPinCard>& out)>;
// The card server's: VeskOpenReader, card_present, open_card, identify, get_card_name.
[[nodiscard]] std::uint32_t open_worker_card(const std::string& reader, std::unique_ptr<WorkerPinCard>& out);

// Dialog 120, bound to one card: the remaining attempts and the PIN (at
// most 17 characters), which the card verifies on OK. 1 when it was
// verified (pin() holds it until the dialog goes), 2 when cancelled.
inline constexpr int kIddWorkerPin = 120;
inline constexpr int kIdcWorkerPin = 1038;
inline constexpr int kIdcWorkerPinText = 1051;
inline constexpr int kIdcWorkerPinLabel = 1037;
inline constexpr int kIdcWorkerTriesLabel = 1002;
inline constexpr int kIdcWorkerTries = 1053;
inline constexpr std::size_t kWorkerPinMaxChars = 17;

class COOBRacPinDialog final : public ui::Dialog {
public:
    explicit COOBRacPinDialog(WorkerPinCard& card);
    ~COOBRacPinDialog() override;
    // Shows the dialog modally on the process's host; another value than 1
    // or 2 when there is none.
    int show_modal();
    const SecureBuffer& pin() const { return pin_; }

protected:
    void on_init() override;
    bool on_ok() override;
    bool on_cancel() override;

private:
    void show_count();
    WorkerPinCard& card_;
    SecureBuffer pin_;
};

} // namespace vesk::agent::rac
