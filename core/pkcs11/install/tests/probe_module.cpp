// A stand-in for the core library in the registration tests: the installer
// entry (linked in whole beside this file) together with the smallest
// PKCS#11 function list that NSS accepts when it adds a module: version 2.40,
// no slots. The registration then enters this library's own path, which the
// tests read back with modutil.
#include <cstring>

namespace {

using Rv = unsigned long;
constexpr Rv kOk = 0;
constexpr Rv kFunctionNotSupported = 0x54;
constexpr Rv kBadArguments = 0x7;

struct Version {
    unsigned char major, minor;
};

struct Info {
    Version cryptoki_version;
    unsigned char manufacturer_id[32];
    unsigned long flags;
    unsigned char library_description[32];
    Version library_version;
};

using AnyFn = Rv (*)();

// Version, then the 68 functions of version 2.x in their standard order;
// only the first five are called by NSS here.
struct FunctionList {
    Version version;
    Rv (*initialize)(void* args);
    Rv (*finalize)(void* reserved);
    Rv (*get_info)(Info* info);
    Rv (*get_function_list)(FunctionList** list);
    Rv (*get_slot_list)(unsigned char token_present, unsigned long* slots, unsigned long* count);
    AnyFn rest[63];
};

Rv initialize(void*) { return kOk; }
Rv finalize(void*) { return kOk; }

void blank_padded(unsigned char* out, std::size_t size, const char* text) {
    std::memset(out, ' ', size);
    std::memcpy(out, text, std::strlen(text));
}

Rv get_info(Info* info) {
    if (!info) return kBadArguments;
    std::memset(info, 0, sizeof *info);
    info->cryptoki_version = {2, 40};
    blank_padded(info->manufacturer_id, sizeof info->manufacturer_id, "test");
    blank_padded(info->library_description, sizeof info->library_description, "registration probe");
    info->library_version = {1, 0};
    return kOk;
}

Rv get_slot_list(unsigned char, unsigned long*, unsigned long* count) {
    if (!count) return kBadArguments;
    *count = 0;
    return kOk;
}

Rv not_supported() { return kFunctionNotSupported; }

Rv get_function_list(FunctionList** list);

FunctionList make_list() {
    FunctionList l{};
    l.version = {2, 40};
    l.initialize = &initialize;
    l.finalize = &finalize;
    l.get_info = &get_info;
    l.get_function_list = &get_function_list;
    l.get_slot_list = &get_slot_list;
    for (AnyFn& f : l.rest) f = &not_supported;
    return l;
}

FunctionList g_list = make_list();

Rv get_function_list(FunctionList** list) {
    if (!list) return kBadArguments;
    *list = &g_list;
    return kOk;
}

} // namespace

extern "C" __attribute__((visibility("default"))) Rv C_GetFunctionList(FunctionList** list) {
    return get_function_list(list);
}
