// Our encodings against openssl asn1parse, structures made by openssl
// -genconf against our decoder, and OpenSSL-made certificates (with every
// prefix and many single-byte corruptions) against both.
#include <gtest/gtest.h>

#include <sstream>

#include "core/asn1/tests/asn1_test_util.h"
#include "core/asn1/tests/x509_types.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {
using namespace asn1_test;
namespace fs = std::filesystem;

// One line of an element listing: offset, depth, header length, length, constructed.
struct Line {
    // The header length covers the tag and length bytes, and length counts the contents alone. The
    // next sibling therefore starts at offset + header + length.
    std::uint64_t offset, depth, header, length;
    bool constructed;
    bool operator==(const Line&) const = default;
};

// Comparing this text instead of the vectors makes a failed check print both listings element by
// element.
std::string show(const std::vector<Line>& lines) {
    std::ostringstream o;
    for (const auto& l : lines)
        o << l.offset << ":d=" << l.depth << " hl=" << l.header << " l=" << l.length << (l.constructed ? " cons" : " prim") << "\n";
    return o.str();
}

// The listing of our generic tree, in the order asn1parse prints it.
void list_tree(const Asn1Tree& t, std::uint64_t offset, std::uint64_t depth, std::vector<Line>& out,
               std::uint64_t* size) {
    // The header length is derived, not read from the tree: it is the size of the whole encoding
    // minus the size of the contents. For 30 03 02 01 05 that is 5 - 3 = 2.
    Asn1DerStream s;
    std::uint64_t total = 0;
    // A failed ASSERT returns from this call only and leaves *size unwritten, which is why callers
    // start their counter at 0.
    ASSERT_EQ(const_cast<Asn1Tree&>(t).encode(s, &total, 0), 0u);
    std::uint64_t body = 0;
    if (t.constructed()) {
        for (const auto& c : t.children()) {
            Asn1DerStream cs;
            std::uint64_t n = 0;
            // Children are encoded into a throwaway stream just for their size. The recursion
            // below encodes them again, so deep trees cost more with each level.
            ASSERT_EQ(const_cast<Asn1Tree&>(c).encode(cs, &n, 0), 0u);
            body += n;
        }
    } else {
        body = t.contents().size();
    }
    const std::uint64_t header = total - body;
    // The parent goes in before its children are visited, which gives the top-down order of
    // asn1parse.
    out.push_back({offset, depth, header, body, t.constructed()});
    // Contents begin right after the header. With a two-byte header at offset 0 the first child
    // sits at 2, and if it takes 3 bytes the next one sits at 5.
    std::uint64_t at = offset + header;
    for (const auto& c : t.children()) {
        std::uint64_t n = 0;
        list_tree(c, at, depth + 1, out, &n);
        at += n;
    }
    *size = total;
}

// Lines that do not look like an element, such as error text merged in from stderr, are skipped.
// An empty or short result is therefore no sign of success, and callers have to check the status.
std::vector<Line> openssl_listing(const fs::path& file, int* status) {
    std::vector<Line> out;
    const std::string text = run("openssl asn1parse -inform DER -i -in '" + file.string() + "' 2>&1", status);
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        // "    0:d=0  hl=2 l=  12 cons: SEQUENCE"
        unsigned long long offset = 0, depth = 0, header = 0, length = 0;
        // Room for the four letters that %4[a-z] may store and the terminating zero.
        char kind[5] = {};
        // A blank in the format matches any run of blanks, which absorbs the column padding. The
        // sample line gives 0, 0, 2, 12 and "cons", that is five conversions.
        if (std::sscanf(l.c_str(), " %llu:d=%llu hl=%llu l= %llu %4[a-z]:", &offset, &depth, &header, &length, kind) == 5)
            out.push_back({offset, depth, header, length, std::string(kind) == "cons"});
    }
    return out;
}

