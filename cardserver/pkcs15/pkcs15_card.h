#pragma once
// Pkcs15Card: the card profile of a card whose PKCS#15 application the card
// server recognised. Clients see it as the opened card (ICardCardProfile);
// the credentials it hands out ask it for their entries
// (ISecCredentialProvider). It drives the card through the card device and
// the reader device, always inside its card lock.
//
// No mutex of its own: the card server's card proxy holds the reader's
// transaction mutex for every forwarded call. Only the count is atomic.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cardserver/card_device.h"
#include "cardserver/drivers/common/pin_caches.h"
#include "cardserver/pkcs15/card_keys.h"
#include "cardserver/pkcs15/card_objects.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/alg_interfaces.h"

namespace vesk {

class CTokenInfo;
class CUnusedSpace;
class Pkcs15Cache;
class Pkcs15CertificateCache;
class ICertCertificate;
struct PKCS15Objects;

// Which application the card has selected.
enum Pkcs15Application : std::int32_t {
    kAppUnknown = 0,
    kAppPkcs15 = 1,
    kAppNadrix = 2,
    kAppMasterFile = 3,
};

// Cards address files with 16 bits; a longer reach would be cut.
inline constexpr std::uint32_t kPkcs15MaxOffset = 0xFFFF;
// A length rounded up to a multiple of 4 (capability bit 0).
constexpr std::uint32_t pkcs15_round_up4(std::uint32_t n) { return (n + 3u) & ~3u; }

// write_file modes.
inline constexpr std::int32_t kWriteExisting = 2;
inline constexpr std::int32_t kWriteCreate = 3;

class Pkcs15Card final : public sComBase,
                         public ICardCardProfile,
                         public ISecCredentialProvider,
                         public drv::PinCache {
public:
    explicit Pkcs15Card(ICardCardServerEx* server);
    // The card server's forget-PINs request, from any thread: the PINs are
    // wiped by the next call that takes the card (the profile's state is
    // only touched under the reader's transaction), before any PIN is
    // presented again.
    void forget_pins() noexcept override { m_forgetPins.store(true, std::memory_order_release); }

    std::uint32_t query_interface(const IID& id, void** out) override;
    SCOM_IMPLEMENT_REFCOUNT

    // ICardCard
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
    // ICardCardProfile
    std::uint32_t open(ICardReaderDevice* reader, ICardCardDevice* device) override;
    // ISecCredentialProvider
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override;
    std::uint32_t unregister_object(const char* name, std::uint32_t type) override;
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type) override;
    std::uint32_t process_pacs() override;

    // The card lock: the outermost holder powers the reader up and selects
    // the PKCS#15 application; the last one powers it down.
    class Lock {
    public:
        explicit Lock(Pkcs15Card& card) : card_(card), rc_(card.acquire()) {}
        ~Lock() {
            if (rc_ == 0) card_.release_lock();
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        // 0 when held; else the error of taking it.
        std::uint32_t result() const noexcept { return rc_; }

    private:
        Pkcs15Card& card_;
        std::uint32_t rc_;
    };

    // Application and file access.
    [[nodiscard]] std::uint32_t select_pkcs15_application();
    [[nodiscard]] std::uint32_t select_nadrix_application();
    [[nodiscard]] std::uint32_t select_master_file();
    [[nodiscard]] std::uint32_t select_application(const Buffer& path, std::int32_t application);
    [[nodiscard]] std::uint32_t read_file_range(const Buffer& path, std::uint32_t offset, std::uint32_t size,
                                                Buffer* out, std::int32_t application);
    [[nodiscard]] std::uint32_t read_file(const Buffer& path, Buffer* out, std::int32_t application);
    [[nodiscard]] std::uint32_t write_file(const Buffer& path, const Buffer& data, std::uint32_t offset,
                                           std::int32_t mode, std::int32_t application);
    [[nodiscard]] std::uint32_t erase_file(const Buffer& path, std::uint32_t offset, std::uint32_t length,
                                           std::int32_t application);
    [[nodiscard]] std::uint32_t check_life_cycle();
    // The device's capability word (bit 0: lengths rounded up to 4).
    [[nodiscard]] std::uint32_t capabilities(std::int32_t* out);

