// remote_card_helper <VESK_ROOT> <reader> <out file>
// The remote card handler over the card in <reader> of the root's card
// server: a fixed list of requests, each answered into <out file> as a line
// "<step> <reply in hex>" ("<step> -" for no reply), and the card's own
// answers as "card-number <code> <text>" and "tries-<step> <count>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"
#include "core/security/tdi/rch_client.h"
#include "core/security/tdi/shared/tests/remote_device.h"
#include "testing/card_proxies.h"

namespace {

using namespace vesk;
using namespace vesk::tdi;
using namespace vesk::tdi::test;

int fail(int code, const char* what) {
    std::fprintf(stderr, "remote_card_helper: %s: %s\n", what, VeskGetErrorDesc());
    return code;
}

int run(const char* reader_name, const char* out_file) {
    Ref<ICardReader> reader;
    Ref<ICardCard> card;
    Ref<ISecCredentials> creds;
    if (VeskOpenReader(reader_name, reader.put()) || reader->open_card(card.put())) return fail(3, "opening the card");
    if (card->identify(creds.put())) return fail(4, "the card's credentials");
    std::ofstream out(out_file);
    LibString number;
    const std::uint32_t number_rc = card->get_card_number(number.put());
    out << "card-number " << number_rc << " " << number.c_str() << "\n";

    RemoteDevice* dev = nullptr;
    ITdiDevice* device = open_remote_device(&dev);
    if (!device) return fail(5, "the device");
    constexpr std::uint32_t kContext = 7;
    auto connection = make_sink(device, kContext);
    {
        CRchClient client(card.get(), creds.get(), connection.get());
        auto step = [&](const char* name, const Bytes& request) {
            const std::size_t before = dev->sent(kContext, kFnRchMessage).size();
            client.ProcessMessage(request);
            const auto sent = dev->sent(kContext, kFnRchMessage);
            out << name << " " << (sent.size() > before ? hex(sent.back()) : std::string("-")) << "\n";
        };
        auto tries = [&](const char* name) {
            std::uint16_t n = 0;
            const std::uint32_t rc = card->pin_remain(kPinAuth, n);
            out << "tries-" << name << " " << (rc ? -1 : int(n)) << "\n";
        };
        auto verify = [&](std::uint16_t type, const std::string& pin) {
            return encode_rch_message(kRchVersion, type, "", cat(u32(kPinAuth), text(pin)));
        };
        step("serial", encode_rch_message(kRchVersion, kRchSerialRequest, ""));
        step("present", encode_rch_message(kRchVersion, kRchPresentRequest, ""));
        step("pin-remain", encode_rch_message(kRchVersion, kRchPinRemainRequest, "", Bytes{kPinAuth}));
        step("verify-133", verify(kRchVerifyPinRequestAlt, "1234"));
        tries("after-right");
        step("wrong-1", verify(kRchVerifyPinRequest, "0000"));
        step("wrong-2", verify(kRchVerifyPinRequest, "0000"));
        tries("after-wrong");
        step("last-try", verify(kRchVerifyPinRequest, "1234"));
        tries("after-last-try");
    }
    connection.reset();
    (void)TdiDeviceClose(device);
    return out ? 0 : 8;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    ::setenv("VESK_ROOT", argv[1], 1);
    if (VeskInitialize(0)) return fail(9, "VeskInitialize");
    // The card's objects come as proxies from the card server.
    vesk::testing::bind_card_and_key_proxy_types();
    const int rc = run(argv[2], argv[3]);
    VeskShutdown();
    return rc;
}
