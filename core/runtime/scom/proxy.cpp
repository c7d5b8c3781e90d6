// The generic proxy: its slot table, the x86-64 entry points and the calls.
#include "core/runtime/scom/proxy.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "core/runtime/os/trace.h"
#include "core/runtime/scom/connection.h"
#include "core/runtime/scom/rpc.h"

// Entry points of slots 3 to 1023, 16 bytes apart: each loads its slot number
// and joins the common part, which stores the five integer argument
// registers after the object and the eight vector registers in its frame and
// calls scom_proxy_thunk_dispatch(object, slot, registers, stack arguments).
asm(R"(
    .text
    .p2align 4
    .globl scom_proxy_thunk_common
    .hidden scom_proxy_thunk_common
    .type scom_proxy_thunk_common, @function
scom_proxy_thunk_common:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $112, %rsp
    movq %rsi, 0(%rsp)
    movq %rdx, 8(%rsp)
    movq %rcx, 16(%rsp)
    movq %r8, 24(%rsp)
    movq %r9, 32(%rsp)
    movq %xmm0, 40(%rsp)
    movq %xmm1, 48(%rsp)
    movq %xmm2, 56(%rsp)
    movq %xmm3, 64(%rsp)
    movq %xmm4, 72(%rsp)
    movq %xmm5, 80(%rsp)
    movq %xmm6, 88(%rsp)
    movq %xmm7, 96(%rsp)
    movl %eax, %esi
    movq %rsp, %rdx
    leaq 16(%rbp), %rcx
    call scom_proxy_thunk_dispatch
    leave
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size scom_proxy_thunk_common, .-scom_proxy_thunk_common

    .p2align 4
    .globl scom_proxy_thunks
    .hidden scom_proxy_thunks
scom_proxy_thunks:
    .set scom_slot, 3
    .rept 1021
    .p2align 4
    movl $scom_slot, %eax
    jmp scom_proxy_thunk_common
    .set scom_slot, scom_slot + 1
    .endr
)");

// Declared as a char array so that adding a number moves by bytes, as the 16-byte spacing of the
// entries needs.
extern "C" char scom_proxy_thunks[];

