// The credentials class behind the tests' soft-EID credential names: the
// class "VeskGssTest.SoftEid.<reader>" is the soft EID in that reader of
// the process's own card server, as its card identifies itself (no PIN
// given yet). Named credentials whose "Module" is such a class make "#name"
// a soft EID.
#include <cstring>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/scom/scom.h"

extern "C" __attribute__((visibility("default"))) std::uint32_t sComCreate(const char* name, void** out) {
    using namespace vesk;
    static constexpr char kPrefix[] = "VeskGssTest.SoftEid.";
    if (!name || !out || std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return kSComClassNotRegistered;
    Ref<ICardReader> reader;
    Ref<ICardCard> card;
    Ref<ISecCredentials> creds;
    if (std::uint32_t rc = VeskOpenReader(name + sizeof kPrefix - 1, reader.put())) return rc;
    if (std::uint32_t rc = reader->open_card(card.put())) return rc;
    if (std::uint32_t rc = card->identify(creds.put())) return rc;
    *out = static_cast<IBase*>(creds.detach());
    return 0;
}
