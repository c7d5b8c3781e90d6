// The objects of the card tokens over the simulator's MyEID with the
// standard PKCS#15 card behind the real card manager: reading and setting
// attributes entry by entry, template matches, and objects created on the
// token.
#include <cstring>

#include "core/pkcs11/module/tests/p11_calls.h"
#include "core/pkcs11/module/tests/slot_fixture.h"

namespace vesk::pkcs11_test {
namespace {

using fake_cards::kMyEidPin1;

// The slot these tests open and log in to with kMyEidPin1.
constexpr CK_SLOT_ID kPin1 = 0;

// Each test starts with the card inserted, a logged-in read/write session and the handles of the
// card's one certificate, private key and public key.
class Pkcs11ObjectsTest : public Pkcs11SlotFixture {
protected:
    void SetUp() override {
        Pkcs11SlotFixture::SetUp();
        // A fatal failure in the base SetUp() only returns from that function, so it has to be
        // checked before the reader is used.
        if (HasFatalFailure()) return;
        FakeReader* m = reader("M", kReaderPcsc, CardKind::detected);
        // The card goes in before start(), so that it is already there when the module first looks
        // for tokens.
        ASSERT_EQ(m->insert(fake_cards::myeid_pkcs15_card()), 0u);
        start();
        // Creating and changing token objects needs a read/write session, and the private key is
        // searched for only after the log-in.
        s_ = p11().open(kPin1, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        ASSERT_EQ(p11().login(s_, kMyEidPin1), CKR_OK) << VeskGetErrorDesc();
        // Expects exactly one object of the class. It returns a value, so it cannot use ASSERT;
        // when nothing is found it records the failure and gives 0, which is no valid handle.
        auto one = [&](CK_OBJECT_CLASS c) {
            auto found = p11().find_class(s_, c);
            EXPECT_EQ(found.size(), 1u);
            return found.empty() ? CK_OBJECT_HANDLE(0) : found[0];
        };
        cert_ = one(CKO_CERTIFICATE);
        key_ = one(CKO_PRIVATE_KEY);
        pub_ = one(CKO_PUBLIC_KEY);
    }
    // A light wrapper around the function list, made anew for each use, so it holds no state
    // between calls.
    P11 p11() { return P11{f_}; }
    // Creates an object in the fixture's session and checks the result code. The handle stays 0
    // unless the module sets it, which lets callers test for an object. The template is taken by
    // value because C_CreateObject wants non-const entries.
    CK_OBJECT_HANDLE create(std::vector<CK_ATTRIBUTE> tmpl, CK_RV want = CKR_OK) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f_->C_CreateObject(s_, tmpl.data(), tmpl.size(), &h), want) << VeskGetErrorDesc();
        return h;
    }

