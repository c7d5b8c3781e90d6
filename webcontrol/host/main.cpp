// kvsigner-host: the signing control for a browser extension over native
// messaging. Each request runs the control in this process, on a site
// whose location is the page's origin, so the control's origin rules
// apply; the user's consent is asked through the PIN entry backends every
// time. No toolkit is loaded.
//
//   kvsigner-host --install [--root DIR]
//       writes the host manifests for Chromium and Firefox of the calling
//       user and, run as root, Chromium's machine-wide one in
//       /etc/chromium/native-messaging-hosts/ (under DIR when given)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/runtime/os/text.h"
#include "core/runtime/startup/startup.h"
#include "core/security/logonhelper/logon_helper.h"
#include "webcontrol/ax/recording_site.h"
#include "webcontrol/consent.h"
#include "webcontrol/host/native_message.h"
#include "webcontrol/origin_policy.h"
#include "webcontrol/signer_ctl.h"

namespace {

using namespace vesk;
using namespace vesk::webcontrol;
using namespace vesk::webcontrol::host;

constexpr const char* kHostName = "com.brovanta.kvsigner";
// The extension's identifiers (Chromium: its key's ID; Firefox: its id).
constexpr const char* kChromiumOrigin = "chrome-extension://bikodplipcbhhaohkancindajmgdohln/";
constexpr const char* kFirefoxId = "kvsigner@brovanta.example";

bool reply_error(std::int32_t code, const std::string& why) {
    return write_message(STDOUT_FILENO, "{\"result\":" + std::to_string(code) + ",\"error\":" + json_string(why) + "}");
}

std::string utf8(const ax::Bstr& b) {
    if (!b) return "";
    auto r = vyx::WideToUtf8(*b);
    return r ? *r : "";
}

// One request: true when the exchange may go on.
bool serve(const Request& request, ui::IUiBackend* backend) {
    std::string origin, why;
    const std::string location = request.origin + "/";
    if (!page_allowed(*vyx::Utf8ToWide(location), &origin, &why)) return reply_error(5, why);
    auto control = Ref<CSignerCtl>::adopt(new CSignerCtl(CLSID_SignerCtl));
    auto site = Ref<ax::RecordingSite>::adopt(new ax::RecordingSite(*vyx::Utf8ToWide(location)));
    if (control->set_site(site.get()) != ax::S_OK) return reply_error(5, "the page's origin is refused");
    ax::IDispatch* script = static_cast<ISignInternal*>(control.get());
    for (const auto& [name, value] : request.properties) {
        auto wide_name = vyx::Utf8ToWide(name);
        auto wide_value = vyx::Utf8ToWide(value);
        ax::ExcepInfo info;
        if (!wide_name || !wide_value ||
            ax::put_property(script, *wide_name, ax::Bstr(*wide_value), &info) != ax::S_OK)
            return reply_error(87, "the property " + name + " is refused" +
                                       (info.description.empty() ? std::string() : ": " + utf8(ax::Bstr(info.description))));
    }
    if (!backend) return reply_error(1223, "no PIN entry is available to ask for the user's consent");
    control->set_chooser(backend_chooser(*backend, origin));
    std::int32_t result = 0;
    if (control->Sign(&result) != ax::S_OK) return reply_error(14, "the signing failed");
    for (const auto& n : site->browser()->navigations) {
        const std::string body(n.post_data.begin(), n.post_data.end());
        if (!write_message(STDOUT_FILENO, "{\"navigate\":{\"url\":" + json_string(utf8(n.url)) + ",\"target\":" +
                                              json_string(utf8(n.target)) + ",\"body\":" + json_string(body) + "}}"))
            return false;
    }
    ax::Bstr signature;
    if (result == 0 || result == -2) (void)control->GetSignature(&signature);
    // Without a browser the post is the content script's: -2 is no failure here.
    for (const std::string& m : result_messages(result, utf8(signature)))
        if (!write_message(STDOUT_FILENO, m)) return false;
    return true;
}

int write_manifest(const std::filesystem::path& dir, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path file = dir / (std::string(kHostName) + ".json");
    std::ofstream out(file, std::ios::trunc);
    out << text;
    if (!out.flush()) {
        std::fprintf(stderr, "kvsigner-host: cannot write %s\n", file.c_str());
        return 1;
    }
    std::printf("%s\n", file.c_str());
    return 0;
}

int install(const std::filesystem::path& root) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        std::fprintf(stderr, "kvsigner-host: HOME is not set\n");
        return 1;
    }
    const std::string base = "{\n  \"name\": \"" + std::string(kHostName) +
                             "\",\n  \"description\": \"Kelvaro Pennaro signing\",\n  \"path\": " +
                             json_string(self.string()) + ",\n  \"type\": \"stdio\",\n";
    const std::string chromium = base + "  \"allowed_origins\": [\"" + kChromiumOrigin + "\"]\n}\n";
    const std::string firefox = base + "  \"allowed_extensions\": [\"" + kFirefoxId + "\"]\n}\n";
    const std::filesystem::path h(home);
    const std::pair<std::filesystem::path, const std::string*> targets[] = {
        {h / ".config/chromium/NativeMessagingHosts", &chromium},
        {h / ".mozilla/native-messaging-hosts", &firefox},
    };
    for (const auto& [dir, text] : targets)
        if (int rc = write_manifest(dir, *text)) return rc;
    // Chromium's machine-wide folder serves every user; only root writes it.
    if (::geteuid() == 0) return write_manifest(root / "etc/chromium/native-messaging-hosts", chromium);
    std::fprintf(stderr, "kvsigner-host: the machine-wide manifest is written by root only\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--install") {
        if (argc == 2) return install("/");
        if (argc == 4 && std::string(argv[2]) == "--root" && argv[3][0] == '/') return install(argv[3]);
        std::fprintf(stderr, "usage: kvsigner-host --install [--root ABSOLUTE-DIR]\n");
        return 2;
    }
    // The browser passes the extension's origin or the manifest path: not used.
    if (std::uint32_t rc = VeskInitialize(0)) {
        (void)reply_error(std::int32_t(rc), "the library cannot start");
        return 1;
    }
    std::shared_ptr<ui::IUiBackend> backend = logon_helper_current_backend();
    int status = 0;
    for (;;) {
        std::string message;
        const int rc = read_message(STDIN_FILENO, message);
        if (rc == 1) break;
        if (rc == 2) {
            (void)reply_error(87, "the message is longer than 1 MiB");
            status = 1;
            break;
        }
        if (rc == 3) {
            (void)reply_error(87, "the message ends early");
            status = 1;
            break;
        }
        Request request;
        std::string why;
        if (!parse_request(message, request, why)) {
            (void)reply_error(87, why);
            status = 1;
            break;
        }
        if (!serve(request, backend.get())) {
            status = 1;
            break;
        }
    }
    VeskShutdown();
    return status;
}
