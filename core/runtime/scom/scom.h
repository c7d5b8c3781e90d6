#pragma once
// sCom, the object RPC: interface and struct descriptors with their type
// codes, the type registry, the marshal-stream and typed-value interfaces,
// and the exported start, work, query and shutdown functions.
//
// Interfaces are not marshalled by generated code: each interface that may be
// called across processes is described by a constant sComInterfaceDesc that
// lists its methods in slot order (method i is virtual slot i + 3) with one
// sComParamDesc per parameter. A parameter code is type * 8 + direction
// (1 in, 2 out, 3 in/out); a struct member code is offset * 256 + type.
//
// Where a value lives for each type code (one 64-bit argument word per
// parameter, two for 15 and 16; "location" below is what the stream's
// write_value / read_value / release_value are given):
//   0-9   integers and floats: the value at location
//   10    char* at location (a received text is a library string)
//   11    char16_t* at location (received: VeskBufferAlloc'ed, VeskBufferFree)
//   12    interface pointer at location; extra = its IID
//   13    write_value: location holds the address of an ISComAny* variable;
//         read_value / release_value: the ISComAny* variable is at location;
//         a struct member of type 13 is the ISComAny* variable itself
//   14    the structure at location; extra = its sComStructDesc
//   15    uint8_t* data at location, uint32_t length at next
//   16    length at location (the 64-bit size of vesk::Buffer), data at next
//   17    sComWordArray at location
//   18    sComStructArray at location; extra = the element's sComStructDesc
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

// --- sCom result codes (carried in replies; distinct from the error table)
inline constexpr std::uint32_t kSComOk = 0;
inline constexpr std::uint32_t kSComNotFound = 102;
inline constexpr std::uint32_t kSComNoTypeInfo = 103;
inline constexpr std::uint32_t kSComBadMethod = 104;
inline constexpr std::uint32_t kSComBadType = 105;
inline constexpr std::uint32_t kSComAlreadyThere = 106; // bad scope; handle already registered
inline constexpr std::uint32_t kSComNoMemory = 107;
inline constexpr std::uint32_t kSComReadPastEnd = 108;
inline constexpr std::uint32_t kSComListenFailed = 109;
inline constexpr std::uint32_t kSComConnectFailed = 110;
inline constexpr std::uint32_t kSComWriteFailed = 111;
inline constexpr std::uint32_t kSComEndOfConnection = 112;
inline constexpr std::uint32_t kSComNoObject = 113;
inline constexpr std::uint32_t kSComNotAnObject = 114;
inline constexpr std::uint32_t kSComPeerGone = 115;
inline constexpr std::uint32_t kSComNoContext = 117;
inline constexpr std::uint32_t kSComWaitFailed = 118;
inline constexpr std::uint32_t kSComTimeout = 119;
inline constexpr std::uint32_t kSComNotInitialized = 120;
inline constexpr std::uint32_t kSComEndpointClosed = 121;
inline constexpr std::uint32_t kSComClassNotRegistered = 122;
inline constexpr std::uint32_t kSComClassUnusable = 123;
inline constexpr std::uint32_t kSComBadQueryKind = 124;
inline constexpr std::uint32_t kSComBadQuerySize = 125;
inline constexpr std::uint32_t kSComNoCall = 126;
inline constexpr std::uint32_t kSComPublishFailed = 128;
// The process asked for keeps as many connections as its descriptors allow.
inline constexpr std::uint32_t kSComConnectRefused = 129;

// --- Type codes
enum sComTypeCode : std::uint32_t {
    kSComU8 = 0, kSComI8 = 1, kSComU16 = 2, kSComI16 = 3, kSComU32 = 4, kSComI32 = 5,
    kSComU64 = 6, kSComI64 = 7, kSComFloat = 8, kSComDouble = 9,
    kSComString = 10, kSComWString = 11, kSComInterface = 12, kSComAnyValue = 13,
    kSComStruct = 14, kSComBlobPtrLen = 15, kSComBlobLenPtr = 16,
    kSComWordVector = 17, kSComStructVector = 18,
};
inline constexpr std::uint32_t kSComTypeCount = 19;

inline constexpr std::uint32_t kSComIn = 1;
inline constexpr std::uint32_t kSComOut = 2;
inline constexpr std::uint32_t kSComInOut = 3;

