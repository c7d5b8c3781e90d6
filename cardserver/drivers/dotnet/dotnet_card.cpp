// The .NET card: card device, card profile and credential provider in one
// object. Every exchange after open runs in the card access frame: the card
// handle is reconnected with a reset (so no verification outlives an
// operation) and one PC/SC transaction holds the card; the cached PINs are
// presented again inside it.
#include "cardserver/drivers/dotnet/dotnet_card.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cardserver/drivers/common/driver_util.h"
#include "cardserver/drivers/dotnet/dotnet_answers.h"
#include "cardserver/drivers/dotnet/dotnet_impl.h"
#include "cardserver/minidriver/root_store.h"
#include "cardserver/pcsc/pcsc.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/content_registry.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using md::error_name;

constexpr const char* kFamily = "DOTNET";
// The same name may be listed under several types, for instance "auth" as a certificate and as a
// private key, so look-ups compare name and type together.
constexpr std::uint32_t kTypePublicKey = 1, kTypePrivateKey = 2, kTypeCertificate = 3, kTypeCard = 7;
constexpr std::size_t kMaxEntryName = 24;
// The block size in bytes of a 2048-bit RSA key, 2048 / 8 = 256, the longer of the two key lengths
// used here. private_op refuses longer input.
constexpr std::size_t kMaxBlock = 256;

std::uint32_t u(LONG v) { return static_cast<std::uint32_t>(v); }

// The card-module service's remoting call of the remaining tries.
constexpr std::uint8_t kTriesCall[] = {0x80, 0xC2, 0x00, 0x00, 0x16, 0xD8, 0x00, 0x05, 0x6F, 0x00, 0xC0, 0x4B, 0x4E, 0x7F,
                                       0xBD, 0x6D, 0x08, 0x00, 0x04, 0x4D, 0x53, 0x43, 0x4D, 0x00, 0x00, 0x00, 0x00};
// Index of the role byte in kTriesCall. The two users of the table copy it and overwrite this byte
// in their copy, so the constant itself stays unchanged.
constexpr std::size_t kTriesRole = 23;

// 5500 after a failing PC/SC or minidriver call, traced with its name.
std::uint32_t call_failed(const char* call, std::uint32_t rc, const char* text) {
    const std::string name = error_name(rc);
    VESK_TRACE(TRC_ERROR, "DOTNET:%s failed %s\n", call, name.c_str());
    // text serves as the format string. With a %s the error name is filled in; without one, as in
    // "SCardConnect failed", the extra argument is ignored. A text passed here must therefore hold
    // no other format specifier.
    return VeskReportError(E_CARD_ERROR, text, name.c_str());
}
// 5500 after a failing CryptoAPI call.
std::uint32_t crypt_failed(const char* call, std::uint32_t rc, const char* text) {
    VESK_TRACE(TRC_ERROR, "DOTNET:%s failed %x\n", call, rc);
    return VeskReportError(E_CARD_ERROR, "%s", text);
}

std::uint32_t bare(std::uint32_t code) { return drv::bare_error(code); }

// Reads an optional number. Whatever keeps the value from being read leads to the fallback, so the
// constructor needs no error path for its settings.
std::uint32_t dword_setting(vyx::CfgKey key, const char* name, std::uint32_t fallback) {
    std::uint32_t v = 0, size = sizeof v;
    return vyx::CfgGetValue(key, name, vyx::CfgTypeDword, 0, &v, &size) == vyx::CfgOk ? v : fallback;
}