namespace vesk {

// Stands in for a C++ object: callers use it as an IBase*, so vptr must remain the first member. A
// new proxy starts with one reference, which belongs to whoever created it.
struct sComProxy {
    const void* const* vptr;
    std::uint32_t count = 1;
    sComIpcProto* conn = nullptr; // counted
    sComObjectRef ref{};          // cookie under the connection's lock
    std::atomic<const sComInterfaceDesc*> desc{nullptr};
};

namespace {

// What the proxy's table looks like to the C++ runtime: offset to top, type
// information, the slots.
struct ProxyTable {
    std::intptr_t offset_to_top = 0;
    const std::type_info* type = nullptr;
    // vptr points here, so type and offset_to_top must lie directly before it, where typeid and
    // dynamic_cast look for them.
    const void* slots[kSComProxySlots];
};

// Guards g_types and g_tables. Both live as long as the process, never
// destroyed at exit: a proxy still held by another static (a cache a program
// did not shut down) is released after function-local statics are gone.
std::mutex g_table_mutex;
// Allocated once and deliberately not freed. The map holds bare pointers, which is fine because
// type_info objects last until the program ends. Callers hold g_table_mutex.
std::map<Guid, const std::type_info*, GuidLess>& types() {
    static auto* m = new std::map<Guid, const std::type_info*, GuidLess>;
    return *m;
}
std::map<Guid, std::unique_ptr<ProxyTable>, GuidLess>& tables() {
    static auto* m = new std::map<Guid, std::unique_ptr<ProxyTable>, GuidLess>;
    return *m;
}

std::uint32_t proxy_query(sComProxy* self, const IID& id, void** out);
std::uint32_t proxy_add_ref(sComProxy* self);
std::uint32_t proxy_release(sComProxy* self);

// Gives one shared table per interface identifier, built on first use and not removed later, so a
// proxy may keep the bare pointer. It may throw when memory runs out; the callers catch that.
const void* const* table_for(const sComInterfaceDesc* desc) {
    std::lock_guard g(g_table_mutex);
    auto& t = tables()[*desc->iid];
    // A null entry can also be left by an earlier attempt whose allocation failed; it is then
    // built now.
    if (!t) {
        t = std::make_unique<ProxyTable>();
        auto ty = types().find(*desc->iid);
        // Without a bound type the proxy shows up as a plain IBase; scom_bind_type_info can
        // replace that later.
        t->type = ty != types().end() ? ty->second : &typeid(IBase);
        t->slots[0] = reinterpret_cast<const void*>(&proxy_query);
        t->slots[1] = reinterpret_cast<const void*>(&proxy_add_ref);
        t->slots[2] = reinterpret_cast<const void*>(&proxy_release);
        // Fills the table to its end, beyond the methods the interface has; invoke turns down the
        // surplus. Slot 5, for example, gets the address 32 bytes into the entries.
        for (unsigned i = 3; i < kSComProxySlots; ++i) t->slots[i] = scom_proxy_thunks + (i - 3) * 16;
    }
    return t->slots;
}

// Opens a request with message kind, request id, eight bytes of stub identifier and slot number,
// in that order. The arguments follow from the caller, which also needs the id for send.
std::uint32_t begin_request(sComProxy* p, std::uint32_t slot, sComMember<sComStream>& s, std::uint32_t* id) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (std::uint32_t rc = sComStream::create(p->conn, s.put())) return rc;
    *id = ctx->take_request_id();
    std::uint32_t rc = s->write_u32(kSComMsgRequest);
    if (!rc) rc = s->write_u32(*id);
    if (!rc) rc = s->write_bytes(p->ref.stub_id.bytes, 8);
    if (!rc) rc = s->write_u32(slot);
    return rc;
}

// Remote add_ref (1) or release (2) with the cookie; the result word.
std::uint32_t counted_request(sComProxy* p, std::uint32_t slot, std::uint32_t* result) {
    sComMember<sComStream> s;
    std::uint32_t id = 0;
    std::uint32_t rc = begin_request(p, slot, s, &id);
    if (!rc) rc = s->write_u32(std::atomic_ref<std::uint32_t>(p->ref.cookie).load());
    if (!rc) rc = p->conn->send(s.get(), id, 3);
    // The same stream carries the answer after send, so the result word is read from s.
    if (!rc) rc = s->read_u32(result);
    return rc;
}

// Answers the proxy's own interface and IBase locally and asks the exporting side for others. A
// transport failure is reported, while a refusal by the remote object comes back as its plain
// result.
std::uint32_t proxy_query(sComProxy* self, const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    const sComInterfaceDesc* desc = self->desc.load(std::memory_order_acquire);
    // Handing out self for IBase means repeated queries for it give the same pointer, as COM
    // identity requires.
    if (id == IBase::iid || id == *desc->iid) {
        proxy_add_ref(self);
        *out = self;
        return 0;
    }
    if (id == kISComProxyIid) {
        // The cookie can be changed by scom_proxy_set_cookie at the same time, so it is loaded
        // again atomically over the copied one. out must have room for the whole reference, not
        // just a pointer.
        sComObjectRef r = self->ref;
        r.cookie = std::atomic_ref<std::uint32_t>(self->ref.cookie).load();
        std::memcpy(out, &r, sizeof r);
        return 0;
    }
    // Refused here without a request, so a proxy does not pass for an object that travels by
    // value.
    if (id == ISComMarshal::iid) return kSComNoInterface;
    sComMember<sComStream> s;
    std::uint32_t rid = 0;
    std::uint32_t rc = begin_request(self, 0, s, &rid);
    if (!rc) rc = s->write_struct(&id, &scom_iid_struct_descriptor());
    if (!rc) rc = self->conn->send(s.get(), rid, 3);
    std::uint32_t result = 0;
    if (!rc) rc = s->read_u32(&result);
    if (rc) return scom_report_failure(rc, "query_interface");
    if (result) return result;
    // The answer holds an interface reference after the result word; the requested identifier
    // tells read_value which interface to produce.
    return s->read_value(kSComInterface, &id, out, nullptr);
}

std::uint32_t proxy_add_ref(sComProxy* self) {
    return std::atomic_ref<std::uint32_t>(self->count).fetch_add(1) + 1;
}

// The count is lowered by the connection, not here, and the proxy lives on while it is not 0. At 0
// the remote release goes first because it needs both the reference and the connection.
std::uint32_t proxy_release(sComProxy* self) {
    std::uint32_t n = self->conn->release_proxy(&self->count, self->ref.stub_id);
    if (n) return n;
    if (vyx::DbgEnabled(vyx::trace_levels::TRC_VERBOSE)) {
        char idt[32];
        VESK_TRACE(TRC_VERBOSE, "sCom: Send Release %s (%d)\n", scom_stub_id_text(self->ref.stub_id, idt),
                   int(self->ref.cookie));
    }
    // The local proxy goes away whether or not the remote side could be told, so both the outcome
    // and the result word are dropped.
    std::uint32_t ignored = 0;
    (void)counted_request(self, 2, &ignored);
    // Saved because self is deleted before the proxy's counted reference to the connection is
    // given up.
    sComIpcProto* conn = self->conn;
    (void)conn->unhold_locked();
    delete self;
    static_cast<ISComProto*>(conn)->release();
    return 0;
}

// Where the argument words of a call are: the saved integer registers, the
// saved vector registers, then the caller's stack in order.
class ArgumentReader {
public:
    ArgumentReader(const std::uint64_t* regs, const std::uint64_t* stack) : regs_(regs), stack_(stack) {}
    std::uint64_t next(bool fp) {
        // The thunk stores the five integer registers at indexes 0 to 4 and the vector registers
        // at 5 to 12. A sixth integer word therefore comes from stack_[0], even when vector
        // registers are still free.
        if (fp && nx_ < 8) return regs_[5 + nx_++];
        if (!fp && ng_ < 5) return regs_[ng_++];
        return stack_[ns_++];
    }

private:
    const std::uint64_t* regs_;
    const std::uint64_t* stack_;
    unsigned ng_ = 0, nx_ = 0, ns_ = 0;
};

// Runs one proxied call: collects the argument words, writes the request with in values and
// contexts, sends it, then reads result, out values and returned contexts from the same stream.
// Out pointers come from the caller and are written through directly.
std::uint32_t invoke(sComProxy* p, std::uint32_t slot, const std::uint64_t* regs, const std::uint64_t* stack) {
    // Declared first and so destroyed last: what release_value hands over to it stays until the
    // stream and the context references below are gone.
    sComObjectList kept;
    const sComInterfaceDesc* desc = p->desc.load(std::memory_order_acquire);
    // The table has entries past the last method, so the range is checked here. With two methods,
    // slots 3 and 4 are served and slot 5 gets kSComBadMethod.
    if (slot < 3 || slot >= desc->method_count + 3) return kSComBadMethod;
    const sComMethodDesc& m = desc->methods[slot - 3];
    std::uint32_t np = std::uint32_t(m.param_count);

    // The words of every parameter in declaration order; those of a call
    // with few parameters stay on the stack.
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < np; ++i) total += scom_param_words(m.params[i].code);
    std::uint64_t local[16];
    std::vector<std::uint64_t> more;
    std::uint64_t* words = local;
    // Up to 16 words stay in the local array; 17 or more move to the vector. Both are walked
    // through words from here on.
    if (total > std::size(local)) {
        try {
            more.resize(total);
        } catch (...) {
            return scom_report_failure(kSComNoMemory, m.name);
        }
        words = more.data();
    }
    ArgumentReader args(regs, stack);
    for (std::uint32_t i = 0, at = 0; i < np; ++i) {
        std::uint32_t code = m.params[i].code, t = scom_param_type(code);
        // Just in floats travel in vector registers. For an in double followed by an out double,
        // the first comes from xmm0 and the second, a pointer, from the first integer register.
        bool fp = scom_param_dir(code) == kSComIn && (t == kSComFloat || t == kSComDouble);
        for (unsigned k = 0; k < scom_param_words(code); ++k) words[at++] = args.next(fp);
    }

