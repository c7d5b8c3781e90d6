#pragma once
// sComStream, the marshal stream: a growable byte buffer with a read cursor
// and the big-endian encodings of every type code. Made for one peer (object
// references are exported to or resolved through it) or without a peer for
// calls inside the process (objects travel as pointers that the stream keeps
// alive, and only pointers the stream itself kept are accepted back).
//
// Reading: every length, count and index from the bytes is checked against
// what remains before anything is allocated or copied; a read that does not
// fit gives 108 and the caller abandons the stream. Texts and blobs read by
// the stream are wiped before release_value frees them (PINs and passwords
// travel as plain text parameters), and the stream wipes its own buffer when
// it frees or moves it.
#include <cstdint>
#include <vector>

#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/scom/context.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

class sComStream final : public ISComMarshalStream, public sComBase {
public:
    static constexpr std::uint64_t kInitialCapacity = 8192;

    // A new stream with an owned buffer (107 when it cannot be had); peer may
    // be null.
    [[nodiscard]] static std::uint32_t create(ISComProto* peer, sComStream** out);
    // A stream over bytes someone else owns (read in place; copied at the
    // first write that needs more than capacity).
    [[nodiscard]] static std::uint32_t create_over(ISComProto* peer, std::uint8_t* data, std::uint64_t length,
                                                   std::uint64_t capacity, sComStream** out);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t write_bytes(const void* src, std::uint64_t n) override;
    std::uint32_t read_bytes(void* dst, std::uint64_t n) override;
    std::uint32_t write_value(std::uint32_t type, const void* extra, void* location, void* next) override;
    std::uint32_t read_value(std::uint32_t type, const void* extra, void* location, void* next) override;
    std::uint32_t release_value(std::uint32_t type, const void* extra, void* location, void* next,
                                sComObjectList* kept) override;
    std::uint32_t write_u8(std::uint8_t v) override;
    std::uint32_t read_u8(std::uint8_t* v) override;
    std::uint32_t write_u16(std::uint16_t v) override;
    std::uint32_t read_u16(std::uint16_t* v) override;
    std::uint32_t write_u32(std::uint32_t v) override;
    std::uint32_t read_u32(std::uint32_t* v) override;
    std::uint32_t write_u64(std::uint64_t v) override;
    std::uint32_t read_u64(std::uint64_t* v) override;
    std::uint32_t write_string(const char* text) override;
    std::uint32_t read_string(char** text) override;
    std::uint32_t write_wstring(const char16_t* text) override;
    std::uint32_t read_wstring(char16_t** text) override;
    std::uint32_t write_object(IBase* object, const IID& iid) override;
    std::uint32_t read_object(void** out, const IID& iid) override;
    std::uint32_t write_struct(const void* structure, const sComStructDesc* desc) override;
    std::uint32_t read_struct(void* structure, const sComStructDesc* desc) override;
    std::uint32_t write_blob(const void* data, std::uint32_t n) override;
    std::uint32_t read_blob(std::uint8_t** data, std::uint32_t* n) override;
    std::uint32_t write_guid(const IID& id) override;
    std::uint32_t read_guid(IID* id) override;
    std::uint32_t set_content(const void* src, std::uint64_t n) override;
    std::uint32_t reset(std::uint64_t length) override;

    // Typed values (type 13) from / into an ISComAny* variable.
    [[nodiscard]] std::uint32_t write_any(ISComAny* value);
    [[nodiscard]] std::uint32_t read_any(ISComAny** variable);
    // Releases every member of a structure (no kept-objects list).
    [[nodiscard]] std::uint32_t release_struct(void* structure, const sComStructDesc* desc);

