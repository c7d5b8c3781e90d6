#pragma once
// The rac3 object of one reader and the card in it: the card's state for the
// server, the PIN texts it hands over, PIN changes and unblocking, blocking
// the authentication PIN (after the user's yes), certificates added and
// deleted, the card written, and signing (card_sign.cpp). Its children are
// one key or certificate object per public key and certificate that the
// card's credentials list.
//
// The card and its credentials are swapped by card events under card_lock_;
// a member takes its references under the lock and uses them outside it, so
// a card taken out during a call leaves the call with a card object that
// answers 5501.
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/rac/rac_object.h"
#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::agent::rac {

// The machine list of the signing kinds that make the card sign what the
// server alone chose ("pkcs10foreignerKey", "xml"): each string value names
// one kind.
inline constexpr const char* kRacSignTypesKey = "Software\\Brovanta\\Kelvaro\\RacSignTypes";
// The longest data argument of a method, before anything is decoded.
inline constexpr std::size_t kRacMaxInput = 10u * 1024 * 1024;
// What a method answers (code 0) when the user said no.
inline constexpr const char* kRacCanceled = "CANCELED";
// The caption of the card object's questions.
inline constexpr const char* kRacConsentCaption = "Kelvaro card administration";

class CRacCardObject final : public CRacObject {
public:
    // `parent` is kept without a reference; `soft` marks a soft reader.
    CRacCardObject(IRacObject* parent, bool soft) : parent_(parent), soft_(soft) {}

    [[nodiscard]] std::uint32_t open_reader(const char* name);
    bool has_reader();
    // The card in the reader (re)loaded, the children made from its
    // credentials; and the card gone.
    [[nodiscard]] std::uint32_t card_inserted();
    [[nodiscard]] std::uint32_t card_removed();

    const RacMember* get_member_table() const override;

    // What a member works with: the card and its credentials as they were
    // when it started (null without a card).
    struct Loaded {
        Ref<ICardCard> card;
        Ref<ISecCredentials> credentials;
    };
    Loaded loaded();
    // The held PIN of id 1, 2 or 3 (a copy; empty when none is held).
    SecureBuffer held_pin(std::uint8_t id);

    // The method "sign" (card_sign.cpp).
    static std::uint32_t sign(CRacObject& self, const RacArgs& args, std::string& result);

private:
    ~CRacCardObject() override = default;
    void drop_children();

    static std::uint32_t get_card_present(CRacObject& self, std::string& value);
    static std::uint32_t get_hw(CRacObject& self, std::string& value);
    static std::uint32_t set_auth_pin(CRacObject& self, std::string_view value);
    static std::uint32_t set_sign_pin(CRacObject& self, std::string_view value);
    static std::uint32_t set_pin3(CRacObject& self, std::string_view value);
    static std::uint32_t get_card_type(CRacObject& self, std::string& value);
    static std::uint32_t get_serial_number(CRacObject& self, std::string& value);
    static std::uint32_t get_card_status(CRacObject& self, std::string& value);
    static std::uint32_t get_card_life_cycle(CRacObject& self, std::string& value);
    static std::uint32_t get_pin1_status(CRacObject& self, std::string& value);
    static std::uint32_t get_pin1_remaining(CRacObject& self, std::string& value);
    static std::uint32_t get_pin2_status(CRacObject& self, std::string& value);
    static std::uint32_t get_pin2_remaining(CRacObject& self, std::string& value);
    static std::uint32_t get_pin1_unblocking(CRacObject& self, std::string& value);
    static std::uint32_t get_pin2_unblocking(CRacObject& self, std::string& value);
    static std::uint32_t get_ndx_file(CRacObject& self, std::string& value);
    static std::uint32_t change_pin(CRacObject& self, const RacArgs& args, std::string& result);
    static std::uint32_t block_card(CRacObject& self, const RacArgs& args, std::string& result);
    static std::uint32_t unblock_pin(CRacObject& self, const RacArgs& args, std::string& result);
    static std::uint32_t create(CRacObject& self, const RacArgs& args, std::string& result);
    static std::uint32_t delete_(CRacObject& self, const RacArgs& args, std::string& result);
    static std::uint32_t write(CRacObject& self, const RacArgs& args, std::string& result);

    void set_pin(std::uint8_t id, std::string_view value);

    [[maybe_unused]] IRacObject* parent_;
    const bool soft_;
    std::mutex card_lock_; // guards reader_name_, reader_, card_, credentials_ and the held PINs
    std::string reader_name_;
    Ref<ICardReader> reader_;
    Ref<ICardCard> card_;
    Ref<ISecCredentials> credentials_;
    SecureBuffer pins_[3]; // ids 1, 2, 3
};

// The Sign/Cancel question before the card signs, on the program's dialog
// host: true only for Sign. No host: no.
bool rac_confirm_sign(const std::string& text);

} // namespace vesk::agent::rac
