#pragma once
// Constructed ASN.1 types: SEQUENCE, SEQUENCE OF, SET OF, CHOICE, explicit
// tags and ANY DEFINED BY. A type is declared like its ASN.1 definition:
//
//   -- Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER,
//   --     critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
//   struct Extension : Asn1Sequence<Extension> {
//       Asn1ObjectIdentifier<> m_extnid;
//       Asn1Boolean<0> m_critical;
//       Asn1ExplicitTag<4, Asn1AnyDefinedByOid<ExtensionValues>, 0> m_extnValue;
//       ASN1_SEQUENCE("Extension",
//                     ASN1_COMPONENT(m_extnid),
//                     ASN1_DEFAULT(m_critical),
//                     ASN1_DEFINED_BY(m_extnValue, m_extnid))
//   };
//
//   struct Time : Asn1Choice<Time> {
//       Asn1UTCTime<> m_utcTime;
//       Asn1GeneralizedTime<> m_generalTime;
//       ASN1_CHOICE("Time", ASN1_ALTERNATIVE(m_utcTime), ASN1_ALTERNATIVE(m_generalTime))
//   };
//
// A standalone (counted) type derives from Asn1Object<Asn1Sequence<T>> or
// Asn1Object<Asn1Choice<T>> instead. A type may also write visit_member or
// alternative by hand.
//
// Decoding checks every definite length against the bytes left, requires
// each SEQUENCE and explicit tag to consume its contents exactly, and
// bounds the nesting depth (kAsn1MaxDepth). A component that is neither
// OPTIONAL nor DEFAULT and finds no data fails with 1055.
#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "core/asn1/primitive.h"