// Lengths are compared first, so a prefix does not match. The characters of the string are cast to
// unsigned char because std::tolower is undefined for negative values other than EOF.
bool equal_nocase(std::span<const std::uint8_t> a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(a[i]) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The padding callback of the context: the data at the start of a new heap
// buffer of the width asked for.
std::uint32_t copy_pad(const md::CardSigningInfo& info, std::uint32_t width, std::uint8_t** out, std::uint32_t* size) {
    // calloc leaves zeros behind the copied data: width 128 with 32 bytes of data gives 32 copied
    // bytes and 96 zeros. A zero width still asks for one byte, since calloc may return null for
    // zero bytes and that would look like a lack of memory. Data longer than width is cut to fit.
    auto* p = static_cast<std::uint8_t*>(std::calloc(width ? width : 1, 1));
    if (!p) return u(SCARD_E_NO_MEMORY);
    std::memcpy(p, info.data.data(), std::min<std::size_t>(width, info.data.size()));
    *out = p;
    *size = width;
    return 0;
}

// One listed credential object. The entry holds its own reference, so the object stays alive after
// the local variable that created it is gone.
struct Entry {
    std::string name;
    std::uint32_t type;
    sComMember<IBase> object;
};

// Position of one listing. It holds copies of names and types rather than positions in entries_,
// so entries can be added or erased between two calls of list without disturbing it.
struct EntryIterator {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    std::size_t at = 0;
};
using EntryIteratorWrap = IteratorWrap<EntryIterator>;

// open connects to the card, loads the card module and picks the two containers. Operations such
// as verify_pin and private_op then run inside a Frame. A successful verification fills auth_pin_
// or sign_pin_, and later operations present that value again, because a Frame begins with a
// reset. Key number 1 stands for the authentication container and 2 for the signature container
// throughout. Credentials and keys reach the card through link_, so they may outlive it.
class DotnetCard final : public ICardCardDevice,
                         public ICardCardProfile,
                         public DotnetCardOps,
                         public drv::PinCache,
                         public sComBase {
public:
    DotnetCard(ICardReaderDevice* reader, ICardCardServerEx* server, pcsc::Winscard* sc);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (!out) return kSComNoInterface;
        // IBase is answered with the ICardCardDevice pointer. The choice must stay fixed, so that
        // two queries for IBase on one card compare equal although the class has several interface
        // bases.
        if (id == IBase::iid || id == ICardCardDevice::iid) {
            *out = static_cast<ICardCardDevice*>(this);
        } else if (id == ICardCard::iid || id == ICardCardProfile::iid) {
            *out = static_cast<ICardCardProfile*>(this);
        } else if (id == ISecCredentialProvider::iid) {
            // The link is an object of its own and does its own reference counting. Returning here
            // skips the add_ref below, which would count a reference on the card that nobody
            // releases.
            return link_->query_interface(id, out);
        } else {
            *out = nullptr;
            return kSComNoInterface;
        }
        add_ref();
        return 0;
    }

    // --- device view
    std::uint32_t card_features(std::uint32_t& features) override {
        features = kFeatureTwoPins;
        return 0;
    }
    std::uint32_t card_name(char** name) override { return drv::out_string(card_name_.c_str(), name); }
    std::uint32_t card_number(char** number) override {
        // Until open has read the serial number this placeholder is stored and returned. open
        // later overwrites it with the real number.
        if (card_number_.empty()) card_number_ = "000000";
        return drv::out_string(card_number_.c_str(), number);
    }
    std::uint32_t card_life_cycle(std::uint32_t& state) override;
    std::uint32_t card_status(std::uint32_t& status) override;
    // Nothing is sent to the card. An empty path is reported as bad data, and other paths get the
    // plain file-missing code without an error report.
    std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t) override {
        if (path.size == 0) return VeskReportError(E_DATA_ERROR, "The file ID value is invalid!\n");
        return bare(kCardFileMissing);
    }
    std::uint32_t stat(CardFileInfo&) override { return drv::not_supported("stat", kFamily); }
    std::uint32_t select_aid_cmd(const Buffer& aid) override {
        if (aid.size == 0) return VeskReportError(E_DATA_ERROR, "The aid value is invalid!\n");
        // The length is compared before memcmp, so a shorter aid is not read past its end. A match
        // sends nothing to the card; it confirms that the aid is the one this driver serves.
        if (static_cast<std::size_t>(aid.size) == sizeof kDotnetCardAid &&
            std::memcmp(aid.data, kDotnetCardAid, sizeof kDotnetCardAid) == 0)
            return 0;
        return bare(kCardFileMissing);
    }
    std::uint32_t create_file_cmd(std::uint32_t, const CardFileCreateInfo&) override {
        return drv::not_supported("create_file_cmd", kFamily);
    }
    std::uint32_t delete_file_cmd(const Buffer&) override { return drv::not_supported("delete_file_cmd", kFamily); }
    std::uint32_t read_cmd(std::uint32_t, std::uint32_t, Buffer&) override { return drv::not_supported("read_cmd", kFamily); }
    std::uint32_t write_cmd(std::uint32_t, const Buffer& data) override {
        if (data.size == 0) return VeskReportError(E_DATA_ERROR, "The data that should be writen on the card is invaild!\n");
        return drv::not_supported("write_cmd", kFamily);
    }
    std::uint32_t secure_write_cmd(std::uint32_t, const Buffer&) override {
        return drv::not_supported("secure_write_cmd", kFamily);
    }
    std::uint32_t erase_cmd(std::uint32_t, std::uint32_t) override { return drv::not_supported("erase_cmd", kFamily); }
    std::uint32_t secure_erase_cmd(std::uint32_t, std::uint32_t) override {
        return drv::not_supported("secure_erase_cmd", kFamily);
    }
    std::uint32_t verify_pin_cmd(std::uint32_t, const Buffer&) override {
        return drv::not_supported("verify_pin_cmd", kFamily);
    }
    std::uint32_t change_pin_cmd(std::uint32_t, const Buffer&, const Buffer&) override {
        return drv::not_supported("change_pin_cmd", kFamily);
    }
    std::uint32_t unblock_cmd(std::uint32_t, const Buffer&, const Buffer&) override {
        return drv::not_supported("unblock_cmd", kFamily);
    }
    std::uint32_t get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t, std::uint16_t&) override {
        return drv::not_supported("pin_unblock_attempt_cmd", kFamily);
    }
    std::uint32_t get_public_key(std::uint32_t, const Buffer&, Buffer&) override {
        return drv::not_supported("get_public_key", kFamily);
    }
    // Uses the signature key as a plain RSA private-key operation. transform leads to
    // CardRSADecrypt and not to CardSignData, so neither a hash algorithm nor a padding is named
    // to the card module.
    std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) override {
        if (block.size == 0) return VeskReportError(E_INTERNAL, "Bad param input");
        return transform(2, block, out);
    }
    // Uses key 1, whose container choose_containers picked because it has a key-exchange key.
    std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) override {
        if (cryptogram.size == 0) return VeskReportError(E_INTERNAL, "Bad param input");
        return transform(1, cryptogram, out);
    }
    std::uint32_t sym_encrypt_cmd(const Buffer&, Buffer&) override {
        VESK_TRACE(TRC_ERROR, "VESK: DotnetCard sym_encrypt_cmd not implemented\n");
        return VeskReportError(E_NOT_SUPPORTED, "Not implemented");
    }
    std::uint32_t write_options(std::uint32_t& options) override {
        options = 0;
        return 0;
    }
    std::uint32_t read_nadrix_file(Buffer& out) override;
    std::uint32_t issue_card() override { return VeskReportError(E_NOT_SUPPORTED, "Not implmented"); }

    // --- card view
    std::uint32_t get_in_reader(char** reader) override { return reader_->name(reader); }
    std::uint32_t get_card_name(char** name) override { return card_name(name); }
    std::uint32_t get_card_life_cycle(std::uint32_t& state) override { return card_life_cycle(state); }
    std::uint32_t get_card_status(std::uint32_t& status) override { return card_status(status); }
    std::uint32_t present(std::uint32_t& present) override { return reader_->card_present(present); }
    std::uint32_t get_reader(ICardReader** out) override {
        return reader_->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
    }
    std::uint32_t get_card_number(char** number) override { return card_number(number); }
    std::uint32_t identify(ISecCredentials** out) override;
    std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) override;
    std::uint32_t pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) override;
    std::uint32_t pin_needed(std::uint8_t pin, std::uint32_t& needed) override {
        std::lock_guard g(pins_lock_);
        // Looks at the cache and does not ask the card. An empty cache gives 1, a filled one 0,
        // and an unknown reference gives 0 as well.
        needed = pin == kPinAuth ? auth_pin_.empty() : pin == kPinSign ? sign_pin_.empty() : 0;
        return 0;
    }
    std::uint32_t pin_needed_ex(std::uint32_t kind, std::uint32_t& auth_needed, std::uint32_t& sign_needed) override {
        auth_needed = sign_needed = 0;
        // Just the result that kind selects is looked up. Kind 1 with an empty authentication
        // cache gives 1 and 0; a kind other than 1 or 2 leaves both at 0.
        if (kind == 1) return pin_needed(kPinAuth, auth_needed);
        if (kind == 2) return pin_needed(kPinSign, sign_needed);
        return 0;
    }
    std::uint32_t pin_length(std::uint8_t, std::uint16_t& min, std::uint16_t& max) override {
        min = static_cast<std::uint16_t>(min_pin_length_);
        max = 8;
        return 0;
    }
    std::uint32_t pin_files(std::uint16_t& count) override {
        std::uint32_t features = 0;
        (void)card_features(features);
        count = (features & kFeatureTwoPins) ? 2 : 1;
        return 0;
    }
    std::uint32_t pin_change_status(std::uint8_t, std::uint32_t& status) override {
        // change_needed_ is tested first, so a forced change has no effect until the initial PIN
        // has been seen. False gives 2; true gives 1 when change_forced_ is 0 and 3 otherwise.
        status = !change_needed_ ? 2 : change_forced_ ? 3 : 1;
        VESK_TRACE(TRC_FLOW, "VESK: .NET card pin_change_status %s.\n",
                   status == 2 ? "NOT_NEEDED" : status == 3 ? "FORCE" : "NEEDED");
        return 0;
    }
    std::uint32_t pin_change_date(std::uint8_t, TTime&) override {
        VESK_TRACE(TRC_ERROR, "VESK: DotnetCard pin_change_date not implemented\n");
        return VeskReportError(E_NOT_SUPPORTED, "Not implmented");
    }
    std::uint32_t verify_pin(const char* pin, std::uint8_t reference) override;
    std::uint32_t change_pin(const char* old_pin, const char* new_pin, std::uint8_t reference) override;
    std::uint32_t unblock_pin(const char* unblock_code, const char* new_pin, std::uint8_t reference) override;
    std::uint32_t create_object(std::uint32_t type, IBase** out) override;
    std::uint32_t add_object(const char* name, std::uint32_t type, IBase* object) override;
    std::uint32_t delete_object(const char* name, std::uint32_t type) override;
    std::uint32_t write() override;
    std::uint32_t get_card_issuer(IBase**) override { return VeskReportError(E_NOT_SUPPORTED, "Not implmented"); }
    std::uint32_t get_card_device(ICardCardDevice** out) override {
        return query_interface(ICardCardDevice::iid, reinterpret_cast<void**>(out));
    }
    std::uint32_t read_encrypted_pin(std::uint8_t, Buffer&) override {
        VESK_TRACE(TRC_ERROR, "VESK: DotnetCard encrypted_pin not implemented\n");
        return VeskReportError(E_NOT_SUPPORTED, "Not implmented");
    }
    std::uint32_t read_mothercard_publickey(Buffer&) override {
        VESK_TRACE(TRC_ERROR, "VESK: DotnetCard mothercard_publickey not implemented\n");
        return VeskReportError(E_NOT_SUPPORTED, "Not implmented");
    }
    std::uint32_t set_pin_change_status(std::uint8_t, std::uint32_t&) override { return 0; }
    std::uint32_t verify_pin_pinpad(std::uint8_t) override {
        return VeskReportError(E_NOT_SUPPORTED, "verify_pin_pinpad");
    }
    std::uint32_t open(ICardReaderDevice* reader, ICardCardDevice* device) override;

    // --- provider view (through the link) and the keys' operations
    std::uint32_t find(const char* name, std::uint32_t type, IBase** out) override;
    std::uint32_t list(IBase** iterator, char** name, std::uint32_t& type) override;
    // Shares private_op with do_sign. The last argument chooses between the plain RSA operation
    // here and a SHA-256 signature that the card module pads itself.
    std::uint32_t transform(std::uint32_t key, const Buffer& in, Buffer& out) override {
        return private_op(key, in, out, false);
    }
    std::uint32_t do_sign(std::uint32_t key, const Buffer& in, Buffer& out) override {
        return private_op(key, in, out, true);
    }
    std::uint32_t container_public_key(std::uint32_t key, Buffer& out) override;
    bool classic() const noexcept override { return classic_; }

    // Reached through the PIN cache registry, possibly while an operation is running, hence the
    // lock. private_op works on its own copy of the PIN, so a call that already has its copy
    // carries on.
    void forget_pins() noexcept override {
        std::lock_guard g(pins_lock_);
        auth_pin_.clear();
        sign_pin_.clear();
    }

