// libFuzzer target: the X.509 decoders on arbitrary input. The first byte
// picks the decoder, the rest is its input. Besides "no crash, no
// out-of-bounds read, no endless loop" it checks what callers rely on:
//   - a decoded name hands back exactly the bytes it consumed, and after a
//     change its DER decodes again to a name with the same DER;
//   - the text form of a decoded name parses without harm;
//   - attributes, attribute lists and extension lists that decode re-encode
//     to something that decodes again;
//   - a failed decode through an interface leaves the object as it was;
//   - a value of any built-in attribute type that decodes re-encodes to
//     something its type decodes again, and its other forms are harmless.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cert/x509cert/attr_classes.h"
#include "core/cert/x509cert/attribute.h"
#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509cert/cert_time.h"
#include "core/cert/x509cert/extension.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509cert/tests/test_certificate.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;

using vesk::fuzz::as_buffer;
using vesk::fuzz::broken;

using FuzzCertificate = vesk::x509_test::TestCertificate;

Buffer encoded(ICertName* n) {
    Buffer b;
    if (n->encode(b)) broken("name encode");
    return b;
}

void walk_name(CCertName* n) {
    LibString text;
    if (n->to_string(text.put()) == 0) {
        // The text form need not parse back (values may hold "," or "+"),
        // but parsing it must be harmless.
        Ref<CCertName> again = Ref<CCertName>::adopt(new CCertName);
        (void)again->from_string(text.c_str());
        Buffer b;
        (void)again->encode(b);
    }
    IBase* it = nullptr;
    Ref<ICertRDN> rdn;
    while (n->next_rdn(&it, rdn.put()) == 0) {
        IBase* ait = nullptr;
        Ref<ICertAVA> ava;
        while (rdn->next_ava(&ait, ava.put()) == 0) {
            Buffer v;
            std::uint16_t st = 0;
            (void)ava->get_value(v, &st);
            int eq = 0;
            if (ava->is_equal(ava.get(), &eq) == 0 && !eq && ava->get_value(v, &st) == 0) broken("AVA not equal to itself");
            LibString t;
            (void)ava->to_string(t.put());
        }
    }
}

void name(const std::uint8_t* data, std::size_t size) {
    Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
    Asn1DerStream s(data, size);
    if (static_cast<IAsn1Type*>(n.get())->decode(s) != 0) {
        // Through the interface a failure keeps the previous (empty) name.
        Ref<CCertName> keep = Ref<CCertName>::adopt(new CCertName);
        if (keep->from_string("CN=keep") != 0) broken("parse");
        const Buffer before = encoded(keep.get());
        if (keep->decode(as_buffer(data, size)) == 0) broken("interface decode disagrees");
        if (!(encoded(keep.get()) == before)) broken("failed decode changed the name");
        return;
    }
    const std::size_t used = size - s.remaining();
    const Buffer out = encoded(n.get());
    if (out.size != used || std::memcmp(out.data, data, used) != 0) broken("kept bytes");
    walk_name(n.get());

    // Force a re-encoding (parsing the empty text marks the name and adds
    // nothing): the DER of the parts must decode to the same DER.
    if (n->from_string("") != 0 || !n->modified()) broken("mark");
    Buffer fresh;
    if (n->encode(fresh) != 0) return; // an AVA whose value writes nothing
    Ref<CCertName> again = Ref<CCertName>::adopt(new CCertName);
    if (again->decode(fresh) != 0) broken("re-encoded name does not decode");
    if (!(encoded(again.get()) == fresh)) broken("re-encoded name is not stable");
}

template <class T>
void reencodes(const std::uint8_t* data, std::size_t size, bool der_rules) {
    Ref<T> v = Ref<T>::adopt(new T);
    Asn1Stream s(data, size, der_rules);
    if (static_cast<IAsn1Type*>(v.get())->decode(s) != 0) return;
    Asn1DerStream out;
    std::uint64_t n = 0;
    if (static_cast<IAsn1Type*>(v.get())->encode(out, &n, 0) != 0) return;
    if (n != out.written()) broken("reported length");
    Ref<T> again = Ref<T>::adopt(new T);
    Asn1BerStream back(out.view().data(), out.view().size());
    if (static_cast<IAsn1Type*>(again.get())->decode(back) != 0) broken("re-encoding does not decode");
}

void attributes(const std::uint8_t* data, std::size_t size) {
    for (bool der_rules : {true, false}) {
        reencodes<CCertAttribute>(data, size, der_rules);
        reencodes<CCertAttributeListSet>(data, size, der_rules);
        reencodes<Pkcs7UnsignedAttributes>(data, size, der_rules);
        reencodes<CCertAttributeListSequence>(data, size, der_rules);
    }
    Ref<CCertAttributeListSequence> l = Ref<CCertAttributeListSequence>::adopt(new CCertAttributeListSequence);
    Asn1BerStream s(data, size);
    if (static_cast<IAsn1Type*>(l.get())->decode(s) != 0) return;
    IBase* it = nullptr;
    Ref<ICertAttribute> a;
    while (l->next_attribute(&it, a.put()) == 0) {
        LibString t;
        (void)a->to_string(t.put());
        IBase* vit = nullptr;
        Ref<ICertAttributeValue> v;
        while (a->next_value(&vit, v.put()) == 0) {
            Buffer b;
            std::uint16_t st = 0;
            (void)v->get(b, &st);
            (void)v->to_string(t.put());
        }
    }
    if (it) it->release();
    (void)l->get_attribute_by_name("X.509-at-commonName", a.put());
}

