// URL resolution of the directory entry points: provider selection by
// scheme, the finder list from Software\Qorvel\Vesk\DSIFinders (read once
// per process), the two finder classes, the sCom descriptors of the
// directory object interfaces and the value-list helpers.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/store/directory/directory_internal.h"
#include "platform/http/http_limits.h"

namespace vesk {

// --- Value lists

namespace {
Buffer* buffer_at(sComStructArray* a, std::size_t i) noexcept { return static_cast<Buffer*>(a->at(i)); }
const Buffer* buffer_at(const sComStructArray* a, std::size_t i) noexcept {
    return static_cast<const Buffer*>(a->at(i));
}
} // namespace

void DsValueList::clear_values(sComStructArray* values) noexcept {
    if (!values) return;
    if (values->element_size() == sizeof(Buffer))
        for (std::uint64_t i = 0; i < values->count(); ++i) {
            Buffer* b = buffer_at(values, static_cast<std::size_t>(i));
            secure_wipe(b->data, static_cast<std::size_t>(b->size));
            VeskBufferFree(b->data);
            b->data = nullptr;
            b->size = 0;
        }
    (void)values->resize(0, sizeof(Buffer));
}

std::uint32_t DsValueList::assign_to(sComStructArray* values, std::span<const std::span<const std::uint8_t>> items) {
    clear_values(values);
    if (values->resize(items.size(), sizeof(Buffer))) return E_NO_MEMORY;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Buffer* b = buffer_at(values, i);
        if (items[i].empty()) continue;
        b->data = VeskBufferAlloc(items[i].size());
        if (!b->data) {
            clear_values(values);
            return E_NO_MEMORY;
        }
        std::memcpy(b->data, items[i].data(), items[i].size());
        b->size = items[i].size();
    }
    return 0;
}

std::span<const std::uint8_t> DsValueList::value_at(const sComStructArray* values, std::size_t i) noexcept {
    if (!values || i >= values->count() || values->element_size() != sizeof(Buffer)) return {};
    const Buffer* b = buffer_at(values, i);
    return {b->data, static_cast<std::size_t>(b->size)};
}

std::uint32_t DsValueList::assign(std::span<const std::span<const std::uint8_t>> values) {
    return assign_to(&array_, values);
}

std::uint32_t DsValueList::assign_texts(std::span<const std::string_view> texts) {
    std::vector<std::span<const std::uint8_t>> items;
    for (std::string_view t : texts) items.emplace_back(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    return assign(items);
}

std::span<const std::uint8_t> DsValueList::at(std::size_t i) const noexcept { return value_at(&array_, i); }

std::string DsValueList::text(std::size_t i) const {
    auto v = at(i);
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

std::uint32_t DsStringList::assign(std::span<const std::string_view> texts) {
    clear();
    if (array_.resize(texts.size(), sizeof(char*))) return E_NO_MEMORY;
    auto** cells = array_.as<char*>();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        cells[i] = VeskStringAlloc(texts[i].size());
        if (!cells[i]) {
            clear();
            return E_NO_MEMORY;
        }
        std::memcpy(cells[i], texts[i].data(), texts[i].size());
    }
    return 0;
}

void DsStringList::clear() noexcept {
    if (array_.element_size() == sizeof(char*))
        for (std::uint64_t i = 0; i < array_.count(); ++i) VeskStringFree(std::exchange(array_.as<char*>()[i], nullptr));
    (void)array_.resize(0, sizeof(char*));
}

std::vector<std::string> DsStringList::texts_of(const sComStructArray* list) {
    std::vector<std::string> out;
    if (!list || list->element_size() != sizeof(char*)) return out;
    for (std::uint64_t i = 0; i < list->count(); ++i) {
        const char* s = list->as<char*>()[i];
        out.emplace_back(s ? s : "");
    }
    return out;
}

// --- Settings

std::string tls_ca_file() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Config", 0) != vyx::CfgOk) return {};
    vyx::CfgKeyPtr key(raw);
    std::uint32_t type = 0, size = 0;
    if (vyx::CfgQueryValue(key.get(), "TlsCaFile", &type, nullptr, &size) != vyx::CfgOk || !size) return {};
    std::string value(size + 1, '\0');
    std::uint32_t have = std::uint32_t(value.size());
    if (vyx::CfgGetValue(key.get(), "TlsCaFile", vyx::CfgTypeString, 0, value.data(), &have) != vyx::CfgOk) return {};
    value.resize(std::strlen(value.c_str()));
    return value;
}

std::size_t max_answer_size() {
    constexpr std::size_t kDefault = http::kMaxBody;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Config", 0) != vyx::CfgOk) return kDefault;
    vyx::CfgKeyPtr key(raw);
    std::uint32_t value = 0, size = sizeof value;
    if (vyx::CfgGetValue(key.get(), "MaxAnswerSize", vyx::CfgTypeDword, 0, &value, &size) != vyx::CfgOk ||
        size != sizeof value || value == 0)
        return kDefault;
    return value;
}

