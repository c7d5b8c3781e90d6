// PKCS#15 v1.1 structures written by an independent encoder (openssl
// asn1parse -genconf) decode with our types and encode back to the same
// bytes; entries we build from scratch read back with openssl asn1parse.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "cardserver/pkcs15/asn1/tests/pkcs15_test_util.h"
#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/asn1/values.h"
#include "testing/command.h"

namespace vesk {
namespace {
using namespace pkcs15_test;
using vesk::testing::read_file;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

// GoogleTest makes a new fixture for each test, so every test works in its own TempDir. The tests
// need an openssl program that the shell can find. Both helpers return a value, so they can only
// use EXPECT, and callers must check the result before relying on it.
class Pkcs15OpenSsl : public ::testing::Test {
protected:
    // The DER that openssl makes from a -genconf description.
    Bytes genconf(const std::string& conf) {
        const auto c = dir_ / "gen.cnf", out = dir_ / "gen.der";
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before openssl reads it.
        std::ofstream(c) << conf;
        int status = 0;
        const std::string msg = run_command("openssl asn1parse -genconf " + shell_quote(c.string()) + " -out " +
                                                shell_quote(out.string()) + " -noout 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << msg;
        return read_file(out);
    }
    // openssl's listing of our bytes; its exit status must be 0.
    std::string asn1parse(const Bytes& der) {
        const auto f = dir_ / "ours.der";
        {
            // The inner scope closes the file before openssl opens it, and binary mode keeps bytes
            // such as 0A unchanged.
            std::ofstream o(f, std::ios::binary);
            o.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        }
        int status = 0;
        const std::string text = run_command("openssl asn1parse -inform DER -i -in " + shell_quote(f.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << text;
        return text;
    }

    vesk::testing::TempDir dir_;
};

// Each SEQUENCE:name points to the section [name], whose lines become components in the order
// written; the words left of the equals sign are only labels. EXPLICIT:1C wraps a value in context
// tag [1], while IMPLICIT:2C replaces its tag with [2]. BITLIST takes bit numbers, so 1,4,5
// becomes the byte 4C with 2 unused bits. The asn1 line must stay alone at the top and pin_entry
// must keep its name, because the ODF test cuts that line off and reuses the sections.
const char* kPinEntry = R"(asn1=SEQUENCE:pin_entry
[pin_entry]
common=SEQUENCE:pin_common
class=SEQUENCE:pin_class
type=EXPLICIT:1C,SEQUENCE:pin_attrs
[pin_common]
label=UTF8:User PIN
flags=FORMAT:BITLIST,BITSTRING:0,1
acl=SEQUENCE:pin_acl
[pin_acl]
rule=SEQUENCE:pin_rule
[pin_rule]
mode=FORMAT:BITLIST,BITSTRING:1
cond=IMPLICIT:2C,SEQUENCE:pin_or
[pin_or]
a=FORMAT:HEX,OCTETSTRING:01
b=NULL
[pin_class]
authId=FORMAT:HEX,OCTETSTRING:01
[pin_attrs]
flags=FORMAT:BITLIST,BITSTRING:1,4,5
type=ENUMERATED:1
min=INTEGER:4
stored=INTEGER:8
max=INTEGER:8
ref=IMPLICIT:0C,INTEGER:1
pad=FORMAT:HEX,OCTETSTRING:FF
path=SEQUENCE:pin_path
[pin_path]
path=FORMAT:HEX,OCTETSTRING:3F005015
)";

// native is FALSE because DER drops a TRUE there, and the round trip could not give it back. The
// key identifier has type 4, which selects Pkcs15SubjectKeyHash. usage 2,9 spans two bytes, 20 40
// with 6 unused bits, so it also covers a flag beyond the first byte.
const char* kPrivateKeyEntry = R"(asn1=SEQUENCE:key_entry
[key_entry]
common=SEQUENCE:key_common
class=SEQUENCE:key_class
sub=EXPLICIT:0C,SEQUENCE:key_sub
type=EXPLICIT:1C,SEQUENCE:key_rsa
[key_common]
label=UTF8:Signing key
flags=FORMAT:BITLIST,BITSTRING:0
authId=FORMAT:HEX,OCTETSTRING:02
userConsent=INTEGER:1
[key_class]
id=FORMAT:HEX,OCTETSTRING:45A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3
usage=FORMAT:BITLIST,BITSTRING:2,9
native=BOOLEAN:FALSE
access=FORMAT:BITLIST,BITSTRING:0,2,3
ref=INTEGER:2
start=GENTIME:20240101000000Z
[key_sub]
subject=SEQUENCE:subject_name
ids=IMPLICIT:0C,SEQUENCE:key_ids
[subject_name]
rdn=SET:subject_rdn
[subject_rdn]
cn=SEQUENCE:subject_cn
[subject_cn]
oid=OID:commonName
value=UTF8:Signer
[key_ids]
hash=SEQUENCE:key_id_hash
[key_id_hash]
type=INTEGER:4
value=FORMAT:HEX,OCTETSTRING:0102030405060708090A0B0C0D0E0F1011121314
[key_rsa]
value=SEQUENCE:key_path
modulus=INTEGER:2048
info=INTEGER:7
[key_path]
path=FORMAT:HEX,OCTETSTRING:3F0050154B02
)";

// The identifier of type 1 holds an issuer name and a serial number, 0x01F4 or 500. index is a
// plain INTEGER and length carries tag [0], so the decoder can tell which one it has when the
// other is missing.
const char* kCertificateEntry = R"(asn1=SEQUENCE:cert_entry
[cert_entry]
common=SEQUENCE:cert_common
class=SEQUENCE:cert_class
type=EXPLICIT:1C,SEQUENCE:cert_x509
[cert_common]
label=UTF8:Authentication certificate
[cert_class]
id=FORMAT:HEX,OCTETSTRING:45
authority=BOOLEAN:TRUE
identifier=SEQUENCE:cert_ident
usage=EXPLICIT:1C,SEQUENCE:cert_usage
trust=IMPLICIT:3C,BOOLEAN:TRUE
[cert_ident]
type=INTEGER:1
value=SEQUENCE:cert_ias
[cert_ias]
issuer=SEQUENCE:issuer_name
serial=INTEGER:0x01F4
[issuer_name]
rdn=SET:issuer_rdn
[issuer_rdn]
cn=SEQUENCE:issuer_cn
[issuer_cn]
oid=OID:commonName
value=UTF8:Test CA
[cert_usage]
keyUsage=FORMAT:BITLIST,BITSTRING:0,2
eku=SEQUENCE:cert_eku
[cert_eku]
client=OID:clientAuth
[cert_x509]
value=SEQUENCE:cert_path
[cert_path]
path=FORMAT:HEX,OCTETSTRING:3F0050154331
index=INTEGER:0
length=IMPLICIT:0C,INTEGER:1234
)";

// manufacturer and label are both UTF8Strings and only the tag [0] tells them apart. The last
// update is a CHOICE, so its tag [5] has to be EXPLICIT: an implicit tag would hide which
// alternative was written. The record lengths use [0] and [4] and leave a gap between them.
const char* kTokenInfo = R"(asn1=SEQUENCE:token_info
[token_info]
version=INTEGER:1
serial=FORMAT:HEX,OCTETSTRING:0812345678
manufacturer=UTF8:Qorvel
label=IMPLICIT:0C,UTF8:Test card
flags=FORMAT:BITLIST,BITSTRING:1,3
se=SEQUENCE:se_list
records=IMPLICIT:1C,SEQUENCE:record_info
algorithms=IMPLICIT:2C,SEQUENCE:algorithms
last=EXPLICIT:5C,GENTIME:20250102030405Z
language=PRINTABLESTRING:en
[se_list]
se1=SEQUENCE:se1
[se1]
se=INTEGER:0
owner=OID:1.2.3.4
[record_info]
odf=IMPLICIT:0C,INTEGER:32
cdf=IMPLICIT:4C,INTEGER:64
[algorithms]
a1=SEQUENCE:alg1
[alg1]
reference=INTEGER:1
algorithm=INTEGER:3
parameters=NULL
operations=FORMAT:BITLIST,BITSTRING:0,1
objid=OID:rsaEncryption
algref=INTEGER:16
)";

// Comparing with another encoder's bytes catches a mistake that our encoder and decoder share,
// which a round trip of our own output would let pass.
TEST_F(Pkcs15OpenSsl, EntriesWrittenByOpenSslDecodeAndEncodeToTheSameBytes) {
    struct Row {
        const char* name;
        Kind kind;
        const char* conf;
    } rows[] = {
        {"pin", Kind::PinEntry, kPinEntry},
        {"private key", Kind::PrivateKeyEntry, kPrivateKeyEntry},
        {"certificate", Kind::CertificateEntry, kCertificateEntry},
        {"token info", Kind::TokenInfo, kTokenInfo},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes der = genconf(r.conf);
        // genconf reports a failure but goes on, so an empty result has to stop the test here.
        ASSERT_FALSE(der.empty());
        Outcome o = round_trip(r.kind, der, true);
        ASSERT_EQ(o.rc, 0u) << o.text;
        EXPECT_EQ(o.left, 0u);
        ASSERT_EQ(o.encode_rc, 0u) << o.text;
        EXPECT_EQ(to_hex(o.encoded), to_hex(der));
    }
}

// Equal bytes do not prove that each value landed in the right member: two neighbouring INTEGERs
// swapped on decode would be swapped back on encode. These checks read the members themselves.
TEST_F(Pkcs15OpenSsl, DecodedEntriesHoldWhatOpenSslWrote) {
    {
        PKCS15AuthenticationType e;
        ASSERT_EQ(decode(e, genconf(kPinEntry)), 0u) << last_error();
        auto& pin = e.m_pin;
        EXPECT_EQ(pin.m_commonObjectAttributes.m_label.get_string(), "User PIN");
        EXPECT_EQ(pkcs15::bit_flags(pin.m_commonObjectAttributes.m_flags), pkcs15::named_bit(0) | pkcs15::named_bit(1));
        auto& rule = pin.m_commonObjectAttributes.m_accessControlRules[0];
        EXPECT_EQ(pkcs15::bit_flags(rule.m_accessMode), pkcs15::named_bit(1));
        // The selection is the tag byte without its constructed bit: [2] around a list is written
        // A2, and A2 less 20 is 82.
        EXPECT_EQ(rule.m_securityCondition.selection(), 0x82);
        EXPECT_EQ(rule.m_securityCondition.m_or.size(), 2u);
        auto& attrs = pin.m_typeAttributes;
        EXPECT_EQ(pkcs15::bit_flags(attrs.m_pinFlags), pkcs15::named_bit(1) | pkcs15::named_bit(4) | pkcs15::named_bit(5));
        EXPECT_EQ(pkcs15::integer_ulong(attrs.m_pinReference), 1u);
        EXPECT_EQ(pkcs15::integer_ulong(attrs.m_maxLength), 8u);
        EXPECT_EQ(to_hex(attrs.m_path.m_path.contents()), "3F 00 50 15");
    }
    {
        PKCS15PrivateKeyType e;
        ASSERT_EQ(decode(e, genconf(kPrivateKeyEntry)), 0u) << last_error();
        auto& key = e.m_privateRSAKey;
        EXPECT_FALSE(key.m_classAttributes.m_native.get());
        EXPECT_EQ(pkcs15::bit_flags(key.m_classAttributes.m_usage), pkcs15::named_bit(2) | pkcs15::named_bit(9));
        EXPECT_EQ(pkcs15::integer_ulong(key.m_classAttributes.m_keyReference), 2u);
        auto& ids = key.m_subClassAttributes.m_keyIdentifiers;
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_NE(dynamic_cast<Pkcs15SubjectKeyHash*>(ids[0].m_value.get()), nullptr);
        auto& rsa = key.m_typeAttributes;
        EXPECT_EQ(pkcs15::integer_ulong(rsa.m_modulusLength), 2048u);
        ASSERT_EQ(rsa.m_value.selection(), 16);
        Buffer path;
        ASSERT_EQ(pkcs15::path_bytes(rsa.m_value.m_indirect.m_path, &path), 0u);
        EXPECT_EQ(to_hex(path.span()), "3F 00 50 15 4B 02");
        EXPECT_EQ(pkcs15::integer_ulong(rsa.m_keyInfo.m_reference), 7u);
    }
    {
        PKCS15CertificateType e;
        ASSERT_EQ(decode(e, genconf(kCertificateEntry)), 0u) << last_error();
        auto& cert = e.m_x509Certificate;
        EXPECT_TRUE(cert.m_classAttributes.m_authority.get());
        EXPECT_TRUE(cert.m_classAttributes.m_implicitTrust.get());
        // The identifier is reached through a pointer-like member, so its presence is asserted
        // first; m_trustedUsage below follows the same rule.
        ASSERT_TRUE(cert.m_classAttributes.m_identifier.present());
        auto* ias = dynamic_cast<Pkcs15IssuerAndSerialNumber*>(cert.m_classAttributes.m_identifier->m_value.get());
        ASSERT_NE(ias, nullptr);
        EXPECT_EQ(pkcs15::integer_ulong(ias->m_serialNumber), 500u);
        ASSERT_TRUE(cert.m_classAttributes.m_trustedUsage.present());
        EXPECT_EQ(cert.m_classAttributes.m_trustedUsage->m_extKeyUsage.size(), 1u);
        auto& path = cert.m_typeAttributes.m_value.m_indirect.m_path;
        EXPECT_EQ(pkcs15::integer_ulong(path.m_index), 0u);
        EXPECT_EQ(pkcs15::integer_ulong(path.m_length), 1234u);
    }
    {
        CTokenInfo ti(Buffer{});
        ASSERT_EQ(ti.Decode(vesk::testing::der_bytes::buf(genconf(kTokenInfo))), 0u) << last_error();
        EXPECT_EQ(ti.GetVersion(), 1);
        LibString serial, label, maker;
        ASSERT_EQ(ti.GetSerialNumber(serial.put()), 0u);
        ASSERT_EQ(ti.GetLabel(label.put()), 0u);
        ASSERT_EQ(ti.GetManufacturerId(maker.put()), 0u);
        // The stored bytes are 08 12 34 56 78; the text is the hex digits without the leading 08.
        EXPECT_STREQ(serial.c_str(), "12345678");
        EXPECT_STREQ(label.c_str(), "Test card");
        EXPECT_STREQ(maker.c_str(), "Qorvel");
        TTime t{};
        ASSERT_EQ(ti.GetLastUpdate(&t), 0u);
        EXPECT_EQ(t.year, 2025);
        EXPECT_EQ(t.hour, 3);
        // The description gives this length tag [4] with 1 to 3 missing, so the value 64 shows
        // that the tag and not the position picks the member.
        EXPECT_EQ(pkcs15::integer_ulong(ti.Value().m_recordInfo.m_cDFRecordLength), 64u);
        ASSERT_EQ(ti.Value().m_supportedAlgorithms.size(), 1u);
        EXPECT_TRUE(ti.Value().m_supportedAlgorithms[0].m_parameters.present());
    }
}

// A file of records without an enclosing SEQUENCE, decoded one after another.
template <class Record>
void expect_records_round_trip(const Bytes& file, std::size_t count) {
    // The records lie end to end in one stream, and each decode must consume exactly one of them,
    // so that the next starts at a record boundary.
    Asn1DerStream s(file.data(), file.size());
    Asn1DerStream out;
    std::size_t n = 0;
    std::vector<Bytes> encodings;
    while (s.remaining()) {
        Record r;
        // A failed decode has to leave the loop, since the stream might not move on and
        // remaining() would then never reach zero.
        ASSERT_EQ(r.decode(s), 0u) << last_error();
        std::uint32_t rc = 0;
        encodings.push_back(encode(r, &rc));
        ASSERT_EQ(rc, 0u) << last_error();
        ++n;
    }
    // The count shows that no record was swallowed by its neighbour, which the joined bytes alone
    // would not reveal.
    EXPECT_EQ(n, count);
    Bytes joined;
    for (const Bytes& e : encodings) joined.insert(joined.end(), e.begin(), e.end());
    EXPECT_EQ(to_hex(joined), to_hex(file));
}

TEST_F(Pkcs15OpenSsl, OdfRecordsWrittenByOpenSslDecodeOneByOne) {
    // The first four records hold a path in an explicit tag: A0, A4, A5 or A8 around the SEQUENCE
    // with its OCTET STRING. The last one puts entries in the record itself, with A8 around A0
    // around the entries. It borrows the sections of kPinEntry: strchr finds the first line break,
    // and the text after it lacks the asn1 line, which this record has already given with its own
    // outer tags.
    const std::string records[] = {
        "asn1=EXPLICIT:0C,SEQUENCE:p\n[p]\npath=FORMAT:HEX,OCTETSTRING:3F0050154401\n",
        "asn1=EXPLICIT:4C,SEQUENCE:p\n[p]\npath=FORMAT:HEX,OCTETSTRING:3F0050154402\n",
        "asn1=EXPLICIT:5C,SEQUENCE:p\n[p]\npath=FORMAT:HEX,OCTETSTRING:3F0050154403\nindex=INTEGER:0\n"
        "length=IMPLICIT:0C,INTEGER:300\n",
        "asn1=EXPLICIT:8C,SEQUENCE:p\n[p]\npath=FORMAT:HEX,OCTETSTRING:3F0050154404\n",
        // Authentication objects written inline: [8] around [0] SEQUENCE OF entries.
        std::string("asn1=IMPLICIT:8C,SEQUENCE:outer\n[outer]\nlist=IMPLICIT:0C,SEQUENCE:list\n[list]\n"
                    "pin=SEQUENCE:pin_entry\n") +
            (std::strchr(kPinEntry, '\n') + 1),
    };
    Bytes file;
    for (const std::string& r : records) {
        const Bytes b = genconf(r);
        ASSERT_FALSE(b.empty()) << r;
        file.insert(file.end(), b.begin(), b.end());
    }
    expect_records_round_trip<PKCS15Objects>(file, std::size(records));

    Asn1DerStream s(file.data(), file.size());
    PKCS15Objects first;
    ASSERT_EQ(first.decode(s), 0u);
    // The first record begins with A0, and without the constructed bit that is 80, the selection
    // that fills m_privateKeys.
    EXPECT_EQ(first.selection(), 0x80);
    EXPECT_EQ(to_hex(first.m_privateKeys.m_path.m_path.contents()), "3F 00 50 15 44 01");
}

TEST_F(Pkcs15OpenSsl, UnusedSpaceRecordsWrittenByOpenSslDecodeOneByOne) {
    // The three records cover a path alone, a path with an authentication identifier, and a path
    // with access rules but no identifier. In the third the decoder must pass over the missing
    // OCTET STRING to reach the rules.
    const std::string records[] = {
        "asn1=SEQUENCE:u\n[u]\npath=SEQUENCE:p\n[p]\npath=FORMAT:HEX,OCTETSTRING:3F0050154331\nindex=INTEGER:1200\n"
        "length=IMPLICIT:0C,INTEGER:800\n",
        "asn1=SEQUENCE:u\n[u]\npath=SEQUENCE:p\nauth=FORMAT:HEX,OCTETSTRING:01\n[p]\n"
        "path=FORMAT:HEX,OCTETSTRING:3F0050154332\nindex=INTEGER:0\nlength=IMPLICIT:0C,INTEGER:2048\n",
        "asn1=SEQUENCE:u\n[u]\npath=SEQUENCE:p\nacl=SEQUENCE:acl\n[p]\npath=FORMAT:HEX,OCTETSTRING:3F0050154333\n"
        "[acl]\nrule=SEQUENCE:rule\n[rule]\nmode=FORMAT:BITLIST,BITSTRING:0,1\nalways=NULL\n",
    };
    Bytes file;
    for (const std::string& r : records) {
        const Bytes b = genconf(r);
        ASSERT_FALSE(b.empty()) << r;
        file.insert(file.end(), b.begin(), b.end());
    }
    expect_records_round_trip<PKCS15UnusedSpace>(file, std::size(records));
}

// Here the setters are under test: the entry is built member by member from the values in
// kPinEntry and must give the same bytes. A value changed in one place has to change in the other.
TEST_F(Pkcs15OpenSsl, PinEntryBuiltHereEqualsOpenSslsEncoding) {
    PKCS15AuthenticationType t;
    auto& pin = t.choose(&PKCS15AuthenticationType::m_pin);
    auto& common = pin.m_commonObjectAttributes;
    ASSERT_EQ(common.m_label.set_text_utf8("User PIN"), 0u);
    ASSERT_EQ(pkcs15::set_bit_flags(common.m_flags, pkcs15::named_bit(0) | pkcs15::named_bit(1)), 0u);
    auto* rule = common.m_accessControlRules.append();
    ASSERT_NE(rule, nullptr);
    ASSERT_EQ(pkcs15::set_bit_flags(rule->m_accessMode, pkcs15::named_bit(1)), 0u);
    auto& either = rule->m_securityCondition.choose(&PKCS15SecurityCondition::m_or);
    // The list is encoded in the order of the append calls, so the identifier has to come first
    // and the NULL second, as in pin_or.
    auto* by_pin = either.append();
    ASSERT_EQ(by_pin->choose(&PKCS15SecurityCondition::m_authId).set_contents(hex("01")), 0u);
    either.append()->choose(&PKCS15SecurityCondition::m_always);
    ASSERT_EQ(pin.m_classAttributes.m_authId.set_contents(hex("01")), 0u);
    auto& a = pin.m_typeAttributes;
    ASSERT_EQ(pkcs15::set_bit_flags(a.m_pinFlags, pkcs15::named_bit(1) | pkcs15::named_bit(4) | pkcs15::named_bit(5)), 0u);
    a.m_pinType.set_ulong(1);
    a.m_minLength.set_ulong(4);
    a.m_storedLength.set_ulong(8);
    a.m_maxLength.set_ulong(8);
    a.m_pinReference.set_ulong(1);
    ASSERT_EQ(a.m_padChar.set_contents(hex("FF")), 0u);
    ASSERT_EQ(a.m_path.m_path.set_contents(hex("3F 00 50 15")), 0u);
    std::uint32_t rc = 0;
    const Bytes ours = encode(t, &rc);
    ASSERT_EQ(rc, 0u) << last_error();
    EXPECT_EQ(to_hex(ours), to_hex(genconf(kPinEntry)));
    const std::string listing = asn1parse(ours);
    EXPECT_NE(listing.find(":User PIN"), std::string::npos) << listing;
    EXPECT_NE(listing.find("cont [ 1 ]"), std::string::npos) << listing;
}

TEST_F(Pkcs15OpenSsl, EntriesBuiltHereReadBackWithOpenSsl) {
    // A private key entry with a key file path.
    PKCS15PrivateKeyType key;
    auto& k = key.choose(&PKCS15PrivateKeyType::m_privateRSAKey);
    ASSERT_EQ(k.m_commonObjectAttributes.m_label.set_text_utf8("Authentication key"), 0u);
    ASSERT_EQ(k.m_commonObjectAttributes.m_authId.set_contents(hex("01")), 0u);
    ASSERT_EQ(k.m_classAttributes.m_id.set_contents(hex("45 01")), 0u);
    ASSERT_EQ(pkcs15::set_bit_flags(k.m_classAttributes.m_usage, pkcs15::named_bit(1) | pkcs15::named_bit(2)), 0u);
    // 0x81 has its top bit set, so as a positive INTEGER it needs a leading zero byte: 02 02 00
    // 81.
    k.m_classAttributes.m_keyReference.set_ulong(0x81);
    // Two choices are nested here: select(16) picks the form held in m_indirect, and choose then
    // picks the path within it.
    k.m_typeAttributes.m_value.select(16);
    ASSERT_EQ(k.m_typeAttributes.m_value.m_indirect.choose(&PKCS15ReferencedValue::m_path).m_path.set_contents(
                  hex("3F 00 50 15 4B 01")),
              0u);
    k.m_typeAttributes.m_modulusLength.set_ulong(2048);
    std::uint32_t rc = 0;
    const Bytes key_der = encode(key, &rc);
    ASSERT_EQ(rc, 0u) << last_error();
    std::string listing = asn1parse(key_der);
    EXPECT_NE(listing.find(":Authentication key"), std::string::npos) << listing;
    EXPECT_NE(listing.find("INTEGER           :0800"), std::string::npos) << listing;
    EXPECT_NE(listing.find("cont [ 0 ]"), std::string::npos) << listing; // the empty subclass part

    // A TokenInfo with a last update time.
    PKCS15TokenInfo ti;
    ti.m_version.set_ulong(0);
    ASSERT_EQ(ti.m_SerialNumber.set_contents(hex("08 12 34 56 78")), 0u);
    ASSERT_EQ(ti.m_manufacturerID.set_text_utf8("Qorvel"), 0u);
    ASSERT_EQ(pkcs15::set_bit_flags(ti.m_tokenflags, 0), 0u);
    ti.m_recordInfo.set_absent();
    TTime when{2025, 6, 30, 12, 0, 0, 0, 0};
    // choose picks the GeneralizedTime alternative and set_time formats it; noon on 30 June 2025
    // becomes 20250630120000Z, with no fraction since the remaining fields are 0.
    ASSERT_EQ(ti.m_lastUpdate.choose(&PKCS15LastUpdate::m_generalizedTime).set_time(when), 0u);
    const Bytes ti_der = encode(ti, &rc);
    ASSERT_EQ(rc, 0u) << last_error();
    listing = asn1parse(ti_der);
    EXPECT_NE(listing.find("cont [ 5 ]"), std::string::npos) << listing;
    EXPECT_NE(listing.find("GENERALIZEDTIME   :20250630120000Z"), std::string::npos) << listing;
}

} // namespace
} // namespace vesk
