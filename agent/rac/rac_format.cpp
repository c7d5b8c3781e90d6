// FORMAT: consent, the worker card's PIN, clearing and key generation.
#include "agent/rac/rac_format.h"

#include <cstring>

#include "agent/clearcrd/clearcrd.h"
#include "agent/p12wizard/wizard.h"
#include "agent/rac/rac_session.h"
#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

namespace vesk::agent::rac {
namespace {

using p12wizard::KvappMessageBoxFromStrings;

class CardServerWorkerCard final : public WorkerPinCard {
public:
    std::uint32_t open(const std::string& name) {
        if (std::uint32_t rc = VeskOpenReader(name.c_str(), reader_.put())) return rc;
        std::uint32_t present = 0;
        if (std::uint32_t rc = reader_->card_present(present)) return rc;
        if (!present) return VeskReportError(E_CARD_NO_CARD, "No card in %s", name.c_str());
        if (std::uint32_t rc = reader_->open_card(card_.put())) return rc;
        if (std::uint32_t rc = card_->identify(credentials_.put())) return rc;
        char* card_name = nullptr;
        if (std::uint32_t rc = card_->get_card_name(&card_name)) return rc;
        VESK_TRACE(TRC_INFO, "RAC: FORMAT on a %s card\n", card_name ? card_name : "");
        VeskStringFree(card_name);
        return 0;
    }
    std::uint32_t pin_needed(bool& needed) override {
        std::uint32_t n = 1;
        const std::uint32_t rc = card_->pin_needed(kWorkerPinReference, n);
        needed = n != 0;
        return rc;
    }
    std::uint32_t pin_remain(std::uint16_t& count) override { return card_->pin_remain(kWorkerPinReference, count); }
    std::uint32_t verify_pin(const SecureBuffer& pin) override {
        SecureBuffer text(pin.size() + 1);
        if (pin.size()) std::memcpy(text.data(), pin.data(), pin.size());
        text.data()[pin.size()] = 0;
        return card_->verify_pin(reinterpret_cast<const char*>(text.data()), kWorkerPinReference);
    }

private:
    sComMember<ICardReader> reader_;
    sComMember<ICardCard> card_;
    sComMember<ISecCredentials> credentials_; // held while the card is, not used
};

std::string_view text_of(const SecureBuffer& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

} // namespace

std::uint32_t open_worker_card(const std::string& reader, std::unique_ptr<WorkerPinCard>& out) {
    auto card = std::make_unique<CardServerWorkerCard>();
    if (std::uint32_t rc = card->open(reader)) return rc;
    out = std::move(card);
    return 0;
}

COOBRacPinDialog::COOBRacPinDialog(WorkerPinCard& card) : card_(card) {
    caption = "Kelvaro";
    add(ui::ControlKind::Static, kIdcWorkerPinText,
        "The authentication PIN is required to format the card. Please provide it here.");
    add(ui::ControlKind::Static, kIdcWorkerTriesLabel, "Remaining PIN attempts:");
    add(ui::ControlKind::Static, kIdcWorkerTries, "?");
    add(ui::ControlKind::Static, kIdcWorkerPinLabel, "Current PIN:");
    add_edit(kIdcWorkerPin, kWorkerPinMaxChars, true);
    ui::Control& ok = add(ui::ControlKind::Button, ui::kIdOk, "OK");
    ok.is_default = true;
    add(ui::ControlKind::Button, ui::kIdCancel, "Cancel");
}

COOBRacPinDialog::~COOBRacPinDialog() { wipe_secrets(); }

int COOBRacPinDialog::show_modal() {
    ui::IUiHost* h = ui::current_host();
    if (!h) return -1;
    // Every showing starts empty, with the count as the card has it now.
    pin_.clear();
    user_clear(kIdcWorkerPin);
    show_count();
    return h->run_modal(*this);
}

void COOBRacPinDialog::show_count() {
    std::uint16_t count = 0;
    if (card_.pin_remain(count) == 0) set_text(kIdcWorkerTries, std::to_string(count));
}

void COOBRacPinDialog::on_init() { show_count(); }

bool COOBRacPinDialog::on_ok() {
    const SecureBuffer* field = secret(kIdcWorkerPin);
    SecureBuffer typed = field ? SecureBuffer(*field) : SecureBuffer();
    const std::uint32_t rc = card_.verify_pin(typed);
    if (rc == 0) {
        pin_ = std::move(typed);
        end(ui::kIdOk);
        return false;
    }
    if (rc == E_CARD_WRONG_AUTHPIN || rc == E_CARD_WRONG_SIGNPIN) {
        if (ui::IUiHost* h = host()) (void)KvappMessageBoxFromStrings(*h, "Invalid PIN!", "TITLE", ui::Icon::Error);
        show_count();
        return false;
    }
    (void)VeskReportError(E_CARD_ERROR, "Unknown error: code %d", int(rc));
    return false;
}

bool COOBRacPinDialog::on_cancel() {
    end(ui::kIdCancel);
    return false;
}

std::uint32_t RacSession::list_and_delete_card_objects(const std::string& reader, const std::string& server_pin) {
    ui::IUiHost* host = ui::current_host();
    if (!host || KvappMessageBoxFromStrings(*host, kFormatQuestion, kFormatCaption, ui::Icon::Question,
                                            ui::Buttons::YesNo) != ui::kIdYes) {
        VESK_TRACE(TRC_INFO, "RAC: FORMAT of %s declined\n", reader.c_str());
        return 2;
    }
    worker_card_.reset();
    VESK_TRACE(TRC_INFO, "RAC: FORMAT of %s\n", reader.c_str());
    const WorkerCardOpener& open = open_worker_ ? open_worker_ : WorkerCardOpener(open_worker_card);
    if (std::uint32_t rc = open(reader, worker_card_)) {
        VESK_TRACE(TRC_ERROR, "RAC: FORMAT: the card in %s could not be opened: %u\n", reader.c_str(), rc);
        return rc;
    }
    COOBRacPinDialog dialog(*worker_card_);
    bool needed = true;
    if (std::uint32_t rc = worker_card_->pin_needed(needed)) return rc;
    if (needed && !server_pin.empty()) {
        SecureBuffer offered(server_pin);
        if (worker_card_->verify_pin(offered) == 0) {
            worker_pin_ = std::move(offered);
            needed = false;
        } else {
            VESK_TRACE(TRC_INFO, "RAC: FORMAT: the server's PIN was refused\n");
        }
    }
    for (;;) {
        if (needed) {
            const int shown = dialog.show_modal();
            if (shown == ui::kIdCancel) return 2;
            if (shown != ui::kIdOk) return 1;
            worker_pin_ = dialog.pin();
        }
        // Each attempt is clearcrd's own connection and transaction, given
        // back before the next one (or a box) begins.
        const std::uint32_t cleared = clearcrd::format_card(text_of(worker_pin_), reader.c_str());
        VESK_TRACE(TRC_INFO, "RAC: FORMAT: format_card gave %u\n", cleared);
        if (cleared == clearcrd::kWrongPin) {
            (void)KvappMessageBoxFromStrings(*host, kFormatInvalidPin, kRacStringError, ui::Icon::Error);
            needed = true;
            continue;
        }
        if (cleared) return cleared;
        const std::uint32_t generated = clearcrd::generate_keys(text_of(worker_pin_), reader.c_str());
        VESK_TRACE(TRC_INFO, "RAC: FORMAT: generate_keys gave %u\n", generated);
        if (generated) return generated;
        (void)KvappMessageBoxFromStrings(*host, kFormatFinalStep, kFormatCaption, ui::Icon::Information);
        return 0;
    }
}

} // namespace vesk::agent::rac