private:
    ~DotnetCard() override;

    // The card access frame: reconnect with a reset, then one transaction
    // that the frame's end (or its destruction) closes.
    class Frame {
    public:
        explicit Frame(DotnetCard& card) : card_(card) {}
        ~Frame() { end(); }
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;
        // The texts of the two failures ("%s" takes the error name).
        std::uint32_t begin(const char* reconnect_text, const char* begin_text);
        // A PIN was presented: the card is reset when the frame ends, so
        // that the verification does not outlive the operation for another
        // connection to the card.
        void authenticated() noexcept { reset_ = true; }
        void end() {
            // Methods call end early and the destructor calls it again; begun_ turns the second
            // call into a no-op. It is also false after a failed begin, when there is no
            // transaction to close. The result is dropped because the outcome of the operation is
            // already settled.
            if (begun_)
                (void)card_.sc_->end_transaction(card_.md_.data().card, reset_ ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
            begun_ = false;
        }

    private:
        DotnetCard& card_;
        bool begun_ = false;
        bool reset_ = false;
    };

    // md_ is filled by the CardAcquireContext step of open. Steps of open that follow it can still
    // fail, so true means that a module context exists, not that the containers are known.
    bool opened() const noexcept { return static_cast<bool>(md_); }
    std::uint32_t not_open() const { return VeskReportError(E_CARD_ERROR, "The card is not open"); }
    // Asks the card-module service over the PC/SC handle: first the call, then a GET RESPONSE for
    // the length given in the second status byte. It opens no transaction, so the caller must
    // already be inside a Frame.
    std::uint32_t get_tries_remaining(std::uint32_t md_pin, std::uint32_t& tries);
    std::uint32_t read_certificates_from_card(sComMember<ICertCertificate>* auth, sComMember<ICertCertificate>* sign);
    // 0 or the certificate's load failure; `acquire_rc` is the container's.
    std::uint32_t read_container_certificate(const std::string& container, std::uint32_t spec,
                                             sComMember<ICertCertificate>* out, std::uint32_t& acquire_rc);
    std::uint32_t read_ca_certificates();
    std::uint32_t write_container(const std::string& container, std::uint32_t spec, const char* name,
                                  const char* missing_key_text);
    std::uint32_t write_roots();
    // Runs one private-key operation from PIN copy to result: it presents the cached PIN inside a
    // Frame, turns the input into the byte order of the card module, and turns the answer back
    // before it fills out.
    std::uint32_t private_op(std::uint32_t key, const Buffer& in, Buffer& out, bool sign);
    std::uint32_t acquire_with_pin(const std::string& container, md::SmartCardContext& ctx);
    void list_entry(const std::string& name, std::uint32_t type, IBase* object);
    void list_private_key(std::uint32_t key);
    std::uint32_t send_reader_event(std::uint32_t code);
    std::uint32_t pin_changed(std::uint8_t reference, const SecureBuffer& fresh);

    sComMember<ICardCardServerEx> server_;
    sComMember<ICardReaderDevice> reader_;
    pcsc::Winscard* sc_;
    // Given to credentials and keys in place of the card. The card holds those objects itself, so
    // a counted reference from them back to the card would form a cycle and keep it alive.
    sComMember<DotnetLink> link_;
    std::string card_name_;
    // 0 means not read yet or to be read again, 2 means that no authentication certificate was
    // found, and 3 that one was. card_life_cycle fills it on demand; write and a blocked PIN set
    // it back to 0.
    std::uint32_t life_cycle_ = 0;
    std::mutex pins_lock_; // the two caches, also reached from forget_pins
    drv::CachedPin auth_pin_, sign_pin_;
    bool change_needed_ = false;
    std::uint32_t change_forced_ = 0;
    // False for the two card names that open tests. It decides between 1024-bit and 2048-bit keys
    // and selects how get_pin_status_cmd obtains its count.
    bool classic_ = true;
    std::string initial_pin_ = "5836";
    std::uint32_t min_pin_length_ = 4;
    // Keep a repeated verify_pin, or an identify that follows it, from listing the same private
    // key twice.
    bool auth_key_listed_ = false, sign_key_listed_ = false;
    // Assigned in the last step of identify, so it stays null until one identify has succeeded
    // completely. Later calls return this object without reading the card.
    sComMember<ISecCredentials> credentials_;
    std::string card_number_;
    // Kept in the order of listing. find returns the first match, so an earlier entry hides a
    // later one with the same name and type.
    std::vector<Entry> entries_;
    std::string reader_name_;
    // Stored in the object as soon as it is established, so the destructor releases it even when a
    // later step of open fails.
    pcsc::ScContext context_ = 0;
    md::MinidriverContext md_;
    std::string provider_;
    std::string auth_container_, sign_container_;
    // Record number in the container map, 0 or 1. The signature container is the other of the two,
    // which is why a single index is enough.
    std::uint8_t auth_index_ = 0;
};

// A null sc selects the pcsc-lite implementation. The settings are optional: without the
// configuration key, or without a single value in it, the defaults stay in force, for example a
// minimum PIN length of 4.
DotnetCard::DotnetCard(ICardReaderDevice* reader, ICardCardServerEx* server, pcsc::Winscard* sc)
    : server_(server), reader_(reader), sc_(sc ? sc : pcsc::pcsc_lite_winscard().get()),
      link_(sComMember<DotnetLink>::adopt(new DotnetLink(this))) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "CardProfiles", ".NET", 0) == vyx::CfgOk) {
        vyx::CfgKeyPtr key(k);
        change_forced_ = dword_setting(k, "ChangeForced", 0);
        min_pin_length_ = dword_setting(k, "MinPinLength", 4);
        char text[50] = {};
        std::uint32_t size = sizeof text - 1;
        if (vyx::CfgGetValue(k, "InitialPin", vyx::CfgTypeString, 0, text, &size) == vyx::CfgOk) {
            // size goes in as 49, one less than the array, and min caps what comes back, so the
            // terminator lands at index 49 at the latest. A returned size of 4 puts it at index 4.
            text[std::min<std::uint32_t>(size, sizeof text - 1)] = '\0';
            initial_pin_ = text;
        }
    }
    // Done last, when the settings are in place, because forget_pins can arrive from here on.
    drv::register_pin_cache(this);
}

DotnetCard::~DotnetCard() {
    // Comes first, so that the registry no longer refers to this object while its members are
    // being taken down.
    drv::unregister_pin_cache(this);
    // Keys or credentials may still be held elsewhere. With the pointer cleared, look-ups and
    // listings through the link answer that the card has been removed and do not follow a dangling
    // pointer.
    link_->card = nullptr;
    credentials_.reset();
    entries_.clear();
    // The handle is copied out because md_.reset drops the data that holds it. The module context
    // goes first, then the connection, and the PC/SC context last, the reverse of the order in
    // which open acquired them.
    const pcsc::ScHandle card = md_.data().card;
    md_.reset();
    if (card) (void)sc_->disconnect(card, SCARD_LEAVE_CARD);
    if (context_) (void)sc_->release_context(context_);
}

std::uint32_t DotnetCard::Frame::begin(const char* reconnect_text, const char* begin_text) {
    if (!card_.opened()) return card_.not_open();
    md::CardData& d = card_.md_.data();
    // The reset ends a verification left by an earlier operation, which is why callers that need
    // the PIN present it again afterwards. The protocol is written back into d because a reconnect
    // may negotiate another one and get_tries_remaining passes it to transmit.
    if (std::uint32_t rc = card_.sc_->reconnect(d.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                                SCARD_RESET_CARD, d.protocol))
        return call_failed("SCardReconnect", rc, reconnect_text);
    if (std::uint32_t rc = card_.sc_->begin_transaction(d.card))
        return call_failed("SCardBeginTransaction", rc, begin_text);
    // Set after both calls have succeeded. After a failed begin, the frame therefore ends no
    // transaction it does not own.
    begun_ = true;
    return 0;
}

// --- open ----------------------------------------------------------------------------