    sComMember<sComStream> s;
    std::uint32_t id = 0;
    if (std::uint32_t rc = begin_request(p, slot, s, &id)) return scom_report_failure(rc, m.name);
    unsigned w = 0;
    for (std::uint32_t i = 0; i < np; ++i) {
        std::uint32_t code = m.params[i].code, t = scom_param_type(code), d = scom_param_dir(code);
        const void* extra = m.params[i].extra;
        unsigned nw = scom_param_words(code);
        if (!nw) continue;
        std::uint64_t* word = &words[w];
        w += nw;
        void* second = nw == 2 ? word + 1 : nullptr;
        // For these types the word is the address of the caller's value. For other in values the
        // word is the value, so the address of the word itself is passed on.
        bool by_pointer = t == kSComStruct || t == kSComWordVector || t == kSComStructVector;
        std::uint32_t rc = 0;
        if (d == kSComIn) {
            // The caller's in values stay as they are until the call returns,
            // so large blobs among them go out from where they are.
            sComStream::LendScope lending(s.get(), true);
            rc = s->write_value(t, extra, by_pointer ? reinterpret_cast<void*>(*word) : word, second);
        } else if (d == kSComOut) {
            // The caller's old structure or vector is released before the reply fills it. A plain
            // out cell may be uninitialised, so it is left untouched.
            if (by_pointer) rc = s->release_value(t, extra, reinterpret_cast<void*>(*word), nullptr, &kept);
        } else {
            void* at = reinterpret_cast<void*>(*word);
            void* at2 = nw == 2 ? reinterpret_cast<void*>(word[1]) : nullptr;
            rc = s->write_value(t, extra, t == kSComAnyValue ? static_cast<void*>(word) : at, at2);
            // The old value must be written before it is released. Afterwards its place is free
            // for the value that comes back.
            if (!rc) rc = s->release_value(t, extra, at, at2, &kept);
        }
        if (rc) return rc;
    }

