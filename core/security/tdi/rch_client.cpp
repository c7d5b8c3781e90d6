// The remote card request handler.
#include "core/security/tdi/rch_client.h"

#include <cstring>
#include <string>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/security/tdi/connection.h"
#include "core/security/tdi/ui_service.h"

namespace vesk::tdi {
namespace {

using vyx::TRC_DFLOW;
using vyx::TRC_ERROR;
using vyx::TRC_WARNING;

constexpr std::size_t kFailedTransformLength = 10;

std::uint32_t get32(std::span<const std::uint8_t> d) {
    return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

const char* request_name(std::uint16_t type) {
    switch (type) {
    case kRchKeyTransformRequest: return "PRIVATE_KEY_TRANSFORM_REQUEST";
    case kRchVerifyPinRequest:
    case kRchVerifyPinRequestAlt: return "SUBMIT_AND_VERIFY_PIN_REQUEST";
    case kRchSerialRequest: return "CARD_SERIAL_REQUEST";
    case kRchPresentRequest: return "CARD_PRESENT_REQUEST";
    case kRchPinNeededRequest: return "PIN_NEEDED_REQUEST";
    case kRchPinRemainRequest: return "PIN_REMAIN_REQUEST";
    case kRchPinNeededExRequest: return "PIN_NEEDED_EX_REQUEST";
    default: return nullptr;
    }
}

} // namespace

CRchClient::CRchClient(ICardCard* card, ISecCredentials* credential, TConnection* connection)
    : m_pCard(card), credential_(credential), connection_(connection) {}

CRchClient::~CRchClient() = default;

void CRchClient::set_card_and_credential(ICardCard* card, ISecCredentials* credential) {
    std::lock_guard g(lock_);
    m_pCard = card;
    credential_ = credential;
}

void CRchClient::send_rch(const std::vector<std::uint8_t>& message) {
    try {
        connection_->tdi_send(kFnRchMessage, message.data(), message.size());
    } catch (const ConnectionError& e) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::send_rch: Failed to send RCH message - %s\n", e.describe().c_str());
    }
}

void CRchClient::ProcessMessage(std::span<const std::uint8_t> bytes) {
    std::string why;
    const std::optional<RchMessage> m = decode_rch_message(bytes, &why);
    if (!m) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::ProcessMessage: Dropped a request of %u bytes: %s\n",
                   unsigned(bytes.size()), why.c_str());
        return;
    }
    const char* name = request_name(m->type);
    if (!name) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::ProcessMessage: Unhandled message type 0x%x\n", unsigned(m->type));
        return;
    }
    VESK_TRACE(TRC_DFLOW, "QOTDIHLP:CRchClient::ProcessMessage: Received %s\n", name);
    std::lock_guard g(lock_);
    switch (m->type) {
    case kRchKeyTransformRequest: PrivateKeyTransform(*m); break;
    case kRchVerifyPinRequest:
    case kRchVerifyPinRequestAlt: VerifyPin(*m); break;
    case kRchSerialRequest: HandleSerialRequest(); break;
    case kRchPresentRequest: HandleCardPresentRequest(); break;
    case kRchPinNeededRequest: HandlePinNeededRequest(*m); break;
    case kRchPinRemainRequest: HandlePinRemainRequest(*m); break;
    case kRchPinNeededExRequest: HandlePinNeededExRequest(*m); break;
    default: break;
    }
}

// The peer asks for the user's key: the user says yes once per connection.
bool CRchClient::consent_to_key_use() {
    if (consent_ != Consent::unasked) return consent_ == Consent::granted;
    // The connection's name in the text keeps the service's repeat filter
    // from answering for the user.
    const std::string text = "A remote logon connection " + connection_->name() +
                             " asks to use the private key of your card.\n\nDo you allow it for this connection?";
    sComMember<UiServiceImpl> ui = ui_service();
    const std::uint32_t rc =
        ui ? ui->display(connection_->session(), 0, connection_->thread_id(), text.c_str(), "Remote card", 2)
           : E_DATA_ERROR;
    consent_ = rc == 0 ? Consent::granted : Consent::declined;
    if (consent_ == Consent::declined)
        VESK_TRACE(TRC_WARNING, "QOTDIHLP:CRchClient::PrivateKeyTransform: The user did not allow the key's use (%d)\n",
                   int(rc));
    return consent_ == Consent::granted;
}

void CRchClient::PrivateKeyTransform(const RchMessage& m) {
    SecureBuffer result;
    bool done = false;
    if (consent_to_key_use() && credential_) {
        sComMember<IBase> object;
        sComMember<IAlgPrivateKey> key;
        if (credential_->lookup(m.name.c_str(), kCredPrivateKey, object.put()) == 0 && object &&
            object->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put())) == 0 && key) {
            Buffer input, output;
            if (input.assign(m.data.data(), m.data.size()) == 0 && key->encrypt(input, output) == 0) {
                result.assign(output.data, std::size_t(output.size));
                done = true;
            }
            if (output.data) secure_wipe(output.data, std::size_t(output.size));
            if (input.data) secure_wipe(input.data, std::size_t(input.size));
        }
    }
    std::vector<std::uint8_t> reply;
    if (done) {
        reply = encode_rch_message(kRchVersion, kRchKeyTransformReply, m.name, result.span());
    } else {
        const std::uint8_t failed[kFailedTransformLength] = {};
        reply = encode_rch_message(kRchVersion, kRchKeyTransformReply, m.name, failed);
    }
    VESK_TRACE(TRC_DFLOW, "QOTDIHLP:CRchClient::PrivateKeyTransform: Sending reply\n");
    send_rch(reply);
    secure_wipe(reply.data(), reply.size());
}