// Gives each test the openssl command line tool and files under its own root directory. The
// helpers hand data to the tool through those files and read back its output or the DER it wrote.
class Asn1OpenSsl : public vesk::testing::RootedTest {
protected:
    // Skipping here also keeps the test body from running, so a machine without openssl reports
    // skips and not failures.
    void SetUp() override {
        if (!have_openssl()) GTEST_SKIP() << "openssl not on PATH";
    }
    fs::path file(const std::string& name) const { return root_.path() / name; }

    // openssl asn1parse reads the bytes as the same elements as our tree does.
    void expect_openssl_reads(const Bytes& der_bytes, const std::string& label) {
        SCOPED_TRACE(label);
        const fs::path f = file("check.der");
        write_file(f, der_bytes);
        int status = 0;
        std::vector<Line> theirs = openssl_listing(f, &status);
        ASSERT_EQ(status, 0);
        Asn1Tree tree;
        ASSERT_EQ(decode(tree, der_bytes), 0u) << last_error();
        std::vector<Line> ours;
        std::uint64_t n = 0;
        list_tree(tree, 0, 0, ours, &n);
        // Equal sizes show that the tree accounts for every input byte; the offsets of both
        // listings then refer to the same positions.
        EXPECT_EQ(n, der_bytes.size());
        EXPECT_EQ(show(ours), show(theirs));
    }

    // Turns an openssl -genconf description into DER bytes. The caller's text must hold a complete
    // configuration with an asn1 entry.
    Bytes genconf(const std::string& conf) {
        const fs::path c = file("gen.cnf"), out = file("gen.der");
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before openssl opens the file.
        std::ofstream(c) << conf;
        int status = 0;
        const std::string msg =
            run("openssl asn1parse -genconf '" + c.string() + "' -out '" + out.string() + "' -noout 2>&1", &status);
        // ASSERT would not compile in a function that returns a value, so a failed command is
        // recorded and the test carries on with whatever was read.
        EXPECT_EQ(status, 0) << msg;
        return read_file(out);
    }

    // The name ends up in both file names and in the common name. The subject has three parts, C,
    // O and CN, which the certificate test counts. -nodes leaves the key unencrypted, so openssl
    // does not stop to ask for a passphrase.
    Bytes make_certificate(const std::string& name, const std::string& key_args, const std::string& extra) {
        const fs::path key = file(name + ".key"), cert = file(name + ".der");
        int status = 0;
        const std::string msg = run("openssl req -x509 -nodes -days 30 " + key_args + " -keyout '" + key.string() +
                                        "' -out '" + cert.string() + "' -outform DER -subj '/C=SE/O=Qorvel Test/CN=" + name +
                                        "' " + extra + " 2>&1",
                                    &status);
        EXPECT_EQ(status, 0) << msg;
        return read_file(cert);
    }
};

