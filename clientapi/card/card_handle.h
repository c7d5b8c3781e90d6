#pragma once
// The card handle of the client API, for the exports that take one.
#include <cstdint>

#include "clientapi/qoapi_card.h"
#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/card/session/session.h"
#include "core/runtime/base/strings.h"

struct QoapiCardHandle {
    vesk::Ref<vesk::ICardReader> reader;
    vesk::Ref<vesk::ISecSession> session; // only on the card swap road
    vesk::Ref<vesk::ICardCard> card;
    vesk::Ref<vesk::ISecCredentials> credentials; // the card's, fetched on first use
    vesk::LibString reader_name;

    ~QoapiCardHandle() {
        reader_name.reset();
        credentials.reset();
        card.reset();
        session.reset();
        reader.reset();
    }
};

namespace vesk::kvapi {

// 1 when `reader` holds the card of the calling thread's credentials.
int IsHoltraneReader(const char* reader);

} // namespace vesk::kvapi
