// sComAny, the typed value: bytes 0-15 of its buffer are the type
// identifier, the body follows, written with big-endian primitives; objects
// the body names by index sit in a list beside it.
//
// On the wire (type code 13): type (16 bytes), u32 body length, the body,
// u32 entry count, then per entry its IID (16 bytes) and the object as the
// stream writes objects. Reading checks the body length against the stream
// piece by piece (never allocating more than the message holds) and object
// indices against the entry list; the body's contents are the kind's affair.
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/scom.h"
#include "core/runtime/scom/stream.h"

namespace vesk {

namespace {

// Most values are a type and a few numbers or objects: a first buffer that
// fits the allocator's small-block caches costs far less to make and free.
constexpr std::uint64_t kAnyInitialCapacity = 256;
// A body is read from the stream in pieces of this size, so that a length
// the message does not back fails before much is allocated.
constexpr std::uint64_t kAnyReadPiece = 65536;

class sComAny final : public ISComAny, public ISComMarshal, public sComBase {
public:
    static sComAny* create() {
        auto* a = new (std::nothrow) sComAny();
        if (!a) return nullptr;
        a->buffer_ = static_cast<std::uint8_t*>(std::malloc(kAnyInitialCapacity));
        if (!a->buffer_) {
            delete a;
            return nullptr;
        }
        a->capacity_ = kAnyInitialCapacity;
        return a;
    }

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISComAny, ISComMarshal>(this, id, out);
    }

    std::uint32_t set_type(const IID& type) override {
        secure_wipe(buffer_, static_cast<std::size_t>(used_));
        used_ = length_ = cursor_ = 0;
        objects_.clear();
        return write_bytes(&type, 16);
    }

    std::uint32_t is_type(const IID& type, std::uint32_t* is) override {
        if (is) *is = 0;
        cursor_ = 0;
        IID have{};
        if (std::uint32_t rc = read_bytes(&have, 16)) return rc;
        if (is && have == type) *is = 1;
        return 0;
    }

    std::uint32_t write_u8(std::uint8_t v) override { return write_bytes(&v, 1); }
    std::uint32_t read_u8(std::uint8_t* v) override { return read_be(v, 1); }
    std::uint32_t write_u16(std::uint16_t v) override { return write_be(v, 2); }
    std::uint32_t read_u16(std::uint16_t* v) override { return read_be(v, 2); }
    std::uint32_t write_u32(std::uint32_t v) override { return write_be(v, 4); }
    std::uint32_t read_u32(std::uint32_t* v) override { return read_be(v, 4); }
    std::uint32_t write_u64(std::uint64_t v) override { return write_be(v, 8); }
    std::uint32_t read_u64(std::uint64_t* v) override { return read_be(v, 8); }

    std::uint32_t write_string(const char* text) override {
        std::size_t n = text ? std::strlen(text) : 0;
        if (n > 0xFFFFFFFFu) return kSComNoMemory;
        if (std::uint32_t rc = make_room(4 + n)) return rc;
        (void)write_u32(std::uint32_t(n));
        return write_bytes(text, n);
    }

    std::uint32_t read_string(char** text) override {
        std::uint32_t n = 0;
        if (std::uint32_t rc = read_u32(&n)) return rc;
        if (n > remaining()) return kSComReadPastEnd;
        char* s = VeskStringAlloc(n);
        if (!s) return kSComNoMemory;
        (void)read_bytes(s, n);
        if (text) *text = s;
        else VeskStringFree(s);
        return 0;
    }

    std::uint32_t write_wstring(const char16_t* text) override {
        std::size_t n = 0;
        if (text)
            while (text[n]) ++n;
        if (n > 0x7FFFFFFFu) return kSComNoMemory;
        if (std::uint32_t rc = make_room(4 + 2 * std::uint64_t(n))) return rc;
        (void)write_u32(std::uint32_t(n));
        for (std::size_t i = 0; i < n; ++i) (void)write_u16(text[i]);
        return 0;
    }

    std::uint32_t read_wstring(char16_t** text) override {
        std::uint32_t n = 0;
        if (std::uint32_t rc = read_u32(&n)) return rc;
        if (n > remaining() / 2) return kSComReadPastEnd;
        auto* w = reinterpret_cast<char16_t*>(VeskBufferAlloc((std::uint64_t(n) + 1) * 2));
        if (!w) return kSComNoMemory;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint16_t u = 0;
            (void)read_u16(&u);
            w[i] = char16_t(u);
        }
        w[n] = 0;
        if (text) *text = w;
        else VeskBufferFree(w);
        return 0;
    }

    std::uint32_t write_object(IBase* object, const IID& iid) override {
        std::size_t index = 0;
        while (index < objects_.size() && objects_[index].second.get() != object) ++index;
        if (index > 0xFFFFFFFFu) return kSComNoMemory;
        if (std::uint32_t rc = make_room(4)) return rc;
        if (index == objects_.size()) {
            try {
                objects_.emplace_back(iid, sComMember<IBase>(object));
            } catch (...) {
                return kSComNoMemory;
            }
        }
        return write_u32(std::uint32_t(index));
    }

    std::uint32_t read_object(void** out, const IID& iid) override {
        if (!out) return kSComNoObject;
        std::uint32_t index = 0;
        if (std::uint32_t rc = read_u32(&index)) return rc;
        if (index >= objects_.size()) return kSComReadPastEnd;
        auto& [id, object] = objects_[index];
        if (!object) {
            *out = nullptr;
            return 0;
        }
        if (id == iid) {
            object->add_ref();
            *out = object.get();
            return 0;
        }
        return object->query_interface(iid, out);
    }