    sComGlobalContext* ctx = scom_context();
    auto contexts = ctx ? ctx->context_snapshot() : decltype(ctx->context_snapshot()){};
    // Keeps one entry per context in snapshot order, null where the context does not offer
    // ISComMarshal, so the same objects can be called again after the reply.
    std::vector<sComMember<ISComMarshal>> marshals(contexts.size());
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (contexts[i].second) (void)contexts[i].second->query_interface(ISComMarshal::iid, marshals[i].put_void());
        IID t{};
        // A context whose get_type returns non-zero adds nothing to this call; the other contexts
        // still do.
        if (!marshals[i] || marshals[i]->get_type(&t, 1) != 0) continue;
        // The body goes to a stream of its own first, because its length has to stand before it.
        // With that length a receiver can skip a type it does not know.
        sComMember<sComStream> sub;
        std::uint32_t rc = sComStream::create(p->conn, sub.put());
        if (!rc) rc = marshals[i]->marshal(sub.get(), 1);
        // The length field has 32 bits, so a longer body fails the call instead of being cut.
        if (!rc && sub->length() > 0xFFFFFFFFu) rc = kSComNoMemory;
        if (!rc) rc = s->write_u32(kSComMsgContext);
        if (!rc) rc = s->write_guid(t);
        if (!rc) rc = s->write_u32(std::uint32_t(sub->length()));
        if (!rc) rc = s->write_bytes(sub->data(), sub->length());
        if (rc) return rc;
    }

    // From here on s is read for the answer: result word, out values when the result is 0, then
    // tagged context blocks.
    if (std::uint32_t rc = p->conn->send(s.get(), id, 1)) return scom_report_failure(rc, m.name);
    std::uint32_t result = 0;
    if (std::uint32_t rc = s->read_u32(&result)) return rc;
    // Cleared before the out values are read, so the test at the end reflects what this answer
    // brought.
    s->foreign_object = 0;
    // A method that failed has no out values in the answer, but context blocks may still follow,
    // so the loop further down runs in both cases.
    if (result == 0) {
        // The word index starts over and must advance past in parameters too, or the out pointers
        // would be taken from the wrong words.
        w = 0;
        for (std::uint32_t i = 0; i < np; ++i) {
            std::uint32_t code = m.params[i].code, t = scom_param_type(code), d = scom_param_dir(code);
            unsigned nw = scom_param_words(code);
            if (!nw) continue;
            std::uint64_t* word = &words[w];
            w += nw;
            if (d != kSComOut && d != kSComInOut) continue;
            void* at2 = nw == 2 ? reinterpret_cast<void*>(word[1]) : nullptr;
            if (std::uint32_t rc = s->read_value(t, m.params[i].extra, reinterpret_cast<void*>(*word), at2))
                return rc;
        }
    }
    // Second call to the contexts, reached once the answer has been read without error; the
    // earlier returns skip it.
    for (auto& mm : marshals) {
        IID t{};
        if (mm) (void)mm->get_type(&t, 8);
    }
    while (s->remaining() > 0) {
        std::uint32_t tag = 0;
        if (std::uint32_t rc = s->read_u32(&tag)) return rc;
        // An unknown tag is passed over one 32-bit word at a time until a context tag or the end
        // turns up.
        if (tag != kSComMsgContext) continue;
        IID type{};
        std::uint32_t n = 0;
        if (std::uint32_t rc = s->read_guid(&type)) return rc;
        if (std::uint32_t rc = s->read_u32(&n)) return rc;
        sComMember<ISComMarshal> mm;
        // A type with no context here has its n bytes skipped by reading them to nowhere, so the
        // next tag is found in the right place.
        std::uint32_t rc = sComFindContext(type, ISComMarshal::iid, mm.put_void()) == 0 && mm
                               ? mm->unmarshal(s.get(), 2)
                               : s->read_bytes(nullptr, n);
        if (rc) return rc;
    }
    // The acknowledgement comes last, after the values it concerns have been read. Its failure
    // does not change the result of a call that has already taken place.
    if (s->foreign_object) (void)scom_proxy_send_ack(p->conn, id);
    return result;
}

} // namespace