namespace vesk {

namespace asn1_detail {

[[nodiscard]] VESK_EXPORT std::uint32_t missing_component(const char* name);
[[nodiscard]] VESK_EXPORT std::uint32_t sequence_read_header(Asn1Stream& s, std::uint32_t tag, const char* type_name,
                                                 std::uint64_t* length);
[[nodiscard]] VESK_EXPORT std::uint32_t sequence_finish(Asn1Stream& s, Asn1Stream& sub, std::uint64_t length, const char* type_name);
[[nodiscard]] VESK_EXPORT std::uint32_t list_read_header(Asn1Stream& s, std::uint32_t tag, bool set, std::uint64_t* length);
[[nodiscard]] VESK_EXPORT std::uint32_t list_no_progress(bool set);
[[nodiscard]] VESK_EXPORT std::uint32_t write_header(Asn1Stream& s, std::uint32_t tag, bool constructed, std::uint64_t contents,
                                         std::uint64_t* length);
[[nodiscard]] VESK_EXPORT std::uint32_t explicit_read_header(Asn1Stream& s, std::uint32_t tag, int constructed, bool test_form,
                                                 std::uint64_t* length);
[[nodiscard]] VESK_EXPORT std::uint32_t explicit_finish(Asn1Stream& s, Asn1Stream& sub, std::uint64_t length, std::uint32_t tag);
[[nodiscard]] VESK_EXPORT std::uint32_t choice_bad_tag(std::uint32_t tag, const char* type_name);
[[nodiscard]] VESK_EXPORT std::uint32_t choice_none(const char* type_name);
VESK_EXPORT void trace_choice(const char* member, std::uint32_t tag, const char* type_name);
[[nodiscard]] VESK_EXPORT std::uint32_t any_wrong_use(bool encode);
[[nodiscard]] VESK_EXPORT std::uint32_t any_unknown(const ObjectIdentifierConst& oid);
[[nodiscard]] VESK_EXPORT std::uint32_t set_of_missing();
[[nodiscard]] VESK_EXPORT std::uint32_t any_int_wrong_use();
[[nodiscard]] VESK_EXPORT std::uint32_t any_unknown_int(std::uint32_t selector);

// True when an OPTIONAL component has nothing to read here.
inline bool nothing_left(const Asn1Stream& s) noexcept { return s.remaining() == 0 || s.at_eoc(); }

// --- component descriptors of a SEQUENCE --------------------------------

template <class Owner, class M>
struct Required {
    M Owner::*member;
    const char* name;
    std::uint32_t visit(Owner& o, std::uint32_t mode, Asn1Stream& s, std::uint64_t* out) const {
        M& m = o.*member;
        if (mode == kAsn1Decode) {
            if (nothing_left(s)) return missing_component(name);
            return m.decode(s);
        }
        std::uint32_t rc = m.encode(s, out, 0);
        if (rc == 0 && *out == 0) return missing_component(name);
        return rc;
    }
};

template <class Owner, class M>
struct Optional {
    M Owner::*member;
    const char* name;
    std::uint32_t visit(Owner& o, std::uint32_t mode, Asn1Stream& s, std::uint64_t* out) const {
        M& m = o.*member;
        if (mode == kAsn1Decode) {
            if (!nothing_left(s)) {
                std::uint32_t tag = 0;
                if (std::uint32_t rc = s.peek_tag(&tag)) return rc;
                if (M::asn1_accepts(tag)) return m.decode(s);
            }
            m.set_absent();
            return 0;
        }
        return m.encode(s, out, 1);
    }
};

template <class Owner, class M, class S>
struct DefinedBy {
    M Owner::*member;
    S Owner::*selector;
    const char* name;
    bool optional;
    std::uint32_t visit(Owner& o, std::uint32_t mode, Asn1Stream& s, std::uint64_t* out) const {
        M& m = o.*member;
        const ObjectIdentifierConst oid = (o.*selector).value();
        if (mode == kAsn1Decode) {
            if (nothing_left(s)) {
                if (optional) {
                    m.set_absent();
                    return 0;
                }
                return missing_component(name);
            }
            return m.decode_defined_by(s, oid);
        }
        std::uint32_t rc = m.encode_defined_by(s, oid, out);
        if (rc == 0 && *out == 0 && !optional) return missing_component(name);
        return rc;
    }
};

template <class Owner, class M>
struct Alternative {
    M Owner::*member;
    const char* name;
};

template <class... C>
struct Definition {
    const char* name;
    std::tuple<C...> parts;
};

template <class Owner, class M>
constexpr Required<Owner, M> required(M Owner::*m, const char* name) { return {m, name}; }
template <class Owner, class M>
constexpr Optional<Owner, M> optional(M Owner::*m, const char* name) { return {m, name}; }
template <class Owner, class M, class S>
constexpr DefinedBy<Owner, M, S> defined_by(M Owner::*m, S Owner::*sel, const char* name, bool opt) {
    return {m, sel, name, opt};
}
template <class Owner, class M>
constexpr Alternative<Owner, M> alternative(M Owner::*m, const char* name) { return {m, name}; }
template <class... C>
constexpr Definition<C...> definition(const char* name, C... parts) { return {name, {parts...}}; }

template <class T>
concept Declared = requires { T::asn1_definition(); };

} // namespace asn1_detail

// The declaration macros: the type's name, then its components in order.
#define ASN1_SEQUENCE(type_name, ...)                                                   \
    static constexpr auto asn1_definition() { return ::vesk::asn1_detail::definition(type_name, __VA_ARGS__); }
#define ASN1_CHOICE(type_name, ...) ASN1_SEQUENCE(type_name, __VA_ARGS__)
#define ASN1_COMPONENT(m) ::vesk::asn1_detail::required(&asn1_self::m, #m)
#define ASN1_OPTIONAL(m) ::vesk::asn1_detail::optional(&asn1_self::m, #m)
#define ASN1_DEFAULT(m) ::vesk::asn1_detail::optional(&asn1_self::m, #m)
#define ASN1_DEFINED_BY(m, selector) ::vesk::asn1_detail::defined_by(&asn1_self::m, &asn1_self::selector, #m, false)
#define ASN1_OPTIONAL_DEFINED_BY(m, selector) ::vesk::asn1_detail::defined_by(&asn1_self::m, &asn1_self::selector, #m, true)
#define ASN1_ALTERNATIVE(m) ::vesk::asn1_detail::alternative(&asn1_self::m, #m)

// SEQUENCE. T derives from it and lists its components (ASN1_SEQUENCE) or
// overrides visit_member.
template <class T, std::uint32_t Tag = 16>
class Asn1Sequence : public Asn1Member {
public:
    using asn1_self = T;
    VESK_ASN1_TAG_OF(Tag)