std::uint32_t DotnetCard::open(ICardReaderDevice* reader, ICardCardDevice*) {
    // A null reader keeps the one given to the constructor.
    if (reader && reader != reader_.get()) reader_ = reader;
    LibString name;
    if (std::uint32_t rc = reader_->name(name.put())) return rc;
    reader_name_ = name.c_str();
    VESK_TRACE(TRC_INFO, "DOTNET: Using reader %s\n", reader_name_.c_str());
    if (std::uint32_t rc = reader_->power_down()) return rc;

    md::CardData data;
    // The version goes in as a request. A module may settle on a lower one during acquire, so the
    // value in md_ is checked once more after that step.
    data.version = md::kCardDataVersionSix;
    // The module allocates and frees through these callbacks, so memory can pass between both
    // sides. They have to be in place before acquire hands the data to the module.
    data.alloc = md::heap_alloc;
    data.realloc = md::heap_realloc;
    data.free = md::heap_free;
    data.pad_data = copy_pad;
    data.winscard = sc_;
    if (std::uint32_t rc = sc_->establish_context(context_))
        return call_failed("SCardEstablishContext", rc, "SCardEstablishContext failed");
    data.context = context_;
    if (std::uint32_t rc = sc_->connect(context_, reader_name_.c_str(), SCARD_SHARE_SHARED,
                                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, data.card, data.protocol))
        return call_failed("SCardConnect", rc, "SCardConnect failed");
    // Until the context holds it, the handle is ours to close.
    struct Handle {
        DotnetCard& card;
        pcsc::ScHandle h;
        ~Handle() {
            if (h) (void)card.sc_->disconnect(h, SCARD_LEAVE_CARD);
        }
    } handle{*this, data.card};
    if (std::uint32_t rc = sc_->get_attrib(data.card, SCARD_ATTR_ATR_STRING, data.atr))
        return call_failed("SCardGetAttrib", rc, "SCardGetAttrib failed");
    const std::vector<std::string> names = pcsc::ListCardTypes(data.atr);
    if (names.empty()) return call_failed("SCardListCards", u(SCARD_E_UNKNOWN_CARD), "SCardListCards failed");
    data.card_name = names[0];
    // An ATR can match several card types and normally the first one decides. For this name the
    // second match is used instead, and a card with no second match is refused as unknown.
    if (data.card_name == "EID (Instant EID IP10)") {
        if (names.size() < 2) return call_failed("SCardListCards", u(SCARD_E_UNKNOWN_CARD), "SCardListCards failed");
        data.card_name = names[1];
    }
    card_name_ = data.card_name;
    // Tested after the replacement above, so the second name counts when the first was passed
    // over. Names other than these two are classic.
    classic_ = card_name_ != "IDPrime MD T=0" && card_name_ != "IDPrime 940 SIS T=0";

    std::string module_path;
    // Two look-ups for one card name. The first gives the path of the card module that is loaded
    // below; the second gives the provider name that is later used to open the key containers.
    if (std::uint32_t rc = pcsc::GetCardTypeProviderName(card_name_, pcsc::kProviderCardModule, module_path)) {
        VESK_TRACE(TRC_ERROR, "DOTNET:SCardGetCardTypeProviderName failed %s, .NET card is not supported on this system\n",
                   error_name(rc).c_str());
        return VeskReportError(E_CARD_ERROR, "SCardGetCardTypeProviderName failed");
    }
    if (std::uint32_t rc = pcsc::GetCardTypeProviderName(card_name_, pcsc::kProviderCsp, provider_))
        return call_failed("SCardGetCardTypeProviderName", rc, "SCardGetCardTypeProviderName(2) failed");

    std::shared_ptr<md::CardModule> module;
    if (std::uint32_t rc = md::CardModule::load(module_path, module)) {
        VESK_TRACE(TRC_ERROR, "DOTNET:LoadLibrary failed %x\n", rc);
        return VeskReportError(E_CARD_ERROR, "LoadLibrary failed");
    }
    // Both arguments are moved from, so the code below reads md_.data() and no longer uses data.
    if (std::uint32_t rc = md_.acquire(std::move(module), std::move(data)))
        return call_failed("CardAcquireContext", rc, "CardAcquireContext failed");
    // md_ now holds the handle and the card's destructor will disconnect it. If h stayed set, the
    // guard would disconnect the card as soon as open returns.
    handle.h = 0;
    if (md_.data().version < md::kCardDataVersionSix) {
        VESK_TRACE(TRC_ERROR, "DOTNET:Card minidriver only support version %d, we require version 6",
                   static_cast<int>(md_.data().version));
        return VeskReportError(E_CARD_ERROR, "Card minidriver version");
    }

    md::CardData& d = md_.data();
    // The serial number and the container map are read in one transaction, so another program
    // cannot change the card between the two reads.
    if (std::uint32_t rc = sc_->begin_transaction(d.card))
        return call_failed("SCardBeginTransaction", rc, "SCardBeginTransaction failed");
    struct End {
        DotnetCard& card;
        // open presents no PIN, so there is no verification to clear and the card can be left as
        // it is.
        ~End() { (void)card.sc_->end_transaction(card.md_.data().card, SCARD_LEAVE_CARD); }
    } end{*this};
    std::uint8_t serial[32] = {};
    std::uint32_t serial_size = 0;
    if (std::uint32_t rc = md_->CardGetProperty(md::CP_CARD_SERIAL_NO, serial, serial_size, 0))
        return call_failed("CardGetProperty", rc, "CardGetProperty failed");
    // Ten bytes are the least that cover the eight used for the card number, at indexes 2 to 9. A
    // shorter answer is an error and does not lead to a shorter number.
    if (serial_size < 10) return call_failed("CardGetProperty", u(SCARD_E_UNEXPECTED), "CardGetProperty failed");
    card_number_ = drv::hex_text(std::span<const std::uint8_t>(serial + 2, 8));

    std::vector<std::uint8_t> map;
    if (std::uint32_t rc = md_->CardReadFile(md::szBASE_CSP_DIR, md::szCONTAINER_MAP_FILE, 0, map))
        return call_failed("CardReadFile", rc, "CardReadFile failed");
    dotnet::ContainerChoice choice;
    if (std::uint32_t rc = dotnet::choose_containers(map, choice)) return rc;
    // private_op addresses a container by this index, while the certificate functions open it by
    // its qualified name. Both come from the same choice and must be set together.
    auth_index_ = choice.auth_index;
    auth_container_ = md::qualified_container_name(reader_name_, choice.auth_guid);
    sign_container_ = md::qualified_container_name(reader_name_, choice.sign_guid);
    VESK_TRACE(TRC_INFO, "DOTNET: open Auth container %s\n", auth_container_.c_str());
    VESK_TRACE(TRC_INFO, "DOTNET: open Sign container %s\n", sign_container_.c_str());
    return 0;
}

// --- tries ---------------------------------------------------------------------------

std::uint32_t DotnetCard::get_tries_remaining(std::uint32_t md_pin, std::uint32_t& tries) {
    tries = 0;
    md::CardData& d = md_.data();
    std::uint8_t call[sizeof kTriesCall];
    std::memcpy(call, kTriesCall, sizeof call);
    // The user role becomes 1 and the signature PIN 4, the same values that get_pin_status_cmd
    // derives from PIN references 1 and 2.
    call[kTriesRole] = md_pin == md::ROLE_USER ? 1 : 4;
    std::uint8_t r1[2];
    std::size_t n1 = sizeof r1;
    if (std::uint32_t rc = sc_->transmit(d.card, d.protocol, call, sizeof call, r1, n1)) {
        const std::string name = error_name(rc);
        VESK_TRACE(TRC_ERROR, "DOTNET:SCardTransmit failed %s\n", name.c_str());
        return VeskReportError(E_CARD_ERROR, "SCardTransmit failed %s", name.c_str());
    }
    if (n1 < 2) return VeskReportError(E_CARD_ERROR, ".NET card get_pin_status_cmd got wrong return");
    const std::uint8_t get[5] = {0x00, 0xC0, 0x00, 0x00, r1[1]};
    std::uint8_t r2[258];
    // A length byte of 0 stands for 256 in a short command, and two status bytes follow the data.
    // 0C gives 12 + 2 = 14, and 00 gives 258, exactly the size of r2.
    std::size_t n2 = std::size_t(r1[1] ? r1[1] : 256) + 2;
    if (std::uint32_t rc = sc_->transmit(d.card, d.protocol, get, sizeof get, r2, n2)) {
        const std::string name = error_name(rc);
        VESK_TRACE(TRC_ERROR, "DOTNET:SCardTransmit failed %s\n", name.c_str());
        return VeskReportError(E_CARD_ERROR, "SCardTransmit failed %s", name.c_str());
    }
    return dotnet::tries_of_module_answer(std::span<const std::uint8_t>(r2, n2), tries);
}

std::uint32_t DotnetCard::get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    tries = 0;
    if (!classic_) {
        tries = 3;
        if (opened()) {
            std::uint8_t counter[4] = {};
            std::uint32_t size = 0;
            if (std::uint32_t rc = md_->CardGetProperty(md::CP_CARD_PIN_TRY_COUNTER, counter, size, md::ROLE_USER))
                VESK_TRACE(TRC_ERROR, "DOTNET:CardGetProperty failed (PIN Try Counter) %s\n", error_name(rc).c_str());
        }
        VESK_TRACE(TRC_INFO, "VESK: DotnetCard pin status %d tries left for PIN%d\n", int(tries), int(pin_ref));
        return 0;
    }
    // Maps the PIN reference to the service's role: 1 to 1, 2 to 4, and 4, which
    // pin_unblock_remain passes for the unblock code, to 8. The value 0 marks an unknown
    // reference, which is refused before the reader is powered up.
    const std::uint8_t role = pin_ref == 1 ? 1 : pin_ref == 2 ? 4 : pin_ref == 4 ? 8 : 0;
    if (!role) return VeskReportError(E_INVALID_PARAMETER, "Unknown pin ID");
    if (std::uint32_t rc = reader_->power_up()) return rc;
    // The exchange runs in a lambda so that its early returns still lead to power_down below. A
    // plain return at this point would leave the reader powered.
    std::uint32_t rc = [&]() -> std::uint32_t {
        std::uint8_t call[sizeof kTriesCall];
        std::memcpy(call, kTriesCall, sizeof call);
        call[kTriesRole] = role;
        Buffer r;
        if (std::uint32_t rc = drv::transmit(reader_.get(), 1, "get_pin_status_cmd", call, r)) return rc;
        if (std::uint32_t rc = dotnet::check_call_answer(r)) return rc;
        // check_call_answer has made sure that there are exactly two bytes, so data[1] exists. It
        // is the number of bytes waiting on the card and becomes the expected length of GET
        // RESPONSE.
        const std::uint8_t get[5] = {0x00, 0xC0, 0x00, 0x00, r.data[1]};
        Buffer answer;
        if (drv::transmit(reader_.get(), 1, "read_result", get, answer))
            return VeskChainError(E_CARD_ERROR, ".NET card get_pin_status_cmd not OK");
        return dotnet::tries_of_result(answer, tries);
    }();
    const std::uint32_t down = reader_->power_down();
    // The first failure wins. An error from power_down is returned only when the exchange itself
    // succeeded.
    if (!rc) rc = down;
    if (!rc) VESK_TRACE(TRC_INFO, "VESK: DotnetCard pin status %d tries left for PIN%d\n", int(tries), int(pin_ref));
    return rc;
}

std::uint32_t DotnetCard::card_status(std::uint32_t& status) {
    status = 0;
    Frame f(*this);
    if (std::uint32_t rc = f.begin("SCardReconnect failed %s", "SCardBeginTransaction failed %s")) return rc;
    std::uint32_t tries = 0;
    if (std::uint32_t rc = get_tries_remaining(md::ROLE_USER, tries)) return rc;
    // 1 while the authentication PIN has at least one try left, 2 when it has none. The signature
    // PIN plays no part in this status.
    status = tries ? 1 : 2;
    return 0;
}

