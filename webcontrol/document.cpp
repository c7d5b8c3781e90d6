// The document of CSignerCtl: fetched from DataURL (a file on this machine
// or an http(s) URL) or encoded from DataToBeSigned, and the extension a
// saved copy gets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/runtime/os/fd.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "platform/http/http_limits.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/signer_ctl.h"
#include "webcontrol/url.h"

namespace vesk::webcontrol {
namespace {


// Besides trace lines, this makes the URL text handed to HttpGet, so a change to its conversion
// changes the request too. An absent string becomes an empty one.
std::string narrow_bstr(const ax::Bstr& text) { return text ? Pennarist::TraceText(*text) : ""; }

} // namespace

// Returns 0 on every path. A caller learns that no absolute URL came out by finding no scheme in
// *absolute, which is what GetData tests.
std::uint32_t CSignerCtl::MakeAbsoluteUrl(const ax::Bstr& url, ax::Bstr* absolute) {
    const std::u16string reference = url.value_or(u"");
    // A reference with its own scheme needs no base, so it is resolved against itself and the
    // page's location isn't asked for.
    if (split_uri(reference).scheme) {
        *absolute = resolve_reference(reference, reference);
        return 0;
    }
    // Having no browser, a failed call, an absent location and a reference that doesn't resolve
    // all fall through to the plain reference below.
    ax::Bstr location;
    if (page_browser_ && ax::succeeded(page_browser_->get_location_url(&location)) && location) {
        if (auto resolved = resolve_reference(*location, reference)) {
            *absolute = std::move(resolved);
            return 0;
        }
    }
    *absolute = reference;
    return 0;
}

// Resolves the URL, has the caller checked, then fetches by scheme. data_ changes only on success,
// so a failed fetch leaves the earlier document in place.
std::uint32_t CSignerCtl::GetData() {
    // An empty reference would resolve to the page itself.
    if (!props_.data_url || props_.data_url->empty()) return Pennarist::ERROR_INVALID_PARAMETER;
    ax::Bstr url;
    (void)MakeAbsoluteUrl(props_.data_url, &url);
    // The check has to stay ahead of the fetch and work on the resolved URL: by then a relative
    // reference has become the address that will really be read.
    if (!check_caller(&url)) return Pennarist::ERROR_ACCESS_DENIED;
    const UriReference parts = split_uri(url.value_or(u""));
    std::vector<std::uint8_t> buffer;
    long status = 0;
    std::uint32_t rc = 0;
    if (!parts.scheme) {
        VESK_TRACE(TRC_ERROR, "%s no absolute URL: %s\n", "CSignerCtl::GetData", narrow_bstr(url).c_str());
        rc = Pennarist::ERROR_INTERNET_INVALID_URL;
    } else if (ax::equal_ignoring_case(*parts.scheme, u"file")) {
        // Dereferencing url is valid here: an absent one was split as an empty string, has no
        // scheme and took the first branch.
        rc = FileGet(*url, &status, buffer);
    } else {
        rc = Pennarist::HttpGet(narrow_bstr(url), &status, buffer);
    }
    if (rc == 0) data_ = std::move(buffer);
    return rc;
}

// The result is 0, an errno value or a Pennarist code. *status says only whether the file was
// found: a size or read error leaves it at 200, so success must be judged by the result.
std::uint32_t CSignerCtl::FileGet(const std::u16string& url, long* status, std::vector<std::uint8_t>& buffer) {
    *status = 200;
    const UriReference parts = split_uri(url);
    // Files of this machine only: no host, or localhost.
    if ((parts.authority && !parts.authority->empty() && !ax::equal_ignoring_case(*parts.authority, u"localhost")) ||
        !parts.path.starts_with(u"/")) {
        *status = 404;
        VESK_TRACE(TRC_ERROR, "%s no local file URL: %s\n", "CSignerCtl::FileGet", Pennarist::TraceText(url).c_str());
        return EINVAL;
    }
    // Text that is no valid UTF-16, such as a lone surrogate, has no UTF-8 form and so can't name
    // a file.
    auto path = vyx::WideToUtf8(parts.path);
    if (!path) {
        *status = 404;
        return EINVAL;
    }
    vyx::Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Copied at once, because the trace call may itself change errno.
        const int error = errno;
        *status = 404;
        VESK_TRACE(TRC_ERROR, "%s _wfopen %ld, url: %s\n", "CSignerCtl::FileGet", long(error), path->c_str());
        return std::uint32_t(error);
    }
    struct stat st {};
    // Refuses a large regular file before reading any of it. For other kinds of file st_size
    // doesn't tell how much can be read, so they, and a failed fstat, are left to the count in the
    // loop.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > http::kMaxBody) {
        VESK_TRACE(TRC_ERROR, "%s larger than %s: %s\n", "CSignerCtl::FileGet",
                   http::size_text(http::kMaxBody).c_str(), path->c_str());
        return Pennarist::ERROR_FILE_TOO_LARGE;
    }
    // Collected apart from buffer, so the caller's vector is untouched when a read fails halfway.
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::uint32_t(errno);
        if (n == 0) break;
        // Counted again because a file can grow after fstat. The test precedes the insert, so
        // bytes never passes the limit; a file of exactly kMaxBody bytes is accepted.
        if (bytes.size() + std::size_t(n) > http::kMaxBody) {
            VESK_TRACE(TRC_ERROR, "%s larger than %s: %s\n", "CSignerCtl::FileGet",
                       http::size_text(http::kMaxBody).c_str(), path->c_str());
            return Pennarist::ERROR_FILE_TOO_LARGE;
        }
        bytes.insert(bytes.end(), block, block + n);
    }
    buffer = std::move(bytes);
    return 0;
}

