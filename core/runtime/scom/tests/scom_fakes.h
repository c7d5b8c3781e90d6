#pragma once
// Small stand-ins for what the connection layer provides: a connection to a
// peer process, an object that answers like a proxy, and an endpoint with a
// real readiness handle for the worker loop.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/scom/context.h"
#include "core/runtime/scom/scom.h"

namespace vesk::testing {

// A plain object with one interface.
class IThing : public IBase {
public:
    static constexpr IID iid = make_guid("2D3C5A61-8F0B-4E7A-9C11-53B0E7A4D902");
    virtual std::uint32_t value() = 0;

protected:
    ~IThing() = default;
};

class Thing final : public IThing, public sComBase {
public:
    explicit Thing(std::uint32_t v = 7) : v_(v) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IThing>(this, id, out);
    }
    std::uint32_t value() override { return v_; }
    std::uint32_t count() const { return sCom_count(); }

private:
    ~Thing() override = default;
    std::uint32_t v_;
};

// Answers the proxy identifier with its reference, like a proxy does.
class FakeProxy final : public IThing, public sComBase {
public:
    explicit FakeProxy(const sComObjectRef& ref) : ref_(ref) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (id == kISComProxyIid) {
            std::memcpy(out, &ref_, sizeof ref_);
            return 0;
        }
        return query_interfaces<IThing>(this, id, out);
    }
    std::uint32_t value() override { return 0; }
    sComObjectRef ref_;

private:
    ~FakeProxy() override = default;
};

// A connection to `pid`: exports objects as stub ids 1, 2, ... and imports
// references as FakeProxy objects, recording what it was asked.
class FakeProto final : public ISComProto, public sComBase {
public:
    explicit FakeProto(std::uint32_t pid) : pid_(pid) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISComProto>(this, id, out);
    }
    std::uint32_t send(sComStream*, std::uint32_t, std::uint32_t) override { return kSComWriteFailed; }
    std::uint32_t export_stub(IBase* object, const IID&, sComObjectRef* ref) override {
        exported.emplace_back(object);
        ref->kind = kSComRefObject;
        ref->pid = std::uint32_t(::getpid());
        std::memset(ref->stub_id.bytes, 0, 8);
        ref->stub_id.bytes[7] = std::uint8_t(exported.size());
        ref->cookie = 1;
        return 0;
    }
    std::uint32_t import_reference(const sComObjectRef& ref, const IID& iid, void** out,
                                   bool send_add_ref) override {
        imported.push_back(ref);
        add_refs_sent += send_add_ref ? 1 : 0;
        auto* p = new FakeProxy(ref);
        std::uint32_t rc = p->query_interface(iid, out);
        p->release();
        return rc;
    }
    std::uint32_t forget_proxy(const sComStubId&) override { return 0; }
    std::uint32_t query(std::uint32_t kind, void* out, std::uint32_t size) override {
        if (kind != 1 && kind != 2) return kSComBadQueryKind;
        if (size != 4) return kSComBadQuerySize;
        // Kind 2: the peer runs as root.
        std::uint32_t v = kind == 1 ? pid_ : 0;
        std::memcpy(out, &v, 4);
        return 0;
    }
    std::uint32_t hold() override { return 0; }
    std::uint32_t unhold() override { return 0; }
    std::uint32_t hold_again() override { return 0; }
    std::uint32_t unhold_locked() override { return 0; }
    std::uint32_t release_proxy(std::uint32_t* counter, const sComStubId&) override { return --*counter; }

    std::uint32_t pid_;
    std::vector<sComMember<IBase>> exported;
    std::vector<sComObjectRef> imported;
    int add_refs_sent = 0;

private:
    ~FakeProto() override = default;
};

// An endpoint over an eventfd entered in the handle table: readable while
// the eventfd is signalled; on_input runs a test's action and clears it.
class FakeSocket final : public ISComSocket, public sComBase {
public:
    FakeSocket() {
        efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        void* st = vyx::_HandleAllocState(sizeof(int));
        *static_cast<int*>(st) = efd_;
        handle_ = vyx::_HandleSave(-1, st, &FakeSocket::poll_state);
        if (handle_ < 0) vyx::_HandleFreeState(st);
    }
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISComSocket>(this, id, out);
    }
    std::uint32_t get_handle(int* h) override {
        if (closed) return kSComEndpointClosed;
        *h = handle_;
        return 0;
    }
    std::uint32_t on_input(bool queue_only) override {
        ++inputs;
        std::uint64_t v;
        (void)::read(efd_, &v, sizeof v);
        return on_input_action ? on_input_action(queue_only) : 0;
    }
    std::uint32_t close() override {
        ++closes;
        closed = true;
        return close_result;
    }
    std::uint32_t idle_check() override {
        ++idle_checks;
        return 0;
    }
    bool left_to_waiters(const sComThreadState*) override { return leave_to_waiters.load(); }
    std::int64_t idle_deadline() override { return deadline; }
    std::int64_t deadline = 0;
    std::atomic<bool> leave_to_waiters{false};
    void signal() {
        std::uint64_t one = 1;
        (void)::write(efd_, &one, sizeof one);
    }

    std::function<std::uint32_t(bool)> on_input_action;
    std::atomic<int> inputs{0}, closes{0}, idle_checks{0};
    std::atomic<bool> closed{false};
    std::uint32_t close_result = 0;

private:
    ~FakeSocket() override {
        if (handle_ >= 0) (void)vyx::_HandleClose(handle_);
        ::close(efd_);
    }
    static int poll_state(void* state, int* flags, vyx::HandleRegisterFn reg, void* waiter) {
        int fd = *static_cast<int*>(state);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            *flags &= vyx::kIoRead;
            return 1;
        }
        if (reg) reg(waiter, fd, POLLIN);
        return 0;
    }
    int efd_ = -1;
    int handle_ = -1;
};

// A queued request that counts how often it ran.
class FakeRequest final : public ISComRequest, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISComRequest>(this, id, out);
    }
    std::uint32_t process() override {
        ++runs;
        if (on_process) on_process();
        return 0;
    }
    std::atomic<int> runs{0};
    // What else serving the request does (set before it is queued).
    std::function<void()> on_process;

private:
    ~FakeRequest() override = default;
};

} // namespace vesk::testing
