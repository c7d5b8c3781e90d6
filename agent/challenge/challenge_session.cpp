/*
 * Carries one challenge session through from start to end: run() brings up the libraries, reads
 * the client version and connects, then connected_part() does the handshake, polls, has the user
 * sign and posts the answer. The steps share their data through members: the handshake and poll
 * replies fill in the addresses, filters and challenge that later steps use. Every post goes to
 * request.location, so that must be set before a step that talks to another address. A step
 * returns 0 to go on, and another code ends the session.
 */
#include "agent/challenge/challenge_session.h"

#include "agent/net/text_helpers.h"
#include "agent/net/winhttp_errors.h"
#include "agent/net/xml_input.h"
#include "agent/ui/agent_strings.h"
#include "agent/ui/cert_select.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "xmlsec-engine/xmlsec_vesk.h"

namespace vesk::agent::challenge {

namespace {

constexpr const char* kDeclaration = "<?xml version='1.0' encoding='UTF-8'?>";
constexpr int kStrOutdated = 17, kStrVersionCaption = 34, kStrOobError = 41, kStrNoDependencies = 42,
              kStrNoVersion = 43, kStrNoConnection = 44, kStrHandshakeFailed = 45, kStrNoChallenge = 46,
              kStrPostFailed = 48, kStrInvalidData = 74;
constexpr std::uint32_t kMaxVersionBytes = 32;

// request_body("notify", "100") gives the declaration followed by
// <request><notify>100</notify></request>.
std::string request_body(const char* element, std::string_view value) {
    std::string out = kDeclaration;
    out += "<request><";
    out += element;
    out += '>';
    out += value;
    out += "</";
    out += element;
    out += "></request>";
    return out;
}

// libxml2, xmlsec1 and the engine for the rest of the process: a second
// start per session would reset state the other session thread relies on.
int xml_libraries_started() {
    // A local static is initialised once even when two session threads get here together. Later
    // calls return the stored code, so a failed start is not tried again.
    static const int rc = vesk_xmlsec_start();
    return rc;
}

// VeskInitialize for the session's run.
class LibraryUse {
public:
    // Shutdown is tied to a start that succeeded. In run() this object is made before the
    // Connection and so destroyed after it: the host is disconnected while the library is still
    // up.
    LibraryUse() : rc_(VeskInitialize(0)) {}
    ~LibraryUse() {
        if (rc_ == 0) VeskShutdown();
    }
    std::uint32_t rc() const { return rc_; }

private:
    std::uint32_t rc_;
};

// Made only after connect_to_host has succeeded; it then disconnects on every way out of the
// connected part.
class Connection {
public:
    explicit Connection(net::WinHttpRequest& r) : r_(r) {}
    ~Connection() { (void)r_.disconnect_to_host(); }

private:
    net::WinHttpRequest& r_;
};

// rfind with position 0 tests the start of the string only and does not search the rest.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

bool StoppableClock::wait(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> g(lock_);
    // wait_for returns the predicate's value: true once stopped, false when the pause ran out,
    // hence the negation. The flag is tested before sleeping, so a wait after stop() returns false
    // at once, and a spurious wake-up does not shorten the pause.
    return !wake_.wait_for(g, pause, [this] { return stopped_; });
}

void StoppableClock::stop() {
    {
        // Setting the flag under the lock keeps a waiter from missing it between its test and its
        // sleep. Nothing sets it back.
        std::lock_guard<std::mutex> g(lock_);
        stopped_ = true;
    }
    wake_.notify_all();
}

// A missing clock is replaced here, but a null host or card access stays null and is looked up at
// each use, so a dialog goes to the host that is current at that moment.
COOBChallange::COOBChallange(SessionSetup setup)
    : host_(setup.host), cards_(setup.cards), clock_(setup.clock ? setup.clock : &own_clock_) {}

COOBChallange::~COOBChallange() = default;

void COOBChallange::message(int text_id, int caption_id) {
    const std::string text = dialogs::LoadAgentString(text_id);
    VESK_TRACE(TRC_ERROR, "OOB: %s\n", text.c_str());
    ui::IUiHost* host = host_ ? host_ : ui::current_host();
    if (host)
        (void)dialogs::KvappMessageBoxFromStrings(*host, text, dialogs::LoadAgentString(caption_id), ui::Icon::Error);
}

std::uint32_t COOBChallange::post(const std::string& body) {
    // Emptied first, so that a failed request cannot leave the previous answer to be parsed.
    reply.clear();
    return request.sendRequest(body, reply);
}

void COOBChallange::notify(const char* what) {
    if (status_url.empty()) return;
    // The location stays on the status address afterwards, and post() has overwritten the reply;
    // connected_part() therefore sets a non-empty next_url again before it posts the answer. The
    // result is ignored: a lost status message does not end the session.
    request.location = net::KvappWidenString(status_url);
    (void)post(request_body("notify", what));
}

std::uint32_t COOBChallange::GetKvVersion() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, 0) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "OOB: GetKvVersion: the key Software\\Brovanta\\Kelvaro cannot be opened\n");
        return 1;
    }
    vyx::CfgKeyPtr key(raw);
    char text[kMaxVersionBytes] = {};
    // Goes in as the room in the buffer and comes back as the bytes read. strnlen below ends the
    // text at the first NUL or at 32 bytes, so the value need not be terminated.
    std::uint32_t size = sizeof text;
    if (vyx::CfgGetValue(raw, "Version", vyx::CfgTypeString, 0, text, &size) != vyx::CfgOk || size == 0) {
        VESK_TRACE(TRC_ERROR, "OOB: GetKvVersion: the value Version cannot be read\n");
        return 1;
    }
    version = net::KvappWidenString(std::string_view(text, strnlen(text, sizeof text)));
    return 0;
}

