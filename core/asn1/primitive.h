#pragma once
// Primitive ASN.1 types. Each template's Tag is the identifier octet without
// the constructed bit: the universal number for the plain type, 0x80 | n for
// an [n] IMPLICIT component.
//
// Most types hold one heap block, [length octets][contents], exactly as
// decoded (or minimal, as a setter built it); no block means absent. BOOLEAN
// and NULL keep a byte; a blob keeps a whole element's bytes undecoded.
//
// Decoding on a DER stream refuses BER-only forms; on a BER stream it is
// lenient (constructed OCTET STRINGs, non-minimal INTEGERs and lengths, any
// BOOLEAN octet). Encoding always writes minimal lengths and primitive forms;
// contents are written as they are held.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/asn1/type.h"
#include "core/runtime/base/strings.h"

namespace vesk {

namespace asn1_detail {

enum class Prim : std::uint8_t { Integer, BitString, OctetString, Oid, String, UtcTime, GeneralizedTime };

// Decodes one primitive element into *block (released first; left null on failure).
[[nodiscard]] VESK_EXPORT std::uint32_t decode_primitive(Asn1Stream& s, std::uint8_t** block, std::uint32_t tag, Prim kind,
                                             std::uint32_t universal);
[[nodiscard]] VESK_EXPORT std::uint32_t encode_block(Asn1Stream& s, const std::uint8_t* block, std::uint32_t tag,
                                         std::uint64_t* length);
[[nodiscard]] VESK_EXPORT std::uint32_t decode_boolean(Asn1Stream& s, std::uint32_t tag, std::uint8_t* value);
[[nodiscard]] VESK_EXPORT std::uint32_t encode_boolean(Asn1Stream& s, std::uint32_t tag, std::uint8_t value, std::uint64_t* length);
[[nodiscard]] VESK_EXPORT std::uint32_t decode_null(Asn1Stream& s, std::uint32_t tag);
[[nodiscard]] VESK_EXPORT std::uint32_t encode_null(Asn1Stream& s, std::uint32_t tag, std::uint64_t* length);
// Any one element, its identifier, length and contents kept as they stand.
[[nodiscard]] VESK_EXPORT std::uint32_t decode_blob(Asn1Stream& s, std::uint8_t** raw);
// Moves past one whole element (nested indefinite forms included).
[[nodiscard]] VESK_EXPORT std::uint32_t skip_element(Asn1Stream& s);

// Replaces *block with a new block of the contents; 0 or 511.
[[nodiscard]] VESK_EXPORT std::uint32_t store_contents(std::uint8_t** block, const std::uint8_t* p, std::uint64_t n);
VESK_EXPORT void integer_set_ulong(std::uint8_t** block, std::uint32_t v);
[[nodiscard]] VESK_EXPORT std::uint32_t integer_get_ulong(const std::uint8_t* block, std::uint32_t* v);
// An INTEGER read as an unsigned 32-bit value without failing: the low 32
// bits of the contents taken as unsigned big-endian; *state 0 for that, 1
// when there is no value (0xFFFFFFFF), 2 beyond five contents octets (0).
VESK_EXPORT std::uint32_t integer_low_ulong(const std::uint8_t* block, int* state = nullptr) noexcept;
inline std::uint32_t integer_selector(const std::uint8_t* block) noexcept { return integer_low_ulong(block); }
[[nodiscard]] VESK_EXPORT std::uint32_t integer_get_long(const std::uint8_t* block, std::int64_t* v);
[[nodiscard]] VESK_EXPORT std::uint32_t bits_set(std::uint8_t** block, const std::uint8_t* bits, std::uint64_t n, std::uint8_t unused);
[[nodiscard]] VESK_EXPORT std::uint32_t bits_set_ulong(std::uint8_t** block, std::uint32_t flags);
[[nodiscard]] VESK_EXPORT std::uint32_t bits_get_ulong(const std::uint8_t* block, std::uint32_t* flags);

enum class Charset : std::uint8_t { Utf8, Latin1, Bmp, Universal };
[[nodiscard]] VESK_EXPORT std::uint32_t text_from_contents(Charset cs, std::span<const std::uint8_t> c, std::string* out);
[[nodiscard]] VESK_EXPORT std::uint32_t text_to_contents(Charset cs, std::string_view utf8, std::string* out);

[[nodiscard]] VESK_EXPORT std::uint32_t utc_time_get(std::span<const std::uint8_t> c, TTime* t);
[[nodiscard]] VESK_EXPORT std::uint32_t utc_time_set(std::uint8_t** block, const TTime& t);
[[nodiscard]] VESK_EXPORT std::uint32_t generalized_time_get(std::span<const std::uint8_t> c, TTime* t);
[[nodiscard]] VESK_EXPORT std::uint32_t generalized_time_set(std::uint8_t** block, const TTime& t);

} // namespace asn1_detail

// The value-block holder shared by most primitive types.
template <class Base>
class Asn1BlockValue : public Base {
public:
    std::uint32_t decode_defined_by(Asn1Stream&, const ObjectIdentifierConst&) override { return 507; }
    std::uint32_t encode_defined_by(Asn1Stream&, const ObjectIdentifierConst&, std::uint64_t* length) override {
        *length = 0;
        return 507;
    }

