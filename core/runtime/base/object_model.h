#pragma once
// The object model shared by every module and process: interfaces derive
// from IBase (query_interface, add_ref, release in slots 0-2) and append
// their operations in descriptor order; objects count references through
// sComBase; sComMember<T> (also spelt vesk::Ref<T>) owns one reference.
//
// Interfaces are pure-virtual classes without a virtual destructor (the
// generic proxy relies on the slot order). Each declares its identifier as
//   static constexpr IID iid = vesk::make_guid("63979238-74E8-4739-8F8F-F192B38926D2");
//
// Ownership: an object handed back through an out parameter carries one
// reference; in parameters are borrowed; an in/out object parameter is
// released by the callee when it replaces it.
//
// A typical class:
//   class CThing final : public IThing, public sComBase {
//   public:
//       SCOM_IMPLEMENT_REFCOUNT
//       std::uint32_t query_interface(const IID& id, void** out) override {
//           return vesk::query_interfaces<IThing>(this, id, out);
//       }
//       ...
//   };
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vesk {

// A 16-byte identifier in its usual memory layout (little-endian fields).
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

constexpr bool operator==(const Guid& a, const Guid& b) noexcept {
    if (std::is_constant_evaluated()) {
        if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.data4[i] != b.data4[i]) return false;
        return true;
    }
    // Two 64-bit halves.
    std::uint64_t x[2], y[2];
    std::memcpy(x, &a, 16);
    std::memcpy(y, &b, 16);
    return x[0] == y[0] && x[1] == y[1];
}

namespace detail {
consteval std::uint32_t guid_hex(const char* s, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[i];
        std::uint32_t d = (c >= '0' && c <= '9')   ? std::uint32_t(c - '0')
                          : (c >= 'a' && c <= 'f') ? std::uint32_t(c - 'a' + 10)
                          : (c >= 'A' && c <= 'F') ? std::uint32_t(c - 'A' + 10)
                                                   : throw "bad hex digit in identifier";
        v = (v << 4) | d;
    }
    return v;
}
} // namespace detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", with or without braces; checked at
// compile time.
template <std::size_t N>
consteval Guid make_guid(const char (&text)[N]) {
    static_assert(N == 37 || N == 39, "identifier text has 36 characters (38 with braces)");
    const char* s = text;
    if constexpr (N == 39) {
        if (text[0] != '{' || text[37] != '}') throw "identifier braces";
        s = text + 1;
    }
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "identifier dashes";
    Guid g{};
    g.data1 = detail::guid_hex(s, 8);
    g.data2 = static_cast<std::uint16_t>(detail::guid_hex(s + 9, 4));
    g.data3 = static_cast<std::uint16_t>(detail::guid_hex(s + 14, 4));
    g.data4[0] = static_cast<std::uint8_t>(detail::guid_hex(s + 19, 2));
    g.data4[1] = static_cast<std::uint8_t>(detail::guid_hex(s + 21, 2));
    for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(detail::guid_hex(s + 24 + 2 * i, 2));
    return g;
}

// The trace form {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx} (lower case) into
// out, which holds at least 39 bytes. Returns out.
inline char* guid_to_string(const Guid& id, char* out) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::uint8_t b[16];
    // Fields in their printed order: data1..data3 most significant first.
    for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(id.data1 >> (24 - 8 * i));
    b[4] = std::uint8_t(id.data2 >> 8);
    b[5] = std::uint8_t(id.data2);
    b[6] = std::uint8_t(id.data3 >> 8);
    b[7] = std::uint8_t(id.data3);
    for (int i = 0; i < 8; ++i) b[8 + i] = id.data4[i];
    char* p = out;
    *p++ = '{';
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = kDigits[b[i] >> 4];
        *p++ = kDigits[b[i] & 15];
    }
    *p++ = '}';
    *p = '\0';
    return out;
}

// The sCom result of a query for an interface the object does not have.
inline constexpr std::uint32_t kSComNoInterface = 100;

} // namespace vesk

using IID = vesk::Guid;

// The root interface.
class IBase {
public:
    static constexpr IID iid = vesk::make_guid("63979238-74E8-4739-8F8F-F192B38926D2");

    // 0 and one new reference in *out, or 100 (out untouched).
    virtual std::uint32_t query_interface(const IID& id, void** out) = 0;
    // The count after the increment.
    virtual std::uint32_t add_ref() = 0;
    // The count after the decrement; 0 when the object was destroyed.
    virtual std::uint32_t release() = 0;

protected:
    ~IBase() = default;
};

// The reference count of an object class: starts at 1, owned by the creator.
// The destructor is virtual so that the last release destroys the whole
// object; interfaces stay without one.
class sComBase {
public:
    sComBase() noexcept = default;
    sComBase(const sComBase&) = delete;
    sComBase& operator=(const sComBase&) = delete;

    std::uint32_t sCom_add_ref() noexcept {
        count_.fetch_add(1, std::memory_order_relaxed);
        // A separate load: the value only serves tracing.
        return count_.load(std::memory_order_relaxed);
    }
    std::uint32_t sCom_release() noexcept {
        std::uint32_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
        if (before == 1) {
            delete this;
            return 0;
        }
        return before - 1;
    }
    std::uint32_t sCom_count() const noexcept { return count_.load(std::memory_order_relaxed); }

protected:
    virtual ~sComBase() = default;

private:
    std::atomic<std::uint32_t> count_{1};
};

