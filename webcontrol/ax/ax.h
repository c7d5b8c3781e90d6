#pragma once
// The script-host stand-in of the web signing control: the few COM
// interfaces a page's script and its browser use on such a control, as
// pure-virtual classes in COM's slot order, over the tree's object model
// (reference counts, identifiers). Results are HRESULTs; strings are
// UTF-16 with a null string distinct from an empty one, as BSTRs are.
//
// Nothing here knows a browser: the native-messaging host and the tests
// drive objects through IDispatch and give them a site of their own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/runtime/base/object_model.h"

namespace vesk::ax {

using HRESULT = std::int32_t;
using DispId = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = std::int32_t(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = std::int32_t(0x80004002u);
inline constexpr HRESULT E_POINTER = std::int32_t(0x80004003u);
inline constexpr HRESULT E_FAIL = std::int32_t(0x80004005u);
inline constexpr HRESULT E_ACCESSDENIED = std::int32_t(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = std::int32_t(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = std::int32_t(0x80070057u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = std::int32_t(0x80040111u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = std::int32_t(0x80040110u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = std::int32_t(0x80020006u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = std::int32_t(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = std::int32_t(0x80020005u);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = std::int32_t(0x8002000Eu);
inline constexpr HRESULT DISP_E_EXCEPTION = std::int32_t(0x80020009u);
inline constexpr HRESULT STG_E_READFAULT = std::int32_t(0x8003001Eu);

inline bool succeeded(HRESULT hr) { return hr >= 0; }

// A BSTR: null (no string) or a text, which may be empty.
using Bstr = std::optional<std::u16string>;

// The variant types a script passes to and gets from this control: a
// string, a 32-bit integer or a boolean (or nothing).
using Variant = std::variant<std::monostate, Bstr, std::int32_t, bool>;

// What a failed member leaves for the script (EXCEPINFO's useful part).
struct ExcepInfo {
    HRESULT scode = S_OK;
    std::u16string source;
    std::u16string description;
};

class IUnknown {
public:
    static constexpr IID iid = make_guid("00000000-0000-0000-C000-000000000046");
    virtual HRESULT query_interface(const IID& id, void** out) = 0;
    virtual std::uint32_t add_ref() = 0;
    virtual std::uint32_t release() = 0;

protected:
    ~IUnknown() = default;
};

// Invoke flags, as COM numbers them.
inline constexpr std::uint16_t DISPATCH_METHOD = 1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUT = 4;

class IDispatch : public IUnknown {
public:
    static constexpr IID iid = make_guid("00020400-0000-0000-C000-000000000046");
    virtual HRESULT get_type_info_count(std::uint32_t* count) = 0;
    // The identifier of a member by name, compared ignoring case.
    virtual HRESULT get_ids_of_names(std::u16string_view name, DispId* id) = 0;
    // Arguments in the order the script wrote them (not COM's reversed
    // order); out arguments are written in place. `result` may be null.
    // A member that fails with its own text answers DISP_E_EXCEPTION and
    // fills `info` (when given).
    virtual HRESULT invoke(DispId id, std::uint16_t flags, std::span<Variant> args, Variant* result,
                           ExcepInfo* info) = 0;

protected:
    ~IDispatch() = default;
};

inline constexpr std::uint32_t INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
inline constexpr std::uint32_t INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;

class IObjectSafety : public IUnknown {
public:
    static constexpr IID iid = make_guid("CB5BDC81-93C1-11CF-8F20-00805F2CD064");
    virtual HRESULT get_interface_safety_options(const IID& id, std::uint32_t* supported,
                                                 std::uint32_t* enabled) = 0;
    virtual HRESULT set_interface_safety_options(const IID& id, std::uint32_t mask, std::uint32_t enabled) = 0;

protected:
    ~IObjectSafety() = default;
};

class IServiceProvider : public IUnknown {
public:
    static constexpr IID iid = make_guid("6D5140C1-7436-11CE-8034-00AA006009FA");
    virtual HRESULT query_service(const IID& service, const IID& id, void** out) = 0;

protected:
    ~IServiceProvider() = default;
};

inline constexpr IID SID_SWebBrowserApp = make_guid("0002DF05-0000-0000-C000-000000000046");
inline constexpr IID SID_STopLevelBrowser = make_guid("4C96BE40-915C-11CF-99D3-00AA004AE837");

// The part of the browser a control uses: the page's location, navigation
// with post data, and the status text.
class IWebBrowser2 : public IUnknown {
public:
    static constexpr IID iid = make_guid("D30C1661-CDAF-11D0-8A3E-00C04FC9E26E");
    virtual HRESULT get_location_url(Bstr* url) = 0;
    virtual HRESULT navigate(const Bstr& url, const Bstr& target, std::span<const std::uint8_t> post_data,
                             const Bstr& headers) = 0;
    virtual HRESULT put_status_text(const Bstr& text) = 0;

protected:
    ~IWebBrowser2() = default;
};

class IObjectWithSite : public IUnknown {
public:
    static constexpr IID iid = make_guid("FC4801A3-2BA9-11CF-A229-00AA003D7352");
    virtual HRESULT set_site(IUnknown* site) = 0;
    virtual HRESULT get_site(const IID& id, void** out) = 0;

protected:
    ~IObjectWithSite() = default;
};

inline constexpr std::uint32_t STREAM_SEEK_SET = 0;
inline constexpr std::uint32_t STREAM_SEEK_CUR = 1;
inline constexpr std::uint32_t STREAM_SEEK_END = 2;

// A byte stream with a position.
class IStream : public IUnknown {
public:
    static constexpr IID iid = make_guid("0000000C-0000-0000-C000-000000000046");
    // Up to `size` bytes; *done says how many came (0 at the end, S_OK).
    virtual HRESULT read(void* data, std::uint32_t size, std::uint32_t* done) = 0;
    virtual HRESULT write(const void* data, std::uint32_t size, std::uint32_t* done) = 0;
    virtual HRESULT seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position) = 0;

protected:
    ~IStream() = default;
};

class IPersistStreamInit : public IUnknown {
public:
    static constexpr IID iid = make_guid("7FD52380-4E07-101B-AE2D-08002B2EC713");
    virtual HRESULT get_class_id(IID* clsid) = 0;
    virtual HRESULT is_dirty() = 0;
    virtual HRESULT load(IStream* stream) = 0;
    virtual HRESULT save(IStream* stream, bool clear_dirty) = 0;
    virtual HRESULT get_size_max(std::uint64_t* size) = 0;
    virtual HRESULT init_new() = 0;

protected:
    ~IPersistStreamInit() = default;
};

class IClassFactory : public IUnknown {
public:
    static constexpr IID iid = make_guid("00000001-0000-0000-C000-000000000046");
    virtual HRESULT create_instance(IUnknown* outer, const IID& id, void** out) = 0;
    virtual HRESULT lock_server(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

// query_interface of an object implementing the interfaces Is... (every
// interface it answers, bases in a chain included); IUnknown is answered
// through the first one.
template <class First, class... Rest, class Self>
HRESULT query_com_interfaces(Self* self, const IID& id, void** out) noexcept {
    if (!out) return E_POINTER;
    void* found = nullptr;
    if (id == IUnknown::iid || id == First::iid) {
        found = static_cast<First*>(self);
    } else {
        ((id == Rest::iid ? (void)(found = static_cast<Rest*>(self)) : (void)0), ...);
    }
    *out = found;
    if (!found) return E_NOINTERFACE;
    static_cast<First*>(self)->add_ref();
    return S_OK;
}

// ---- Object safety ----------------------------------------------------------

// The safety options of an object that supports exactly `supported`: the
// current set starts empty; a mask with any other bit is refused.
class SafetyOptions {
public:
    explicit SafetyOptions(std::uint32_t supported) : supported_(supported) {}
    // `answers`: the object's answer to a query for the interface.
    HRESULT get(HRESULT answers, std::uint32_t* supported, std::uint32_t* enabled) const;
    HRESULT set(HRESULT answers, std::uint32_t mask, std::uint32_t enabled);
    std::uint32_t current() const { return current_; }

private:
    std::uint32_t supported_;
    std::uint32_t current_ = 0;
};

// ---- Dispatch names ------------------------------------------------------------

struct DispMember {
    const char16_t* name;
    DispId id;
};
// Equal ignoring ASCII case (member names, schemes, encodings).
bool equal_ignoring_case(std::u16string_view a, std::u16string_view b);
// The identifier of `name` in a table, compared ignoring ASCII case.
HRESULT find_member(std::span<const DispMember> members, std::u16string_view name, DispId* id);

// ---- The script side -----------------------------------------------------------

// What a script's "obj.Name = value", "obj.Name" and "obj.Name(args)" do:
// the name looked up, then one invoke. `info` may be null.
HRESULT put_property(IDispatch* object, std::u16string_view name, Variant value, ExcepInfo* info = nullptr);
HRESULT get_property(IDispatch* object, std::u16string_view name, Variant* value, ExcepInfo* info = nullptr);
HRESULT call_method(IDispatch* object, std::u16string_view name, std::span<Variant> args, Variant* result,
                    ExcepInfo* info = nullptr);

// The string a variant holds (null for other types).
Bstr as_bstr(const Variant& v);

// ---- Streams -------------------------------------------------------------------

// A stream over a growing byte vector in memory.
class MemoryStream final : public IStream, public sComBase {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    SCOM_IMPLEMENT_REFCOUNT
    HRESULT query_interface(const IID& id, void** out) override;
    HRESULT read(void* data, std::uint32_t size, std::uint32_t* done) override;
    HRESULT write(const void* data, std::uint32_t size, std::uint32_t* done) override;
    HRESULT seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position) override;

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::uint64_t position() const { return position_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

} // namespace vesk::ax
