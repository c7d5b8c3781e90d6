#pragma once
// The worker cards that remote administration formats over raw APDUs (test
// code only): IP8, IP9, IP9B and IP10, written from the worker-card APDU and
// file tables, not from the agent's code. The PKCS#15 application is the MF
// itself (its files sit at 3F00 xxxx), selected by the PKCS#15 identifier.
//   00 A4 04 00|0C Lc AID         SELECT the application (90 00, no FCI)
//   00 A4 00 00|0C 02 fid         SELECT FILE: a child of the current DF, the
//                                 DF itself, its parent, a sibling or the MF
//                                 (6A82 when none)
//   00 20 00 81 08 PIN            VERIFY the worker-card PIN (8 bytes, as the
//                                 personalisation stored it: 00-padded);
//                                 63 Cx wrong, 69 83 blocked, 67 00 not 8 bytes
//   00 B0 / 00 D6 off Le|Lc       READ / UPDATE BINARY of the current EF
//                                 (15-bit offset; update needs the PIN: 69 82;
//                                 past the end 6B 00, running over it 67 00)
//   00 0E 00 00 00                ERASE BINARY of the current EF (the PIN)
//   00 CA 01 00 06                IP9 key file: 6 bytes file, modulus bits,
//                                 exponent bits
//   00 CA 01 01 Le                IP9 key file: 2 length bytes and the modulus;
//                                 what does not fit waits for GET RESPONSE
//   00 ED 00 00 05 B6 03 84 01 K  IP10: delete key K (the PIN; 6A 88 none)
//   00 C0 00 00 Le                GET RESPONSE (61 xx while more waits)
// IP10 secure messaging:
//   00 22 41 A4 06 80 01 4F 83 01 03          MSE SET: the AK key
//   00 86 00 00 45 7C 43 85 41 04 Q           GENERAL AUTHENTICATE with the
//                 terminal's ephemeral P-256 key: 61 45, then 7C 43 86 41 04
//                 and the card's; K_enc and K_mac are the first 16 bytes of
//                 SHA-256(Z || 00000001 / 00000002), the counter 1
//   0C|1C INS P1 P2 Lc DOs                    a wrapped command (1C: a
//                 chained part, 90 00): DO87 01 cryptogram (AES-128-CBC,
//                 IV AES(K_enc, counter)), DO97 Le, DO8E the AES-CMAC over
//                 counter || header padded || DOs padded; the counter rises
//                 before the check and again before the answer, which is
//                 DO87, DO99 (the status word) and DO8E, behind 61 xx.
//                 A wrong MAC answers 69 88 and ends the channel.
// A warm reset forgets the PIN, the selection and the channel.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/cardsim/cardsim.h"
#include "testing/cardsim/key_card_model.h"

namespace vesk::cardsim {

enum class WorkerCard { ip8, ip9, ip9b, ip10 };

class WorkerCardModel final : public CardModel {
public:
    // The PIN is options.pin1 (at most 8 bytes); IP9 factory keys of options.bits.
    WorkerCardModel(WorkerCard kind, const ModelOptions& options);
    Bytes atr() const override;
    WorkerCard kind() const noexcept { return kind_; }

    // The bytes of a transparent file by its identifiers below the MF (4402,
    // or 5016 then 4B02); empty when there is none.
    Bytes file(std::initializer_list<std::uint16_t> path) const;
    void set_file(std::initializer_list<std::uint16_t> path, Bytes content);
    // The data of every VERIFY the card received, in order.
    std::vector<Bytes> verify_data() const;
    // IP9: the factory key of 4B01 (1) or 5016/4B02 (2).
    RsaKeySlot* factory_key(int number) const;
    // IP10: the key numbers that hold a key.
    std::set<std::uint8_t> keys() const;
    int pin_tries_left() const;
    // The channel's keys and counter (empty before a setup).
    Bytes channel_enc_key() const;
    Bytes channel_mac_key() const;
    Bytes channel_counter() const;
    // Changes every protected answer before it goes out (tests of the
    // terminal's checks); null: none.
    void set_answer_tamper(std::function<void(Bytes&)> tamper);

protected:
    Bytes process(const Apdu& apdu) override;
    void clear_security_state() override;

private:
    FileNode* find(std::initializer_list<std::uint16_t> path) const;
    FileNode* select_fid(std::uint16_t fid);
    Bytes select(const Apdu& a);
    Bytes verify(const Apdu& a);
    Bytes read_binary(const Apdu& a);
    Bytes update_binary(const Apdu& a);
    Bytes erase_binary(const Apdu& a);
    Bytes key_data(const Apdu& a);
    Bytes delete_key(const Apdu& a);
    Bytes get_response(const Apdu& a);
    Bytes later(const Bytes& data, std::size_t first);
    Bytes dispatch(const Apdu& a);
    Bytes manage_env(const Apdu& a);
    Bytes general_authenticate(const Apdu& a);
    Bytes secure_command(const Apdu& a);

    const WorkerCard kind_;
    mutable std::mutex lock_; // guards everything below, against the tests' reads
    FileSystem files_;
    Pin pin_;
    bool verified_ = false;
    std::vector<Bytes> verifies_;
    std::map<std::uint16_t, std::unique_ptr<RsaKeySlot>> factory_; // 4B01, 4B02
    std::set<std::uint8_t> keys_;
    Bytes pending_;
    // The secure channel.
    bool ak_selected_ = false;
    Bytes enc_key_, mac_key_, counter_, chained_;
    std::function<void(Bytes&)> tamper_;
};

std::shared_ptr<WorkerCardModel> make_worker_card_model(WorkerCard kind, const ModelOptions& options = {});

} // namespace vesk::cardsim
