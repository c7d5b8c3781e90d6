// cardsim-vicc --port N (--model NAME [--atr HEX] | --pkcs15 [--write-certs DIR])
//              [--key1 FILE] [--key2 FILE] [--bits 1024|2048] [--pin1|--pin PIN] [--pin2 PIN]
//              [--puk|--so-pin PUK] [--tries N]
// Serves a simulated card to vsmartcard-vpcd on 127.0.0.1:N: connecting
// inserts it, ending (SIGTERM, SIGINT, or vpcd closing) removes it. The key
// and PIN options make the family models (keys: PEM files, else generated).
// --pkcs15 is the MyEID model carrying the standard PKCS#15 card; with
// --write-certs its certificates are written as DER into DIR first.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/cardsim/vicc.h"

namespace {
volatile bool g_stop = false;
void on_signal(int) { g_stop = true; }

bool parse_hex(const char* s, vesk::cardsim::Bytes& out) {
    const std::size_t n = std::strlen(s);
    if (n % 2) return false;
    for (std::size_t i = 0; i < n; i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        char* end = nullptr;
        const long v = std::strtol(b, &end, 16);
        if (*end) return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}
} // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string model;
    vesk::cardsim::Bytes atr;
    vesk::cardsim::ModelOptions options;
    bool pkcs15 = false;
    std::string certs_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (vesk::cardsim::parse_model_option(i, argc, argv, options))
            continue;
        if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "--model" && i + 1 < argc)
            model = argv[++i];
        else if (a == "--pkcs15")
            pkcs15 = true;
        else if (a == "--write-certs" && i + 1 < argc)
            certs_dir = argv[++i];
        else if (a == "--atr" && i + 1 < argc) {
            if (!parse_hex(argv[++i], atr)) {
                std::fprintf(stderr, "cardsim-vicc: bad --atr\n");
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: cardsim-vicc --port N (--model NAME [--atr HEX] | --pkcs15 [--write-certs DIR]) %s\n"
                         "  %s\n",
                         vesk::cardsim::kModelOptionsUsage, vesk::cardsim::kPkcs15CardUsage);
            return 2;
        }
    }
    if (pkcs15 == !model.empty() || (!certs_dir.empty() && !pkcs15)) {
        std::fprintf(stderr, "cardsim-vicc: give either --model or --pkcs15; --write-certs goes with --pkcs15\n");
        return 2;
    }
    if (const std::string why = vesk::cardsim::check_model_options(options); !why.empty()) {
        std::fprintf(stderr, "cardsim-vicc: %s\n", why.c_str());
        return 2;
    }
    std::shared_ptr<vesk::cardsim::CardModel> card;
    if (pkcs15) {
        std::string why;
        card = vesk::cardsim::pkcs15_program_card(options, atr, certs_dir, why);
        if (!card) {
            std::fprintf(stderr, "cardsim-vicc: %s\n", why.c_str());
            return 1;
        }
    } else {
        card = vesk::cardsim::make_model(model, atr, options);
    }
    if (port <= 0 || port > 65535 || !card) {
        std::fprintf(stderr, "cardsim-vicc: need --port 1..65535, a known --model (iso, myeid, setcos44, "
                             "instant-ip10, cardos43b, starcos, teid, cryptoflex, dotnet, idprime940, etoken) and readable key files\n");
        return 2;
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    const int rc = vesk::cardsim::serve_vicc(*card, port, 30000, &g_stop);
    if (rc) std::fprintf(stderr, "cardsim-vicc: cannot reach vpcd on port %d: %s\n", port, std::strerror(rc));
    return rc ? 1 : 0;
}
