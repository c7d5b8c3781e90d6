#include "agent/rac/rac_session.h"

#include <libxml/entities.h>
#include <libxml/xmlmemory.h>

#include <chrono>
#include <cstdio>

#include "agent/app/requests.h"
#include "agent/net/text_helpers.h"
#include "agent/net/xml_input.h"
#include "agent/rac/rac_root.h"
#include "agent/shell/machine_values.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/model/host.h"

namespace vesk::agent::rac {

namespace {

int show(const std::string& text, const char* caption, ui::Buttons buttons = ui::Buttons::Ok) {
    ui::IUiHost* host = ui::current_host();
    if (!host) {
        VESK_TRACE(TRC_ERROR, "RAC: no dialog host for \"%s\"\n", text.c_str());
        return ui::kIdCancel;
    }
    ui::MessageBoxRequest request;
    request.text = text;
    request.caption = caption;
    request.buttons = buttons;
    request.icon = buttons == ui::Buttons::Ok ? ui::Icon::Error : ui::Icon::Question;
    if (buttons == ui::Buttons::YesNo) request.default_button = ui::kIdNo;
    return host->message_box(request);
}

// Character data: the server reads back exactly the text we ran.
std::string escaped(const std::string& text) {
    xmlChar* enc = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(text.c_str()));
    if (!enc) return "";
    std::string out(reinterpret_cast<const char*>(enc));
    xmlFree(enc);
    return out;
}

// Parameters may carry PINs and passwords: wiped, not only cleared.
void wipe(std::string& s) {
    secure_wipe(s.data(), s.size());
    s.clear();
}
void wipe(Buffer& b) {
    if (b.data) secure_wipe(b.data, std::size_t(b.size));
    b.clear();
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string utf8(const std::u16string& s) { return narrow(s); }

// The core library for the length of a run.
class LibraryScope {
public:
    LibraryScope() : rc_(VeskInitialize(0)) {}
    ~LibraryScope() {
        if (!rc_) VeskShutdown();
    }
    std::uint32_t rc() const { return rc_; }

private:
    std::uint32_t rc_;
};

} // namespace

std::string rac_consent_text(const std::string& host) { return host + " wants to administer your card"; }
std::string rac_not_allowed_text(const std::string& host) {
    return host + " is not listed in " + kAllowedAdminServersKey;
}

RacSession::~RacSession() {
    if (root) {
        std::string ignored;
        (void)root->call_method("close", {}, ignored);
        // FORMAT may have changed the cards: the readers are looked at again.
        (void)VeskRefreshReaders(1);
        root.reset();
    }
}

void RacSession::stop() {
    {
        std::lock_guard g(wait_lock_);
        stop_ = true;
    }
    wake_.notify_all();
}

void RacSession::pause(std::uint32_t ms) {
    if (wait_) {
        wait_(ms);
        return;
    }
    std::unique_lock g(wait_lock_);
    wake_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

// Only hosts of the machine's list, and only with the user's yes.
std::uint32_t RacSession::admitted() {
    const std::string host = utf8(HOST);
    if (!host_allowed(HOST, kelvaro_list("AllowedAdminServers"))) {
        VESK_TRACE(TRC_ERROR, "RAC: %s\n", rac_not_allowed_text(host).c_str());
        (void)show(rac_not_allowed_text(host), kRacStringError);
        return VeskReportError(E_ACCESS_DENIED, "%s", rac_not_allowed_text(host).c_str());
    }
    if (show(rac_consent_text(host), kRacStringVersion, ui::Buttons::YesNo) != ui::kIdYes) {
        VESK_TRACE(TRC_ERROR, "RAC: the user declined the session of %s\n", host.c_str());
        return VeskReportError(E_ACCESS_DENIED, "The user declined the administration session");
    }
    return 0;
}

std::uint32_t RacSession::run() {
    if (std::uint32_t rc = admitted()) return rc;
    LibraryScope library;
    if (library.rc()) {
        (void)show(kRacStringNoLibrary, kRacStringError);
        return library.rc();
    }
    // FORMAT's card and PIN go with the session, before the library does.
    struct DropWorkerCard {
        RacSession& s;
        ~DropWorkerCard() { s.drop_worker_card(); }
    } drop_worker_card{*this};
    if (std::uint32_t rc = make_root_ ? make_root_(root.put()) : RacGetRootObject(root.put())) return rc;
    http.host = HOST;
    http.location = LOCATION;
    http.agent = u"Kelvaro OOB";
    http.cookie_value = COOKIE;
    http.cookie_name = u"sessionID";
    http.port = PORT;
    VESK_TRACE(TRC_INFO, "RAC: host %s, location %s, port %u, cookie sessionID\n", utf8(HOST).c_str(),
               utf8(LOCATION).c_str(), unsigned(PORT));
    if (std::uint32_t rc = http.connect_to_host()) return rc;
    struct Disconnect {
        net::WinHttpRequest& http;
        ~Disconnect() { (void)http.disconnect_to_host(); }
    } disconnect{http};

    const std::uint32_t hello = sendKvVersion();
    VESK_TRACE(TRC_INFO, "RAC: HELLO gave %u\n", unsigned(hello));
    if (hello == OobVersionOld || hello == OobVersionInvalid) return hello;
    if (hello != 0) {
        if (net::ShowWinHttpError(hello) == 0) return hello;
        (void)show(kRacStringHandshake, kRacStringError);
        return 1;
    }
    if (!next_location.empty()) {
        http.location = net::KvappWidenString(next_location);
        next_location.clear();
    }
    command.clear(), param1.clear(), param2.clear(), param3.clear(), result.clear();
    result_pending = false;
    poll_interval = kRacSlowPollMs;
    idle_countdown = 5;
    for (;;) {
        if (exit || stop_) break;
        if (std::uint32_t c = CheckCommand()) return c;
        if (command.empty()) {
            if (!exit && !stop_) pause(poll_interval);
            continue;
        }
        ExecuteCommand();
    }
    return 0;
}

std::uint32_t RacSession::GetKvVersion() {
    version = kelvaro_string("Version");
    if (version.empty() || version.size() > 32) return 1;
    return 0;
}

std::uint32_t RacSession::sendKvVersion() {
    if (GetKvVersion()) return 1;
    const std::string body =
        "<?xml version='1.0' encoding='UTF-8'?><request><KVversion>" + escaped(version) + "</KVversion></request>";
    response.clear();
    if (std::uint32_t rc = http.sendRequest(body, response)) return rc;
    net::XmlDocPtr doc;
    if (net::parse_xml(response.data, std::size_t(response.size), doc)) return 1;
    xmlNodePtr top = xmlDocGetRootElement(doc.get());
    const std::string check = net::XmlGetChildText(top, "VersionCheck");
    next_location = net::XmlGetChildText(top, "RelativeURLNextRequest");
    hello_command = net::XmlGetChildText(top, "Command");
    selected_reader = net::XmlGetChildText(top, "SelectedReader");
    if (starts_with(check, "OK")) return 0;
    if (starts_with(check, "OLD")) {
        (void)show(kRacStringOutdated, kRacStringVersion);
        return OobVersionOld;
    }
    (void)show(kRacStringInvalid, kRacStringVersion);
    return OobVersionInvalid;
}

std::uint32_t RacSession::CheckCommand() {
    std::string body = "<?xml version='1.0' encoding='UTF-8'?><request><check_command>get_command</check_command>";
    if (result_pending) {
        body += "<request_result>" + result + "</request_result>";
        result_pending = false;
        result.clear();
    }
    body += "</request>";
    wipe(response);
    if (std::uint32_t rc = http.sendRequest(body, response)) return rc;
    net::XmlDocPtr doc;
    const std::uint32_t parsed = net::parse_xml(response.data, std::size_t(response.size), doc);
    wipe(response);
    if (parsed) return 0;
    xmlNodePtr top = xmlDocGetRootElement(doc.get());
    const std::string mode = net::XmlGetChildText(top, "mode");
    if (starts_with(mode, "idle")) {
        if (idle_countdown > 0) --idle_countdown;
        else poll_interval = kRacSlowPollMs;
    } else if (starts_with(mode, "run")) {
        idle_countdown = kRacFastIdleReplies;
        poll_interval = kRacFastPollMs;
        command = net::XmlGetChildText(top, "command");
        param1 = net::XmlGetChildText(top, "param1");
        param2 = net::XmlGetChildText(top, "param2");
        param3 = net::XmlGetChildText(top, "param3");
    } else if (starts_with(mode, "exit")) {
        exit = true;
    }
    return 0;
}

std::string RacSession::FormatErrorText(const char* tag, std::uint32_t code) {
    VESK_TRACE(TRC_ERROR, "RAC: %s failed with %d\n", tag, int(code));
    char text[1024];
    std::snprintf(text, sizeof text, "Error:%d:%s", int(code), VeskGetErrorDesc());
    return text;
}

void RacSession::ExecuteCommand() {
    std::string response_text;
    struct Op {
        const char* name;
        const char* open_tag;
        const char* op_tag;
    };
    static constexpr Op kOps[] = {{"SET", "SET1", "SET2"},     {"LIST", "LIST1", "LIST2"},
                                  {"CALL", "CALL1", "CALL2"},  {"FIND", "FIND1", "FIND2"},
                                  {"QUERY", "QUERY1", "QUERY2"}};
    const Op* op = nullptr;
    for (const Op& o : kOps)
        if (command == o.name) op = &o;
    VESK_TRACE(TRC_INFO, "RAC: command %s on \"%s\"\n", command.c_str(), op ? param1.c_str() : "");
    if (op) {
        sComMember<IRacObject> object;
        if (std::uint32_t opened = root->open_object(param1, object.put())) {
            response_text = FormatErrorText(op->open_tag, opened);
        } else {
            std::uint32_t rc = 0;
            std::string out;
            if (command == "SET") {
                rc = object->set_attribute(param2, param3);
                if (!rc) out = "OK";
            } else if (command == "LIST") {
                std::vector<std::string> names;
                rc = object->list_children(names);
                for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "|" : "") + names[i];
            } else if (command == "CALL") {
                RacArgs args = RacSplitPath(param3);
                rc = object->call_method(param2, args, out);
                for (std::string& a : args) wipe(a);
            } else if (command == "FIND") {
                rc = object->find_object(param2, param3, out);
            } else {
                rc = object->get_attribute(param2, out);
            }
            response_text = rc ? FormatErrorText(op->op_tag, rc) : std::move(out);
        }
    } else if (command == "FORMAT") {
        // A machine without its terminal key says so; any other failure is a cancel.
        const std::uint32_t rc = list_and_delete_card_objects(param1, param2);
        response_text = rc == 0 ? "OK" : rc == E_NOT_SUPPORTED ? FormatErrorText("FORMAT", rc) : "CANCELED";
    } else {
        response_text = "UNKNOWN_COMMAND";
    }
    result = "<command>" + escaped(command) + "</command><response>" + escaped(response_text) + "</response>";
    result_pending = true;
    wipe(command), wipe(param1), wipe(param2), wipe(param3);
}

} // namespace vesk::agent::rac
