/*
 * Posts XML to one server over a libcurl easy handle and answers in WinHTTP error codes.
 * connect_to_host checks the target, makes the handle and sets the options that last for the
 * session; sendRequest adds what belongs to one request, and fails until connect_to_host has
 * succeeded. During the transfer libcurl passes header lines and body pieces to two callbacks,
 * which share a Transfer on sendRequest's stack and set a flag when they abort. sendRequest then
 * turns flags, HTTP status and curl code into one result.
 */
#include "agent/net/winhttp_request.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/net/text_helpers.h"
#include "agent/shell/machine_values.h"
#include "core/runtime/os/trace.h"
#include "platform/http/http_limits.h"

namespace vesk::agent::net {
namespace {

// Bounds on the reply's headers, as WinHTTP has them.
constexpr std::size_t kMaxHeaderCount = 100;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// One request's shared state. An abort in either callback comes back as the same curl write error,
// so the flags keep the reason.
struct Transfer {
    CURL* curl = nullptr;
    std::vector<std::uint8_t> body;
    std::size_t header_count = 0;
    std::size_t header_bytes = 0;
    bool too_many_headers = false;
    bool headers_too_large = false;
    bool body_too_large = false;
    bool not_ok = false;
};

// Called once per header line; returning anything but n ends the transfer. The status line and the
// closing blank line count too, so a reply with 98 fields just fits: 1 + 98 + 1 = 100.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Each response (an interim 100 too) counts its own headers.
    if (n >= 5 && std::string_view(data, 5) == "HTTP/") t->header_count = t->header_bytes = 0;
    t->header_bytes += n;
    if (++t->header_count > kMaxHeaderCount) {
        t->too_many_headers = true;
        return 0;
    }
    if (t->header_bytes > kMaxHeaderBytes) {
        t->headers_too_large = true;
        return 0;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // The body of a failed status is not read.
    if (status != 200) {
        t->not_ok = true;
        return 0;
    }
    size_t n = size * count;
    // Needed where no Content-Length announced the size, as in a chunked reply. The piece that
    // would cross the limit is not stored.
    if (t->body.size() + n > http::kMaxBody) {
        t->body_too_large = true;
        return 0;
    }
    t->body.insert(t->body.end(), data, data + n);
    return n;
}

struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Keeps out what would end the host part of the URL, such as a slash, @ or ?. Colon and brackets
// are let in for IPv6 literals like [::1].
bool host_ok(const std::string& h) {
    if (h.empty()) return false;
    for (unsigned char c : h)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_')) return false;
    return true;
}

// The location as a URL path: bytes outside printable ASCII, blanks
// included, percent-encoded so that nothing can split the request line.
std::string path_of(const std::string& location) {
    std::string out;
    if (location.empty() || location[0] != '/') out.push_back('/');
    for (unsigned char c : location) {
        // A bare # would start a fragment, which is not sent. The percent sign and ? pass
        // unchanged, so an encoded location is not encoded twice and a query survives: "a b?x=1"
        // becomes "/a%20b?x=1".
        if (c <= 0x20 || c >= 0x7F || c == '#') {
            out += "%" + BytesToHexString(&c, 1);
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

} // namespace

WinHttpRequest::~WinHttpRequest() {
    // The owner disconnects; a handle left open is still not leaked.
    if (session_) curl_easy_cleanup(static_cast<CURL*>(session_));
}

// Opens no connection yet: an unreachable server shows up in sendRequest. Set host, port and agent
// first, since the first two are checked and the third is copied into the handle here. An earlier
// session ends even when the check then fails.
std::uint32_t WinHttpRequest::connect_to_host() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    (void)disconnect_to_host();
    if (!host_ok(NarrowWString(host)) || port == 0 || port > 65535) {
        VESK_TRACE(TRC_ERROR, "WinHttpRequest:: connect_to_host -> WinHttpConnect -> Error %d has occurred.\n",
                   int(ERROR_WINHTTP_INVALID_URL));
        return ERROR_WINHTTP_INVALID_URL;
    }
    CURL* c = curl_easy_init();
    if (!c) {
        VESK_TRACE(TRC_ERROR, "WinHttpRequest:: connect_to_host -> WinHttpOpen -> Error %d has occurred.\n",
                   int(ERROR_WINHTTP_INTERNAL_ERROR));
        return ERROR_WINHTTP_INTERNAL_ERROR;
    }
    session_ = c;
    ca_file_ = kelvaro_string("CaFile");
    plain_http_ = false;
#ifdef KVAPP_TEST_VALUES
    std::uint32_t allow = 0;
    plain_http_ = port == 80 && kelvaro_dword("AllowPlainHttp", allow) && allow == 1;
#endif
    const std::string user_agent = NarrowWString(agent);
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str()); // copied by libcurl
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain_http_ ? "http" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, http::kConnectSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, http::kTotalSeconds);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(http::kMaxBody));
    // Otherwise libcurl may use SIGALRM for timeouts, which does not go well with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    return 0;
}

