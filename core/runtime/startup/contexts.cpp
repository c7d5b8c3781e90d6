// The two call contexts: the serving thread's error record and counters go
// back with every reply; the caller's credentials go with each request, and
// the serving thread acts for them while it serves the call.
#include <unistd.h>

#include <string>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/stream.h"
#include "core/runtime/startup/startup.h"

namespace vesk {
namespace {

constexpr std::uint32_t kPhaseRequest = 1;
constexpr std::uint32_t kPhaseReply = 2;
constexpr std::uint32_t kPhaseServe = 4;

class ContextBase : public ISComMarshal {
public:
    std::uint32_t add_ref() override { return 1; }
    std::uint32_t release() override { return 1; }
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (!out) return kSComNoInterface;
        if (id == IBase::iid || id == ISComMarshal::iid) {
            *out = static_cast<ISComMarshal*>(this);
            return 0;
        }
        *out = nullptr;
        return kSComNoInterface;
    }

protected:
    ~ContextBase() = default;
};

class ErrorContext final : public ContextBase {
public:
    std::uint32_t get_type(IID* type, std::uint32_t flags) override {
        if (type) *type = kVeskErrorContextType;
        if (flags == kPhaseServe) {
            VeskThreadState* ts = thread_state(true);
            if (ts) {
                ts->statistics.clear();
                // A serving thread serves many callers: one caller's error
                // text must not travel back to the next.
                set_thread_error(0, nullptr);
            }
            return kSComNotFound;
        }
        if (flags == kPhaseReply) return thread_state(false) ? 0 : kSComNotFound;
        return kSComNotFound;
    }

    std::uint32_t marshal(ISComMarshalStream* s, std::uint32_t flags) override {
        VeskThreadState* ts = thread_state(false);
        if (flags != kPhaseReply || !ts) return 0;
        if (std::uint32_t rc = s->write_u32(ts->last_error)) return rc;
        if (std::uint32_t rc = s->write_string(ts->last_error_text ? ts->last_error_text : "")) return rc;
        (void)VeskStatisticAdd(kVeskStatThread, "scom-call", 1);
        VeskStatisticList list;
        if (VeskStatisticGet(kVeskStatThread, list) != 0) list.clear();
        if (std::uint32_t rc = s->write_u32(std::uint32_t(list.size()))) return rc;
        for (const VeskStatisticEntry& e : list) {
            if (std::uint32_t rc = s->write_string(e.name ? e.name : "")) return rc;
            if (std::uint32_t rc = s->write_u32(e.value)) return rc;
        }
        return 0;
    }

    std::uint32_t unmarshal(ISComMarshalStream* s, std::uint32_t) override {
        if (!thread_state(true)) return kSComNoMemory;
        std::uint32_t code = 0;
        if (std::uint32_t rc = s->read_u32(&code)) return rc;
        char* text = nullptr;
        std::uint32_t rc = s->read_string(&text);
        set_thread_error(code, rc ? nullptr : text);
        VeskStringFree(text);
        if (rc) return rc;
        std::uint32_t n = 0;
        if ((rc = s->read_u32(&n))) return rc;
        for (std::uint32_t i = 0; i < n; ++i) {
            char* name = nullptr;
            std::uint32_t value = 0;
            if ((rc = s->read_string(&name)) == 0) rc = s->read_u32(&value);
            if (rc == 0) (void)VeskStatisticAdd(kVeskStatThread, name, value);
            VeskStringFree(name);
            if (rc) return rc;
        }
        return 0;
    }
};

// Asks for the thread's credentials without leaving a trace in its error
// record: the question is only whether there are any.
bool have_credentials() {
    VeskThreadState* ts = thread_state(false);
    std::uint32_t code = ts ? ts->last_error : 0;
    std::string text = ts && ts->last_error_text ? ts->last_error_text : "";
    bool had_text = ts && ts->last_error_text;
    sComMember<IBase> c;
    std::uint32_t rc = VeskGetCredentials(reinterpret_cast<ISecCredentials**>(c.put()));
    if (rc && ts) set_thread_error(code, had_text ? text.c_str() : nullptr);
    return rc == 0 && c;
}

// Which served calls of this thread impersonate: one entry per call being
// served (calls nest while the thread waits for its own replies).
thread_local std::vector<bool> t_served_impersonating;

class SecurityContext final : public ContextBase {
public:
    std::uint32_t get_type(IID* type, std::uint32_t flags) override {
        if (type) *type = kVeskSecurityContextType;
        if (flags == kPhaseServe) {
            try {
                t_served_impersonating.push_back(false);
            } catch (...) {
                return kSComNoMemory;
            }
            return kSComNotFound;
        }
        if (flags == kPhaseReply) {
            // Only an impersonation this call made ends here; the thread's
            // own (it may serve a callback while it acts for someone) stays.
            bool revert = !t_served_impersonating.empty() && t_served_impersonating.back();
            if (!t_served_impersonating.empty()) t_served_impersonating.pop_back();
            if (revert) {
                if (std::uint32_t rc = VeskRevertToSelf()) return rc;
            }
            return kSComNotFound;
        }
        if (flags == kPhaseRequest) return have_credentials() ? 0 : kSComNotFound;
        return kSComNotFound;
    }

    std::uint32_t marshal(ISComMarshalStream* s, std::uint32_t flags) override {
        if (flags != kPhaseRequest) return 0;
        sComMember<IBase> c;
        if (std::uint32_t rc = VeskGetCredentials(reinterpret_cast<ISecCredentials**>(c.put()))) return rc;
        return s->write_object(c.get(), kISecCredentialsIid);
    }

    // Credentials are taken only from the calling process itself (the
    // kernel's pid of the connection) or are one of our own objects that the
    // caller may call (read_object checks that); a reference it hands on to a
    // third process's object is refused.
    std::uint32_t unmarshal(ISComMarshalStream* stream, std::uint32_t) override {
        auto* s = dynamic_cast<sComStream*>(stream);
        std::uint32_t peer_pid = 0;
        if (!s || !s->peer() || s->peer()->query(1, &peer_pid, sizeof peer_pid) != 0)
            return VeskReportError(E_ACCESS_DENIED, "credentials outside a call from another process");
        std::uint32_t foreign_before = s->foreign_object;
        s->foreign_object = 0;
        sComMember<IBase> c;
        std::uint32_t rc = s->read_object(c.put_void(), kISecCredentialsIid);
        bool foreign = s->foreign_object != 0;
        s->foreign_object = foreign_before | s->foreign_object;
        if (rc) return rc;
        if (!c) return VeskImpersonate(nullptr);
        sComObjectRef ref{};
        bool proxy = c->query_interface(kISComProxyIid, reinterpret_cast<void**>(&ref)) == 0;
        if (foreign || (proxy && (ref.kind != kSComRefObject || ref.pid != peer_pid))) {
            VESK_TRACE(TRC_ERROR, "VESK: Credentials of another process refused (caller %u)\n", peer_pid);
            return VeskReportError(E_ACCESS_DENIED, "credentials not of the calling process %u", peer_pid);
        }
        if ((rc = VeskImpersonate(reinterpret_cast<ISecCredentials*>(c.get())))) return rc;
        if (!t_served_impersonating.empty()) t_served_impersonating.back() = true;
        return 0;
    }
};

ErrorContext g_error_context;
SecurityContext g_security_context;

} // namespace

ISComMarshal* error_context() noexcept { return &g_error_context; }
ISComMarshal* security_context() noexcept { return &g_security_context; }

} // namespace vesk
