// cardsim-pcscd [--model NAME [--atr HEX] [model options] |
//                --pkcs15 [--pkcs15-model NAME] [--write-certs DIR] [--free-space BYTES] [model options]]...
//               -- COMMAND [ARGS...]
// Runs COMMAND beside a private pcscd whose vpcd readers hold the simulated
// cards (the first model in "Virtual PCD 00 00", the second in "... 00 01"),
// with PCSCLITE_CSOCK_NAME and CARDSIM_READER (the first card's reader) set,
// once pcscd sees every card; stops everything afterwards and exits with
// COMMAND's status. The model options (keys, key size, PINs, tries; see
// cardsim-vicc) apply to the card named before them. --pkcs15 is the MyEID
// model carrying the standard PKCS#15 card (--pkcs15-model NAME: that family
// model carrying it, e.g. setcos44, instant-ip10 or cryptoflex; --mf-file FID HEX adds
// an elementary file of that content below its MF); --write-certs writes its
// certificates as DER into DIR; --free-space gives it that much unused space
// for certificates written to it. SIGUSR1 takes the cards out of their readers
// (COMMAND runs on; `kill -USR1 $PPID` from it). --apdu-log FILE appends a
// line per command APDU the card named before it receives: its four header
// bytes in hex and the length of its data ("002A8086 256"), written before
// the card answers, so a test counts what reached the card.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/cardsim/vicc.h"
#include "testing/der_bytes.h"

namespace {
volatile bool g_stop = false;
// The cards' connections to vpcd end when this is set.
volatile bool g_cards_out = false;
void take_cards_out(int) { g_cards_out = true; }
} // namespace