    // Index 0: the type name and the number of components in *out; index i:
    // component i decoded (mode 0) or encoded (mode 1, bytes in *out).
    [[nodiscard]] virtual std::uint32_t visit_member(std::uint64_t index, std::uint32_t mode, Asn1Stream& s,
                                                     std::uint64_t* out, const char** name) {
        if constexpr (asn1_detail::Declared<T>) {
            static constexpr auto def = T::asn1_definition();
            constexpr std::size_t n = std::tuple_size_v<decltype(def.parts)>;
            if (index == 0) {
                *name = def.name;
                *out = n;
                return 0;
            }
            return visit_part(def, index, mode, s, out, name, std::make_index_sequence<n>{});
        } else {
            static_assert(asn1_detail::Declared<T>, "declare the components with ASN1_SEQUENCE or override visit_member");
            return 0;
        }
    }

    std::uint32_t decode(Asn1Stream& s) override {
        const char* type_name = "";
        std::uint64_t n = 0;
        std::uint64_t scratch = 0;
        if (std::uint32_t rc = visit_member(0, kAsn1Decode, s, &n, &type_name)) return rc;
        Asn1Nesting nest(s);
        if (std::uint32_t rc = nest.enter()) return rc;
        std::uint64_t length = 0;
        if (std::uint32_t rc = asn1_detail::sequence_read_header(s, Tag, type_name, &length)) return rc;
        present_ = 1;
        Asn1Stream sub = s.sub_stream(length == kAsn1Indefinite ? s.remaining() : length);
        for (std::uint64_t i = 1; i <= n; ++i) {
            const char* member = nullptr;
            if (std::uint32_t rc = visit_member(i, kAsn1Decode, sub, &scratch, &member)) return rc;
        }
        return asn1_detail::sequence_finish(s, sub, length, type_name);
    }

    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        *length = 0;
        if (!present_) return 0;
        const char* type_name = "";
        std::uint64_t n = 0;
        if (std::uint32_t rc = visit_member(0, kAsn1Encode, s, &n, &type_name)) return rc;
        std::uint64_t total = 0;
        for (std::uint64_t i = n; i >= 1; --i) {
            std::uint64_t b = 0;
            const char* member = nullptr;
            if (std::uint32_t rc = visit_member(i, kAsn1Encode, s, &b, &member)) return rc;
            total += b;
        }
        return asn1_detail::write_header(s, Tag, true, total, length);
    }

    void set_absent() noexcept { present_ = 0; }
    bool present() const noexcept { return present_ != 0; }
    void set_present(bool p = true) noexcept { present_ = p ? 1 : 0; }

protected:
    Asn1Sequence() = default;
    Asn1Sequence(const Asn1Sequence&) = default;
    Asn1Sequence& operator=(const Asn1Sequence&) = default;
    ~Asn1Sequence() = default;

private:
    template <class Def, std::size_t... I>
    std::uint32_t visit_part(const Def& def, std::uint64_t index, std::uint32_t mode, Asn1Stream& s,
                             std::uint64_t* out, const char** name, std::index_sequence<I...>) {
        T& self = static_cast<T&>(*this);
        std::uint32_t rc = 0;
        *out = 0;
        ((index == I + 1 ? (void)(*name = std::get<I>(def.parts).name,
                                  rc = std::get<I>(def.parts).visit(self, mode, s, out))
                         : (void)0),
         ...);
        (void)self, (void)mode, (void)name; // a SEQUENCE without components reads none of them
        return rc;
    }

