// libFuzzer target: the stream, the generic tree and the constructed
// templates on arbitrary input, under BER and DER rules. Besides "no crash,
// no out-of-bounds read, no endless loop" it checks what callers rely on:
// a DER decode re-encodes to the bytes it consumed, and whatever a BER decode
// accepted re-encodes to DER that decodes again.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/asn1/asn1.h"
#include "core/asn1/tests/x509_types.h"

// Only declared here; broken() reads this thread's copy, to print beside the name of the failed
// check.
extern thread_local char g_fuzz_last_error[2048];

namespace {
using namespace vesk;
using namespace vesk::asn1_test;

// A few identifiers name a value; the others are unknown.
struct ZooValues {
    static IAsn1Type* create(const ObjectIdentifierConst& oid) {
        if (oid == oidCeKeyUsage) return asn1_new<Asn1Object<Asn1BitString<>>>();
        if (oid == oidCeSubjectAltName) return asn1_new<Asn1Object<Asn1Tree>>();
        return nullptr;
    }
};

// The alternatives are told apart by context tags 1, 2, 4, 7 and 8. 0xA4 is 0x80 | 0x20 | 4: an
// explicit tag wraps a whole element, so it carries the constructed bit that the other four lack.
struct ZooName : Asn1Object<Asn1Choice<ZooName>> {
    Asn1IA5String<0x81> m_rfc822Name;
    Asn1IA5String<0x82> m_dNSName;
    Asn1ExplicitTag<0xA4, Asn1Blob<>> m_directoryName;
    Asn1OctetString<0x87> m_iPAddress;
    Asn1ObjectIdentifier<0x88> m_registeredID;
    ASN1_CHOICE("ZooName", ASN1_ALTERNATIVE(m_rfc822Name), ASN1_ALTERNATIVE(m_dNSName),
                ASN1_ALTERNATIVE(m_directoryName), ASN1_ALTERNATIVE(m_iPAddress), ASN1_ALTERNATIVE(m_registeredID))
};

// Holds a sequence of itself, so the input decides how deep the decoder nests.
struct ZooInner : Asn1Object<Asn1Sequence<ZooInner>> {
    Asn1Boolean<1> m_flag;
    Asn1SequenceOf<ZooInner> m_children; // recursive
    ASN1_SEQUENCE("ZooInner", ASN1_DEFAULT(m_flag), ASN1_OPTIONAL(m_children))
};

// m_type picks the type held in m_value through ZooValues, so it has to stay ahead of m_value in
// the component list.
struct Zoo : Asn1Sequence<Zoo> {
    Asn1ExplicitTag<0x80, Asn1Integer<>> m_version;
    Asn1ObjectIdentifier<> m_type;
    Asn1Boolean<0> m_critical;
    Asn1ExplicitTag<4, Asn1AnyDefinedByOid<ZooValues>, 0> m_value;
    Asn1SequenceOf<ZooName> m_names;
    Asn1SetOf<Asn1OctetString<>> m_octets;
    Asn1Ref<ZooInner> m_inner;
    Asn1Null<0x81> m_marker;
    Asn1GeneralizedTime<0x82> m_when;
    Asn1BmpString<> m_bmp;
    ASN1_SEQUENCE("Zoo", ASN1_OPTIONAL(m_version), ASN1_COMPONENT(m_type), ASN1_DEFAULT(m_critical),
                  ASN1_DEFINED_BY(m_value, m_type), ASN1_OPTIONAL(m_names), ASN1_OPTIONAL(m_octets),
                  ASN1_OPTIONAL(m_inner), ASN1_OPTIONAL(m_marker), ASN1_OPTIONAL(m_when), ASN1_OPTIONAL(m_bmp))
};

// The trap makes libFuzzer keep the input as a crash. Since this never returns, code after a check
// can rely on what it tested.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s (last error: %s)\n", what, g_fuzz_last_error);
    __builtin_trap();
}

