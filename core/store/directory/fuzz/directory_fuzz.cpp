// libFuzzer target: the LDAP directory provider over a connection whose
// answers come from the input (testing/fuzz/fake_ldap.h), with a search
// filter and a URL from the input too.
//
// Input: byte 0 picks the operations (bit 0: a search from the URL, else the
// object opened and its children listed; bit 1: a search below the opened
// object; bit 2: a value added and written back), byte 1 the length of the
// filter that follows (printable), then the LDAP script. The URL is the
// filter's text after "ldap://" when bit 3 is set, else a fixed one.
// Invariants: every object found carries each of its entry's attributes with
// the entry's values, byte for byte and in order; names handed out are
// library strings; a failure hands out nothing.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/store/directory/directory.h"
#include "testing/fuzz/fake_ldap.h"
#include "testing/fuzz/fuzz_check.h"

using namespace vesk;

namespace {

std::vector<FakeLdapEntry> g_served;

void served(const ldapmsg& m) { g_served.push_back(m.entry); }

// The object holds its entry: each attribute with the entry's values.
void check_object(IDsObject* o, const FakeLdapEntry* entry) {
    char* name = nullptr;
    if (o->get_name(&name) || !name) fuzz::broken("an object without a name");
    VeskStringFree(name);
    if (o->get_rel_name(&name) == 0) VeskStringFree(name);
    IBase* it = nullptr;
    std::vector<std::string> names;
    for (int i = 0; i < 512; ++i) {
        char* n = nullptr;
        if (o->list_attributes(&it, &n)) break;
        if (!n) fuzz::broken("an attribute without a name");
        names.emplace_back(n);
        VeskStringFree(n);
    }
    if (it) it->release();
    if (!entry) return;
    for (const FakeLdapValue& a : entry->attributes) {
        if (a.values.empty()) continue;
        DsValueList values;
        if (o->get_attribute_value(a.name.c_str(), values.get())) fuzz::broken("an attribute of the entry is missing");
        if (values.size() != a.values.size()) fuzz::broken("values lost or added");
        for (std::size_t i = 0; i < a.values.size(); ++i) {
            const auto v = values.at(i);
            if (v.size() != a.values[i].size() || (v.size() && std::memcmp(v.data(), a.values[i].data(), v.size())))
                fuzz::broken("a value changed on its way");
        }
        Ref<IDsAttribute> attribute;
        if (o->get_attribute(a.name.c_str(), attribute.put()) == 0 && attribute) {
            IBase* vit = nullptr;
            std::size_t count = 0;
            Buffer value;
            while (count < 4096 && attribute->list_values(&vit, &value) == 0) ++count;
            if (vit) vit->release();
            if (count != a.values.size()) fuzz::broken("list_values and get_attribute_value disagree");
        }
    }
}

void run_search(IDsSearch* search, std::size_t first) {
    const std::vector<FakeLdapEntry> entries(g_served.begin() + std::ptrdiff_t(first), g_served.end());
    for (std::size_t i = 0; i < 2048; ++i) {
        IDsObject* raw = nullptr;
        if (search->next(&raw)) break;
        Ref<IDsObject> o = Ref<IDsObject>::adopt(raw);
        check_object(o.get(), i < entries.size() ? &entries[i] : nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t ops = data[0];
    const std::size_t flen = std::min<std::size_t>(data[1], size - 2);
    const std::string filter = fuzz::fake_ldap_printable(data + 2, flen);
    g_served.clear();
    fuzz::g_fake_ldap = {.script = data + 2 + flen, .size = size - 2 - flen, .bound = 0, .one_search = false,
                         .served = served};
    const std::string url = ops & 8 ? "ldap://" + filter : "ldap://127.0.0.1:389/dc=example,dc=com";

    if (ops & 1) {
        IDsSearch* raw = reinterpret_cast<IDsSearch*>(std::uintptr_t(1));
        const std::uint32_t rc = VeskDsSearch(url.c_str(), filter.c_str(), nullptr, &raw);
        if (rc) {
            if (raw != reinterpret_cast<IDsSearch*>(std::uintptr_t(1))) fuzz::broken("a failed search handed out");
            return 0;
        }
        Ref<IDsSearch> search = Ref<IDsSearch>::adopt(raw);
        run_search(search.get(), 0);
        return 0;
    }

    IDsObject* raw = nullptr;
    if (VeskDsOpenObject(url.c_str(), nullptr, &raw) || !raw) return 0;
    Ref<IDsObject> object = Ref<IDsObject>::adopt(raw);
    check_object(object.get(), g_served.empty() ? nullptr : &g_served.front());
    Ref<IDsContainer> container;
    if (object->query_interface(IDsContainer::iid, reinterpret_cast<void**>(container.put())) == 0 && container) {
        IBase* it = nullptr;
        for (int i = 0; i < 256; ++i) {
            char* rel = nullptr;
            if (container->list_objects(&it, &rel)) break;
            if (!rel) fuzz::broken("a child without a name");
            VeskStringFree(rel);
        }
        if (it) it->release();
        if (ops & 2) {
            const std::size_t first = g_served.size();
            IDsSearch* sraw = nullptr;
            if (container->search(filter.c_str(), nullptr, &sraw) == 0 && sraw) {
                Ref<IDsSearch> search = Ref<IDsSearch>::adopt(sraw);
                run_search(search.get(), first);
            }
        }
    }
    if (ops & 4) {
        DsValueList values;
        const std::string_view text[] = {filter};
        if (values.assign_texts(text)) fuzz::broken("allocation");
        if (object->set_attribute_value("description", values.get()) == 0) (void)object->write();
    }
    return 0;
}
