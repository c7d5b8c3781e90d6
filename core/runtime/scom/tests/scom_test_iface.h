/*
 * Gives the tests two callable interfaces, the tables that describe their parameters to sCom, and
 * server objects whose answers a caller can compute in advance. register_test_interfaces() hands
 * the descriptors to the runtime, and the programs here run it after sComInitialize() and before
 * sComListen(). A remote call names a method by slot number, so the virtual methods, the method
 * tables and the counts in the descriptors have to stay in step. Results that are buffers, texts
 * or objects pass to the caller, who frees or releases them.
 */
#pragma once
// A test interface with a parameter of every type code, its descriptor and a
// server object; shared by the in-process tests, the cross-process tests and
// their helper programs.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/runtime/base/strings.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/scom.h"

namespace vesk::testing {

// Small enough to travel as an argument: ITestAll takes, returns and calls back objects of this
// type.
class ICounter : public IBase {
public:
    static constexpr IID iid = make_guid("6B0F2E11-3C4D-4A8E-9F21-0D7C5B3E8A64");
    // Returns the value as its result code (0 stays 0).
    virtual std::uint32_t value() = 0;
    virtual std::uint32_t add(std::uint32_t n, std::uint32_t* total) = 0;

protected:
    // Protected and not virtual, so deleting through an interface pointer does not compile;
    // holders must call release() instead.
    ~ICounter() = default;
};

class Counter final : public ICounter, public sComBase {
public:
    explicit Counter(std::uint32_t v = 7) : v_(v) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICounter>(this, id, out);
    }
    std::uint32_t value() override { return v_; }
    // The lock makes the addition and the reported total one step: two threads adding 1 to a
    // counter at 7 get 8 and 9, not the same total twice.
    std::uint32_t add(std::uint32_t n, std::uint32_t* total) override {
        std::lock_guard g(m_);
        v_ += n;
        *total = v_;
        return 0;
    }
    std::uint32_t count() const { return sCom_count(); }

private:
    // Private, so a Counter cannot live on the stack or be deleted by its users; its life ends
    // through the reference count.
    ~Counter() override = default;
    std::mutex m_;
    std::uint32_t v_;
};

// The order of declaration is part of the wire format. Slots of these methods start at 3, so
// null_call is slot 3 and keep, at index 10, is slot 13. The raw requests in the helper and the
// remote tests use these numbers directly, so a new method belongs at the end.
class ITestAll : public IBase {
public:
    static constexpr IID iid = make_guid("0E5A7C21-94B3-4F6D-8A12-C3D4E5F60718");
    virtual std::uint32_t null_call(std::uint32_t in, std::uint32_t* out) = 0;
    virtual std::uint32_t scalars(std::uint8_t a, std::int8_t b, std::uint16_t c, std::int16_t d, std::uint32_t e,
                                  std::int32_t f, std::uint64_t g, std::int64_t h, float x, double y,
                                  std::int64_t* isum, double* fsum) = 0;
    virtual std::uint32_t texts(const char* s, const char16_t* w, char** s_out, char16_t** w_out, char** s_io) = 0;
    virtual std::uint32_t objects(ICounter* in, ICounter** out, ICounter** io, std::uint32_t* value) = 0;
    virtual std::uint32_t anys(ISComAny** in, ISComAny** out, ISComAny** io) = 0;
    virtual std::uint32_t structs(TTime* in, TTime* out, Buffer* buf_in, Buffer* buf_out) = 0;
    virtual std::uint32_t blobs(const std::uint8_t* d, std::uint32_t n, std::uint64_t m, const std::uint8_t* e,
                                std::uint8_t** od, std::uint32_t* on, std::uint64_t* om, std::uint8_t** oe) = 0;
    virtual std::uint32_t vectors(sComWordArray* in, sComStructArray* sin, sComWordArray* out,
                                  sComStructArray* sout) = 0;
    virtual std::uint32_t fail(std::uint32_t code, std::uint32_t* out, char** io, TTime* tout) = 0;
    virtual std::uint32_t who(std::uint32_t* pid, std::uint32_t* uid) = 0;
    virtual std::uint32_t keep(ICounter* in) = 0;
    virtual std::uint32_t give_kept(ICounter** out) = 0;
    virtual std::uint32_t block(std::uint32_t ms, std::uint32_t* out) = 0;
    virtual std::uint32_t call_back(ICounter* cb, std::uint32_t times, std::uint32_t* sum) = 0;
    virtual std::uint32_t echo(const std::uint8_t* d, std::uint32_t n, std::uint8_t** od, std::uint32_t* on) = 0;

protected:
    ~ITestAll() = default;
};

inline const IID kTestAnyType = make_guid("1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9");

