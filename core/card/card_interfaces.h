#pragma once
// The card contracts: the card server with its driver side, the event sink,
// readers, cards, reader drivers and reader devices, and the external
// authentication that card keys offer. Clients of both card servers (the
// card server program over sCom, the in-process one by direct calls) see the
// same objects through these interfaces.
//
// ICardCardServer, ICardCallback, ICardReader, ICardCard and
// ISecCredentialExternalAuth are called across processes through the sCom
// descriptors the core library registers when it loads, so their slot order
// is a wire contract: never reorder, insert or remove an operation. The
// driver side (ICardCardServerEx, ICardReaderDriver, ICardReaderDevice) has
// no descriptor and is reached only inside the card server's process.
//
// Conventions, as for the algorithm interfaces: 0 or an error code recorded
// with VeskReportError; out strings are library strings (VeskStringFree);
// out buffers are assigned from the library heap; out interfaces carry one
// reference; in parameters are borrowed.
#include <cstdint>

#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

class ICardCallback;
class ICardReader;
class ICardCard;
class ICardReaderDevice;
class ICardCardDevice;
class ISecCredentials;

// The APDU-level driver of one card family (declared with the card device
// code) and the card profile extension; named here for the card's slots.
inline constexpr IID kICardCardDeviceIid = make_guid("1103CDD1-DF2B-478C-AAAA-CCBC28A83799");
inline constexpr IID kICardCardProfileIid = make_guid("0F562C94-FB81-48E3-8F6D-0D925D2D5616");
// What get_card_issuer would hand out; no client ever obtains one.
inline constexpr IID kICardIssuerIid = make_guid("2639B913-A139-46CD-A61E-EA1B094C985D");

// Reader type codes.
enum CardReaderType : std::uint32_t {
    kReaderPcsc = 0,
    kReaderSoft = 1,
    kReaderHidesRedirected = 2, // while present, every type-3 reader is hidden
    kReaderRedirectedPcsc = 3,  // PC/SC seen through the terminal-session redirector
    kReaderTakesOver = 4,       // may take over the name of a type-0 reader
};

// Event kinds, as the card servers number them in their traces.
enum CardEventKind : std::uint32_t {
    kEventCardIn = 1,
    kEventCardOut = 2,
    kEventReaderIn = 3,
    kEventReaderOut = 4,
    kEventReaderEvent = 5,
};

// The sink method an event kind calls, as traces name it.
inline const char* card_event_name(std::uint32_t kind) noexcept {
    switch (kind) {
    case kEventCardIn: return "card_in";
    case kEventCardOut: return "card_out";
    case kEventReaderIn: return "reader_in";
    case kEventReaderOut: return "reader_out";
    default: return "reader_event";
    }
}

// Codes of reader_event; others pass unchanged.
enum CardReaderEventCode : std::uint32_t {
    kReaderEventAuthPinChanged = 1,
    kReaderEventSignPinChanged = 2,
    kReaderEventCertificateAdded = 3,
    kReaderEventCertificateDeleted = 4,
    kReaderEventRefresh = 5, // sent with an empty reader name
};

// PIN references of the card methods.
inline constexpr std::uint8_t kPinAuth = 1;
inline constexpr std::uint8_t kPinSign = 2;

// The bare result codes of the card contracts outside the error table.
inline constexpr std::uint32_t kCardFileMissing = 102;  // selected file or record does not exist
inline constexpr std::uint32_t kCardIssuerRefused = 1122; // what card proxies answer get_card_issuer

class ICardCardServer : public IBase {
public:
    static constexpr IID iid = make_guid("EAE96EA2-2A25-4A85-ABF7-B633D152EF54");

    // Registers an event sink (null is 500).
    virtual std::uint32_t connect_manager(ICardCallback* sink) = 0;
    virtual std::uint32_t disconnect_manager(ICardCallback* sink) = 0;
    // Readers added and not yet removed, hidden ones included.
    virtual std::uint32_t get_reader_count(std::uint16_t& count) = 0;
    // Walks the visible readers: start with *iterator null; 2 at the end
    // (the iterator is then released and null).
    virtual std::uint32_t list_readers(IBase** iterator, std::uint32_t& type, char** name) = 0;
    virtual std::uint32_t open_reader(const char* name, std::uint32_t quiet, ICardReader** out) = 0;
    virtual std::uint32_t open_reader_excl(const char* name, ICardReader** out) = 0;
    virtual std::uint32_t open_reader_with_card(const char* card_number, std::uint32_t quiet, ICardReader** out) = 0;
    virtual std::uint32_t refresh_readers(std::uint32_t flags) = 0;
    virtual std::uint32_t stop_readers() = 0;
    virtual std::uint32_t start_readers() = 0;

protected:
    ~ICardCardServer() = default;
};

