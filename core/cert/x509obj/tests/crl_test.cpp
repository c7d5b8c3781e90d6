// CRLs against OpenSSL: lists made by "openssl ca -gencrl" decode, verify
// and agree with openssl on which certificates are revoked and why; lists
// built and signed here pass "openssl crl -CAfile".
#include <fstream>

#include "core/cert/x509obj/crl.h"
#include "core/cert/x509obj/request.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;

// OID contents without tag and length, the form set_sign_alg takes: 1.2.840.113549.1.1.11.
const Bytes kSha256Rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};

class CrlTest : public CertTest {
protected:
    // A CA (ca.pem, ca.key) with a database, and two certificates it issued:
    // a.pem (serial 0x1001, revoked for keyCompromise) and b.pem (0x1002).
    void make_ca_with_revocation() {
        // The paths are relative, so the openssl commands have to run in dir_. Each ofstream is a
        // temporary that closes at its semicolon, so the files are complete before openssl reads
        // them. The database must exist, even if empty, and crlnumber is hexadecimal: the first
        // list gets 7 and the next 8.
        std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\n"
                                          "crlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=7\n"
                                          "certificate=ca.pem\nprivate_key=ca.key\n";
        std::ofstream(dir_ / "index.txt");
        std::ofstream(dir_ / "crlnumber") << "07\n";
        make_self_signed("rsa:2048", "", "ca");
        ASSERT_TRUE(openssl("x509 -inform DER -in ca.der -out ca.pem"));
        for (const char* leaf : {"a", "b"}) {
            const std::string l = leaf;
            ASSERT_TRUE(openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + l +
                                ".key -subj /CN=" + l + " -out " + l + ".csr"));
            // x509 -req signs without touching the database, so index.txt knows neither leaf; the
            // -revoke below adds a's entry itself.
            ASSERT_TRUE(openssl("x509 -req -in " + l + ".csr -CA ca.pem -CAkey ca.key -days 5 -set_serial " +
                                (l == "a" ? "0x1001" : "0x1002") + " -out " + l + ".pem"));
            ASSERT_TRUE(openssl("x509 -in " + l + ".pem -outform DER -out " + l + ".der"));
        }
        // gencrl writes the list from the database, so the revocation has to be recorded first.
        ASSERT_TRUE(openssl("ca -config ca.cnf -revoke a.pem -crl_reason keyCompromise"));
        ASSERT_TRUE(openssl("ca -config ca.cnf -gencrl -out crl.pem"));
        ASSERT_TRUE(openssl("crl -in crl.pem -outform DER -out crl.der"));
    }
};