// Entries follow the order of the method's parameters. The second field is null for plain values,
// the interface identifier for objects and the struct descriptor for structs.
inline const sComParamDesc kCounterAdd[] = {{scom_param(kSComU32, kSComIn), nullptr},
                                            {scom_param(kSComU32, kSComOut), nullptr}};
// The number after the name must equal the length of the parameter table; value() takes nothing,
// hence 0 and null.
inline const sComMethodDesc kCounterMethods[] = {{"value", 0, nullptr}, {"add", 2, kCounterAdd}};
inline sComInterfaceDesc kCounterDesc{&ICounter::iid, 2, kCounterMethods, nullptr};

inline const sComParamDesc kNull[] = {{scom_param(kSComU32, kSComIn), nullptr},
                                      {scom_param(kSComU32, kSComOut), nullptr}};
// Ten inputs and two outputs, which is the 12 given in kTestMethods.
inline const sComParamDesc kScalars[] = {
    {scom_param(kSComU8, kSComIn), nullptr},  {scom_param(kSComI8, kSComIn), nullptr},
    {scom_param(kSComU16, kSComIn), nullptr}, {scom_param(kSComI16, kSComIn), nullptr},
    {scom_param(kSComU32, kSComIn), nullptr}, {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComU64, kSComIn), nullptr}, {scom_param(kSComI64, kSComIn), nullptr},
    {scom_param(kSComFloat, kSComIn), nullptr}, {scom_param(kSComDouble, kSComIn), nullptr},
    {scom_param(kSComI64, kSComOut), nullptr}, {scom_param(kSComDouble, kSComOut), nullptr}};
inline const sComParamDesc kTexts[] = {{scom_param(kSComString, kSComIn), nullptr},
                                       {scom_param(kSComWString, kSComIn), nullptr},
                                       {scom_param(kSComString, kSComOut), nullptr},
                                       {scom_param(kSComWString, kSComOut), nullptr},
                                       {scom_param(kSComString, kSComInOut), nullptr}};
inline const sComParamDesc kObjects[] = {{scom_param(kSComInterface, kSComIn), &ICounter::iid},
                                         {scom_param(kSComInterface, kSComOut), &ICounter::iid},
                                         {scom_param(kSComInterface, kSComInOut), &ICounter::iid},
                                         {scom_param(kSComU32, kSComOut), nullptr}};
inline const sComParamDesc kAnys[] = {{scom_param(kSComAnyValue, kSComIn), nullptr},
                                      {scom_param(kSComAnyValue, kSComOut), nullptr},
                                      {scom_param(kSComAnyValue, kSComInOut), nullptr}};
inline const sComParamDesc kStructs[] = {{scom_param(kSComStruct, kSComIn), &scom_desc::TTime},
                                         {scom_param(kSComStruct, kSComOut), &scom_desc::TTime},
                                         {scom_param(kSComStruct, kSComIn), &scom_desc::TBuffer},
                                         {scom_param(kSComStruct, kSComOut), &scom_desc::TBuffer}};
// A blob entry covers two C++ parameters, a pointer and its length, so four entries describe the
// eight parameters of blobs(). PtrLen stands for pointer first with a 32-bit length, LenPtr for a
// 64-bit length first.
inline const sComParamDesc kBlobs[] = {{scom_param(kSComBlobPtrLen, kSComIn), nullptr},
                                       {scom_param(kSComBlobLenPtr, kSComIn), nullptr},
                                       {scom_param(kSComBlobPtrLen, kSComOut), nullptr},
                                       {scom_param(kSComBlobLenPtr, kSComOut), nullptr}};
// A struct vector names the descriptor of its element type, here TTime; a word vector needs none.
inline const sComParamDesc kVectors[] = {{scom_param(kSComWordVector, kSComIn), nullptr},
                                         {scom_param(kSComStructVector, kSComIn), &scom_desc::TTime},
                                         {scom_param(kSComWordVector, kSComOut), nullptr},
                                         {scom_param(kSComStructVector, kSComOut), &scom_desc::TTime}};
inline const sComParamDesc kFail[] = {{scom_param(kSComU32, kSComIn), nullptr},
                                      {scom_param(kSComU32, kSComOut), nullptr},
                                      {scom_param(kSComString, kSComInOut), nullptr},
                                      {scom_param(kSComStruct, kSComOut), &scom_desc::TTime}};
inline const sComParamDesc kWho[] = {{scom_param(kSComU32, kSComOut), nullptr},
                                     {scom_param(kSComU32, kSComOut), nullptr}};
inline const sComParamDesc kKeep[] = {{scom_param(kSComInterface, kSComIn), &ICounter::iid}};
inline const sComParamDesc kGive[] = {{scom_param(kSComInterface, kSComOut), &ICounter::iid}};
inline const sComParamDesc kBlock[] = {{scom_param(kSComU32, kSComIn), nullptr},
                                       {scom_param(kSComU32, kSComOut), nullptr}};
