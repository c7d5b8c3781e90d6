#pragma once
// The soft EID reader's classes. Private to this folder.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::soft_detail {

class CSoftReaderDriver;
class CSoftReaderDevice;
class CSoftReaderCard;

// Kelvaro/SoftCert under the user's application data; false when the
// application data folder cannot be found.
[[nodiscard]] bool soft_root(std::filesystem::path& out);

class CSoftReaderKey final : public IAlgPrivateKey, public sComBase {
public:
    CSoftReaderKey(CSoftReaderCard* card, std::string name, ICertCertificate* cert, IPkcs12* p12);
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t get_alg(IAlgAlgorithm** out) override;
    std::uint32_t clone(IAlgKey** out) override;
    std::uint32_t get_keysize(std::uint32_t& bits) override;
    std::uint32_t get_data(Buffer& encoded) override;
    std::uint32_t get_public_key(IAlgPublicKey** out) override;
    std::uint32_t sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) override;
    std::uint32_t unwrap(const Buffer& wrapped, Buffer& value) override;
    std::uint32_t encrypt(const Buffer& block, Buffer& result) override;
    std::uint32_t get_info(const char* name, Buffer& value) override;
    std::uint32_t set_info(const char* name, const Buffer& value) override;

    // What the card calls.
    std::uint32_t pin_needed(std::uint32_t& needed);
    std::uint32_t pin_remain(std::uint16_t& remain);
    std::uint32_t submit_pin(const char* pin);
    std::uint32_t change_pin(const char* old_pin, const char* new_pin);
    std::uint32_t unblock_pin();

    const std::string& name() const noexcept { return name_; }
    ICertCertificate* certificate() const noexcept { return cert_.get(); }

private:
    ~CSoftReaderKey() override;
    void read_counter();
    void save_counter();
    // Runs one read-modify-write of the shared counter under the soft EID's
    // named lock, so that processes of the user lose no update.
    template <class Step>
    void update_counter(Step step);
    // After a private-key operation: the signature key locks itself.
    void after_operation();

    sComMember<CSoftReaderCard> card_;
    const std::string name_;
    sComMember<ICertCertificate> cert_;
    sComMember<IPkcs12> p12_;
    sComMember<IAlgPrivateKey> private_key_; // null while locked
    std::uint32_t unlocked_ = 0;
    std::uint16_t pin_remain_ = 0; // m_sPinRemain: as last read or written
};

class CSoftReaderCard final : public ICardCard, public sComBase {
public:
    explicit CSoftReaderCard(CSoftReaderDevice* device);
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t get_in_reader(char** reader) override;
    std::uint32_t get_card_name(char** name) override;
    std::uint32_t get_card_life_cycle(std::uint32_t& state) override;
    std::uint32_t get_card_status(std::uint32_t& status) override;
    std::uint32_t present(std::uint32_t& present) override;
    std::uint32_t get_reader(ICardReader** out) override;
    std::uint32_t get_card_number(char** number) override;
    std::uint32_t identify(ISecCredentials** out) override;
    std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) override;
    std::uint32_t pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) override;
    std::uint32_t pin_needed(std::uint8_t pin, std::uint32_t& needed) override;
    std::uint32_t pin_needed_ex(std::uint32_t kind, std::uint32_t& auth_needed, std::uint32_t& sign_needed) override;
    std::uint32_t pin_length(std::uint8_t pin, std::uint16_t& min, std::uint16_t& max) override;
    std::uint32_t pin_files(std::uint16_t& count) override;
    std::uint32_t pin_change_status(std::uint8_t pin, std::uint32_t& status) override;
    std::uint32_t pin_change_date(std::uint8_t pin, TTime& when) override;
    std::uint32_t verify_pin(const char* pin, std::uint8_t reference) override;
    std::uint32_t change_pin(const char* old_pin, const char* new_pin, std::uint8_t reference) override;
    std::uint32_t unblock_pin(const char* unblock_code, const char* new_pin, std::uint8_t reference) override;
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

    // Loads the folder again; keys whose certificate is unchanged stay.
    std::uint32_t refresh();
    CSoftReaderDevice* device() const noexcept { return device_.get(); }
    // Drops the reference the card holds on its device (the device detaches).
    void release_device();

private:
    ~CSoftReaderCard() override;
    std::uint32_t identify_locked(ISecCredentials** out);
    // The key of a PIN reference; null when there is none; 504 for another
    // reference.
    std::uint32_t key_for(std::uint8_t reference, CSoftReaderKey** key, const char* unknown_text);

    // Guards the key list, the credentials and the principal id: a refresh
    // and the calls on the card do not overlap.
    std::recursive_mutex lock_;
    sComMember<CSoftReaderDevice> device_;
    sComMember<ISecCredentials> credentials_;
    std::vector<sComMember<CSoftReaderKey>> keys_;
    std::string principal_id_;
};

class CSoftReaderDevice final : public ICardReaderDevice, public sComBase {
public:
    CSoftReaderDevice(CSoftReaderDriver* driver, std::string name, std::string folder);
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t reader_type(std::uint32_t& type) override;
    std::uint32_t name(char** name) override;
    std::uint32_t driver_name(char** name) override;
    std::uint32_t card_present(std::uint32_t& present) override;
    std::uint32_t get_atr(Buffer& atr) override;
    std::uint32_t get_historical_bytes(Buffer& bytes) override;
    std::uint32_t power_up() override;
    std::uint32_t power_down() override;
    std::uint32_t command(std::uint32_t kind, const Buffer& apdu, Buffer& response) override;
    std::uint32_t stop() override;
    std::uint32_t start() override;
    std::uint32_t open_card(ICardCard** out) override;
    std::uint32_t get_info(std::uint32_t code, Buffer& out) override;

    std::uint32_t refresh();
    // Sets the removed flag and releases the card.
    void detach();
    const std::string& reader_name() const noexcept { return name_; }
    // The folder's own name under the root, as the scan found it.
    const std::string& folder() const noexcept { return folder_; }

private:
    ~CSoftReaderDevice() override = default;
    std::uint32_t make_card_locked();

    std::mutex lock_; // guards card_ and removed_
    const std::string name_;
    const std::string folder_;
    sComMember<CSoftReaderCard> card_;
    std::uint32_t removed_ = 0;
};

class CSoftReaderDriver final : public ICardReaderDriver, public sComBase {
public:
    explicit CSoftReaderDriver(ICardCardServerEx* server);
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t refresh() override;

private:
    ~CSoftReaderDriver() override;
    void report(const char* kind, const std::string& name, CSoftReaderDevice* device);

    std::mutex scan_; // one scan at a time
    std::mutex lock_; // guards devices_
    ICardCardServerEx* server_ = nullptr; // not counted: the server holds the driver
    std::vector<sComMember<CSoftReaderDevice>> devices_;
};

} // namespace vesk::soft_detail
