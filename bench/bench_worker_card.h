#pragma once
// The IP10 worker card of the clearcrd benches: the model in the vpcd reader
// of a private pcscd, trusting the terminal whose key file the machine names
// under the bench's VESK_ROOT; and the card's progress lines kept out of the
// figures' output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "testing/cardsim/vicc.h"
#include "testing/cardsim/worker_card_model.h"
#include "testing/cardsim/worker_terminal.h"

namespace vesk::bench {

struct WorkerCardBehindPcscd {
    cardsim::ModelOptions options;
    cardsim::WorkerTerminal terminal;
    std::optional<cardsim::PrivatePcscd> pcscd;
    std::shared_ptr<cardsim::WorkerCardModel> card;
    std::optional<cardsim::ViccCard> vicc;
    std::string reader;

    // "" when the card is in its reader, else why not.
    std::string start(const std::filesystem::path& root) {
        options.pin1 = "12345678";
        std::string why = cardsim::make_worker_terminal(terminal);
        if (why.empty()) why = cardsim::install_worker_terminal(root / "terminal.pem", terminal);
        if (!why.empty()) return why;
        pcscd.emplace(root / "pcscd");
        if (why = pcscd->start(); !why.empty()) return why;
        card = cardsim::make_worker_card_model(cardsim::WorkerCard::ip10, options);
        cardsim::trust_worker_terminal(*card, terminal);
        vicc.emplace(card, pcscd->port());
        if (!pcscd->wait_for_card(0, 30000)) return "the card did not come into its reader";
        reader = cardsim::PrivatePcscd::reader_name(0);
        return "";
    }
};

// Standard output to /dev/null until restore() (or the end of the scope).
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ok_ = saved_ >= 0 && null >= 0 && ::dup2(null, 1) >= 0;
        if (null >= 0) ::close(null);
    }
    ~QuietStdout() { restore(); }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
    bool ok() const { return ok_; }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
    bool ok_ = false;
};

} // namespace vesk::bench