inline const sComParamDesc kCallBack[] = {{scom_param(kSComInterface, kSComIn), &ICounter::iid},
                                          {scom_param(kSComU32, kSComIn), nullptr},
                                          {scom_param(kSComU32, kSComOut), nullptr}};
inline const sComParamDesc kEcho[] = {{scom_param(kSComBlobPtrLen, kSComIn), nullptr},
                                      {scom_param(kSComBlobPtrLen, kSComOut), nullptr}};
// Must list the methods in the order ITestAll declares them, since the position here selects the
// method. A swapped pair would have its arguments read with the wrong table.
inline const sComMethodDesc kTestMethods[] = {
    {"null_call", 2, kNull}, {"scalars", 12, kScalars}, {"texts", 5, kTexts},    {"objects", 4, kObjects},
    {"anys", 3, kAnys},      {"structs", 4, kStructs},  {"blobs", 4, kBlobs},    {"vectors", 4, kVectors},
    {"fail", 4, kFail},      {"who", 2, kWho},          {"keep", 1, kKeep},      {"give_kept", 1, kGive},
    {"block", 2, kBlock},    {"call_back", 3, kCallBack}, {"echo", 2, kEcho}};
// 15 is the number of rows in kTestMethods and has to grow with it.
inline sComInterfaceDesc kTestAllDesc{&ITestAll::iid, 15, kTestMethods, nullptr};

inline void register_test_interfaces() {
    sComAddInterface(&kCounterDesc);
    sComAddInterface(&kTestAllDesc);
    scom_bind_interface<ICounter>();
    scom_bind_interface<ITestAll>();
}

// Returns a copy the receiver frees with VeskBufferFree. For n of 0 it returns null without
// reading p, so an empty blob may come with a null pointer.
inline std::uint8_t* copy_bytes(const std::uint8_t* p, std::uint64_t n) {
    if (!n) return nullptr;
    std::uint8_t* c = VeskBufferAlloc(n);
    std::memcpy(c, p, n);
    return c;
}

