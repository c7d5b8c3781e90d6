#pragma once
// The ASN.1 type model: the interface every value implements and the three
// ownership forms of a value.
//
//   Asn1Member      a component embedded in a larger value; lives and dies
//                   with its owner (add_ref/release do nothing).
//   Asn1Object<T>   a T that lives on its own in the ASN.1 heap, shared by an
//                   atomic reference count.
//   Asn1Ref<T>      a component slot holding one counted T (made on decode).
//
// Every template also offers, as plain members used by the generic codec:
//   static constexpr std::uint32_t asn1_tag;  its tag word (0: any tag)
//   static bool asn1_accepts(std::uint32_t);  may this tag start the value?
//   void set_absent();                        the value's absent state
//
// A class that counts its own references (an object of another subsystem
// whose ASN.1 part is a base) declares `static constexpr bool asn1_counted =
// true;` so that lists and Asn1Ref hold it as it is instead of wrapping it.
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/asn1/heap.h"
#include "core/asn1/oid.h"
#include "core/asn1/stream.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

inline constexpr std::uint32_t kAsn1Decode = 0;
inline constexpr std::uint32_t kAsn1Encode = 1;

class IAsn1Type : public IBase {
public:
    static constexpr IID iid = make_guid("D25318AD-B80C-4EDC-A7A4-7E2484FEB8E2");

    // On success the stream stands behind the value.
    [[nodiscard]] virtual std::uint32_t decode(Asn1Stream& stream) = 0;
    // Writes the value in front of the stream's cursor; *length receives the
    // bytes written (0: nothing). With omit set an absent value (or one equal
    // to its DEFAULT) writes nothing without error.
    [[nodiscard]] virtual std::uint32_t encode(Asn1Stream& stream, std::uint64_t* length, std::uint8_t omit) = 0;
    // For values whose type a sibling OBJECT IDENTIFIER chooses; others: 507.
    [[nodiscard]] virtual std::uint32_t decode_defined_by(Asn1Stream& stream, const ObjectIdentifierConst& selector) = 0;
    [[nodiscard]] virtual std::uint32_t encode_defined_by(Asn1Stream& stream, const ObjectIdentifierConst& selector,
                                                          std::uint64_t* length) = 0;

protected:
    ~IAsn1Type() = default;
};

namespace asn1_detail {
VESK_EXPORT std::uint32_t out_of_memory();
} // namespace asn1_detail

class Asn1Member : public IAsn1Type {
public:
    std::uint32_t query_interface(const IID& id, void** out) override { return query_interfaces<IAsn1Type>(this, id, out); }
    std::uint32_t add_ref() override { return 1; }
    std::uint32_t release() override { return 1; }
    std::uint32_t decode_defined_by(Asn1Stream&, const ObjectIdentifierConst&) override { return 507; }
    std::uint32_t encode_defined_by(Asn1Stream&, const ObjectIdentifierConst&, std::uint64_t* length) override {
        *length = 0;
        return 507;
    }

protected:
    Asn1Member() = default;
    Asn1Member(const Asn1Member&) = default;
    Asn1Member& operator=(const Asn1Member&) = default;
    ~Asn1Member() = default;
};

// A value that lives alone in the ASN.1 heap with an atomic count (1 when
// made). release() destroys it at 0 and gives the memory back to the heap.
template <class T>
class Asn1Object : public T {
public:
    static constexpr bool asn1_counted = true;
    static_assert(alignof(T) <= 8, "the ASN.1 heap gives 8-byte alignment");

    Asn1Object() = default;
    virtual ~Asn1Object() = default;
    Asn1Object(const Asn1Object&) = delete;
    Asn1Object& operator=(const Asn1Object&) = delete;

    std::uint32_t query_interface(const IID& id, void** out) override { return query_interfaces<IAsn1Type>(this, id, out); }
    std::uint32_t add_ref() override { return static_cast<std::uint32_t>(count_.fetch_add(1, std::memory_order_relaxed) + 1); }
    std::uint32_t release() override {
        const std::int32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return static_cast<std::uint32_t>(left);
    }

    static void* operator new(std::size_t n) {
        void* p = asn1_heap().alloc(n);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return asn1_heap().alloc(n); }
    static void operator delete(void* p) noexcept { asn1_heap().release(p); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { asn1_heap().release(p); }

private:
    std::atomic<std::int32_t> count_{1};
};

// The standalone, counted form of a type: itself when it counts, else Asn1Object<T>.
template <class T>
using asn1_standalone_t = std::conditional_t<requires { T::asn1_counted; }, T, Asn1Object<T>>;

// Makes a new counted value (count 1); null when memory runs out.
template <class T>
T* asn1_new() noexcept {
    try {
        return new T;
    } catch (...) {
        return nullptr;
    }
}

// A component slot holding one counted T.
template <class T>
class Asn1Ref : public Asn1Member {
public:
    static constexpr std::uint32_t asn1_tag = T::asn1_tag;

    Asn1Ref() = default;
    Asn1Ref(Asn1Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Asn1Ref& operator=(Asn1Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Asn1Ref(const Asn1Ref&) = delete;
    Asn1Ref& operator=(const Asn1Ref&) = delete;
    ~Asn1Ref() { reset(); }

    std::uint32_t query_interface(const IID& id, void** out) override {
        return p_ ? p_->query_interface(id, out) : 100;
    }
    std::uint32_t decode(Asn1Stream& s) override {
        if (!p_ && !(p_ = asn1_new<T>())) return no_memory();
        return p_->decode(s);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override {
        *length = 0;
        return p_ ? p_->encode(s, length, omit) : 0;
    }

    static bool asn1_accepts(std::uint32_t tag) { return T::asn1_accepts(tag); }
    void set_absent() { reset(); }
    bool present() const { return p_ != nullptr; }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // The held value, made first when empty; null when memory runs out.
    T* make() {
        if (!p_) p_ = asn1_new<T>();
        return p_;
    }
    // Takes over the caller's reference.
    void adopt(T* p) noexcept {
        reset();
        p_ = p;
    }
    // Holds p with a reference of its own.
    void set(T* p) noexcept {
        if (p) p->add_ref();
        reset();
        p_ = p;
    }
    void reset() noexcept {
        if (p_) std::exchange(p_, nullptr)->release();
    }

private:
    static std::uint32_t no_memory();
    T* p_ = nullptr;
};

template <class T>
std::uint32_t Asn1Ref<T>::no_memory() {
    return asn1_detail::out_of_memory();
}

} // namespace vesk