    bool present() const noexcept { return block_ != nullptr; }
    void set_absent() noexcept { asn1_heap().release(std::exchange(block_, nullptr)); }
    // The contents octets (empty when absent).
    std::span<const std::uint8_t> contents() const noexcept {
        if (!block_) return {};
        return {asn1_block_contents(block_), static_cast<std::size_t>(asn1_block_contents_length(block_))};
    }
    const std::uint8_t* asn1_value_contents() const noexcept { return block_ ? asn1_block_contents(block_) : nullptr; }
    const std::uint8_t* value_block() const noexcept { return block_; }
    // Shares another value's block.
    void share_block(const std::uint8_t* block) noexcept {
        auto* b = static_cast<std::uint8_t*>(asn1_heap().add_ref(const_cast<std::uint8_t*>(block)));
        set_absent();
        block_ = b;
    }
    [[nodiscard]] std::uint32_t set_contents(const std::uint8_t* p, std::uint64_t n) {
        return asn1_detail::store_contents(&block_, p, n);
    }
    [[nodiscard]] std::uint32_t set_contents(std::span<const std::uint8_t> c) { return set_contents(c.data(), c.size()); }
    // The contents into a buffer (its old data freed; no data when empty).
    [[nodiscard]] std::uint32_t get_buffer(Buffer* out) const {
        auto c = contents();
        return out->assign(c.data(), c.size()) ? asn1_detail::out_of_memory() : 0;
    }

protected:
    Asn1BlockValue() = default;
    Asn1BlockValue(const Asn1BlockValue& o) : Base(o), block_(static_cast<std::uint8_t*>(asn1_heap().add_ref(o.block_))) {}
    Asn1BlockValue& operator=(const Asn1BlockValue& o) {
        if (this != &o) share_block(o.block_);
        return *this;
    }
    ~Asn1BlockValue() { set_absent(); }

    std::uint8_t* block_ = nullptr;
};

#define VESK_ASN1_TAG_OF(Tag)                                                  \
    static constexpr std::uint32_t asn1_tag = (Tag);                           \
    static bool asn1_accepts(std::uint32_t t) noexcept { return t == (Tag); }

// BOOLEAN. Value byte: 0 FALSE, 254 absent, anything else TRUE (kept as
// decoded). A value equal to Default is not encoded.
template <int Default, std::uint32_t Tag = 1>
class Asn1Boolean : public Asn1Member {
public:
    VESK_ASN1_TAG_OF(Tag)
    static constexpr std::uint8_t kAbsent = 254;

