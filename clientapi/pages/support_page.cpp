// The support page: clear or save the trace file the trace configuration
// names, and the link to the support web site.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "clientapi/frame/frame.h"
#include "clientapi/frame/help.h"
#include "clientapi/pages/pages.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk::kvapi::pages {

using ui::ControlKind;

namespace {

constexpr const char* kDefaultSupportUrl = "https://www.brovanta.com/support/";
constexpr std::u16string_view kCaption = u"Kelvaro"; // 2012

// Copies the whole of `from` into `to` (emptied or made, mode 0600): 0, or
// the errno of the step that failed.
int copy_file(const std::string& from, const std::string& to) {
    vyx::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    // The errno must be returned at once, before another call can overwrite it; the same holds for
    // each return below.
    if (!in) return errno;
    vyx::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) return errno;
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(in.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        // write may take fewer bytes than asked, so the loop goes on from `done` until the block
        // is finished. If 65536 bytes were read and 40000 written, the next call passes the
        // remaining 25536.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.get(), buf + done, std::size_t(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return errno;
            done += put;
        }
    }
    // EINVAL is accepted because fsync gives it for targets that do not support syncing, such as a
    // pipe; the data has been written all the same.
    if (::fsync(out.get()) != 0 && errno != EINVAL) return errno;
    // Some file systems report a write error only on close, so its result counts. release() hands
    // the descriptor over first, so that `out` does not close it a second time.
    if (::close(out.release()) != 0) return errno;
    return 0;
}

} // namespace

CSupportPage::CSupportPage() {
    title = "Support";
    add(ControlKind::Static, -1, "Kelvaro support page");
    add(ControlKind::Button, kIdcClearLog, "Clear logfile");
    add(ControlKind::Button, kIdcSaveLog, "Save logfile");
    add(ControlKind::Static, 21025, "Link to our support website:");
    add(ControlKind::Link, kIdcSupportLink, support_url());
}

// Turns a null path into an empty string. Both callers treat the empty string as "no trace file"
// and report an error to the user.
std::string CSupportPage::trace_file() {
    const char* path = vyx::DbgLogPath();
    return path ? path : "";
}

// Gives the configured address if there is one and it passes the https check, and the built-in one
// in every other case: no key, no value or a refused address. The result is therefore never empty.
std::string CSupportPage::support_url() {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", nullptr, 0) == vyx::CfgOk) {
        vyx::CfgKeyPtr key(k);
        char buf[2049] = {};
        // One byte less than the zeroed buffer is offered, so at most 2048 bytes are filled and
        // the last one stays zero. strnlen then cuts the text at the first zero byte within that
        // length.
        std::uint32_t n = sizeof buf - 1;
        if (vyx::CfgGetValue(k, "SupportUrl", vyx::CfgTypeString, 0, buf, &n) == vyx::CfgOk) {
            const std::string url(buf, strnlen(buf, n));
            if (is_https_address(url)) return url;
            VESK_TRACE(TRC_ERROR, "[CSupportPage] SupportUrl is no https address: ignored\n");
        }
    }
    return kDefaultSupportUrl;
}

// Reads the address again, so a configuration changed after the page was constructed is shown when
// the page opens.
void CSupportPage::on_init() { set_text(kIdcSupportLink, support_url()); }

void CSupportPage::on_command(int id) {
    if (id == kIdcClearLog) OnTraceErace();
    else if (id == kIdcSaveLog) OnSaveTrace();
}

void CSupportPage::on_notify(int id, int) {
    if (id == kIdcSupportLink) OpenLink();
}

void CSupportPage::OnTraceErace() {
    const std::string path = trace_file();
    // With no trace file configured unlink is not called, and the user gets the error text, just
    // as when the deletion fails.
    const bool removed = !path.empty() && ::unlink(path.c_str()) == 0;
    (void)KvMessageBox(this, removed ? u"Logfile successfully deleted" : u"Error deleting the Logfile!", kCaption,
                       kMbOk | kMbIconInformation);
    const std::time_t now = std::time(nullptr);
    char when[64] = {};
    std::tm local{};
    if (::localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    VESK_TRACE(TRC_INFO, "[CSupportPage] ::OnTraceErace -> %s\n", when);
}

void CSupportPage::OnSaveTrace() {
    ui::IUiHost* h = host();
    if (!h) return;
    ui::FileDialogRequest request;
    request.save = true;
    request.title = "Save file as...";
    request.filters = {{"Text files (*.txt)", "*.txt"}, {"All Files (*.*)", "*.*"}};
    std::vector<std::string> chosen;
    if (h->file_dialog(request, &chosen) != ui::kIdOk || chosen.empty()) {
        VESK_TRACE(TRC_INFO, "[CSupportPage] ::OnSaveTrace -> Trace export canceled by the user\n");
        return;
    }
    std::string to = chosen.front();
    // Looks for a dot only from the last slash on, so a dot in a folder name does not count as an
    // extension: "/a.b/log" becomes "/a.b/log.txt", while "/a.b/log.old" is kept.
    if (to.find('.', to.rfind('/') == std::string::npos ? 0 : to.rfind('/')) == std::string::npos) to += ".txt";
    const std::string from = trace_file();
    // A missing trace path is turned into ENOENT, so it takes the same error route as a failed
    // copy and gets a system error text.
    const int err = from.empty() ? ENOENT : copy_file(from, to);
    if (err == 0) {
        (void)KvMessageBox(this, u"The logfile was successfully saved!", kCaption, kMbOk | kMbIconInformation);
        return;
    }
    VESK_TRACE(TRC_ERROR, "[CSupportPage] ::OnSaveTrace -> the copy failed: %s\n", std::strerror(err));
    const std::u16string text = u"The logfile could not be saved: " + ui::to_ui_text(std::strerror(err));
    (void)KvMessageBox(this, std::u16string_view(text), kCaption, kMbOk | kMbIconError);
}

void CSupportPage::OpenLink() {
    // Takes the address from the control and not from the configuration, so the address opened is
    // the one the user sees. open_https_address has to accept it, or the message below appears.
    const std::string url = text(kIdcSupportLink);
    if (open_https_address(url) == OpenResult::Opened) return;
    (void)KvMessageBox(this, u"The support web site cannot be opened.", kCaption, kMbOk | kMbIconInformation);
}

} // namespace vesk::kvapi::pages
