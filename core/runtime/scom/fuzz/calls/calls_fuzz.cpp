// libFuzzer target for sCom above the marshal stream: messages of a peer fed
// through a real transport connection to the connection's reader (framing,
// segments, requests, replies, ACKs), requests dispatched to a registered
// object with a parameter of every kind and a call context, replies read by
// the generic proxy for every method, and object references from text and
// from the registry.
//
// Input: byte 0 picks the part (low 2 bits).
//  0 peer messages: records {flags, length (3 bytes, little-endian), bytes};
//    flags bit 0 puts the served object's stub id at bytes 8-15, bit 1 the
//    counter's, bit 2 keeps the message's id (else it is 1).
//  1 a proxy call: byte 1 picks the method; the rest are reply records as
//    above (bit 2 keeps the id, else it is the call's); each reply is given
//    when the caller waits.
//  2 a reference: the rest as the text after "IOR:", and as a registry value
//    (byte 1 its type) of a published name.
// Besides "no crash, no out-of-bounds access, no leak, no hang" it checks that
// a good request is served afterwards: on the same connection, or on a new
// one when the input cost the peer its connection.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/ipc/ipc.h"
#include "core/runtime/scom/connection.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/stub.h"
#include "core/runtime/scom/tests/scom_test_iface.h"
#include "testing/fuzz/fuzz_check.h"

extern const std::uint8_t* g_fuzz_value;
extern std::uint32_t g_fuzz_value_size, g_fuzz_value_type;

namespace {
using namespace vesk;
using namespace vesk::testing;
using vesk::fuzz::broken;

constexpr std::uint32_t kPeerPid = 0x7FFF0003;

// The served object: the test object's methods, but none waits long.
class Served final : public ITestAll, public sComBase {
public:
    Served() : all_(new TestAll()) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ITestAll>(this, id, out);
    }
    std::uint32_t null_call(std::uint32_t in, std::uint32_t* out) override { return all_->null_call(in, out); }
    std::uint32_t scalars(std::uint8_t a, std::int8_t b, std::uint16_t c, std::int16_t d, std::uint32_t e,
                          std::int32_t f, std::uint64_t g, std::int64_t h, float x, double y, std::int64_t* isum,
                          double* fsum) override {
        // The sum wraps: a peer's numbers may be anything.
        *isum = std::int64_t(std::uint64_t(a) + std::uint64_t(b) + c + std::uint64_t(d) + e + std::uint64_t(f) + g +
                             std::uint64_t(h));
        *fsum = double(x) + y;
        return 0;
    }
    std::uint32_t texts(const char* s, const char16_t* w, char** so, char16_t** wo, char** sio) override {
        return all_->texts(s, w, so, wo, sio);
    }
    std::uint32_t objects(ICounter* in, ICounter** out, ICounter** io, std::uint32_t* value) override {
        return all_->objects(in, out, io, value);
    }
    std::uint32_t anys(ISComAny** in, ISComAny** out, ISComAny** io) override { return all_->anys(in, out, io); }
    std::uint32_t structs(TTime* in, TTime* out, Buffer* bi, Buffer* bo) override {
        return all_->structs(in, out, bi, bo);
    }
    std::uint32_t blobs(const std::uint8_t* d, std::uint32_t n, std::uint64_t m, const std::uint8_t* e,
                        std::uint8_t** od, std::uint32_t* on, std::uint64_t* om, std::uint8_t** oe) override {
        return all_->blobs(d, n, m, e, od, on, om, oe);
    }
    std::uint32_t vectors(sComWordArray* in, sComStructArray* sin, sComWordArray* out,
                          sComStructArray* sout) override {
        return all_->vectors(in, sin, out, sout);
    }
    std::uint32_t fail(std::uint32_t code, std::uint32_t* out, char** io, TTime* tout) override {
        return all_->fail(code, out, io, tout);
    }
    std::uint32_t who(std::uint32_t* pid, std::uint32_t* uid) override { return all_->who(pid, uid); }
    std::uint32_t keep(ICounter* in) override { return all_->keep(in); }
    std::uint32_t give_kept(ICounter** out) override { return all_->give_kept(out); }
    std::uint32_t block(std::uint32_t ms, std::uint32_t* out) override {
        *out = ms;
        return 0;
    }
    std::uint32_t call_back(ICounter* cb, std::uint32_t times, std::uint32_t* sum) override {
        // A peer may send no object where one is wanted.
        if (!cb) return kSComNoObject;
        return all_->call_back(cb, times > 2 ? 2 : times, sum);
    }
    std::uint32_t echo(const std::uint8_t* d, std::uint32_t n, std::uint8_t** od, std::uint32_t* on) override {
        return all_->echo(d, n, od, on);
    }

private:
    ~Served() override { all_->release(); }
    TestAll* all_;
};

