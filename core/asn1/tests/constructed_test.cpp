/*
 * Checks the constructed ASN.1 types by decoding hex input and comparing the result code with
 * either the DER re-encoding or the error text. The small certificate-like types come first; the
 * macro list in each one fixes the order in which its members are read and written. run_cases
 * drives the tables, while the other checks work on values by hand to reach what a round trip
 * cannot show: a value decoded twice, absence, reference counts and sharing between threads. The
 * error text belongs to the latest failure, so it is read before the next call that could fail.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/asn1/tests/asn1_test_util.h"

namespace vesk {
namespace {
using namespace asn1_test;

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
struct AlgorithmIdentifier : Asn1Sequence<AlgorithmIdentifier> {
    Asn1ObjectIdentifier<> m_algorithm;
    // Keeps the value as undecoded bytes, so the field needs no knowledge of which parameters
    // belong to the algorithm.
    Asn1Blob<> m_parameters;
    ASN1_SEQUENCE("AlgorithmIdentifier", ASN1_COMPONENT(m_algorithm), ASN1_OPTIONAL(m_parameters))
};

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }
struct BasicConstraints : Asn1Sequence<BasicConstraints> {
    Asn1Boolean<0> m_cA;
    Asn1Integer<> m_pathLenConstraint;
    ASN1_SEQUENCE("BasicConstraints", ASN1_DEFAULT(m_cA), ASN1_OPTIONAL(m_pathLenConstraint))
};

// The extension values this test knows.
struct TestExtensions {
    // Returns a new object that carries its first reference, or null for an identifier it does not
    // know; the decoder turns that null into 1050.
    static IAsn1Type* create(const ObjectIdentifierConst& oid) {
        if (oid == oidCeBasicConstraints) return asn1_new<Asn1Object<BasicConstraints>>();
        return nullptr;
    }
};

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE,
//                          extnValue OCTET STRING -- holding the value chosen by extnID }
struct Extension : Asn1Sequence<Extension> {
    Asn1ObjectIdentifier<> m_extnid;
    Asn1Boolean<0> m_critical;
    // The OCTET STRING serves as a wrapper around the encoded inner value. Its identifier is
    // written as 04, without the constructed bit, unlike the wrapper in Holder, which is written
    // as A0.
    Asn1ExplicitTag<4, Asn1AnyDefinedByOid<TestExtensions>, 0> m_extnValue;
    // m_extnid has to stand before m_extnValue, because its decoded value selects the type that
    // reads the contents of the latter.
    ASN1_SEQUENCE("Extension", ASN1_COMPONENT(m_extnid), ASN1_DEFAULT(m_critical),
                  ASN1_DEFINED_BY(m_extnValue, m_extnid))
};

// GeneralName ::= CHOICE { rfc822Name [1] IA5String, dNSName [2] IA5String,
//                          directoryName [4] EXPLICIT Name, uniformResourceIdentifier [6] IA5String }
struct GeneralName : Asn1Object<Asn1Choice<GeneralName>> {
    // The tag words put the context class in 0x80 and the tag number in the low bits, so 0x81 is
    // [1] and appears as 81 in the encoding.
    Asn1IA5String<0x81> m_rfc822Name;
    Asn1IA5String<0x82> m_dNSName;
    // The wrapper is a constructed value, so 0x84 appears as A4 (0x84 + 0x20). The tag is EXPLICIT
    // because Name is itself a CHOICE and has no single tag that could be replaced.
    Asn1ExplicitTag<0x84, Asn1Blob<>> m_directoryName;
    Asn1IA5String<0x86> m_uniformResourceIdentifier;
    ASN1_CHOICE("GeneralName", ASN1_ALTERNATIVE(m_rfc822Name), ASN1_ALTERNATIVE(m_dNSName),
                ASN1_ALTERNATIVE(m_directoryName), ASN1_ALTERNATIVE(m_uniformResourceIdentifier))
};
using GeneralNames = Asn1SequenceOf<GeneralName>;

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
struct Time : Asn1Choice<Time> {
    // UTCTime has tag 23 (17 hex) and GeneralizedTime 24 (18 hex), so the first octet is enough to
    // select the alternative.
    Asn1UTCTime<> m_utcTime;
    Asn1GeneralizedTime<> m_generalTime;
    ASN1_CHOICE("Time", ASN1_ALTERNATIVE(m_utcTime), ASN1_ALTERNATIVE(m_generalTime))
};

// Holder ::= SEQUENCE { version [0] EXPLICIT INTEGER OPTIONAL, names GeneralNames,
//                       constraints BasicConstraints OPTIONAL, when Time OPTIONAL, serials SET OF INTEGER OPTIONAL }
struct Holder : Asn1Sequence<Holder> {
    Asn1ExplicitTag<0x80, Asn1Integer<>> m_version;
    // names and constraints both start with 30, so their order alone tells them apart: in 30 02 30
    // 00 the single inner SEQUENCE is names, and constraints is absent.
    GeneralNames m_names;
    BasicConstraints m_constraints;
    Time m_when;
    Asn1SetOf<Asn1Integer<>> m_serials;
    ASN1_SEQUENCE("Holder", ASN1_OPTIONAL(m_version), ASN1_COMPONENT(m_names), ASN1_OPTIONAL(m_constraints),
                  ASN1_OPTIONAL(m_when), ASN1_OPTIONAL(m_serials))
};

// A type that contains itself, for the nesting bound.
struct Nest : Asn1Object<Asn1Sequence<Nest>> {
    // Nest is still incomplete here, so the list cannot hold its elements inline. Each Nest adds
    // two constructed levels, its own SEQUENCE and this SEQUENCE OF.
    Asn1SequenceOf<Nest> m_inner;
    ASN1_SEQUENCE("Nest", ASN1_COMPONENT(m_inner))
};

// One table row. The re-encoding is compared as text, so result must be spelled as to_hex prints
// it, in upper case with single spaces.
struct Case {
    const char* input;
    bool der;
    std::uint32_t rc;
    const char* result; // re-encoding, or the error text
};

// Decodes each row under its own rules, but always re-encodes as DER, so a BER input is expected
// back in its DER form. A wrong result code ends the whole table, since ASSERT_EQ returns from
// this function; the calling test then goes on.
template <class T>
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.der ? " DER" : " BER"));
        // A new value for each row keeps components of an earlier input from showing up in this
        // one.
        T v;
        ASSERT_EQ(decode(v, hex(c.input), c.der), c.rc) << last_error();
        if (c.rc) {
            EXPECT_EQ(last_error(), c.result);
            continue;
        }
        std::uint32_t rc = 0;
        EXPECT_EQ(to_hex(der(v, &rc)), c.result);
        EXPECT_EQ(rc, 0u) << last_error();
    }
}

// The definite rows separate two failures with code 1052. With nine bytes present, the OID takes 5
// and the parameters 2, and the last 05 00 is data remaining; with five present, the length 9 is
// refused at once. In the indefinite rows the closing 00 00 must not be taken as parameters,
// although that field accepts other tags freely.
TEST(Asn1Sequence, DecodesComponentsInOrderAndChecksExtents) {
    run_cases<AlgorithmIdentifier>({
        {"30 05 06 03 2B 0E 03", true, 0, "30 05 06 03 2B 0E 03"},
        {"30 07 06 03 2B 0E 03 05 00", true, 0, "30 07 06 03 2B 0E 03 05 00"},
        {"30 00", true, 1055, "Missing non OPTIONAL element in SEQUNCE m_algorithm"},
        {"30 80 00 00", false, 1055, "Missing non OPTIONAL element in SEQUNCE m_algorithm"},
        {"30 09 06 03 2B 0E 03 05 00 05 00", true, 1052, "Data remaining after decode of SEQUENCE AlgorithmIdentifier"},
        {"30 09 06 03 2B 0E 03", true, 1052, "Bad length"},
        {"30 80 06 03 2B 0E 03 05 00 00 00", false, 0, "30 07 06 03 2B 0E 03 05 00"},
        {"30 80 06 03 2B 0E 03 00 00", false, 0, "30 05 06 03 2B 0E 03"},
        {"30 80 06 03 2B 0E 03 00 00", true, 1052, "Invalid DER, indefinite length SEQUENCE is not allowed"},
        {"30 80 06 03 2B 0E 03 05 00", false, 1052, "Out of data decoding EOE"},
        {"31 05 06 03 2B 0E 03", true, 1053, "Bad tag SET expecting SEQUENCE for SEQUENCE AlgorithmIdentifier"},
        {"10 05 06 03 2B 0E 03", true, 1053, "Bad tag, expecting a constructed tag"},
    });
    // A tag that fits no component is not a bad tag here. For 04 01 03 both components are passed
    // over as left out, and the three unread bytes are then reported as data remaining.
    run_cases<BasicConstraints>({
        {"30 00", true, 0, "30 00"},
        {"30 03 01 01 FF", true, 0, "30 03 01 01 FF"},
        {"30 06 01 01 00 02 01 03", false, 0, "30 03 02 01 03"}, // FALSE is its DEFAULT: left out
        {"30 03 02 01 03", true, 0, "30 03 02 01 03"},          // an OPTIONAL mismatch tries the next one
        {"30 03 04 01 03", true, 1052, "Data remaining after decode of SEQUENCE BasicConstraints"},
    });
}

TEST(Asn1Sequence, EncodingARequiredComponentThatIsAbsentFails) {
    AlgorithmIdentifier a;
    std::uint32_t rc = 0;
    der(a, &rc);
    EXPECT_EQ(rc, 1055u);
    EXPECT_EQ(last_error(), "Missing non OPTIONAL element in SEQUNCE m_algorithm");
    ASSERT_EQ(a.m_algorithm.set(oidSha256), 0u);
    // Identifier, length and nine OID octets make 11 bytes, hence 30 0B. The parameters were never
    // set and leave no trace.
    EXPECT_EQ(to_hex(der(a, &rc)), "30 0B 06 09 60 86 48 01 65 03 04 02 01");
}

// The first decode marks constraints as absent. Decoding again into the same object has to clear
// that mark, or the second value would be skipped or lost on encoding.
TEST(Asn1Sequence, ASecondDecodeMeetsAComponentTheFirstDidNot) {
    Holder h;
    ASSERT_EQ(decode(h, hex("30 02 30 00")), 0u) << last_error();
    EXPECT_FALSE(h.m_constraints.present());
    ASSERT_EQ(decode(h, hex("30 07 30 00 30 03 01 01 FF")), 0u) << last_error();
    EXPECT_TRUE(h.m_constraints.present());
    EXPECT_TRUE(h.m_constraints.m_cA.get());
}

TEST(Asn1SequenceOf, DecodesEveryFormAndEncodesDefinite) {
    run_cases<GeneralNames>({
        {"30 00", true, 0, "30 00"},
        {"30 06 82 01 61 86 01 62", true, 0, "30 06 82 01 61 86 01 62"},
        {"30 80 82 01 61 86 01 62 00 00", false, 0, "30 06 82 01 61 86 01 62"},
        {"30 80 82 01 61 86 01 62", false, 1052, "Out of data decoding EOE"},
        {"30 06 82 01 61 83 01 62", true, 1051, "Bad choice tag CONTEXT 3 in CHOICE GeneralName"},
        {"31 00", true, 1053, "Bad tag SET expecting SEQUENCE OF SEQUENCE"},
        {"30 07 82 01 61", true, 1052, "Bad length"},
    });
    GeneralNames names;
    ASSERT_EQ(decode(names, hex("30 09 82 01 61 A4 04 30 02 05 00")), 0u) << last_error();
    ASSERT_EQ(names.size(), 2u);
    // selection returns the tag word of the chosen alternative, not its position in the list.
    EXPECT_EQ(names[0].selection(), 0x82);
    EXPECT_EQ(names[0].m_dNSName.get_chars(), "a");
    // The A4 wrapper is stripped, while the inner value keeps its own identifier and length.
    EXPECT_EQ(to_hex(names[1].m_directoryName.bytes()), "30 02 05 00");
}

TEST(Asn1SequenceOf, AbsentListIsLeftOutOnlyWhenOptional) {
    Holder h;
    std::uint32_t rc = 0;
    // A new SEQUENCE component is present (30 00) until marked absent.
    EXPECT_EQ(to_hex(der(h, &rc)), "30 04 30 00 30 00");
    h.m_constraints.set_absent();
    // names is required: an empty list is written as 30 00; serials is OPTIONAL and never set.
    EXPECT_EQ(to_hex(der(h, &rc)), "30 02 30 00");
    EXPECT_EQ(rc, 0u);
    GeneralName* n = h.m_names.append();
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->choose(&GeneralName::m_rfc822Name).set_cstr("a@b"), 0u);
    // version is set last but written first: the order comes from the macro list. Its 5 bytes and
    // the 7 of names add up to 12, hence 30 0C.
    h.m_version.set_ulong(2);
    EXPECT_EQ(to_hex(der(h, &rc)), "30 0C A0 03 02 01 02 30 05 81 03 61 40 62");
    // An element that writes nothing is refused.
    h.m_names.append();
    der(h, &rc);
    EXPECT_EQ(rc, 1051u);
    EXPECT_EQ(last_error(), "No value selected in CHOICE GeneralName");
}

TEST(Asn1SetOf, SortsByEncodingOnDerAndKeepsOrderOnBer) {
    Asn1SetOf<Asn1Integer<>> set;
    // The repeated 1 shows that equal elements are both kept; 0x100 needs two contents octets,
    // which matters for the sort.
    const std::uint32_t values[] = {2, 1, 0x100, 1};
    for (std::uint32_t v : values) set.append()->set_ulong(v);
    // Whole encodings are compared, so the length octet counts before the contents: 02 02 01 00
    // goes last because its second octet is 02 where the others have 01.
    EXPECT_EQ(to_hex(der(set)), "31 0D 02 01 01 02 01 01 02 01 02 02 02 01 00");
    Asn1BerStream ber;
    std::uint64_t n = 0;
    ASSERT_EQ(set.encode(ber, &n, 0), 0u);
    EXPECT_EQ(to_hex(ber.view()), "31 0D 02 01 02 02 01 01 02 02 01 00 02 01 01");
    Asn1SetOf<Asn1Integer<>> back;
    ASSERT_EQ(decode(back, hex("31 06 02 01 02 02 01 01")), 0u);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(decode(back, hex("30 00")), 1053u);
    EXPECT_EQ(last_error(), "Bad tag SEQUENCE expecting SET OF SET");
}

TEST(Asn1Choice, KeepsAnUnknownTagAndEncodesOnlyASelection) {
    Time t;
    EXPECT_EQ(decode(t, hex("04 01 00")), 1051u);
    EXPECT_EQ(last_error(), "Bad choice tag OCTET STRING in CHOICE Time");
    // The tag that was refused stays readable after the failure, so a caller can tell what was
    // found.
    EXPECT_EQ(t.selection(), 4);
    Time unset;
    std::uint32_t rc = 0;
    // With omit set to 1 an empty CHOICE writes nothing and succeeds; with 0, as below, the same
    // value is an error.
    EXPECT_TRUE(der(unset, &rc, 1).empty());
    EXPECT_EQ(rc, 0u);
    der(unset, &rc, 0);
    EXPECT_EQ(rc, 1051u);
    EXPECT_EQ(last_error(), "No value selected in CHOICE Time");
    // Reuses the value whose last decode failed. The 15 characters (0F) read 20500101000000Z.
    ASSERT_EQ(decode(t, hex("18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A")), 0u);
    EXPECT_EQ(t.selection(), 24);
    TTime when{};
    ASSERT_EQ(t.m_generalTime.get_time(&when), 0u);
    EXPECT_EQ(when.year, 2050);
}

TEST(Asn1ExplicitTag, ContentsMustBeExactlyOneValue) {
    using V = Asn1ExplicitTag<0x80, Asn1Integer<>>;
    // The inner value is bounded by the wrapper, not by the input. In A0 04 02 01 05 00 the
    // INTEGER uses 3 of 4 bytes and one is left over; in A0 03 02 02 05 00 it claims 2 contents
    // octets where the wrapper leaves 1, so the final 00 is not borrowed. An indefinite wrapper
    // must close with two zero octets, which 00 01 is not.
    run_cases<V>({
        {"A0 03 02 01 05", true, 0, "A0 03 02 01 05"},
        {"80 03 02 01 05", false, 1053, "Bad tag, expecting a constructed tag"},
        {"A1 03 02 01 05", true, 1053, "Bad tag CONTEXT 1 expecting CONTEXT 0"},
        {"A0 04 02 01 05 00", true, 1052, "Data remaining after decode of CONTEXT 0"},
        {"A0 02 02 01 05", true, 1052, "Bad length"},
        {"A0 03 02 02 05 00", true, 1052, "Bad length"},
        {"A0 80 02 01 05 00 00", false, 0, "A0 03 02 01 05"},
        {"A0 80 02 01 05 00 01 00", false, 1052, "Invalid BER, invalid EOE encoding"},
        {"A0 80 02 01 05 00 00", true, 1052, "Invalid DER, indefinite length CONTEXT 0 is not allowed"},
    });
    V absent;
    EXPECT_TRUE(der(absent).empty()); // an absent inner value leaves out its wrapper
}

TEST(Asn1AnyDefinedBy, DecodesTheValueTheIdentifierNames) {
    // basicConstraints, critical, cA TRUE
    const char* known = "30 0F 06 03 55 1D 13 01 01 FF 04 05 30 03 01 01 FF";
    Extension e;
    ASSERT_EQ(decode(e, hex(known)), 0u) << last_error();
    ASSERT_NE(e.m_extnValue.get(), nullptr);
    auto* bc = static_cast<Asn1Object<BasicConstraints>*>(e.m_extnValue.get());
    EXPECT_TRUE(bc->m_cA.get());
    EXPECT_EQ(to_hex(der(e)), known);
    // Decoding with the selector does not test the OCTET STRING's form on BER.
    EXPECT_EQ(decode(e, hex("30 0F 06 03 55 1D 13 01 01 FF 24 05 30 03 01 01 FF"), false), 0u) << last_error();
    // 24 is 04 with the constructed bit 0x20 added.
    EXPECT_EQ(decode(e, hex("30 0F 06 03 55 1D 13 01 01 FF 24 05 30 03 01 01 FF"), true), 1053u);

    EXPECT_EQ(decode(e, hex("30 0A 06 03 55 1D 0F 04 03 03 01 00")), 1050u);
    EXPECT_EQ(last_error(), "Failed to locate the ANY type for the OBJECT IDENTIFER 2.5.29.15");
    EXPECT_EQ(decode(e, hex("30 05 06 03 55 1D 13")), 1055u);
    EXPECT_EQ(last_error(), "Missing non OPTIONAL element in SEQUNCE m_extnValue");

    // Plain use of the wrapper is wrong use.
    Asn1ExplicitTag<4, Asn1AnyDefinedByOid<TestExtensions>, 0> wrapper;
    // decode passes no identifier, so there is nothing to choose the inner type by.
    EXPECT_EQ(decode(wrapper, hex("04 03 30 01 00")), 1054u);
    EXPECT_EQ(last_error(), "");
    std::uint32_t rc = 0;
    der(wrapper, &rc);
    EXPECT_EQ(rc, 1054u);
    EXPECT_EQ(last_error(), "Wrong use of ANY DEFINED BY");

    Extension empty;
    auto* value = asn1_new<Asn1Object<BasicConstraints>>();
    empty.m_extnValue.set(value);
    // The wrapper holds a reference of its own after set, so the one from asn1_new is given back
    // here.
    value->release();
    der(empty, &rc);
    EXPECT_EQ(rc, 1055u);
    EXPECT_EQ(last_error(), "Missing non OPTIONAL element in SEQUNCE m_extnid");
}

TEST(Asn1Nesting, DeepInputFailsCleanly) {
    // 200 nested SEQUENCEs of SEQUENCE OF Nest, both definite and indefinite.
    Bytes definite = hex("30 00");
    // Wraps the value from the inside out, with a short length below 128 and 82 plus two octets
    // from there on. The count of 200 also makes the 105 outermost levels hold 256 bytes or more,
    // so the bound of 100 is met while both length octets are still needed.
    for (int i = 0; i < 200; ++i) {
        Bytes outer = {0x30};
        const std::size_t n = definite.size();
        if (n < 128) outer.push_back(static_cast<std::uint8_t>(n));
        else outer.insert(outer.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        outer.insert(outer.end(), definite.begin(), definite.end());
        definite = outer;
    }
    Nest n;
    EXPECT_EQ(decode(n, definite), 1052u);
    EXPECT_EQ(last_error(), "Constructed values nested deeper than 100");
    Bytes indefinite;
    // No level is ever closed. The same input goes to three decoders, as each has to limit its own
    // descent.
    for (int i = 0; i < 5000; ++i) indefinite.insert(indefinite.end(), {0x30, 0x80});
    EXPECT_EQ(decode(n, indefinite, false), 1052u);
    Asn1Tree tree;
    EXPECT_EQ(decode(tree, indefinite, false), 1052u);
    Asn1Blob<> blob;
    EXPECT_EQ(decode(blob, indefinite, false), 1052u);
    // A modest depth is fine.
    Bytes shallow = hex("30 06 30 04 30 02 30 00");
    EXPECT_EQ(decode(n, shallow), 0u) << last_error();
    EXPECT_EQ(to_hex(der(n)), "30 06 30 04 30 02 30 00");
}

TEST(Asn1TypeModel, ReferencesAndInterfaces) {
    Asn1Integer<> member;
    void* out = nullptr;
    EXPECT_EQ(member.query_interface(IAsn1Type::iid, &out), 0u);
    EXPECT_EQ(out, static_cast<IAsn1Type*>(&member));
    EXPECT_EQ(member.query_interface(make_guid("00000000-0000-0000-0000-000000000001"), &out), 100u);
    // A value that is a plain member lives as long as its owner, so add_ref and release leave its
    // count at 1.
    EXPECT_EQ(member.add_ref(), 1u);
    EXPECT_EQ(member.release(), 1u);
    Asn1Stream s(nullptr, 0, true);
    EXPECT_EQ(member.decode_defined_by(s, oidSha1), 507u);

    auto* obj = asn1_new<Asn1Object<Asn1Integer<>>>();
    ASSERT_NE(obj, nullptr);
    EXPECT_TRUE(asn1_heap().block_count(obj) == 1);
    EXPECT_EQ(obj->query_interface(IBase::iid, &out), 0u); // adds a reference
    EXPECT_EQ(obj->release(), 1u);
    EXPECT_EQ(obj->release(), 0u);

    Asn1Ref<Asn1Object<Asn1Integer<>>> ref;
    // An empty reference has no object to ask and answers 100, as for an unknown interface; the
    // decode that follows creates the object.
    EXPECT_EQ(ref.query_interface(IAsn1Type::iid, &out), 100u);
    ASSERT_EQ(decode(ref, hex("02 01 07")), 0u);
    std::uint32_t v = 0;
    ASSERT_EQ(ref->get_ulong(&v), 0u);
    EXPECT_EQ(v, 7u);
}

// A counted object of its own whose value part is an OCTET STRING.
class CountedOctets final : public Asn1OctetStringBase<IAsn1Type, 4>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override { return query_interfaces<IAsn1Type>(this, id, out); }
};

TEST(Asn1TypeModel, ATemplateCanBeTheValuePartOfACountedObject) {
    Asn1SequenceOf<CountedOctets> list;
    ASSERT_EQ(decode(list, hex("30 06 04 01 AA 04 01 BB")), 0u) << last_error();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].contents()[0], 0xBB);
    CountedOctets* first = list.at(0);
    // This reference keeps the first element alive when clear drops the one held by the list, so
    // the last release below is what brings the count to 0.
    first->add_ref();
    list.clear();
    EXPECT_EQ(to_hex(der(*first)), "04 01 AA");
    EXPECT_EQ(first->release(), 0u);
}

TEST(Asn1TypeModel, ValuesSharedAcrossThreadsAreDestroyedOnce) {
    auto* names = asn1_new<Asn1Object<GeneralNames>>();
    ASSERT_EQ(decode(*names, hex("30 06 82 01 61 86 01 62")), 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Taken before the thread starts, so the thread owns a reference from its first step and
        // gives it back at its end.
        names->add_ref();
        threads.emplace_back([names] {
            for (int i = 0; i < 10000; ++i) {
                names->add_ref();
                (*names)[0].add_ref();
                (*names)[0].release();
                names->release();
            }
            names->release();
        });
    }
    for (auto& th : threads) th.join();
    // With the threads joined and their calls paired, the creator's reference is the last one. A
    // single lost update among the 40000 pairs on names would make this result differ from 0 or
    // destroy the object early.
    EXPECT_EQ(names->release(), 0u);
}

} // namespace
} // namespace vesk
