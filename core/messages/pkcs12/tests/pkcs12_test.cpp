// The PKCS#12 key derivation against openssl kdf, and the file, bag and
// attribute rules that openssl cannot show: refusals with their codes and
// texts, MAC edge cases, attributes listed once, PKCS#8 keys by algorithm.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include "core/messages/pkcs12/tests/pkcs12_test_util.h"

namespace vesk::pkcs12_test {
namespace {

// Covers the rules that need exact bytes or direct calls instead of files made by the openssl
// command. The derivation tests run pkcs12_derive_key beside openssl kdf and libcrypto; the
// refusal tests put small PFX files together from DER pieces and check the code and, where one is
// given, the text left in last_error. The rest drive the interfaces from an empty file through
// safes, bags and attributes to encode, and load PKCS#8 keys. Since last_error is shared state, it
// is read right after the call it belongs to.
class Pkcs12Test : public testing::PluginTest {};

// openssl kdf takes the password as its BMPString bytes (hexpass).
TEST_F(Pkcs12Test, DerivationEqualsOpensslKdf) {
    // Each row gives the same password twice, as the UTF-8 our function takes and as the BMPString
    // the command takes, so the conversion is tested together with the derivation.
    struct Case {
        const char* digest;
        const char* hash_oid;
        const char* password;   // UTF-8
        // Two bytes for each UTF-16 unit and two for the end: pin becomes 6 + 2 = 8 bytes, and a
        // character beyond U+FFFF takes two units.
        const char* bmp;        // its BMPString with the two zeros
        const char* salt;
        // The id separates the uses of one password and salt: 1 for the key, 2 for the IV, 3 for
        // the MAC key. Several n exceed one digest, so that the step from block to block is run
        // too: 70 bytes of SHA-256 need three blocks, 32 + 32 + 6.
        std::uint32_t iterations, id, n;
    } cases[] = {
        {"SHA1", "2B 0E 03 02 1A", "", "0000", "0102030405060708", 1, 3, 20},
        {"SHA1", "2B 0E 03 02 1A", "smeg", "0073006D006500670000", "0A58CF64530D823F", 1, 1, 24},
        {"SHA1", "2B 0E 03 02 1A", "smeg", "0073006D006500670000", "0A58CF64530D823F", 1, 2, 8},
        {"SHA1", "2B 0E 03 02 1A", "queeg", "007100750065006500670000", "1682C0FC5B3F7EC5", 1000, 1, 24},
        {"SHA1", "2B 0E 03 02 1A", "queeg", "007100750065006500670000", "1682C0FC5B3F7EC5", 2048, 3, 40},
        {"SHA1", "2B 0E 03 02 1A", "a\xF0\x9F\x98\x80", "0061D83DDE000000", "", 3, 3, 20},
        {"SHA256", "60 86 48 01 65 03 04 02 01", "", "0000", "00112233", 1, 1, 32},
        {"SHA256", "60 86 48 01 65 03 04 02 01", "pin", "00700069006E0000", "AABBCCDDEEFF0011", 2000, 2, 16},
        {"SHA256", "60 86 48 01 65 03 04 02 01", "pin", "00700069006E0000", "AABBCCDDEEFF0011", 7, 3, 70},
        {"SHA256", "60 86 48 01 65 03 04 02 01", "\xF0\x90\x80\x80x", "D800DC0000780000", "0011", 2, 1, 33},
        // 31 characters fill one block of P exactly, 32 spill into a second.
        {"SHA1", "2B 0E 03 02 1A", "abcdefghijklmnopqrstuvwxyz01234",
         "006100620063006400650066006700680069006A006B006C006D006E006F0070007100720073007400750076007700780079007A00300031003200330034"
         "0000",
         "0102", 2, 1, 20},
        {"SHA1", "2B 0E 03 02 1A", "abcdefghijklmnopqrstuvwxyz012345",
         "006100620063006400650066006700680069006A006B006C006D006E006F0070007100720073007400750076007700780079007A003000310032003300340035"
         "0000",
         "0102", 2, 1, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + " " + c.bmp + " id " + std::to_string(c.id) + " n " + std::to_string(c.n));
        // An empty salt is passed with the plain salt option, the others in hex. The digest, count
        // and id are those given to our function below.
        std::string cmd = std::string("openssl kdf -keylen ") + std::to_string(c.n) + " -kdfopt digest:" + c.digest +
                          " -kdfopt hexpass:" + c.bmp + " -kdfopt iter:" + std::to_string(c.iterations) +
                          " -kdfopt id:" + std::to_string(c.id) + (*c.salt ? std::string(" -kdfopt hexsalt:") + c.salt : " -kdfopt salt:") +
                          " PKCS12KDF";
        const std::string theirs = run_ok(cmd);
        SecureBuffer ours;
        // The OID is given as its contents only, without the tag 06 and the length.
        Buffer salt = buf(hex(c.salt)), oid = buf(hex(c.hash_oid));
        ASSERT_EQ(pkcs12_derive_key(c.password, salt, c.iterations, oid, static_cast<std::uint8_t>(c.id), c.n, ours), 0u)
            << last_error();
        // The command prints hex text, so it is parsed and formatted again by the same helpers as
        // ours, and separators or letter case cannot cause a difference.
        EXPECT_EQ(to_hex(ours.span()), to_hex(hex(theirs)));
        // libcrypto's own UTF-8 entry agrees (it pairs surrogates too).
        if (*c.salt) {
            Bytes s = hex(c.salt), lib(c.n);
            // Length -1 tells libcrypto to measure the password as a C string. It does its own
            // conversion from UTF-8, whereas the command above was handed the finished BMPString.
            ASSERT_EQ(PKCS12_key_gen_utf8(c.password, -1, s.data(), static_cast<int>(s.size()), static_cast<int>(c.id),
                                          static_cast<int>(c.iterations), static_cast<int>(c.n), lib.data(),
                                          std::string(c.digest) == "SHA1" ? EVP_sha1() : EVP_sha256()),
                      1);
            EXPECT_EQ(to_hex(ours.span()), to_hex(lib));
        }
    }
}

TEST_F(Pkcs12Test, DerivationEdges) {
    Buffer sha1 = buf(hex("2B 0E 03 02 1A")), salt = buf({1, 2, 3});
    SecureBuffer zero, one, none, bad, cut;
    // A count of 0 is not refused but derives the same bytes as 1, since the first hash is made in
    // either case.
    ASSERT_EQ(pkcs12_derive_key("pw", salt, 0, sha1, 3, 20, zero), 0u);
    ASSERT_EQ(pkcs12_derive_key("pw", salt, 1, sha1, 3, 20, one), 0u);
    EXPECT_EQ(to_hex(zero.span()), to_hex(one.span()));
    // Asking for no bytes succeeds and leaves the output empty.
    ASSERT_EQ(pkcs12_derive_key("pw", salt, 1, sha1, 3, 0, none), 0u);
    EXPECT_TRUE(none.empty());
    // A malformed byte enters as 00 00, a sequence cut off at the end as FF FF.
    auto with_bmp = [&](const char* bmp_hex) {
        // Takes the BMPString as it is, with the closing zeros written out by the caller, so the
        // test can state units that no valid UTF-8 would produce.
        Bytes s = {1, 2, 3}, out(20);
        Bytes pass = hex(bmp_hex);
        EXPECT_EQ(PKCS12_key_gen_uni(pass.data(), static_cast<int>(pass.size()), s.data(), 3, 3, 1, 20, out.data(), EVP_sha1()), 1);
        return out;
    };
    // The literal is split because a hex escape takes every hex digit that follows, and the b
    // would otherwise become part of it. The b is still derived from, so one bad byte does not end
    // the password.
    ASSERT_EQ(pkcs12_derive_key("a\x80" "b", salt, 1, sha1, 3, 20, bad), 0u);
    EXPECT_EQ(to_hex(bad.span()), to_hex(with_bmp("0061 0000 0062 0000")));
    // C3 opens a two-byte sequence and the string ends there, which is the cut-off case as opposed
    // to the stray byte above.
    ASSERT_EQ(pkcs12_derive_key("a\xC3", salt, 1, sha1, 3, 20, cut), 0u);
    EXPECT_EQ(to_hex(cut.span()), to_hex(with_bmp("0061 FFFF 0000")));
    Buffer unknown = buf(hex("2A 03"));
    SecureBuffer out;
    // An OID that names no known digest is refused with the code for a missing algorithm.
    EXPECT_EQ(pkcs12_derive_key("pw", salt, 1, unknown, 3, 20, out), E_ALG_NOT_FOUND);
    Buffer r;
    // Only the size can be checked, the contents being random.
    ASSERT_EQ(pkcs12_random_bytes(r, 20), 0u);
    EXPECT_EQ(r.size, 20u);
}

using testing::der_bytes::concat;
using testing::der_bytes::tlv;

// The three content types are kept with tag and length, so they can be placed into a SEQUENCE as
// they stand.
const Bytes kData = hex("06 09 2A 86 48 86 F7 0D 01 07 01");
const Bytes kSigned = hex("06 09 2A 86 48 86 F7 0D 01 07 02");
const Bytes kEnveloped = hex("06 09 2A 86 48 86 F7 0D 01 07 03");
// A well-formed MAC with a digest of zeros, a salt of eight bytes and count 1. It need not match,
// because the files that use it are refused on loading, before a password is tried.
const Bytes kMacSha1 = tlv(0x30, concat({tlv(0x30, concat({tlv(0x30, hex("06 05 2B 0E 03 02 1A 05 00")), tlv(0x04, Bytes(20, 0))})),
                                       tlv(0x04, Bytes(8, 1)), hex("02 01 01")}));

// The version comes with its own tag and length, so a case can supply another number; the MAC can
// be replaced in the same way.
Bytes pfx(const Bytes& version, const Bytes& auth_safe, const Bytes& mac = kMacSha1) {
    return tlv(0x30, concat({version, auth_safe, mac}));
}
// Wraps the octets in an OCTET STRING and that in the explicit [0] of a content info. For 30 00
// the inner part is A0 04 04 02 30 00, six bytes, which with the eleven of the OID make a SEQUENCE
// of length 17.
Bytes data_info(const Bytes& octets) { return tlv(0x30, concat({kData, tlv(0xA0, tlv(0x04, octets))})); }

// Each file is correct apart from the one thing its row names, so the code it gets can only come
// from that. All of them are refused by load itself.
TEST_F(Pkcs12Test, MalformedFilesAreRefusedWithTheirCodes) {
    // An empty list of safes is valid, as the next test shows, so it serves as a neutral body for
    // the rows about the version and the MAC.
    const Bytes empty_safes = data_info(hex("30 00"));
    struct Case {
        const char* what;
        Bytes file;
        std::uint32_t code;
        // Null where only the code is checked.
        const char* text;
    } cases[] = {
        {"version 2", pfx(hex("02 01 02"), empty_safes), E_INVALID_VERSION,
         "PKCS#12 not version 3 Invalid PKCS#12 version (not v3)"},
        // A SignedData without signers over empty data.
        {"signed authenticated safe",
         pfx(hex("02 01 03"), tlv(0x30, concat({kSigned, tlv(0xA0, hex("30 14 02 01 01 31 00 30 0B 06 09 2A 86 48 86 F7 0D 01 07 01 31 00"))}))),
         E_INVALID_PROTECTION, "Not password protected Invalid content type"},
        // A well-formed EnvelopedData without recipients: Triple-DES over data.
        {"enveloped safe",
         pfx(hex("02 01 03"),
             data_info(tlv(0x30, tlv(0x30, concat({kEnveloped,
                                                   tlv(0xA0, hex("30 32 02 01 00 31 00 30 2B 06 09 2A 86 48 86 F7 0D 01 07 01"
                                                                 " 30 14 06 08 2A 86 48 86 F7 0D 03 07 04 08 00 00 00 00 00 00 00 00"
                                                                 " 80 08 00 00 00 00 00 00 00 00"))}))))),
         E_INVALID_PROTECTION, "Not password protected Invalid content type"},
        {"authenticated safe without content", pfx(hex("02 01 03"), tlv(0x30, kData)), E_FORMAT_ERROR, nullptr},
        {"safe without content", pfx(hex("02 01 03"), data_info(tlv(0x30, tlv(0x30, kData)))), E_FORMAT_ERROR, nullptr},
        {"MD5 MAC", pfx(hex("02 01 03"), empty_safes,
                        tlv(0x30, concat({tlv(0x30, concat({tlv(0x30, hex("06 08 2A 86 48 86 F7 0D 02 05")), tlv(0x04, Bytes(16, 0))})),
                                        tlv(0x04, Bytes(8, 1))}))),
         E_INVALID_MAC_ALG, "PFX is not MAC'ed with SHA.1 Invalid MAC algorithm"},
        {"no MAC data", tlv(0x30, concat({hex("02 01 03"), empty_safes})), 1055u, nullptr},
        {"plain key bag", pfx(hex("02 01 03"), data_info(tlv(0x30, tlv(0x30, concat({hex("06 0B 2A 86 48 86 F7 0D 01 0C 0A 01 01"),
                                                                                  tlv(0xA0, hex("30 00"))}))))),
         1050u, "Failed to locate the ANY type for the OBJECT IDENTIFER 1.2.840.113549.1.12.10.1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IPkcs12> p12 = load(c.file, c.code);
        // A refused load must leave no object behind, not even a partly read one.
        EXPECT_FALSE(p12);
        if (c.text) {
            EXPECT_EQ(last_error(), c.text);
        }
    }
}

// A file of ours with an empty safe list, its MAC over the empty SEQUENCE OF.
TEST_F(Pkcs12Test, EmptyFileIsWrittenWithAMacOverTheEmptySafeList) {
    // The same empty buffer that starts a new file is enough here: encode works without any safe
    // having been added.
    Buffer empty, out;
    Ref<IPkcs12> p12;
    ASSERT_EQ(VeskLoadPkcs12(&empty, p12.put()), 0u);
    ASSERT_EQ(p12->encode("", out), 0u) << last_error();
    Ref<IPkcs12> back = load(bytes(out));
    // With no bags to decrypt, the MAC alone tells the passwords apart.
    EXPECT_EQ(back->open("x"), E_WRONG_PASSWORD);
    EXPECT_EQ(back->open(""), 0u) << last_error();
    IBase* it = nullptr;
    std::uint32_t type = 0;
    Ref<IPkcs12AuthenticatedSafe> safe;
    // The first call already reports the end, so an empty list is not an error.
    EXPECT_EQ(back->list_safes(&it, &type, safe.put()), kIteratorEnd);
    // libcrypto checks the MAC of the empty password (00 00) as well.
    const unsigned char* p = out.data;
    PKCS12* theirs = d2i_PKCS12(nullptr, &p, static_cast<long>(out.size));
    ASSERT_NE(theirs, nullptr);
    // Length 0 with a non-null pointer means the empty password, which is hashed as two zero
    // bytes; a null pointer would mean no password, hashed as nothing.
    EXPECT_EQ(PKCS12_verify_mac(theirs, "", 0), 1);
    PKCS12_free(theirs);
}

// Like kMacSha1 but with a digest of a chosen length, so that the comparison meets lengths SHA-1
// cannot give.
Bytes mac_data(std::size_t digest_size) {
    return tlv(0x30, concat({tlv(0x30, concat({tlv(0x30, hex("06 05 2B 0E 03 02 1A 05 00")), tlv(0x04, Bytes(digest_size, 0))})),
                             tlv(0x04, Bytes(8, 1)), hex("02 01 01")}));
}

// A digest of another length is a mismatch like any other.
TEST_F(Pkcs12Test, EveryMacMismatchIsTheWrongPassword) {
    // 20 is the length of SHA-1 and fails on the contents; 19 and 21 are off by one, 0 is an empty
    // digest and 32 the length of SHA-256. A comparison that stopped at the shorter length would
    // accept the empty one.
    for (std::size_t size : {20u, 19u, 21u, 0u, 32u}) {
        SCOPED_TRACE(size);
        Ref<IPkcs12> f = load(pfx(hex("02 01 03"), data_info(hex("30 00")), mac_data(size)));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->open(""), E_WRONG_PASSWORD);
        EXPECT_EQ(last_error(), "The password is wrong Wrong password");
    }
}

TEST_F(Pkcs12Test, WrongPasswordLeavesBagsUnopenedUntilTheRightOne) {
    // Local, because this fixture has no scratch directory of its own.
    Scratch scratch;
    Bytes file = scratch.export_p12("-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -nomaciter", "right");
    Ref<IPkcs12> p12 = load(file);
    EXPECT_EQ(p12->open("wrong"), E_WRONG_PASSWORD);
    // The bags may be listed after a refusal, but none shows attributes until open has succeeded.
    for (BagView& b : bags_of(*p12)) EXPECT_TRUE(attributes_of(*b.bag).empty());
    // -nomaciter leaves the count out: it reads as 1.
    ASSERT_EQ(p12->open("right"), 0u) << last_error();
    // Opening a second time must not add the attributes again, which the size check below would
    // show as 2.
    ASSERT_EQ(p12->open("right"), 0u) << last_error();
    // Opened twice, and written (attributes in bag and key) and read back:
    // every attribute is listed once.
    Buffer out;
    ASSERT_EQ(p12->encode("right", out), 0u) << last_error();
    Ref<IPkcs12> back = load(bytes(out));
    ASSERT_EQ(back->open("right"), 0u) << last_error();
    ASSERT_EQ(back->open("right"), 0u) << last_error();
    // Both the object that was read from openssl and the one read from our own output have to meet
    // the rule.
    for (IPkcs12* f : {p12.get(), back.get()}) {
        for (BagView& b : bags_of(*f)) {
            std::vector<AttributeView> list = attributes_of(*b.bag);
            // The export had no -name, so the local key id is the one attribute each bag should
            // have.
            EXPECT_EQ(list.size(), 1u) << b.type;
            ASSERT_FALSE(list.empty());
            EXPECT_EQ(list[0].type, kPkcs12AttributeLocalKeyId);
        }
    }
}

TEST_F(Pkcs12Test, InterfaceRefusalsCarryTheirCodesAndTexts) {
    Buffer empty;
    Ref<IPkcs12> p12;
    // One file object serves the first half, and its key bag is left without a key on purpose,
    // since encode is to refuse it below.
    ASSERT_EQ(VeskLoadPkcs12(&empty, p12.put()), 0u);
    Ref<IPkcs12AuthenticatedSafe> safe;
    // The output reference is reused for the valid call after it, so a refused add must not spoil
    // the object for later ones.
    EXPECT_EQ(p12->add_safe(2, safe.put()), E_INVALID_SAFE_TYPE);
    EXPECT_EQ(last_error(), "The safe type is invalid Invalid Safe type");
    ASSERT_EQ(p12->add_safe(kPkcs12SafeUnprotected, safe.put()), 0u);
    Ref<IPkcs12SafeBag> bag;
    EXPECT_EQ(safe->add_bag(0, bag.put()), E_INVALID_BAG_TYPE);
    EXPECT_EQ(last_error(), "The bag type is invalid Invalid bag type");
    Ref<IPkcs12SafeBag> key_bag, cert_bag;
    ASSERT_EQ(safe->add_bag(kPkcs12BagShroudedKey, key_bag.put()), 0u);
    Ref<IPkcs12Attribute> a;
    EXPECT_EQ(key_bag->add_attribute(0, a.put()), E_INVALID_ATTR_TYPE);
    EXPECT_EQ(last_error(), "The attribute type is invalid Invalid attribute type");

    struct Refusal {
        IPkcs12SafeBag* bag;
        const char* text;
    } refusals[] = {{key_bag.get(), "The data is invalid ShroudedKeyBad - invalid data supplied"}};
    for (const Refusal& r : refusals) {
        // Text is a valid variant of the wrong kind, null is no variant at all; both get the same
        // code.
        EXPECT_EQ(r.bag->set_value(text_value("x").get()), E_INVALID_DATA);
        EXPECT_EQ(last_error(), r.text);
        EXPECT_EQ(r.bag->set_value(nullptr), E_INVALID_DATA);
    }
    Buffer out;
    // The refused values above were not stored, so the bag is still empty and encode stops at it.
    // Nothing may have been written to out by then.
    EXPECT_EQ(p12->encode("pw", out), E_INVALID_KEY_TYPE);
    EXPECT_EQ(last_error(), "Invalid key in keyBag No key in keybag");
    EXPECT_TRUE(out.empty());

    Ref<IPkcs12AuthenticatedSafe> second;
    Buffer none;
    // Starts a new file, so that the certificate bag is the only incomplete one and its refusal is
    // not hidden by that of the key bag.
    ASSERT_EQ(VeskLoadPkcs12(&none, p12.put()), 0u);
    ASSERT_EQ(p12->add_safe(kPkcs12SafePasswordEncrypted, second.put()), 0u);
    ASSERT_EQ(second->add_bag(kPkcs12BagCertificate, cert_bag.put()), 0u);
    // The number is refused and the bag stays empty, which is what the encode that follows
    // reports.
    EXPECT_EQ(cert_bag->set_value(ulong_value(1).get()), E_INVALID_DATA);
    EXPECT_EQ(last_error(), "The data is invalid CertBag - invalid data supplied");
    EXPECT_EQ(p12->encode("pw", out), E_INVALID_CERT);
    EXPECT_EQ(last_error(), "The certificate is invalid No cert in certbag");

    // Attribute values of the wrong kind.
    struct Wrong {
        std::uint32_t type;
        // Holds a reference, so the value lives as long as the table and not just for the row's
        // initialiser.
        Ref<ISComAny> value;
        const char* text;
    } wrong[] = {
        {kPkcs12AttributeFriendlyName, bytes_value({1}), "Invalid data supplied to Pkcs12_FriendlyNameAttribute::set"},
        {kPkcs12AttributeLocalKeyId, text_value("x"), "Invalid data supplied to Pkcs12_LocalKeyIdAttribute::set"},
        {kPkcs12AttributeCertUsage, text_value("x"), "Invalid data supplied to Pkcs12_CertUsageAttribute::set"},
    };
    for (Wrong& w : wrong) {
        // The attribute is added before its value is known and stays on the bag when set refuses;
        // a variant of the wrong kind and null are both turned down.
        ASSERT_EQ(cert_bag->add_attribute(w.type, a.put()), 0u);
        EXPECT_EQ(a->set(w.value.get()), E_INVALID_DATA);
        EXPECT_EQ(last_error(), std::string("The data is invalid ") + w.text);
        EXPECT_EQ(a->set(nullptr), E_INVALID_DATA);
    }
}

// Works on attributes that were never part of an encoded file, so set, get and the DER form are
// tested without encryption or a MAC in between.
TEST_F(Pkcs12Test, AttributeValuesRoundTripThroughTheirEncodings) {
    Buffer empty;
    Ref<IPkcs12> p12;
    ASSERT_EQ(VeskLoadPkcs12(&empty, p12.put()), 0u);
    Ref<IPkcs12AuthenticatedSafe> safe;
    ASSERT_EQ(p12->add_safe(kPkcs12SafeUnprotected, safe.put()), 0u);
    Ref<IPkcs12SafeBag> bag;
    ASSERT_EQ(safe->add_bag(kPkcs12BagCertificate, bag.put()), 0u);
    // The texts cover plain letters, nothing at all, a surrogate pair and accents. For U+1F511,
    // taking off 0x10000 leaves F511; its upper part 3D gives D83D and its lower ten bits 111 give
    // DD11.
    struct Name {
        const char* text;
        const char* bmp;
    } names[] = {{"Ab", "00 41 00 62"}, {"", ""}, {"\xF0\x9F\x94\x91", "D8 3D DD 11"}, {"\xC3\xA9t\xC3\xA9", "00 E9 00 74 00 E9"}};
    for (const Name& n : names) {
        SCOPED_TRACE(n.text);
        Ref<IPkcs12Attribute> a;
        ASSERT_EQ(bag->add_attribute(kPkcs12AttributeFriendlyName, a.put()), 0u);
        ASSERT_EQ(a->set(text_value(n.text).get()), 0u);
        EXPECT_EQ(text_of(*a), n.text);
        Ref<IAsn1Type> part;
        // The attribute is asked for its ASN.1 side, through which the value is encoded alone,
        // without bag or file.
        ASSERT_EQ(a->query_interface(IAsn1Type::iid, part.put_void()), 0u);
        Asn1DerStream s;
        std::uint64_t len = 0;
        ASSERT_EQ(part->encode(s, &len, 0), 0u);
        Buffer der;
        ASSERT_EQ(s.to_buffer(&der), 0u);
        // Unlike a password, a friendly name has no closing zeros: Ab is 1E 04 00 41 00 62, and
        // the empty name is 1E 00.
        EXPECT_EQ(to_hex(der.span()), to_hex(tlv(0x1E, hex(n.bmp))));
    }
    Ref<IPkcs12Attribute> usage;
    ASSERT_EQ(bag->add_attribute(kPkcs12AttributeCertUsage, usage.put()), 0u);
    // The value has bits in both of its low bytes, so a flag beyond the first octet has to survive
    // too.
    ASSERT_EQ(usage->set(ulong_value(0x0180).get()), 0u);
    Ref<ISComAny> v;
    ASSERT_EQ(usage->get(v.put()), 0u);
    std::uint32_t is = 0, flags = 0;
    ASSERT_EQ(v->is_type(kAnyUlong, &is), 0u);
    ASSERT_EQ(v->read_u32(&flags), 0u);
    EXPECT_EQ(flags, 0x0180u);
    Buffer oid;
    ASSERT_EQ(usage->get_oid(oid), 0u);
    EXPECT_EQ(bytes(oid), hex("55 1D 0F"));
}

// Takes one key whose algorithm is known and one whose is not through the same steps, up to the
// point where the second is refused.
TEST_F(Pkcs12Test, Pkcs8KeysLoadAsTheAlgorithmTheyName) {
    Scratch scratch;
    struct Case {
        const char* what;
        const char* genpkey;
        std::uint32_t code;
    } cases[] = {
        {"RSA", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 0},
        {"Ed25519", "-algorithm ED25519", E_INVALID_KEY_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_ok(std::string("openssl genpkey ") + c.genpkey + " -out " + scratch.q("k.pem"));
        run_ok("openssl pkcs8 -topk8 -nocrypt -in " + scratch.q("k.pem") + " -outform DER -out " + scratch.q("k.p8"));
        Buffer der = buf(read_file(scratch.path("k.p8")));
        Ref<IAlgPrivateKey> key;
        // The table's code is compared in both cases, and the ASSERT keeps a key that failed to
        // load from being used below.
        ASSERT_EQ(VeskLoadPkcs8(&der, key.put()), c.code) << last_error();
        if (c.code) {
            // The text names the OID from the key and carries the inner lookup error in brackets,
            // so a reader can see which algorithm was missing.
            EXPECT_EQ(last_error(), "Invalid key in keyBag Unknown key algorithm 1.3.101.112 [ 1000 : Failed to locate "
                                    "algorithm 1.3.101.112]");
            continue;
        }
        Ref<IAlgAlgorithm> alg;
        ASSERT_EQ(key->get_alg(alg.put()), 0u);
        Buffer id;
        ASSERT_EQ(alg->get_id(id), 0u);
        // The id is the contents of the rsaEncryption OID, without tag and length.
        EXPECT_EQ(bytes(id), hex("2A 86 48 86 F7 0D 01 01 01"));
        // The key octets are those openssl writes as the traditional key.
        run_ok("openssl rsa -inform DER -in " + scratch.q("k.p8") + " -traditional -outform DER -out " + scratch.q("k.der"));
        Buffer data;
        // These are the octets inside the PrivateKeyInfo, which for RSA are the traditional key,
        // so the wrapping with version and algorithm must be gone.
        ASSERT_EQ(key->get_data(data), 0u);
        EXPECT_EQ(bytes(data), read_file(scratch.path("k.der")));
    }
    // A SEQUENCE holding just the INTEGER 0: it begins like a PrivateKeyInfo with its version but
    // ends before the algorithm, so it fails while being decoded and not in the algorithm lookup.
    Buffer junk = buf({0x30, 0x03, 0x02, 0x01, 0x00});
    Ref<IAlgPrivateKey> key;
    EXPECT_EQ(VeskLoadPkcs8(&junk, key.put()), 1055u);
}

} // namespace
} // namespace vesk::pkcs12_test
