#pragma once
// The eToken (card device type 7): one object that is the card device, the
// card profile and the credential provider "dotnet" of its credentials,
// reaching the token through the minidriver that the card-type database
// names for the card type "eToken" and through the smart-card provider for
// its containers' certificates, public keys and key 2's signatures. Every
// exchange selects the token's applet first and ends with CardDeauthenticate
// or a reset, so the token never stays authenticated between operations; the
// one user PIN serves both keys and is cached in a zeroising buffer until it
// is forgotten, the card goes or the object is destroyed.
//
// Keys and credentials hold the card's link, not the card: once the card is
// gone their calls fail with 5501 instead of reaching freed memory.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardserver/card_device.h"
#include "cardserver/drivers/common/pin_caches.h"
#include "cardserver/minidriver/card_module.h"
#include "cardserver/minidriver/smart_card_provider.h"
#include "cardserver/pcsc/winscard.h"
#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

class eTokenCard;

// What keys and credentials hold of their card.
class eTokenLink final : public ISecCredentialProvider, public sComBase {
public:
    explicit eTokenLink(eTokenCard* card) : card(card) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override;
    std::uint32_t unregister_object(const char* name, std::uint32_t type) override;
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type) override;
    std::uint32_t process_pacs() override;
    // The card, or null once it has been destroyed.
    eTokenCard* card;

private:
    ~eTokenLink() override = default;
};

// Card view and device view; the provider view is the link.
class eTokenCard final : public ICardCardProfile, public ICardCardDevice, public drv::PinCache {
public:
    eTokenCard(ICardReaderDevice* reader, ICardCardServerEx* server, std::shared_ptr<pcsc::Winscard> winscard);

    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t add_ref() override { return static_cast<std::uint32_t>(++count_); }
    std::uint32_t release() override;

    // ICardCard
    std::uint32_t get_in_reader(char** reader) override;
    std::uint32_t get_card_name(char** name) override { return card_name(name); }
    std::uint32_t get_card_life_cycle(std::uint32_t& state) override { return card_life_cycle(state); }
    std::uint32_t get_card_status(std::uint32_t& status) override { return card_status(status); }
    std::uint32_t present(std::uint32_t& present) override;
    std::uint32_t get_reader(ICardReader** out) override;
    std::uint32_t get_card_number(char** number) override { return card_number(number); }
    std::uint32_t identify(ISecCredentials** out) override;
    std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) override;
    std::uint32_t pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) override;
    std::uint32_t pin_needed(std::uint8_t pin, std::uint32_t& needed) override;
    std::uint32_t pin_needed_ex(std::uint32_t kind, std::uint32_t& first, std::uint32_t& second) override;
    std::uint32_t pin_length(std::uint8_t pin, std::uint16_t& minimum, std::uint16_t& maximum) override;
    std::uint32_t pin_files(std::uint16_t& count) override;
    std::uint32_t pin_change_status(std::uint8_t pin, std::uint32_t& status) override;
    std::uint32_t pin_change_date(std::uint8_t pin, TTime& date) override;
    std::uint32_t verify_pin(const char* pin, std::uint8_t ref) override;
    std::uint32_t change_pin(const char* old_pin, const char* new_pin, std::uint8_t ref) override;
    std::uint32_t unblock_pin(const char* code, const char* new_pin, std::uint8_t ref) override;
    std::uint32_t create_object(std::uint32_t type, IBase** out) override;
    std::uint32_t add_object(const char* name, std::uint32_t type, IBase* object) override;
    std::uint32_t delete_object(const char* name, std::uint32_t type) override;
    std::uint32_t write() override;
    std::uint32_t get_card_issuer(IBase** out) override;
    std::uint32_t get_card_device(ICardCardDevice** out) override;
    std::uint32_t read_nadrix_file(Buffer& out) override;
    std::uint32_t read_encrypted_pin(std::uint8_t pin, Buffer& out) override;
    std::uint32_t read_mothercard_publickey(Buffer& out) override;
    std::uint32_t set_pin_change_status(std::uint8_t pin, std::uint32_t& status) override;
    std::uint32_t verify_pin_pinpad(std::uint8_t pin) override;
    // ICardCardProfile
    std::uint32_t open(ICardReaderDevice* reader, ICardCardDevice* device) override;

    // ICardCardDevice
    std::uint32_t card_features(std::uint32_t& features) override;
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
    std::uint32_t verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) override;
    std::uint32_t change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) override;
    std::uint32_t unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) override;
    std::uint32_t get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) override;
    std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) override;
    std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) override;
    std::uint32_t sym_encrypt_cmd(const Buffer& in, Buffer& out) override;
    std::uint32_t write_options(std::uint32_t& options) override;
    std::uint32_t issue_card() override;

    // The provider view, through the link.
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out);
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type);

    // What the keys ask of their token: the raw private-key operation of key
    // 1 (decryption on the token) or key 2 (a signature through the
    // provider), and the DER RSAPublicKey of a key's container.
    [[nodiscard]] std::uint32_t transform(std::uint32_t key, const Buffer& in, Buffer& out);
    [[nodiscard]] std::uint32_t container_public_key(std::uint32_t key, Buffer& out);

    // Wipes the cached user PIN (the card server's forget-PINs request, which
    // arrives on another thread than the card's calls).
    void forget_pins() noexcept override;

