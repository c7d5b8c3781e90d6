#pragma once
// Asn1Stream: the byte level of the ASN.1 codec.
//
// Decoding moves forward over bytes the stream does not own; every length read
// is checked against the bytes that are left, so no decoder built on the
// stream reads outside its input. Encoding runs backwards: the stream owns a
// heap buffer and writes from its end towards its start, so a value writes its
// contents, then its (now known, always minimal) length, then its identifier.
//
// The encode buffer is a block of the library heap (VeskBufferAlloc's), so
// that take_buffer can hand it out as a Buffer's data.
//
// The der flag selects the decoding rules: a DER stream refuses the BER-only
// forms (non-minimal and indefinite lengths, constructed strings, BOOLEANs
// other than 00/FF, non-minimal INTEGERs ...). Encoding is DER either way.
//
// A stream also counts how deeply constructed values are nested, so that a
// hostile input cannot exhaust the stack.
#include <cstdint>
#include <span>

#include "core/runtime/base/export.h"

namespace vesk {

struct Buffer;

// The runtime's own error family (no rows in the error table).
inline constexpr std::uint32_t kAsn1ErrNoAnyType = 1050;  // ANY DEFINED BY: no type for the OID
inline constexpr std::uint32_t kAsn1ErrChoice = 1051;     // CHOICE: unknown tag, nothing selected
inline constexpr std::uint32_t kAsn1ErrMalformed = 1052;  // out of data, bad length, refused form
inline constexpr std::uint32_t kAsn1ErrBadTag = 1053;     // unexpected tag, missing list element
inline constexpr std::uint32_t kAsn1ErrWrongAny = 1054;   // ANY DEFINED BY used without its OID
inline constexpr std::uint32_t kAsn1ErrMissing = 1055;    // a required component is missing
inline constexpr std::uint32_t kAsn1ErrOidText = 1056;    // dotted OID text that does not parse

inline constexpr std::uint64_t kAsn1Indefinite = ~std::uint64_t{0};
// Constructed values nested deeper than this fail to decode.
inline constexpr std::uint32_t kAsn1MaxDepth = 100;

class VESK_EXPORT Asn1Stream {
public:
    // An encoding stream (empty; the first write reserves room).
    explicit Asn1Stream(bool der) noexcept : der_(der) {}
    // A decoding stream over bytes that outlive it.
    Asn1Stream(const std::uint8_t* data, std::uint64_t size, bool der) noexcept
        : cursor_(const_cast<std::uint8_t*>(data)), remaining_(data ? size : 0), der_(der) {}
    Asn1Stream(const Buffer& input, bool der) noexcept;
    Asn1Stream(const Asn1Stream& other) noexcept;
    Asn1Stream& operator=(const Asn1Stream&) = delete;
    ~Asn1Stream();

    virtual bool is_der() const { return der_; }

    // --- decoding -----------------------------------------------------
    std::uint64_t remaining() const noexcept { return remaining_; }
    // The next byte to read (decoding) or the first byte written (encoding);
    // valid for remaining() bytes when decoding.
    const std::uint8_t* data() const noexcept { return cursor_; }
    // The cursor, or 1052 "Out of data decoding" when nothing remains.
    [[nodiscard]] std::uint32_t cursor(const std::uint8_t** out) const;
    // Moves n bytes on; 1052 "Out of data decoding" (stream unmoved) past the end.
    [[nodiscard]] std::uint32_t skip(std::uint64_t n);
    [[nodiscard]] std::uint32_t read_tag(std::uint32_t* tag, bool* constructed);
    // A definite length is also checked against the bytes left behind it.
    [[nodiscard]] std::uint32_t read_length(std::uint64_t* length);
    [[nodiscard]] std::uint32_t peek_tag(std::uint32_t* tag) const;
    bool at_eoc() const noexcept { return remaining_ >= 2 && cursor_[0] == 0 && cursor_[1] == 0; }
    [[nodiscard]] std::uint32_t read_eoc();
    // With the cursor on a value's first length octet: a new heap block with
    // the length octets and the contents as they stand. The stream does not
    // move. For an indefinite length the block is the single octet 80.
    [[nodiscard]] std::uint32_t read_value_block(std::uint8_t** block) const;
    // Reads one octet and moves on; 1052 when nothing remains.
    [[nodiscard]] std::uint32_t post_increment(std::uint8_t* octet);
    std::uint64_t last_length() const noexcept { return last_length_; }
    // A decoding stream over the next n bytes (n <= remaining()), same rules
    // and nesting depth.
    Asn1Stream sub_stream(std::uint64_t n) const noexcept;

