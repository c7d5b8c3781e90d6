// The control's codecs, its MIME table, version text and HTTP fetch.
#include "webcontrol/pennarist.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <mutex>

#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "platform/http/http_get.h"
#include "webcontrol/origin_policy.h"
#include "webcontrol/url.h"

#ifndef KVSIGNER_FILE_VERSION
// Supplies the signing control's helpers: text codecs, a two-way table of MIME types and
// extensions, the version text, two process-wide settings and an HTTP fetch. The settings are the
// state callers share: an atomic flag for protected mode and a module path under a mutex. The
// table lookups and the fetch return 0 for success and another code otherwise, and on failure they
// leave the caller's result as it was, except that HttpGet sets *status in any case.
#define KVSIGNER_FILE_VERSION ""
#endif

namespace vesk::webcontrol::Pennarist {
namespace {

// The bytes url-encoding keeps as they are.
constexpr auto kUrlSafe = [] {
    // One entry per byte value, so any byte is a valid index. '+' and '%' stay false and are
    // escaped, which keeps them apart from the '+' written for a blank and the '%' of an escape.
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[std::size_t(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[std::size_t(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[std::size_t(c)] = true;
    for (char c : std::string_view("!$'()*,-._")) t[std::uint8_t(c)] = true;
    return t;
}();

// The table that stands in for the system's MIME database: the types a
// page plausibly signs, each with the extension a saved copy gets.
struct MimeEntry {
    const char16_t* type;
    const char16_t* extension;
};
// Both lookups take the first match, so order decides where an extension occurs twice: "xml" gives
// text/xml, not application/xml, and "rtf" gives text/rtf.
constexpr MimeEntry kMimeTable[] = {
    {u"text/plain", u".txt"},
    {u"text/html", u".html"},
    {u"text/xml", u".xml"},
    {u"text/csv", u".csv"},
    {u"text/rtf", u".rtf"},
    {u"application/xml", u".xml"},
    {u"application/json", u".json"},
    {u"application/pdf", u".pdf"},
    {u"application/rtf", u".rtf"},
    {u"application/msword", u".doc"},
    {u"application/vnd.ms-excel", u".xls"},
    {u"application/vnd.openxmlformats-officedocument.wordprocessingml.document", u".docx"},
    {u"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", u".xlsx"},
    {u"application/vnd.oasis.opendocument.text", u".odt"},
    {u"application/vnd.oasis.opendocument.spreadsheet", u".ods"},
    {u"application/zip", u".zip"},
    {u"application/octet-stream", u".bin"},
    {u"image/png", u".png"},
    {u"image/jpeg", u".jpg"},
    {u"image/gif", u".gif"},
    {u"image/tiff", u".tif"},
};


std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
    return s;
}

} // namespace

std::string TraceText(std::u16string_view text) {
    auto s = vyx::WideToUtf8(text);
    return s ? *s : "?";
}

std::size_t UrlEncode(std::span<const std::uint8_t> bytes, std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Room for the worst case of three characters a byte, so the writes through out stay inside
    // the string. The bytes of "a b+" get 12 characters, use 6 for "a+b%2B", and the rest is cut
    // off at the end.
    text.resize(bytes.size() * 3);
    char* out = text.data();
    for (std::uint8_t b : bytes) {
        if (kUrlSafe[b]) {
            *out++ = char(b);
        } else if (b == ' ') {
            *out++ = '+';
        } else {
            out[0] = '%';
            // The high half of the byte comes first: 0xE9 gives "%E9".
            out[1] = kHex[b >> 4];
            out[2] = kHex[b & 15];
            out += 3;
        }
    }
    text.resize(std::size_t(out - text.data()));
    return text.size();
}

ax::Bstr ToBase64Bstr(std::span<const std::uint8_t> bytes) {
    const std::string text = vyx::Base64Encode(bytes, false);
    return std::u16string(text.begin(), text.end());
}

bool FromBase64Bstr(const ax::Bstr& text, std::vector<std::uint8_t>& out) {
    out.clear();
    if (!text) return true;
    auto utf8 = vyx::WideToUtf8(*text);
    if (!utf8) return false;
    auto bytes = vyx::Base64DecodeStrict(*utf8);
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

std::uint32_t MimeToExtension(std::u16string_view mime_type, std::u16string& extension) {
    // "Text/HTML; charset=utf-8" is cut to "Text/HTML" and matches text/html. Without a ';' find
    // gives npos and the whole text is kept.
    std::u16string_view type = trim(mime_type.substr(0, mime_type.find(u';')));
    for (const MimeEntry& e : kMimeTable) {
        if (ax::equal_ignoring_case(e.type, type)) {
            extension = e.extension;
            return 0;
        }
    }
    return 2;
}

std::uint32_t ExtensionToMime(std::u16string_view extension, std::u16string& mime_type) {
    // One dot is taken off here and one off each table entry below, so ".pdf" and "pdf" both
    // match; an empty extension matches nothing and gives 2.
    if (extension.starts_with(u".")) extension.remove_prefix(1);
    for (const MimeEntry& e : kMimeTable) {
        if (ax::equal_ignoring_case(std::u16string_view(e.extension).substr(1), extension)) {
            mime_type = e.type;
            return 0;
        }
    }
    return 2;
}

std::string GetFileVersion(std::string_view text) {
    std::uint32_t parts[4];
    if (!dotted_numbers(text, 4, 0xFFFF, parts)) return "";
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

const std::string& ModuleVersion() {
    // Worked out and traced once, on the first call; later calls return the same string.
    static const std::string version = [] {
        std::string v = GetFileVersion(KVSIGNER_FILE_VERSION);
        VESK_TRACE(TRC_VERBOSE, "%s %s\n", "Pennarist::GetFileVersion", v.c_str());
        return v;
    }();
    return version;
}

namespace {
std::atomic<bool> g_protected{false};
std::mutex g_module_lock;
std::string g_module_path;
} // namespace

bool IsProtectedMode() { return g_protected.load(); }
void SetProtectedMode(bool on) { g_protected = on; }

std::string ModulePath() {
    {
        // The path is copied out under the lock, which is released again before the lookup below.
        std::lock_guard g(g_module_lock);
        if (!g_module_path.empty()) return g_module_path;
    }
    // The file holding this code; a program's own name may come relative.
    Dl_info info{};
    std::string self;
    // A relative name from dladdr is passed over, as it would depend on the working folder; the
    // link to the running program is read instead. readlink writes no terminator, so the zeroed
    // buffer, one byte larger than the read, supplies it.
    if (::dladdr(reinterpret_cast<void*>(&ModulePath), &info) != 0 && info.dli_fname && info.dli_fname[0] == '/')
        self = info.dli_fname;
    else if (char exe[4096] = {}; ::readlink("/proc/self/exe", exe, sizeof exe - 1) > 0)
        self = exe;
    if (self.empty()) return "";
    // Code in "/opt/app/host" gives "/opt/app/kvsigner.so".
    return self.substr(0, self.rfind('/')) + "/kvsigner.so";
}

void SetModulePath(std::string path) {
    std::lock_guard g(g_module_lock);
    g_module_path = std::move(path);
}

std::uint32_t HttpGet(const std::string& url, long* status, std::vector<std::uint8_t>& buffer) {
    *status = 0;
    std::string head = url.substr(0, 8);
    for (char& c : head) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!head.starts_with("http://") && !head.starts_with("https://")) {
        VESK_TRACE(TRC_ERROR, "%s no http or https URL: %s\n", "Pennarist::HttpGet", url.c_str());
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    }
    const std::string ca_file = document_ca_file();
    http::Reply reply;
    const bool whole = http::get(url, ca_file.c_str(), reply);
    *status = reply.status;
    // Tested before the general failure, so that a body over the cap gets its own code.
    if (reply.too_large) {
        VESK_TRACE(TRC_ERROR, "%s %s, url: %s\n", "Pennarist::HttpGet", reply.error.c_str(), url.c_str());
        return ERROR_FILE_TOO_LARGE;
    }
    if (!whole) {
        // A transfer that broke off, also after a status 200, yields no
        // document: its bytes so far are never signed.
        VESK_TRACE(TRC_ERROR, "%s %s (status %ld), url: %s\n", "Pennarist::HttpGet", reply.error.c_str(),
                   reply.status, url.c_str());
        // A status other than 0 shows that an answer had begun before the transfer failed.
        return reply.status ? ERROR_INTERNET_CONNECTION_ABORTED : ERROR_INTERNET_CANNOT_CONNECT;
    }
    // Nothing but 200 counts as a document; a 404 gives the code 404, and a 204 is a failure too.
    if (reply.status != 200) {
        VESK_TRACE(TRC_WARNING, "%s %ld, %s\n", "Pennarist::HttpGet", reply.status, url.c_str());
        return std::uint32_t(reply.status);
    }
    VESK_TRACE(TRC_VERBOSE, "%s 200, %s\n", "Pennarist::HttpGet", url.c_str());
    buffer = std::move(reply.body);
    return 0;
}

} // namespace vesk::webcontrol::Pennarist