TEST_F(CrlTest, OpenSslCrlVerifiesAndAgreesOnRevokedCertificates) {
    make_ca_with_revocation();
    const Bytes der = file("crl.der");
    auto crl = load_crl(der);
    auto ca = load(file("ca.der"));
    auto a = load(file("a.der"));
    auto b = load(file("b.der"));
    ASSERT_TRUE(crl && ca && a && b);
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    // a's P-256 key has no RSA signature to verify with.
    EXPECT_EQ(crl->verify_with_issuer(a.get()), E_ALG_NOT_FOUND) << VeskGetErrorDesc();
    Buffer out;
    ASSERT_EQ(crl->encode(out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(out), der);
    std::uint16_t v = 0;
    ASSERT_EQ(crl->get_version(&v), 0u);
    EXPECT_EQ(v, 2);
    std::uint32_t number = 0;
    ASSERT_EQ(crl->get_crl_number(&number), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(number, 7u);
    CrlRevocationStatus st{};
    ASSERT_EQ(crl->check_revoked(a.get(), &st), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(st.revoked, 1u);
    EXPECT_EQ(st.reason, 1u);
    // The date is the moment openssl ran -revoke, so just a lower bound is tested.
    EXPECT_GE(st.time.year, 2020);
    // st still holds a's answer here, so a 0 shows that check_revoked writes the flag for absent
    // serials too.
    ASSERT_EQ(crl->check_revoked(b.get(), &st), 0u);
    EXPECT_EQ(st.revoked, 0u);
    int delta = 1;
    ASSERT_EQ(crl->is_delta(&delta), 0u);
    EXPECT_EQ(delta, 0);
    int same = 0;
    ASSERT_EQ(crl->is_same(load_crl(der).get(), &same), 0u);
    EXPECT_EQ(same, 1);
}

TEST_F(CrlTest, ChangedSignedBytesDoNotVerify) {
    make_ca_with_revocation();
    Bytes der = file("crl.der");
    // a's serial 0x1001 as an INTEGER: tag, length 2, contents. Turning the last octet into 03
    // makes the entry revoke 0x1003; the length stays, so the list decodes and the digest check is
    // what fails.
    const Bytes serial = {0x02, 0x02, 0x10, 0x01};
    auto at = std::search(der.begin(), der.end(), serial.begin(), serial.end());
    ASSERT_NE(at, der.end());
    *(at + 3) = 0x03;
    auto crl = load_crl(der);
    auto ca = load(file("ca.der"));
    ASSERT_TRUE(crl && ca);
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), E_DIGEST_ERROR) << VeskGetErrorDesc();
}

TEST_F(CrlTest, ChangedIssuerOrTimesNoLongerVerifyAgainstTheReceivedSignature) {
    make_ca_with_revocation();
    auto ca = load(file("ca.der"));
    ASSERT_TRUE(ca);
    // Round 0 changes the issuer, 1 thisUpdate, 2 nextUpdate. A fresh decode in each round keeps
    // the changes apart, and the check before the change shows that an earlier success isn't
    // remembered afterwards.
    for (int change = 0; change < 3; ++change) {
        SCOPED_TRACE(change);
        auto crl = load_crl(file("crl.der"));
        ASSERT_TRUE(crl);
        ASSERT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
        if (change == 0) {
            Ref<ICertName> issuer;
            ASSERT_EQ(crl->get_issuer(issuer.put()), 0u);
            ASSERT_EQ(issuer->from_string("CN=someone else"), 0u);
        } else {
            Ref<ICertUTCTime> t;
            ASSERT_EQ(change == 1 ? crl->get_this_update(t.put()) : crl->get_next_update(t.put()), 0u);
            // 2040 still fits UTCTime, whose two-digit years end at 2049, so the form of the field
            // stays the same.
            ASSERT_EQ(t->set_time(TTime{2040, 1, 1, 0, 0, 0, 0, 0}), 0u);
        }
        EXPECT_EQ(crl->verify_with_issuer(ca.get()), E_DIGEST_ERROR) << VeskGetErrorDesc();
    }
}

TEST_F(CrlTest, ChangesThroughHandedOutExtensionsOrEntriesNoLongerVerify) {
    make_ca_with_revocation();
    auto ca = load(file("ca.der"));
    ASSERT_TRUE(ca);
    // false changes the list's own extensions, true those of its first entry; both lie in the
    // signed part.
    for (bool entry : {false, true}) {
        SCOPED_TRACE(entry);
        auto crl = load_crl(file("crl.der"));
        ASSERT_TRUE(crl);
        Ref<ICertExtensionList> list;
        IBase* it = nullptr;
        Ref<ICertCRLEntry> e;
        if (entry) {
            ASSERT_EQ(crl->next_revoked(&it, e.put()), 0u);
            ASSERT_EQ(e->get_extensions(list.put()), 0u);
        } else {
            ASSERT_EQ(crl->get_extensions(list.put()), 0u);
        }
        // Handing out changes nothing yet.
        ASSERT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
        IBase* at_end = nullptr;
        Ref<ICertExtension> ext;
        // invalidityDate 20260101000000Z
        ASSERT_EQ(list->add_extension(&at_end, buf({0x55, 0x1D, 0x18}), 0, ext.put()), 0u) << VeskGetErrorDesc();
        const std::string when = "20260101000000Z";
        // 18 is the GeneralizedTime tag and the text has 15 octets, so the value starts 18 0F. One
        // length octet is enough as long as the text is shorter than 128.
        Bytes value = {0x18, static_cast<std::uint8_t>(when.size())};
        value.insert(value.end(), when.begin(), when.end());
        ASSERT_EQ(ext->set_der(buf(value)), 0u) << VeskGetErrorDesc();
        // The walk stopped before the end, where next_revoked gives the iterator back as null, so
        // the caller still owns it here.
        if (it) it->release();
        Buffer now;
        // Makes sure the extension reached the encoding; otherwise the refusal below would prove
        // nothing about it.
        ASSERT_EQ(crl->encode(now), 0u);
        ASSERT_NE(bytes(now), file("crl.der"));
        EXPECT_EQ(crl->verify_with_issuer(ca.get()), E_DIGEST_ERROR) << VeskGetErrorDesc();
    }
}

TEST_F(CrlTest, FailedDecodeLeavesNothingThatVerifies) {
    make_ca_with_revocation();
    // A second list of the same CA, with another number and so other bytes.
    ASSERT_TRUE(openssl("ca -config ca.cnf -gencrl -out crl2.pem"));
    ASSERT_TRUE(openssl("crl -in crl2.pem -outform DER -out crl2.der"));
    auto ca = load(file("ca.der"));
    auto crl = load_crl(file("crl.der"));
    ASSERT_TRUE(ca && crl);
    ASSERT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    // The signature's BIT STRING (03 82 01 01 00 and 256 octets) made an
    // OCTET STRING: the signed part and the algorithm decode, then it fails.
    Bytes bad = file("crl2.der");
    // From the end: 256 signature octets, one for the unused bits, three length octets (82 01 01,
    // that is 257) and the tag, 261 in all. This holds for a 2048-bit RSA key.
    ASSERT_GT(bad.size(), 261u);
    ASSERT_EQ(bad[bad.size() - 261], 0x03);
    bad[bad.size() - 261] = 0x04;
    // Decodes into an object that has just verified, so if the first list's signed bytes and
    // signature were left in it, the check below would succeed.
    EXPECT_NE(crl->decode(buf(bad)), 0u);
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), E_DIGEST_ERROR) << VeskGetErrorDesc();
    // A good decode afterwards verifies again.
    ASSERT_EQ(crl->decode(buf(file("crl2.der"))), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    std::uint32_t number = 0;
    ASSERT_EQ(crl->get_crl_number(&number), 0u);
    EXPECT_EQ(number, 8u);
}