// Fills data_ from the text property, or throws SignerError and leaves data_ as it was. Absent
// text gives an empty document; an absent encoding matches neither name and is refused like an
// unknown one.
void CSignerCtl::EncodeToBeSigned() {
    const std::u16string encoding = props_.character_encoding.value_or(u"");
    // The document is read where it is: it may be many megabytes.
    const std::u16string_view text =
        props_.data_to_be_signed ? std::u16string_view(*props_.data_to_be_signed) : std::u16string_view();
    if (ax::equal_ignoring_case(encoding, u"iso-8859-1")) {
        std::vector<std::uint8_t> bytes(text.size());
        char16_t wide = 0; // every character or'ed: one over 255 shows
        for (std::size_t i = 0; i < text.size(); ++i) {
            wide |= text[i];
            bytes[i] = std::uint8_t(text[i]);
        }
        // Units up to 255 never set a bit above the low eight, so one test covers the whole text.
        // For U+0041 and U+20AC the or is 0x20ED, which is refused; the cast alone would have
        // stored 0xAC for the second.
        if (wide > 255) {
            VESK_TRACE(TRC_ERROR, "%s %s: %s\n", "CSignerCtl::EncodeToBeSigned", "INVALID_CHAR",
                       Pennarist::TraceText(encoding).c_str());
            throw SignerError{Pennarist::ERROR_INVALID_DATA};
        }
        data_ = std::move(bytes);
    } else if (ax::equal_ignoring_case(encoding, u"utf-8")) {
        auto utf8 = vyx::WideToUtf8(text);
        if (!utf8) {
            // A lone surrogate: refused rather than signing an empty document.
            VESK_TRACE(TRC_ERROR, "%s WideCharToMultiByte: %ld\n", "Pennarist::WideCharToChar",
                       long(Pennarist::ERROR_INVALID_DATA));
            throw SignerError{Pennarist::ERROR_INVALID_DATA};
        }
        data_.assign(utf8->begin(), utf8->end());
    } else {
        VESK_TRACE(TRC_ERROR, "%s %s: %s\n", "CSignerCtl::EncodeToBeSigned", "INVALID_CHAR_ENCODING",
                   Pennarist::TraceText(encoding).c_str());
        throw SignerError{Pennarist::ERROR_INVALID_PARAMETER};
    }
}