constexpr std::uint32_t scom_param(std::uint32_t type, std::uint32_t direction) { return type * 8 + direction; }
constexpr std::uint32_t scom_param_type(std::uint32_t code) { return code >> 3; }
constexpr std::uint32_t scom_param_dir(std::uint32_t code) { return code & 7; }
constexpr std::uint32_t scom_member(std::uint32_t offset, std::uint32_t type) { return offset * 256 + type; }
constexpr std::uint32_t scom_member_type(std::uint32_t code) { return code & 0xFF; }
constexpr std::uint32_t scom_member_offset(std::uint32_t code) { return code >> 8; }
// Argument words a parameter of this code takes: 2 for types 15 and 16, none
// for an unused direction, else 1.
constexpr unsigned scom_param_words(std::uint32_t code) {
    std::uint32_t d = scom_param_dir(code), t = scom_param_type(code);
    if (d < 1 || d > 3) return 0;
    return (t == kSComBlobPtrLen || t == kSComBlobLenPtr) ? 2 : 1;
}

// --- Descriptors (constant data of the registering module)
struct sComParamDesc {
    std::uint32_t code;
    const void* extra; // type 12: const IID*; types 14, 18: const sComStructDesc*
};

struct sComMethodDesc {
    const char* name;
    std::uint64_t param_count; // low 32 bits used
    const sComParamDesc* params; // may be null when param_count is 0
};

struct sComInterfaceDesc {
    const IID* iid;
    std::uint64_t method_count;
    const sComMethodDesc* methods;
    const sComInterfaceDesc* base; // set to the root descriptor by sComAddInterface when null
};

struct sComMemberDesc {
    const char* name;
    std::uint32_t code;
    const void* extra;
};

struct sComStructDesc {
    std::uint64_t member_count;
    const sComMemberDesc* members;
    std::uint64_t size; // below 2^31
    void (*init)(void* structure);
    void (*free)(void* structure); // in-process calls only
};

// A class whose objects travel by value: `object` serves every request, or
// `factory` makes a new object.
struct sComMarshalClass {
    const IID* type;
    IBase* object;
    std::uint32_t (*factory)(IBase** out);
};

// The element storage of a type-17 parameter.
using sComWordArray = std::vector<std::uint32_t>;

// The element storage of a type-18 parameter: `count` zero-filled structures
// of one descriptor's size, laid out as an array.
class sComStructArray {
public:
    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t element_size() const noexcept { return size_; }
    void* at(std::uint64_t i) noexcept { return bytes_.data() + i * size_; }
    const void* at(std::uint64_t i) const noexcept { return bytes_.data() + i * size_; }
    template <class T> T* as() noexcept { return reinterpret_cast<T*>(bytes_.data()); }
    template <class T> const T* as() const noexcept { return reinterpret_cast<const T*>(bytes_.data()); }
    // Count elements of element_size bytes, all zero (contents are not
    // released here: release the members first). 107 when it cannot grow.
    [[nodiscard]] VESK_EXPORT std::uint32_t resize(std::uint64_t count, std::uint64_t element_size) noexcept;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t count_ = 0;
    std::uint64_t size_ = 0;
};

// The 20-byte object reference, little-endian: kind (0 null, 1 object of a
// process, 2 by value), process id, stub id, cookie.
struct sComStubId {
    std::uint8_t bytes[8];
    friend bool operator==(const sComStubId& a, const sComStubId& b) noexcept {
        return std::memcmp(a.bytes, b.bytes, 8) == 0;
    }
    friend bool operator<(const sComStubId& a, const sComStubId& b) noexcept {
        return std::memcmp(a.bytes, b.bytes, 8) < 0;
    }
};
struct sComObjectRef {
    std::uint32_t kind;
    std::uint32_t pid;
    sComStubId stub_id;
    std::uint32_t cookie;
};
static_assert(sizeof(sComObjectRef) == 20);
inline constexpr std::uint32_t kSComRefNull = 0;
inline constexpr std::uint32_t kSComRefObject = 1;
inline constexpr std::uint32_t kSComRefByValue = 2;

// Orders identifiers bytewise (table keys).
struct GuidLess {
    bool operator()(const Guid& a, const Guid& b) const noexcept { return std::memcmp(&a, &b, 16) < 0; }
};

// Answering this identifier, a proxy copies its 20-byte reference into the
// buffer the out pointer points to (no interface, no reference).
inline constexpr IID kISComProxyIid = make_guid("FCDC00EE-625C-4077-9D2E-D0B13D8FBAA7");

class ISComMarshalStream;