std::uint32_t DotnetCard::pin_remain(std::uint8_t pin, std::uint16_t& remain) {
    remain = 0;
    if (pin != kPinAuth && pin != kPinSign) return VeskReportError(E_INVALID_PARAMETER, "Unknown pin ID");
    if (std::uint32_t rc = get_pin_status_cmd(pin, remain)) return rc;
    // Callers see 3 at most: a count of 5 becomes 3, while 2 passes unchanged. pin_unblock_remain
    // applies no such limit.
    if (remain > 3) {
        VESK_TRACE(TRC_LOGIC, "VESK: DotnetCard PIN remaining more than 3 set to 3 for now\n");
        remain = 3;
    }
    return 0;
}

std::uint32_t DotnetCard::pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) {
    remain = 0;
    if (pin != kPinAuth && pin != kPinSign) return VeskReportError(E_INVALID_PARAMETER, "Unknown pin ID");
    if (std::uint32_t rc = reader_->power_up()) return rc;
    const std::uint32_t rc = get_pin_status_cmd(4, remain);
    const std::uint32_t down = reader_->power_down();
    return rc ? rc : down;
}

// --- PINs ----------------------------------------------------------------------------

std::uint32_t DotnetCard::verify_pin(const char* pin, std::uint8_t reference) {
    if (!pin || !*pin) return VeskReportError(E_INVALID_PARAMETER, "Pin value is not valid");
    // Reference 3 succeeds without a card exchange and without touching either cache. The test for
    // an empty PIN still comes before it.
    if (reference == 3) return 0;
    if (reference != kPinAuth && reference != kPinSign) return VeskReportError(E_INVALID_PARAMETER, "Unknown pin ID");
    SecureBuffer value(pin, std::strlen(pin));
    // Refused before the card sees it. A PIN that does not fit the cache could be verified once
    // but not presented again by later operations.
    if (value.size() > drv::CachedPin::kRoom) return VeskReportError(E_INVALID_PARAMETER, "Pin value is not valid");
    {
        // The old value goes before the attempt, so a failed verification leaves no PIN cached for
        // this reference.
        std::lock_guard g(pins_lock_);
        (reference == kPinAuth ? auth_pin_ : sign_pin_).clear();
    }
    const std::uint32_t md_pin = reference == kPinAuth ? md::ROLE_USER : md::kPinSignature;
    Frame f(*this);
    if (std::uint32_t rc = f.begin("SCardReconnect failed %s", "SCardBeginTransaction failed %s")) return rc;
    // Marked before the PIN is presented, so the reset at the end of the frame happens on the
    // failing paths too.
    f.authenticated();
    if (std::uint32_t rc = md_->CardAuthenticateEx(md_pin, 0, value.span(), nullptr, nullptr)) {
        std::uint32_t tries = 0;
        // Asked while the frame is still open, since get_tries_remaining needs its transaction. If
        // the count cannot be read, that error replaces the one from the PIN check.
        if (std::uint32_t trc = get_tries_remaining(md_pin, tries)) return trc;
        VESK_TRACE(TRC_ERROR, "VESK: .NET card CardAuthenticateEx failed %s (%d remain)\n", error_name(rc).c_str(),
                   static_cast<int>(tries));
        // The wrong PIN is presented once: the card counts one try.
        f.end();
        if (tries == 0) {
            // Makes the next card_life_cycle read the card again instead of returning the stored
            // state.
            life_cycle_ = 0;
            return VeskReportError(E_CARD_BLOCKED, ".NET card blocked");
        }
        return bare(reference == kPinAuth ? E_CARD_WRONG_AUTHPIN : E_CARD_WRONG_SIGNPIN);
    }
    f.end();
    // Compared once the card has accepted the PIN, so typing the initial PIN by mistake does not
    // ask for a change. The signature PIN is not compared.
    if (reference == kPinAuth && equal_nocase(value.span(), initial_pin_)) change_needed_ = true;
    {
        std::lock_guard g(pins_lock_);
        (void)(reference == kPinAuth ? auth_pin_ : sign_pin_).set(value.span());
    }
    // The PIN reference doubles as the key number, which relies on kPinAuth being 1. A private key
    // is listed once its PIN is cached, either here or in identify.
    list_private_key(reference);
    return 0;
}

std::uint32_t DotnetCard::send_reader_event(std::uint32_t code) {
    LibString name;
    if (std::uint32_t rc = reader_->name(name.put())) return rc;
    // Without a server there is nobody to inform, and the call counts as successful.
    return server_ ? server_->reader_event(name.c_str(), code) : 0;
}