// Key and signature are filler, which is enough here because printing a certificate does not
// verify its signature.
TEST_F(Asn1OpenSsl, ReadsOurEncodingsAsTheSameElements) {
    // Values built with the templates and setters, not decoded.
    X509Certificate c;
    auto& tbs = c.m_tbsCertificate;
    // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
    tbs.m_version.set_ulong(2);
    // The top bit is set, so the INTEGER needs a leading zero byte: 02 05 00 80 00 00 01.
    tbs.m_serialNumber.set_ulong(0x80000001);
    ASSERT_EQ(tbs.m_signature.m_algorithm.set(oidSha256Rsa), 0u);
    ASSERT_EQ(tbs.m_signature.m_parameters.assign(hex("05 00")), 0u);
    for (X509Name* name : {&tbs.m_issuer, &tbs.m_subject}) {
        auto* rdn = name->append();
        auto* atv = rdn->append();
        ASSERT_EQ(atv->m_type.set(oidCommonName), 0u);
        Asn1Utf8String<> cn;
        ASSERT_EQ(cn.set_text_utf8("Test \xC3\xA9"), 0u);
        // The value field takes a complete element with tag and length, hence the encoding of cn
        // here and the literal PrintableString "SE" below.
        ASSERT_EQ(atv->m_value.assign(der(cn)), 0u);
        auto* atv2 = rdn->append();
        ASSERT_EQ(atv2->m_type.set(oidCountryName), 0u);
        ASSERT_EQ(atv2->m_value.assign(hex("13 02 53 45")), 0u);
    }
    // The two dates need different types: the two-digit year of UTCTime ends at 2049, so 2050 has
    // to be a GeneralizedTime.
    ASSERT_EQ(tbs.m_validity.m_notBefore.choose(&X509Time::m_utcTime).set_time({2024, 1, 2, 3, 4, 5, 0, 0}), 0u);
    ASSERT_EQ(tbs.m_validity.m_notAfter.choose(&X509Time::m_generalTime).set_time({2050, 1, 2, 3, 4, 5, 0, 0}), 0u);
    ASSERT_EQ(tbs.m_subjectPublicKeyInfo.m_algorithm.m_algorithm.set(oidRsaPkcs), 0u);
    // With the unused-bit count these are 301 content bytes, which forces a long-form length, 82
    // 01 2D.
    Bytes key(300, 0x5A);
    ASSERT_EQ(tbs.m_subjectPublicKeyInfo.m_subjectPublicKey.set_bits(key, 0), 0u);
    tbs.m_issuerUniqueID.set_absent();
    tbs.m_subjectUniqueID.set_absent();
    auto* ext = tbs.m_extensions.append();
    ASSERT_EQ(ext->m_extnid.set(oidCeBasicConstraints), 0u);
    ext->m_critical.set(true);
    auto* value = asn1_new<Asn1Object<Asn1Tree>>();
    // A SEQUENCE of TRUE and 0, the content of basicConstraints. It comes back below as "CA:TRUE,
    // pathlen:0" in openssl's text.
    ASSERT_EQ(decode(*value, hex("30 06 01 01 FF 02 01 00")), 0u);
    ext->m_extnValue.set(value);
    // Drops only the reference held since creation. The extension must keep its own, because the
    // encoding below still reads the tree.
    value->release();
    ASSERT_EQ(c.m_signatureAlgorithm.m_algorithm.set(oidSha256Rsa), 0u);
    ASSERT_EQ(c.m_signatureValue.set_ulong(0x8000), 0u);
    std::uint32_t rc = 0;
    Bytes encoded = der(c, &rc);
    ASSERT_EQ(rc, 0u) << last_error();
    expect_openssl_reads(encoded, "built certificate");
    // And openssl sees a certificate in it.
    write_file(file("built.der"), encoded);
    int status = 0;
    const std::string text = run("openssl x509 -inform DER -noout -text -in '" + file("built.der").string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Jan  2 03:04:05 2050 GMT"), std::string::npos) << text;

    Asn1SetOf<Asn1OctetString<>> set;
    // Appended out of DER order, which sorts the elements of a SET OF by their encoding: 04 00, 04
    // 01 01, 04 01 02, 04 03 01 02 03.
    for (const char* v : {"04 03 01 02 03", "04 01 02", "04 00", "04 01 01"}) ASSERT_EQ(decode(*set.append(), hex(v)), 0u);
    expect_openssl_reads(der(set), "set of");
    Asn1OctetString<> joined;
    // Passing false selects BER rules, without which the segmented form is refused. The two
    // segments join to 04 03 AA BB CC.
    ASSERT_EQ(decode(joined, hex("24 80 04 02 AA BB 04 01 CC 00 00"), false), 0u);
    expect_openssl_reads(der(joined), "joined segments");
}

TEST_F(Asn1OpenSsl, DecodesGeneratedStructuresAndReencodesThemByteForByte) {
    // The entries of [top] become the sequence in the order written, so a new entry also needs a
    // member at the same place in Members below. The 600 hex digits at the end make 300 octets,
    // enough for a two-byte length.
    const std::string conf = R"(asn1 = SEQUENCE:top
[top]
small = INTEGER:5
negative = INTEGER:-129
big = INTEGER:0x0102030405060708090A0B0C0D0E0F1011121314
zero = INTEGER:0
flag = BOOLEAN:TRUE
nothing = NULL
oid = OID:1.2.840.113549.1.1.11
wide_oid = OID:2.999.1234567890123
utf8 = FORMAT:UTF8,UTF8String:café
bmp = FORMAT:UTF8,BMPSTRING:€ uro
universal = FORMAT:UTF8,UNIVERSALSTRING:😀
printable = PRINTABLESTRING:Qorvel
ia5 = IA5STRING:a@b.example
utc = UTCTIME:491231235959Z
gen = GENERALIZEDTIME:20500101000000Z
bits = FORMAT:HEX,BITSTRING:A5C3
octets = FORMAT:HEX,OCTETSTRING:00FF00FF
implicit = IMPLICIT:1,IA5STRING:implicit
explicit = EXPLICIT:0,INTEGER:2
app = IMPLICIT:5A,INTEGER:7
priv = EXPLICIT:3P,NULL
high = IMPLICIT:40C,OCTETSTRING:high
set = SET:members
seq = SEQWRAP,SETWRAP,INTEGER:1
long = FORMAT:HEX,OCTETSTRING:)" + std::string(600, 'A') + R"(
[members]
b = INTEGER:2
a = INTEGER:1
)";
    Bytes generated = genconf(conf);
    ASSERT_GT(generated.size(), 300u);
    Asn1Tree tree;
    ASSERT_EQ(decode(tree, generated), 0u) << last_error();
    // DER allows one encoding per value, so decoding and encoding again must give back the input
    // exactly.
    EXPECT_EQ(der(tree), generated);
    // DER is a subset of BER, so the lenient rules must accept the same bytes and lose nothing.
    Asn1Tree ber_tree;
    ASSERT_EQ(decode(ber_tree, generated, false), 0u);
    EXPECT_EQ(der(ber_tree), generated);

    // The same structure through the typed templates.
    struct Members : Asn1Sequence<Members> {
        // Elements are matched by position, so the component list below has to keep the order of
        // the configuration.
        Asn1Integer<> m_small, m_negative, m_big, m_zero;
        Asn1Boolean<0> m_flag;
        Asn1Null<> m_nothing;
        Asn1ObjectIdentifier<> m_oid, m_wide_oid;
        Asn1Utf8String<> m_utf8;
        Asn1BmpString<> m_bmp;
        Asn1UniversalString<> m_universal;
        Asn1PrintableString<> m_printable;
        Asn1IA5String<> m_ia5;
        Asn1UTCTime<> m_utc;
        Asn1GeneralizedTime<> m_gen;
        Asn1BitString<> m_bits;
        Asn1OctetString<> m_octets;
        // An implicit tag replaces the type's own: 81 is context class, number 1, and no IA5String
        // tag appears in the bytes.
        Asn1IA5String<0x81> m_implicit;
        // An explicit tag wraps the whole INTEGER, giving A0 03 02 01 02. The constructed bit is
        // not part of the template argument.
        Asn1ExplicitTag<0x80, Asn1Integer<>> m_explicit;
        Asn1Integer<-1, 0x45> m_app; // [APPLICATION 5]
        Asn1ExplicitTag<0xC3, Asn1Null<>> m_priv;
        Asn1Blob<> m_high;
        Asn1SetOf<Asn1Integer<>> m_set;
        // SEQWRAP and SETWRAP nest the integer twice, as 30 05 31 03 02 01 01.
        Asn1SequenceOf<Asn1SetOf<Asn1Integer<>>> m_seq;
        Asn1OctetString<> m_long;
        ASN1_SEQUENCE("Members", ASN1_COMPONENT(m_small), ASN1_COMPONENT(m_negative), ASN1_COMPONENT(m_big),
                      ASN1_COMPONENT(m_zero), ASN1_COMPONENT(m_flag), ASN1_COMPONENT(m_nothing), ASN1_COMPONENT(m_oid),
                      ASN1_COMPONENT(m_wide_oid), ASN1_COMPONENT(m_utf8), ASN1_COMPONENT(m_bmp),
                      ASN1_COMPONENT(m_universal), ASN1_COMPONENT(m_printable), ASN1_COMPONENT(m_ia5),
                      ASN1_COMPONENT(m_utc), ASN1_COMPONENT(m_gen), ASN1_COMPONENT(m_bits), ASN1_COMPONENT(m_octets),
                      ASN1_COMPONENT(m_implicit), ASN1_COMPONENT(m_explicit), ASN1_COMPONENT(m_app),
                      ASN1_COMPONENT(m_priv), ASN1_COMPONENT(m_high), ASN1_COMPONENT(m_set), ASN1_COMPONENT(m_seq),
                      ASN1_COMPONENT(m_long))
    };
    Members m;
    ASSERT_EQ(decode(m, generated), 0u) << last_error();
    EXPECT_EQ(der(m), generated);
    std::int64_t v = 0;
    ASSERT_EQ(m.m_negative.get_long(&v), 0u);
    EXPECT_EQ(v, -129);
    std::uint32_t u = 0;
    // The value has 20 bytes and cannot fit 32 bits.
    EXPECT_EQ(m.m_big.get_ulong(&u), 504u);
    // The first two arcs share one number, 80 + 999 = 1079, which itself takes two bytes, 88 37.
    EXPECT_EQ(m.m_wide_oid.to_string(), "2.999.1234567890123");
    std::string text;
    ASSERT_EQ(m.m_bmp.get_text_utf8(&text), 0u);
    EXPECT_EQ(text, "\xe2\x82\xac uro");
    ASSERT_EQ(m.m_universal.get_text_utf8(&text), 0u);
    EXPECT_EQ(text, "\xf0\x9f\x98\x80");
    ASSERT_EQ(m.m_utf8.get_text_utf8(&text), 0u);
    EXPECT_EQ(text, "caf\xc3\xa9");
    EXPECT_EQ(to_hex(m.m_high.bytes().first(2)), "9F 28"); // [40] in the high-tag-number form, kept as it stood
    EXPECT_EQ(m.m_set.size(), 2u);
    expect_openssl_reads(der(m), "typed re-encoding");
}

