#pragma once
// The remote card request handler of a remote logon connection: it answers
// the peer's requests for the local user's card (number, presence, PIN
// state, PIN verification, raw private-key operations) with the messages of
// rch_message.h, sent back through the connection.
//
// The peer is remote: every request is decoded by the checked decoder
// first, a raw private-key operation needs the user's consent (asked once
// per connection through the session's logon helper), and remote PIN
// verification stops before the card could block and after
// kRchMaxWrongPins wrong PINs on one connection.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/export.h"
#include "core/security/tdi/rch_message.h"

namespace vesk::tdi {

class TConnection;

// Driver function of the remote card messages this side sends.
inline constexpr std::uint32_t kFnRchMessage = 4;
// Wrong remote PINs on one connection after which verification is refused.
inline constexpr int kRchMaxWrongPins = 3;
// A remote PIN is tried only while the card has more tries than this.
inline constexpr std::uint16_t kRchMinTriesLeft = 1;

class VESK_EXPORT CRchClient {
public:
    // One reference is taken on the card (may be null) and the credential.
    CRchClient(ICardCard* card, ISecCredentials* credential, TConnection* connection);
    ~CRchClient();
    CRchClient(const CRchClient&) = delete;
    CRchClient& operator=(const CRchClient&) = delete;

    // After a card insertion: the new card and its credential.
    void set_card_and_credential(ICardCard* card, ISecCredentials* credential);
    // One request as received; anything the decoder refuses gets no answer.
    void ProcessMessage(std::span<const std::uint8_t> bytes);
    // A message to the peer; a failure to send is traced and the reply lost.
    void send_rch(const std::vector<std::uint8_t>& message);

private:
    enum class Consent { unasked, granted, declined };

    void PrivateKeyTransform(const RchMessage& m);
    void VerifyPin(const RchMessage& m);
    void HandleSerialRequest();
    void HandleCardPresentRequest();
    void HandlePinNeededRequest(const RchMessage& m);
    void HandlePinRemainRequest(const RchMessage& m);
    void HandlePinNeededExRequest(const RchMessage& m);
    bool consent_to_key_use();
    void reply_u32(std::uint16_t type, const char* name, std::uint32_t value);

    std::mutex lock_; // card replacement and request handling, one at a time
    sComMember<ICardCard> m_pCard;
    sComMember<ISecCredentials> credential_;
    TConnection* const connection_; // owns this handler
    Consent consent_ = Consent::unasked;
    int wrong_pins_ = 0;
};

} // namespace vesk::tdi
