// Stubs: making and finding them, who they serve, and the dispatcher.
#include "core/runtime/scom/stub.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

#include "core/runtime/os/trace.h"
#include "core/runtime/scom/connection.h"
#include "core/runtime/scom/invoke.h"

namespace vesk {

namespace {

// The built-in method of slot 0: {a, b, c, d} in, the object out.
const sComParamDesc kQueryParams[2] = {
    {scom_param(kSComStruct, kSComIn), &scom_iid_struct_descriptor()},
    {scom_param(kSComInterface, kSComOut), nullptr},
};
const sComMethodDesc kQueryMethod = {"QI", 2, kQueryParams};

// A negative cookie means there is none to print. The level test comes first, so the id and guid
// texts are not built when verbose tracing is off.
void trace_new_stub(const char* what, const sComStubId& id, int cookie, const IID& iid) {
    if (!vyx::DbgEnabled(vyx::trace_levels::TRC_VERBOSE)) return;
    char idt[32], g[40];
    if (cookie < 0)
        VESK_TRACE(TRC_VERBOSE, "sCom: %s %s %s\n", what, scom_stub_id_text(id, idt), guid_to_string(iid, g));
    else
        VESK_TRACE(TRC_VERBOSE, "sCom: %s %s(%d) %s\n", what, scom_stub_id_text(id, idt), cookie,
                   guid_to_string(iid, g));
}

} // namespace

// A short read continues at the first unfilled byte, an interrupted call is repeated at once, and
// after other errors the thread yields before it tries again. No partly filled id is handed back,
// so the call does not return while getrandom keeps failing.
void scom_random_id(sComStubId* id) noexcept {
    std::size_t got = 0;
    while (got < sizeof id->bytes) {
        ssize_t n = ::getrandom(id->bytes + got, sizeof id->bytes - got, 0);
        if (n > 0) got += std::size_t(n);
        else if (errno != EINTR) std::this_thread::yield();
    }
}

// Takes one reference on the object, which the destructor gives back, and one on the context,
// which it does not: whoever deletes the stub must release the context afterwards, as release()
// and the failure path of obtain do.
sComStub::sComStub(const sComStubId& id, const sComInterfaceDesc* desc, IBase* object)
    : id_(id), desc_(desc), object_(object) {
    object_->add_ref();
    // From the start a stub serves uid 0 and the effective uid of this process; other users are
    // added through allow.
    allowed_.push_back(0);
    allowed_.push_back(std::uint32_t(::geteuid()));
    trace_new_stub("New stub", id_, -1, *desc->iid);
    sComGlobalContext* ctx = scom_context();
    if (ctx && (ctx->flags & sComGlobalContext::kFlagThreadBoundStubs)) thread_ = scom_thread_state();
    if (ctx) ctx->add_ref();
}

sComStub::~sComStub() {
    char idt[32];
    VESK_TRACE(TRC_VERBOSE, "sCom: Stub %s dtor\n", scom_stub_id_text(id_, idt));
    object_->release();
}

// IBase is the sole interface a stub answers for itself. A null out gives the same code as an
// unknown interface.
std::uint32_t sComStub::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

std::uint32_t sComStub::add_ref() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

// For lookups that hold no reference yet, where a plain add_ref could revive a stub already being
// destroyed. A failed exchange reloads c, so the loop tests the fresh count for 0 before it tries
// again.
bool sComStub::try_add_ref() noexcept {
    std::uint32_t c = count_.load(std::memory_order_relaxed);
    while (c != 0)
        if (count_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return true;
    return false;
}

std::uint32_t sComStub::release() {
    std::uint32_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
    if (before != 1) return before - 1;
    // At 0 no lookup hands the stub out any more; leave the tables, then go.
    sComGlobalContext* ctx = scom_context();
    // The order matters: the tables hold a plain pointer whose count lookups read, so the entry
    // goes before the memory does. The context is released last, because the stub's own reference
    // keeps it usable up to here.
    if (ctx) ctx->remove_stub(id_);
    delete this;
    if (ctx) ctx->release();
    return 0;
}

bool sComStub::serves(std::uint32_t uid) {
    SpinGuard g(lock_);
    for (std::uint32_t a : allowed_)
        if (a == uid || a == kSComAnyUser) return true;
    return false;
}

// A uid already listed is not added twice. If the list cannot grow it stays as it was, so that uid
// is still refused and the caller is not told.
void sComStub::allow(std::uint32_t uid) {
    SpinGuard g(lock_);
    if (std::find(allowed_.begin(), allowed_.end(), uid) != allowed_.end()) return;
    try {
        allowed_.push_back(uid);
    } catch (...) {
    }
}

// True just for the call that changes the flag, so of several racing callers one sees true.
// unmark_published mirrors this for the way back.
bool sComStub::mark_published() {
    SpinGuard g(lock_);
    return !std::exchange(published_, true);
}

bool sComStub::unmark_published() {
    SpinGuard g(lock_);
    return std::exchange(published_, false);
}

// The descriptor moves only towards a more derived interface. A stub made for a base and asked for
// a derived one takes the derived descriptor; asked for a base or an unrelated interface it keeps
// its own and still returns 0.
std::uint32_t sComStub::upgrade(const IID& iid) {
    const sComInterfaceDesc* mine = descriptor();
    if (*mine->iid == iid) return 0;
    const sComInterfaceDesc* wanted = nullptr;
    if (std::uint32_t rc = sComLookupType(&iid, &wanted)) return rc;
    if (scom_derives_from(wanted, mine)) desc_.store(wanted, std::memory_order_release);
    return 0;
}

std::uint32_t scom_find_stub(const sComStubId& id, sComStub** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    SpinGuard g(ctx->lock);
    auto it = ctx->stubs_by_id.find(id);
    if (it == ctx->stubs_by_id.end()) return kSComNoObject;
    auto* stub = static_cast<sComStub*>(it->second.stub);
    // Taken under the context lock. A stub whose count has reached 0 but whose entry is still
    // there counts as not found.
    if (!stub->try_add_ref()) return kSComNoObject;
    *out = stub;
    return 0;
}

std::uint32_t scom_find_stub_of(IBase* object, sComStub** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    SpinGuard g(ctx->lock);
    auto ob = ctx->stubs_by_object.find(object);
    if (ob == ctx->stubs_by_object.end()) return kSComNoObject;
    auto it = ctx->stubs_by_id.find(ob->second);
    if (it == ctx->stubs_by_id.end()) return kSComNoObject;
    auto* stub = static_cast<sComStub*>(it->second.stub);
    if (!stub->try_add_ref()) return kSComNoObject;
    *out = stub;
    return 0;
}

std::uint32_t sComStub::obtain(IBase* object, const IID& iid, sComStub** out, bool* made) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (!object) return kSComNoObject;
    *made = false;
    // Held over both lookup and creation, so two threads exporting the same object through here do
    // not each make a stub for it.
    std::lock_guard guard(ctx->global_mutex);
    for (int attempt = 0;; ++attempt) {
        if (scom_find_stub_of(object, out) == 0) {
            std::uint32_t rc = (*out)->upgrade(iid);
            if (rc) {
                (*out)->release();
                *out = nullptr;
            }
            return rc;
        }
        const sComInterfaceDesc* desc = nullptr;
        if (std::uint32_t rc = sComLookupType(&iid, &desc)) return rc;
        sComStubId id{};
        sComStubRecord existing;
        // Draws again while the id belongs to a stub already in the table.
        do scom_random_id(&id);
        while (ctx->find_stub(id, &existing) == 0);
        auto* stub = new (std::nothrow) sComStub(id, desc, object);
        if (!stub) return kSComNoMemory;
        std::uint32_t rc = ctx->add_stub(id, stub, object);
        if (rc == 0) {
            *out = stub;
            *made = true;
            return 0;
        }
        // A stub of this object that is going still sits in the table.
        {
            // Not in the table: destroy without leaving it.
            stub->count_.store(0);
            // The constructor took a context reference that the destructor leaves alone, so it is
            // given back here. release() would not do, since it also removes a table entry this
            // stub does not have.
            sComGlobalContext* c = scom_context();
            delete stub;
            if (c) c->release();
        }
        // A dying stub is refused by scom_find_stub_of yet still blocks add_stub; yielding lets
        // its thread finish leaving the tables. Other errors end the loop at once, as does running
        // out of attempts.
        if (rc != kSComAlreadyThere || attempt > 100000) return rc;
        std::this_thread::yield();
    }
}

// --- Dispatch

std::uint32_t sComStub::dispatch(sComIpcProto* conn, std::uint32_t slot, sComStream* s, std::uint32_t request_id) {
    char idt[32];
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;

    // Remote AddRef and Release work on the connection's export records, not on a method of the
    // object. Once the cookie is read the peer gets result 0, even when the request was ignored or
    // did not match.
    if (slot == 1 || slot == 2) {
        std::uint32_t cookie = 0;
        if (std::uint32_t rc = s->read_u32(&cookie)) return rc;
        if (slot == 1) {
            if (conn->add_export_from_peer(this, id_, cookie))
                VESK_TRACE(TRC_VERBOSE, "sCom: Got remote AddRef on %s (%d)\n", scom_stub_id_text(id_, idt),
                           int(cookie));
            else
                VESK_TRACE(TRC_ERROR, "sCom: Got remote AddRef from peer known to have reference, ignore\n");
        } else {
            sComMember<IBase> kept;
            std::uint32_t count = 0;
            int r = conn->remove_export(id_, cookie, &count, &kept);
            if (r == 1)
                VESK_TRACE(TRC_ERROR, "sCom: Release %s did not found stub\n", scom_stub_id_text(id_, idt));
            else if (r == 2)
                VESK_TRACE(TRC_VERBOSE, "sCom: Release %s mismatched cookie %d != %d\n", scom_stub_id_text(id_, idt),
                           int(cookie), int(count));
            else
                VESK_TRACE(TRC_VERBOSE, "sCom: Remote Release %s (%d)\n", scom_stub_id_text(id_, idt), int(cookie));
        }
        return conn->send_error_reply(s, request_id, 0);
    }

    // Read once, because upgrade may swap the descriptor meanwhile: the bound and the method table
    // must come from the same one.
    const sComInterfaceDesc* desc = descriptor();
    const sComMethodDesc* method = nullptr;
    // Slots 0 to 2 are built in, so interface methods start at 3. With 5 methods, slots 3 to 7 are
    // valid and slot 7 picks methods[4].
    if (slot == 0) method = &kQueryMethod;
    else if (slot >= 3 && slot < desc->method_count + 3) method = &desc->methods[slot - 3];
    if (!method) {
        VESK_TRACE(TRC_ERROR, "sCom: Bad method %d on %s\n", int(slot), scom_stub_id_text(id_, idt));
        return conn->send_error_reply(s, request_id, kSComBadMethod);
    }

    sComCallFrame frame(method);
    // Large in blobs are used where they are in the request, which lives
    // until the frame has released them.
    std::uint32_t result = 0;
    {
        sComStream::LendScope lending(s, true);
        result = frame.prepare(s);
    }
    // The out object of the query has no fixed interface in kQueryParams; its type is the id that
    // arrived as the first parameter.
    if (slot == 0) frame.set_extra(1, frame.read_iid());

    // The snapshot fixes the set of contexts for the whole call, so entry i of marshals and of
    // told means the same context at request and at reply.
    auto contexts = ctx->context_snapshot();
    std::vector<sComMember<ISComMarshal>> marshals(contexts.size());
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (contexts[i].second) (void)contexts[i].second->query_interface(ISComMarshal::iid, marshals[i].put_void());
        IID t{};
        if (marshals[i]) (void)marshals[i]->get_type(&t, 4);
    }
    // What follows the parameters is a run of tagged records: tag, type guid, byte count, payload.
    // Other tags are passed over four bytes at a time. One to three stray bytes at the end make
    // read_u32 fail, and the method is then not called.
    while (result == 0 && s->remaining() > 0) {
        std::uint32_t tag = 0;
        if ((result = s->read_u32(&tag))) break;
        if (tag != kSComMsgContext) continue;
        IID type{};
        std::uint32_t n = 0;
        if ((result = s->read_guid(&type)) || (result = s->read_u32(&n))) break;
        sComMember<ISComMarshal> m;
        if (sComFindContext(type, ISComMarshal::iid, m.put_void()) == 0 && m) {
            result = m->unmarshal(s, 1);
        } else {
            result = s->read_bytes(nullptr, n);
        }
    }