// A call context that travels with every request and reply.
constexpr IID kContextType = make_guid("3C1B7E90-5D24-4A6F-8E13-92A0C4D7B581");
class Context final : public ISComMarshal, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISComMarshal>(this, id, out);
    }
    std::uint32_t get_type(IID* type, std::uint32_t) override {
        *type = kContextType;
        return 0;
    }
    std::uint32_t marshal(ISComMarshalStream* s, std::uint32_t) override {
        if (std::uint32_t rc = s->write_u32(n_)) return rc;
        return s->write_string(text_.get());
    }
    std::uint32_t unmarshal(ISComMarshalStream* s, std::uint32_t) override {
        if (std::uint32_t rc = s->read_u32(&n_)) return rc;
        return s->read_string(text_.put());
    }

private:
    ~Context() override = default;
    std::uint32_t n_ = 0;
    LibString text_;
};

int g_ours = -1, g_theirs = -1;
sComIpcProto* g_conn = nullptr;
sComStubId g_served_id{}, g_counter_id{};
ITestAll* g_served = nullptr;
ICounter* g_counter = nullptr;

// The peer's side: whatever the connection sent is read and dropped, so that
// its writes never wait for room.
std::atomic<bool> g_stop{false};
std::thread g_drain;
void drain() {
    while (!g_stop.load()) {
        vyx::IpcMsg* m = nullptr;
        int n = vyx::IpcRecv(g_theirs, &m);
        if (m) vyx::IpcMsgFree(g_theirs, m);
        if (n < 0) ::usleep(100);
        if (n == 0 && !m) return;
    }
}

void open_connection() {
    static int made = 0;
    std::string name = "fuzz-calls-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    int listener = vyx::IpcCreate(name.c_str());
    if (listener < 0) broken("listener");
    std::thread peer([&] { g_theirs = vyx::IpcOpen(std::uint32_t(::getpid()), name.c_str()); });
    for (int i = 0; i < 100000 && g_ours < 0; ++i) {
        g_ours = vyx::IpcAccept(listener);
        if (g_ours < 0) ::usleep(100);
    }
    peer.join();
    (void)vyx::IpcClose(listener);
    if (g_ours < 0 || g_theirs < 0) broken("connection");
    if (sComIpcProto::create(g_ours, kPeerPid, &g_conn)) broken("connection object");
    scom_context()->set_peer(kPeerPid, g_conn);
    if (scom_context()->add_socket(g_conn)) broken("socket");
    g_stop = false;
    g_drain = std::thread(drain);
}

void stop_drain() {
    g_stop = true;
    if (g_drain.joinable()) g_drain.join();
}

sComStubId stub_of(IBase* object, const IID& iid);

// The connection the input ended is closed, as the worker loop closes it,
// and a new one serves the same objects.
void reconnect() {
    (void)g_conn->close();
    (void)scom_context()->remove_socket(g_conn);
    g_conn->release();
    g_conn = nullptr;
    stop_drain();
    (void)vyx::IpcClose(g_theirs);
    g_ours = g_theirs = -1;
    open_connection();
    g_served_id = stub_of(g_served, ITestAll::iid);
    g_counter_id = stub_of(g_counter, ICounter::iid);
}

sComStubId stub_of(IBase* object, const IID& iid) {
    sComObjectRef ref{};
    if (g_conn->export_stub(object, iid, &ref)) broken("export");
    return ref.stub_id;
}