void CRchClient::VerifyPin(const RchMessage& m) {
    if (!m_pCard || m.data.empty()) return;
    const std::optional<RchPin> pin = rch_pin(m);
    if (!pin) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::VerifyPin: The PIN text has no end within the request\n");
        return;
    }
    std::uint32_t result = 0;
    std::uint16_t remain = 0;
    if (wrong_pins_ >= kRchMaxWrongPins) {
        VESK_TRACE(TRC_WARNING, "QOTDIHLP:CRchClient::VerifyPin: %d wrong remote PINs on this connection, refused\n",
                   wrong_pins_);
        result = E_ACCESS_DENIED;
    } else if (m_pCard->pin_remain(pin->id, remain) != 0 || remain <= kRchMinTriesLeft) {
        // The last try stays with the user at the card.
        VESK_TRACE(TRC_WARNING, "QOTDIHLP:CRchClient::VerifyPin: PIN %d has %d tries left, refused\n", int(pin->id),
                   int(remain));
        result = E_ACCESS_DENIED;
    } else {
        SecureBuffer text(pin->text.size() + 1);
        std::memcpy(text.data(), pin->text.data(), pin->text.size());
        result = m_pCard->verify_pin(reinterpret_cast<const char*>(text.data()), pin->id);
        if (result != 0) ++wrong_pins_;
    }
    std::uint8_t data[4];
    put32(data, result);
    send_rch(encode_rch_message(kRchVersion, kRchVerifyPinReply, "RmCrdPin", data));
}

void CRchClient::HandleSerialRequest() {
    if (!m_pCard) {
        VESK_TRACE(TRC_DFLOW, "QOTDIHLP:CRchClient::HandleSerialRequest: HandleSerialRequest failure no local card\n");
        return;
    }
    LibString number;
    std::string text;
    if (const std::uint32_t rc = m_pCard->get_card_number(number.put())) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::HandleSerialRequest: m_pCard->card_number() failed! Error: %d\n",
                   int(rc));
        text = "00000000";
    } else {
        text = number.c_str();
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.c_str());
    send_rch(encode_rch_message(kRchVersion, kRchSerialReply, "RmCrdNr", {p, text.size() + 1}));
}

void CRchClient::reply_u32(std::uint16_t type, const char* name, std::uint32_t value) {
    std::uint8_t data[4];
    put32(data, value);
    send_rch(encode_rch_message(kRchVersion, type, name, data));
}

void CRchClient::HandleCardPresentRequest() {
    if (!m_pCard) {
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:CRchClient::HandleCardPresentRequest: HandleCardPresentRequest failure no local card\n");
        return;
    }
    std::uint32_t present = 0;
    if (const std::uint32_t rc = m_pCard->present(present)) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::HandleCardPresentRequest: present failed - %d\n", int(rc));
        present = 0;
    }
    reply_u32(kRchPresentReply, "Present", present);
}

void CRchClient::HandlePinNeededRequest(const RchMessage& m) {
    if (!m_pCard) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::HandlePinNeededRequest: HandlePinNeededRequest failure no local card\n");
        return;
    }
    std::uint32_t needed = 1;
    // A request without data names PIN 0, which no card has.
    const std::uint8_t id = m.data.empty() ? 0 : m.data[0];
    if (const std::uint32_t rc = m_pCard->pin_needed(id, needed)) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::HandlePinNeededRequest: pin_needed failed - %d\n", int(rc));
        needed = 1;
    }
    reply_u32(kRchPinNeededReply, "RmPinNeeded", needed);
}

void CRchClient::HandlePinRemainRequest(const RchMessage& m) {
    if (!m_pCard) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::HandlePinRemainRequest: failure no local card\n");
        return;
    }
    std::uint16_t remain = 0;
    const std::uint8_t id = m.data.empty() ? 0 : m.data[0];
    if (m_pCard->pin_remain(id, remain) != 0) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::HandlePinRemainRequest: pin_remain failed - %s\n",
                   VeskGetErrorDesc());
        remain = 0;
    }
    reply_u32(kRchPinRemainReply, "RmPinRemain", remain);
}

void CRchClient::HandlePinNeededExRequest(const RchMessage& m) {
    if (!m_pCard) {
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:CRchClient::HandlePinNeededExRequest: HandlePinNeededExRequest failure no local card\n");
        return;
    }
    std::uint32_t auth = 1, sign = 1;
    const std::uint32_t kind = m.data.size() >= 4 ? get32(m.data) : 0;
    if (const std::uint32_t rc = m_pCard->pin_needed_ex(kind, auth, sign)) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CRchClient::HandlePinNeededExRequest: pin_needed_ex failed - %s (%d)\n",
                   VeskGetErrorDesc(), int(rc));
        auth = sign = 1;
    }
    std::uint8_t data[8];
    put32(data, auth);
    put32(data + 4, sign);
    send_rch(encode_rch_message(kRchVersionEx, kRchPinNeededExReply, "RmPinNeededEx", data));
}

} // namespace vesk::tdi