int main(int argc, char** argv) {
    struct Card {
        std::string model;
        std::string atr;
        vesk::cardsim::ModelOptions options;
        bool pkcs15 = false;
        std::string certs_dir; // --write-certs
        std::string apdu_log;  // --apdu-log
        std::uint16_t free_bytes = 0; // --free-space
        std::vector<std::pair<std::uint16_t, std::string>> mf_files; // --mf-file
    };
    std::vector<Card> cards;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--model" && i + 1 < argc)
            cards.push_back({argv[++i], "", {}, false, "", "", 0, {}});
        else if (a == "--pkcs15")
            cards.push_back({"myeid", "", {}, true, "", "", 0, {}});
        else if (a == "--pkcs15-model" && i + 1 < argc && !cards.empty() && cards.back().pkcs15)
            cards.back().model = argv[++i];
        else if (a == "--write-certs" && i + 1 < argc && !cards.empty() && cards.back().pkcs15)
            cards.back().certs_dir = argv[++i];
        else if (a == "--free-space" && i + 1 < argc && !cards.empty() && cards.back().pkcs15)
            cards.back().free_bytes = static_cast<std::uint16_t>(std::min(std::strtoul(argv[++i], nullptr, 10), 32767ul));
        else if (a == "--mf-file" && i + 2 < argc && !cards.empty() && cards.back().pkcs15) {
            const auto fid = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 16));
            cards.back().mf_files.emplace_back(fid, argv[i + 2]);
            i += 2;
        } else if (a == "--apdu-log" && i + 1 < argc && !cards.empty())
            cards.back().apdu_log = argv[++i];
        else if (a == "--atr" && i + 1 < argc && !cards.empty())
            cards.back().atr = argv[++i];
        else if (!cards.empty() && vesk::cardsim::parse_model_option(i, argc, argv, cards.back().options))
            continue;
        else {
            std::fprintf(stderr,
                         "usage: cardsim-pcscd [--model NAME [--atr HEX] OPTIONS | --pkcs15 [--pkcs15-model NAME] [--write-certs DIR] [--free-space N] [--mf-file FID HEX] "
                         "OPTIONS [--apdu-log FILE]]... -- COMMAND\n  OPTIONS: %s\n  %s\n  SIGUSR1 takes the cards out.\n",
                         vesk::cardsim::kModelOptionsUsage, vesk::cardsim::kPkcs15CardUsage);
            return 2;
        }
    }
    if (i >= argc || cards.size() > 2) {
        std::fprintf(stderr, "cardsim-pcscd: need a command after -- and at most two cards\n");
        return 2;
    }
    char tmpl[] = "/tmp/cardsim-pcscd-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("cardsim-pcscd: mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = tmpl;
    int status = 1;
    {
        vesk::cardsim::PrivatePcscd pcscd(folder);
        const std::string why = pcscd.start();
        if (!why.empty()) {
            std::fprintf(stderr, "cardsim-pcscd: %s\n", why.c_str());
        } else {
            std::vector<std::shared_ptr<vesk::cardsim::CardModel>> models;
            std::vector<std::thread> viccs;
            for (std::size_t k = 0; k < cards.size(); ++k) {
                vesk::cardsim::Bytes atr;
                for (std::size_t j = 0; j + 1 < cards[k].atr.size(); j += 2)
                    atr.push_back(static_cast<std::uint8_t>(std::stoi(cards[k].atr.substr(j, 2), nullptr, 16)));
                std::string why = vesk::cardsim::check_model_options(cards[k].options);
                std::shared_ptr<vesk::cardsim::CardModel> m;
                if (why.empty() && cards[k].pkcs15) {
                    auto card = vesk::cardsim::pkcs15_program_card(cards[k].options, atr, cards[k].certs_dir, why,
                                                                   cards[k].free_bytes, cards[k].model);
                    for (const auto& [fid, hex] : cards[k].mf_files)
                        if (card) card->files().add_ef(card->files().mf(), fid, vesk::testing::der_bytes::hex(hex));
                    m = card;
                } else if (why.empty()) {
                    m = vesk::cardsim::make_model(cards[k].model, atr, cards[k].options);
                }
                if (!m) {
                    std::fprintf(stderr, "cardsim-pcscd: %s %s\n", cards[k].model.c_str(),
                                 why.empty() ? "is no known model, or its key files cannot be read" : why.c_str());
                    g_stop = true;
                    break;
                }
                if (!cards[k].apdu_log.empty())
                    m->set_interceptor([file = cards[k].apdu_log](const vesk::cardsim::Apdu& c) {
                        if (std::FILE* f = std::fopen(file.c_str(), "a")) {
                            std::fprintf(f, "%02X%02X%02X%02X %zu\n", c.cla, c.ins, c.p1, c.p2, c.data.size());
                            std::fclose(f);
                        }
                        return std::optional<vesk::cardsim::Bytes>();
                    });
                models.push_back(m);
                const int port = pcscd.port() + static_cast<int>(k);
                viccs.emplace_back([m, port] { (void)vesk::cardsim::serve_vicc(*m, port, 30000, &g_cards_out); });
            }
            // The command starts once pcscd sees every card.
            for (std::size_t k = 0; k < models.size() && !g_stop; ++k)
                if (!pcscd.wait_for_card(static_cast<int>(k), 30000)) {
                    std::fprintf(stderr, "cardsim-pcscd: pcscd saw no card in %s\n",
                                 vesk::cardsim::PrivatePcscd::reader_name(static_cast<int>(k)).c_str());
                    g_stop = true;
                }
            if (!g_stop) {
                struct sigaction sa{};
                sa.sa_handler = take_cards_out;
                sa.sa_flags = SA_RESTART;
                sigaction(SIGUSR1, &sa, nullptr);
                ::setenv("CARDSIM_READER", vesk::cardsim::PrivatePcscd::reader_name(0).c_str(), 1);
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::execvp(argv[i], argv + i);
                    std::fprintf(stderr, "cardsim-pcscd: cannot run %s: %s\n", argv[i], std::strerror(errno));
                    ::_exit(127);
                }
                int st = 0;
                if (pid > 0 && ::waitpid(pid, &st, 0) == pid)
                    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            g_stop = true;
            g_cards_out = true;
            for (auto& t : viccs) t.join();
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return status;
}