    // Nesting of constructed values: enter() fails with 1052 beyond
    // kAsn1MaxDepth. Asn1Nesting pairs the two.
    [[nodiscard]] std::uint32_t enter();
    void leave() noexcept { if (depth_) --depth_; }
    std::uint32_t depth() const noexcept { return depth_; }

    // --- encoding -----------------------------------------------------
    [[nodiscard]] std::uint32_t reserve(std::uint64_t n);
    [[nodiscard]] std::uint32_t write_length(std::uint64_t length, std::uint64_t* count);
    // Writes the identifier octets of a tag word (0x20 added when constructed).
    [[nodiscard]] std::uint32_t write_tag(std::uint32_t tag, bool constructed, std::uint64_t* count);
    // Writes a value block (contents, then a minimal length).
    [[nodiscard]] std::uint32_t write_value_block(const std::uint8_t* block, std::uint64_t* count);
    // Writes bytes as they stand.
    [[nodiscard]] std::uint32_t write_bytes(const std::uint8_t* bytes, std::uint64_t n);
    std::uint64_t written() const noexcept { return buffer_ ? capacity_ - remaining_ : 0; }

    // Encoding: the bytes written; decoding: the bytes not yet read.
    std::span<const std::uint8_t> view() const noexcept {
        return {cursor_, static_cast<std::size_t>(buffer_ ? capacity_ - remaining_ : remaining_)};
    }
    [[nodiscard]] std::uint32_t to_buffer(Buffer* out) const;
    // As to_buffer, for the end of an encoding: the stream's own block goes
    // to out without a copy, and the stream is left empty.
    [[nodiscard]] std::uint32_t take_buffer(Buffer* out);

private:
    std::uint8_t* cursor_ = nullptr;
    std::uint64_t remaining_ = 0;
    std::uint8_t* buffer_ = nullptr;
    std::uint64_t capacity_ = 0;
    bool der_ = false;
    std::uint64_t last_length_ = 0;
    std::uint32_t depth_ = 0;
};

class Asn1BerStream : public Asn1Stream {
public:
    Asn1BerStream() noexcept : Asn1Stream(false) {}
    Asn1BerStream(const std::uint8_t* data, std::uint64_t size) noexcept : Asn1Stream(data, size, false) {}
    explicit Asn1BerStream(std::span<const std::uint8_t> in) noexcept : Asn1Stream(in.data(), in.size(), false) {}
    explicit Asn1BerStream(const Buffer& in) noexcept : Asn1Stream(in, false) {}
};

class Asn1DerStream : public Asn1Stream {
public:
    Asn1DerStream() noexcept : Asn1Stream(true) {}
    Asn1DerStream(const std::uint8_t* data, std::uint64_t size) noexcept : Asn1Stream(data, size, true) {}
    explicit Asn1DerStream(std::span<const std::uint8_t> in) noexcept : Asn1Stream(in.data(), in.size(), true) {}
    explicit Asn1DerStream(const Buffer& in) noexcept : Asn1Stream(in, true) {}
};

class Asn1Nesting {
public:
    explicit Asn1Nesting(Asn1Stream& s) noexcept : s_(s) {}
    [[nodiscard]] std::uint32_t enter() {
        std::uint32_t rc = s_.enter();
        entered_ = rc == 0;
        return rc;
    }
    ~Asn1Nesting() { if (entered_) s_.leave(); }
    Asn1Nesting(const Asn1Nesting&) = delete;
    Asn1Nesting& operator=(const Asn1Nesting&) = delete;

private:
    Asn1Stream& s_;
    bool entered_ = false;
};

// Value blocks: [length octets][contents].
// Length octets of a block (1 for the short form and for 80).
VESK_EXPORT std::uint64_t asn1_block_header_size(const std::uint8_t* block) noexcept;
// The contents length recorded in a block.
VESK_EXPORT std::uint64_t asn1_block_contents_length(const std::uint8_t* block) noexcept;
inline const std::uint8_t* asn1_block_contents(const std::uint8_t* block) noexcept {
    return block + asn1_block_header_size(block);
}
// A new heap block holding a minimal length and the bytes (null bytes: the
// contents are left for the caller to fill); null when memory runs out.
VESK_EXPORT std::uint8_t* asn1_make_block(const std::uint8_t* contents, std::uint64_t n) noexcept;

} // namespace vesk