    std::uint8_t present_ = 1;
};

// The common part of SEQUENCE OF and SET OF: counted elements in order.
template <class T, std::uint32_t Tag, bool Set>
class Asn1ListOf : public Asn1Member {
public:
    using element_type = asn1_standalone_t<T>;
    VESK_ASN1_TAG_OF(Tag)

    Asn1ListOf() = default;
    Asn1ListOf(const Asn1ListOf&) = delete;
    Asn1ListOf& operator=(const Asn1ListOf&) = delete;

    std::uint32_t decode(Asn1Stream& s) override { return decode_list(s, nullptr); }
    std::uint32_t decode_defined_by(Asn1Stream& s, const ObjectIdentifierConst& sel) override {
        return decode_list(s, &sel);
    }

    void set_absent() noexcept {
        clear();
        present_ = 0;
    }
    bool present() const noexcept { return present_ != 0; }
    void set_present(bool p = true) noexcept { present_ = p ? 1 : 0; }

    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    element_type& operator[](std::size_t i) const noexcept { return *items_[i]; }
    element_type* at(std::size_t i) const noexcept { return i < items_.size() ? items_[i].get() : nullptr; }
    void clear() noexcept { items_.clear(); }
    // A new element at the end (or before position), held by the list; null
    // when memory runs out.
    element_type* append() { return insert(items_.size()); }
    element_type* insert(std::size_t position) {
        element_type* e = asn1_new<element_type>();
        if (!e) return nullptr;
        if (!adopt_at(std::min(position, items_.size()), e)) return nullptr;
        present_ = 1;
        return e;
    }
    // Adds a reference of the list's own to an existing element.
    [[nodiscard]] std::uint32_t push_back(element_type* e) {
        e->add_ref();
        if (!adopt_at(items_.size(), e)) return asn1_detail::out_of_memory();
        present_ = 1;
        return 0;
    }
    void erase(std::size_t i) noexcept {
        if (i < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    struct iterator {
        typename std::vector<Asn1Ref<element_type>, Asn1Alloc<Asn1Ref<element_type>>>::const_iterator it;
        element_type& operator*() const { return **it; }
        element_type* operator->() const { return it->get(); }
        iterator& operator++() { ++it; return *this; }
        bool operator==(const iterator& o) const { return it == o.it; }
    };
    iterator begin() const { return {items_.begin()}; }
    iterator end() const { return {items_.end()}; }

protected:
    ~Asn1ListOf() = default;

    // Writes the elements last to first (each with omit 0 or by the selector).
    std::uint32_t encode_elements(Asn1Stream& s, const ObjectIdentifierConst* sel, std::uint64_t* total,
                                  std::uint32_t (*missing)()) {
        *total = 0;
        for (std::size_t i = items_.size(); i-- > 0;) {
            std::uint64_t b = 0;
            std::uint32_t rc = sel ? items_[i]->encode_defined_by(s, *sel, &b) : items_[i]->encode(s, &b, 0);
            if (rc) return rc;
            if (b == 0) return missing();
            *total += b;
        }
        return 0;
    }

    std::vector<Asn1Ref<element_type>, Asn1Alloc<Asn1Ref<element_type>>> items_;
    std::uint8_t present_ = 0;

private:
    bool adopt_at(std::size_t position, element_type* e) noexcept {
        try {
            Asn1Ref<element_type> r;
            r.adopt(e);
            items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), std::move(r));
            return true;
        } catch (...) {
            e->release();
            return false;
        }
    }