    // --- For the message layer.
    // Room for n more bytes.
    [[nodiscard]] std::uint32_t reserve(std::uint64_t n);
    // Appends n bytes, growing to exactly length + n.
    [[nodiscard]] std::uint32_t append_raw(const void* src, std::uint64_t n);
    // Room for n bytes behind the end of an owned buffer that has it (null
    // otherwise), to be filled in place and added with commit; what is put
    // there is wiped with the buffer even when it is not added.
    [[nodiscard]] std::uint8_t* tail(std::uint64_t n) noexcept;
    // Adds n bytes filled in behind the end (at most what tail gave).
    [[nodiscard]] std::uint32_t commit(std::uint64_t n) noexcept;
    // Takes the other stream's bytes, length and cursor (moving its buffer
    // when it owns one, which leaves it empty).
    [[nodiscard]] std::uint32_t take_over(sComStream* other);
    // Mode 0 absolute, 1 relative; the new cursor, or all ones for another
    // mode or a position beyond the length (nothing changes then).
    std::uint64_t seek(int mode, std::int64_t offset);
    // Overwrites the four bytes at cursor + offset, big-endian; 108 beyond the
    // length.
    [[nodiscard]] std::uint32_t patch_u32(std::uint64_t offset, std::uint32_t value);

    // While lending is on, a blob of at least kLendMin bytes written as a
    // value (not by an object's own marshalling) is not copied in: the stream
    // keeps where it is, and the message layer sends it from there (its
    // bytes come before stream byte `at`). Its owner keeps it as it is until
    // the message is written. reset, take_over and set_content forget it.
    // A blob of that size read while lending is on is not copied out either:
    // the value points into the stream's bytes (wiped with them), stays
    // valid while they do, and release_value only forgets it.
    static constexpr std::uint64_t kLendMin = 16384;
    struct Lent {
        std::uint64_t at;
        const std::uint8_t* data;
        std::uint64_t length;
    };
    void lend(bool on) noexcept { lending_ = on; }
    bool lending() const noexcept { return lending_; }
    // Lending set to `on` for a scope, and back to what it was after.
    class LendScope {
    public:
        LendScope(sComStream* s, bool on) noexcept : s_(s), was_(s->lending_) { s->lending_ = on; }
        ~LendScope() { s_->lending_ = was_; }
        LendScope(const LendScope&) = delete;
        LendScope& operator=(const LendScope&) = delete;

    private:
        sComStream* s_;
        bool was_;
    };
    const std::vector<Lent>& lent() const noexcept { return lent_; }

    const std::uint8_t* data() const noexcept { return data_; }
    std::uint8_t* data() noexcept { return data_; }
    std::uint64_t length() const noexcept { return length_; }
    std::uint64_t cursor() const noexcept { return cursor_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t remaining() const noexcept { return length_ - cursor_; }
    bool owns_buffer() const noexcept { return owns_; }
    ISComProto* peer() const noexcept { return peer_.get(); }

    // Set when read_object resolved a reference to an object of a process
    // other than the peer; cleared by the user.
    std::uint32_t foreign_object = 0;
    // Objects that live as long as the stream (in-process objects written,
    // third-process proxies passed on).
    sComObjectList kept;

private:
    sComStream() = default;
    ~sComStream() override;

    void free_buffer() noexcept;
    [[nodiscard]] std::uint32_t read_count(std::uint32_t* n, std::uint64_t unit);

    bool owns_ = false;
    std::uint8_t* data_ = nullptr;
    std::uint64_t cursor_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t capacity_ = 0;
    // Bytes ever written into an owned buffer (what free_buffer wipes).
    std::uint64_t used_ = 0;
    bool lending_ = false;
    std::vector<Lent> lent_;
    // Blobs read in place and not yet released.
    std::vector<const std::uint8_t*> in_place_;
    [[nodiscard]] bool forget_in_place(const std::uint8_t* p) noexcept;
    sComMember<ISComProto> peer_;
    // Objects being read by value inside one another.
    static constexpr std::uint32_t kMaxByValueDepth = 32;
    std::uint32_t by_value_depth_ = 0;
};

// The smallest number of bytes a value of this type can take on the wire
// (with a peer when with_peer); used to bound element counts.
std::uint64_t scom_min_wire_size(std::uint32_t type, const void* extra, bool with_peer) noexcept;

} // namespace vesk