// Objects that travel by value, typed values and call contexts.
class ISComMarshal : public IBase {
public:
    static constexpr IID iid = make_guid("B61AC346-3698-4E77-9B12-B17CF9B37492");
    // 0 (with *type set) when the object takes part in the step named by flags.
    virtual std::uint32_t get_type(IID* type, std::uint32_t flags) = 0;
    virtual std::uint32_t marshal(ISComMarshalStream* stream, std::uint32_t flags) = 0;
    virtual std::uint32_t unmarshal(ISComMarshalStream* stream, std::uint32_t flags) = 0;

protected:
    ~ISComMarshal() = default;
};

// References that must outlive a call (release_value of type 12 moves
// objects here).
using sComObjectList = std::vector<sComMember<IBase>>;

// The big-endian marshal stream of every sCom message.
class ISComMarshalStream : public IBase {
public:
    static constexpr IID iid = make_guid("B71959F8-DE7F-4C24-83E9-220920179262");
    virtual std::uint32_t write_bytes(const void* src, std::uint64_t n) = 0;
    // A null destination skips n bytes.
    virtual std::uint32_t read_bytes(void* dst, std::uint64_t n) = 0;
    virtual std::uint32_t write_value(std::uint32_t type, const void* extra, void* location, void* next) = 0;
    virtual std::uint32_t read_value(std::uint32_t type, const void* extra, void* location, void* next) = 0;
    virtual std::uint32_t release_value(std::uint32_t type, const void* extra, void* location, void* next,
                                        sComObjectList* kept) = 0;
    virtual std::uint32_t write_u8(std::uint8_t v) = 0;
    virtual std::uint32_t read_u8(std::uint8_t* v) = 0;
    virtual std::uint32_t write_u16(std::uint16_t v) = 0;
    virtual std::uint32_t read_u16(std::uint16_t* v) = 0;
    virtual std::uint32_t write_u32(std::uint32_t v) = 0;
    virtual std::uint32_t read_u32(std::uint32_t* v) = 0;
    virtual std::uint32_t write_u64(std::uint64_t v) = 0;
    virtual std::uint32_t read_u64(std::uint64_t* v) = 0;
    virtual std::uint32_t write_string(const char* text) = 0;
    // A new library string (VeskStringFree); "" for a length of 0.
    virtual std::uint32_t read_string(char** text) = 0;
    virtual std::uint32_t write_wstring(const char16_t* text) = 0;
    // A new zero-terminated text from VeskBufferAlloc (VeskBufferFree).
    virtual std::uint32_t read_wstring(char16_t** text) = 0;
    virtual std::uint32_t write_object(IBase* object, const IID& iid) = 0;
    virtual std::uint32_t read_object(void** out, const IID& iid) = 0;
    virtual std::uint32_t write_struct(const void* structure, const sComStructDesc* desc) = 0;
    virtual std::uint32_t read_struct(void* structure, const sComStructDesc* desc) = 0;
    virtual std::uint32_t write_blob(const void* data, std::uint32_t n) = 0;
    // Data from VeskBufferAlloc (null for a length of 0).
    virtual std::uint32_t read_blob(std::uint8_t** data, std::uint32_t* n) = 0;
    virtual std::uint32_t write_guid(const IID& id) = 0;
    virtual std::uint32_t read_guid(IID* id) = 0;
    virtual std::uint32_t set_content(const void* src, std::uint64_t n) = 0;
    virtual std::uint32_t reset(std::uint64_t length) = 0;

protected:
    ~ISComMarshalStream() = default;
};

// A typed value: a 16-byte type identifier, a body written with big-endian
// primitives, and a list of objects the body refers to by index.
class ISComAny : public IBase {
public:
    static constexpr IID iid = make_guid("644793E7-0B28-419E-B155-EA760D7D3AD8");
    // Empties the value and starts it with this type.
    virtual std::uint32_t set_type(const IID& type) = 0;
    // *is = 1 when the type is `type`; the cursor then stands at the body.
    virtual std::uint32_t is_type(const IID& type, std::uint32_t* is) = 0;
    virtual std::uint32_t write_u8(std::uint8_t v) = 0;
    virtual std::uint32_t read_u8(std::uint8_t* v) = 0;
    virtual std::uint32_t write_u16(std::uint16_t v) = 0;
    virtual std::uint32_t read_u16(std::uint16_t* v) = 0;
    virtual std::uint32_t write_u32(std::uint32_t v) = 0;
    virtual std::uint32_t read_u32(std::uint32_t* v) = 0;
    virtual std::uint32_t write_u64(std::uint64_t v) = 0;
    virtual std::uint32_t read_u64(std::uint64_t* v) = 0;
    virtual std::uint32_t write_string(const char* text) = 0;
    virtual std::uint32_t read_string(char** text) = 0;
    // Two bytes per unit here (four in the marshal stream).
    virtual std::uint32_t write_wstring(const char16_t* text) = 0;
    virtual std::uint32_t read_wstring(char16_t** text) = 0;
    virtual std::uint32_t write_object(IBase* object, const IID& iid) = 0;
    virtual std::uint32_t read_object(void** out, const IID& iid) = 0;
    virtual std::uint32_t write_bytes(const void* src, std::uint64_t n) = 0;
    virtual std::uint32_t read_bytes(void* dst, std::uint64_t n) = 0;
    virtual std::uint32_t write_guid(const IID& id) = 0;
    virtual std::uint32_t read_guid(IID* id) = 0;

protected:
    ~ISComAny() = default;
};