std::uint32_t DotnetCard::pin_changed(std::uint8_t reference, const SecureBuffer& fresh) {
    // A first PIN that is no longer the initial one needs no change.
    if (reference == kPinAuth && !equal_nocase(fresh.span(), initial_pin_)) change_needed_ = false;
    {
        std::lock_guard g(pins_lock_);
        // If the new PIN cannot be stored, the old one must not stay in the cache: a later
        // operation would present it and use up a try on the card.
        if (!(reference == kPinAuth ? auth_pin_ : sign_pin_).set(fresh.span()))
            (reference == kPinAuth ? auth_pin_ : sign_pin_).clear();
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: .NET card change_pin informing card server about PIN change\n");
    // Sent after pins_lock_ is released, so a listener that comes back to this object does not
    // meet a held lock. A failure returned from here concerns the notice alone; the card already
    // has the new PIN.
    return send_reader_event(reference == kPinAuth ? kReaderEventAuthPinChanged : kReaderEventSignPinChanged);
}

std::uint32_t DotnetCard::change_pin(const char* old_pin, const char* new_pin, std::uint8_t reference) {
    if (reference != kPinAuth && reference != kPinSign) return VeskReportError(E_INVALID_PARAMETER, "Unknown pin ID");
    // An empty old PIN is let through for the card to judge, while an empty new PIN is refused
    // here.
    if (!old_pin || !new_pin || !*new_pin) return VeskReportError(E_INVALID_PARAMETER, "Pin value is not valid");
    SecureBuffer old_value(old_pin, std::strlen(old_pin)), new_value(new_pin, std::strlen(new_pin));
    if (new_value.size() > drv::CachedPin::kRoom) return VeskReportError(E_INVALID_PARAMETER, "Pin value is not valid");
    const std::uint32_t md_pin = reference == kPinAuth ? md::ROLE_USER : md::kPinSignature;
    Frame f(*this);
    if (std::uint32_t rc = f.begin("SCardReconnect failed %s", "SCardBeginTransaction failed %s")) return rc;
    f.authenticated();
    if (std::uint32_t rc = md_->CardChangeAuthenticatorEx(md::PIN_CHANGE_FLAG_CHANGEPIN, md_pin, old_value.span(),
                                                          md_pin, new_value.span(), 0, nullptr)) {
        f.end();
        VESK_TRACE(TRC_ERROR, "VESK: .NET card CardChangeAuthenticatorEx failed %s\n", error_name(rc).c_str());
        // A wrong and a blocked PIN give the same code, chosen by reference. Other failures, such
        // as a refused new value, stay a general card error.
        if (rc == u(SCARD_W_WRONG_CHV) || rc == u(SCARD_W_CHV_BLOCKED))
            return bare(reference == kPinAuth ? E_CARD_WRONG_AUTHPIN : E_CARD_WRONG_SIGNPIN);
        return VeskReportError(E_CARD_ERROR, "CardChangeAuthenticatorEx failed ");
    }
    f.end();
    return pin_changed(reference, new_value);
}

std::uint32_t DotnetCard::unblock_pin(const char* unblock_code, const char* new_pin, std::uint8_t reference) {
    if (reference != kPinAuth && reference != kPinSign)
        return VeskReportError(E_INVALID_PARAMETER, "DOTNET:DotnetCard:unblock_pin : ");
    if (!unblock_code || !*unblock_code || !new_pin || !*new_pin)
        return VeskReportError(E_INVALID_PARAMETER, "Pin value is not valid");
    SecureBuffer code(unblock_code, std::strlen(unblock_code)), new_value(new_pin, std::strlen(new_pin));
    if (new_value.size() > drv::CachedPin::kRoom) return VeskReportError(E_INVALID_PARAMETER, "Pin value is not valid");
    const std::uint32_t md_pin = reference == kPinAuth ? md::ROLE_USER : md::kPinSignature;
    Frame f(*this);
    if (std::uint32_t rc = f.begin("SCardReconnect", "SCardBeginTransaction")) return rc;
    f.authenticated();
    // The unblock code is checked on its own first, so a wrong one gets its own error before a
    // change is tried. The early return leaves it to the destructor of f to end the transaction
    // and reset the card.
    if (std::uint32_t rc = md_->CardAuthenticateEx(md::kPinUnblock, 0, code.span(), nullptr, nullptr)) {
        VESK_TRACE(TRC_ERROR, "DOTNET:CardAuthenticateEx failed %s\n", error_name(rc).c_str());
        return VeskReportError(E_CARD_WRONG_PUK, "Wrong PUK was submitted");
    }
    // The code is passed a second time because the module wants it as the authenticating secret of
    // the change. The 3 is the retry count for the PIN that is set; change_pin passes 0 here.
    if (std::uint32_t rc = md_->CardChangeAuthenticatorEx(md::PIN_CHANGE_FLAG_UNBLOCK, md::kPinUnblock, code.span(),
                                                          md_pin, new_value.span(), 3, nullptr))
        return call_failed("CardChangeAuthenticatorEx", rc, "CardChangeAuthenticatorEx");
    f.end();
    return pin_changed(reference, new_value);
}

// --- entries -------------------------------------------------------------------------

void DotnetCard::list_entry(const std::string& name, std::uint32_t type, IBase* object) {
    entries_.push_back(Entry{name, type, sComMember<IBase>(object)});
}

void DotnetCard::list_private_key(std::uint32_t key) {
    bool& listed = key == 1 ? auth_key_listed_ : sign_key_listed_;
    if (listed) return;
    // adopt takes over the reference that new created, and the entry adds its own, so the key
    // survives when k goes out of scope. The key is given the link and not the card.
    auto k = sComMember<DotnetPrivateKey>::adopt(new DotnetPrivateKey(key, link_.get(), classic_ ? 1024 : 2048));
    list_entry(key == 1 ? "auth" : "sign", kTypePrivateKey, static_cast<IAlgPrivateKey*>(k.get()));
    listed = true;
}

std::uint32_t DotnetCard::find(const char* name, std::uint32_t type, IBase** out) {
    *out = nullptr;
    // Returned without an error report, because add_object and write_roots use a failed look-up as
    // a normal answer.
    if (!name) return E_NOT_FOUND;
    // The card answers for itself under this type and does not stand in entries_. Case is ignored
    // for this name, whereas entry names are compared exactly.
    if (type == kTypeCard && strcasecmp(name, "card") == 0)
        return query_interface(ICardCard::iid, reinterpret_cast<void**>(out));
    for (const Entry& e : entries_) {
        if (e.type != type || e.name != name || !e.object) continue;
        return e.object->query_interface(IBase::iid, reinterpret_cast<void**>(out));
    }
    return E_NOT_FOUND;
}

std::uint32_t DotnetCard::list(IBase** iterator, char** name, std::uint32_t& type) {
    *name = nullptr;
    // A null iterator starts a new listing. The caller passes the same iterator back on later
    // calls until kIteratorEnd is returned, and *name is null at that point.
    if (!*iterator) {
        EntryIterator snapshot;
        for (const Entry& e : entries_) snapshot.entries.emplace_back(e.name, e.type);
        *iterator = new EntryIteratorWrap(std::move(snapshot));
    }
    auto& it = EntryIteratorWrap::from(*iterator)->position;
    if (it.at >= it.entries.size()) return kIteratorEnd;
    // at moves on before the name is copied out, so if that copy fails, the next call continues
    // with the following entry.
    const auto& [n, t] = it.entries[it.at++];
    type = t;
    return drv::out_string(n.c_str(), name);
}

std::uint32_t DotnetCard::create_object(std::uint32_t type, IBase** out) {
    *out = nullptr;
    if (type != kTypeCertificate) return VeskReportError(E_NOT_SUPPORTED, "Unknown type of credential object");
    Buffer empty;
    sComMember<ICertCertificate> cert;
    if (std::uint32_t rc = VeskLoadCertificate(&empty, cert.put())) return rc;
    return cert->query_interface(IBase::iid, reinterpret_cast<void**>(out));
}

std::uint32_t DotnetCard::add_object(const char* name, std::uint32_t type, IBase* object) {
    if (type != kTypeCertificate) return VeskReportError(E_NOT_SUPPORTED, "Unknown type of credential object");
    if (!name || !*name || !object) return VeskReportError(E_INVALID_PARAMETER, "add_object");
    // A certificate takes the place of the public key that identify listed under the same name.
    // The loop has to stop right after erase, which invalidates the iterator.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->type == kTypePublicKey && it->name == name) {
            entries_.erase(it);
            break;
        }
    }
    std::string entry = name;
    sComMember<IBase> found;
    // Looks for a free name: with "ca" and "ca2" taken, the new entry becomes "ca3". write looks
    // up the plain names "auth", "sign" and "ca", so an entry with a suffix is listed but not
    // written to the card.
    for (int n = 2; find(entry.c_str(), kTypeCertificate, found.put()) == 0; ++n) entry = name + std::to_string(n);
    // Tested after the suffix has been added, so the limit of 24 characters applies to the final
    // name.
    if (entry.size() > kMaxEntryName) return VeskReportError(E_INVALID_PARAMETER, "add_object: name too long");
    // Changes the list in memory. The certificate reaches the card when write is called.
    list_entry(entry, kTypeCertificate, object);
    VESK_TRACE(TRC_VERBOSE, "DOTNET:DotnetCard:add_object: Informing card server about added certificate ...\n");
    return send_reader_event(kReaderEventCertificateAdded);
}

std::uint32_t DotnetCard::delete_object(const char* name, std::uint32_t type) {
    if (type != kTypeCertificate)
        return VeskReportError(E_INVALID_PARAMETER, "DOTNET:DotnetCard:delete_object: Trying to delete wrong type of object\n");
    // The provider removes no certificate from a container: nothing is
    // deleted, so nothing is announced.
    (void)name;
    return VeskReportError(E_NOT_SUPPORTED, "DOTNET:DotnetCard:delete_object: certificates cannot be removed from the card");
}

// --- certificates --------------------------------------------------------------------

std::uint32_t DotnetCard::read_container_certificate(const std::string& container, std::uint32_t spec,
                                                     sComMember<ICertCertificate>* out, std::uint32_t& acquire_rc) {
    md::SmartCardContext ctx;
    // The container's own result goes into acquire_rc while the function returns 0. The caller can
    // thus treat a missing container differently from a certificate that fails to load.
    acquire_rc = md::SmartCardAcquireContext(ctx, container, provider_, md::PROV_RSA_FULL, md::CRYPT_SILENT, sc_);
    if (acquire_rc) return 0;
    // A missing key or certificate is only traced.
    if (ctx->get_user_key(spec) != 0) return 0;
    VESK_TRACE(TRC_INFO, spec == md::AT_KEYEXCHANGE ? "DOTNET:Key AT_KEYEXCHANGE found\n" : "DOTNET:Key AT_SIGNATURE found\n");
    std::vector<std::uint8_t> der;
    if (ctx->get_key_param(spec, md::KP_CERTIFICATE, der, 0) != 0) return 0;
    Buffer b;
    if (b.assign(der.data(), der.size())) return VeskReportError(E_NO_MEMORY, "Out of memory");
    return VeskLoadCertificate(&b, out->put());
}

std::uint32_t DotnetCard::read_certificates_from_card(sComMember<ICertCertificate>* auth,
                                                      sComMember<ICertCertificate>* sign) {
    if (!opened()) return not_open();
    // Assumes the state without an authentication certificate first and raises it to 3 further
    // down, once one has been read. The returns in between that report success thus leave 2
    // behind.
    life_cycle_ = 2;
    sComMember<ICertCertificate> a, s;
    std::uint32_t acquired = 0;
    if (std::uint32_t rc = read_container_certificate(auth_container_, md::AT_KEYEXCHANGE, &a, acquired)) return rc;
    if (acquired == md::NTE_BAD_KEYSET) {
        md::SmartCardContext probe;
        if (md::SmartCardAcquireContext(probe, auth_container_, provider_, md::PROV_RSA_FULL, md::CRYPT_VERIFYCONTEXT, sc_))
            return 0;
        return crypt_failed("CryptAcquireContext", acquired, "CryptAcquireContext");
    }
    if (acquired == md::ERROR_FILE_NOT_FOUND) {
        VESK_TRACE(TRC_ERROR, "DOTNET:read_certificates_from_card:CryptAcquireContext ERROR_FILE_NOT_FOUND or NTE_BAD_KEYSET, card not inilized?\n");
        return 0;
    }
    if (acquired) return crypt_failed("CryptAcquireContext", acquired, "CryptAcquireContext");
    if (std::uint32_t rc = read_container_certificate(sign_container_, md::AT_SIGNATURE, &s, acquired)) return rc;
    // A card without a signature container is accepted: s stays empty and the authentication
    // certificate is still handed out.
    if (acquired == md::NTE_BAD_KEYSET) {
        VESK_TRACE(TRC_ERROR, "DOTNET:read_certificates_from_card:CryptAcquireContext NTE_BAD_KEYSET, no signature certificate on card\n");
    } else if (acquired) {
        return crypt_failed("CryptAcquireContext", acquired, "CryptAcquireContext failed");
    }
    if (a) life_cycle_ = 3;
    // Either pointer may be null; card_life_cycle passes none because it wants just the state.
    // Results are gathered in a and s first, so a failing read leaves the caller's members
    // untouched.
    if (auth) *auth = a.get();
    if (sign) *sign = s.get();
    return 0;
}

