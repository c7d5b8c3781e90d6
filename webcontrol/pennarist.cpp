// The control's codecs, its MIME table, version text and HTTP fetch.
#include "webcontrol/pennarist.h"

#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "platform/http/http_get.h"
#include "webcontrol/origin_policy.h"

#ifndef KVSIGNER_FILE_VERSION
#define KVSIGNER_FILE_VERSION ""
#endif

namespace vesk::webcontrol::Pennarist {
namespace {

bool url_safe(std::uint8_t b) {
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
    switch (b) {
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case '-': case '.': case '_': return true;
    default: return false;
    }
}

// The table that stands in for the system's MIME database: the types a
// page plausibly signs, each with the extension a saved copy gets.
struct MimeEntry {
    const char16_t* type;
    const char16_t* extension;
};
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
    text.clear();
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (url_safe(b)) {
            text.push_back(char(b));
        } else if (b == ' ') {
            text.push_back('+');
        } else {
            text.push_back('%');
            text.push_back(kHex[b >> 4]);
            text.push_back(kHex[b & 15]);
        }
    }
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
    std::string out;
    int parts = 0;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t end = text.find('.', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(i, end - i);
        if (part.empty() || part.size() > 5) return "";
        std::uint32_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return "";
            value = value * 10 + std::uint32_t(c - '0');
        }
        if (value > 0xFFFF) return "";
        if (parts++) out += '.';
        out += std::to_string(value);
        i = end + 1;
    }
    return parts == 4 ? out : "";
}

const std::string& ModuleVersion() {
    static const std::string version = [] {
        std::string v = GetFileVersion(KVSIGNER_FILE_VERSION);
        VESK_TRACE(TRC_VERBOSE, "%s %s\n", "Pennarist::GetFileVersion", v.c_str());
        return v;
    }();
    return version;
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
    if (reply.too_large) {
        VESK_TRACE(TRC_ERROR, "%s %s, url: %s\n", "Pennarist::HttpGet", reply.error.c_str(), url.c_str());
        return ERROR_FILE_TOO_LARGE;
    }
    if (!whole) {
        // A transfer that broke off, also after a status 200, yields no
        // document: its bytes so far are never signed.
        VESK_TRACE(TRC_ERROR, "%s %s (status %ld), url: %s\n", "Pennarist::HttpGet", reply.error.c_str(),
                   reply.status, url.c_str());
        return reply.status ? ERROR_INTERNET_CONNECTION_ABORTED : ERROR_INTERNET_CANNOT_CONNECT;
    }
    if (reply.status != 200) {
        VESK_TRACE(TRC_WARNING, "%s %ld, %s\n", "Pennarist::HttpGet", reply.status, url.c_str());
        return std::uint32_t(reply.status);
    }
    VESK_TRACE(TRC_VERBOSE, "%s 200, %s\n", "Pennarist::HttpGet", url.c_str());
    buffer = std::move(reply.body);
    return 0;
}

} // namespace vesk::webcontrol::Pennarist