// The by-value type of certificate objects (the row is registered by the
// certificate code).
inline constexpr IID kSComCertificateClass = make_guid("B8E82643-C16F-4777-9CA5-170778567CF8");

// The descriptor of IBase: no methods, no base.
const sComInterfaceDesc& scom_root_descriptor() noexcept;
// The four-u32 structure {a, b, c, d} that carries an IID as a parameter.
const sComStructDesc& scom_iid_struct_descriptor() noexcept;
// True when an identifier on a's base chain (from a's base on) is b's.
bool scom_derives_from(const sComInterfaceDesc* a, const sComInterfaceDesc* b) noexcept;
// Registers rows up to one whose type is null; existing rows are replaced.
// 120 without a global context.
[[nodiscard]] std::uint32_t sComRegisterMarshalClasses(const sComMarshalClass* table);
// An object of a by-value class, queried for iid. 120, 102 or the
// factory's / query's result.
[[nodiscard]] std::uint32_t sComCreateMarshalObject(const IID* type, const IID* iid, void** out);

// Registered call contexts (ISComMarshal objects by type identifier).
[[nodiscard]] std::uint32_t sComRegisterContext(const IID& type, IBase* context);
[[nodiscard]] std::uint32_t sComUnregisterContext(const IID& type);
// 117 when none is registered for the type, else the query's result.
[[nodiscard]] std::uint32_t sComFindContext(const IID& type, const IID& iid, void** out);

} // namespace vesk

// The exported struct descriptors. They carry the names of the types they
// describe, so they live in a namespace of their own on the C++ side.
namespace vesk::scom_desc {
extern "C" {
VESK_EXPORT extern const vesk::sComStructDesc TTime;
VESK_EXPORT extern const vesk::sComStructDesc TBuffer;
VESK_EXPORT extern const vesk::sComStructDesc TStringList;
}
} // namespace vesk::scom_desc

extern "C" {

VESK_EXPORT void sComAddInterface(vesk::sComInterfaceDesc* desc);
// 0 with *out set, 103 unregistered, 120 without a global context.
[[nodiscard]] VESK_EXPORT std::uint32_t sComLookupType(const IID* iid, const vesk::sComInterfaceDesc** out);

// A new empty typed value with one reference; 107.
[[nodiscard]] VESK_EXPORT std::uint32_t sComCreateAny(vesk::ISComAny** out);

// Makes the global context (and the thread slot of call states); 0.
VESK_EXPORT std::uint32_t sComInitialize();
// The same, then adds flags: 1 stubs bound to their thread, 2 no nested
// execution.
VESK_EXPORT std::uint32_t sComInitializeWithFlags(std::uint32_t flags);
// One pass of the worker loop with a wait of wait_ms: 0, 118, 119 or 120.
[[nodiscard]] VESK_EXPORT std::uint32_t sComWork(std::uint32_t wait_ms);
// What the kernel says of the peer whose call this thread serves: kind 1,
// size 4: its process id; kind 2, size 4: its user id; kind 3, size 8: its
// process's start time (clock ticks after boot, read when the connection was
// made; 0 when unknown), which with the pid names that process and no later
// one. 120, 124, 125, 126.
[[nodiscard]] VESK_EXPORT std::uint32_t sComQuery(std::uint32_t kind, void* out, std::uint32_t size);
// Stops the listener and its thread and closes every endpoint; 0, 120 or the
// listener's close failure.
[[nodiscard]] VESK_EXPORT std::uint32_t sComShutdown();

} // extern "C"