std::uint32_t DotnetCard::card_life_cycle(std::uint32_t& state) {
    if (life_cycle_ == 0) {
        if (std::uint32_t rc = read_certificates_from_card(nullptr, nullptr)) return rc;
    }
    state = life_cycle_;
    return 0;
}

std::uint32_t DotnetCard::read_ca_certificates() {
    std::vector<std::uint8_t> roots;
    {
        // The inner scope ends the transaction before the list is parsed, so other programs need
        // not wait for the parsing.
        Frame f(*this);
        if (std::uint32_t rc = f.begin("SCardReconnect", "SCardBeginTransaction")) return rc;
        const std::uint32_t rc = md_->CardReadFile(md::szBASE_CSP_DIR, md::szROOT_STORE_FILE, 0, roots);
        // A card without this file is a normal case. identify accepts this code and carries on
        // without CA entries, while other errors make it fail.
        if (rc == u(SCARD_E_FILE_NOT_FOUND)) return E_NOT_FOUND;
        if (rc) return call_failed("CardReadFile", rc, "CardReadFileFile failed");
    }
    return md::list_root_store(roots, kFamily, [this](const std::string& name, ICertCertificate* cert) {
        list_entry(name, kTypeCertificate, static_cast<IBase*>(cert));
    });
}

std::uint32_t DotnetCard::identify(ISecCredentials** out) {
    *out = nullptr;
    if (credentials_) return credentials_->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
    sComMember<ICertCertificate> auth, sign;
    if (std::uint32_t rc = read_certificates_from_card(&auth, &sign)) return rc;
    std::string principal = "Anonymous";
    if (auth) {
        sComMember<ICertName> subject;
        LibString text;
        if (std::uint32_t rc = auth->get_subject(subject.put())) return rc;
        if (std::uint32_t rc = subject->to_string(text.put())) return rc;
        principal = text.c_str();
    }
    sComMember<ISecCredentials> creds;
    if (std::uint32_t rc = VeskCreateCredentials(principal.c_str(), 1, 1, creds.put())) return rc;
    if (std::uint32_t rc = creds->register_provider("dotnet", link_.get())) return rc;
    if (auth) list_entry("auth", kTypeCertificate, static_cast<IBase*>(auth.get()));
    if (sign) list_entry("sign", kTypeCertificate, static_cast<IBase*>(sign.get()));
    // State 2 means that no authentication certificate was read. Both public keys are listed then,
    // even when a signature certificate was found.
    if (life_cycle_ == 2) {
        for (std::uint32_t key : {1u, 2u}) {
            auto k = sComMember<DotnetPublicKey>::adopt(new DotnetPublicKey(key, link_.get(), classic_ ? 1024 : 2048));
            list_entry(key == 1 ? "auth" : "sign", kTypePublicKey, static_cast<IAlgPublicKey*>(k.get()));
        }
    }
    if (std::uint32_t rc = read_ca_certificates(); rc != 0 && rc != E_NOT_FOUND) return rc;
    bool auth_cached = false, sign_cached = false;
    {
        // Two flags are all that leaves the lock, since listing a key does not need the PIN
        // itself. verify_pin may have listed a key before the first identify, and the flags in
        // list_private_key keep it from appearing twice.
        std::lock_guard g(pins_lock_);
        auth_cached = !auth_pin_.empty();
        sign_cached = !sign_pin_.empty();
    }
    if (auth_cached) list_private_key(1);
    if (sign_cached) list_private_key(2);
    credentials_ = creds.get();
    return creds->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
}

// --- write ---------------------------------------------------------------------------

std::uint32_t DotnetCard::acquire_with_pin(const std::string& container, md::SmartCardContext& ctx) {
    // Two contexts are used. The first tolerates a missing container and serves to hand the PIN to
    // the provider; the second is bound to the container and goes to the caller. first stays open
    // until ctx has been acquired.
    md::SmartCardContext first;
    if (std::uint32_t rc = md::SmartCardAcquireContext(first, container, provider_, md::PROV_RSA_FULL,
                                                       md::CRYPT_SILENT | md::CRYPT_DEFAULT_CONTAINER_OPTIONAL, sc_))
        return crypt_failed("CryptAcquireContext", rc, "CryptAcquireContext failed");
    {
        std::lock_guard g(pins_lock_);
        // The authentication PIN serves both containers, so writing the signature certificate does
        // not ask for the signature PIN. The span refers to the cached value itself, so the lock
        // is held until the call returns.
        if (std::uint32_t rc = first->set_prov_param(md::PP_KEYEXCHANGE_PIN, auth_pin_.span(), 0))
            return crypt_failed("CryptSetProvParam", rc, "CryptSetProvParam failed");
    }
    if (std::uint32_t rc = md::SmartCardAcquireContext(ctx, container, provider_, md::PROV_RSA_FULL, md::CRYPT_SILENT, sc_))
        return crypt_failed("CryptAcquireContext", rc, "CryptAcquireContext failed");
    return 0;
}

std::uint32_t DotnetCard::write_container(const std::string& container, std::uint32_t spec, const char* name,
                                          const char* missing_key_text) {
    md::SmartCardContext ctx;
    if (std::uint32_t rc = acquire_with_pin(container, ctx)) return rc;
    // The certificate is stored as a property of a key, so a container without a key of this spec
    // cannot take one. Generating a missing key is left to container_public_key.
    if (std::uint32_t rc = ctx->get_user_key(spec)) return crypt_failed("CryptGetUserKey", rc, missing_key_text);
    sComMember<IBase> object;
    // Takes the first certificate with exactly this name. A missing "auth" or "sign" entry makes
    // write fail, whereas write_roots accepts a missing "ca".
    if (std::uint32_t rc = find(name, kTypeCertificate, object.put())) return bare(rc);
    sComMember<ICertCertificate> cert;
    if (std::uint32_t rc = object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert.put())))
        return bare(rc);
    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    if (std::uint32_t rc = ctx->set_key_param(spec, md::KP_CERTIFICATE,
                                              std::span<const std::uint8_t>(der.data, static_cast<std::size_t>(der.size)), 0))
        return crypt_failed("CryptSetKeyParam", rc, "CryptSetKeyParam failed");
    return 0;
}

std::uint32_t DotnetCard::write_roots() {
    sComMember<IBase> object;
    if (find("ca", kTypeCertificate, object.put()) != 0) return 0;
    sComMember<ICertCertificate> cert;
    Buffer der, bag_der;
    if (std::uint32_t rc = object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert.put())))
        return bare(rc);
    if (std::uint32_t rc = cert->encode(der)) return rc;
    if (std::uint32_t rc = md::make_root_store(der, kFamily, bag_der)) return rc;
    // Encoding and packing are finished before the frame begins, so a failure there touches no
    // card and the transaction stays short. bytes refers to the memory of bag_der, which must not
    // change until the file is written.
    const std::span<const std::uint8_t> bytes(bag_der.data, static_cast<std::size_t>(bag_der.size));
    Frame f(*this);
    if (std::uint32_t rc = f.begin("SCardReconnect", "SCardBeginTransaction")) return rc;
    f.authenticated();
    {
        std::lock_guard g(pins_lock_);
        // The reset at the start of the frame has ended earlier verifications, and the file can be
        // written by the user role alone, so the PIN is presented here.
        if (std::uint32_t rc = md_->CardAuthenticateEx(md::ROLE_USER, 0, auth_pin_.span(), nullptr, nullptr))
            return call_failed("CardAuthenticateEx", rc, "CardAuthenticateEx");
    }
    std::uint32_t rc = md_->CardWriteFile(md::szBASE_CSP_DIR, md::szROOT_STORE_FILE, 0, bytes);
    // Writing is tried first, and the file is created only when it does not exist. Creation fixes
    // its size and lets everyone read it, and the second write then fills it.
    if (rc == u(SCARD_E_FILE_NOT_FOUND)) {
        if ((rc = md_->CardCreateFile(md::szBASE_CSP_DIR, md::szROOT_STORE_FILE, static_cast<std::uint32_t>(bytes.size()),
                                      md::CardFileAccessCondition::EveryoneReadUserWriteAc)))
            return call_failed("CardCreateFile", rc, "CardCreateFile failed");
        rc = md_->CardWriteFile(md::szBASE_CSP_DIR, md::szROOT_STORE_FILE, 0, bytes);
    }
    if (rc) return call_failed("CardWriteFile", rc, "CardWriteFile failed");
    return 0;
}

std::uint32_t DotnetCard::write() {
    {
        std::lock_guard g(pins_lock_);
        // Checked before anything is read or changed, because both containers and the root store
        // are written with this PIN.
        if (auth_pin_.empty()) return bare(E_CARD_AUTH_PIN_NEEDED);
    }
    if (life_cycle_ == 0) {
        std::uint32_t state = 0;
        if (std::uint32_t rc = card_life_cycle(state)) return rc;
    }
    // issue_refusal decides by the state whether the card may be written, so an unknown state has
    // to be read from the card first.
    if (std::uint32_t rc = md::issue_refusal(life_cycle_)) return rc;
    // Cleared before the first change, so the next card_life_cycle reads the card even if a later
    // step fails. Steps already done are not undone: when the signature container fails, the new
    // authentication certificate stays on the card.
    life_cycle_ = 0;
    if (std::uint32_t rc = write_container(auth_container_, md::AT_KEYEXCHANGE, "auth", "CryptGetUserKey failed")) return rc;
    if (std::uint32_t rc = write_container(sign_container_, md::AT_SIGNATURE, "sign", "CryptGetUserKey AT_SIGNATURE failed"))
        return rc;
    return write_roots();
}

