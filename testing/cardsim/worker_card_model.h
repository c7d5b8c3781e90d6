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
// A warm reset forgets the PIN and the selection.
#include <cstdint>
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

    const WorkerCard kind_;
    mutable std::mutex lock_; // guards everything below, against the tests' reads
    FileSystem files_;
    Pin pin_;
    bool verified_ = false;
    std::vector<Bytes> verifies_;
    std::map<std::uint16_t, std::unique_ptr<RsaKeySlot>> factory_; // 4B01, 4B02
    std::set<std::uint8_t> keys_;
    Bytes pending_;
};

std::shared_ptr<WorkerCardModel> make_worker_card_model(WorkerCard kind, const ModelOptions& options = {});

} // namespace vesk::cardsim
