#include "clientapi/certs/cert_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/routines/routines.h"
#include "clientapi/routines/text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/trace.h"
#include "platform/ui/model/host.h"

namespace vesk::kvapi {

namespace {

constexpr std::u16string_view kStrCustomFiles = u"Custom files"; // 7055

using vyx::Fd;

// All of the file's bytes; false when it cannot be read.
bool read_all(int fd, std::vector<std::uint8_t>* out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out->resize(std::size_t(st.st_size));
    std::size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    out->resize(done);
    return true;
}

// A DER length at `at` (after the tag): its value and the bytes it took;
// false when it is malformed or runs past `size`.
bool der_length(const std::uint8_t* p, std::size_t size, std::size_t at, std::size_t* length, std::size_t* used) {
    if (at >= size) return false;
    const std::uint8_t first = p[at];
    if (first < 0x80) {
        *length = first;
        *used = 1;
        return true;
    }
    const std::size_t count = first & 0x7F;
    if (count == 0 || count > 4 || at + 1 + count > size) return false;
    std::size_t value = 0;
    for (std::size_t k = 0; k < count; ++k) value = value << 8 | p[at + 1 + k];
    *length = value;
    *used = 1 + count;
    return true;
}

std::vector<ui::FileFilter> parse_filters(std::u16string_view list) {
    std::vector<ui::FileFilter> out;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t bar = list.find(u'|', start);
        if (bar == std::u16string_view::npos) bar = list.size();
        if (bar == start) break; // "||" ends the list
        parts.push_back(to_utf8(list.substr(start, bar - start)));
        start = bar + 1;
    }
    for (std::size_t k = 0; k + 1 < parts.size(); k += 2) out.push_back({parts[k], parts[k + 1]});
    return out;
}

// The extension a pattern names: "*.pem;*.crt" gives "pem".
std::string pattern_extension(std::u16string_view pattern) {
    std::size_t at = 0;
    if (at < pattern.size() && pattern[at] == u'*') ++at;
    if (at < pattern.size() && pattern[at] == u'.') ++at;
    std::size_t end = pattern.find_first_of(u"*,;", at);
    if (end == std::u16string_view::npos) end = pattern.size();
    return to_utf8(pattern.substr(at, end - at));
}

int run_file_dialog(ui::FileDialogRequest& request, std::u16string_view title, std::u16string_view filter,
                    std::vector<std::string>* paths) {
    ui::IUiHost* host = ui::current_host();
    if (!host) return ui::kIdCancel; // nobody to ask
    const FileFilterSettings settings = ReadFileFilterSettings();
    request.title = to_utf8(title);
    request.filters.push_back({to_utf8(kStrCustomFiles), to_utf8(settings.filter)});
    for (ui::FileFilter& f : parse_filters(filter)) request.filters.push_back(std::move(f));
    const int result = host->file_dialog(request, paths);
    if (WriteFileFilterSettings(settings.filter, settings.index))
        VESK_TRACE(TRC_ERROR, "QOAPI: the file filter settings could not be kept\n");
    return result;
}

} // namespace

std::uint32_t ReadCertificateFile(const char* path, Ref<ICertCertificate>& out) {
    out.reset();
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::vector<std::uint8_t> bytes;
    if (fd.get() < 0 || !read_all(fd.get(), &bytes) || bytes.size() < 2) return kQoapiFileOpenFailed;
    std::size_t start = 0;
    if (bytes[0] == 0x04) {
        // An OCTET STRING around the certificate: its length must be the rest
        // of the file and hold exactly the one element inside.
        std::size_t length = 0, used = 0, inner = 0, inner_used = 0;
        if (!der_length(bytes.data(), bytes.size(), 1, &length, &used) || length != bytes.size() - 1 - used ||
            !der_length(bytes.data(), bytes.size(), 2 + used, &inner, &inner_used) ||
            1 + inner_used + inner != length)
            return VeskReportError(E_DATA_ERROR, "The wrapper in %s does not match its content", path);
        start = 1 + used;
    }
    Buffer der;
    if (std::uint32_t rc = der.assign(bytes.data() + start, bytes.size() - start))
        return VeskReportError(rc, "%s", "ReadCertificateFile");
    return VeskLoadCertificate(&der, out.put());
}

std::optional<std::string> SaveFileDialog(std::u16string_view title, std::u16string_view filter) {
    ui::FileDialogRequest request;
    request.save = true;
    std::vector<std::string> paths;
    if (run_file_dialog(request, title, filter, &paths) != ui::kIdOk || paths.empty() || paths.front().empty())
        return std::nullopt;
    std::string path = paths.front();
    const std::size_t slash = path.rfind('/');
    if (path.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos) {
        const std::string ext = pattern_extension(ReadFileFilterSettings().filter);
        if (!ext.empty()) path += "." + ext;
    }
    return path;
}

std::vector<std::string> OpenFilesDialog(std::u16string_view title, std::u16string_view filter) {
    ui::FileDialogRequest request;
    request.multi_select = true;
    std::vector<std::string> paths;
    if (run_file_dialog(request, title, filter, &paths) != ui::kIdOk) return {};
    return paths;
}

} // namespace vesk::kvapi
