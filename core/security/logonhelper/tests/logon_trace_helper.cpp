// logon_trace_helper: asks for the authentication PIN of the simulator's
// MyEID card through the logon helper, answering a wrong PIN first and the
// right one second (test code only); exit 0 when the check succeeded. Run
// in a root whose trace levels are all on.
#include <cstdio>

#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/ui/backend.h"
#include "testing/fake_cards/fake_cards.h"

using namespace vesk;

int main() {
    fake_cards::FakeDriverPlan plan;
    auto* reader = plan.readers.emplace_back(fake_cards::make_reader("MyEID Reader", kReaderPcsc,
                                                                     fake_cards::CardKind::detected)).get();
    if (reader->insert(fake_cards::myeid_pkcs15_card()) != 0) return 2;
    plan.install();
    if (VeskInitialize(0) != 0) return 3;
    auto backend = std::make_shared<ui::ScriptedBackend>();
    backend->push_pin("58207316");
    backend->push_pin(fake_cards::kMyEidPin1);
    backend->push_pin(fake_cards::kMyEidPin2);
    logon_helper_set_backend(backend);
    int rc = 4;
    {
        Ref<IUiLogonHelper> helper;
        Ref<ICardReader> r;
        Ref<ICardCard> card;
        Ref<ISecCredentials> cred;
        if (VeskGetLogonHelper(helper.put()) == 0 && VeskOpenReader("MyEID Reader", r.put()) == 0 &&
            r->open_card(card.put()) == 0 && card->identify(cred.put()) == 0) {
            std::uint32_t result = helper->display_enter_pin(cred.get(), kPinAuth, 0, nullptr);
            if (result != 0) std::fprintf(stderr, "display_enter_pin: %u %s\n", result, VeskGetErrorDesc());
            rc = result == 0 ? 0 : 5;
        }
    }
    logon_helper_set_backend(nullptr);
    (void)reader->remove_card();
    VeskShutdown();
    return rc;
}