    // PINs (ids 1 authentication, 2 signature, 3 administration key).
    // The state of a PIN; for id 2 an expired linger deadline is applied first.
    PinState* pin_state(std::uint32_t id);
    // Wipes every PIN when the card server asked to forget them.
    void apply_forgotten_pins();
    [[nodiscard]] std::uint32_t submit_pin(std::uint32_t id, std::string_view text);
    void set_pin_needed(std::uint32_t id, std::uint32_t needed, bool immediate);
    // Refused presentations: needed again and the cached value wiped, so
    // that a stale value is never sent to the card a second time.
    void forget_pin(std::uint32_t id);
    std::uint32_t card_pin_id(std::uint32_t id);
    [[nodiscard]] std::uint32_t find_pin_object(std::uint32_t id, CPKCS15AuthenticationObject** out);
    [[nodiscard]] std::uint32_t build_pin_block(std::string_view text, std::uint32_t id, SecureBuffer& out);
    [[nodiscard]] std::uint32_t select_pin_path(std::uint32_t id);
    [[nodiscard]] std::uint32_t reverify_pin(std::uint32_t id, bool select_path);
    // The block of a new PIN; 500 when the PIN does not fit it.
    [[nodiscard]] std::uint32_t check_new_pin(std::string_view text, std::uint32_t id, SecureBuffer& block);
    // The personalisation application's record of a new PIN, wrapped with
    // the mother card's public key (the DER of its file).
    [[nodiscard]] std::uint32_t encrypted_pin_record(std::string_view text, const Buffer& key_file, Buffer* out);
    // A changed PIN object into the AODF, and the TokenInfo's lastUpdate;
    // failures are only traced.
    void write_pin_objects();
    // Seconds since 1970; tests replace it to move time.
    std::int64_t (*m_clock)() = nullptr;
    std::int64_t now() const;

    // Credentials.
    [[nodiscard]] std::uint32_t publish_private_keys(std::uint32_t id);
    [[nodiscard]] std::uint32_t read_public_keys(IAlgPublicKey** auth, IAlgPublicKey** sign);
    sComMember<ISecCredentials> m_credentialsObject;
    // What keys and the credentials object hold instead of the profile.
    sComMember<Pkcs15CardLink> m_link;
    std::int32_t m_authPublished = 0;
    std::int32_t m_signPublished = 0;
    std::int32_t m_publicKeysRead = 0;
    // Symmetric keys were added or deleted since the last write.
    std::int32_t m_symmetricKeysChanged = 0;
    std::string m_manufacturerId;

    // Lists.
    [[nodiscard]] std::uint32_t add_credential(const char* name, std::int32_t type, IBase* object,
                                               CCardObject* card_object,
                                               Pkcs15CredentialLoad load = Pkcs15CredentialLoad::none);
    // Fills an entry's object (a certificate proxy reads its card object).
    [[nodiscard]] std::uint32_t load_credential(Pkcs15CredentialObject& entry);
    [[nodiscard]] std::uint32_t remove_credential(const char* name, std::int32_t type);
    CCardObject* add_card_object(const Buffer& path, bool has_index_length, std::uint16_t index,
                                 std::uint16_t length, const Buffer& iD, std::int32_t role, const Buffer& authId,
                                 CPKCS15Object* parent);
    CCardCertObject* add_card_cert_object(const Buffer& path, bool has_index_length, std::uint16_t index,
                                          std::uint16_t length, const Buffer& iD, std::int32_t role,
                                          const Buffer& authId, CPKCS15Object* parent);
    CCardCertObject* add_direct_cert_object(const Buffer& iD, std::int32_t role, CPKCS15Object* parent);
    CCardObject* add_direct_object(const Buffer& iD, std::int32_t role);
    [[nodiscard]] std::uint32_t classify_objects();

    // Lookups; each first assigns the roles once (a failure finds nothing).
    CCardObject* find_card_object(std::int32_t role);
    std::uint32_t count_card_objects(std::int32_t role);
    // The scan position after the object found is kept for the next one.
    CCardObject* first_card_object(std::int32_t role);
    CCardObject* find_card_object_by_id(std::int32_t role, const Buffer& iD);
    CPKCS15Objects* find_directory(std::int32_t kind);
    CPKCS15Objects* find_last_directory(std::int32_t kind);
    // The directory that holds an entry, or null.
    CPKCS15Objects* directory_of(const CPKCS15Object* entry);