// Checks one input against the generic tree and the certificate type, with
// BER and DER rules: no crash, and a DER decode re-encodes the bytes it used.
void check_input(const Bytes& in, std::uint64_t* accepted) {
    // A refused input is a fine outcome here, since damaged bytes may or may not still be well
    // formed. Only what decodes is checked further.
    for (bool der_rules : {true, false}) {
        Asn1Tree tree;
        Asn1Stream s(in.data(), in.size(), der_rules);
        if (tree.decode(s) == 0) {
            Bytes out = der(tree);
            if (der_rules) {
                // A damaged outer length can end the element before the input does, so the
                // comparison covers just the bytes the decoder consumed.
                const std::size_t used = in.size() - s.remaining();
                ASSERT_EQ(to_hex(out), to_hex({in.data(), used}));
                // Counts successful DER decodes of the generic tree, so the caller can tell that
                // the comparison above really ran.
                ++*accepted;
            }
        }
        X509Certificate cert;
        // The first stream has been read from, so the certificate needs a fresh one at the start
        // of the input.
        Asn1Stream t(in.data(), in.size(), der_rules);
        if (cert.decode(t) == 0) {
            std::uint32_t rc = 0;
            Bytes out = der(cert, &rc);
            if (rc == 0) {
                X509Certificate again;
                // Read back under BER rules because a value accepted leniently can keep a form
                // that DER refuses, such as the padded INTEGER 02 02 00 05.
                EXPECT_EQ(decode(again, out, false), 0u) << last_error();
            }
        }
    }
}

