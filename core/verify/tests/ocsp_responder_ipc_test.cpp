// Our requests sent over HTTP to openssl's OCSP responder on 127.0.0.1, its
// answers read back: statuses as its index says, the signature, the match
// with our requests and the responder check.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/verify/tests/ocsp_test_util.h"
#include "testing/child_process.h"

namespace vesk::x509obj_test {
namespace {

// A port of 127.0.0.1 that nobody holds right now.
int free_port() {
    // Binding to port zero lets the kernel choose; getsockname then tells which port it chose. The
    // socket is closed again so that the responder can bind the number.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Stays -1 when bind or getsockname fails, which ask() reports through its check for a
    // positive port.
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// The write callback for libcurl, which may hand over one body in several pieces, so each is
// appended. It must return the full count of octets taken; a different number makes curl abort the
// transfer.
std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
    auto* b = static_cast<Bytes*>(out);
    b->insert(b->end(), p, p + size * n);
    return size * n;
}

// An HTTP POST of an OCSP request (RFC 6960 appendix A); the body of the
// answer, or the curl code when it failed.
Bytes post(int port, const Bytes& request, long* http_status, CURLcode* result) {
    Bytes body;
    CURL* curl = curl_easy_init();
    // Returns without touching result. In ask() that leaves CURLE_COULDNT_CONNECT in place, so the
    // attempt is repeated until the deadline.
    if (!curl) return body;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/ocsp-request");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.data()));
    // The length is given because DER may contain zero octets, at which curl would otherwise stop
    // counting. Curl keeps just the pointer to the body, so request has to outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Turns off any proxy named in the environment, which could not reach this machine's loopback
    // address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    *result = curl_easy_perform(curl);
    // Written on success only; after a failure the caller's 0 remains and its comparison with 200
    // fails.
    if (*result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, http_status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return body;
}

class OcspResponderTest : public OcspPkiTest {
protected:
    // openssl's responder for one request, signing with signer; the answer.
    // Until it listens the connection is refused, and the request is sent again.
    Bytes ask(const std::string& signer, const std::string& extra, const Bytes& request) {
        const std::string openssl_path = testing::run_command("command -v openssl | tr -d '\\n'");
        EXPECT_FALSE(openssl_path.empty()) << "openssl";
        const int port = free_port();
        EXPECT_GT(port, 0);
        // With -nrequest 1 the responder exits after one request, and the wait at the end of this
        // method depends on that.
        std::vector<std::string> args = {"ocsp", "-index", path("index.txt"), "-port", std::to_string(port),
                                         "-rsigner", path(signer + ".pem"), "-rkey", path(signer + ".key"),
                                         "-CA", path("ca.pem"), "-nrequest", "1", "-ndays", "1"};
        if (!extra.empty()) args.push_back(extra);
        testing::ChildProcess responder(openssl_path, args);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        long http_status = 0;
        CURLcode result = CURLE_COULDNT_CONNECT;
        Bytes answer;
        // Only a refused connection is tried again. After any other result the responder may
        // already have used up its single request, so a second one could find nobody listening.
        while (result == CURLE_COULDNT_CONNECT && std::chrono::steady_clock::now() < until) {
            answer = post(port, request, &http_status, &result);
            if (result == CURLE_COULDNT_CONNECT) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
        EXPECT_EQ(http_status, 200);
        EXPECT_EQ(responder.wait(std::chrono::seconds(30)), 0);
        return answer;
    }
};

TEST_F(OcspResponderTest, AnswersOurRequestsAsItsIndexSays) {
    struct Row {
        const char* signer;
        const char* extra;
        std::uint32_t responder_check;
    } rows[] = {
        {"ca", "", 0},
        {"delegate", "", 0},
        {"delegate", "-resp_key_id", 0},
        {"plainsigner", "", E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH},
    };
    // Set up once before the first easy handle is made, and paired with the cleanup after the
    // loop.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.signer) + " " + row.extra);
        auto request = request_for_leaves();
        Buffer der;
        ASSERT_EQ(request->encode(der), 0u);
        const Bytes answer = ask(row.signer, row.extra, bytes(der));
        ASSERT_FALSE(answer.empty());

        Ref<IOcspOCSPResponse> response;
        ASSERT_EQ(VeskCreateOcspResponse(response.put()), 0u);
        ASSERT_EQ(response->decode(buf(answer)), 0u) << VeskGetErrorDesc();
        int status = -1;
        ASSERT_EQ(response->get_status(&status), 0u);
        EXPECT_EQ(status, 0);
        auto basic = basic_of(response.get());
        ASSERT_TRUE(basic);
        auto signer = load(file(std::string(row.signer) + ".der"));
        Ref<IAlgPublicKey> key;
        ASSERT_EQ(signer->get_public_key(key.put()), 0u);
        // The signature is checked with the signer's own key, so it holds for plainsigner too.
        // That signer is turned down by the responder check that follows, which asks whether it
        // may answer for the CA.
        EXPECT_EQ(basic->verify(key.get()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(ocsp_check_responder(basic.get(), ca()), row.responder_check) << VeskGetErrorDesc();

        auto entries = requests_of(request.get());
        auto singles = singles_of(basic.get());
        expect_index_statuses(singles);
        // Fatal, because the loop below indexes entries by the position in singles. The answers
        // must come in the order of the requests.
        ASSERT_EQ(singles.size(), entries.size());
        for (std::size_t i = 0; i < singles.size(); ++i)
            EXPECT_EQ(singles[i]->match_request(entries[i].get()), 0u) << i << ": " << VeskGetErrorDesc();
    }
    curl_global_cleanup();
}

} // namespace
} // namespace vesk::x509obj_test
