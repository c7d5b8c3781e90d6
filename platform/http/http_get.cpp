// The GET and the POST over libcurl's easy interface; the body is gathered
// in memory and the transfer is stopped once it would pass the cap.
#include "platform/http/http_get.h"
#include "platform/http/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vesk::http {
namespace {

// Runs one blocking transfer per call on a handle of its own, which is released on return. get and
// post set the options, point a Sink at the reply's body and perform; libcurl then passes each
// chunk to collect, which can stop the transfer and leaves its reason in the Sink. finish reads
// those flags before libcurl's result code, because a deliberate stop shows up there as a plain
// write error. A post also runs on_progress, and deals with a cancel itself before finish is
// reached.
struct Sink {
    std::vector<std::uint8_t>* body;
    std::size_t max;
    bool over = false;
    CURL* curl = nullptr;   // set: only a 200's body is kept
    bool not_ok = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // Set by post alone; get leaves it null and so keeps the body whatever the status.
    if (sink->curl) {
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            sink->not_ok = true;
            return 0; // the body of a failure is not read
        }
    }
    // A body of exactly max bytes passes: with max 10 and 8 held, a chunk of 2 fits and a chunk of
    // 3 stops the transfer.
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

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    const auto* request = static_cast<const PostRequest*>(user);
    // total is 0 while the reply's size is unknown, which would divide by zero. The division
    // rounds down: 999 of 1000 bytes stores 99, so 100 appears only with the last byte.
    if (request->percent && total > 0 && now >= 0 && now <= total) request->percent->store(int(now * 100 / total));
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which post
    // reports as cancelled.
    return request->cancel && request->cancel->load() ? 1 : 0;
}

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The limits both transfers share.
void set_limits(CURL* c, const char* ca_file, std::size_t max_body, long total_seconds) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, total_seconds);
    // Stops a reply by the length it announces; collect counts the bytes of one that announces
    // none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_body));
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file && *ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
}

// The outcome of a transfer into the reply.
bool finish(CURL* c, CURLcode rc, const Sink& sink, const char* message, std::size_t max_body, Reply& reply) {
    // Read before the outcome is judged, so a failed transfer still reports a status if one
    // arrived; otherwise it is 0.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
        reply.error = "The body is larger than " + size_text(max_body);
        reply.too_large = true;
        reply.body.clear();
        return false;
    }
    // Must come before the test of rc: a 404 with a body was stopped by collect and carries
    // CURLE_WRITE_ERROR, yet counts as an answer, with its status and an empty body.
    if (sink.not_ok) {
        reply.body.clear();
        return true;
    }
    if (rc != CURLE_OK) {
        // The buffer holds libcurl's detailed text, or stays empty when it wrote none; the general
        // text for the code then stands in.
        reply.error = message[0] ? message : curl_easy_strerror(rc);
        reply.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        return false;
    }
    return true;
}

struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

bool get(const std::string& url, const char* ca_file, Reply& reply, std::size_t max_body) {
    init_once();
    // Clears what an earlier call left, since collect appends to the body.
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
    set_limits(c, ca_file, max_body, kTotalSeconds);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Qorvel");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c);
    return finish(c, rc, sink, message, max_body, reply);
}

bool post(const PostRequest& request, Reply& reply, bool* cancelled) {
    init_once();
    reply = Reply{};
    if (cancelled) *cancelled = false;
    std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
    curl_slist* raw = curl_slist_append(nullptr, ("Content-Type: " + request.content_type).c_str());
    std::unique_ptr<curl_slist, ListFree> headers(raw);
    // Appending to a list that is not empty returns the same head, so headers still owns the whole
    // list; on failure raw turns null and headers frees the first node.
    if (raw) raw = curl_slist_append(raw, "Expect:"); // no 100-continue round trip
    // A line break in the content type would end its header line and begin another.
    if (!curl || !raw || request.content_type.find_first_of("\r\n") != std::string::npos) {
        reply.error = "Cannot start a transfer";
        return false;
    }
    CURL* c = curl.get();
    Sink sink{&reply.body, request.max_body};
    sink.curl = c;
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    set_limits(c, request.ca_file, request.max_body, request.total_seconds);
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes, so the request must stay unchanged
    // until the transfer ends. The explicit size below lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (request.cancel || request.percent) {
        // libcurl calls the progress function only when this is switched off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request);
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        if (cancelled) *cancelled = true;
        reply.error = "The transfer was cancelled";
        reply.body.clear();
        return false;
    }
    return finish(c, rc, sink, message, request.max_body, reply);
}

} // namespace vesk::http
