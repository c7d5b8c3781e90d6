#pragma once
// The cards driven through a minidriver (test code only): the whole card
// state as the minidriver interface sees it (named files, containers with
// their keys, PINs by minidriver number with try counters), answering the
// private command set of sim_minidriver_apdus.h that the simulator's
// minidriver module sends over the card handle. A reset forgets every
// authentication and is counted.
//
//   "dotnet"      a classic .NET card, 1024-bit keys by default, which also
//                 answers the card-module service's tries call (80 C2, then
//                 GET RESPONSE)
//   "idprime940"  an IDPrime 940 card, 2048-bit keys
//
// Containers: record 0 of "mscp/cmapfile" holds key 1 as its key-exchange
// key, record 1 key 2 as its signature key; key 1 is used with PIN 1, key 2
// with PIN 3 (the .NET signature PIN); PIN 4 is the unblocking code.
// "cardid" holds the 16-byte serial, "nrxfile" is absent until a test puts
// it, "mscp/msroots" is absent.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "testing/cardsim/key_card_model.h"

namespace vesk::cardsim {

inline constexpr std::uint8_t kMinidriverSerial[16] = {0x4D, 0x53, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA,
                                                       0xDC, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
inline constexpr const char* kDotnetAtr = "3B1696417374726964";
inline constexpr const char* kIdprime940Atr = "3B7F96000080318065B0850400111202F0829000";

class MinidriverCardModel : public KeyCardModel {
public:
    struct File {
        Bytes content;
        std::uint8_t access = 1; // sim_minidriver_apdus.h
    };
    struct Container {
        std::string guid;
        int key_exchange = 0; // key number of the key-exchange key, 0: none
        int signature = 0;
        std::uint8_t pin = 1;
    };

    // Files by path ("mscp/cmapfile", "cardid"); tests change them freely.
    std::map<std::string, File>& card_files() noexcept { return files_by_path_; }
    Bytes* file(const std::string& path);
    std::vector<Container>& containers() noexcept { return containers_; }
    // The container map made from containers() and the keys' sizes.
    Bytes container_map() const;
    // Takes a key out of its container, as on a card whose keys were never
    // made (the container map keeps its record).
    void drop_key(int number) { keys_[number].slot.reset(); }
    // Resets seen since the card was made.
    int resets() const noexcept { return resets_; }
    // False when a certificate file could not be read.
    bool certificates_ok() const noexcept { return ok_certs_; }
    // The minidriver PIN (1, 3, 4).
    Pin* md_pin(std::uint8_t number) { return pin(number); }

protected:
    MinidriverCardModel(Bytes atr, const ModelOptions& options);
    Bytes process(const Apdu& a) override;
    void clear_security_state() override;
    // A family's own commands; null for the private set's answers.
    virtual std::optional<Bytes> family_command(const Apdu&) { return std::nullopt; }

private:
    bool authenticated(std::uint8_t pin);
    Bytes verify(const Apdu& a);
    Bytes change(const Apdu& a);
    Bytes read_file(const Apdu& a);
    Bytes write_file(const Apdu& a);
    Bytes create_file(const Apdu& a);
    Bytes private_op(const Apdu& a);
    Bytes public_key(const Apdu& a);
    Bytes generate(const Apdu& a);
    // The key of a container's key spec, and its number; null when none.
    RsaKeySlot* container_key(std::uint8_t index, std::uint8_t spec, int* number = nullptr);
    const Container* container(std::uint8_t index) const;

    std::map<std::string, File> files_by_path_;
    std::vector<Container> containers_;
    Bytes operand_;
    int resets_ = 0;
    bool ok_certs_ = true;
};

std::shared_ptr<MinidriverCardModel> make_dotnet_model(const ModelOptions& options);
std::shared_ptr<MinidriverCardModel> make_idprime940_model(const ModelOptions& options);

} // namespace vesk::cardsim
