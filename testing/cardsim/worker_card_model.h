#pragma once
// The worker cards that remote administration formats over raw APDUs (test
// code only): IP8, IP9, IP9B and IP10, written from the worker-card APDU and
// file tables, not from the agent's code. The PKCS#15 application is the MF
// itself (its files sit at 3F00 xxxx), selected by the PKCS#15 identifier.
//   00 A4 04 00|0C Lc AID         SELECT the application (90 00, no FCI)
//   00 A4 00 00|0C 02 fid         SELECT FILE: a child of the current DF, the
//                                 DF itself, its parent, a sibling or the MF
//                                 (6A82 when none); P2 00 answers 61 xx with
//                                 the SetCOS FCI (setcos_fci.h) waiting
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
//   00 CB 00 FF 08 B6 03 83 01 K 7F 49 80
//                                 IP10: the public key of a generated key K
//                                 behind 61 xx: 7F49 {81 modulus, 82
//                                 exponent} (6A 88 none)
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
// IP9 key generation (on the selected key file, the PIN verified):
//   00 46 00 00 09 92 00 04 00 00 11 01 00 01 a 1024-bit key, exponent 65537
//                 (69 85 when the file already holds one)
// IP10 terminal authentication and key generation, over the channel only:
//   22 41 B6 06 83 01 01 95 01 80          MSE SET: the CA key 01 for certificates
//   2A 00 BE CVC                           PSO VERIFY CERTIFICATE: 7F21 {7F4E
//                 body, 5F37 r||s}, ECDSA-SHA256 over the 7F4E element under
//                 the trusted CA key; the body's 5F20 (8 bytes) names the
//                 terminal, its 7F49 {86 04 x y} is the terminal's key
//   22 81 A4 0D 83 08 ref 95 01 80          MSE SET AT: ref must be that 5F20
//   84 00 00 08                            GET CHALLENGE: 8 random bytes
//   82 00 00 48 id8 r||s                   EXTERNAL AUTHENTICATE: ECDSA over
//                 SHA-256(terminal's ephemeral x || id8 || challenge || card's
//                 ephemeral x || the trusted authentication block)
//   46 02 K 08 7F 49 05 82 03 01 00 01     GENERATE a 2048-bit key K (after
//                 the terminal and the PIN): 7F49 {81 modulus, 82 exponent}
// The IP10 card carries the PKCS#15 files the card server reads: EF.DIR
// 2F00, ODF 5031 (AODF 4401, PrkDF 4408, CDF 4407, useful CDF 4405, data
// objects 4406, each as 3F00 fid), TokenInfo 5032 and the AODF 4401 with
// the worker-card PIN (reference 81, authId 01).
// A warm reset forgets the PIN, the selection, the channel and the terminal.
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
    // IP10: the CA's P-256 public key (x || y) the terminal certificate must
    // be signed with, and the block the terminal's signature covers last.
    void set_terminal_trust(Bytes ca_public, Bytes auth_block);
    // GENERATE answers this status word and makes no key (0: it works).
    void set_generate_refusal(std::uint16_t sw);
    // The key made by GENERATE: an IP9 key file (5B01, 5B05) or an IP10 key
    // number; null when none.
    RsaKeySlot* generated_key(std::uint16_t file_or_number) const;
    // IP10: the data of the last EXTERNAL AUTHENTICATE and the input whose
    // SHA-256 the card checked its signature over (empty before one).
    Bytes external_authenticate_data() const;
    Bytes terminal_signed_input() const;
    // IP10: every command that came over the channel, unwrapped: the class
    // byte as sent (without the chaining bit), INS P1 P2, then Lc (one byte,
    // or 00 and two above 255) and the data, then Le when DO97 carried one.
    std::vector<Bytes> secure_commands() const;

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
    Bytes public_key(const Apdu& a);
    Bytes delete_key(const Apdu& a);
    Bytes get_response(const Apdu& a);
    Bytes later(const Bytes& data, std::size_t first);
    Bytes dispatch(const Apdu& a);
    Bytes manage_env(const Apdu& a);
    Bytes general_authenticate(const Apdu& a);
    Bytes secure_command(const Apdu& a);
    Bytes generate(const Apdu& a);
    Bytes verify_certificate(const Apdu& a);
    Bytes get_challenge(const Apdu& a);
    Bytes external_authenticate(const Apdu& a);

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
    bool secure_ = false; // the command being served came over the channel
    Bytes terminal_x_, card_x_;
    // Terminal authentication.
    Bytes ca_public_, auth_block_;
    bool ca_selected_ = false, terminal_selected_ = false, terminal_ok_ = false;
    Bytes terminal_name_, terminal_public_, challenge_, ea_data_, ta_input_;
    std::vector<Bytes> secure_log_;
    std::uint16_t generate_refusal_ = 0;
    std::map<std::uint16_t, std::unique_ptr<RsaKeySlot>> generated_; // 5B01, 5B05; IP10 key numbers
};

std::shared_ptr<WorkerCardModel> make_worker_card_model(WorkerCard kind, const ModelOptions& options = {});

} // namespace vesk::cardsim