    if (result == 0) {
        scom_set_current_call(conn, method, slot);
        result = frame.call(object_, slot);
        scom_set_current_call(nullptr, nullptr, 0);
    }

    // From here the same stream carries the reply. Objects kept for the request are dropped first,
    // so that what kept holds later belongs to the reply alone.
    s->kept.clear();
    (void)s->reset(0);
    std::uint32_t rc = s->write_u32(kSComMsgReply);
    if (!rc) rc = s->write_u32(request_id);
    if (!rc) rc = s->write_u32(result);
    if (!rc && result == 0) {
        // Large out blobs go out from where they are: the frame keeps them
        // until the reply is written.
        std::uint32_t w = 0;
        {
            sComStream::LendScope lending(s, true);
            w = frame.write_out(s);
        }
        if (w) {
            // The out values could not be written: the caller gets the code.
            (void)s->reset(0);
            (void)s->write_u32(kSComMsgReply);
            (void)s->write_u32(request_id);
            (void)s->write_u32(w);
            // The replacement reply carries no objects, so none may be left waiting for an
            // acknowledgement. rc is still 0, and the error reply goes out normally.
            s->kept.clear();
        }
    }
    // Lent blobs still lie in the frame's memory, so its release then has to wait until the
    // message is written. After a failed write_out the reset has forgotten them, and the frame can
    // go now.
    bool lent = !s->lent().empty();
    if (!lent) frame.release_all(s, false);
    // Every context that saw the request hears of the reply, also when none
    // is written (queries, write failures), so that it can undo what the
    // request set up on this thread (an impersonation).
    std::vector<bool> told(marshals.size(), false);
    if (!rc && slot >= 3) {
        for (std::size_t i = 0; i < marshals.size() && !rc; ++i) {
            IID t{};
            // Set before get_type, since that call is itself the notice; the loop further down
            // then reaches just the contexts not yet told.
            told[i] = true;
            if (!marshals[i] || marshals[i]->get_type(&t, 2) != 0) continue;
            // The byte count precedes the payload on the wire, so the context is marshalled into a
            // side stream first to learn its length.
            sComMember<sComStream> sub;
            if ((rc = sComStream::create(conn, sub.put()))) break;
            if ((rc = marshals[i]->marshal(sub.get(), 2))) break;
            // The count travels as 32 bits; a longer payload would be announced with a truncated
            // length.
            if (sub->length() > 0xFFFFFFFFu) {
                rc = kSComNoMemory;
                break;
            }
            if (!(rc = s->write_u32(kSComMsgContext)) && !(rc = s->write_guid(t)) &&
                !(rc = s->write_u32(std::uint32_t(sub->length()))))
                rc = s->write_bytes(sub->data(), sub->length());
        }
    }
    for (std::size_t i = 0; i < marshals.size(); ++i) {
        IID t{};
        if (!told[i] && marshals[i]) (void)marshals[i]->get_type(&t, 2);
    }
    if (rc) {
        (void)s->reset(0);
        s->kept.clear();
        return rc;
    }
    rc = conn->write_message(s, kSComMsgReplyMore, kSComMsgReplyLast, request_id);
    if (rc) VESK_TRACE(TRC_ERROR, "sCom: IPC write error\n");
    (void)s->reset(0);
    // The reset above has already made the stream forget its pointers into these blobs, so they
    // can be freed now.
    if (lent) frame.release_all(s, false);
    // Objects referenced by the reply must outlive this call until the peer has taken them over,
    // so they are parked under the request id. If the write failed, they are let go at the end of
    // this block.
    if (!s->kept.empty()) {
        sComObjectList refs = std::move(s->kept);
        s->kept.clear();
        if (rc == 0) rc = conn->add_wait_ack(request_id, std::move(refs));
    }
    return rc;
}

} // namespace vesk
