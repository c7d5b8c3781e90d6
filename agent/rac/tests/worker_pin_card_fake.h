#pragma once
// A worker card's PIN 1 for the PIN dialog's tests: a PIN, its attempts,
// and what the card server answers.
#include <string>

#include "agent/rac/rac_format.h"
#include "core/runtime/base/errors.h"

namespace vesk::agent::rac::testing {

class CountingPinCard final : public WorkerPinCard {
public:
    std::string pin = "12345678";
    int tries = 3;
    std::uint32_t other_failure = 0; // verify_pin answers this when set
    std::uint32_t pin_needed(bool& needed) override {
        needed = true;
        return 0;
    }
    std::uint32_t pin_remain(std::uint16_t& count) override {
        count = std::uint16_t(tries);
        return 0;
    }
    std::uint32_t verify_pin(const SecureBuffer& typed) override {
        if (other_failure) return other_failure;
        if (tries == 0) return E_CARD_AUTHPIN_BLOCKED;
        if (std::string(reinterpret_cast<const char*>(typed.data()), typed.size()) == pin) {
            tries = 3;
            return 0;
        }
        --tries;
        return E_CARD_WRONG_AUTHPIN;
    }
};

} // namespace vesk::agent::rac::testing
