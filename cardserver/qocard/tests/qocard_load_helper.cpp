// One client of the load test: qocard_load_helper <reader> <key> <pin-ref>
// <count> <tag> <go-file>, the PIN on the first line of stdin. Initialises
// the library, waits until the go file exists (so that all clients start
// at once), then makes the calls of `qocard-client sign` with `count`
// different digests, printing "<digest hex> <signature hex>" per
// signature. A failure exits 1 with "<code> <step>: <text>" on stdout.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "cardserver/qocard/tests/qocard_load.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;
using namespace vesk::testing::qocard_test;

namespace {

int run(char** argv) {
    const std::string reader = argv[1];
    const int pin_ref = std::atoi(argv[3]), count = std::atoi(argv[4]);
    const std::string tag = argv[5];
    SecureBuffer pin;
    for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n'; c = 0) pin.append(&c, 1);
    pin.append("", 1);
    while (!std::filesystem::exists(argv[6])) ::usleep(1000);
    std::vector<Bytes> digests, signatures;
    for (int i = 0; i < count; ++i) digests.push_back(load_digest(tag, i));
    const SignFailure f = sign_digests(reader, argv[2], std::uint8_t(pin_ref),
                                       reinterpret_cast<const char*>(pin.data()), digests, signatures);
    pin.clear();
    for (std::size_t i = 0; i < signatures.size(); ++i)
        std::printf("%s %s\n", cardsim::to_hex(digests[i]).c_str(), cardsim::to_hex(signatures[i]).c_str());
    if (f.rc) {
        std::printf("%u %s\n", f.rc, f.what.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    if (std::uint32_t rc = VeskInitialize(0)) {
        std::printf("%u VeskInitialize\n", rc);
        return 1;
    }
    bind_card_proxy_types();
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    const int status = run(argv);
    std::fflush(stdout);
    VeskShutdown();
    return status;
}
