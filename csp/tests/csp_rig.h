#pragma once
// A prepared root with the software providers and kvcsp.so registered and
// a simulated MyEID card (the standard PKCS#15 card) behind the card
// server; the CSP's own entries found in the loaded module, so that tests
// hand it raw handles the host would never pass on.
#include <dlfcn.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/os/last_error.h"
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

} // namespace vesk::csp::testing