// --- Descriptors

namespace {

constexpr sComParamDesc kOutString[] = {{scom_param(kSComString, kSComOut), nullptr}};
constexpr sComParamDesc kInStringOutAttribute[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &IDsAttribute::iid},
};
constexpr sComParamDesc kInString[] = {{scom_param(kSComString, kSComIn), nullptr}};
constexpr sComParamDesc kInOutIteratorOutString[] = {
    {scom_param(kSComInterface, kSComInOut), &IBase::iid},
    {scom_param(kSComString, kSComOut), nullptr},
};
constexpr sComParamDesc kInStringOutValues[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComStructVector, kSComOut), &scom_desc::TBuffer},
};
constexpr sComParamDesc kInStringInValues[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComStructVector, kSComIn), &scom_desc::TBuffer},
};
constexpr sComParamDesc kOutU32[] = {{scom_param(kSComU32, kSComOut), nullptr}};
constexpr sComParamDesc kInStringInHolderOutObject[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComAnyValue, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &IDsObject::iid},
};
constexpr sComParamDesc kInStringInHolderOutSearch[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComAnyValue, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &IDsSearch::iid},
};
constexpr sComParamDesc kInStringInClassesOutObject[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComStructVector, kSComIn), &scom_desc::TStringList},
    {scom_param(kSComInterface, kSComOut), &IDsObject::iid},
};

// The container's fifteen methods; an object's are the first ten.
constexpr sComMethodDesc kContainerMethods[] = {
    {"get_name", 1, kOutString},
    {"get_rel_name", 1, kOutString},
    {"get_attribute", 2, kInStringOutAttribute},
    {"add_attribute", 2, kInStringOutAttribute},
    {"del_attribute", 1, kInString},
    {"list_attributes", 2, kInOutIteratorOutString},
    {"get_attribute_value", 2, kInStringOutValues},
    {"set_attribute_value", 2, kInStringInValues},
    {"delete_object", 0, nullptr},
    {"write", 0, nullptr},
    {"get_object_count", 1, kOutU32},
    {"open_object", 3, kInStringInHolderOutObject},
    {"search", 3, kInStringInHolderOutSearch},
    {"list_objects", 2, kInOutIteratorOutString},
    {"create_object", 3, kInStringInClassesOutObject},
};
constexpr std::size_t kObjectMethodCount = 10;

sComInterfaceDesc g_DsObject{&IDsObject::iid, kObjectMethodCount, kContainerMethods, nullptr};
sComInterfaceDesc g_DsContainer{&IDsContainer::iid, std::size(kContainerMethods), kContainerMethods, &g_DsObject};

} // namespace

void register_directory_descriptors() {
    sComAddInterface(&g_DsObject);
    sComAddInterface(&g_DsContainer);
}

// --- Shared helpers

namespace ds {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::uint32_t hand_out(std::string_view text, char** out) {
    if (!out) return E_INVALID_PARAMETER;
    char* s = VeskStringAlloc(text.size());
    if (!s) return ds::report(E_NO_MEMORY);
    if (!text.empty()) std::memcpy(s, text.data(), text.size());
    *out = s;
    return 0;
}

std::string_view rel_name_of(std::string_view dn) noexcept { return dn.substr(0, dn_separator(dn, ',', 0)); }

std::string child_name(std::string_view rel, std::string_view parent) {
    std::string name(rel);
    if (!parent.empty()) {
        name += ',';
        name += parent;
    }
    return name;
}

} // namespace ds

std::size_t dn_separator(std::string_view text, char separator, std::size_t from) noexcept {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i; // the escaped character (or the first of two hex digits) is never a separator
            continue;
        }
        if (text[i] == separator) return i;
    }
    return std::string_view::npos;
}

std::vector<std::string_view> split_dn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t i = 0;;) {
        const std::size_t j = dn_separator(text, separator, i);
        parts.push_back(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) return parts;
        i = j + 1;
    }
}

bool dn_unescape_value(std::string_view value, std::string* out) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size()) return false;
        const int hi = hex(value[i]);
        if (hi >= 0 && i + 1 < value.size() && hex(value[i + 1]) >= 0) {
            text += char(hi * 16 + hex(value[i + 1]));
            ++i;
        } else if (hi >= 0) {
            return false; // one hex digit alone
        } else {
            text += value[i];
        }
    }
    *out = std::move(text);
    return true;
}

// --- Finders