// Can be called before or after proxies of the interface exist: the map serves tables made later,
// and a table already made is corrected in place for the proxies sharing it. If memory runs out
// the binding is dropped quietly.
void scom_bind_type_info(const IID& iid, const std::type_info& type) {
    std::lock_guard g(g_table_mutex);
    try {
        types()[iid] = &type;
        auto t = tables().find(iid);
        if (t != tables().end()) t->second->type = &type;
    } catch (...) {
    }
}

// The proxy takes its own reference to conn but no hold, while proxy_release ends with
// unhold_locked, so the hold has to be taken elsewhere. out is set on success alone.
std::uint32_t scom_proxy_create(sComIpcProto* conn, const sComObjectRef& ref, const sComInterfaceDesc* desc,
                                sComProxy** out) {
    // With this limit each method of an accepted interface has an entry point in the table.
    if (desc->method_count > kSComProxySlots - 3) return kSComBadMethod;
    auto* p = new (std::nothrow) sComProxy();
    if (!p) return kSComNoMemory;
    try {
        p->vptr = table_for(desc);
    } catch (...) {
        // The connection has not been referenced yet, so deleting the proxy undoes everything.
        delete p;
        return kSComNoMemory;
    }
    p->conn = conn;
    static_cast<ISComProto*>(conn)->add_ref();
    p->ref = ref;
    p->desc.store(desc);
    *out = p;
    return 0;
}

// For a proxy that was made but not handed out. Unlike proxy_release it sends no remote release
// and calls no unhold_locked, so it must not be used once the proxy stands for a reference held at
// the exporter.
void scom_proxy_destroy_unused(sComProxy* p) {
    static_cast<ISComProto*>(p->conn)->release();
    delete p;
}

// Valid because vptr is the first member, which makes the proxy's address look like that of a C++
// object. No reference is added.
IBase* scom_proxy_interface(sComProxy* p) { return reinterpret_cast<IBase*>(p); }
std::uint32_t* scom_proxy_counter(sComProxy* p) { return &p->count; }
void scom_proxy_add_ref(sComProxy* p) { (void)proxy_add_ref(p); }
void scom_proxy_set_cookie(sComProxy* p, std::uint32_t cookie) {
    std::atomic_ref<std::uint32_t>(p->ref.cookie).store(cookie);
}
const sComInterfaceDesc* scom_proxy_descriptor(sComProxy* p) { return p->desc.load(std::memory_order_acquire); }

// Lets an existing proxy serve a derived interface, keeping its address for those who hold it. Too
// many methods, an unrelated interface or lack of memory leave it as it was, with no error given.
void scom_proxy_upgrade(sComProxy* p, const sComInterfaceDesc* desc) {
    if (desc->method_count > kSComProxySlots - 3) return;
    const sComInterfaceDesc* mine = p->desc.load(std::memory_order_acquire);
    if (!scom_derives_from(desc, mine)) return;
    const void* const* table = nullptr;
    try {
        table = table_for(desc);
    } catch (...) {
        return;
    }
    // The descriptor goes first, so a thread that sees the new table also finds the larger method
    // count in invoke. The old table with the new descriptor does no harm, as the entry points are
    // the same in both and just the type information differs.
    p->desc.store(desc, std::memory_order_release);
    std::atomic_ref<const void* const*>(p->vptr).store(table, std::memory_order_release);
}

std::uint32_t scom_proxy_remote_add_ref(sComProxy* p) {
    std::uint32_t result = 0;
    if (std::uint32_t rc = counted_request(p, 1, &result)) return rc;
    // The exporter refuses (113) a user it does not serve.
    return result == kSComNoObject ? result : 0;
}

// Sends the message kind and the id of the request being acknowledged, and reads no answer.
std::uint32_t scom_proxy_send_ack(sComIpcProto* conn, std::uint32_t request_id) {
    VESK_TRACE(TRC_VERBOSE, "sCom: Send ACK %d\n", int(request_id));
    sComMember<sComStream> s;
    std::uint32_t rc = sComStream::create(conn, s.put());
    if (!rc) rc = s->write_u32(kSComMsgAck);
    if (!rc) rc = s->write_u32(request_id);
    if (!rc) rc = conn->send(s.get(), request_id, 2);
    return rc;
}

} // namespace vesk

// Called by scom_proxy_thunk_common. regs points into that thunk's frame and stack at the caller's
// arguments, so both are valid only until this returns. The result goes back to the caller as the
// method's own.
extern "C" std::uint32_t scom_proxy_thunk_dispatch(void* self, std::uint32_t slot, const std::uint64_t* regs,
                                                   const std::uint64_t* stack) {
    return vesk::invoke(static_cast<vesk::sComProxy*>(self), slot, regs, stack);
}
