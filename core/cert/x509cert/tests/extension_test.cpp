// The extension list: decoding with the unknown-extension fallback, the
// registry hook, search, iteration, building and refusal of duplicates.
#include "core/cert/x509cert/tests/x509_test_util.h"

namespace vesk::x509_test {
namespace {

// basicConstraints critical CA:TRUE, then keyUsage without BOOLEAN.
const char kTwoExtensions[] =
    "30 1D"
    " 30 0F 06 03 55 1D 13 01 01 FF 04 05 30 03 01 01 FF"
    " 30 0A 06 03 55 1D 0F 04 03 03 01 06";

Ref<CCertExtensionList> list_from(const Bytes& der, std::uint32_t want = 0) {
    Ref<CCertExtensionList> l = Ref<CCertExtensionList>::adopt(new CCertExtensionList);
    EXPECT_EQ(l->decode(buf(der)), want) << last_error();
    return l;
}

Bytes encoded(ICertExtensionList* l) {
    Buffer b;
    EXPECT_EQ(l->encode(b), 0u) << last_error();
    return bytes(b);
}

TEST(ExtensionList, UnknownExtensionsDecodeAndReEncodeUnchanged) {
    Ref<CCertExtensionList> l = list_from(hex(kTwoExtensions));
    EXPECT_EQ(to_hex(encoded(l.get())), to_hex(hex(kTwoExtensions)));
    IBase* it = nullptr;
    Ref<ICertExtension> e;
    int critical = 7;
    ASSERT_EQ(l->next_extension(&it, e.put(), &critical), 0u);
    EXPECT_EQ(critical, 1);
    LibString name, text;
    ASSERT_EQ(e->get_name(name.put()), 0u);
    EXPECT_STREQ(name.c_str(), "2.5.29.19");
    ASSERT_EQ(e->to_string(text.put()), 0u);
    EXPECT_STREQ(text.c_str(), "ce-unknown");
    ISComAny* any = nullptr;
    EXPECT_EQ(e->get_value(&any), E_NOT_SUPPORTED);
    EXPECT_NE(last_error().find("Can't get an unknown extension"), std::string::npos);
    ASSERT_EQ(l->next_extension(&it, e.put(), &critical), 0u);
    EXPECT_EQ(critical, 0);
    EXPECT_EQ(l->next_extension(&it, e.put(), &critical), kIteratorEnd);
    EXPECT_EQ(it, nullptr);
}

TEST(ExtensionList, UnknownValuesNeedNotBeDerElements) {
    const char* lists[] = {
        "30 0E 30 0C 06 03 2A 03 04 04 05 76 61 6C 75 65",       // the five octets "value"
        "30 11 30 0F 06 03 2A 03 04 01 01 FF 04 05 04 01 78 05 00", // two elements, critical
        "30 0D 30 0B 06 03 55 1D 0F 04 04 03 01 06 00",          // an element and a stray octet
    };
    for (const char* b : lists) {
        SCOPED_TRACE(b);
        Ref<CCertExtensionList> l = list_from(hex(b));
        EXPECT_EQ(to_hex(encoded(l.get())), to_hex(hex(b)));
    }
}

TEST(ExtensionList, FindMatchesWholeOidsOnly) {
    Ref<CCertExtensionList> l = list_from(hex(kTwoExtensions));
    Ref<ICertExtension> e;
    ASSERT_EQ(l->find_extension(oid_buf(oidCeKeyUsage), e.put()), 0u);
    Buffer oid;
    ASSERT_EQ(e->get_oid(oid), 0u);
    EXPECT_EQ(oid, oid_buf(oidCeKeyUsage));
    EXPECT_EQ(l->find_extension(buf(hex("55 1D")), e.put()), E_NOT_FOUND);
    ASSERT_EQ(l->find_extension(oidCeBasicConstraints, e.put()), 0u);
    EXPECT_EQ(l->find_extension(oid_buf(oidCeSubjectAltName), e.put()), E_NOT_FOUND);
}

TEST(ExtensionList, DuplicateExtensionsAreRefused) {
    const Bytes twice = hex("30 18 30 0A 06 03 55 1D 0F 04 03 03 01 06 30 0A 06 03 55 1D 0F 04 03 03 01 02");
    list_from(twice, E_DATA_ERROR);
    EXPECT_NE(last_error().find("Duplicate extension 2.5.29.15"), std::string::npos) << last_error();

    Ref<CCertExtensionList> l = list_from(hex(kTwoExtensions));
    EXPECT_EQ(l->decode(buf(twice)), E_DATA_ERROR);
    EXPECT_EQ(encoded(l.get()), hex(kTwoExtensions)); // a refused list replaces nothing
    IBase* it = nullptr;
    Ref<ICertExtension> e;
    EXPECT_EQ(l->add_extension(&it, oid_buf(oidCeKeyUsage), 0, e.put()), E_ALREADY_EXISTS);
    EXPECT_EQ(encoded(l.get()), hex(kTwoExtensions));
}

TEST(ExtensionList, AddAndDeleteAtTheIterator) {
    Ref<CCertExtensionList> l = Ref<CCertExtensionList>::adopt(new CCertExtensionList);
    IBase* it = nullptr;
    EXPECT_EQ(l->delete_extension(&it), E_ITERATOR_ERROR);
    EXPECT_NE(last_error().find("delete_extension"), std::string::npos);
    EXPECT_EQ(to_hex(encoded(l.get())), "30 00");

    // Unknown classes give empty raw values: they write nothing, so the
    // record misses its value until a class fills it.
    Ref<ICertExtension> e;
    ASSERT_EQ(l->add_extension(&it, oid_buf(oidCeKeyUsage), 5, e.put()), 0u);
    Buffer out;
    EXPECT_EQ(l->encode(out), kAsn1ErrMissing);

    Ref<CCertExtensionList> d = list_from(hex(kTwoExtensions));
    Ref<ICertExtension> first;
    int critical = 0;
    // Deleting right after the first step removes the second extension.
    ASSERT_EQ(d->next_extension(&it, first.put(), &critical), 0u);
    ASSERT_EQ(d->delete_extension(&it), 0u);
    EXPECT_EQ(d->next_extension(&it, first.put(), &critical), kIteratorEnd);
    const Bytes left = hex("30 11 30 0F 06 03 55 1D 13 01 01 FF 04 05 30 03 01 01 FF");
    EXPECT_EQ(to_hex(encoded(d.get())), to_hex(left));
    // Deleting past the end leaves the list alone.
    ASSERT_EQ(d->next_extension(&it, first.put(), &critical), 0u);
    ASSERT_EQ(d->delete_extension(&it), 0u);
    EXPECT_EQ(encoded(d.get()), left);
    it->release();
}

// A class registered by OID is what the list decodes into and adds.
class TestExtension final : public CCertExtensionBase, public Asn1OctetString<>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertExtension, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_oid(Buffer& out) override { return out.assign("\x2A\x03\x05", 3); }
    std::uint32_t get_name(char** out) override { *out = VeskStringDup("test-ext"); return 0; }
    std::uint32_t to_string(char** out) override {
        *out = VeskStringDup(std::string(reinterpret_cast<const char*>(contents().data()), contents().size()).c_str());
        return 0;
    }
    std::uint32_t from_string(const char* t) override { return set_contents(reinterpret_cast<const std::uint8_t*>(t), std::strlen(t)); }
    std::uint32_t get_value(ISComAny**) override { return 0; }
    std::uint32_t set_value(ISComAny*) override { return 0; }
    std::uint32_t get_der(Buffer& out) override { out.clear(); return 0; }
    std::uint32_t set_der(const Buffer&) override { return 0; }

private:
    ~TestExtension() override = default;
};

struct TestFactory final : ExtFactory {
    std::uint32_t create(ICertExtension** out) override {
        *out = new TestExtension;
        return 0;
    }
    IAsn1Type* create_asn1() override { return new TestExtension; }
    std::uint32_t get_oid(Buffer& out) override { return out.assign("\x2A\x03\x05", 3); }
};
TestFactory g_factory;
const bool g_registered = ExtensionOidMap::add({3, reinterpret_cast<const std::uint8_t*>("\x2A\x03\x05")}, "test-ext",
                                               &g_factory);

TEST(ExtensionRegistry, RegisteredClassesDecodeAddAndAreFoundByName) {
    ASSERT_TRUE(g_registered);
    const Bytes der = hex("30 0C 30 0A 06 03 2A 03 05 04 03 04 01 78");
    Ref<CCertExtensionList> l = list_from(der);
    Ref<ICertExtension> e;
    ASSERT_EQ(l->find_extension(buf(hex("2A 03 05")), e.put()), 0u);
    LibString t;
    ASSERT_EQ(e->to_string(t.put()), 0u);
    EXPECT_STREQ(t.c_str(), "x");
    EXPECT_EQ(encoded(l.get()), der);

    Ref<CCertExtensionList> built = Ref<CCertExtensionList>::adopt(new CCertExtensionList);
    IBase* it = nullptr;
    ASSERT_EQ(built->add_extension(&it, buf(hex("2A 03 05")), 1, e.put()), 0u);
    ASSERT_EQ(e->from_string("y"), 0u);
    EXPECT_EQ(to_hex(encoded(built.get())), "30 0F 30 0D 06 03 2A 03 05 01 01 FF 04 03 04 01 79");

    Ref<ICertExtension> by_name;
    ASSERT_EQ(VeskCertExtensionFromName("test-ext", by_name.put()), 0u);
    const Buffer unknown = buf(hex("2A 03 06"));
    EXPECT_EQ(VeskCertExtensionFromOid(&unknown, by_name.put()), E_EXTENSTION_NOT_FOUND);
    EXPECT_NE(last_error().find("1.2.3.6"), std::string::npos);
    EXPECT_EQ(VeskCertExtensionFromName("nope", by_name.put()), E_EXTENSTION_NOT_FOUND);
}

// In a certificate: [3] EXPLICIT Extensions OPTIONAL.
struct ExtensionsHolder : Asn1Sequence<ExtensionsHolder> {
    Asn1ExplicitTag<0x83, Asn1Ref<CCertExtensionList>> m_extensions;
    ASN1_SEQUENCE("Holder", ASN1_OPTIONAL(m_extensions))
};

TEST(ExtensionList, EmptyListIsLeftOutUntilEncodedOrDecoded) {
    ExtensionsHolder h;
    ASSERT_NE(h.m_extensions.make(), nullptr);
    EXPECT_EQ(to_hex(der_of(h)), "30 00");
    Buffer once;
    ASSERT_EQ(h.m_extensions->encode(once), 0u);
    EXPECT_EQ(to_hex(der_of(h)), "30 04 A3 02 30 00");
    ExtensionsHolder d;
    ASSERT_EQ(decode_from(d, hex("30 04 A3 02 30 00")), 0u);
    EXPECT_EQ(to_hex(der_of(d)), "30 04 A3 02 30 00");
    ExtensionsHolder primitive;
    EXPECT_EQ(decode_from(primitive, hex("30 04 83 02 30 00")), kAsn1ErrBadTag);
}

TEST(ExtensionList, MalformedListsAreRefused) {
    const char* bad[] = {
        "30 05 30 03 01 01 FF",                         // no extnID
        "30 0A 30 08 06 03 55 1D 0F 01 01 FF",          // no extnValue
        "30 0B 30 09 06 03 55 1D 0F 02 02 03 01",       // value not an OCTET STRING
        "30 0E 30 0C 06 03 2A 03 05 04 05 04 01 78 05 00", // bytes left inside a registered value
        "31 00",
    };
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        Ref<CCertExtensionList> l = Ref<CCertExtensionList>::adopt(new CCertExtensionList);
        const std::uint32_t rc = l->decode(buf(hex(b)));
        EXPECT_TRUE(rc >= kAsn1ErrNoAnyType && rc <= kAsn1ErrMissing) << rc << " " << last_error();
    }
}

