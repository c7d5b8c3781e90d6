// Request intake: a handed-over record is checked against its kind's size
// and every field bounded to its 768 units before anything is queued; one
// request of each kind at a time.
#include <cstring>

#include "agent/app/agent.h"
#include "core/runtime/os/trace.h"

namespace vesk::agent {

namespace {

// The record's bytes as a record, when the size is exactly the record's.
template <class Record>
std::unique_ptr<Record> record_of(const std::string& bytes) {
    // The exact match keeps the memcpy below inside both buffers: a shorter message would be read
    // past its end, a longer one would overrun the record.
    if (bytes.size() != sizeof(Record)) {
        VESK_TRACE(TRC_ERROR, "KVAPP:: hand-over of %zu bytes for a record of %zu refused\n", bytes.size(),
                   sizeof(Record));
        return nullptr;
    }
    auto r = std::make_unique<Record>();
    std::memcpy(static_cast<void*>(r.get()), bytes.data(), sizeof(Record));
    return r;
}

// Copies the field's text out only when it ends within the field; on failure `out` keeps its old
// value.
bool bounded(const Field& f, std::u16string& out) {
    auto t = field_text(f);
    if (!t) {
        VESK_TRACE(TRC_ERROR, "KVAPP:: hand-over field does not end within %zu units, refused\n", kFieldUnits);
        return false;
    }
    out = std::move(*t);
    return true;
}

// Requests go only to servers that the machine's allow-list admits.
bool admitted(const std::u16string& host_field, std::string* refused_host) {
    const std::u16string host = session_fields(host_field, u"").HOST;
    if (host_allowed(host, allowed_servers())) return true;
    VESK_TRACE(TRC_ERROR, "KVAPP:: %s\n", not_allowed_text(narrow(host)).c_str());
    // Set on this path alone, so a caller can tell a server that is not listed from a malformed or
    // busy request by a non-empty host.
    if (refused_host) *refused_host = narrow(host);
    return false;
}

} // namespace

std::string not_allowed_text(const std::string& host) {
    return host + " is not listed in " + kAllowedServersKey;
}

// Size, field ends and allow-list are checked in that order, each relying on the one before. Any
// failure returns before the lists are touched.
bool take_request(AgentState& state, const std::string& kind, const std::string& bytes, std::string* refused_host) {
    VESK_TRACE(TRC_VERBOSE, "KVAPP:: UiWndProc: WM_COPYDATA\n");
    if (kind == std::to_string(kKindChallenge)) {
        auto in = record_of<wChallangeData>(bytes);
        std::u16string host, opt, other;
        if (!in || !bounded(in->HOST, host) || !bounded(in->OPT, opt) || !bounded(in->OTHER, other)) return false;
        if (!admitted(host, refused_host)) return false;
        // Taken only after the checks, so the request thread is not held up by them. The busy test
        // and the push share this one hold; released in between, two requests could both find the
        // list empty.
        std::lock_guard g(state.lock);
        if (!state.g_lOobChallangeList.empty()) {
            VESK_TRACE(TRC_ERROR, "KVAPP:: g_lOobChallangeList: OOB is currently working, skipping this reuqest!\n");
            return false;
        }
        VESK_TRACE(TRC_ERROR, "KVAPP:: UiWndProc: IDP   : %s\n", narrow(host).c_str());
        VESK_TRACE(TRC_ERROR, "KVAPP:: UiWndProc: OTHER : %s\n", narrow(other).c_str());
        VESK_TRACE(TRC_ERROR, "KVAPP:: UiWndProc: OPT   : %s\n", narrow(opt).c_str());
        // A new record is filled from the bounded texts instead of queuing the received one, so
        // bytes behind a field's terminator are not carried along. The texts came from the same
        // fields and therefore fit again.
        auto r = std::make_unique<wChallangeData>();
        (void)set_field(r->HOST, host);
        (void)set_field(r->OPT, opt);
        (void)set_field(r->OTHER, other);
        state.g_lOobChallangeList.push_back(std::move(r));
        state.request_wake.notify_all();
        VESK_TRACE(TRC_ERROR, "KVAPP:: OOB handle was SET!\n");
        return true;
    }
    if (kind == std::to_string(kKindRac)) {
        auto in = record_of<wRacData>(bytes);
        std::u16string host, opt;
        if (!in || !bounded(in->HOST, host) || !bounded(in->OPT, opt)) return false;
        if (!admitted(host, refused_host)) return false;
        // This kind has its own list, so a waiting or running challenge does not turn an
        // administration request away.
        std::lock_guard g(state.lock);
        if (!state.g_lOobRacList.empty()) {
            VESK_TRACE(TRC_ERROR, "KVAPP:: g_lOobRacList: OOB RAC is currently working, skipping this reuqest!\n");
            return false;
        }
        VESK_TRACE(TRC_ERROR, "KVAPP:: g_lOobRacList:\n");
        VESK_TRACE(TRC_ERROR, "KVAPP:: UiWndProc: HOST   : %s\n", narrow(host).c_str());
        VESK_TRACE(TRC_ERROR, "KVAPP:: UiWndProc: OPT   : %s\n", narrow(opt).c_str());
        auto r = std::make_unique<wRacData>();
        (void)set_field(r->HOST, host);
        (void)set_field(r->OPT, opt);
        state.g_lOobRacList.push_back(std::move(r));
        state.request_wake.notify_all();
        VESK_TRACE(TRC_ERROR, "KVAPP:: OOB RAC handle was SET!\n");
        return true;
    }
    // "config-update" also ends here if passed in; the main loop handles it before calling this
    // function.
    VESK_TRACE(TRC_ERROR, "KVAPP:: hand-over of unknown kind refused\n");
    return false;
}

} // namespace vesk::agent