// --- keys ----------------------------------------------------------------------------

std::uint32_t DotnetCard::container_public_key(std::uint32_t key, Buffer& out) {
    if (!opened()) return not_open();
    const std::string& container = key == 1 ? auth_container_ : sign_container_;
    md::SmartCardContext first, ctx;
    bool cached = false;
    {
        std::lock_guard g(pins_lock_);
        cached = !auth_pin_.empty();
    }
    if (cached) {
        if (std::uint32_t rc = md::SmartCardAcquireContext(first, container, provider_, md::PROV_RSA_FULL,
                                                           md::CRYPT_SILENT | md::CRYPT_DEFAULT_CONTAINER_OPTIONAL, sc_))
            return crypt_failed("CryptAcquireContext", rc, "CryptAcquireContext");
        std::lock_guard g(pins_lock_);
        if (std::uint32_t rc = first->set_prov_param(md::PP_KEYEXCHANGE_PIN, auth_pin_.span(), 0))
            return crypt_failed("CryptSetProvParam", rc, "CryptSetProvParam");
    }
    if (md::SmartCardAcquireContext(ctx, container, provider_, md::PROV_RSA_FULL, md::CRYPT_SILENT, sc_) != 0) {
        if (std::uint32_t rc = md::SmartCardAcquireContext(ctx, container, provider_, md::PROV_RSA_FULL,
                                                           md::CRYPT_SILENT | md::CRYPT_NEWKEYSET, sc_))
            return crypt_failed("CryptAcquireContext", rc, "CryptAcquireContext");
    }
    // Held until ctx has been acquired, as in acquire_with_pin, and not needed after that.
    first.reset();
    const std::uint32_t spec = key == 1 ? md::AT_KEYEXCHANGE : md::AT_SIGNATURE;
    if (ctx->get_user_key(spec) != 0) {
        const std::uint32_t bits = classic_ ? 1024 : 2048;
        // CryptGenKey takes the key length in the upper 16 bits of its flags: 1024 << 16 is
        // 0x04000000 and 2048 << 16 is 0x08000000. The lower bits stay 0, so the key is not marked
        // exportable.
        if (std::uint32_t rc = ctx->gen_key(spec, bits << 16)) return crypt_failed("CryptGenKey", rc, "CryptGenKey");
    }
    md::PublicKeyInfo info;
    if (std::uint32_t rc = ctx->export_public_key_info(spec, info))
        return crypt_failed("CryptExportPublicKeyInfo", rc, "CryptExportPublicKeyInfo");
    if (out.assign(info.public_key.data(), info.public_key.size())) return VeskReportError(E_NO_MEMORY, "Out of memory");
    VESK_TRACE(TRC_INFO, "DOTNET:DotnetCard:get_public_key: %s\n", drv::hex_text(info.public_key).c_str());
    return 0;
}

std::uint32_t DotnetCard::private_op(std::uint32_t key, const Buffer& in, Buffer& out, bool sign) {
    // The decrypt branch copies the input into a block of this size, so longer input would run
    // past its end. Exactly 256 bytes still pass.
    if (static_cast<std::size_t>(in.size) > kMaxBlock)
        return VeskReportError(E_INVALID_PARAMETER, sign ? "do_sign" : "transform");
    if (!opened()) return not_open();
    SecureBuffer pin;
    {
        std::lock_guard g(pins_lock_);
        // A copy is taken so that the lock is not held during the slow card exchange.
        pin = (key == 1 ? auth_pin_ : sign_pin_).value();
    }
    // Each key has its own code, so the caller knows which PIN to ask for. The test comes before
    // the frame, and the card is not reset in vain.
    if (pin.empty()) return bare(key == 1 ? E_CARD_AUTH_PIN_NEEDED : E_CARD_SIGN_PIN_NEEDED);
    const std::uint32_t md_pin = key == 1 ? md::ROLE_USER : md::kPinSignature;
    // The signature container is the other of the first two records: auth_index_ 0 gives 1, and 1
    // gives 0.
    const std::uint8_t index = key == 1 ? auth_index_ : static_cast<std::uint8_t>(auth_index_ == 0 ? 1 : 0);
    const std::size_t n = static_cast<std::size_t>(in.size);
    Frame f(*this);
    if (std::uint32_t rc = f.begin("SCardReconnect", "SCardBeginTransaction")) return rc;
    f.authenticated();
    if (std::uint32_t rc = md_->CardAuthenticateEx(md_pin, 0, pin.span(), nullptr, nullptr))
        return call_failed("CardAuthenticateEx", rc, "CardAuthenticateEx");
    SecureBuffer result;
    if (sign) {
        md::CardSigningInfo info;
        info.container_index = index;
        // The key numbers 1 and 2 have the values of AT_KEYEXCHANGE and AT_SIGNATURE, so the
        // number can be passed on as the key spec.
        info.key_spec = key;
        info.signing_flags = md::CARD_PADDING_INFO_PRESENT;
        info.hash_alg = md::CALG_SHA_256;
        // Handed over in reverse byte order: 01 02 03 becomes 03 02 01. The module adds the PKCS
        // #1 padding for SHA-256 as the fields below ask, so the input is the bare hash and not a
        // padded block.
        info.data.assign(std::make_reverse_iterator(in.data + n), std::make_reverse_iterator(in.data));
        info.padding_info.algorithm = "SHA256";
        info.padding_type = md::CARD_PADDING_PKCS1;
        if (std::uint32_t rc = md_->CardSignData(info)) return call_failed("CardSignData", rc, "CardSignData");
        result.assign(info.signed_data.data(), info.signed_data.size());
    } else {
        md::CardRsaDecryptInfo info;
        info.container_index = index;
        info.key_spec = key;
        info.data.resize(kMaxBlock);
        // The card module expects the least significant byte first, while the caller's block
        // starts with the most significant one. A 128-byte input fills indexes 0 to 127 of the
        // 256-byte block.
        std::reverse_copy(in.data, in.data + n, info.data.begin());
        if (std::uint32_t rc = md_->CardRSADecrypt(info)) return call_failed("CardRSADecrypt", rc, "CardRSADecrypt");
        result = std::move(info.data);
    }
    // The card is reset and released before the result is converted. The failing returns above
    // leave this to the destructor of f.
    f.end();
    // Zeros at the end of the little-endian result are leading zeros of the number. They are
    // dropped, but one byte is kept if there is one: 05 07 00 00 is cut to 05 07 and returned as
    // 07 05. The output can thus be shorter than the key's modulus.
    std::size_t len = result.size();
    while (len > 1 && result[len - 1] == 0) --len;
    SecureBuffer be(len);
    std::reverse_copy(result.begin(), result.begin() + len, be.begin());
    if (out.assign(be.data(), be.size())) return VeskReportError(E_NO_MEMORY, "Out of memory");
    return 0;
}

std::uint32_t DotnetCard::read_nadrix_file(Buffer& out) {
    Frame f(*this);
    if (std::uint32_t rc = f.begin("SCardReconnect", "SCardBeginTransaction")) return rc;
    std::vector<std::uint8_t> data;
    // Read without presenting a PIN. authenticated is therefore not called, and the frame ends
    // without resetting the card.
    if (std::uint32_t rc = md_->CardReadFile(nullptr, md::szNADRIX_FILE, 0, data))
        return call_failed("CardReadFile", rc, "CardReadFile");
    f.end();
    if (out.assign(data.data(), data.size())) return VeskReportError(E_NO_MEMORY, "Out of memory");
    return 0;
}

} // namespace

// --- the link ------------------------------------------------------------------------

namespace {
std::uint32_t card_gone() { return VeskReportError(E_CARD_NO_CARD, "The card has been removed"); }
} // namespace

std::uint32_t DotnetLink::lookup(const char* name, std::uint32_t type, IBase** out) {
    if (out) *out = nullptr;
    // The card's destructor sets this pointer to null. It is loaded once into c, so the test and
    // the call use the same value.
    DotnetCardOps* c = card.load();
    return c ? c->find(name, type, out) : card_gone();
}
std::uint32_t DotnetLink::unregister_object(const char*, std::uint32_t) {
    return VeskReportError(E_NOT_SUPPORTED, "remove");
}
std::uint32_t DotnetLink::list_objects(IBase** iterator, char** name, std::uint32_t& type) {
    DotnetCardOps* c = card.load();
    return c ? c->list(iterator, name, type) : card_gone();
}
std::uint32_t DotnetLink::process_pacs() { return 0; }

// The new object starts with one reference, which passes to the caller. It is not connected yet:
// until open has succeeded, operations that need the module context report that the card is not
// open.
std::uint32_t DotnetCardCreate(ICardReaderDevice* reader, ICardCardServerEx* server, ICardCardDevice** out,
                               pcsc::Winscard* winscard) {
    *out = new DotnetCard(reader, server, winscard);
    return 0;
}

} // namespace vesk
