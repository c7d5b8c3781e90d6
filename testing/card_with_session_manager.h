#pragma once
// A simulated card behind a private pcscd (cardsim-pcscd) with the session
// manager vesksm of a prepared VESK_ROOT running beside it, until the card
// server that vesksm starts lists the card's reader. The session manager is
// stopped when the object goes away, and pcscd and the card end with it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/startup/startup.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::testing {

// Runs vesk-testroot on `root`, as root (the session manager runs so):
// "" then, else what went wrong.
inline std::string prepare_card_root(const std::filesystem::path& root) {
    if (::geteuid() != 0) return "the session manager runs as root";
    int status = -1;
    const std::string out =
        run_command(shell_quote(helper_path("vesk-testroot")) + " " + shell_quote(root.string()) + " 2>&1", &status);
    return status == 0 ? "" : out;
}

class CardWithSessionManager {
public:
    // card_args: the cardsim-pcscd options before "--"; bin: the folder of
    // vesksm and qocard-client; scratch: a folder for the ready file and the
    // session manager's log.
    CardWithSessionManager(const std::filesystem::path& root, const std::filesystem::path& scratch,
                           const std::string& bin, std::vector<std::string> card_args)
        : root_(root), bin_(bin), ready_(scratch / "beside-card"), log_(scratch / "vesksm.log") {
        const std::string next = shell_quote(ready_.string() + ".new");
        const std::string script = "echo \"$$ $CARDSIM_READER\" > " + next + " && mv " + next + " " +
                                   shell_quote(ready_.string()) + " && exec env VESK_ROOT=" +
                                   shell_quote(root.string()) + " " + shell_quote(bin + "/vesksm") + " 2> " +
                                   shell_quote(log_.string());
        for (const char* a : {"--", "/bin/sh", "-c"}) card_args.emplace_back(a);
        card_args.push_back(script);
        card_.emplace(helper_path("cardsim-pcscd"), card_args);
    }
    ~CardWithSessionManager() {
        if (ended_ || sessman_ <= 0) return;
        ::kill(sessman_, SIGTERM);
        if (!card_->wait(std::chrono::seconds(30))) {
            ::kill(sessman_, SIGKILL);
            EXPECT_TRUE(card_->wait(std::chrono::seconds(30))) << "cardsim-pcscd did not end with vesksm";
        }
    }
    CardWithSessionManager(const CardWithSessionManager&) = delete;
    CardWithSessionManager& operator=(const CardWithSessionManager&) = delete;

    // Waits for vesksm beside the card and for the card server to list the
    // reader: "" then, else what went wrong.
    std::string start() {
        std::string line;
        if (!until([&] { return !(line = first_line(ready_)).empty(); }, std::chrono::seconds(60)))
            return std::string("cardsim-pcscd did not start vesksm beside the card") + (ended_ ? " (it ended)" : "");
        sessman_ = pid_t(std::stol(line.substr(0, line.find(' '))));
        reader_ = line.substr(line.find(' ') + 1);
        const std::string list = "VESK_ROOT=" + shell_quote(root_.string()) + " " +
                                 shell_quote(bin_ + "/qocard-client") + " list 2>&1";
        std::string readers;
        if (!until(
                [&] {
                    int status = -1;
                    readers = run_command(list, &status);
                    return status == 0 && readers.find(reader_) != std::string::npos;
                },
                std::chrono::seconds(60)))
            return "the card server did not list " + reader_ + (ended_ ? " (vesksm ended)" : "") + ": " + readers +
                   run_command("cat " + shell_quote(log_.string()) + " " +
                               shell_quote((root_ / "log" / "qocard.log").string()));
        return "";
    }
    const std::string& reader() const { return reader_; }

private:
    static std::string first_line(const std::filesystem::path& f) {
        std::ifstream in(f);
        std::string line;
        return in && std::getline(in, line) ? line : "";
    }
    // Until `done`, within the limit, while the card and vesksm are there.
    template <class Done>
    bool until(Done done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (card_->wait(std::chrono::milliseconds(100))) return !(ended_ = true);
        }
        return true;
    }

    std::filesystem::path root_;
    std::string bin_;
    std::filesystem::path ready_, log_;
    std::optional<ChildProcess> card_;
    pid_t sessman_ = -1;
    bool ended_ = false;
    std::string reader_;
};

// A test of the simulated card in a root of its own: the card (card_, its
// files in scratch_) and then the library started by the test, the library
// stopped after the test's own TearDown, the card after the test's members.
class CardRootedTest : public RootedTest {
protected:
    // The card with the cardsim-pcscd options `card_args`, beside the
    // session manager of the folder `bin`, once its reader is listed.
    void start_card(std::vector<std::string> card_args, const std::string& bin) {
        card_.emplace(root_.path(), scratch_.path(), bin, std::move(card_args));
        ASSERT_EQ(card_->start(), "");
    }
    void start_library() {
        ASSERT_EQ(VeskInitialize(0), 0u) << VeskGetErrorDesc();
        started_ = true;
    }
    void TearDown() override {
        if (started_) VeskShutdown();
        started_ = false;
    }

    TempDir scratch_;
    std::optional<CardWithSessionManager> card_;
    bool started_ = false;
};

} // namespace vesk::testing
