// The GET over libcurl's easy interface; the body is gathered in memory and
// the transfer is stopped once it would pass the cap.
#include "platform/http/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vesk::http {
namespace {

struct Sink {
    std::vector<std::uint8_t>* body;
    std::size_t max;
    bool over = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body->size() + n > sink->max) {
        sink->over = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body->insert(sink->body->end(), data, data + n);
    return n;
}

struct EasyCloser {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

} // namespace

bool get(const std::string& url, const char* ca_file, Reply& reply, std::size_t max_body) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    reply = Reply{};
    std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
    if (!curl) {
        reply.error = "Cannot start a transfer";
        return false;
    }
    CURL* c = curl.get();
    Sink sink{&reply.body, max_body};
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects may lead to https only once the transfer is protected.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url.rfind("https:", 0) == 0 ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalSeconds);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_body));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Qorvel");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file && *ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
        reply.error = "The body is larger than " + size_text(max_body);
        reply.too_large = true;
        reply.body.clear();
        return false;
    }
    if (rc != CURLE_OK) {
        reply.error = message[0] ? message : curl_easy_strerror(rc);
        return false;
    }
    return true;
}

} // namespace vesk::http