// The driver side of the same object (slots 13-17).
class ICardCardServerEx : public ICardCardServer {
public:
    static constexpr IID iid = make_guid("FF6FE933-CFCA-4682-AAA7-012089D449FB");

    virtual std::uint32_t add_reader(const char* name, ICardReaderDevice* device) = 0;
    virtual std::uint32_t remove_reader(const char* name) = 0;
    virtual std::uint32_t reader_event(const char* name, std::uint32_t code) = 0;
    virtual std::uint32_t card_in(const char* name) = 0;
    // The server invalidates the card objects of the reader before passing
    // the event on.
    virtual std::uint32_t card_out(const char* name) = 0;

protected:
    ~ICardCardServerEx() = default;
};

// A client's event sink. Anything but 0 disconnects the sink.
class ICardCallback : public IBase {
public:
    static constexpr IID iid = make_guid("5772B0C0-EDB8-4C35-85D0-6E4C89D582A5");

    virtual std::uint32_t reader_in(const char* reader) = 0;
    virtual std::uint32_t reader_out(const char* reader) = 0;
    virtual std::uint32_t reader_event(const char* reader, std::uint32_t code) = 0;
    virtual std::uint32_t card_in(const char* reader) = 0;
    virtual std::uint32_t card_out(const char* reader) = 0;

protected:
    ~ICardCallback() = default;
};

// One reader as a client sees it. Every method but locked answers 5502 once
// the reader has gone away.
class ICardReader : public IBase {
public:
    static constexpr IID iid = make_guid("5FB8D45A-8C1E-4B12-BC3D-3FA27C2A2E47");

    virtual std::uint32_t reader_type(std::uint32_t& type) = 0;
    virtual std::uint32_t get_name(char** name) = 0;
    virtual std::uint32_t card_present(std::uint32_t& present) = 0;
    // The same card object until the card or the reader goes away.
    virtual std::uint32_t open_card(ICardCard** out) = 0;
    virtual std::uint32_t get_server(ICardCardServer** out) = 0;
    // "pcsc" or "Soft".
    virtual std::uint32_t driver_name(char** name) = 0;
    // Always 0.
    virtual std::uint32_t locked(std::uint32_t& locked) = 0;
    // 0 card type names, 1 CSP name, 2 a one-byte value; others 3.
    virtual std::uint32_t get_info(std::uint32_t code, Buffer& out) = 0;

protected:
    ~ICardReader() = default;
};

// An opened card. After the card is removed every method answers 5501.
class ICardCard : public IBase {
public:
    static constexpr IID iid = make_guid("67441B92-4AC1-40A4-999D-C313B8891752");