    // A file's content through the registry cache: the copy when the cache
    // is valid and holds it, else read from the card and stored.
    [[nodiscard]] std::uint32_t read_cached_file(const Buffer& path, Buffer* out);
    // The certificate of a CDF entry, read and decoded (none while the
    // preload is off).
    [[nodiscard]] std::uint32_t load_certificate(const PKCS15CertificateType& entry, ICertCertificate** out);
    // The DER certificate of a file area.
    [[nodiscard]] std::uint32_t read_certificate(const Buffer& path, bool has_index_length, std::uint16_t index,
                                                 std::uint16_t length, Buffer* out);
    // The card object of the credentials' CA certificate as a new entry;
    // none (and 0) without a "ca" credential.
    [[nodiscard]] std::uint32_t prepare_ca_certificate(CCardObject** out);
    // Opening: the EF.DIR step and one ODF record.
    [[nodiscard]] std::uint32_t read_dir_file();
    [[nodiscard]] std::uint32_t process_odf_entry(PKCS15Objects& entry);
    // The two halves of write: to a personalised card, and the issuing write.
    [[nodiscard]] std::uint32_t write_incremental();
    [[nodiscard]] std::uint32_t write_issuing(std::uint32_t properties);
    [[nodiscard]] std::uint32_t write_symmetric_keys();
    // The pending certificate of credential `at` onto a personalised card.
    [[nodiscard]] std::uint32_t write_pending_certificate(std::size_t at);
    // The card server told of a change (`what`, for the trace) on this
    // card's reader: the reader name's error is returned, the event's only
    // traced.
    [[nodiscard]] std::uint32_t tell_card_server(std::uint32_t code, const char* what);

    // The state other parts of the profile work on.
    sComMember<ICardCardServerEx> m_cardServer;
    std::vector<Pkcs15CredentialObject> m_credentials;
    std::vector<std::unique_ptr<CCardObject>> m_cardObjects;
    std::vector<std::unique_ptr<CPKCS15Objects>> m_directories;
    PinState m_pin1;
    PinState m_pin2;
    PinState m_pin3;
    std::int32_t m_changeForced = 0;
    std::int32_t m_multiSignTime = 0;
    sComMember<ICardReaderDevice> m_readerDevice;
    sComMember<ICardCardDevice> m_cardDevice;
    std::int32_t m_selectedApplication = kAppPkcs15;
    Buffer m_selectedFile;
    std::string m_cardName;
    std::string m_cardNumber;
    std::int32_t m_lifeCycle = 0;
    std::int32_t m_lockDepth = 0;
    std::atomic<bool> m_forgetPins{false};
    std::unique_ptr<CUnusedSpace> m_unusedSpace;
    std::unique_ptr<CTokenInfo> m_tokenInfo;
    std::unique_ptr<Pkcs15Cache> m_cache;
    std::unique_ptr<Pkcs15CertificateCache> m_certificateCache;
    std::size_t m_enumCursor = 0;
    Buffer m_applicationPath;
    std::int32_t m_objectsClassified = 0;
    std::int32_t m_certificatePreload = 1;
    Buffer m_pkcs15Dir;
    Buffer m_odfPath;
    Buffer m_tokenInfoPath;
    Buffer m_unusedSpacePath;
    Buffer m_odfContent;
    std::uint8_t m_erasedIsFF = 0;

private:
    ~Pkcs15Card() override;
    [[nodiscard]] std::uint32_t acquire();
    void release_lock();
    bool classified();
    // open after the lock is taken; *clear_cache set when a failure must
    // empty the card's registry cache.
    [[nodiscard]] std::uint32_t open_locked(bool* clear_cache);
    // Drops the card objects whose entries belong to a directory that failed to load.
    void drop_card_objects_of(const CPKCS15Objects& directory);
};

// Creates a profile for the card server (one reference for the caller); always 0.
std::uint32_t CreatePkcs15Profile(ICardCardServerEx* server, ICardCardProfile** out);

} // namespace vesk
