#pragma once
// Front end (c) of the card simulator: a model served to vsmartcard-vpcd
// (the virtual reader of pcscd) over TCP from 127.0.0.1, and a private pcscd
// with such readers for one test or one command.
//
// The vpcd framing: a 2-byte big-endian length, then the payload. One-byte
// payloads from the reader are control codes (0 power off, 1 power on,
// 2 reset, 4 send the ATR; only 4 is answered); longer ones are APDUs,
// answered with the model's response. Connecting inserts the card, closing
// the connection removes it.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/cardsim/cardsim.h"
#include "testing/cardsim/key_card_model.h"

namespace vesk::cardsim {

// A model by name ("iso": the generic model with its echo command; the
// family models "myeid", "setcos44", "instant-ip10", "cardos43b", "starcos",
// "teid", "cryptoflex" and the minidriver models "dotnet", "idprime940" and
// "etoken", and the worker cards "worker-ip8", "worker-ip9", "worker-ip9b"
// and "worker-ip10" (which keep their own ATRs), made with `options`);
// `atr` replaces its answer to reset when not empty. Null for an unknown name
// or a key file that cannot be read.
std::shared_ptr<CardModel> make_model(const std::string& name, const Bytes& atr = {},
                                      const ModelOptions& options = {});

// Reads one family-model option at argv[i] (--key1 FILE, --key2 FILE,
// --bits N, --pin1 PIN or --pin PIN, --pin2 PIN, --puk PUK or --so-pin PUK,
// --tries N, --cert1 FILE, --cert2 FILE) and moves i past its value; false
// when argv[i] is none of them.
bool parse_model_option(int& i, int argc, char** argv, ModelOptions& options);
// "" when the options can make a model, else why not.
std::string check_model_options(const ModelOptions& options);
inline constexpr const char* kModelOptionsUsage =
    "[--key1 FILE] [--key2 FILE] [--bits 1024|2048] [--pin1|--pin PIN] [--pin2 PIN] [--puk|--so-pin PUK] [--tries N] [--tak] [--efdir HEX] [--cert1 DER] [--cert2 DER]";
// The card that --pkcs15 makes, for the usage texts.
inline constexpr const char* kPkcs15CardUsage =
    "--pkcs15: the MyEID model with the standard PKCS#15 card (PIN 1 authentication, default 1234; PIN 2 "
    "signature, default 123456; --so-pin unblocks both, default 12345678; keys auth and sign, their certificates "
    "under \"Test CA 1\" and two CA certificates); --write-certs DIR writes auth.der, sign.der, ca.der and ca2.der";

// Connects to vpcd on 127.0.0.1:port (retrying for up to `wait_ms`) and
// serves the model until vpcd closes the connection or stop() is called from
// another thread. Returns 0 after a served connection, else an errno value.
int serve_vicc(CardModel& card, int port, int wait_ms, const volatile bool* stop = nullptr);

// A model in a vpcd reader while the object lives: served to vpcd on the
// port from a thread of its own (so it is inserted once vpcd takes the
// connection); remove() takes it out and waits for the thread.
class ViccCard {
public:
    ViccCard(std::shared_ptr<CardModel> card, int port, int wait_ms = 20000);
    ~ViccCard();
    ViccCard(const ViccCard&) = delete;
    ViccCard& operator=(const ViccCard&) = delete;
    void remove();
    CardModel& card() { return *card_; }

private:
    std::shared_ptr<CardModel> card_;
    volatile bool stop_ = false;
    std::thread thread_;
};

// A pcscd of its own: a private folder with a reader.conf.d whose vpcd entry
// uses a free port pair, started socket-activated on a socket of its own
// (pcscd 1.9 listens only on its built-in path otherwise), in the
// foreground, and stopped when the object goes away.
class PrivatePcscd {
public:
    explicit PrivatePcscd(std::filesystem::path folder);
    ~PrivatePcscd();
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    // Starts pcscd and waits until a client sees its readers; "" or why not.
    std::string start();
    void stop();
    bool running() const { return pid_ > 0; }
    // The value of PCSCLITE_CSOCK_NAME for its clients: one path per process,
    // because pcsc-lite reads the variable only once.
    static std::string socket_path();
    // vpcd's readers: slot 0 on port(), slot 1 on port() + 1.
    int port() const { return port_; }
    // Waits until pcscd sees a card in the slot's reader; false when none
    // came within the time.
    bool wait_for_card(int slot, int wait_ms) const;
    static std::string reader_name(int slot);

private:
    std::filesystem::path folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace vesk::cardsim