    std::uint32_t decode(Asn1Stream& s) override { return asn1_detail::decode_boolean(s, Tag, &value_); }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override {
        *length = 0;
        // Absent, or equal to the DEFAULT: DER leaves it out.
        if (value_ == kAbsent || (value_ != 0) == (Default != 0)) return 0;
        return asn1_detail::encode_boolean(s, Tag, value_, length);
    }
    void set_absent() noexcept { value_ = kAbsent; }
    bool present() const noexcept { return value_ != kAbsent; }
    // TRUE when set and not 0; an absent value reads as its default.
    bool get() const noexcept { return value_ == kAbsent ? Default != 0 : value_ != 0; }
    void set(bool v) noexcept { value_ = v ? 0xFF : 0; }
    std::uint8_t raw() const noexcept { return value_; }
    void set_raw(std::uint8_t v) noexcept { value_ = v; }

private:
    std::uint8_t value_ = 0;
};

// INTEGER (ENUMERATED with Tag 10). Default plays no part in the codec.
template <int Default = -1, std::uint32_t Tag = 2>
class Asn1Integer : public Asn1BlockValue<Asn1Member> {
public:
    VESK_ASN1_TAG_OF(Tag)
    std::uint32_t decode(Asn1Stream& s) override {
        return asn1_detail::decode_primitive(s, &block_, Tag, asn1_detail::Prim::Integer, 2);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        return asn1_detail::encode_block(s, block_, Tag, length);
    }
    // Minimal two's-complement form of a non-negative value.
    void set_ulong(std::uint32_t v) { asn1_detail::integer_set_ulong(&block_, v); }
    // 504 when absent, negative or above 2^32 - 1.
    [[nodiscard]] std::uint32_t get_ulong(std::uint32_t* v) const { return asn1_detail::integer_get_ulong(block_, v); }
    // 504 when absent or outside the 64-bit signed range.
    [[nodiscard]] std::uint32_t get_long(std::int64_t* v) const { return asn1_detail::integer_get_long(block_, v); }
};

// BIT STRING. Flag words hold the contents octets after the unused-bit
// octet: the first in bits 0-7, the second in bits 8-15 ... (BIT STRING bit 0
// is 0x80 of the word).
template <class Base, std::uint32_t Tag = 3>
class Asn1BitStringBase : public Asn1BlockValue<Base> {
public:
    VESK_ASN1_TAG_OF(Tag)
    std::uint32_t decode(Asn1Stream& s) override {
        return asn1_detail::decode_primitive(s, &this->block_, Tag, asn1_detail::Prim::BitString, 3);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        return asn1_detail::encode_block(s, this->block_, Tag, length);
    }
    [[nodiscard]] std::uint32_t set_bits(const std::uint8_t* bits, std::uint64_t n, std::uint8_t unused) {
        return asn1_detail::bits_set(&this->block_, bits, n, unused);
    }
    [[nodiscard]] std::uint32_t set_bits(std::span<const std::uint8_t> bits, std::uint8_t unused) {
        return set_bits(bits.data(), bits.size(), unused);
    }
    [[nodiscard]] std::uint32_t set_buffer(const Buffer& bits, std::uint8_t unused) {
        return set_bits(bits.data, bits.size, unused);
    }
    // DER form of a named bit list.
    [[nodiscard]] std::uint32_t set_ulong(std::uint32_t flags) { return asn1_detail::bits_set_ulong(&this->block_, flags); }
    // 504 when absent or longer than four octets of bits.
    [[nodiscard]] std::uint32_t get_ulong(std::uint32_t* flags) const { return asn1_detail::bits_get_ulong(this->block_, flags); }
    std::uint8_t unused_bits() const noexcept { auto c = this->contents(); return c.empty() ? 0 : c[0]; }
    // The octets after the unused-bit count.
    std::span<const std::uint8_t> bits() const noexcept { auto c = this->contents(); return c.empty() ? c : c.subspan(1); }
};
template <std::uint32_t Tag = 3>
using Asn1BitString = Asn1BitStringBase<Asn1Member, Tag>;

// OCTET STRING; a BER stream also takes the constructed, indefinite form
// (its segments are joined and re-encoded as one primitive value).
template <class Base, std::uint32_t Tag = 4>
class Asn1OctetStringBase : public Asn1BlockValue<Base> {
public:
    VESK_ASN1_TAG_OF(Tag)
    std::uint32_t decode(Asn1Stream& s) override {
        return asn1_detail::decode_primitive(s, &this->block_, Tag, asn1_detail::Prim::OctetString, 4);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        return asn1_detail::encode_block(s, this->block_, Tag, length);
    }
    [[nodiscard]] std::uint32_t set_bytes(std::uint64_t n, const std::uint8_t* p) { return this->set_contents(p, n); }
    [[nodiscard]] std::uint32_t set_buffer(const Buffer& b) { return this->set_contents(b.data, b.size); }
};
template <std::uint32_t Tag = 4>
using Asn1OctetString = Asn1OctetStringBase<Asn1Member, Tag>;

// NULL.
template <std::uint32_t Tag = 5>
class Asn1Null : public Asn1Member {
public:
    VESK_ASN1_TAG_OF(Tag)
    std::uint32_t decode(Asn1Stream& s) override {
        std::uint32_t rc = asn1_detail::decode_null(s, Tag);
        if (rc == 0) present_ = 1;
        return rc;
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        *length = 0;
        return present_ ? asn1_detail::encode_null(s, Tag, length) : 0;
    }
    void set_absent() noexcept { present_ = 0; }
    bool present() const noexcept { return present_ != 0; }
    void set_present(bool p) noexcept { present_ = p ? 1 : 0; }

private:
    std::uint8_t present_ = 1;
};

// OBJECT IDENTIFIER.
template <std::uint32_t Tag = 6>
class Asn1ObjectIdentifier : public Asn1BlockValue<Asn1Member> {
public:
    VESK_ASN1_TAG_OF(Tag)
    std::uint32_t decode(Asn1Stream& s) override {
        return asn1_detail::decode_primitive(s, &block_, Tag, asn1_detail::Prim::Oid, 6);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        return asn1_detail::encode_block(s, block_, Tag, length);
    }
    // Parses dotted text; on failure (1056) the value is absent.
    [[nodiscard]] std::uint32_t set_dotted(const char* text) {
        set_absent();
        return Asn1StringToOid(text, &block_);
    }
    [[nodiscard]] std::uint32_t set(const ObjectIdentifierConst& oid) { return set_contents(oid.data, oid.size); }
    std::string to_string() const { auto c = contents(); return Asn1OidToString(c.data(), c.size()); }
    // The contents as an identifier ({0, null} when absent).
    ObjectIdentifierConst value() const noexcept { auto c = contents(); return {c.size(), c.empty() ? nullptr : c.data()}; }
    bool equals(const ObjectIdentifierConst& oid) const noexcept { return present() && value() == oid; }
};

// Character sets: they only name the set; characters are not checked.
struct Asn1Utf8Chars { static constexpr auto charset = asn1_detail::Charset::Utf8; };
struct Asn1PrintableChars { static constexpr auto charset = asn1_detail::Charset::Latin1; };
struct Asn1TeletexChars { static constexpr auto charset = asn1_detail::Charset::Latin1; };
struct Asn1IA5Chars { static constexpr auto charset = asn1_detail::Charset::Latin1; };
struct Asn1VisibleChars { static constexpr auto charset = asn1_detail::Charset::Latin1; };
struct Asn1GeneralChars { static constexpr auto charset = asn1_detail::Charset::Latin1; };
struct Asn1NumericChars { static constexpr auto charset = asn1_detail::Charset::Latin1; };
struct Asn1UniversalChars { static constexpr auto charset = asn1_detail::Charset::Universal; };
struct Asn1BmpChars { static constexpr auto charset = asn1_detail::Charset::Bmp; };

template <std::uint32_t Tag, std::uint32_t Universal, class Chars, class Base = Asn1Member>
class Asn1String : public Asn1BlockValue<Base>, public Chars {
public:
    VESK_ASN1_TAG_OF(Tag)
    std::uint32_t decode(Asn1Stream& s) override {
        return asn1_detail::decode_primitive(s, &this->block_, Tag, asn1_detail::Prim::String, Universal);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        return asn1_detail::encode_block(s, this->block_, Tag, length);
    }
    // The contents as they stand.
    std::string get_string() const { auto c = this->contents(); return {reinterpret_cast<const char*>(c.data()), c.size()}; }
    // The contents up to the first NUL.
    std::string get_chars() const { std::string s = get_string(); return s.substr(0, s.find('\0')); }
    // The text in UTF-8: BMPString as UTF-16, UniversalString as UTF-32,
    // UTF8String as it stands (checked), the others octet by octet as Latin-1.
    [[nodiscard]] std::uint32_t get_text_utf8(std::string* out) const {
        return asn1_detail::text_from_contents(Chars::charset, this->contents(), out);
    }
    // Stores UTF-8 text in the string's own encoding (504 when a character
    // does not fit, e.g. above U+FFFF in a BMPString or above U+00FF in a
    // Latin-1 string).
    [[nodiscard]] std::uint32_t set_text_utf8(std::string_view text) {
        std::string c;
        if (std::uint32_t rc = asn1_detail::text_to_contents(Chars::charset, text, &c)) return rc;
        return this->set_contents(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
    }
    // The string's bytes as they stand, without the NUL.
    [[nodiscard]] std::uint32_t set_cstr(const char* text) {
        std::string_view v = text ? text : "";
        return this->set_contents(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
    }
};

template <class S>
[[nodiscard]] std::uint32_t asn1_string_set_cstr(S& s, const char* text) { return s.set_cstr(text); }

template <std::uint32_t Tag = 12, class Base = Asn1Member> using Asn1Utf8String = Asn1String<Tag, 12, Asn1Utf8Chars, Base>;
template <std::uint32_t Tag = 18, class Base = Asn1Member> using Asn1NumericString = Asn1String<Tag, 18, Asn1NumericChars, Base>;
template <std::uint32_t Tag = 19, class Base = Asn1Member> using Asn1PrintableString = Asn1String<Tag, 19, Asn1PrintableChars, Base>;
template <std::uint32_t Tag = 20, class Base = Asn1Member> using Asn1TeletexString = Asn1String<Tag, 20, Asn1TeletexChars, Base>;
template <std::uint32_t Tag = 22, class Base = Asn1Member> using Asn1IA5String = Asn1String<Tag, 22, Asn1IA5Chars, Base>;
template <std::uint32_t Tag = 26, class Base = Asn1Member> using Asn1VisibleString = Asn1String<Tag, 26, Asn1VisibleChars, Base>;
template <std::uint32_t Tag = 27, class Base = Asn1Member> using Asn1GeneralString = Asn1String<Tag, 27, Asn1GeneralChars, Base>;
template <std::uint32_t Tag = 28, class Base = Asn1Member> using Asn1UniversalString = Asn1String<Tag, 28, Asn1UniversalChars, Base>;
template <std::uint32_t Tag = 30, class Base = Asn1Member> using Asn1BmpString = Asn1String<Tag, 30, Asn1BmpChars, Base>;

// UTCTime: contents "YYMMDDHHMM[SS](Z|+hhmm|-hhmm)"; two-digit years 50-99
// are 19YY, 00-49 are 20YY.
template <std::uint32_t Tag = 23>
class Asn1UTCTime : public Asn1BlockValue<Asn1Member> {
public:
    VESK_ASN1_TAG_OF(Tag)
    std::uint32_t decode(Asn1Stream& s) override {
        return asn1_detail::decode_primitive(s, &block_, Tag, asn1_detail::Prim::UtcTime, 23);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        return asn1_detail::encode_block(s, block_, Tag, length);
    }
    // The time in UTC; 504 for contents that are no UTCTime.
    [[nodiscard]] std::uint32_t get_time(TTime* t) const { return asn1_detail::utc_time_get(contents(), t); }
    // "YYMMDDHHMMSSZ"; 504 for years outside 1950-2049.
    [[nodiscard]] std::uint32_t set_time(const TTime& t) { return asn1_detail::utc_time_set(&block_, t); }
};

// GeneralizedTime: contents "YYYYMMDDHH[MM[SS[.fff]]](Z|+hhmm|-hhmm)".
template <std::uint32_t Tag = 24>
class Asn1GeneralizedTime : public Asn1BlockValue<Asn1Member> {
public:
    VESK_ASN1_TAG_OF(Tag)
    std::uint32_t decode(Asn1Stream& s) override {
        return asn1_detail::decode_primitive(s, &block_, Tag, asn1_detail::Prim::GeneralizedTime, 24);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        return asn1_detail::encode_block(s, block_, Tag, length);
    }
    [[nodiscard]] std::uint32_t get_time(TTime* t) const { return asn1_detail::generalized_time_get(contents(), t); }
    // "YYYYMMDDHHMMSSZ" (".fff" when millisec is set).
    [[nodiscard]] std::uint32_t set_time(const TTime& t) { return asn1_detail::generalized_time_set(&block_, t); }
};

// Any one element kept undecoded: identifier, length and contents as they
// stood. Accepts every tag; writes its bytes back unchanged.
template <class Base, std::uint32_t Tag = 0>
class Asn1BlobBase : public Base {
public:
    static constexpr std::uint32_t asn1_tag = Tag;
    static bool asn1_accepts(std::uint32_t t) noexcept { return Tag == 0 || t == Tag; }

    std::uint32_t decode(Asn1Stream& s) override {
        clear();
        return asn1_detail::decode_blob(s, &raw_);
    }
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) override {
        *length = 0;
        if (!raw_) return 0;
        const std::uint64_t n = Asn1Heap::block_length(raw_);
        if (std::uint32_t rc = s.write_bytes(raw_, n)) return rc;
        *length = n;
        return 0;
    }
    std::uint32_t decode_defined_by(Asn1Stream&, const ObjectIdentifierConst&) override { return 507; }
    std::uint32_t encode_defined_by(Asn1Stream&, const ObjectIdentifierConst&, std::uint64_t* length) override {
        *length = 0;
        return 507;
    }

    void set_absent() noexcept { clear(); }
    bool present() const noexcept { return raw_ != nullptr; }
    void clear() noexcept { asn1_heap().release(std::exchange(raw_, nullptr)); }
    std::span<const std::uint8_t> bytes() const noexcept {
        return raw_ ? std::span<const std::uint8_t>(raw_, static_cast<std::size_t>(Asn1Heap::block_length(raw_)))
                    : std::span<const std::uint8_t>();
    }
    // A copy of a whole encoded element (not checked); an empty span clears.
    [[nodiscard]] std::uint32_t assign(const std::uint8_t* p, std::uint64_t n) {
        clear();
        if (!n) return 0;
        auto* b = static_cast<std::uint8_t*>(asn1_heap().alloc(n));
        if (!b) return asn1_detail::out_of_memory();
        std::memcpy(b, p, n);
        raw_ = b;
        return 0;
    }
    [[nodiscard]] std::uint32_t assign(std::span<const std::uint8_t> e) { return assign(e.data(), e.size()); }
    [[nodiscard]] std::uint32_t set_buffer(const Buffer& e) { return assign(e.data, e.size); }
    [[nodiscard]] std::uint32_t get_buffer(Buffer* out) const {
        auto b = bytes();
        return out->assign(b.data(), b.size()) ? asn1_detail::out_of_memory() : 0;
    }

    Asn1BlobBase() = default;
    Asn1BlobBase(const Asn1BlobBase& o) : Base(o), raw_(static_cast<std::uint8_t*>(asn1_heap().add_ref(o.raw_))) {}
    Asn1BlobBase& operator=(const Asn1BlobBase& o) {
        if (this != &o) {
            auto* r = static_cast<std::uint8_t*>(asn1_heap().add_ref(o.raw_));
            clear();
            raw_ = r;
        }
        return *this;
    }
    ~Asn1BlobBase() { clear(); }

private:
    std::uint8_t* raw_ = nullptr;
};
template <std::uint32_t Tag = 0>
using Asn1Blob = Asn1BlobBase<Asn1Member, Tag>;

} // namespace vesk