std::uint32_t WinHttpRequest::disconnect_to_host() {
    if (session_) curl_easy_cleanup(static_cast<CURL*>(session_));
    // The null keeps a second call, a reconnect or the destructor from freeing the handle again.
    session_ = nullptr;
    return 0;
}

std::string WinHttpRequest::url() const {
    return std::string(plain_http_ ? "http://" : "https://") + NarrowWString(host) + ":" + std::to_string(port) +
           path_of(NarrowWString(location));
}

std::uint32_t WinHttpRequest::sendRequest(const std::string& body, Buffer& reply) {
    CURL* c = static_cast<CURL*>(session_);
    if (!c) {
        VESK_TRACE(TRC_ERROR,
                   "WinHttpRequest:: sendRequest -> WinHttpOpenRequest -> Connect Error, forgot to call "
                   "'connect_to_host()'?\n");
        return ERROR_WINHTTP_INTERNAL_ERROR;
    }
    const std::string narrow_host = NarrowWString(host);
    const std::string target = url();
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: text/xml;charset=utf-8");
    // Later appends return this same head, so headers owns the whole list. A failed append returns
    // null but leaves the list intact, and headers still frees it.
    std::unique_ptr<curl_slist, ListFree> headers(raw);
    // No 100-continue round trip for large bodies.
    if (raw) raw = curl_slist_append(raw, "Expect:");
    if (raw && !cookie_value.empty()) {
        const std::string cookie = "Cookie: " + NarrowWString(cookie_name) + "=" + NarrowWString(cookie_value);
        // A line break would start a header line of its own, so such a cookie is left out and the
        // request goes without it.
        if (cookie.find_first_of("\r\n") == std::string::npos) raw = curl_slist_append(raw, cookie.c_str());
    }
    if (!raw) return ERROR_WINHTTP_INTERNAL_ERROR;
    Transfer t;
    t.curl = c;
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must live until the transfer ends. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    // Nothing of this request stays on the handle but its connection.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A reply without a body, such as a 204, never reaches on_body; the second test catches its
    // status.
    if (t.not_ok || (rc == CURLE_OK && status != 200)) {
        VESK_TRACE(TRC_ERROR, "WinHttpRequest:: sendRequest -> Status code %u recieved from %s!\n", unsigned(status),
                   narrow_host.c_str());
        return kStatusNotOk;
    }
    std::uint32_t code = 0;
    if (t.too_many_headers) code = ERROR_WINHTTP_HEADER_COUNT_EXCEEDED;
    else if (t.headers_too_large) code = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
    else if (t.body_too_large || rc == CURLE_FILESIZE_EXCEEDED) code = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    else if (rc != CURLE_OK) {
        long verify = 0;
        curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
        code = winhttp_code_of_curl(rc, verify);
    }
    if (code != 0) {
        VESK_TRACE(TRC_ERROR, "WinHttpRequest:: sendRequest -> WinHttpReceiveResponse -> Error %d has occurred (%s).\n",
                   int(code), curl_easy_strerror(rc));
        return code;
    }
    // The one place reply is written, so a body cut off midway does not reach the caller.
    return reply.assign(t.body.data(), t.body.size());
}

} // namespace vesk::agent::net