    std::uint32_t decode_list(Asn1Stream& s, const ObjectIdentifierConst* sel) {
        present_ = 1;
        clear();
        Asn1Nesting nest(s);
        if (std::uint32_t rc = nest.enter()) return rc;
        std::uint64_t length = 0;
        if (std::uint32_t rc = asn1_detail::list_read_header(s, Tag, Set, &length)) return rc;
        const bool indefinite = length == kAsn1Indefinite;
        Asn1Stream sub = s.sub_stream(indefinite ? s.remaining() : length);
        for (;;) {
            if (indefinite ? (sub.at_eoc() || sub.remaining() == 0) : sub.remaining() == 0) break;
            element_type* e = asn1_new<element_type>();
            if (!e) return asn1_detail::out_of_memory();
            const std::uint64_t before = sub.remaining();
            std::uint32_t rc = sel ? e->decode_defined_by(sub, *sel) : e->decode(sub);
            if (rc) {
                e->release();
                return rc;
            }
            if (!adopt_at(items_.size(), e)) return asn1_detail::out_of_memory();
            // Every element must move the stream, or the loop would not end.
            if (sub.remaining() == before) return asn1_detail::list_no_progress(Set);
        }
        if (indefinite) {
            if (std::uint32_t rc = sub.read_eoc()) return rc;
            return s.skip(s.remaining() - sub.remaining());
        }
        return s.skip(length);
    }
};

namespace asn1_detail {
VESK_EXPORT std::uint32_t missing_in_sequence_of();     // 1055 "Missing value in SEQUNCE OF"
VESK_EXPORT std::uint32_t missing_in_sequence_of_by();  // 1053 "Missing value in SEQUENCE OF"
// DER SET OF: encodes every element apart, sorts the encodings, writes them.
VESK_EXPORT std::uint32_t encode_sorted(Asn1Stream& s, std::size_t count, IAsn1Type* (*element)(void*, std::size_t), void* list,
                            std::uint64_t* total);
} // namespace asn1_detail

// SEQUENCE OF T (T a standalone type, or a component type made standalone).
template <class T, std::uint32_t Tag = 16>
class Asn1SequenceOf : public Asn1ListOf<T, Tag, false> {
public:
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override {
        *length = 0;
        if (!this->present_ && this->items_.empty() && omit) return 0;
        this->present_ = 1;
        std::uint64_t total = 0;
        if (std::uint32_t rc = this->encode_elements(s, nullptr, &total, asn1_detail::missing_in_sequence_of)) return rc;
        return asn1_detail::write_header(s, Tag, true, total, length);
    }
    std::uint32_t encode_defined_by(Asn1Stream& s, const ObjectIdentifierConst& sel, std::uint64_t* length) override {
        *length = 0;
        std::uint64_t total = 0;
        if (std::uint32_t rc = this->encode_elements(s, &sel, &total, asn1_detail::missing_in_sequence_of_by)) return rc;
        return asn1_detail::write_header(s, Tag, true, total, length);
    }
};

// SET OF T; on a DER stream the elements are written in the order of their encodings.
template <class T, std::uint32_t Tag = 17>
class Asn1SetOf : public Asn1ListOf<T, Tag, true> {
public:
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override {
        *length = 0;
        if (!this->present_ && this->items_.empty() && omit) return 0;
        this->present_ = 1;
        std::uint64_t total = 0;
        std::uint32_t rc = s.is_der() ? asn1_detail::encode_sorted(s, this->items_.size(), &element, this, &total)
                                      : this->encode_elements(s, nullptr, &total, asn1_detail::set_of_missing);
        if (rc) return rc;
        return asn1_detail::write_header(s, Tag, true, total, length);
    }
    std::uint32_t encode_defined_by(Asn1Stream& s, const ObjectIdentifierConst& sel, std::uint64_t* length) override {
        *length = 0;
        std::uint64_t total = 0;
        if (std::uint32_t rc = this->encode_elements(s, &sel, &total, asn1_detail::set_of_missing)) return rc;
        return asn1_detail::write_header(s, Tag, true, total, length);
    }

private:
    static IAsn1Type* element(void* list, std::size_t i) {
        return static_cast<Asn1SetOf*>(list)->items_[i].get();
    }
};

