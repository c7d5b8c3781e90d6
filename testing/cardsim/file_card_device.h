#pragma once
// A thin card device over a card model behind the simulator's reader device,
// for profile tests: the test sets its feature and write-option words, its
// card number, life cycle and status, and the device creates, deletes and
// erases files, which the family drivers never do. Every file command goes
// to the model as an APDU through the reader device, so the model's log shows
// what reached the card.
//
// The model beside it (FileCardModel) adds to the generic model:
//   00 A4 04 00 SELECT by DF name (the names the test registers)
//   00 E0 CREATE FILE of a transparent EF (data: identifier, 16-bit size)
//   00 E4 DELETE FILE of a child of the current DF (data: identifier)
//   00 0E ERASE BINARY (15-bit offset in P1 P2, data: 16-bit length)
// and the device verifies and changes PINs with the generic model's VERIFY
// and CHANGE REFERENCE DATA.
#include <atomic>
#include <map>
#include <memory>

#include "cardserver/card_device.h"
#include "testing/cardsim/cardsim.h"
#include "testing/cardsim/sim_reader.h"

namespace vesk::cardsim {

class FileCardModel : public IsoModel {
public:
    // SELECT by DF name of aid makes the DF at path (from the MF) current.
    void add_aid(Bytes aid, Bytes path) { aids_[std::move(aid)] = std::move(path); }

protected:
    Bytes process(const Apdu& apdu) override;

private:
    Bytes select_aid(const Apdu& a);
    Bytes create(const Apdu& a);
    Bytes remove(const Apdu& a);
    Bytes erase(const Apdu& a);
    std::map<Bytes, Bytes> aids_;
};

class FileCardDevice final : public ICardCardDevice, public sComBase {
public:
    FileCardDevice(SimReaderDevice* reader, std::shared_ptr<FileCardModel> model);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t card_features(std::uint32_t& flags) override;
    std::uint32_t card_name(char** name) override;
    std::uint32_t card_number(char** number) override;
    std::uint32_t card_life_cycle(std::uint32_t& state) override;
    std::uint32_t card_status(std::uint32_t& status) override;
    std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t mode) override;
    std::uint32_t stat(CardFileInfo& info) override;
    std::uint32_t select_aid_cmd(const Buffer& aid) override;
    std::uint32_t create_file_cmd(std::uint32_t unused, const CardFileCreateInfo& info) override;
    std::uint32_t delete_file_cmd(const Buffer& path) override;
    std::uint32_t read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) override;
    std::uint32_t write_cmd(std::uint32_t offset, const Buffer& data) override;
    std::uint32_t secure_write_cmd(std::uint32_t offset, const Buffer& data) override;
    std::uint32_t erase_cmd(std::uint32_t offset, std::uint32_t length) override;
    std::uint32_t secure_erase_cmd(std::uint32_t offset, std::uint32_t length) override;
    std::uint32_t verify_pin_cmd(std::uint32_t reference, const Buffer& pin) override;
    std::uint32_t change_pin_cmd(std::uint32_t reference, const Buffer& old_pin, const Buffer& new_pin) override;
    std::uint32_t unblock_cmd(std::uint32_t reference, const Buffer& unblock_code, const Buffer& new_pin) override;
    std::uint32_t get_pin_status_cmd(std::uint32_t reference, std::uint16_t& tries) override;
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t reference, std::uint16_t& tries) override;
    std::uint32_t get_public_key(std::uint32_t key_number, const Buffer& path, Buffer& out) override;
    std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) override;
    std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) override;
    std::uint32_t sym_encrypt_cmd(const Buffer& in, Buffer& out) override;
    std::uint32_t write_options(std::uint32_t& flags) override;
    std::uint32_t read_nadrix_file(Buffer& out) override;
    std::uint32_t issue_card() override;

    // The test's side.
    std::atomic<std::int32_t> features{2};
    std::atomic<std::int32_t> options{0};
    std::atomic<std::int32_t> life_cycle{3};
    std::atomic<std::int32_t> status{1};
    std::string number; // set before use
    // How often the life cycle was asked.
    std::atomic<int> life_cycle_asked{0};

private:
    ~FileCardDevice() override = default;
    // The model's status word as a result: 102 for a missing file.
    std::uint32_t send(const Bytes& apdu, Bytes* data = nullptr);

    sComMember<SimReaderDevice> reader_;
    std::shared_ptr<FileCardModel> model_;
    bool file_selected_ = false;
};

} // namespace vesk::cardsim