private:
    struct Entry {
        std::string name;
        std::uint32_t type;
        sComMember<IBase> object;
    };
    class Frame;

    ~eTokenCard();
    [[nodiscard]] std::uint32_t select_applet();
    [[nodiscard]] std::uint32_t token_tries(std::uint16_t& tries);
    [[nodiscard]] std::uint32_t read_certificates_from_card(sComMember<ICertCertificate>& auth,
                                                            sComMember<ICertCertificate>& sign);
    [[nodiscard]] std::uint32_t read_ca_certificates(std::vector<Entry>& found);
    [[nodiscard]] std::uint32_t write_container(const std::string& container, std::uint32_t spec, const char* name,
                                                const char* missing_key_text);
    [[nodiscard]] std::uint32_t write_roots();
    [[nodiscard]] std::uint32_t list_private_keys();
    [[nodiscard]] std::uint32_t reader_event(std::uint32_t code);
    [[nodiscard]] std::uint32_t sign_with_provider(const Buffer& block, Buffer& out);
    [[nodiscard]] std::uint32_t user_context(const std::string& container, md::SmartCardContext& out);

    std::atomic<std::int32_t> count_{1};
    sComMember<ICardCardServerEx> server_;
    sComMember<ICardReaderDevice> reader_;
    std::shared_ptr<pcsc::Winscard> sc_;
    sComMember<eTokenLink> link_;
    std::string reader_name_;
    std::string card_name_;
    std::string card_number_;
    std::uint32_t life_cycle_ = 0;
    // The cached user PIN, reached only through these: forget_pins runs on
    // the card server's signal thread while calls run under the reader's
    // transaction.
    [[nodiscard]] bool pin_cached() const;
    [[nodiscard]] SecureBuffer cached_pin() const;
    void cache_pin(const char* pin);
    mutable std::mutex pin_lock_;
    SecureBuffer user_pin_; // the PIN's bytes, no terminator; empty: not verified
    std::uint32_t change_forced_ = 0;
    std::uint32_t min_pin_length_ = 4;
    bool keys_listed_ = false;
    sComMember<ISecCredentials> credentials_;
    std::vector<Entry> entries_;
    pcsc::ScContext context_ = 0;
    pcsc::ScHandle card_ = 0;
    md::MinidriverContext md_;
    std::string auth_container_, sign_container_;
};

// The factory of card device type 7; `winscard` null: pcsc-lite.
std::uint32_t eTokenCardCreate(ICardReaderDevice* reader, ICardCardServerEx* server, ICardCardDevice** out,
                               std::shared_ptr<pcsc::Winscard> winscard = nullptr);

} // namespace vesk