struct CertKind {
    // Also serves as file name, common name and test name suffix, and GoogleTest accepts only
    // letters, digits and underscores there.
    const char* name;
    const char* key_args;
    const char* extra;
};
// Tests pick an entry by index. The range in INSTANTIATE_TEST_SUITE_P has to grow with this table,
// or a new entry is not run.
const CertKind kCertKinds[] = {
    {"ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256",
     "-addext 'subjectAltName=DNS:a.example,email:a@b.example,URI:http://a.example/,IP:10.0.0.1' "
     "-addext 'keyUsage=critical,digitalSignature,keyCertSign' -addext 'extendedKeyUsage=clientAuth' "
     "-addext 'crlDistributionPoints=URI:http://crl.example/x.crl' -addext 'basicConstraints=critical,CA:TRUE'"},
    {"rsa", "-newkey rsa:1024", "-sha256"},
    {"ed", "-newkey ed25519", "-addext 'nsComment=hello'"},
};

class Asn1OpenSslCertificate : public Asn1OpenSsl, public ::testing::WithParamInterface<int> {};

// First the intact certificate must survive both decoders, then every shorter prefix must be
// refused, and last each byte is damaged in six ways.
TEST_P(Asn1OpenSslCertificate, DecodesAndEveryPrefixAndCorruptionFailsCleanly) {
    const CertKind& kind = kCertKinds[GetParam()];
    const Bytes c = make_certificate(kind.name, kind.key_args, kind.extra);
    ASSERT_GT(c.size(), 200u);
    X509Certificate cert;
    ASSERT_EQ(decode(cert, c), 0u) << last_error();
    EXPECT_EQ(der(cert), c);
    EXPECT_EQ(cert.m_tbsCertificate.m_subject.size(), 3u);
    // 23 is 0x17, the tag of UTCTime, which certificates use for dates up to 2049.
    EXPECT_EQ(cert.m_tbsCertificate.m_validity.m_notBefore.selection(), 23);
    expect_openssl_reads(c, "certificate");

    // The outer length still promises the full size, so even the prefix that lacks one byte has to
    // fail, under BER rules as well.
    for (std::size_t n = 0; n < c.size(); ++n) {
        Bytes prefix(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        Asn1Tree tree;
        EXPECT_NE(decode(tree, prefix), 0u) << n;
        X509Certificate partial;
        EXPECT_NE(decode(partial, prefix, false), 0u) << n;
        // Stops at the first bad length, as the remaining prefixes would likely repeat the same
        // failure hundreds of times.
        if (::testing::Test::HasFailure()) return;
    }
    std::uint64_t accepted = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        // Flips the lowest bit, the highest bit or all of them. A length byte 82 turns into 83, 02
        // or 7D.
        for (std::uint8_t x : {0x01, 0x80, 0xFF}) {
            Bytes bad = c;
            bad[i] ^= x;
            check_input(bad, &accepted);
        }
        // These values are telling in a length position: 00 is empty, 80 is the indefinite form
        // and 84 announces four more length bytes.
        for (std::uint8_t v : {0x00, 0x80, 0x84}) {
            Bytes bad = c;
            bad[i] = v;
            check_input(bad, &accepted);
        }
        if (::testing::Test::HasFailure()) return;
    }
    // Damage inside the key or signature bits leaves the structure intact, so some inputs must get
    // through. Zero would mean that the re-encoding check was not reached.
    EXPECT_GT(accepted, 0u);
}

INSTANTIATE_TEST_SUITE_P(OpenSslMade, Asn1OpenSslCertificate, ::testing::Range(0, 3),
                         [](const auto& info) { return std::string(kCertKinds[info.param].name); });

} // namespace
} // namespace vesk