// Implements add_ref and release of every interface of a class that derives
// from sComBase.
#define SCOM_IMPLEMENT_REFCOUNT                                                       \
    std::uint32_t add_ref() override { return this->sComBase::sCom_add_ref(); }       \
    std::uint32_t release() override { return this->sComBase::sCom_release(); }

namespace vesk {

// query_interface for an object implementing the interfaces Is... (list
// every interface the object answers, bases in a chain included; IBase is
// always answered, through the first one).
template <class First, class... Rest, class Self>
std::uint32_t query_interfaces(Self* self, const IID& id, void** out) noexcept {
    if (!out) return kSComNoInterface;
    void* found = nullptr;
    if (id == IBase::iid) {
        found = static_cast<IBase*>(static_cast<First*>(self));
    } else if (id == First::iid) {
        found = static_cast<First*>(self);
    } else {
        ((id == Rest::iid ? (void)(found = static_cast<Rest*>(self)) : (void)0), ...);
    }
    if (!found) return kSComNoInterface;
    static_cast<First*>(self)->add_ref();
    *out = found;
    return 0;
}

} // namespace vesk

// An object of static storage duration that ignores the count: add_ref and
// release do nothing and return 1.
template <class T>
class sComGlobal : public T {
public:
    using T::T;
    std::uint32_t add_ref() override { return 1; }
    std::uint32_t release() override { return 1; }
};

// Owns one counted reference to an interface T (or null).
//
//   sComMember<IThing> a;              // null
//   a = p;                             // takes its own reference to p
//   a.attach(q);                       // adopts the reference q carries
//   obj->get_thing(a.put());           // out parameter: adopts what arrives
//   sComMember<IOther> o = a.query<IOther>();
template <class T>
class sComMember {
public:
    sComMember() noexcept = default;
    sComMember(std::nullptr_t) noexcept {}
    // Takes its own reference (the argument stays the caller's).
    explicit sComMember(T* p) noexcept : p_(p) {
        if (p_) p_->add_ref();
    }
    sComMember(const sComMember& o) noexcept : p_(o.p_) {
        if (p_) p_->add_ref();
    }
    sComMember(sComMember&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~sComMember() { reset(); }

    // The new reference is taken before the old one is dropped, so assigning
    // the held pointer is safe.
    T* operator=(T* p) noexcept {
        if (p) p->add_ref();
        T* old = std::exchange(p_, p);
        if (old) old->release();
        return p_;
    }
    sComMember& operator=(const sComMember& o) noexcept {
        *this = o.p_;
        return *this;
    }
    sComMember& operator=(sComMember&& o) noexcept {
        if (this != &o) {
            T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            if (old) old->release();
        }
        return *this;
    }
    sComMember& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    // Adopts p's reference (no add_ref).
    static sComMember adopt(T* p) noexcept {
        sComMember m;
        m.p_ = p;
        return m;
    }
    void attach(T* p) noexcept {
        T* old = std::exchange(p_, p);
        if (old) old->release();
    }
    // Gives the reference away.
    [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept {
        if (T* old = std::exchange(p_, nullptr)) old->release();
    }
    // For an out parameter of type T**: releases what is held and lets the
    // callee store a pointer that carries one reference.
    T** put() noexcept {
        reset();
        return &p_;
    }
    // For an out parameter of type void** (query_interface).
    void** put_void() noexcept {
        reset();
        return reinterpret_cast<void**>(&p_);
    }
    // A new reference for an out parameter: *out = get() with add_ref.
    void copy_to(T** out) const noexcept {
        if (p_) p_->add_ref();
        *out = p_;
    }

    // Another interface of the same object, or null.
    template <class U>
    sComMember<U> query() const noexcept {
        sComMember<U> r;
        if (p_) (void)p_->query_interface(U::iid, r.put_void());
        return r;
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    friend bool operator==(const sComMember& a, const sComMember& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(const sComMember& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

namespace vesk {

template <class T>
using Ref = sComMember<T>;

// The position of an enumeration (a list_* operation). Answers only IBase.
// The callee creates it at the first element when the caller passes null,
// advances it on later calls and, at the end, releases it, stores null and
// returns 2.
template <class T>
class IteratorWrap final : public IBase, public sComBase {
public:
    IteratorWrap() = default;
    explicit IteratorWrap(T start) : position(std::move(start)) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (!out || !(id == IBase::iid)) return kSComNoInterface;
        add_ref();
        *out = static_cast<IBase*>(this);
        return 0;
    }

    // The wrap behind an iterator parameter that the same kind of
    // enumeration made (null for null). The caller vouches for the kind: an
    // iterator only ever comes back to the object that made it.
    static IteratorWrap* from(IBase* it) noexcept { return static_cast<IteratorWrap*>(it); }

    T position{};

private:
    ~IteratorWrap() override = default;
};

// The end of a list_* enumeration.
inline constexpr std::uint32_t kIteratorEnd = 2;

} // namespace vesk