template <class T, std::uint32_t Tag = 17>
using Asn1SetOfValue = Asn1SetOf<T, Tag>;

// CHOICE. T holds one component per alternative (all always exist) and lists
// them (ASN1_CHOICE) or overrides alternative.
template <class T>
class Asn1Choice : public Asn1Member {
public:
    using asn1_self = T;
    static constexpr std::uint32_t asn1_tag = 0;

    // Tag -1: the type name in *name and null; an alternative's tag: that
    // alternative; any other tag: null.
    [[nodiscard]] virtual IAsn1Type* alternative(std::int32_t tag, const char** name) {
        if constexpr (asn1_detail::Declared<T>) {
            static constexpr auto def = T::asn1_definition();
            *name = def.name;
            if (tag == -1) return nullptr;
            return find(def, static_cast<std::uint32_t>(tag), name,
                        std::make_index_sequence<std::tuple_size_v<decltype(def.parts)>>{});
        } else {
            static_assert(asn1_detail::Declared<T>, "declare the alternatives with ASN1_CHOICE or override alternative");
            return nullptr;
        }
    }

    static bool asn1_accepts(std::uint32_t tag) noexcept {
        if constexpr (asn1_detail::Declared<T>) {
            constexpr auto def = T::asn1_definition();
            return std::apply([tag](const auto&... a) { return (alt_accepts(a, tag) || ...); }, def.parts);
        } else {
            return true;
        }
    }

    std::uint32_t decode(Asn1Stream& s) override {
        std::uint32_t tag = 0;
        if (std::uint32_t rc = s.peek_tag(&tag)) return rc;
        selection_ = static_cast<std::int32_t>(tag);
        const char* type_name = "";
        IAsn1Type* alt = alternative(selection_, &type_name);
        if (!alt) return asn1_detail::choice_bad_tag(tag, type_name);
        Asn1Nesting nest(s);
        if (std::uint32_t rc = nest.enter()) return rc;
        return alt->decode(s);
    }

    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override {
        *length = 0;
        const char* type_name = "";
        if (selection_ == -1) {
            if (omit) return 0;
            (void)alternative(-1, &type_name);
            return asn1_detail::choice_none(type_name);
        }
        IAsn1Type* alt = alternative(selection_, &type_name);
        if (!alt) return asn1_detail::choice_bad_tag(static_cast<std::uint32_t>(selection_), type_name);
        return alt->encode(s, length, omit);
    }

    void set_absent() noexcept { selection_ = -1; }
    bool present() const noexcept { return selection_ != -1; }
    std::int32_t selection() const noexcept { return selection_; }
    // Selects an alternative by its tag; false when no alternative has it.
    bool select(std::int32_t tag) {
        const char* n = nullptr;
        if (!alternative(tag, &n)) return false;
        selection_ = tag;
        return true;
    }
    // Selects the alternative m and returns it:  name.choose(&GeneralName::m_dNSName)
    template <class M>
    M& choose(M T::*m) {
        selection_ = static_cast<std::int32_t>(M::asn1_tag);
        return static_cast<T&>(*this).*m;
    }

protected:
    Asn1Choice() = default;
    Asn1Choice(const Asn1Choice&) = default;
    Asn1Choice& operator=(const Asn1Choice&) = default;
    ~Asn1Choice() = default;

private:
    template <class Def, std::size_t... I>
    IAsn1Type* find(const Def& def, std::uint32_t tag, const char** name, std::index_sequence<I...>) {
        T& self = static_cast<T&>(*this);
        IAsn1Type* found = nullptr;
        ((found == nullptr && alt_accepts(std::get<I>(def.parts), tag)
              ? (void)(found = &(self.*(std::get<I>(def.parts).member)),
                       asn1_detail::trace_choice(std::get<I>(def.parts).name, tag, def.name))
              : (void)0),
         ...);
        (void)name;
        (void)tag; // a CHOICE without alternatives never reads it
        return found;
    }
    template <class Owner, class M>
    static bool alt_accepts(const asn1_detail::Alternative<Owner, M>&, std::uint32_t tag) noexcept {
        return M::asn1_accepts(tag);
    }