// Answers are simple functions of the arguments, so a wrong result points at the transport. Only
// the kept counter and the delay outlive a call.
class TestAll final : public ITestAll, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ITestAll>(this, id, out);
    }
    std::uint32_t null_call(std::uint32_t in, std::uint32_t* out) override {
        *out = in + 1;
        return 0;
    }
    // The first operand is widened to 64 bits, so the additions after it are too: e = 4294967295
    // with f = -1 and the rest 0 gives 4294967294.
    std::uint32_t scalars(std::uint8_t a, std::int8_t b, std::uint16_t c, std::int16_t d, std::uint32_t e,
                          std::int32_t f, std::uint64_t g, std::int64_t h, float x, double y, std::int64_t* isum,
                          double* fsum) override {
        *isum = std::int64_t(a) + b + c + d + std::int64_t(e) + f + std::int64_t(g) + h;
        *fsum = double(x) + y;
        return 0;
    }
    // A null text counts as empty. For "x", u"w" and "y" the results are "x!", u"w!" and "io:y".
    std::uint32_t texts(const char* s, const char16_t* w, char** s_out, char16_t** w_out, char** s_io) override {
        std::string t = std::string(s ? s : "") + "!";
        *s_out = VeskStringDup(t.c_str());
        std::size_t n = 0;
        while (w && w[n]) ++n;
        // Sized in bytes: n characters, the added mark and the terminator, two bytes each, so u"w"
        // takes 6. This one comes from the buffer allocator, so the caller frees it with
        // VeskBufferFree, unlike the narrow texts.
        auto* wo = reinterpret_cast<char16_t*>(VeskBufferAlloc((n + 2) * 2));
        for (std::size_t i = 0; i < n; ++i) wo[i] = w[i];
        wo[n] = u'!';
        wo[n + 1] = 0;
        *w_out = wo;
        // The new text is built before the old one is freed, because it is made from it. The
        // in-out string belongs to this method until it is replaced.
        std::string io = std::string("io:") + (*s_io ? *s_io : "");
        VeskStringFree(*s_io);
        *s_io = VeskStringDup(io.c_str());
        return 0;
    }
    std::uint32_t objects(ICounter* in, ICounter** out, ICounter** io, std::uint32_t* value) override {
        if (std::uint32_t ms = objects_delay_ms.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        *value = in ? in->value() : 0;
        *out = new Counter(100);
        // The old value is read before the release, which may destroy the object. A counter at 5
        // comes back as a new one at 6, and null as one at 1.
        std::uint32_t old = *io ? (*io)->value() : 0;
        if (*io) (*io)->release();
        *io = new Counter(old + 1);
        return 0;
    }
    std::uint32_t anys(ISComAny** in, ISComAny** out, ISComAny** io) override {
        // in and out end up as the same object, so out needs a reference of its own.
        if (*in) (*in)->add_ref();
        *out = *in;
        std::uint32_t v = 0, is = 0;
        // A missing value or one of another type leaves v at 0, so the new value then holds 1.
        if (*io && (*io)->is_type(kTestAnyType, &is) == 0 && is) (void)(*io)->read_u32(&v);
        // The pointer is cleared after the release so that a failed creation does not hand the
        // released object back.
        if (*io) (*io)->release();
        *io = nullptr;
        if (sComCreateAny(io) == 0) {
            (void)(*io)->set_type(kTestAnyType);
            (void)(*io)->write_u32(v + 1);
        }
        return 0;
    }
    std::uint32_t structs(TTime* in, TTime* out, Buffer* buf_in, Buffer* buf_out) override {
        *out = *in;
        out->year += 1;
        // The old data is freed before being replaced, so buf_out must arrive initialised.
        VeskBufferFree(buf_out->data);
        buf_out->size = buf_in->size;
        buf_out->data = copy_bytes(buf_in->data, buf_in->size);
        return 0;
    }
    std::uint32_t blobs(const std::uint8_t* d, std::uint32_t n, std::uint64_t m, const std::uint8_t* e,
                        std::uint8_t** od, std::uint32_t* on, std::uint64_t* om, std::uint8_t** oe) override {
        *od = copy_bytes(d, n);
        *on = n;
        *om = m;
        *oe = copy_bytes(e, m);
        return 0;
    }
    std::uint32_t vectors(sComWordArray* in, sComStructArray* sin, sComWordArray* out,
                          sComStructArray* sout) override {
        // Words come back reversed, {1, 2, 3} as {3, 2, 1}, while the structs keep their order and
        // gain a year.
        out->assign(in->rbegin(), in->rend());
        if (sout->resize(sin->count(), sizeof(TTime))) return kSComNoMemory;
        for (std::uint64_t i = 0; i < sin->count(); ++i) {
            *static_cast<TTime*>(sout->at(i)) = *static_cast<const TTime*>(sin->at(i));
            static_cast<TTime*>(sout->at(i))->year += 1;
        }
        return 0;
    }
    // Fills outputs even when code reports a failure, which lets a test see what the caller
    // receives then. io stays as it came, and a code of 0 makes this an ordinary success.
    std::uint32_t fail(std::uint32_t code, std::uint32_t* out, char** io, TTime* tout) override {
        *out = 99;
        tout->year = 1;
        return code;
    }
    // Kind 1 asks for the peer's process and kind 2 for its user, four bytes each. If the first
    // query fails, uid is not written.
    std::uint32_t who(std::uint32_t* pid, std::uint32_t* uid) override {
        std::uint32_t rc = sComQuery(1, pid, 4);
        if (!rc) rc = sComQuery(2, uid, 4);
        return rc;
    }
    std::uint32_t keep(ICounter* in) override {
        std::lock_guard g(m_);
        // The new reference is taken before the old one is dropped, so keeping the same object
        // again cannot destroy it. Passing null just empties the slot.
        if (in) in->add_ref();
        if (kept_) kept_->release();
        kept_ = in;
        return 0;
    }
    std::uint32_t give_kept(ICounter** out) override {
        std::lock_guard g(m_);
        // Taken under the lock, so a keep() on another thread cannot release the object before the
        // caller's reference exists.
        if (kept_) kept_->add_ref();
        *out = kept_;
        return 0;
    }
    std::uint32_t block(std::uint32_t ms, std::uint32_t* out) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        *out = ms;
        return 0;
    }
    // Adds up the running totals, not the increments: a counter at 0 called twice reports 1 and 2,
    // so sum is 3. The first failing call ends the loop and its code is returned with sum
    // unwritten.
    std::uint32_t call_back(ICounter* cb, std::uint32_t times, std::uint32_t* sum) override {
        std::uint32_t s = 0;
        for (std::uint32_t i = 0; i < times; ++i) {
            std::uint32_t t = 0;
            if (std::uint32_t rc = cb->add(1, &t)) return rc;
            s += t;
        }
        *sum = s;
        return 0;
    }
    std::uint32_t echo(const std::uint8_t* d, std::uint32_t n, std::uint8_t** od, std::uint32_t* on) override {
        *od = copy_bytes(d, n);
        *on = n;
        return 0;
    }
    // How long objects() waits before it answers (its reply then exports a
    // new object, which takes the global mutex).
    std::atomic<std::uint32_t> objects_delay_ms{0};

private:
    ~TestAll() override;
    std::mutex m_;
    // Owns one reference while not null; m_ guards it between calls.
    ICounter* kept_ = nullptr;
};

// Drops the kept reference, which would otherwise outlive the server object. No lock is needed, as
// nobody else holds the object by now.
inline TestAll::~TestAll() {
    if (kept_) kept_->release();
}

} // namespace vesk::testing
