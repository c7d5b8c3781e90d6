#pragma once
// The eToken model (test code only): a minidriver card with 1024-bit keys and
// one user PIN for both containers (record 0 key 1 as its key-exchange key,
// record 1 key 2 as its signature key, both under PIN 1; PIN 4 unblocks it),
// which also answers the token's own commands:
//   80 1C 00 00 00              select the token's applet (90 00), unless
//                               the model was told to answer it 6D 00 as an
//                               older token does
//   00 A4 04 00 07 A0 00 00 03 12 02 02   the same by SELECT of its AID
//   00 A4 08 04 04 66 66 50 00 [00]       SELECT of the test object file
//   80 07 00 11 06 10 04 04 20 23 06 00   GET TEST OBJECT INFO of that
//                               file: 16 bytes, byte 15 the user PIN's
//                               tries left
// Its answer to reset is one that the built-in table gives card device
// type 7; its card type in the card-type database is "eToken".
#include <memory>

#include "testing/cardsim/minidriver_card_model.h"

namespace vesk::cardsim {

inline constexpr const char* kEtokenAtr = "3BD518008131FE7D8073C82110F4";
inline constexpr const char* kEtokenCardType = "eToken";

class EtokenModel final : public MinidriverCardModel {
public:
    explicit EtokenModel(const ModelOptions& options);
    // 80 1C answered 6D 00: the applet is reached by its AID only.
    void set_old_applet(bool old) noexcept { old_applet_ = old; }
    // Applet selections since the card was made.
    int applet_selections() const noexcept { return selections_; }
    // Other commands that came after a reset before the applet was selected.
    int commands_without_applet() const noexcept { return unselected_; }

protected:
    std::optional<Bytes> family_command(const Apdu& a) override;
    void clear_security_state() override;

private:
    bool old_applet_ = false;
    bool test_file_ = false;
    bool selected_ = false;
    int selections_ = 0;
    int unselected_ = 0;
};

std::shared_ptr<EtokenModel> make_etoken_model(const ModelOptions& options);

} // namespace vesk::cardsim