TEST_F(CrlTest, CrlBuiltAndSignedHerePassesOpenSslAndListsItsEntries) {
    make_ca_with_revocation();
    auto ca = load(file("ca.der"));
    auto a = load(file("a.der"));
    auto b = load(file("b.der"));
    auto key = rsa_private("ca.key");
    ASSERT_TRUE(ca && a && b && key);
    Ref<ICertCRL> crl;
    // A null buffer asks for an empty list to fill in. It doesn't start as version 2, so
    // extensions are refused until set_version(2).
    ASSERT_EQ(VeskLoadCrl(nullptr, crl.put()), 0u);
    Ref<ICertExtensionList> none;
    EXPECT_EQ(crl->get_extensions(none.put()), E_DATA_ERROR);
    EXPECT_EQ(crl->set_version(3), E_INVALID_PARAMETER);
    ASSERT_EQ(crl->set_version(2), 0u);
    ASSERT_EQ(crl->set_sign_alg(buf(kSha256Rsa)), 0u);
    Ref<ICertName> issuer, ca_subject;
    ASSERT_EQ(crl->get_issuer(issuer.put()), 0u);
    ASSERT_EQ(ca->get_subject(ca_subject.put()), 0u);
    Buffer name;
    ASSERT_EQ(ca_subject->encode(name), 0u);
    ASSERT_EQ(issuer->decode(name), 0u);
    Ref<ICertUTCTime> this_update, next_update, ca_nb;
    ASSERT_EQ(ca->get_not_before(ca_nb.put()), 0u);
    std::int64_t now = 0;
    ASSERT_EQ(ca_nb->get_seconds(&now), 0u);
    ASSERT_EQ(crl->get_this_update(this_update.put()), 0u);
    ASSERT_EQ(this_update->set_seconds(now), 0u);
    ASSERT_EQ(crl->get_next_update(next_update.put()), 0u);
    ASSERT_EQ(next_update->set_seconds(now + 86400), 0u);
    TTime when{};
    ASSERT_EQ(this_update->get_time(when), 0u);
    Ref<ICertCRLEntry> e1, e2;
    // A serial with a redundant leading octet is the same number.
    ASSERT_EQ(crl->add_revoked(buf({0x00, 0x10, 0x01}), when, e1.put()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(crl->add_revoked(buf({0x05}), when, e2.put()), 0u);
    TTime early = when;
    // 1949 lies just before the first year UTCTime can hold. The walk at the end finds no serial
    // 06, so the refused call left no entry behind.
    early.year = 1949;
    Ref<ICertCRLEntry> bad;
    EXPECT_EQ(crl->add_revoked(buf({0x06}), early, bad.put()), 5017u);
    // The second call has to replace the value, not add a second CRL number extension; openssl's
    // printout below is searched for the 6.
    ASSERT_EQ(crl->set_crl_number(5), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(crl->set_crl_number(6), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(crl->sign(key.get()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    Buffer der;
    ASSERT_EQ(crl->encode(der), 0u) << VeskGetErrorDesc();
    write("mine.der", der);
    std::string out;
    ASSERT_TRUE(openssl("crl -inform DER -in mine.der -CAfile ca.pem -noout", &out));
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    ASSERT_TRUE(openssl("crl -inform DER -in mine.der -noout -text", &out));
    EXPECT_NE(out.find("X509v3 CRL Number: \n"), std::string::npos) << out;  // not critical
    // The leading blanks are openssl's indent, so the 6 has to be the complete value and not the
    // tail of another number.
    EXPECT_NE(out.find("                6\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("critical"), std::string::npos) << out;

    auto back = load_crl(bytes(der));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    CrlRevocationStatus st{};
    ASSERT_EQ(back->check_revoked(a.get(), &st), 0u);
    EXPECT_EQ(st.revoked, 1u);
    EXPECT_EQ(st.reason, 0u);
    ASSERT_EQ(back->check_revoked(b.get(), &st), 0u);
    EXPECT_EQ(st.revoked, 0u);
    IBase* it = nullptr;
    std::vector<Bytes> serials;
    // e lives for one round, so each entry's reference is dropped before the next is fetched.
    // Codes other than kIteratorEnd fail the test instead of passing for the end.
    for (;;) {
        Ref<ICertCRLEntry> e;
        const std::uint32_t rc = back->next_revoked(&it, e.put());
        if (rc == kIteratorEnd) break;
        ASSERT_EQ(rc, 0u);
        Buffer s;
        ASSERT_EQ(e->get_serial(s), 0u);
        serials.push_back(bytes(s));
    }
    // At the end the iterator comes back as null, so there is nothing left for the caller to
    // release.
    EXPECT_EQ(it, nullptr);
    // 00 10 01 went in and 10 01 comes out: the redundant octet is dropped on the way, and the
    // order of adding is kept.
    EXPECT_EQ(serials, (std::vector<Bytes>{{0x10, 0x01}, {0x05}}));
}


// Adds a non-critical extension and gives back the first code that isn't 0. oid is the contents
// without tag and length; value is the complete DER of the extension's value. The caller gets no
// reference to the extension, which is reached through the list afterwards.
std::uint32_t add_ext(ICertExtensionList* list, const Bytes& oid, const Bytes& value) {
    IBase* at_end = nullptr;
    Ref<ICertExtension> ext;
    if (std::uint32_t rc = list->add_extension(&at_end, buf(oid), 0, ext.put())) return rc;
    return ext->set_der(buf(value));
}

TEST_F(CrlTest, IndirectCrlCarriesTheEntryIssuerToLaterEntries) {
    make_ca_with_revocation();
    auto ca = load(file("ca.der"));
    auto a = load(file("a.der"));  // issued by ca, serial 0x1001
    ASSERT_TRUE(ca && a);
    Ref<ICertName> ca_subject, other;
    ASSERT_EQ(ca->get_subject(ca_subject.put()), 0u);
    Buffer ca_name;
    ASSERT_EQ(ca_subject->encode(ca_name), 0u);
    Ref<ICertCertificate> scratch;
    ASSERT_EQ(VeskLoadCertificate(nullptr, scratch.put()), 0u);
    ASSERT_EQ(scratch->get_subject(other.put()), 0u);
    ASSERT_EQ(other->from_string("CN=Other CA"), 0u);
    Buffer other_name;
    ASSERT_EQ(other->encode(other_name), 0u);

    // Entries: serial 5 with a certificateIssuer, then 0x1001 without one,
    // which inherits it. The issuer of the list itself must not count once
    // an entry has named another.
    for (bool first_names_ca : {false, true}) {
        SCOPED_TRACE(first_names_ca);
        Ref<ICertCRL> crl;
        ASSERT_EQ(VeskLoadCrl(nullptr, crl.put()), 0u);
        ASSERT_EQ(crl->set_version(2), 0u);
        Ref<ICertName> issuer;
        ASSERT_EQ(crl->get_issuer(issuer.put()), 0u);
        // With false the list comes from ca and its first entry names Other CA: 0x1001 then
        // belongs to Other CA, and a, issued by ca, isn't revoked although serial and list issuer
        // match. With true the roles are swapped: the list comes from Other CA, the entry names
        // ca, and a is revoked.
        ASSERT_EQ(issuer->decode(first_names_ca ? other_name : ca_name), 0u);
        Ref<ICertExtensionList> exts;
        ASSERT_EQ(crl->get_extensions(exts.put()), 0u);
        // issuingDistributionPoint { indirectCRL [4] TRUE }
        ASSERT_EQ(add_ext(exts.get(), {0x55, 0x1D, 0x1C}, {0x30, 0x03, 0x84, 0x01, 0xFF}), 0u) << VeskGetErrorDesc();
        TTime when{2024, 1, 2, 3, 4, 5, 0, 0};
        Ref<ICertCRLEntry> e1, e2;
        // The order counts: the issuer named on 05 reaches 10 01 only because that entry comes
        // later.
        ASSERT_EQ(crl->add_revoked(buf({0x05}), when, e1.put()), 0u);
        ASSERT_EQ(crl->add_revoked(buf({0x10, 0x01}), when, e2.put()), 0u);
        Ref<ICertExtensionList> e1x;
        ASSERT_EQ(e1->get_extensions(e1x.put()), 0u);
        const Buffer& named = first_names_ca ? ca_name : other_name;
        const Bytes name_der(named.data, named.data + named.size);
        // certificateIssuer: GeneralNames { directoryName [4] Name }
        ASSERT_EQ(add_ext(e1x.get(), {0x55, 0x1D, 0x1D}, tlv(0x30, tlv(0xA4, name_der))), 0u)
            << VeskGetErrorDesc();
        CrlRevocationStatus st{};
        // Nothing was signed: check_revoked looks at the contents and leaves the signature to
        // verify_with_issuer.
        ASSERT_EQ(crl->check_revoked(a.get(), &st), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(st.revoked, first_names_ca ? 1u : 0u);
        if (first_names_ca) { EXPECT_EQ(st.time.year, 2024); }
    }
}

TEST_F(CrlTest, IndirectCrlEntryIssuerWithoutDirectoryNameIsRecordedAndLeavesTheIssuer) {
    make_ca_with_revocation();
    auto ca = load(file("ca.der"));
    auto a = load(file("a.der"));  // issued by ca, serial 0x1001
    ASSERT_TRUE(ca && a);
    Ref<ICertName> ca_subject;
    ASSERT_EQ(ca->get_subject(ca_subject.put()), 0u);
    Buffer ca_name;
    ASSERT_EQ(ca_subject->encode(ca_name), 0u);
    // certificateIssuer values with no directoryName: a dNSName; an
    // x400Address beside a URI.
    const Bytes values[] = {
        tlv(0x30, tlv(0x82, {'c', 'a'})),
        tlv(0x30, cat(tlv(0xA3, tlv(0x30, tlv(0x61, tlv(0x13, {'U', 'S'})))), tlv(0x86, {'h', ':', 'x'}))),
    };
    // Both values are well-formed GeneralNames, so it is the missing directoryName that is tested,
    // not a decoding error. The first, for example, is 30 04 82 02 63 61.
    for (const Bytes& value : values) {
        Ref<ICertCRL> crl;
        ASSERT_EQ(VeskLoadCrl(nullptr, crl.put()), 0u);
        ASSERT_EQ(crl->set_version(2), 0u);
        Ref<ICertName> issuer;
        ASSERT_EQ(crl->get_issuer(issuer.put()), 0u);
        ASSERT_EQ(issuer->decode(ca_name), 0u);
        Ref<ICertExtensionList> exts;
        ASSERT_EQ(crl->get_extensions(exts.put()), 0u);
        ASSERT_EQ(add_ext(exts.get(), {0x55, 0x1D, 0x1C}, {0x30, 0x03, 0x84, 0x01, 0xFF}), 0u) << VeskGetErrorDesc();
        TTime when{2024, 1, 2, 3, 4, 5, 0, 0};
        Ref<ICertCRLEntry> e;
        ASSERT_EQ(crl->add_revoked(buf({0x10, 0x01}), when, e.put()), 0u);
        Ref<ICertExtensionList> ex;
        ASSERT_EQ(e->get_extensions(ex.put()), 0u);
        ASSERT_EQ(add_ext(ex.get(), {0x55, 0x1D, 0x1D}, value), 0u) << VeskGetErrorDesc();
        CrlRevocationStatus st{};
        ASSERT_EQ(crl->check_revoked(a.get(), &st), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(st.revoked, 1u);  // the list's own issuer still names the entry
        // check_revoked returns 0 yet leaves this message about the name it couldn't use. The text
        // is the latest one recorded, so the comparison has to come before another call that may
        // overwrite it.
        EXPECT_STREQ(VeskGetErrorDesc(), "Not supported toName only supports directoryName");
    }
}

TEST_F(CrlTest, TruncatedListsAndRequestsAreRefusedWithACode) {
    make_ca_with_revocation();
    ASSERT_TRUE(openssl("req -new -key a.key -subj /CN=a -outform DER -out a.req"));
    const Bytes crl = file("crl.der"), req = file("a.req");
    // A cut of 1 leaves the outer tag, 2 the tag and the first length octet, 40 ends inside the
    // signed part, and size - 1 lacks the last signature octet.
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{40}, crl.size() / 2, crl.size() - 1}) {
        Bytes part(crl.begin(), crl.begin() + static_cast<std::ptrdiff_t>(cut));
        Buffer b = buf(part);
        Ref<ICertCRL> c;
        EXPECT_NE(VeskLoadCrl(&b, c.put()), 0u) << cut;
        EXPECT_FALSE(c);
    }
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, req.size() / 2, req.size() - 1}) {
        Bytes part(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(cut));
        Buffer b = buf(part);
        Ref<ICertCertificateRequest> r;
        EXPECT_NE(VeskLoadCertificateRequest(&b, r.put()), 0u) << cut;
        EXPECT_FALSE(r);
    }
}

TEST_F(CrlTest, VersionOneCrlHasNoExtensionsAndIsDirect) {
    // Without a crlnumber file, CRL extensions or entry reasons openssl ca
    // writes a v1 list.
    make_ca_with_revocation();
    {
        // The reason follows the revocation date in the database, as date,keyCompromise. It is cut
        // from a copy, because a reason would be written as an entry extension and force version
        // 2.
        const Bytes db = file("index.txt");
        std::string text(db.begin(), db.end());
        const std::string reason = ",keyCompromise";
        for (auto at = text.find(reason); at != std::string::npos; at = text.find(reason)) text.erase(at, reason.size());
        std::ofstream(dir_ / "v1index.txt") << text;
    }
    std::ofstream(dir_ / "v1.cnf") << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=v1index.txt\n"
                                      "default_md=sha256\ndefault_crl_days=7\n"
                                      "certificate=ca.pem\nprivate_key=ca.key\n";
    ASSERT_TRUE(openssl("ca -config v1.cnf -gencrl -out v1.pem"));
    ASSERT_TRUE(openssl("crl -in v1.pem -outform DER -out v1.der"));
    std::string text;
    ASSERT_TRUE(openssl("crl -in v1.pem -noout -text", &text));
    // Guards the premise: if openssl wrote a v2 list, the rest of the test would say nothing about
    // v1.
    ASSERT_NE(text.find("Version 1 (0x0)"), std::string::npos) << text;

    const Bytes der = file("v1.der");
    auto crl = load_crl(der);
    auto ca = load(file("ca.der"));
    auto a = load(file("a.der"));
    ASSERT_TRUE(crl && ca && a);
    // 9 is no version, so a 0 must have been written by get_version; a v1 list has no version
    // field.
    std::uint16_t v = 9;
    ASSERT_EQ(crl->get_version(&v), 0u);
    EXPECT_EQ(v, 0);
    Ref<ICertExtensionList> list;
    EXPECT_EQ(crl->get_extensions(list.put()), E_DATA_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("No extensions on V1 CRL"), std::string::npos) << VeskGetErrorDesc();
    std::uint32_t number = 0;
    // The number is an extension, so on a v1 list reading and setting it fail with the same code
    // as get_extensions. is_delta, on the other hand, succeeds and answers 0.
    EXPECT_EQ(crl->get_crl_number(&number), E_DATA_ERROR);
    EXPECT_EQ(crl->set_crl_number(3), E_DATA_ERROR);
    int delta = 1;
    ASSERT_EQ(crl->is_delta(&delta), 0u);
    EXPECT_EQ(delta, 0);
    CrlRevocationStatus st{};
    ASSERT_EQ(crl->check_revoked(a.get(), &st), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(st.revoked, 1u);
    EXPECT_EQ(st.reason, 0u);
    // The refused calls above mustn't have changed the list: it still verifies and encodes to the
    // received bytes.
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    Buffer out;
    ASSERT_EQ(crl->encode(out), 0u);
    EXPECT_EQ(bytes(out), der);

    // The version is counted from 1 at the interface: 1 drops the field.
    struct Step {
        std::uint16_t set;
        std::uint32_t rc;
        std::uint16_t got;
    };
    // The steps build on each other: 2 gives 2; 1 removes the field and reads as 0; 3 and 0 are
    // refused and leave that 0 in place.
    for (const Step& step : {Step{2, 0, 2}, Step{1, 0, 0}, Step{3, E_INVALID_PARAMETER, 0}, Step{0, E_INVALID_PARAMETER, 0}}) {
        SCOPED_TRACE(step.set);
        EXPECT_EQ(crl->set_version(step.set), step.rc);
        ASSERT_EQ(crl->get_version(&v), 0u);
        EXPECT_EQ(v, step.got);
    }
}

TEST_F(CrlTest, DeltaCrlIsNotTheSameAsTheFullCrlOfItsNumber) {
    make_ca_with_revocation();
    auto ca = load(file("ca.der"));
    auto key = rsa_private("ca.key");
    ASSERT_TRUE(ca && key);
    Ref<ICertName> ca_subject;
    ASSERT_EQ(ca->get_subject(ca_subject.put()), 0u);
    Buffer ca_name;
    ASSERT_EQ(ca_subject->encode(ca_name), 0u);
    // A signed v2 list of the CA with CRL number 8, a delta list when base is set.
    auto make = [&](const char* leaf, int base, bool numbered) {
        Ref<ICertCRL> crl;
        // EXPECT rather than ASSERT in here, because a fatal assertion returns without a value and
        // the lambda has to return the list.
        EXPECT_EQ(VeskLoadCrl(nullptr, crl.put()), 0u);
        EXPECT_EQ(crl->set_version(2), 0u);
        EXPECT_EQ(crl->set_sign_alg(buf(kSha256Rsa)), 0u);
        Ref<ICertName> issuer;
        EXPECT_EQ(crl->get_issuer(issuer.put()), 0u);
        EXPECT_EQ(issuer->decode(ca_name), 0u);
        Ref<ICertUTCTime> t;
        EXPECT_EQ(crl->get_this_update(t.put()), 0u);
        // Fixed dates rather than the clock make two lists with the same arguments come out with
        // the same bytes, which the unnumbered pair below depends on.
        EXPECT_EQ(t->set_time(TTime{2026, 3, 4, 5, 6, 7, 0, 0}), 0u);
        Ref<ICertCRLEntry> e;
        EXPECT_EQ(crl->add_revoked(buf({0x10, 0x01}), TTime{2026, 3, 1, 0, 0, 0, 0, 0}, e.put()), 0u);
        if (numbered) { EXPECT_EQ(crl->set_crl_number(8), 0u) << VeskGetErrorDesc(); }
        if (base) {
            Ref<ICertExtensionList> exts;
            EXPECT_EQ(crl->get_extensions(exts.put()), 0u);
            IBase* at_end = nullptr;
            Ref<ICertExtension> ext;
            EXPECT_EQ(exts->add_extension(&at_end, buf({0x55, 0x1D, 0x1B}), 1, ext.put()), 0u);
            EXPECT_EQ(ext->set_der(buf({0x02, 0x01, static_cast<std::uint8_t>(base)})), 0u) << VeskGetErrorDesc();
        }
        EXPECT_EQ(crl->sign(key.get()), 0u) << VeskGetErrorDesc();
        Buffer der;
        EXPECT_EQ(crl->encode(der), 0u) << VeskGetErrorDesc();
        write(leaf, der);
        return crl;
    };
    auto full = make("full.der", 0, true);
    auto delta = make("delta.der", 5, true);
    auto delta2 = make("delta2.der", 5, true);
    auto plain = make("plain.der", 0, false);
    auto plain2 = make("plain2.der", 0, false);
    ASSERT_TRUE(full && delta && delta2 && plain && plain2);
    std::string text;
    ASSERT_TRUE(openssl("crl -inform DER -in delta.der -CAfile ca.pem -noout -text", &text));
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Delta CRL Indicator: critical"), std::string::npos) << text;

    int flag = 0;
    ASSERT_EQ(delta->is_delta(&flag), 0u);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(full->is_delta(&flag), 0u);
    EXPECT_EQ(flag, 0);
    struct Pair {
        const char* what;
        ICertCRL* a;
        ICertCRL* b;
        int same;
    };
    // plain2 differs from plain only in its signature, which RSA PKCS#1 v1.5
    // makes equal: the encodings are the same.
    const Pair pairs[] = {
        {"full and delta of one number", full.get(), delta.get(), 0},
        {"delta and full", delta.get(), full.get(), 0},
        {"two deltas of one number", delta.get(), delta2.get(), 1},
        {"numbered and unnumbered", full.get(), plain.get(), 0},
        {"unnumbered with equal encodings", plain.get(), plain2.get(), 1},
        {"itself", full.get(), full.get(), 1},
    };
    // The pairs show the rule: full and delta share number 8 but differ as a complete list against
    // a delta; two deltas of that number match; a number on one side alone is a difference;
    // without numbers, equal encodings match. -1 isn't a valid answer, so it shows if is_same
    // writes nothing.
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.what);
        int same = -1;
        ASSERT_EQ(p.a->is_same(p.b, &same), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(same, p.same);
    }
    // Unnumbered lists with different entries differ.
    Ref<ICertCRLEntry> extra;
    // Has to follow the loop, since it changes plain2. The old signature remains, but is_same sees
    // the added entry.
    ASSERT_EQ(plain2->add_revoked(buf({0x07}), TTime{2026, 3, 1, 0, 0, 0, 0, 0}, extra.put()), 0u);
    int same = -1;
    ASSERT_EQ(plain->is_same(plain2.get(), &same), 0u);
    EXPECT_EQ(same, 0);
}

TEST_F(CrlTest, CrlWithoutNextUpdateStaysWithoutOne) {
    // libcrypto writes a list with an entry and no nextUpdate.
    make_self_signed("rsa:2048", "", "ca");
    OpenSslCert ca = openssl_cert("ca.der");
    OpenSslKey key = openssl_key("ca.key");
    ASSERT_TRUE(ca && key);
    X509_CRL* made = X509_CRL_new();
    ASSERT_TRUE(X509_CRL_set_issuer_name(made, X509_get_subject_name(ca.get())));
    ASN1_TIME* now = ASN1_TIME_set(nullptr, 1767225600);
    ASSERT_TRUE(X509_CRL_set1_lastUpdate(made, now));
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* made_serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(made_serial, 77);
    ASSERT_TRUE(X509_REVOKED_set_serialNumber(r, made_serial));
    ASN1_INTEGER_free(made_serial);
    ASSERT_TRUE(X509_REVOKED_set_revocationDate(r, now));
    // The list takes over r here, so X509_CRL_free below frees it too; made_serial and now were
    // copied by the setters and are freed separately.
    ASSERT_TRUE(X509_CRL_add0_revoked(made, r));
    ASSERT_GT(X509_CRL_sign(made, key.get(), EVP_sha256()), 0);
    unsigned char* out = nullptr;
    const int n = i2d_X509_CRL(made, &out);
    ASSERT_GT(n, 0);
    const Bytes der(out, out + n);
    OPENSSL_free(out);
    ASN1_TIME_free(now);
    X509_CRL_free(made);

    auto crl = load_crl(der);
    ASSERT_TRUE(crl);
    Ref<ICertUTCTime> next;
    // get_next_update hands out a time object even when the field is absent; reading it is what
    // fails. The order matters for the encode below: the field must not appear in the encoding
    // just because it was asked for.
    ASSERT_EQ(crl->get_next_update(next.put()), 0u);
    TTime t{};
    EXPECT_NE(next->get_time(t), 0u);
    Buffer again;
    ASSERT_EQ(crl->encode(again), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(again), der);
    IBase* it = nullptr;
    Ref<ICertCRLEntry> e;
    ASSERT_EQ(crl->next_revoked(&it, e.put()), 0u);
    Buffer serial;
    ASSERT_EQ(e->get_serial(serial), 0u);
    EXPECT_EQ(bytes(serial), (Bytes{77}));
    Ref<ICertCRLEntry> none;
    EXPECT_EQ(crl->next_revoked(&it, none.put()), kIteratorEnd);
    EXPECT_EQ(it, nullptr);
}

TEST_F(CrlTest, ListWithoutEntriesRevokesNothingWithoutAskingTheCertificate) {
    Ref<ICertCRL> crl;
    ASSERT_EQ(VeskLoadCrl(nullptr, crl.put()), 0u);
    // The sevens stand for leftovers of an earlier use; revoked has to be overwritten. With no
    // entries there is nothing to compare, so the null certificate is accepted.
    CrlRevocationStatus st{7, {}, 7};
    EXPECT_EQ(crl->check_revoked(nullptr, &st), 0u);
    EXPECT_EQ(st.revoked, 0u);
}

TEST_F(CrlTest, SerialsAreComparedAsIntegers) {
    Ref<ICertCRL> crl;
    ASSERT_EQ(VeskLoadCrl(nullptr, crl.put()), 0u);
    const TTime when{2026, 1, 1, 0, 0, 0, 0, 0};
    // Entries 01, 00 80 (128), FF (-1), and 7F twice: the first one counts.
    Ref<ICertCRLEntry> last;
    for (const Bytes& s : {Bytes{0x01}, Bytes{0x00, 0x80}, Bytes{0xFF}, Bytes{0x7F}, Bytes{0x7F}}) {
        // Drops the previous entry's reference before put stores the next; after the loop, last is
        // the second 7F.
        last.reset();
        ASSERT_EQ(crl->add_revoked(buf(s), when, last.put()), 0u);
    }
    Ref<ICertUTCTime> d;
    ASSERT_EQ(last->get_revocation_date(d.put()), 0u);
    // Dating the second 7F a year later makes the two entries distinguishable: 2026 in the answer
    // means that the first was found.
    TTime later = when;
    later.year = 2027;
    ASSERT_EQ(d->set_time(later), 0u);
    struct Case {
        Bytes serial;
        bool revoked;
    };
    // Contents are two's complement: 80 is -128 and so not the listed 00 80, which is 128; FF FF
    // is -1 like FF, while 00 FF is 255 and absent; 00 00 is 0, absent as well.
    const Case cases[] = {
        {{0x01}, true},       {{0x00, 0x01}, true},  {{0x00, 0x00, 0x01}, true}, {{0x80}, false},
        {{0x00, 0x80}, true}, {{0xFF}, true},        {{0xFF, 0xFF}, true},       {{0x00, 0xFF}, false},
        {{0x02}, false},      {{0x00, 0x00}, false},     {{0x7F}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(buf(c.serial)));
        Ref<ICertCertificate> probe;
        ASSERT_EQ(VeskLoadCertificate(nullptr, probe.put()), 0u);
        ASSERT_EQ(probe->set_serial(buf(c.serial)), 0u);
        CrlRevocationStatus st{};
        ASSERT_EQ(crl->check_revoked(probe.get(), &st), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(st.revoked, c.revoked ? 1u : 0u);
        if (c.revoked) { EXPECT_EQ(st.time.year, 2026); }
    }
}

} // namespace
} // namespace vesk