TEST(ExtensionList, LoaderHandsOutAListOnlyWhenTheBytesDecode) {
    const struct {
        const char* der;
        bool fails;
        int extensions;
    } cases[] = {
        {"", false, 0},
        {kTwoExtensions, false, 2},
        {"30 05 30 03 01 01 FF", true, 0},
        {"31 00", true, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.der);
        const Buffer der = buf(hex(k.der));
        ICertExtensionList* out = reinterpret_cast<ICertExtensionList*>(0x1);
        const std::uint32_t rc = VeskLoadCertificateExtensionList(&der, &out);
        if (k.fails) {
            EXPECT_NE(rc, 0u);
            EXPECT_EQ(out, reinterpret_cast<ICertExtensionList*>(0x1));
            continue;
        }
        ASSERT_EQ(rc, 0u) << last_error();
        Ref<ICertExtensionList> l = Ref<ICertExtensionList>::adopt(out);
        int n = 0;
        IBase* it = nullptr;
        for (;;) {
            Ref<ICertExtension> e;
            int critical = 0;
            if (l->next_extension(&it, e.put(), &critical)) break;
            ++n;
        }
        EXPECT_EQ(n, k.extensions);
        if (k.extensions) {
            EXPECT_EQ(to_hex(encoded(l.get())), to_hex(hex(k.der)));
        }
    }
}

} // namespace
} // namespace vesk::x509_test
