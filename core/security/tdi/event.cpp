// The driver's event record and CEvent.
#include "core/security/tdi/event.h"

#include <cstring>

#include "core/security/tls/alert_names.h"

namespace vesk::tdi {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

} // namespace

std::optional<TdiEventRecord> decode_event_record(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kEventRecordSize) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    TdiEventRecord r;
    r.event = le32(p + 0);
    r.protocol = le32(p + 4);
    r.context = le32(p + 8);
    r.session = le32(p + 12);
    r.pid = le32(p + 16);
    r.thread_id = le32(p + 20);
    r.address = std::uint32_t(p[24]) << 24 | std::uint32_t(p[25]) << 16 | std::uint32_t(p[26]) << 8 | p[27];
    r.port = std::uint16_t(p[28] << 8 | p[29]);
    r.error_code = le32(p + 32);
    std::memcpy(r.variant.data(), p + kEventVariantOffset, kEventVariantSize);
    return r;
}

std::array<std::uint8_t, kEventRecordSize> encode_event_record(const TdiEventRecord& r) {
    std::array<std::uint8_t, kEventRecordSize> b{};
    put_le32(&b[0], r.event);
    put_le32(&b[4], r.protocol);
    put_le32(&b[8], r.context);
    put_le32(&b[12], r.session);
    put_le32(&b[16], r.pid);
    put_le32(&b[20], r.thread_id);
    for (int i = 0; i < 4; ++i) b[24 + i] = std::uint8_t(r.address >> (24 - 8 * i));
    b[28] = std::uint8_t(r.port >> 8);
    b[29] = std::uint8_t(r.port);
    put_le32(&b[32], r.error_code);
    std::memcpy(&b[kEventVariantOffset], r.variant.data(), kEventVariantSize);
    return b;
}

std::string variant_text(const TdiEventRecord& r) {
    const char* text = reinterpret_cast<const char*>(r.variant.data());
    return std::string(text, strnlen(text, kEventVariantSize));
}

std::string event_name(std::int32_t code) {
    switch (code) {
    case kEvConnect: return "RL_EVENT_CONNECT";
    case kEvAccept: return "RL_EVENT_ACCEPT";
    case kEvClose: return "RL_EVENT_CLOSE";
    case kEvContext: return "RL_EVENT_CONTEXT";
    case kEvGssRemoteCredentials: return "RLP_EVENT_GSS_REMOTE_CREDENTIALS_TOKEN";
    case kEvGssRemoteMessage: return "RLP_EVENT_GSS_REMOTE_MESSAGE_TOKEN";
    case kEvErrMsgToken: return "RL_EVENT_ERR_MSG_TOKEN";
    case kEvReconnect: return "RL_EVENT_RECONNECT";
    case kEvConnectComplete: return "RL_EVENT_CONNECT_COMPLETE";
    case kEvRefresh: return "RL_EVENT_REFRESH";
    case kEvChannelConnect: return "RLP_EVENT_CHANNEL_CONNECT";
    case kEvChannelDisconnect: return "RLP_EVENT_CHANNEL_DISCONNECT";
    case kEvRecvAlert: return "TLS_EVENT_RECV_ALERT";
    case kEvSendAlert: return "TLS_EVENT_SEND_ALERT";
    case kEvRehandshake: return "TLS_EVENT_REHANDSHAKE";
    default: return std::to_string(code);
    }
}

CEvent::CEvent(const TdiEventRecord& r)
    : type_(std::int32_t(r.event)), error_code_(std::int32_t(r.error_code)) {
    const bool tls = (r.protocol & kProtoTlsMask) != 0;
    const bool rlp = !tls && (r.protocol & kProtoRlp) != 0;
    if (type_ == kEvResolve) host_name_ = variant_text(r);
    if (rlp) {
        error_message_ = variant_text(r);
        if (type_ == kEvChannelConnect || type_ == kEvChannelDisconnect) {
            port_ = r.port;
            address_ = r.address;
        }
    }
    // Event 12 carries a host name where other TLS events keep the count.
    if (tls && type_ != kEvResolve) {
        available_ = le32(r.variant.data());
        if (type_ == kEvRecvAlert || type_ == kEvSendAlert) {
            alert_level_ = r.variant[184 - kEventVariantOffset];
            alert_ = r.variant[185 - kEventVariantOffset];
        }
        if (type_ == kEvRecvAlert || type_ == kEvSendAlert || type_ == kEvRehandshake)
            std::memcpy(data_.data(), r.variant.data() + 4, kEventDataSize);
    }
}

std::string CEvent::to_string() {
    std::string s = event_name(type_);
    if (error_code_ != 0) s += " error_code=" + std::to_string(error_code_);
    if (!error_message_.empty()) s += " error_msg=\"" + error_message_ + "\"";
    if (available_ != 0) s += " available=" + std::to_string(available_);
    if (type_ == kEvRecvAlert || type_ == kEvSendAlert)
        s += " alert_level = " + tls_alert_level_name(alert_level_) + " alert = " + tls_alert_name(alert_);
    return s;
}

} // namespace vesk::tdi
