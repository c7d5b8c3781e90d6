#pragma once
// Driver events of the TDI helper: the 256-byte record the driver delivers,
// its decoder, and CEvent, the counted object one event travels in from the
// device I/O thread to a connection's worker.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

namespace vesk::tdi {

inline constexpr std::size_t kEventRecordSize = 256;
inline constexpr std::size_t kEventVariantOffset = 36;
inline constexpr std::size_t kEventVariantSize = 220;
inline constexpr std::size_t kEventDataSize = 144;

// Event codes of the driver.
enum : std::int32_t {
    kEvConnect = 0,
    kEvAccept = 1,
    kEvClose = 2,
    kEvContext = 3,
    kEvGssRemoteCredentials = 4,
    kEvGssRemoteMessage = 5,
    kEvErrMsgToken = 6,
    kEvReconnect = 7,
    kEvConnectComplete = 8,
    kEvRefresh = 9,
    kEvChannelConnect = 10,
    kEvChannelDisconnect = 11,
    kEvResolve = 12,
    kEvRecvAlert = 32,
    kEvSendAlert = 33,
    kEvRehandshake = 34,
};

// Protocol bits of a record.
inline constexpr std::uint32_t kProtoTlsMask = 0x3;
inline constexpr std::uint32_t kProtoRlp = 0x4;

// The record as the driver sends it (offsets):
//   0 event, 4 protocol, 8 context, 12 session, 16 pid, 20 thread_id: u32
//   little-endian; 24 address (IPv4) and 28 port: network byte order;
//   30..31 not read; 32 error_code u32 LE; 36..255 the variant: for TLS a
//   u32 LE of bytes available, 144 bytes of alert or renegotiation data at
//   40, the alert level at 184 and description at 185; for the remote-logon
//   protocol and event 12 a text ending at its first zero or at byte 255.
// A record shorter than 256 bytes is refused; nothing else is checked
// (codes and protocols are the dispatcher's business). The address is held
// with its first octet as the most significant byte.
struct TdiEventRecord {
    std::uint32_t event = 0;
    std::uint32_t protocol = 0;
    std::uint32_t context = 0;
    std::uint32_t session = 0;
    std::uint32_t pid = 0;
    std::uint32_t thread_id = 0;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t error_code = 0;
    std::array<std::uint8_t, kEventVariantSize> variant{};
};

[[nodiscard]] std::optional<TdiEventRecord> decode_event_record(std::span<const std::uint8_t> bytes);
// The 256 bytes of a record (tests and the stand-in driver).
std::array<std::uint8_t, kEventRecordSize> encode_event_record(const TdiEventRecord& record);
// The text of the variant (bounded by its 220 bytes).
std::string variant_text(const TdiEventRecord& record);

// The event's name as to_string prints it; the number for unnamed codes.
std::string event_name(std::int32_t code);

class IEvent : public IBase {
public:
    static constexpr IID iid = make_guid("EB7C1041-4B29-4968-A23D-AB6F40AD18A2");

    virtual void set_type(std::int32_t type) = 0;
    virtual std::int32_t get_type() = 0;
    virtual void set_error_code(std::int32_t code) = 0;
    virtual std::int32_t get_error_code() = 0;
    virtual void set_error_message(const std::string& message) = 0;
    virtual std::string get_error_message() = 0;
    virtual std::uint32_t get_available() = 0;
    virtual std::uint8_t get_alert_level() = 0;
    virtual void set_alert(std::uint8_t alert) = 0;
    virtual std::uint8_t get_alert() = 0;
    virtual const std::uint8_t* get_data() = 0;
    virtual std::uint16_t get_port() = 0;
    virtual std::uint32_t get_address() = 0;
    virtual std::string to_string() = 0;
    virtual std::string get_host_name() = 0;

protected:
    ~IEvent() = default;
};

class VESK_EXPORT CEvent final : public IEvent, public sComBase {
public:
    // Every field zero or empty; the connections fill their own errors.
    CEvent() = default;
    explicit CEvent(const TdiEventRecord& record);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IEvent>(this, id, out);
    }
    void set_type(std::int32_t type) override { type_ = type; }
    std::int32_t get_type() override { return type_; }
    void set_error_code(std::int32_t code) override { error_code_ = code; }
    std::int32_t get_error_code() override { return error_code_; }
    void set_error_message(const std::string& message) override { error_message_ = message; }
    std::string get_error_message() override { return error_message_; }
    std::uint32_t get_available() override { return available_; }
    std::uint8_t get_alert_level() override { return alert_level_; }
    void set_alert(std::uint8_t alert) override { alert_ = alert; }
    std::uint8_t get_alert() override { return alert_; }
    const std::uint8_t* get_data() override { return data_.data(); }
    std::uint16_t get_port() override { return port_; }
    std::uint32_t get_address() override { return address_; }
    std::string to_string() override;
    std::string get_host_name() override { return host_name_; }

private:
    ~CEvent() override = default;

    std::int32_t type_ = 0;
    std::string error_message_;
    std::int32_t error_code_ = 0;
    std::uint32_t available_ = 0;
    std::uint8_t alert_level_ = 0;
    std::uint8_t alert_ = 0;
    std::uint16_t port_ = 0;
    std::uint32_t address_ = 0;
    std::string host_name_;
    std::array<std::uint8_t, kEventDataSize> data_{};
};

} // namespace vesk::tdi