    virtual std::uint32_t get_in_reader(char** reader) = 0;
    virtual std::uint32_t get_card_name(char** name) = 0;
    virtual std::uint32_t get_card_life_cycle(std::uint32_t& state) = 0;
    virtual std::uint32_t get_card_status(std::uint32_t& status) = 0;
    virtual std::uint32_t present(std::uint32_t& present) = 0;
    virtual std::uint32_t get_reader(ICardReader** out) = 0;
    virtual std::uint32_t get_card_number(char** number) = 0;
    virtual std::uint32_t identify(ISecCredentials** out) = 0;
    virtual std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) = 0;
    virtual std::uint32_t pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) = 0;
    virtual std::uint32_t pin_needed(std::uint8_t pin, std::uint32_t& needed) = 0;
    // Kind 1 authentication, 2 signature: whether each PIN must be verified.
    virtual std::uint32_t pin_needed_ex(std::uint32_t kind, std::uint32_t& auth_needed, std::uint32_t& sign_needed) = 0;
    virtual std::uint32_t pin_length(std::uint8_t pin, std::uint16_t& min, std::uint16_t& max) = 0;
    virtual std::uint32_t pin_files(std::uint16_t& count) = 0;
    virtual std::uint32_t pin_change_status(std::uint8_t pin, std::uint32_t& status) = 0;
    virtual std::uint32_t pin_change_date(std::uint8_t pin, TTime& when) = 0;
    virtual std::uint32_t verify_pin(const char* pin, std::uint8_t reference) = 0;
    virtual std::uint32_t change_pin(const char* old_pin, const char* new_pin, std::uint8_t reference) = 0;
    virtual std::uint32_t unblock_pin(const char* unblock_code, const char* new_pin, std::uint8_t reference) = 0;
    virtual std::uint32_t create_object(std::uint32_t type, IBase** out) = 0;
    virtual std::uint32_t add_object(const char* name, std::uint32_t type, IBase* object) = 0;
    virtual std::uint32_t delete_object(const char* name, std::uint32_t type) = 0;
    virtual std::uint32_t write() = 0;
    // The second "write" of the wire: the issuer object (kICardIssuerIid).
    virtual std::uint32_t get_card_issuer(IBase** out) = 0;
    virtual std::uint32_t get_card_device(ICardCardDevice** out) = 0;
    virtual std::uint32_t read_nadrix_file(Buffer& out) = 0;
    virtual std::uint32_t read_encrypted_pin(std::uint8_t pin, Buffer& out) = 0;
    virtual std::uint32_t read_mothercard_publickey(Buffer& out) = 0;
    virtual std::uint32_t set_pin_change_status(std::uint8_t pin, std::uint32_t& status) = 0;
    virtual std::uint32_t verify_pin_pinpad(std::uint8_t pin) = 0;

protected:
    ~ICardCard() = default;
};

// One reader driver: brings the server's reader list up to date.
class ICardReaderDriver : public IBase {
public:
    static constexpr IID iid = make_guid("2534AF80-30FA-4E3D-A53B-CC7C39B7CB12");

    virtual std::uint32_t refresh() = 0;

protected:
    ~ICardReaderDriver() = default;
};

// One reader as its driver provides it.
class ICardReaderDevice : public IBase {
public:
    static constexpr IID iid = make_guid("30669DF8-8F09-4CD7-9714-73EA57FEE524");

    virtual std::uint32_t reader_type(std::uint32_t& type) = 0;
    virtual std::uint32_t name(char** name) = 0;
    virtual std::uint32_t driver_name(char** name) = 0;
    virtual std::uint32_t card_present(std::uint32_t& present) = 0;
    virtual std::uint32_t get_atr(Buffer& atr) = 0;
    virtual std::uint32_t get_historical_bytes(Buffer& bytes) = 0;
    // Nested: each power_up is undone by one power_down.
    virtual std::uint32_t power_up() = 0;
    virtual std::uint32_t power_down() = 0;
    virtual std::uint32_t command(std::uint32_t kind, const Buffer& apdu, Buffer& response) = 0;
    virtual std::uint32_t stop() = 0;
    virtual std::uint32_t start() = 0;
    // A device that holds its own card object returns it; one that leaves
    // card detection to the server answers 102.
    virtual std::uint32_t open_card(ICardCard** out) = 0;
    virtual std::uint32_t get_info(std::uint32_t code, Buffer& out) = 0;

protected:
    ~ICardReaderDevice() = default;
};

// The symmetric key container of a card's credentials ("cipher_keys").
class ISecKeyContainer : public IBase {
public:
    static constexpr IID iid = make_guid("50DF3BCD-EFA2-41FF-8FE2-15BA12AC1298");

    // Reads the card's symmetric keys once; later calls do nothing.
    virtual std::uint32_t load_keys() = 0;

protected:
    ~ISecKeyContainer() = default;
};

// Offered by card keys next to IAlgPrivateKey. `name` names the PIN ("auth"
// or "sign"); `value` is the address of the caller's value holder, as sCom
// passes an in value.
class ISecCredentialExternalAuth : public IBase {
public:
    static constexpr IID iid = make_guid("1F924437-2C65-48F2-8CEF-6752129AF4B2");

    virtual std::uint32_t query(const char* name, std::uint32_t kind, std::uint32_t& flag) = 0;
    virtual std::uint32_t external_auth(const char* name, std::uint32_t kind, ISComAny** value) = 0;

protected:
    ~ISecCredentialExternalAuth() = default;
};

} // namespace vesk