struct Record {
    std::uint8_t flags;
    const std::uint8_t* data;
    std::size_t size;
};

std::vector<Record> records(const std::uint8_t* p, std::size_t n) {
    std::vector<Record> out;
    while (n >= 4) {
        std::size_t len = p[1] | (std::size_t(p[2]) << 8) | (std::size_t(p[3]) << 16);
        std::uint8_t flags = p[0];
        p += 4;
        n -= 4;
        if (len > n) len = n;
        out.push_back({flags, p, len});
        p += len;
        n -= len;
    }
    return out;
}

std::vector<std::uint8_t> framed(const Record& r, std::uint32_t id) {
    std::vector<std::uint8_t> m(r.data, r.data + r.size);
    if (!(r.flags & 4) && m.size() >= 8) {
        for (int i = 0; i < 4; ++i) m[4 + i] = std::uint8_t(id >> (24 - 8 * i));
    }
    if (m.size() >= 16 && (r.flags & 3)) std::memcpy(&m[8], ((r.flags & 1) ? g_served_id : g_counter_id).bytes, 8);
    if (m.size() > vyx::kIpcMaxMessage) m.resize(vyx::kIpcMaxMessage);
    return m;
}

bool send_from_peer(const std::vector<std::uint8_t>& m) {
    return vyx::IpcWrite(g_theirs, m.data(), std::uint32_t(m.size())) >= 0;
}

// Reads what the peer sent; false when the connection ended.
bool take_input() {
    std::uint32_t rc = g_conn->on_input(false);
    return rc == 0;
}

// The replies the waiting caller gets, one per pass of its wait.
std::vector<Record> g_replies;
std::size_t g_next = 0;
std::uint32_t g_call_id = 0;

// The peer's voice in the caller's wait: each pass of the worker loop looks at
// it before waiting; it sends the next reply then. With none left it names a
// handle that does not exist, so that the wait fails and the caller gives up
// after a few passes.
class Replier final : public ISComSocket, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISComSocket>(this, id, out);
    }
    std::uint32_t get_handle(int* handle) override {
        *handle = sent_ ? -1 : 4000;
        return 0;
    }
    std::uint32_t on_input(bool) override { return 0; }
    std::uint32_t close() override { return 0; }
    std::uint32_t idle_check() override {
        sent_ = g_next < g_replies.size() && send_from_peer(framed(g_replies[g_next++], g_call_id));
        return 0;
    }
    std::int64_t idle_deadline() override { return 0; }
    bool left_to_waiters(const sComThreadState*) override { return false; }

private:
    ~Replier() override = default;
    bool sent_ = false;
};

