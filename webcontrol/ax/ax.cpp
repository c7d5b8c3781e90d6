// Object safety, dispatch names, the script side of a call and the memory
// stream of the script-host stand-in.
#include "webcontrol/ax/ax.h"

#include <cstring>
#include <limits>
#include <new>

namespace vesk::ax {

// Answers script-style calls with HRESULTs. put_property, get_property and call_method all go
// through invoke_by_name, which asks the object for the name's identifier and then invokes it
// once. find_member is the table lookup with which an object can answer such a name query.
// SafetyOptions holds a fixed supported mask and a current set that stays within it. MemoryStream
// holds a byte vector and one position that read, write and seek share.
HRESULT SafetyOptions::get(HRESULT answers, std::uint32_t* supported, std::uint32_t* enabled) const {
    if (!supported || !enabled) return E_POINTER;
    if (!succeeded(answers)) {
        *supported = 0;
        *enabled = 0;
        return answers;
    }
    *supported = supported_;
    *enabled = current_;
    return S_OK;
}

HRESULT SafetyOptions::set(HRESULT answers, std::uint32_t mask, std::uint32_t enabled) {
    if (!succeeded(answers)) return E_NOINTERFACE;
    // One unsupported bit in the mask refuses the whole call before current_ is touched, so
    // current_ stays a subset of supported_.
    if (mask & ~supported_) return E_FAIL;
    // Bits outside the mask keep their value, and enabled bits outside it are ignored: current 1,
    // mask 2, enabled 2 gives (1 & ~2) | (2 & 2) = 3.
    current_ = (current_ & ~mask) | (mask & enabled);
    return S_OK;
}

namespace {
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }
} // namespace

bool equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

HRESULT find_member(std::span<const DispMember> members, std::u16string_view name, DispId* id) {
    if (!id) return E_POINTER;
    for (const DispMember& m : members) {
        if (equal_ignoring_case(m.name, name)) {
            *id = m.id;
            return S_OK;
        }
    }
    *id = -1;
    return DISP_E_UNKNOWNNAME;
}

namespace {
HRESULT invoke_by_name(IDispatch* object, std::u16string_view name, std::uint16_t flags, std::span<Variant> args,
                       Variant* result, ExcepInfo* info) {
    if (!object) return E_POINTER;
    DispId id = -1;
    if (HRESULT hr = object->get_ids_of_names(name, &id); !succeeded(hr)) return hr;
    return object->invoke(id, flags, args, result, info);
}
} // namespace

HRESULT put_property(IDispatch* object, std::u16string_view name, Variant value, ExcepInfo* info) {
    // The span covers this call's own copy of the value, so anything the object writes into the
    // argument does not reach the caller.
    return invoke_by_name(object, name, DISPATCH_PROPERTYPUT, std::span<Variant>(&value, 1), nullptr, info);
}

HRESULT get_property(IDispatch* object, std::u16string_view name, Variant* value, ExcepInfo* info) {
    return invoke_by_name(object, name, DISPATCH_PROPERTYGET, {}, value, info);
}

HRESULT call_method(IDispatch* object, std::u16string_view name, std::span<Variant> args, Variant* result,
                    ExcepInfo* info) {
    return invoke_by_name(object, name, DISPATCH_METHOD, args, result, info);
}

Bstr as_bstr(const Variant& v) {
    if (const Bstr* s = std::get_if<Bstr>(&v)) return *s;
    return std::nullopt;
}

HRESULT MemoryStream::query_interface(const IID& id, void** out) { return query_com_interfaces<IStream>(this, id, out); }

HRESULT MemoryStream::read(void* data, std::uint32_t size, std::uint32_t* done) {
    if (!data && size) return E_POINTER;
    // seek may leave the position past the end, where the unsigned subtraction would wrap. At
    // position 12 of 10 bytes, left is 0 and the read succeeds with no bytes.
    std::uint64_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    std::uint32_t n = left < size ? std::uint32_t(left) : size;
    if (n) std::memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    if (done) *done = n;
    return S_OK;
}

HRESULT MemoryStream::write(const void* data, std::uint32_t size, std::uint32_t* done) {
    if (!data && size) return E_POINTER;
    try {
        // The vector grows but is not cut. Writing 2 bytes at position 6 of a 4-byte stream
        // resizes it to 8, with bytes 4 and 5 zero.
        if (position_ + size > bytes_.size()) bytes_.resize(std::size_t(position_ + size));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (size) std::memcpy(bytes_.data() + position_, data, size);
    position_ += size;
    if (done) *done = size;
    return S_OK;
}

HRESULT MemoryStream::seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position) {
    std::int64_t base = 0;
    switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = std::int64_t(position_); break;
    case STREAM_SEEK_END: base = std::int64_t(bytes_.size()); break;
    default: return E_INVALIDARG;
    }
    // The upper bound is tested by subtraction, so the sum is not formed when it would overflow. A
    // target past the end is accepted, and a refused seek leaves position_ as it was.
    if ((move < 0 && base + move < 0) || (move > 0 && base > std::numeric_limits<std::int64_t>::max() - move))
        return E_INVALIDARG;
    position_ = std::uint64_t(base + move);
    if (position) *position = position_;
    return S_OK;
}

} // namespace vesk::ax
