#pragma once
// The fixture of the tests that load the module into programs we did not
// write (test code only): a private pcscd whose vpcd reader can hold the
// simulator's MyEID card with the standard PKCS#15 card, served by the card
// server of the session manager the test starts, and the environment that
// outside programs need to load the sanitized library.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/pkcs11/module/tests/slot_fixture.h"
#include "testing/as_nobody.h"
#include "testing/cardsim/vicc.h"
#include "testing/soft_eid_files.h"

namespace vesk::pkcs11_test {

namespace fs = std::filesystem;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The sanitizer runtime this test runs with, if any (from our own mappings):
// programs that load the sanitized library need it first.
inline std::string sanitizer_runtime() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find("/libasan.so", slash) != std::string::npos)
            return line.substr(slash);
    }
    return "";
}

// The environment prefix of an outside program that loads the library.
inline std::string loader_env() {
    const std::string asan = sanitizer_runtime();
    return asan.empty() ? "" : "LD_PRELOAD=" + shell_quote(asan) + " ASAN_OPTIONS=detect_leaks=0 ";
}

inline const std::string kLibrary = VESK_CORE_LIBRARY;

using vesk::testing::make_soft_eid;

class Pkcs11OutsideFixture : public Pkcs11SlotFixture {
protected:
    void SetUp() override {
        Pkcs11SlotFixture::SetUp();
        if (HasFatalFailure()) return;
        pcscd_ = std::make_unique<cardsim::PrivatePcscd>(root_.path() / "pcscd");
        ASSERT_EQ(pcscd_->start(), "");
    }
    void TearDown() override {
        card_.reset();
        Pkcs11SlotFixture::TearDown();
        pcscd_.reset();
    }
    // The MyEID card with the standard PKCS#15 card in vpcd's first reader.
    void insert_myeid() {
        card_ = std::make_unique<cardsim::ViccCard>(fake_cards::myeid_pkcs15_card(), pcscd_->port());
        ASSERT_TRUE(pcscd_->wait_for_card(0, 20000)) << "pcscd did not see the card";
    }
    std::string run(const std::string& command, int* status) {
        return run_command(loader_env() + command + " 2>&1", status);
    }

    std::unique_ptr<cardsim::PrivatePcscd> pcscd_;
    std::unique_ptr<cardsim::ViccCard> card_;
};

} // namespace vesk::pkcs11_test