namespace {

// No finder completed a URL (a code without a row of its own).
constexpr std::uint32_t kDirectoryNotFound = 102;

constexpr char kServerFinderClass[] = "{B3E54C85-7C6C-45c6-8053-2765BC0E91F4}";
constexpr char kLocalFinderClass[] = "{66D2B31D-2743-4a46-89D0-A22DEF95929A}";

class FinderBase : public IDsDirectoryFinder, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsDirectoryFinder>(this, id, out);
    }
};

// The directory server of this machine, on the directory port.
class CServerFinder final : public FinderBase {
public:
    std::uint32_t get_url(const char* path, char** url) override {
        long max = sysconf(_SC_HOST_NAME_MAX);
        std::string host(static_cast<std::size_t>(max > 0 ? max : 255) + 1, '\0');
        if (gethostname(host.data(), host.size()) != 0)
            return VeskReportError(E_INTERNAL, "gethostname failed");
        host.resize(std::strlen(host.c_str()));
        return ds::hand_out("ldap://" + host + ":36432", url);
    }
};

// The local directory in the machine registry.
class CLocalFinder final : public FinderBase {
public:
    std::uint32_t get_url(const char* path, char** url) override { return ds::hand_out("local://", url); }
};

std::mutex g_classes_lock;
std::vector<std::pair<std::string, ds::FinderFactory>> g_extra_classes; // guarded by g_classes_lock

// A new finder for the class identifier (compared whole, with case), or null.
IDsDirectoryFinder* create_finder(std::string_view class_id) {
    if (class_id == kServerFinderClass) return new (std::nothrow) CServerFinder();
    if (class_id == kLocalFinderClass) return new (std::nothrow) CLocalFinder();
    std::lock_guard g(g_classes_lock);
    for (auto& [id, factory] : g_extra_classes)
        if (id == class_id) return factory();
    return nullptr;
}

struct DsiFinder {
    std::string name;
    std::string class_id;
};

struct FinderList {
    std::once_flag once;
    std::vector<DsiFinder> entries;
};

// The list is made once per process (reset only by tests); after its load
// it is only read.
std::atomic<FinderList*> g_finders{new FinderList()};
// Lists replaced by reset_finder_list, kept until exit.
std::mutex g_retired_lock;
std::vector<std::unique_ptr<FinderList>> g_retired; // guarded by g_retired_lock
std::atomic<std::uint32_t> g_finder_loads{0};

void read_finder_list(std::vector<DsiFinder>& entries) {
    g_finder_loads.fetch_add(1, std::memory_order_relaxed);
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "DSIFinders", 0) != vyx::CfgOk) return;
    vyx::CfgKeyPtr key(raw);
    // Key names of the registry are at most 16383 characters.
    std::string name(16384, '\0');
    std::uint64_t cursor = 0;
    for (;;) {
        std::uint32_t type = 0, len = static_cast<std::uint32_t>(name.size());
        if (vyx::CfgEnumKey(key.get(), &cursor, name.data(), &type, &len) != vyx::CfgOk) break;
        // Values directly under DSIFinders are ignored; the subkeys come first.
        if (type != vyx::CfgTypeKey) break;
        std::string finder(name.data(), len);
        vyx::CfgKey sub_raw = nullptr;
        if (vyx::CfgOpenSubKey(key.get(), finder.c_str(), 0, &sub_raw) != vyx::CfgOk) continue;
        vyx::CfgKeyPtr sub(sub_raw);
        std::uint32_t vtype = 0, size = 0;
        if (vyx::CfgQueryValue(sub.get(), "Object", &vtype, nullptr, &size) != vyx::CfgOk) continue;
        if (vtype != vyx::CfgTypeString && vtype != vyx::CfgTypeExpandString) continue;
        std::string object(size + 1, '\0');
        std::uint32_t have = static_cast<std::uint32_t>(object.size());
        if (vyx::CfgGetValue(sub.get(), "Object", vyx::CfgTypeString, 0, object.data(), &have) != vyx::CfgOk)
            continue;
        object.resize(std::strlen(object.c_str()));
        entries.push_back({std::move(finder), std::move(object)});
    }
}

const std::vector<DsiFinder>& finder_list() {
    FinderList* list = g_finders.load(std::memory_order_acquire);
    std::call_once(list->once, [list] {
        try {
            read_finder_list(list->entries);
        } catch (...) {
            // Loading the list never fails a call; what was read stays.
        }
    });
    return list->entries;
}

// The provider of a scheme, or null after reporting 503.
IDsProvider* provider_for(std::string_view scheme) {
    if (scheme == "ldap" || scheme == "ldaps") return ds::ldap_provider();
    if (scheme == "local") return ds::local_provider();
    (void)VeskReportError(E_NOT_SUPPORTED, "Bad DSI provider %.*s", int(scheme.size()), scheme.data());
    return nullptr;
}

std::string_view scheme_of(std::string_view url) { return url.substr(0, url.find(':')); }

using ds::Resolved;