void calls(std::uint8_t which) {
    sComObjectRef ref{kSComRefObject, kPeerPid, {{9, 9, 9, 9, 9, 9, 9, 9}}, 1};
    ITestAll* p = nullptr;
    if (g_conn->import_reference(ref, ITestAll::iid, reinterpret_cast<void**>(&p), false)) broken("proxy");
    g_call_id = scom_context()->next_request_id;
    std::uint32_t u = 0, pid = 0, uid = 0;
    switch (which % 15) {
    case 0: (void)p->null_call(1, &u); break;
    case 1: {
        std::int64_t is = 0;
        double fs = 0;
        (void)p->scalars(1, -2, 3, -4, 5, -6, 7, -8, 1.5f, 2.5, &is, &fs);
        break;
    }
    case 2: {
        char* so = nullptr;
        char16_t* wo = nullptr;
        char* io = VeskStringDup("in");
        (void)p->texts("a", u"b", &so, &wo, &io);
        VeskStringFree(so);
        VeskBufferFree(wo);
        VeskStringFree(io);
        break;
    }
    case 3: {
        ICounter* out = nullptr;
        ICounter* io = new Counter(3);
        (void)p->objects(nullptr, &out, &io, &u);
        if (out) out->release();
        if (io) io->release();
        break;
    }
    case 4: {
        ISComAny* in = nullptr;
        ISComAny* out = nullptr;
        ISComAny* io = nullptr;
        (void)p->anys(&in, &out, &io);
        if (out) out->release();
        if (io) io->release();
        break;
    }
    case 5: {
        TTime in{}, out{};
        Buffer bi, bo;
        (void)p->structs(&in, &out, &bi, &bo);
        VeskBufferFree(bo.data);
        bo.data = nullptr;
        break;
    }
    case 6: {
        std::uint8_t d[2] = {1, 2};
        std::uint8_t* od = nullptr;
        std::uint8_t* oe = nullptr;
        std::uint64_t om = 0;
        (void)p->blobs(d, 2, 2, d, &od, &u, &om, &oe);
        VeskBufferFree(od);
        VeskBufferFree(oe);
        break;
    }
    case 7: {
        sComWordArray in, out;
        sComStructArray sin, sout;
        (void)p->vectors(&in, &sin, &out, &sout);
        break;
    }
    case 8: {
        char* io = nullptr;
        TTime t{};
        (void)p->fail(0, &u, &io, &t);
        VeskStringFree(io);
        break;
    }
    case 9: (void)p->who(&pid, &uid); break;
    case 10: (void)p->keep(nullptr); break;
    case 11: {
        ICounter* out = nullptr;
        (void)p->give_kept(&out);
        if (out) out->release();
        break;
    }
    case 12: (void)p->block(1, &u); break;
    case 13: (void)p->call_back(nullptr, 0, &u); break;
    case 14: {
        std::uint8_t* od = nullptr;
        (void)p->echo(reinterpret_cast<const std::uint8_t*>("x"), 1, &od, &u);
        VeskBufferFree(od);
        break;
    }
    }
    p->release();
}

// A good request still gets its answer: null_call(41) on the served object.
void check_serves() {
    std::uint8_t m[] = {0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 41};
    std::memcpy(m + 8, g_served_id.bytes, 8);
    if (!send_from_peer(std::vector<std::uint8_t>(m, m + sizeof m))) broken("good request not sent");
    if (!take_input()) broken("good request refused");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char root[] = "/tmp/vesk-fuzz-XXXXXX";
    if (!::mkdtemp(root)) broken("temporary folder");
    ::setenv("VESK_ROOT", root, 1);
    if (sComInitialize()) broken("initialize");
    register_test_interfaces();
    open_connection();
    std::atexit(stop_drain);
    g_served = new Served();
    g_served_id = stub_of(g_served, ITestAll::iid);
    g_counter = new Counter(5);
    g_counter_id = stub_of(g_counter, ICounter::iid);
    auto* ctx = new Context();
    if (sComRegisterContext(kContextType, static_cast<ISComMarshal*>(ctx))) broken("context");
    ctx->release();
    auto* replier = new Replier();
    if (scom_context()->add_socket(replier)) broken("replier");
    replier->release();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t part = data[0] & 3;
    bool ended = false;
    if (part == 0) {
        for (const Record& r : records(data + 1, size - 1)) {
            if (!send_from_peer(framed(r, 1))) broken("peer write");
            if (!take_input()) {
                ended = true;
                break;
            }
        }
    } else if (part == 1) {
        g_replies = records(data + 2, size - 2);
        g_next = 0;
        calls(data[1]);
        g_replies.clear();
    } else {
        std::string text = "IOR:" + std::string(reinterpret_cast<const char*>(data + 2), size - 2);
        IBase* o = nullptr;
        if (sComConnect(text.c_str(), &ITestAll::iid, reinterpret_cast<void**>(&o)) == 0 && o) o->release();
        g_fuzz_value = data + 2;
        g_fuzz_value_size = std::uint32_t(size - 2);
        g_fuzz_value_type = data[1] % 12;
        o = nullptr;
        if (sComConnect("fuzz-name", &ITestAll::iid, reinterpret_cast<void**>(&o)) == 0 && o) o->release();
        g_fuzz_value = nullptr;
    }
    // A peer that broke the rules loses its connection, and only that one.
    if (ended || g_conn->closed()) reconnect();
    check_serves();
    return 0;
}