// Decodes, encodes as DER, then decodes that into a fresh object. Rejected input is an ordinary
// outcome, and so is a failed first encode, which tree() treats as broken. Bytes are not compared
// here.
template <class T>
void typed(const std::uint8_t* data, std::size_t size, bool der_rules) {
    T v;
    Asn1Stream s(data, size, der_rules);
    if (v.decode(s) != 0) return;
    Asn1DerStream out;
    std::uint64_t n = 0;
    if (v.encode(out, &n, 0) != 0) return;
    if (n != out.written()) broken("reported length");
    T again;
    Asn1BerStream back(out.view().data(), out.view().size());
    if (again.decode(back) != 0) broken("re-encoding does not decode");
}

// Under DER rules the output must equal the input. BER allows several encodings of one value, such
// as length 5 written as 05 or 81 05, so there the first DER output is the reference and a second
// pass must reproduce it.
void tree(const std::uint8_t* data, std::size_t size, bool der_rules) {
    Asn1Tree t;
    Asn1Stream s(data, size, der_rules);
    if (t.decode(s) != 0) return;
    Asn1DerStream out;
    std::uint64_t n = 0;
    if (t.encode(out, &n, 0) != 0) broken("tree encode");
    auto v = out.view();
    if (der_rules) {
        // Bytes after the first element are allowed: with size 10 and 3 remaining, only the first
        // 7 are compared.
        const std::size_t used = size - s.remaining();
        if (v.size() != used || std::memcmp(v.data(), data, used) != 0) broken("DER tree does not round-trip");
        return;
    }
    Asn1Tree again;
    Asn1DerStream back(v.data(), v.size());
    if (again.decode(back) != 0) broken("BER tree re-encoding is not DER");
    Asn1DerStream out2;
    // Sizes are compared before memcmp, which keeps it inside both buffers.
    if (again.encode(out2, &n, 0) != 0 || out2.view().size() != v.size() ||
        std::memcmp(out2.view().data(), v.data(), v.size()) != 0)
        broken("DER re-encoding is not stable");
}

void text(const std::uint8_t* data, std::size_t size) {
    (void)Asn1OidToString(data, size);
    // Capped at 256 characters, and c_str() ends the text at the first zero byte, so "1.2", a zero
    // and more bytes parse as "1.2".
    std::string t(reinterpret_cast<const char*>(data), size > 256 ? 256 : size);
    std::uint8_t* block = nullptr;
    if (Asn1StringToOid(t.c_str(), &block) == 0) {
        const std::string back = Asn1OidToString(asn1_block_contents(block), asn1_block_contents_length(block));
        std::uint8_t* again = nullptr;
        if (Asn1StringToOid(back.c_str(), &again) != 0) broken("dotted text does not parse again");
        if (Asn1Heap::block_length(again) != Asn1Heap::block_length(block) ||
            std::memcmp(again, block, Asn1Heap::block_length(block)) != 0)
            broken("dotted text round trip");
        // Both blocks are owned here; without these releases memory would grow with every input
        // that parses.
        asn1_heap().release(again);
        asn1_heap().release(block);
    }
    Asn1BmpString<> bmp;
    if (bmp.set_contents(data, size) == 0) {
        std::string u;
        // A failed conversion just ends the check. set_text_utf8 replaces the contents, so the
        // comparison sees bytes rebuilt from UTF-8.
        if (bmp.get_text_utf8(&u) == 0 && bmp.set_text_utf8(u) == 0 &&
            (bmp.contents().size() != size || std::memcmp(bmp.contents().data(), data, size) != 0))
            broken("BMPString text round trip");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every input runs under both rule sets; text() takes no rules, so it runs once after the
    // loop.
    for (bool der_rules : {true, false}) {
        tree(data, size, der_rules);
        typed<X509Certificate>(data, size, der_rules);
        typed<Zoo>(data, size, der_rules);
        typed<Asn1OctetString<>>(data, size, der_rules);
        typed<Asn1SetOf<Asn1Blob<>>>(data, size, der_rules);
    }
    text(data, size);
    return 0;
}