// Completes a finder's URL with the tail and picks the provider of its scheme.
std::uint32_t finish(std::string_view base, std::string_view tail, Resolved& out) {
    if (base.empty()) return ds::report(E_NO_SUCH_OBJECT);
    out.url = std::string(base) + "/" + std::string(tail);
    VESK_TRACE(TRC_VERBOSE, "VESK: URL = %s\n", out.url.c_str());
    out.provider = provider_for(scheme_of(base));
    return out.provider ? 0 : E_NOT_SUPPORTED;
}

// get_url of a finder as a string; *rc its result.
std::string finder_url(IDsDirectoryFinder* finder, const char* path, std::uint32_t* rc) {
    char* raw = nullptr;
    *rc = finder->get_url(path, &raw);
    std::string url = raw ? raw : "";
    VeskStringFree(raw);
    return url;
}

} // namespace

std::uint32_t ds::resolve(const char* url_text, Resolved& out) {
    if (!url_text) return VeskReportError(E_INVALID_PARAMETER, "No URL");
    const std::vector<DsiFinder>& finders = finder_list();
    std::string_view url(url_text);
    if (url.find(":/") != std::string_view::npos) {
        std::string_view scheme = scheme_of(url);
        if (scheme == "ldap" || scheme == "ldaps" || scheme == "local") {
            out.provider = provider_for(scheme);
            out.url = std::string(url);
            return 0;
        }
        // The scheme names a finder; the tokens after it are separated by one
        // or more "/".
        std::vector<std::string> tokens;
        std::string_view rest = url.substr(scheme.size() + 1);
        for (std::size_t i = 0; i < rest.size();) {
            std::size_t j = rest.find('/', i);
            if (j == std::string_view::npos) j = rest.size();
            if (j > i) tokens.emplace_back(rest.substr(i, j - i));
            i = j + 1;
        }
        const DsiFinder* entry = nullptr;
        for (const DsiFinder& f : finders)
            if (f.name == scheme) {
                entry = &f;
                break;
            }
        if (!entry) return VeskReportError(E_NOT_SUPPORTED, "Bad DSI finder %.*s", int(scheme.size()), scheme.data());
        Ref<IDsDirectoryFinder> finder = Ref<IDsDirectoryFinder>::adopt(create_finder(entry->class_id));
        if (!finder)
            return VeskReportError(E_NOT_SUPPORTED, "Directory finder %s not found", entry->class_id.c_str());
        const char* path = tokens.size() > 0 ? tokens[0].c_str() : "";
        std::string_view tail = tokens.size() > 1 ? std::string_view(tokens[1]) : std::string_view();
        std::uint32_t rc = 0;
        std::string base = finder_url(finder.get(), path, &rc);
        if (rc) return rc;
        return finish(base, tail, out);
    }
    for (const DsiFinder& f : finders) {
        Ref<IDsDirectoryFinder> finder = Ref<IDsDirectoryFinder>::adopt(create_finder(f.class_id));
        if (!finder) break;
        std::uint32_t rc = 0;
        std::string base = finder_url(finder.get(), "", &rc);
        if (rc || base.empty()) continue;
        // The first finder that yields a URL decides.
        return finish(base, url, out);
    }
    return VeskReportError(kDirectoryNotFound, "Directory not found");
}

namespace ds {

std::uint32_t finder_list_loads() noexcept { return g_finder_loads.load(std::memory_order_relaxed); }

void add_finder_class(const std::string& class_id, FinderFactory factory) {
    std::lock_guard g(g_classes_lock);
    g_extra_classes.emplace_back(class_id, factory);
}

void reset_finder_list() noexcept {
    try {
        auto fresh = std::make_unique<FinderList>();
        std::lock_guard g(g_retired_lock);
        // The old list stays alive: a reference to it may still be in use.
        g_retired.emplace_back(g_finders.exchange(fresh.release(), std::memory_order_acq_rel));
    } catch (...) {
    }
}

} // namespace ds

} // namespace vesk

using namespace vesk;

extern "C" {

std::uint32_t VeskDsOpenObject(const char* url, ISComAny** holder, IDsObject** out) {
    try {
        Resolved r;
        if (std::uint32_t rc = ds::resolve(url, r)) return rc;
        return r.provider->open_object(r.url.c_str(), holder, out);
    } catch (const std::bad_alloc&) {
        return ds::report(E_NO_MEMORY);
    }
}

std::uint32_t VeskDsSearch(const char* url, const char* filter, ISComAny** holder, IDsSearch** out) {
    try {
        Resolved r;
        if (std::uint32_t rc = ds::resolve(url, r)) return rc;
        return r.provider->search(r.url.c_str(), filter, holder, out);
    } catch (const std::bad_alloc&) {
        return ds::report(E_NO_MEMORY);
    }
}

} // extern "C"
