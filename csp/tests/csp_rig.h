#pragma once
// A prepared root with the software providers and kvcsp.so registered and
// a simulated MyEID card (the standard PKCS#15 card) behind the card
// server; the CSP's own entries found in the loaded module, so that tests
// hand it raw handles the host would never pass on.
#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/paths.h"
#include "platform/capi/host/crypt.h"
#include "platform/capi/host/provider.h"
#include "testing/card_with_session_manager.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::csp::testing {

using namespace vesk::capi;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

struct CspEntries {
#define VESK_CSP_RIG_FIELD(name, ret, args) name##_fn name = nullptr;
    VESK_CP_ENTRIES(VESK_CSP_RIG_FIELD)
#undef VESK_CSP_RIG_FIELD
};

class CspRig {
public:
    // card_args: more cardsim-pcscd options after "--pkcs15 --write-certs".
    explicit CspRig(std::vector<std::string> card_args = {}) {
        int status = 0;
        std::string out = run_command(shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " +
                                          shell_quote(root_.path().string()) + " 2>&1",
                                      &status);
        if (status) {
            why_ = out;
            return;
        }
        const std::string tool = "VESK_ROOT=" + shell_quote(root_.path().string()) + " " + VESK_CAPI_TOOL;
        for (std::string args : {std::string("register-defaults ") + VESK_CAPI_SOFT, std::string("register ") + VESK_KVCSP}) {
            out = run_command(tool + " " + args + " 2>&1", &status);
            if (status) {
                why_ = out;
                return;
            }
        }
        certs_ = scratch_.path() / "certs";
        std::vector<std::string> args = {"--pkcs15", "--write-certs", certs_.string(), "--bits", "1024"};
        args.insert(args.end(), card_args.begin(), card_args.end());
        card_.emplace(root_.path(), scratch_.path(), VESK_BIN_DIR, args);
        why_ = card_->start();
        if (!why_.empty()) return;
        // Loading through the host starts the module as a caller would.
        HCRYPTPROV p = 0;
        if (CryptAcquireContextA(&p, nullptr, "Kelvaro CSP", PROV_RSA_FULL, CRYPT_DELETEKEYSET) == FALSE) {
            why_ = "the host does not load kvcsp.so";
            return;
        }
        module_ = ::dlopen(std::filesystem::canonical(VESK_KVCSP).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!module_) {
            why_ = "kvcsp.so is not loaded";
            return;
        }
#define VESK_CSP_RIG_SYM(name, ret, args) cp.name = reinterpret_cast<name##_fn>(::dlsym(module_, #name));
        VESK_CP_ENTRIES(VESK_CSP_RIG_SYM)
#undef VESK_CSP_RIG_SYM
    }
    ~CspRig() {
        if (module_) ::dlclose(module_);
    }
    CspRig(const CspRig&) = delete;
    CspRig& operator=(const CspRig&) = delete;

    // "" when the rig stands, else what went wrong.
    const std::string& why() const { return why_; }
    const std::string& reader() const { return card_->reader(); }
    std::string reader_path() const { return "\\\\.\\" + reader(); }
    // The SHA-1 fingerprint OpenSSL gives for one of the card's
    // certificates ("auth", "sign", "ca", "ca2"), 40 upper-case hex digits.
    std::string fingerprint(const std::string& which) const {
        int status = 0;
        std::string out = run_command("openssl x509 -inform DER -noout -fingerprint -sha1 -in " +
                                          shell_quote((certs_ / (which + ".der")).string()) + " 2>&1",
                                      &status);
        std::string hex;
        if (status) return "";
        for (char c : out.substr(out.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
        return hex;
    }
    std::filesystem::path cert_file(const std::string& which) const { return certs_ / (which + ".der"); }
    const std::filesystem::path& root() const { return root_.path(); }

    CspEntries cp;

private:
    vesk::testing::TempRoot root_;
    vesk::testing::TempDir scratch_;
    std::filesystem::path certs_;
    std::optional<vesk::testing::CardWithSessionManager> card_;
    void* module_ = nullptr;
    std::string why_;
};

// A soft EID folder as the import writes it, made with the openssl CLI:
// for each (base, extensions) a certificate <base>.crt and its key
// <base>.key under the PIN 12345 (the key usage among the extensions tells
// the soft card an authentication from a signature certificate). The
// certificates' fingerprints as OpenSSL gives them, in that order.
inline std::vector<std::string> make_soft_eid(const std::filesystem::path& scratch, const std::string& name,
                                              const std::vector<std::pair<std::string, std::string>>& certs) {
    namespace fs = std::filesystem;
    const fs::path folder = vesk::paths::data_dir() / "Kelvaro" / "SoftCert" / name;
    fs::create_directories(folder);
    std::vector<std::string> fingerprints;
    for (const auto& [base, ext] : certs) {
        const fs::path key = scratch / (name + base + ".key.pem"), cert = scratch / (name + base + ".cert.pem");
        std::string extensions;
        std::size_t start = 0;
        for (;;) {
            std::size_t bar = ext.find('|', start);
            extensions += " -addext " + shell_quote(ext.substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        int status = 0;
        std::string out = run_command(
            "openssl req -x509 -newkey rsa:2048 -nodes -subj " + shell_quote("/CN=" + name + " " + base) +
                " -days 30 -keyout " + shell_quote(key.string()) + " -out " + shell_quote(cert.string()) +
                " -addext basicConstraints=CA:FALSE" + extensions + " 2>&1 && openssl x509 -in " +
                shell_quote(cert.string()) + " -outform DER -out " + shell_quote((folder / (base + ".crt")).string()) +
                " && openssl pkcs12 -export -nocerts -inkey " + shell_quote(key.string()) +
                " -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:12345 -out " +
                shell_quote((folder / (base + ".key")).string()) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        out = run_command("openssl x509 -noout -fingerprint -sha1 -in " + shell_quote(cert.string()), &status);
        std::string hex;
        for (char c : out.substr(out.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
        fingerprints.push_back(hex);
    }
    return fingerprints;
}

// The in-process card server reports a soft EID's card once it has started;
// the searches only look at cards that are in. "" once it is.
inline std::string wait_for_soft_card(const char* reader) {
    vesk::Ref<vesk::ICardReader> r;
    if (VeskOpenReader(reader, r.put())) return std::string("cannot open ") + reader + ": " + VeskGetErrorDesc();
    std::uint32_t present = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((r->card_present(present) != 0 || !present) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return present ? "" : std::string("no card in ") + reader;
}

} // namespace vesk::csp::testing
