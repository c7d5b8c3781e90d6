// One client of the recovery test: qocard_recovery_helper <reader> <key>
// <pin-ref> <tag> <go-file> <stop-file>, the PIN on the first line of stdin.
// Waits until the go file exists, then signs digest after digest (as
// `qocard-client sign` does) until the stop file exists; a failed call is
// followed by a fresh open of the reader, card and key. One line per event,
// stamped with the monotonic clock in milliseconds:
//   "S <ms> <digest hex> <signature hex>"  a signature
//   "E <ms> <code> <step>: <text>"        a failed call
//   "O <ms> <server> <reader> <card> <pin> <identify> <lookup>"
//                                        an opening, with the ms each step took
// and "END" as the last line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cardserver/qocard/tests/qocard_load.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;
using namespace vesk::testing::qocard_test;

namespace {

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void print_failure(const SignFailure& f) {
    std::printf("E %lld %u %s\n", now_ms(), f.rc, f.what.c_str());
    std::fflush(stdout);
}

void run(char** argv) {
    const std::string reader = argv[1];
    const std::uint8_t pin_ref = std::uint8_t(std::atoi(argv[3]));
    const std::string tag = argv[4];
    const std::filesystem::path go = argv[5], stop = argv[6];
    SecureBuffer pin;
    for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n'; c = 0) pin.append(&c, 1);
    pin.append("", 1);
    while (!std::filesystem::exists(go)) ::usleep(1000);
    int n = 0;
    while (!std::filesystem::exists(stop)) {
        SigningKey key;
        const long long start = now_ms();
        std::vector<long long> steps;
        SignFailure f =
            open_signing_key(reader, argv[2], pin_ref, reinterpret_cast<const char*>(pin.data()), key, &steps);
        if (!f.rc && steps.size() == 6) {
            // "O <ms> <ms of each step>": server, reader, card, PIN, identify, lookup.
            std::printf("O %lld %lld %lld %lld %lld %lld %lld\n", steps[5], steps[0] - start, steps[1] - steps[0],
                        steps[2] - steps[1], steps[3] - steps[2], steps[4] - steps[3], steps[5] - steps[4]);
            std::fflush(stdout);
        }
        if (f.rc) {
            print_failure(f);
            // A client that cannot open does not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        while (!std::filesystem::exists(stop)) {
            const Bytes digest = load_digest(tag, n++);
            Bytes signature;
            if (f = sign_digest(key, digest, signature); f.rc) {
                print_failure(f);
                break;
            }
            std::printf("S %lld %s %s\n", now_ms(), cardsim::to_hex(digest).c_str(),
                        cardsim::to_hex(signature).c_str());
            std::fflush(stdout);
        }
    }
    pin.clear();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    if (std::uint32_t rc = VeskInitialize(0)) {
        std::printf("E 0 %u VeskInitialize\n", rc);
        return 1;
    }
    bind_card_proxy_types();
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    run(argv);
    std::printf("END\n");
    std::fflush(stdout);
    VeskShutdown();
    return 0;
}