// The first input byte picks one of the built-in types; the rest is the
// value's DER, decoded both through the value's decode and as its ASN.1 part.
void attribute_value(const std::uint8_t* data, std::size_t size) {
    static const ObjectIdentifierConst* const types[] = {
#define VESK_ATTR_CLASS(Class, Family, Oid, Name, Abbrev, Bound) &Oid,
#include "core/cert/x509cert/attr_table.inc"
#undef VESK_ATTR_CLASS
    };
    if (size == 0) return;
    AttrFactory* f = find_attribute_factory(*types[data[0] % (sizeof types / sizeof types[0])]);
    if (!f) broken("built-in type not registered");
    ++data;
    --size;
    ICertAttributeValue* raw = nullptr;
    if (f->create(&raw) != 0) broken("create");
    Ref<ICertAttributeValue> v = Ref<ICertAttributeValue>::adopt(raw);
    if (v->decode(as_buffer(data, size)) == 0) {
        LibString t;
        if (v->to_string(t.put()) == 0) (void)v->parse(t.c_str());
        Buffer b;
        std::uint16_t st = 0;
        (void)v->get(b, &st);
        Buffer der;
        if (v->encode(der) == 0 && !der.empty()) {
            ICertAttributeValue* again = nullptr;
            if (f->create(&again) != 0) broken("create");
            Ref<ICertAttributeValue> hold = Ref<ICertAttributeValue>::adopt(again);
            if (again->decode(der) != 0) broken("re-encoded value does not decode");
        }
    }
    IAsn1Type* part = f->create_asn1();
    if (!part) broken("create_asn1");
    Asn1DerStream s(data, size);
    if (part->decode(s) == 0) {
        Asn1DerStream out;
        std::uint64_t n = 0;
        if (part->encode(out, &n, 0) == 0 && n != out.written()) broken("reported length");
    }
    part->release();
}

void extensions(const std::uint8_t* data, std::size_t size) {
    for (bool der_rules : {true, false}) reencodes<CCertExtensionList>(data, size, der_rules);
    Ref<CCertExtensionList> l = Ref<CCertExtensionList>::adopt(new CCertExtensionList);
    if (l->decode(as_buffer(data, size)) != 0) return;
    IBase* it = nullptr;
    Ref<ICertExtension> e;
    int critical = 0;
    while (l->next_extension(&it, e.put(), &critical) == 0) {
        LibString t;
        (void)e->to_string(t.put());
    }
}

void times(const std::uint8_t* data, std::size_t size) {
    Ref<CCertUTCTime> t = Ref<CCertUTCTime>::adopt(new CCertUTCTime);
    if (t->decode(as_buffer(data, size)) == 0) {
        TTime v{};
        if (t->get_time(v) == 0) {
            LibString s;
            if (t->to_string(s.put()) != 0) broken("time text");
            std::int64_t sec = 0;
            if (t->get_seconds(&sec) != 0) broken("seconds");
            Ref<CCertUTCTime> u = Ref<CCertUTCTime>::adopt(new CCertUTCTime);
            if (u->set_time(v) == 0) {
                TTime w{};
                if (u->get_time(w) != 0 || std::memcmp(&v, &w, sizeof v) != 0) broken("time round trip");
            }
        }
    }
    Ref<CCertGtTime> g = Ref<CCertGtTime>::adopt(new CCertGtTime);
    if (g->decode(as_buffer(data, size)) == 0) {
        TTime v{};
        (void)g->get_time(v);
    }
}

void certificate(const std::uint8_t* data, std::size_t size) {
    for (bool der_rules : {true, false}) {
        FuzzCertificate c;
        Asn1Stream s(data, size, der_rules);
        if (c.decode(s) != 0) continue;
        Asn1DerStream out;
        std::uint64_t n = 0;
        if (c.encode(out, &n, 0) != 0) continue;
        const std::size_t used = size - s.remaining();
        if (der_rules && (out.view().size() != used || std::memcmp(out.view().data(), data, used) != 0))
            broken("DER certificate does not round-trip");
        if (c.m_tbs.m_subject) walk_name(c.m_tbs.m_subject.get());
    }
}

void text(const std::uint8_t* data, std::size_t size) {
    const std::string t(reinterpret_cast<const char*>(data), size > 512 ? 512 : size);
    Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
    (void)n->from_string(t.c_str());
    Buffer b;
    if (n->encode(b) == 0 && !b.empty()) {
        Ref<CCertName> again = Ref<CCertName>::adopt(new CCertName);
        if (again->decode(b) != 0) broken("parsed name does not decode");
        if (!(encoded(again.get()) == b)) broken("parsed name is not stable");
    }
    Ref<CCertAttribute> a = Ref<CCertAttribute>::adopt(new CCertAttribute);
    (void)a->parse(t.c_str());
    LibString s;
    (void)a->to_string(s.put());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    switch (mode % 7) {
    case 0: name(data, size); break;
    case 1: attributes(data, size); break;
    case 2: extensions(data, size); break;
    case 3: times(data, size); break;
    case 4: certificate(data, size); break;
    case 6: attribute_value(data, size); break;
    default: text(data, size); break;
    }
    return 0;
}