    CK_SESSION_HANDLE s_ = 0;
    CK_OBJECT_HANDLE cert_ = 0, key_ = 0, pub_ = 0;
};

// One bad entry must not stop the call: the entries after it are still answered, the bad one gets
// the length CK_UNAVAILABLE_INFORMATION, and the result code is that of the first failure.
TEST_F(Pkcs11ObjectsTest, GetAttributeValueAnswersEveryEntryAndReportsTheFirstFailureAfterTheLast) {
    CK_OBJECT_CLASS c = 0;
    // Two bytes are too few for the 15-byte label, which provokes the short-buffer case.
    CK_BYTE small[2];
    CK_BYTE id[64];
    // A start value for entries without a buffer. It differs from each length expected, so an
    // entry the module skipped is noticed.
    const CK_ULONG kUnset = 77;
    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        void* value;
        CK_ULONG length;
        CK_ULONG want_length; // CK_UNAVAILABLE_INFORMATION for a refused entry
    };
    struct Case {
        const char* what;
        CK_OBJECT_HANDLE object;
        std::vector<Entry> entries;
        CK_RV rv;
    } cases[] = {
        {"every entry readable", cert_,
         {{CKA_CLASS, &c, sizeof c, sizeof c}, {CKA_LABEL, nullptr, kUnset, 15}, {CKA_ID, id, sizeof id, 0}},
         CKR_OK},
        {"an unknown type between two known ones", cert_,
         {{CKA_CLASS, &c, sizeof c, sizeof c}, {0x7FFF0001, id, sizeof id, CK_UNAVAILABLE_INFORMATION},
          {CKA_LABEL, nullptr, kUnset, 15}},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"too short a buffer, then an unknown type", cert_,
         {{CKA_LABEL, small, sizeof small, CK_UNAVAILABLE_INFORMATION},
          {CKA_MODULUS, id, sizeof id, CK_UNAVAILABLE_INFORMATION},
          {CKA_CLASS, &c, sizeof c, sizeof c}},
         CKR_BUFFER_TOO_SMALL},
        {"a buffer of no length", cert_, {{CKA_CLASS, &c, 0, CK_UNAVAILABLE_INFORMATION}}, CKR_BUFFER_TOO_SMALL},
        {"a private key's secret parts", key_,
         {{CKA_PRIVATE_EXPONENT, id, sizeof id, CK_UNAVAILABLE_INFORMATION},
          {CKA_PRIME_1, nullptr, kUnset, CK_UNAVAILABLE_INFORMATION},
          {CKA_MODULUS_BITS, id, sizeof id, sizeof(CK_ULONG)}},
         CKR_ATTRIBUTE_SENSITIVE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<CK_ATTRIBUTE> tmpl;
        for (const Entry& e : k.entries) tmpl.push_back({e.type, e.value, e.length});
        // In the short-buffer case the label fails first and the modulus, which a certificate
        // object lacks, fails second. The result is CKR_BUFFER_TOO_SMALL, and the class after them
        // must still be filled in.
        EXPECT_EQ(f_->C_GetAttributeValue(s_, k.object, tmpl.data(), tmpl.size()), k.rv);
        for (std::size_t i = 0; i < tmpl.size(); ++i) {
            // For CKA_ID a wanted length of 0 stands for any length but zero, since the table does
            // not fix the size of the card's ID.
            if (k.entries[i].type == CKA_ID && k.entries[i].want_length == 0) {
                EXPECT_GT(tmpl[i].ulValueLen, 0u) << "CKA_ID";
                continue;
            }
            EXPECT_EQ(tmpl[i].ulValueLen, k.entries[i].want_length) << "entry " << i;
        }
    }
    // The variable began as 0, so this shows that the class value was really written and not just
    // its length.
    EXPECT_EQ(c, CKO_CERTIFICATE);
    // The handle is checked even when the template is empty and there is nothing to read.
    EXPECT_EQ(f_->C_GetAttributeValue(s_, 4242, nullptr, 0), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Pkcs11ObjectsTest, SetAttributeValueRefusesFixedAttributesAndObjectsThatCannotBeModified) {
    const std::string label = "note";
    const std::string value = "abc";
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    // A session object that can be modified, to set beside the card's own certificate and key,
    // which cannot.
    const CK_OBJECT_HANDLE note = create({{CKA_CLASS, &data, sizeof data},
                                          {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                                          {CKA_TOKEN, &no, 1},
                                          {CKA_VALUE, const_cast<char*>(value.data()), CK_ULONG(value.size())}});
    ASSERT_NE(note, 0u);
    CK_OBJECT_CLASS other = CKO_SECRET_KEY;
    const std::string renamed = "renamed";
    struct Case {
        const char* what;
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE entry;
        CK_RV rv;
    } cases[] = {
        {"the class", note, {CKA_CLASS, &other, sizeof other}, CKR_ATTRIBUTE_READ_ONLY},
        {"whether it is a token object", note, {CKA_TOKEN, &no, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"an attribute the object does not have", note, {CKA_START_DATE, &no, 1}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"a certificate (not modifiable)", cert_, {CKA_LABEL, const_cast<char*>(renamed.data()), 7},
         CKR_ACTION_PROHIBITED},
        {"a card's private key (not modifiable)", key_, {CKA_SIGN, &no, 1}, CKR_ACTION_PROHIBITED},
        {"the label", note, {CKA_LABEL, const_cast<char*>(renamed.data()), CK_ULONG(renamed.size())}, CKR_OK},
    };
    // The cases run in order on the same objects. The one change that is allowed comes last, so
    // the label read below shows its effect.
    for (Case& k : cases) EXPECT_EQ(f_->C_SetAttributeValue(s_, k.object, &k.entry, 1), k.rv) << k.what;
    EXPECT_EQ(text(p11().attr(s_, note, CKA_LABEL)), renamed);
    // The refused entries must not have changed the class, either on the data object or on the
    // certificate.
    EXPECT_EQ(p11().ulong_attr(s_, note, CKA_CLASS), CKO_DATA);
    EXPECT_EQ(p11().ulong_attr(s_, cert_, CKA_CLASS), CKO_CERTIFICATE);
    // A refused entry leaves the entries before it unchanged too.
    CK_ATTRIBUTE both[] = {{CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                           {CKA_CLASS, &other, sizeof other}};
    // The first entry alone would be accepted and would set the label back to "note". Reading
    // "renamed" afterwards shows that the entries are checked before any of them is applied.
    EXPECT_EQ(f_->C_SetAttributeValue(s_, note, both, 2), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(text(p11().attr(s_, note, CKA_LABEL)), renamed);
}

TEST_F(Pkcs11ObjectsTest, OnlyALabelMatchesATemplateWithoutItsTerminatingNul) {
    const Bytes id = p11().attr(s_, cert_, CKA_ID);
    // With at least two bytes, the ID less its last byte is still a real value and not an empty
    // one.
    ASSERT_GT(id.size(), 1u);
    // The length is given because a plain C string would end at the NUL: 14 letters and the NUL
    // make 15 bytes.
    std::string with_nul("Authentication\0", 15);
    struct Case {
        const char* what;
        CK_ATTRIBUTE entry;
        std::size_t matches;
    } cases[] = {
        {"the label without its NUL", {CKA_LABEL, with_nul.data(), 14}, 1},
        {"the label with its NUL", {CKA_LABEL, with_nul.data(), 15}, 1},
        {"the label less one letter", {CKA_LABEL, with_nul.data(), 13}, 0},
        {"the ID", {CKA_ID, const_cast<CK_BYTE*>(id.data()), CK_ULONG(id.size())}, 3},
        {"the ID less its last byte", {CKA_ID, const_cast<CK_BYTE*>(id.data()), CK_ULONG(id.size() - 1)}, 0},
    };
    // The label matches at 14 and 15 bytes but not at 13, so only the missing NUL is forgiven and
    // not a shorter prefix. The ID matches three objects, as certificate, private key and public
    // key share it.
    for (Case& k : cases) EXPECT_EQ(p11().find(s_, {k.entry}).size(), k.matches) << k.what;
}

TEST_F(Pkcs11ObjectsTest, CertificateAttributesComeFromTheCertificate) {
    const Bytes der = p11().attr(s_, cert_, CKA_VALUE);
    ASSERT_FALSE(der.empty());
    // The tag of a DER SEQUENCE, with which an X.509 certificate begins.
    EXPECT_EQ(der[0], 0x30);
    const Bytes serial = p11().attr(s_, cert_, CKA_SERIAL_NUMBER);
    // The smallest DER integer has three bytes: tag, length and one byte of content. This also
    // guards the indexing below.
    ASSERT_GE(serial.size(), 3u);
    EXPECT_EQ(serial[0], 0x02) << "a DER INTEGER";
    // The second byte counts the content, and tag and length add two: 02 01 05 has length 1 and 3
    // bytes in all. This holds for the short length form, up to 127 bytes of content.
    EXPECT_EQ(std::size_t(serial[1]) + 2, serial.size());
    const Bytes subject = p11().attr(s_, cert_, CKA_SUBJECT);
    // The key objects must carry the certificate's subject, so an application can match them by
    // it.
    EXPECT_EQ(subject, p11().attr(s_, pub_, CKA_SUBJECT));
    EXPECT_EQ(subject, p11().attr(s_, key_, CKA_SUBJECT));
    EXPECT_FALSE(p11().bool_attr(s_, cert_, CKA_PRIVATE));
    EXPECT_FALSE(p11().bool_attr(s_, cert_, CKA_MODIFIABLE));
    EXPECT_EQ(p11().ulong_attr(s_, cert_, CKA_CERTIFICATE_TYPE), CKC_X_509);
}

TEST_F(Pkcs11ObjectsTest, ATokenObjectTheCardDidNotTakeIsNotListed) {
    // Counted before the first attempt, so the checks below do not depend on how many objects the
    // card brings along.
    const std::size_t before = p11().find(s_).size();
    CK_OBJECT_CLASS data = CKO_DATA, certificate = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    const std::string label = "memo", app = "tests", value = "xyz";
    // A data object without its value cannot be written, however often asked.
    for (int round = 0; round < 2; ++round)
        create({{CKA_CLASS, &data, sizeof data},
                {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                {CKA_APPLICATION, const_cast<char*>(app.data()), CK_ULONG(app.size())},
                {CKA_TOKEN, &yes, 1}},
               CKR_ATTRIBUTE_TYPE_INVALID);
    // Certificates are not written by the module.
    create({{CKA_CLASS, &certificate, sizeof certificate}, {CKA_TOKEN, &yes, 1}}, CKR_GENERAL_ERROR);
    // Two data objects without a value and one certificate were refused, and none of them may
    // appear in the list.
    EXPECT_EQ(p11().find(s_).size(), before);
    // A whole data object is written with the token's PIN and listed.
    const CK_OBJECT_HANDLE memo = create({{CKA_CLASS, &data, sizeof data},
                                          {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                                          {CKA_APPLICATION, const_cast<char*>(app.data()), CK_ULONG(app.size())},
                                          {CKA_TOKEN, &yes, 1},
                                          {CKA_VALUE, const_cast<char*>(value.data()), CK_ULONG(value.size())}});
    ASSERT_NE(memo, 0u);
    // Exactly one more: the refused attempts must not surface once a write succeeds.
    EXPECT_EQ(p11().find(s_).size(), before + 1);
    EXPECT_EQ(text(p11().attr(s_, memo, CKA_VALUE)), value);
    // The label gains a terminating NUL, "memo" becoming five bytes, while the value above stays
    // at its three.
    EXPECT_EQ(text(p11().attr(s_, memo, CKA_LABEL)), label + std::string(1, '\0'));
    // An object class the token cannot make, and templates without a class.
    CK_OBJECT_CLASS trust = 0xCE534353;
    // This class is turned down as unsupported, unlike a missing class, which makes the template
    // incomplete.
    create({{CKA_CLASS, &trust, sizeof trust}}, CKR_FUNCTION_NOT_SUPPORTED);
    create({{CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())}}, CKR_TEMPLATE_INCOMPLETE);
    // The value is a valid class, but four bytes are fewer than CK_OBJECT_CLASS has where unsigned
    // long takes eight, so the length alone causes the refusal.
    std::uint32_t short_class = CKO_DATA;
    create({{CKA_CLASS, &short_class, sizeof short_class}}, CKR_ARGUMENTS_BAD);
}

} // namespace
} // namespace vesk::pkcs11_test