std::uint32_t COOBChallange::DoHandshake() {
    if (std::uint32_t rc = post(request_body("KVversion", net::NarrowWString(version)))) return rc;
    net::XmlDocPtr doc;
    if (const std::uint32_t rc = net::parse_xml(reply.data, std::size_t(reply.size), doc)) {
        VESK_TRACE(TRC_ERROR, "OOB: RESPONSE is NULL!\n");
        // A DOCTYPE is refused unread: the reply carries no verdict.
        if (rc != net::kXmlDoctype) return 1;
        message(kStrInvalidData, kStrVersionCaption);
        return OobVersionInvalid;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    const std::string verdict = net::XmlGetChildText(root, "VersionCheck");
    // These members are stored before the verdict is judged, so they hold the server's values even
    // when the handshake is refused.
    next_url = net::XmlGetChildText(root, "RelativeURLNextRequest");
    status_url = net::XmlGetChildText(root, "RelativeStatusURL");
    const std::string auth_type = net::XmlGetChildText(root, "AuthType");
    // Only the first two letters count. Other text leaves the mode as it was, which is unset in a
    // new session.
    if (starts_with(auth_type, "au")) mode = true;
    else if (starts_with(auth_type, "si")) mode = false;
    // Decoding comes before widening, so that the bytes of an escaped multi-byte character are
    // together again when they are converted.
    sp_name = net::KvappWidenString(net::UrlDecode(net::XmlGetChildText(root, "SpName")));
    issuer_filter = net::KvappWidenString(net::UrlDecode(net::XmlGetChildText(root, "Issuer_Filter")));
    subjects_filter = net::KvappWidenString(net::UrlDecode(net::XmlGetChildText(root, "Subjects_Filter")));
    authNid = net::XmlGetChildText(root, "authNid");
    date = net::XmlGetChildText(root, "date");
    // root points into this document and must not be used from here on.
    doc.reset();
    if (starts_with(verdict, "OK")) {
        // Neither mode named: nothing tells which certificates may answer.
        if (mode) return 0;
        VESK_TRACE(TRC_ERROR, "OOB: the AuthType \"%s\" names no mode\n", auth_type.c_str());
    } else if (starts_with(verdict, "OLD")) {
        message(kStrOutdated, kStrVersionCaption);
        return OobVersionOld;
    }
    // Reached in two ways: by an OK without a usable mode, and by a verdict that is neither OK nor
    // OLD.
    message(kStrInvalidData, kStrVersionCaption);
    return OobVersionInvalid;
}

std::uint32_t COOBChallange::Wait4Challange() {
    random.clear();
    challenge.clear();
    // With 5 polls and a 2-second pause after each, an unanswered wait lasts about 10 seconds plus
    // the requests. A failed post ends it at once, while a reply that does not parse or has no
    // data only uses up an attempt.
    for (int attempt = 1; attempt <= kChallengePolls; ++attempt) {
        if (post(request_body("GetChallange", "NONE")) != 0) return 2;
        net::XmlDocPtr doc;
        if (net::parse_xml(reply.data, std::size_t(reply.size), doc) == 0) {
            xmlNodePtr root = xmlDocGetRootElement(doc.get());
            challenge = net::UrlDecode(net::XmlGetChildText(root, "data"));
            random = net::XmlGetChildText(root, "random");
            // Only stored here: request.location is not touched, so the remaining polls go to the
            // same address. The value from the last parsed reply serves for posting the answer.
            next_url = net::XmlGetChildText(root, "RelativeURLNextRequest");
            if (!challenge.empty()) return 0;
            VESK_TRACE(TRC_INFO, "OOB: Wait4Challange: no challenge yet (attempt %d)\n", attempt);
        } else {
            VESK_TRACE(TRC_ERROR, "OOB: Wait4Challange: the reply does not parse (attempt %d)\n", attempt);
        }
        if (!clock_->wait(kPollPause)) {
            VESK_TRACE(TRC_INFO, "OOB: Wait4Challange: stopped\n");
            return 1;
        }
    }
    return 1;
}

std::uint32_t COOBChallange::DoSign(std::string& signed_document, std::uint32_t& retVal) {
    ui::IUiHost* host = host_ ? host_ : ui::current_host();
    if (!host) {
        VESK_TRACE(TRC_ERROR, "OOB: DoSign: no dialog host\n");
        // Without a host nobody can be asked, so this counts as a cancel, but the server gets no
        // status message.
        retVal = kCancelled;
        return 0;
    }
    dialogs::SignDialogsRequest r;
    r.issuers = issuer_filter;
    r.subjects = subjects_filter;
    // DoHandshake never returns 0 with the mode unset, so the fallback to signing matters only
    // when this is called without a successful handshake.
    r.authentication = mode.value_or(false);
    r.challenge = challenge;
    r.random = random;
    r.authn_request_id = authNid;
    r.date = date;
    r.sp_name = sp_name;
    r.host = net::NarrowWString(HOST);
    bool cancelled = false;
    const std::uint32_t rc = dialogs::DoSignDialogs(*host, r, signed_document, &cancelled,
                                                    cards_ ? *cards_ : certmove::core_card_access());
    if (rc == 0) {
        retVal = 0;
    } else if (cancelled) {
        // Only a cancel is reported to the server here; a signing error just goes back to the
        // caller in retVal.
        notify("200");
        retVal = kCancelled;
    } else {
        retVal = rc;
    }
    return 0;
}

std::uint32_t COOBChallange::PostSignedData(const std::string& document) {
    if (post(document) != 0) return 2;
    net::XmlDocPtr doc;
    if (net::parse_xml(reply.data, std::size_t(reply.size), doc) != 0) {
        VESK_TRACE(TRC_ERROR, "OOB: PostSignedData: the reply does not parse\n");
        return 1;
    }
    // A reply that parses is not enough: an empty data element means the answer was refused.
    if (net::XmlGetChildText(xmlDocGetRootElement(doc.get()), "data").empty()) {
        VESK_TRACE(TRC_ERROR, "OOB: PostSignedData: the server did not accept the answer\n");
        return 1;
    }
    return 0;
}

std::uint32_t COOBChallange::run() {
    // Ends without a dialog; the caller sees -1 as 4294967295.
    if (xml_libraries_started() < 0) return std::uint32_t(-1);
    LibraryUse library;
    if (library.rc() != 0) {
        message(kStrNoDependencies, kStrOobError);
        return library.rc();
    }
    VESK_TRACE(TRC_INFO, "OOB:: RUN\n");
    // Emptied so that a second run of this object does not post to addresses from the one before.
    next_url.clear();
    status_url.clear();
    // The handshake sends this version, so without one there is no point in connecting.
    if (GetKvVersion() != 0) {
        message(kStrNoVersion, kStrOobError);
        return 1;
    }
    request.host = HOST;
    request.port = PORT;
    request.location = LOCATION;
    request.agent = u"Kelvaro OOB";
    request.cookie_value = COOKIE;
    if (std::uint32_t rc = request.connect_to_host()) {
        // The session's own text appears only when ShowWinHttpError returns non-zero. The caller
        // gets 1 in either case, not the HTTP client's code.
        if (net::ShowWinHttpError(rc) != 0) message(kStrNoConnection, kStrOobError);
        return 1;
    }
    Connection connection(request);
    return connected_part();
}

std::uint32_t COOBChallange::connected_part() {
    if (std::uint32_t rc = DoHandshake()) {
        // DoHandshake has already shown a message for these two codes, so a second dialog is
        // avoided.
        if (rc == OobVersionOld || rc == OobVersionInvalid) return rc;
        if (net::ShowWinHttpError(rc) != 0) {
            message(kStrHandshakeFailed, kStrOobError);
            return 1;
        }
        return rc;
    }
    // Polling goes to the address from the handshake; if that is empty, LOCATION stays in use.
    if (!next_url.empty()) request.location = net::KvappWidenString(next_url);
    if (std::uint32_t rc = Wait4Challange()) {
        (void)net::ShowWinHttpError(rc);
        message(kStrNoChallenge, kStrOobError);
        return rc;
    }
    notify("100");
    std::string document;
    // Preset to a cancel, so that nothing is posted unless DoSign reports success.
    std::uint32_t retVal = kCancelled;
    (void)DoSign(document, retVal);
    if (retVal == kCancelled) {
        VESK_TRACE(TRC_INFO, "OOB: User aborted the signature (CANCEL BUTTON KLICKED)\n");
        return kCancelled;
    }
    if (retVal != 0) {
        VESK_TRACE(TRC_ERROR, "OOB: RUN Sign Error: %d\n", int(retVal));
        return retVal;
    }
    // notify() may have moved the location to the status address. next_url is by now the one from
    // the poll reply, no longer the handshake's.
    if (!next_url.empty()) request.location = net::KvappWidenString(next_url);
    if (std::uint32_t rc = PostSignedData(document)) {
        if (net::ShowWinHttpError(rc) != 0) message(kStrPostFailed, kStrOobError);
        return rc;
    }
    return 0;
}

} // namespace vesk::agent::challenge