    std::uint32_t write_bytes(const void* src, std::uint64_t n) override {
        if (!n) return 0;
        if (!src) return kSComBadType;
        if (std::uint32_t rc = make_room(n)) return rc;
        std::memcpy(buffer_ + length_, src, static_cast<std::size_t>(n));
        length_ += n;
        if (length_ > used_) used_ = length_;
        return 0;
    }

    std::uint32_t read_bytes(void* dst, std::uint64_t n) override {
        if (n > remaining()) return kSComReadPastEnd;
        if (dst && n) std::memcpy(dst, buffer_ + cursor_, static_cast<std::size_t>(n));
        cursor_ += n;
        return 0;
    }

    std::uint32_t write_guid(const IID& id) override { return write_bytes(&id, 16); }
    std::uint32_t read_guid(IID* id) override {
        IID tmp{};
        if (std::uint32_t rc = read_bytes(&tmp, 16)) return rc;
        if (id) *id = tmp;
        return 0;
    }

    // --- ISComMarshal: a typed value travels as type 13, never by value.
    std::uint32_t get_type(IID*, std::uint32_t) override { return 0; }

    std::uint32_t marshal(ISComMarshalStream* stream, std::uint32_t) override {
        if (!stream) return kSComBadType;
        // Without a type (or with the all-zero one, which stands for null on
        // the wire) the receiver could not find the end of the value.
        static constexpr std::uint8_t zero[16] = {};
        if (length_ < 16 || std::memcmp(buffer_, zero, 16) == 0) return kSComBadType;
        std::uint64_t body = length_ - 16;
        if (body > 0xFFFFFFFFu || objects_.size() > 0xFFFFFFFFu) return kSComNoMemory;
        if (std::uint32_t rc = stream->write_bytes(buffer_, 16)) return rc;
        if (std::uint32_t rc = stream->write_u32(std::uint32_t(body))) return rc;
        if (std::uint32_t rc = stream->write_bytes(buffer_ + 16, body)) return rc;
        if (std::uint32_t rc = stream->write_u32(std::uint32_t(objects_.size()))) return rc;
        for (auto& [id, object] : objects_) {
            if (std::uint32_t rc = stream->write_guid(id)) return rc;
            if (std::uint32_t rc = stream->write_object(object.get(), id)) return rc;
        }
        return 0;
    }

    // Called right after set_type (the type is in place).
    std::uint32_t unmarshal(ISComMarshalStream* stream, std::uint32_t) override {
        if (!stream) return kSComBadType;
        std::uint32_t body = 0;
        if (std::uint32_t rc = stream->read_u32(&body)) return rc;
        for (std::uint64_t left = body; left;) {
            std::uint64_t piece = left < kAnyReadPiece ? left : kAnyReadPiece;
            if (std::uint32_t rc = make_room(piece)) return rc;
            if (std::uint32_t rc = stream->read_bytes(buffer_ + length_, piece)) return rc;
            length_ += piece;
            if (length_ > used_) used_ = length_;
            left -= piece;
        }
        std::uint32_t count = 0;
        if (std::uint32_t rc = stream->read_u32(&count)) return rc;
        // Each entry takes bytes of the stream, so a count the message does
        // not back ends at the first missing entry.
        for (std::uint32_t i = 0; i < count; ++i) {
            IID id{};
            if (std::uint32_t rc = stream->read_guid(&id)) return rc;
            sComMember<IBase> object;
            if (std::uint32_t rc = stream->read_object(object.put_void(), id)) return rc;
            try {
                objects_.emplace_back(id, std::move(object));
            } catch (...) {
                return kSComNoMemory;
            }
        }
        return 0;
    }

private:
    sComAny() = default;
    ~sComAny() override {
        secure_wipe(buffer_, static_cast<std::size_t>(used_));
        std::free(buffer_);
    }

    std::uint64_t remaining() const noexcept { return length_ - cursor_; }

    std::uint32_t make_room(std::uint64_t n) {
        if (n <= capacity_ && capacity_ - n >= length_) return 0;
        std::uint64_t cap = capacity_ + n + 8192;
        auto* fresh = cap < SIZE_MAX / 2 ? static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(cap)))
                                         : nullptr;
        if (!fresh) {
            VESK_TRACE(TRC_ERROR, "sCom: Any realloc failed\n");
            return kSComNoMemory;
        }
        if (length_) std::memcpy(fresh, buffer_, static_cast<std::size_t>(length_));
        secure_wipe(buffer_, static_cast<std::size_t>(used_));
        std::free(buffer_);
        buffer_ = fresh;
        capacity_ = cap;
        used_ = length_;
        return 0;
    }

    template <class T>
    std::uint32_t write_be(T v, int n) {
        std::uint8_t b[8];
        for (int i = 0; i < n; ++i) b[i] = std::uint8_t(std::uint64_t(v) >> (8 * (n - 1 - i)));
        return write_bytes(b, std::uint64_t(n));
    }
    template <class T>
    std::uint32_t read_be(T* v, int n) {
        if (remaining() < std::uint64_t(n)) return kSComReadPastEnd;
        std::uint64_t x = 0;
        for (int i = 0; i < n; ++i) x = (x << 8) | buffer_[cursor_ + i];
        cursor_ += std::uint64_t(n);
        if (v) *v = T(x);
        return 0;
    }

    std::uint8_t* buffer_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t cursor_ = 0;
    // Bytes ever written (what is wiped when the buffer goes).
    std::uint64_t used_ = 0;
    std::vector<std::pair<IID, sComMember<IBase>>> objects_;
};

} // namespace

} // namespace vesk

extern "C" std::uint32_t sComCreateAny(vesk::ISComAny** out) {
    if (!out) return vesk::kSComNoMemory;
    auto* a = vesk::sComAny::create();
    if (!a) return vesk::kSComNoMemory;
    *out = a;
    return 0;
}