// The way back from data_ to the text property, using the same two encodings. data_ itself isn't
// changed.
void CSignerCtl::DecodeToBeSigned() {
    const std::u16string encoding = props_.character_encoding.value_or(u"");
    if (ax::equal_ignoring_case(encoding, u"iso-8859-1")) {
        // Each byte widens to the unit of the same value, 0xE9 to U+00E9, so this branch can't
        // fail and keeps zero bytes.
        props_.data_to_be_signed = std::u16string(data_.begin(), data_.end());
    } else if (ax::equal_ignoring_case(encoding, u"utf-8")) {
        std::string_view bytes(reinterpret_cast<const char*>(data_.data()), data_.size());
        // The text ends at the first zero byte: "ab", 0, "c" gives "ab". With none, find returns
        // npos and substr keeps everything.
        bytes = bytes.substr(0, bytes.find('\0'));
        auto text = vyx::Utf8ToWide(bytes);
        if (!text) {
            VESK_TRACE(TRC_ERROR, "%s MultiByteToWideChar: %ld\n", "Pennarist::CharToWideChar",
                       long(Pennarist::ERROR_INVALID_DATA));
            // Bytes that are no UTF-8 don't throw: the property becomes present but empty.
            text.emplace();
        }
        props_.data_to_be_signed = std::move(*text);
    } else {
        VESK_TRACE(TRC_ERROR, "%s %s: %s\n", "CSignerCtl::DecodeToBeSigned", "INVALID_CHAR_ENCODING",
                   Pennarist::TraceText(encoding).c_str());
        throw SignerError{Pennarist::ERROR_INVALID_PARAMETER};
    }
}

namespace {

// The extension of a URL's or a file name's last segment, from its last
// "." (query and fragment left out); empty when it has none.
std::u16string last_extension(std::u16string_view name) {
    // The query goes first, since it may hold slashes and dots of its own: "a/b.pdf?x=c/d.e" is
    // cut to "a/b.pdf" and gives ".pdf".
    std::u16string_view path = name.substr(0, name.find_first_of(u"?#"));
    // Without this a dot in a folder name would count: "v1.2/readme" has no extension.
    if (std::size_t slash = path.find_last_of(u"/\\"); slash != std::u16string_view::npos)
        path.remove_prefix(slash + 1);
    std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos || dot + 1 == path.size()) return {};
    return std::u16string(path.substr(dot));
}

} // namespace

// Tries the MIME type, then the names, then a general rule for text types; the first hit wins.
std::uint32_t CSignerCtl::GetFileExtension(std::u16string& extension) {
    const std::u16string mime = props_.mime_type.value_or(u"");
    std::uint32_t lookup = 2;
    if (!mime.empty()) {
        if (ax::equal_ignoring_case(mime, u"text/plain")) {
            extension = u".txt";
            return 0;
        }
        // A failed lookup isn't returned yet, because a name may still supply the extension. Its
        // code is kept for the end.
        lookup = Pennarist::MimeToExtension(mime, extension);
        if (lookup == 0) return 0;
    }
    // The order matters: the URL's extension is preferred to that of the file name.
    for (const ax::Bstr* name : {&props_.data_url, &props_.file_name}) {
        if (std::u16string e = last_extension(name->value_or(u"")); !e.empty()) {
            extension = std::move(e);
            return 0;
        }
    }
    // Comes last so that a more exact answer wins: if the lookup doesn't know "text/x-log", a file
    // name "run.log" still gives ".log", and only without such a name is it ".txt".
    if (mime.size() >= 4 && ax::equal_ignoring_case(std::u16string_view(mime).substr(0, 4), u"text")) {
        extension = u".txt";
        return 0;
    }
    return mime.empty() ? 2 : lookup;
}

} // namespace vesk::webcontrol