    std::int32_t selection_ = -1;
};

// [n] EXPLICIT around a T (Constructed 1), or an OCTET STRING whose contents
// are the encoding of T (Tag 4, Constructed 0). The contents must be exactly
// one T.
template <std::uint32_t Tag, class T, int Constructed = 1>
class Asn1ExplicitTag : public T {
public:
    VESK_ASN1_TAG_OF(Tag)

    std::uint32_t decode(Asn1Stream& s) override { return decode_with(s, nullptr); }
    std::uint32_t decode_defined_by(Asn1Stream& s, const ObjectIdentifierConst& sel) override {
        return decode_with(s, &sel);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override {
        *length = 0;
        std::uint64_t b = 0;
        if (std::uint32_t rc = T::encode(s, &b, omit)) return rc;
        if (b == 0) return 0; // an absent inner value leaves out its wrapper too
        return asn1_detail::write_header(s, Tag, Constructed != 0, b, length);
    }
    std::uint32_t encode_defined_by(Asn1Stream& s, const ObjectIdentifierConst& sel, std::uint64_t* length) override {
        *length = 0;
        std::uint64_t b = 0;
        if (std::uint32_t rc = T::encode_defined_by(s, sel, &b)) return rc;
        if (b == 0) return 0;
        return asn1_detail::write_header(s, Tag, Constructed != 0, b, length);
    }

private:
    std::uint32_t decode_with(Asn1Stream& s, const ObjectIdentifierConst* sel) {
        Asn1Nesting nest(s);
        if (std::uint32_t rc = nest.enter()) return rc;
        std::uint64_t length = 0;
        if (std::uint32_t rc = asn1_detail::explicit_read_header(s, Tag, Constructed, sel == nullptr, &length))
            return rc;
        Asn1Stream sub = s.sub_stream(length == kAsn1Indefinite ? s.remaining() : length);
        std::uint32_t rc = sel ? T::decode_defined_by(sub, *sel) : T::decode(sub);
        if (rc) return rc;
        return asn1_detail::explicit_finish(s, sub, length, Tag);
    }
};

// The value an ANY DEFINED BY holds: one counted value, made by a registry
// when decoding, or set by the caller.
class Asn1AnyValue : public Asn1Member {
public:
    static constexpr std::uint32_t asn1_tag = 0;
    static bool asn1_accepts(std::uint32_t) noexcept { return true; }

    Asn1AnyValue(const Asn1AnyValue&) = delete;
    Asn1AnyValue& operator=(const Asn1AnyValue&) = delete;

    void set_absent() noexcept {
        if (value_) std::exchange(value_, nullptr)->release();
    }
    bool present() const noexcept { return value_ != nullptr; }
    IAsn1Type* get() const noexcept { return value_; }
    // Holds v with a reference of its own.
    void set(IAsn1Type* v) noexcept {
        if (v) v->add_ref();
        set_absent();
        value_ = v;
    }

protected:
    Asn1AnyValue() = default;
    ~Asn1AnyValue() { set_absent(); }

    IAsn1Type* value_ = nullptr;
};

// ANY DEFINED BY an OBJECT IDENTIFIER. R makes the value for an identifier:
//   static IAsn1Type* create(const ObjectIdentifierConst& oid);  // one reference, or null
// Reached only through the defined-by operations.
template <class R>
class Asn1AnyDefinedByOid : public Asn1AnyValue {
public:

    std::uint32_t decode(Asn1Stream&) override { return asn1_detail::any_wrong_use(false); }
    std::uint32_t encode(Asn1Stream&, std::uint64_t* length, std::uint8_t) override {
        *length = 0;
        return asn1_detail::any_wrong_use(true);
    }
    std::uint32_t decode_defined_by(Asn1Stream& s, const ObjectIdentifierConst& sel) override {
        set_absent();
        std::uint32_t tag = 0;
        if (std::uint32_t rc = s.peek_tag(&tag)) return rc;
        IAsn1Type* v = R::create(sel);
        if (!v) return asn1_detail::any_unknown(sel);
        value_ = v; // kept also when its decode fails
        return v->decode(s);
    }
    std::uint32_t encode_defined_by(Asn1Stream& s, const ObjectIdentifierConst&, std::uint64_t* length) override {
        *length = 0;
        return value_ ? value_->encode(s, length, 0) : 0;
    }
};

// ANY DEFINED BY an INTEGER. R makes the value for a selector value:
//   static IAsn1Type* create(std::uint32_t selector);  // one reference, or null
// Declared with ASN1_DEFINED_BY_INT(member, integer member); the selector is
// the INTEGER's low 32 bits (0xFFFFFFFF when it has no value). The plain and
// OID-selected operations are refused with 1054.
template <class R>
class Asn1AnyDefinedByInt : public Asn1AnyValue {
public:

    std::uint32_t decode(Asn1Stream&) override { return asn1_detail::any_int_wrong_use(); }
    std::uint32_t encode(Asn1Stream&, std::uint64_t* length, std::uint8_t) override {
        *length = 0;
        return asn1_detail::any_int_wrong_use();
    }
    std::uint32_t decode_defined_by(Asn1Stream&, const ObjectIdentifierConst&) override {
        return asn1_detail::any_int_wrong_use();
    }
    std::uint32_t encode_defined_by(Asn1Stream&, const ObjectIdentifierConst&, std::uint64_t* length) override {
        *length = 0;
        return asn1_detail::any_int_wrong_use();
    }

    // Releases the value held, makes the one the selector names and decodes it.
    [[nodiscard]] std::uint32_t decode_by_int(Asn1Stream& s, std::uint32_t selector) {
        set_absent();
        Asn1Nesting nest(s);
        if (std::uint32_t rc = nest.enter()) return rc;
        IAsn1Type* v = R::create(selector);
        if (!v) return asn1_detail::any_unknown_int(selector);
        value_ = v; // kept also when its decode fails
        return v->decode(s);
    }
    // The held value (nothing when there is none).
    [[nodiscard]] std::uint32_t encode_by_int(Asn1Stream& s, std::uint32_t, std::uint64_t* length) {
        *length = 0;
        return value_ ? value_->encode(s, length, 0) : 0;
    }
};

namespace asn1_detail {

template <class Owner, class M, class S>
struct DefinedByInt {
    M Owner::*member;
    S Owner::*selector;
    const char* name;
    bool optional;
    std::uint32_t visit(Owner& o, std::uint32_t mode, Asn1Stream& s, std::uint64_t* out) const {
        M& m = o.*member;
        const std::uint32_t sel = integer_selector((o.*selector).value_block());
        if (mode == kAsn1Decode) {
            if (nothing_left(s)) {
                if (optional) {
                    m.set_absent();
                    return 0;
                }
                return missing_component(name);
            }
            return m.decode_by_int(s, sel);
        }
        std::uint32_t rc = m.encode_by_int(s, sel, out);
        if (rc == 0 && *out == 0 && !optional) return missing_component(name);
        return rc;
    }
};

template <class Owner, class M, class S>
constexpr DefinedByInt<Owner, M, S> defined_by_int(M Owner::*m, S Owner::*sel, const char* name, bool opt) {
    return {m, sel, name, opt};
}

} // namespace asn1_detail

#define ASN1_DEFINED_BY_INT(m, selector) ::vesk::asn1_detail::defined_by_int(&asn1_self::m, &asn1_self::selector, #m, false)

} // namespace vesk
