// Privilege attribute certificates against OpenSSL: one built and signed here
// shows its tags to openssl asn1parse, its signature verifies with openssl
// dgst over the to-be-signed bytes, and its wrapped password keys open with
// openssl pkeyutl; decoding, verifying and opening it again; what verify
// checks after each kind of edit; and the roles and access entries.
#include "core/messages/pac/pac.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;

Buffer text_buffer(const std::string& s) {
    Buffer b;
    EXPECT_EQ(b.assign(s.data(), s.size()), 0u);
    return b;
}
// The length comes from size, not from a terminator, so zero bytes inside a decrypted value are
// kept and an empty buffer gives an empty string.
std::string as_text(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

Buffer oid_buffer(const ObjectIdentifierConst& oid) {
    Buffer b;
    EXPECT_EQ(b.assign(oid.data, oid.size), 0u);
    return b;
}

// Loads DER and expects the return code in want. An empty buffer gives a new, blank PAC. The
// object is demanded even when a failure code is expected, because the loader hands one out in
// both cases. EXPECT is used rather than ASSERT since gtest's fatal checks work only in functions
// returning void.
Ref<IQorvPrivilegeAttributeCertificate> load_pac(const Buffer& der, std::uint32_t want = 0) {
    Ref<IQorvPrivilegeAttributeCertificate> pac;
    EXPECT_EQ(VeskLoadPrivilegeAttributeCertificate(der, pac.put()), want) << VeskGetErrorDesc();
    EXPECT_TRUE(pac);
    return pac;
}

// Returns the current or the old password of one access entry as text. A missing entry and an
// empty password both come back as "", but the missing one is also recorded as a failed
// expectation, so a caller that compares with EXPECT_NE cannot pass on it unnoticed.
std::string password_of(IQorvRole* holder, const char* type, const char* name, bool old = false) {
    Ref<IQorvAccess> a;
    EXPECT_EQ(holder->find_access(type, name, a.put()), 0u) << VeskGetErrorDesc();
    if (!a) return "";
    Buffer b;
    EXPECT_EQ(old ? a->get_old_password(b) : a->get_password(b), 0u);
    return as_text(b);
}

// Adds an entry and sets both of its values; "" sets an empty old password. The ASSERTs leave this
// helper only, so the calling test goes on after a failure here.
void add_access(IQorvRole* holder, const char* type, const char* name, const char* password, const char* old) {
    Ref<IQorvAccess> a;
    ASSERT_EQ(holder->add_access(type, name, a.put()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(a->set_password(text_buffer(password)), 0u);
    ASSERT_EQ(a->set_old_password(text_buffer(old)), 0u);
}

// Fixture with three RSA key pairs: the issuer signs, while user and system are the two holders
// for whom the password key is wrapped. The members are public because the table lambdas in the
// tests reach them through a PacTest&, and a derived test class may not touch protected members
// through a reference to its base.
class PacTest : public CertTest {
public:
    void SetUp() override {
        CertTest::SetUp();
        make_self_signed("rsa:2048", "", "issuer");
        make_self_signed("rsa:2048", "", "user");
        make_self_signed("rsa:2048", "", "system");
        issuer_cert_ = load(file("issuer.der"));
        signer_ = rsa_private("issuer.key");
        user_ = rsa_private("user.key");
        system_ = rsa_private("system.key");
        // Checked before the calls below dereference these pointers. A fatal failure in SetUp also
        // makes gtest skip the test body, so the tests can use the members without checking them
        // again.
        ASSERT_TRUE(issuer_cert_ && signer_ && user_ && system_);
        ASSERT_EQ(signer_->get_public_key(issuer_pub_.put()), 0u);
        ASSERT_EQ(user_->get_public_key(user_pub_.put()), 0u);
        ASSERT_EQ(system_->get_public_key(system_pub_.put()), 0u);
        Ref<IAlgAlgorithm> alg;
        ASSERT_EQ(VeskAlgFromId(oid_buffer(oidDES_CBC3), AlgType::symmetric, Buffer{}, alg.put()), 0u)
            << VeskGetErrorDesc();
        ASSERT_EQ(alg->query_interface(IAlgCipher::iid, reinterpret_cast<void**>(cipher_.put())), 0u);
        // A triple-DES key is three 8-byte parts, 24 bytes in all. The raw bytes stay in a member
        // so that tests can compare them with what openssl unwraps, or derive altered keys from
        // them.
        key_bytes_ = buf(Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                               0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78});
        ASSERT_EQ(cipher_->create_key("passwordKey", key_bytes_, password_key_.put()), 0u) << VeskGetErrorDesc();
    }

    // A PAC with names, a role with items and passwords, and direct items.
    Ref<IQorvPrivilegeAttributeCertificate> build() {
        auto pac = load_pac(Buffer{});
        EXPECT_EQ(pac->set_sign_alg(oid_buffer(oidSha256Rsa)), 0u);
        Ref<ICertName> issuer, subject;
        // The name objects handed out belong to the PAC: filling them with from_string below
        // changes what gets encoded, with no call to put them back.
        EXPECT_EQ(pac->get_issuer(issuer.put()), 0u);
        EXPECT_EQ(pac->get_subject(subject.put()), 0u);
        EXPECT_EQ(issuer->from_string("CN=issuer,O=Vesk"), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(subject->from_string("CN=Alice,O=Vesk"), 0u) << VeskGetErrorDesc();
        Ref<IQorvRole> admin, direct;
        EXPECT_EQ(pac->add_role("Admin", admin.put()), 0u);
        EXPECT_EQ(admin->add_group("Operators"), 0u);
        EXPECT_EQ(admin->add_privilege("Backup"), 0u);
        add_access(admin.get(), "AD", "alice@corp", "s3cret", "0ld");
        // get_role gives the items held directly by the PAC, through the same interface that
        // add_role returns for a named role. The groups, privileges and accesses added to it end
        // up in the top-level lists and not under "Admin".
        EXPECT_EQ(pac->get_role(direct.put()), 0u);
        EXPECT_EQ(direct->add_group("Users"), 0u);
        EXPECT_EQ(direct->add_privilege("Logon"), 0u);
        add_access(direct.get(), "NTDOMAIN", "CORP\\alice", "pa55word", "");
        add_access(direct.get(), "ED", "disk0", "disk key data", "previous");
        return pac;
    }

    Buffer signed_pac() {
        auto pac = build();
        // The system public key comes before the user one. Both have the same type, so swapping
        // them would compile, and the mistake would show only when a holder's private key fails to
        // open its wrapped key.
        EXPECT_EQ(pac->create_and_sign(signer_.get(), system_pub_.get(), user_pub_.get(), password_key_.get()), 0u)
            << VeskGetErrorDesc();
        Buffer der;
        EXPECT_EQ(pac->encode(der), 0u) << VeskGetErrorDesc();
        return der;
    }

    Ref<ICertCertificate> issuer_cert_;
    Ref<IAlgPrivateKey> signer_, user_, system_;
    Ref<IAlgPublicKey> issuer_pub_, user_pub_, system_pub_;
    Ref<IAlgCipher> cipher_;
    Ref<IAlgCipherKey> password_key_;
    Buffer key_bytes_;
};

TEST_F(PacTest, SignedHereMatchesOpenSslsReadingOfTagsSignatureAndWrappedKeys) {
    const Buffer der = signed_pac();
    write("pac.der", der);
    std::string listing;
    ASSERT_TRUE(openssl("asn1parse -inform DER -i -in pac.der", &listing));
    // Top level of the signed part: keys [1] [2], roles [3], groups [4], privileges [5], accesses [6].
    for (const char* tag : {"cont [ 1 ]", "cont [ 2 ]", "cont [ 3 ]", "cont [ 4 ]", "cont [ 5 ]", "cont [ 6 ]"})
        EXPECT_NE(listing.find(tag), std::string::npos) << tag << "\n" << listing;
    EXPECT_EQ(listing.find("cont [ 0 ]"), std::string::npos) << "a PAC built here has no version";
    EXPECT_NE(listing.find("GENERALSTRING"), std::string::npos) << listing;
    // OCTET STRINGs print as hex: "s3cret" would show as 733363726574.
    EXPECT_NE(listing.find("[HEX DUMP]:"), std::string::npos) << listing;
    // The check for a hex dump just above keeps this one from passing merely because no octet
    // string was printed. The pattern holds digits only (s=73, 3=33, c=63, r=72, e=65, t=74), so
    // upper or lower case in the dump does not matter.
    EXPECT_EQ(listing.find("733363726574"), std::string::npos) << "passwords travel encrypted";

    // The signature over the to-be-signed element, cut out at the offset asn1parse gives.
    const std::size_t header = der.data[1] < 0x80 ? 2 : 2 + (der.data[1] & 0x7F);
    // The signed part is the first element inside the outer SEQUENCE, so its offset equals the
    // outer header's size. With a second byte of 82, two length bytes follow and the offset is 2 +
    // 2 = 4. The extracted file keeps the element's own tag and length, which the signature covers
    // as well.
    ASSERT_TRUE(openssl("asn1parse -inform DER -in pac.der -strparse " + std::to_string(header) + " -noout -out tbs.der"));
    SignedBlob blob;
    Asn1DerStream s(der);
    ASSERT_EQ(blob.decode(s), 0u);
    Buffer signature, wrapped;
    // openssl dgst reads the bare signature value, so this file must contain neither the BIT
    // STRING header nor its unused-bits byte.
    ASSERT_EQ(signature.assign(blob.m_encrypted.bits().data(), blob.m_encrypted.bits().size()), 0u);
    write("sig.bin", signature);
    // dgst -verify takes a public key file and not a certificate, hence this extra step.
    ASSERT_TRUE(openssl("x509 -inform DER -in issuer.der -noout -pubkey -out issuer.pub"));
    std::string out;
    ASSERT_TRUE(openssl("dgst -sha256 -verify issuer.pub -signature sig.bin tbs.der", &out));
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

    // Each wrapped password key, cut out of the to-be-signed bytes at the
    // offsets asn1parse prints, opens with the holder's private key.
    std::string parsed;
    ASSERT_TRUE(openssl("asn1parse -inform DER -in tbs.der", &parsed));
    const Bytes tbs = file("tbs.der");
    std::vector<Bytes> wrapped_keys;
    std::istringstream lines(parsed);
    for (std::string line; std::getline(lines, line);) {
        std::size_t offset = 0, depth = 0, hl = 0, len = 0;
        if (line.find("BIT STRING") == std::string::npos) continue;
        // Reads the columns asn1parse prints before the type name: offset, depth, header length
        // and content length. A blank in the format matches any run of spaces, including none, so
        // the padding of the columns does not matter. All four numbers must be read, or the slice
        // below would be cut from wrong positions.
        ASSERT_EQ(std::sscanf(line.c_str(), " %zu:d=%zu hl=%zu l= %zu", &offset, &depth, &hl, &len), 4) << line;
        ASSERT_LE(offset + hl + len, tbs.size());
        // Skips the header and the one unused-bits byte that starts a BIT STRING's content. For
        // offset 120, hl 4 and len 257 the slice runs from 125 up to but not including 381, which
        // is the 256 bytes of a 2048-bit RSA block.
        wrapped_keys.emplace_back(tbs.begin() + offset + hl + 1, tbs.begin() + offset + hl + len);
    }
    ASSERT_EQ(wrapped_keys.size(), 2u) << parsed;
    // The order follows the encoding: the user's key is tagged [1] and so is found before the
    // system's, tagged [2].
    const char* holders[] = {"user", "system"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(holders[i]);
        const std::string leaf = std::string(holders[i]) + ".wrapped";
        write(leaf, buf(wrapped_keys[i]));
        // No padding option is given, so pkeyutl applies its default for RSA, PKCS #1 v1.5. A
        // change of the padding used for wrapping would need the matching option here.
        ASSERT_TRUE(openssl("pkeyutl -decrypt -inkey " + std::string(holders[i]) + ".key -in " + leaf + " -out " +
                            leaf + ".key"));
        EXPECT_EQ(file(leaf + ".key"), bytes(key_bytes_));
    }
}

TEST_F(PacTest, DecodedPacEncodesTheSameBytesVerifiesAndOpensWithEitherKey) {
    const Buffer der = signed_pac();
    // The PAC is loaded afresh on each pass, because opening it with one key leaves clear values
    // in the object and the pass for the other key would then prove nothing.
    for (bool with_user : {true, false}) {
        SCOPED_TRACE(with_user ? "user key" : "system key");
        auto pac = load_pac(der);
        Buffer again;
        ASSERT_EQ(pac->encode(again), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(bytes(again), bytes(der));
        EXPECT_EQ(pac->verify(issuer_pub_.get()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(pac->verify_with_certificate(issuer_cert_.get()), 0u) << VeskGetErrorDesc();
        Ref<IQorvRole> direct, admin;
        ASSERT_EQ(pac->get_role(direct.put()), 0u);
        ASSERT_EQ(pac->find_role("admin", admin.put()), 0u);
        // Before opening, get_password succeeds but returns the stored encrypted bytes. Callers
        // therefore cannot tell from the return code whether they hold clear text.
        EXPECT_NE(password_of(direct.get(), "NTDOMAIN", "CORP\\alice"), "pa55word");
        ASSERT_EQ(with_user ? pac->decrypt_with_user_key(user_.get()) : pac->decrypt_with_system_key(system_.get()), 0u)
            << VeskGetErrorDesc();
        EXPECT_EQ(password_of(direct.get(), "NTDOMAIN", "CORP\\alice"), "pa55word");
        EXPECT_EQ(password_of(direct.get(), "NTDOMAIN", "CORP\\alice", true), "");
        EXPECT_EQ(password_of(direct.get(), "ED", "disk0"), "disk key data");
        EXPECT_EQ(password_of(direct.get(), "ED", "disk0", true), "previous");
        EXPECT_EQ(password_of(admin.get(), "AD", "alice@corp"), "s3cret");
        EXPECT_EQ(password_of(admin.get(), "AD", "alice@corp", true), "0ld");
        // A second opening, with either key, changes nothing.
        EXPECT_EQ(pac->decrypt_with_system_key(system_.get()), 0u);
        // Both calls must report success yet leave the values alone. Decrypting clear text a
        // second time would garble it, which the password check after this line would catch.
        EXPECT_EQ(pac->decrypt_with_user_key(user_.get()), 0u);
        EXPECT_EQ(password_of(admin.get(), "AD", "alice@corp"), "s3cret");
        EXPECT_EQ(pac->verify(issuer_pub_.get()), 0u) << "opening does not change what was signed";
    }
}

// Each row loads the signed PAC, applies one edit and verifies it. Edits go either through the
// interfaces or into the raw bytes, which are then decoded into the same object. The lambdas
// capture nothing, so they convert to plain function pointers and receive the fixture as an
// argument.
TEST_F(PacTest, VerifyChecksAFreshEncodingAfterEveryEdit) {
    const Buffer der = signed_pac();
    struct Row {
        const char* name;
        void (*edit)(PacTest&, IQorvPrivilegeAttributeCertificate*, Buffer&);
        bool valid;
    } rows[] = {
        {"unchanged", [](PacTest&, IQorvPrivilegeAttributeCertificate*, Buffer&) {}, true},
        {"opened",
         [](PacTest& t, IQorvPrivilegeAttributeCertificate* p, Buffer&) {
             // Opening replaces encrypted values in memory, yet verification must still succeed,
             // unlike after set_password further down, which counts as a real change.
             ASSERT_EQ(p->decrypt_with_user_key(t.user_.get()), 0u);
         },
         true},
        {"group added",
         [](PacTest&, IQorvPrivilegeAttributeCertificate* p, Buffer&) {
             Ref<IQorvRole> r;
             ASSERT_EQ(p->get_role(r.put()), 0u);
             ASSERT_EQ(r->add_group("Extra"), 0u);
         },
         false},
        {"group added to a role",
         [](PacTest&, IQorvPrivilegeAttributeCertificate* p, Buffer&) {
             Ref<IQorvRole> r;
             ASSERT_EQ(p->find_role("Admin", r.put()), 0u);
             ASSERT_EQ(r->add_group("Extra"), 0u);
         },
         false},
        {"access removed",
         [](PacTest&, IQorvPrivilegeAttributeCertificate* p, Buffer&) {
             Ref<IQorvRole> r;
             ASSERT_EQ(p->get_role(r.put()), 0u);
             ASSERT_EQ(r->remove_access("ED", "disk0"), 0u);
         },
         false},
        {"password set",
         [](PacTest&, IQorvPrivilegeAttributeCertificate* p, Buffer&) {
             Ref<IQorvRole> r;
             ASSERT_EQ(p->find_role("Admin", r.put()), 0u);
             Ref<IQorvAccess> a;
             ASSERT_EQ(r->find_access("AD", "alice@corp", a.put()), 0u);
             ASSERT_EQ(a->set_password(text_buffer("other")), 0u);
         },
         false},
        {"role added",
         [](PacTest&, IQorvPrivilegeAttributeCertificate* p, Buffer&) {
             Ref<IQorvRole> r;
             ASSERT_EQ(p->add_role("Auditor", r.put()), 0u);
         },
         false},
        {"issuer name changed",
         [](PacTest&, IQorvPrivilegeAttributeCertificate* p, Buffer&) {
             Ref<ICertName> n;
             ASSERT_EQ(p->get_issuer(n.put()), 0u);
             ASSERT_EQ(n->from_string("OU=more"), 0u) << VeskGetErrorDesc();
         },
         false},
        {"outer algorithm changed",
         [](PacTest&, IQorvPrivilegeAttributeCertificate* p, Buffer& bytes) {
             // sha256WithRSAEncryption ends in 0B; the outer copy is the last one.
             Bytes b = x509obj_test::bytes(bytes);
             // Content bytes of the object identifier 1.2.840.113549.1.1.11, without tag and
             // length. The first byte joins two numbers: 40 * 1 + 2 = 42, or 2A.
             const Bytes oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
             auto at = std::find_end(b.begin(), b.end(), oid.begin(), oid.end());
             ASSERT_NE(at, b.end());
             // Index 8 is the last of the nine bytes, so the length stays the same and the record
             // still decodes. The signed part is untouched; only the outer algorithm now disagrees
             // with the one inside it.
             at[8] = 0x0D; // sha512WithRSAEncryption
             bytes = buf(b);
             ASSERT_EQ(p->decode(bytes), 0u);
         },
         false},
        {"signature byte changed",
         [](PacTest&, IQorvPrivilegeAttributeCertificate* p, Buffer& bytes) {
             Bytes b = x509obj_test::bytes(bytes);
             // The signature is the last element and its value is 256 bytes long, so the fifth
             // byte from the end lies well inside it. Flipping a bit there spoils the signature
             // but leaves the DER structure readable.
             b[b.size() - 5] ^= 0x01;
             bytes = buf(b);
             ASSERT_EQ(p->decode(bytes), 0u);
         },
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row starts from its own copy, since the byte-level edits overwrite this buffer.
        Buffer bytes = der;
        auto pac = load_pac(bytes);
        r.edit(*this, pac.get(), bytes);
        const std::uint32_t rc = pac->verify(issuer_pub_.get());
        if (r.valid) {
            EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
        } else {
            EXPECT_NE(rc, 0u);
        }
    }
    // The relabelled record is named as a PAC that fails to verify.
    Bytes b = bytes(der);
    const Bytes oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    std::find_end(b.begin(), b.end(), oid.begin(), oid.end())[8] = 0x0D;
    auto pac = load_pac(buf(b));
    // A PAC that decodes but does not verify gives 6500, as opposed to the 504 that the table in
    // the next test expects when something needed is absent.
    EXPECT_EQ(pac->verify(issuer_pub_.get()), 6500u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to verify PAC"), std::string::npos);
}

// Each row runs a call that must be refused and compares both the return code and a fragment of
// the error text. The text is read after the lambda has returned, so the refused call has to be
// the last one made in it.
TEST_F(PacTest, SigningRefusesWhatItCannotDoSoundly) {
    struct Row {
        const char* name;
        std::uint32_t (*run)(PacTest&);
        std::uint32_t rc;
        const char* text;
    } rows[] = {
        {"no signature algorithm",
         [](PacTest& t) {
             auto pac = load_pac(Buffer{});
             return pac->create_and_sign(t.signer_.get(), nullptr, nullptr, nullptr);
         },
         504, "No sign alg set"},
        {"access in a role without a password key",
         [](PacTest& t) {
             auto pac = load_pac(Buffer{});
             EXPECT_EQ(pac->set_sign_alg(oid_buffer(oidSha256Rsa)), 0u);
             Ref<ICertName> n;
             EXPECT_EQ(pac->get_issuer(n.put()), 0u);
             // Asking for the names is enough to make them exist, even though they stay empty. The
             // row about verifying without names leaves these calls out and gets "No issuer or
             // subject".
             EXPECT_EQ(pac->get_subject(n.put()), 0u);
             Ref<IQorvRole> role;
             EXPECT_EQ(pac->add_role("r", role.put()), 0u);
             Ref<IQorvAccess> a;
             EXPECT_EQ(role->add_access("AD", "x", a.put()), 0u);
             return pac->create_and_sign(t.signer_.get(), nullptr, nullptr, nullptr);
         },
         504, "create_and_sign"},
        {"password key without the public keys",
         [](PacTest& t) {
             auto pac = t.build();
             // One public key is not enough: with a password key given, the system and the user
             // key are both required.
             return pac->create_and_sign(t.signer_.get(), nullptr, t.user_pub_.get(), t.password_key_.get());
         },
         504, "public key"},
        {"values still encrypted",
         [](PacTest& t) {
             // A loaded PAC still holds encrypted passwords. Signing it with a password key would
             // encrypt them a second time, so it is refused until one of the holders has opened
             // it.
             auto pac = load_pac(t.signed_pac());
             return pac->create_and_sign(t.signer_.get(), t.system_pub_.get(), t.user_pub_.get(),
                                         t.password_key_.get());
         },
         504, "create_and_sign"},
        {"signed twice",
         [](PacTest& t) {
             auto pac = t.build();
             EXPECT_EQ(pac->create_and_sign(t.signer_.get(), t.system_pub_.get(), t.user_pub_.get(),
                                            t.password_key_.get()),
                       0u);
             return pac->create_and_sign(t.signer_.get(), t.system_pub_.get(), t.user_pub_.get(),
                                         t.password_key_.get());
         },
         504, "create_and_sign"},
        {"opening without the user key",
         [](PacTest& t) {
             auto pac = load_pac(Buffer{});
             return pac->decrypt_with_user_key(t.user_.get());
         },
         504, "No userKey"},
        {"verifying without a signature algorithm",
         [](PacTest& t) {
             auto pac = load_pac(Buffer{});
             return pac->verify(t.issuer_pub_.get());
         },
         504, "No sign alg set"},
        {"verifying without names",
         [](PacTest& t) {
             auto pac = load_pac(Buffer{});
             EXPECT_EQ(pac->set_sign_alg(oid_buffer(oidSha256Rsa)), 0u);
             return pac->verify(t.issuer_pub_.get());
         },
         504, "No issuer or subject"},
        {"signature algorithm of a new PAC",
         [](PacTest&) {
             auto pac = load_pac(Buffer{});
             Buffer oid;
             return pac->get_sign_alg(oid);
         },
         504, "No sign alg set"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.run(*this), r.rc);
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(r.text), std::string::npos) << VeskGetErrorDesc();
    }
}

TEST_F(PacTest, SignedWithoutAccessesStillWritesBothKeysAndReopensReSignedPasswords) {
    auto pac = load_pac(Buffer{});
    ASSERT_EQ(pac->set_sign_alg(oid_buffer(oidSha256Rsa)), 0u);
    Ref<ICertName> n;
    ASSERT_EQ(pac->get_issuer(n.put()), 0u);
    ASSERT_EQ(n->from_string("CN=issuer"), 0u);
    // The subject is created here but never filled. Signing and verifying succeed below all the
    // same, so an empty name is accepted where an absent one is not.
    ASSERT_EQ(pac->get_subject(n.put()), 0u);
    // No access entry exists, so the password key has nothing to encrypt, but it is still wrapped
    // for both holders and written as [1] and [2].
    ASSERT_EQ(pac->create_and_sign(signer_.get(), system_pub_.get(), user_pub_.get(), password_key_.get()), 0u)
        << VeskGetErrorDesc();
    Buffer der;
    ASSERT_EQ(pac->encode(der), 0u);
    write("keys.der", der);
    std::string listing;
    ASSERT_TRUE(openssl("asn1parse -inform DER -i -in keys.der", &listing));
    EXPECT_NE(listing.find("cont [ 1 ]"), std::string::npos) << listing;
    EXPECT_NE(listing.find("cont [ 2 ]"), std::string::npos) << listing;
    EXPECT_EQ(pac->verify(issuer_pub_.get()), 0u) << VeskGetErrorDesc();

    // An opened PAC is clear again and may be signed anew; it opens to the same values.
    auto opened = load_pac(signed_pac());
    // This step is what makes the second signing possible: it turns the stored values back into
    // clear text, which create_and_sign then encrypts and wraps anew.
    ASSERT_EQ(opened->decrypt_with_user_key(user_.get()), 0u);
    ASSERT_EQ(opened->create_and_sign(signer_.get(), system_pub_.get(), user_pub_.get(), password_key_.get()), 0u)
        << VeskGetErrorDesc();
    Buffer resigned;
    ASSERT_EQ(opened->encode(resigned), 0u);
    auto again = load_pac(resigned);
    EXPECT_EQ(again->verify(issuer_pub_.get()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(again->decrypt_with_system_key(system_.get()), 0u);
    Ref<IQorvRole> direct;
    ASSERT_EQ(again->get_role(direct.put()), 0u);
    EXPECT_EQ(password_of(direct.get(), "ED", "disk0"), "disk key data");
}

TEST_F(PacTest, OpeningPadsShortKeysOnTheLeftAndRefusesLongOnes) {
    // The password key is 00 00 followed by 22 bytes; the user gets only the 22.
    Bytes full = bytes(key_bytes_);
    // With two leading zero bytes, a value that lost them can be restored by padding on the left:
    // 22 bytes plus 00 00 in front gives the same 24-byte key. Padding on the right would give
    // another key and the password check at the end would fail.
    full[0] = full[1] = 0;
    Ref<IAlgCipherKey> key;
    ASSERT_EQ(cipher_->create_key("passwordKey", buf(full), key.put()), 0u);
    struct Row {
        const char* name;
        Bytes wrapped_value;
        std::uint32_t rc;
    } rows[] = {
        {"two bytes short", Bytes(full.begin() + 2, full.end()), 0},
        {"one byte long", cat(Bytes{0x01}, full), 6500},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Built anew for each row because a PAC cannot be signed twice without being opened in
        // between.
        auto built = build();
        ASSERT_EQ(built->create_and_sign(signer_.get(), system_pub_.get(), user_pub_.get(), key.get()), 0u);
        Buffer wrapped;
        ASSERT_EQ(user_pub_->wrap(buf(r.wrapped_value), wrapped), 0u);
        // An RSA block is as long as the modulus, 2048 / 8 = 256 bytes, whatever the size of the
        // wrapped value. The new block can therefore overwrite the old one without changing any
        // DER length.
        ASSERT_EQ(wrapped.size, 256u);
        Buffer der;
        ASSERT_EQ(built->encode(der), 0u);
        // The first 2048-bit BIT STRING of the signed part is userKey's wrapped key.
        Bytes b = bytes(der);
        // Tag 03, long-form length 82 01 01, meaning 0x0101 = 257 content bytes, then 00 for no
        // unused bits. The 256 bytes of the wrapped key follow directly, which is why the copy
        // below starts at head.size().
        const Bytes head = {0x03, 0x82, 0x01, 0x01, 0x00};
        auto at = std::search(b.begin(), b.end(), head.begin(), head.end());
        ASSERT_NE(at, b.end());
        std::copy(wrapped.begin(), wrapped.end(), at + head.size());
        auto loaded = load_pac(buf(b));
        // The replaced bytes belong to the signed part, so the signature no longer matches. The
        // test only opens this PAC and does not verify it.
        EXPECT_EQ(loaded->decrypt_with_user_key(user_.get()), r.rc);
        if (r.rc) {
            EXPECT_NE(std::string(VeskGetErrorDesc()).find("Key to big"), std::string::npos) << VeskGetErrorDesc();
            continue;
        }
        Ref<IQorvRole> direct;
        ASSERT_EQ(loaded->get_role(direct.put()), 0u);
        EXPECT_EQ(password_of(direct.get(), "NTDOMAIN", "CORP\\alice"), "pa55word");
    }
}

TEST_F(PacTest, DecodingAgainDropsAnEarlierOpening) {
    const Buffer der = signed_pac();
    auto pac = load_pac(der);
    ASSERT_EQ(pac->decrypt_with_user_key(user_.get()), 0u);
    // Decoding must also forget that the PAC was opened. As a second opening changes nothing, a
    // state left over from before would make the next decrypt call return 0 and leave the freshly
    // decoded values encrypted.
    ASSERT_EQ(pac->decode(der), 0u);
    Ref<IQorvRole> direct;
    ASSERT_EQ(pac->get_role(direct.put()), 0u);
    EXPECT_NE(password_of(direct.get(), "ED", "disk0"), "disk key data");
    ASSERT_EQ(pac->decrypt_with_user_key(user_.get()), 0u);
    EXPECT_EQ(password_of(direct.get(), "ED", "disk0"), "disk key data");
}

// add_group refuses a name that differs only in case, so this pair can only come from decoded
// bytes, and the PAC is put together by hand. It needs no keys, hence TEST instead of the fixture.
TEST(PacItems, RemovingAGroupTakesTheFirstOfTwoThatDifferInCase) {
    // signature, issuer, subject, groups [4] { "Users", "USERS" }; outer algorithm and signature.
    const Bytes alg = tlv(0x30, {0x06, 0x01, 0x2A});
    // A4 is the explicit tag [4] around the list. Each group is a SEQUENCE holding one
    // GeneralString, tag 1B, here with length 05.
    const Bytes groups = tlv(0xA4, tlv(0x30, cat(tlv(0x30, cat({0x1B, 0x05}, Bytes{'U', 's', 'e', 'r', 's'})),
                                                 tlv(0x30, cat({0x1B, 0x05}, Bytes{'U', 'S', 'E', 'R', 'S'})))));
    const Bytes tbs = tlv(0x30, cat(cat(cat(alg, tlv(0x30, {})), tlv(0x30, {})), groups));
    // The outer signature 03 01 00 is a BIT STRING with no bits. That is enough for decoding,
    // which does not check the signature.
    auto pac = load_pac(buf(tlv(0x30, cat(cat(tbs, alg), {0x03, 0x01, 0x00}))));
    Ref<IQorvRole> direct;
    ASSERT_EQ(pac->get_role(direct.put()), 0u);
    ASSERT_EQ(direct->remove_group("users"), 0u);
    // The iterator has to be null to start a listing. Each successful step hands out a string that
    // the caller frees with VeskStringFree, and the return value 2 marks the end.
    IBase* it = nullptr;
    char* name = nullptr;
    ASSERT_EQ(direct->list_groups(&it, &name), 0u);
    EXPECT_STREQ(name, "USERS");
    VeskStringFree(name);
    EXPECT_EQ(direct->list_groups(&it, &name), 2u);
}

TEST(PacLoad, EmptyAndBrokenInputs) {
    auto empty = load_pac(Buffer{});
    Buffer der;
    EXPECT_EQ(empty->encode(der), 1055u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Missing non OPTIONAL element in SEQUNCE"), std::string::npos);
    // A failed encode leaves no partial output in the buffer.
    EXPECT_EQ(der.size, 0u);
    // Bytes that are no PAC: the object is handed out all the same.
    auto broken = load_pac(buf({0x30, 0x03, 0x02, 0x01, 0x00}), 6507);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to decode PAC"), std::string::npos);
    // Groups tagged [1] at the top level are taken for userKey.
    auto misplaced = load_pac(
        buf(tlv(0x30, cat(cat(tlv(0x30, cat(cat(cat(tlv(0x30, {0x06, 0x01, 0x2A}), tlv(0x30, {})), tlv(0x30, {})),
                                             tlv(0xA1, tlv(0x30, tlv(0x30, {0x1B, 0x01, 0x61}))))),
                              tlv(0x30, {0x06, 0x01, 0x2A})),
                          {0x03, 0x01, 0x00}))),
        6507);
}

TEST(PacLoad, ListsOncePresentStayPresentAndVersionIsKept) {
    // version [0] 1, signature, issuer, subject, groups [4] empty; outer algorithm and signature.
    const Bytes alg = tlv(0x30, {0x06, 0x01, 0x2A});
    // A0 03 02 01 01 is the explicit tag [0] around INTEGER 1. The groups come out as A4 02 30 00,
    // a list that is present but empty.
    const Bytes tbs = tlv(0x30, cat(cat(cat(cat(tlv(0xA0, {0x02, 0x01, 0x01}), alg), tlv(0x30, {})), tlv(0x30, {})),
                                    tlv(0xA4, tlv(0x30, {}))));
    const Bytes der = tlv(0x30, cat(cat(tbs, alg), {0x03, 0x01, 0x00}));
    auto pac = load_pac(buf(der));
    Buffer again;
    ASSERT_EQ(pac->encode(again), 0u) << VeskGetErrorDesc();
    // Equality of all bytes shows that both the version and the empty list are written back,
    // although neither would appear in a PAC built from nothing.
    EXPECT_EQ(bytes(again), der);
    Ref<IQorvRole> direct;
    ASSERT_EQ(pac->get_role(direct.put()), 0u);
    IBase* it = nullptr;
    char* name = nullptr;
    EXPECT_EQ(direct->list_groups(&it, &name), 2u);
    EXPECT_EQ(it, nullptr);
    // A list filled once and emptied again stays as [5] around an empty SEQUENCE.
    ASSERT_EQ(direct->add_privilege("p"), 0u);
    ASSERT_EQ(pac->encode(again), 0u);
    // The capital P matches the "p" added above, so privileges are removed without regard to case,
    // just as groups are.
    ASSERT_EQ(direct->remove_privilege("P"), 0u);
    ASSERT_EQ(pac->encode(again), 0u);
    const Bytes written = bytes(again);
    const Bytes empty_privileges = {0xA5, 0x02, 0x30, 0x00};
    EXPECT_NE(std::search(written.begin(), written.end(), empty_privileges.begin(), empty_privileges.end()),
              written.end());
}

TEST(PacItems, GroupsPrivilegesRolesAndAccessesByTheirMatchingRules) {
    auto pac = load_pac(Buffer{});
    Ref<IQorvRole> direct;
    ASSERT_EQ(pac->get_role(direct.put()), 0u);
    std::uint32_t flag = 0;
    ASSERT_EQ(direct->add_group("Users"), 0u);
    // The return code reports only whether the question could be answered; the answer itself
    // arrives in flag.
    ASSERT_EQ(direct->has_group("USERS", &flag), 0u);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(direct->add_group("users"), 508u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Group already exists"), std::string::npos);
    EXPECT_EQ(direct->remove_group("nobody"), 102u);
    ASSERT_EQ(direct->add_privilege("Backup"), 0u);
    EXPECT_EQ(direct->add_privilege("BACKUP"), 508u);
    EXPECT_EQ(direct->remove_privilege("none"), 102u);

    Ref<IQorvAccess> ad, ad2;
    ASSERT_EQ(direct->add_access("AD", "alice", ad.put()), 0u);
    // Unlike groups and roles, the type of an access is matched with regard to case. "AD" and "ad"
    // are two separate entries, so the add on the next line succeeds, while a second "AD" gives
    // 508.
    EXPECT_EQ(direct->find_access("ad", "alice", ad2.put()), 102u);
    ASSERT_EQ(direct->add_access("ad", "alice", ad2.put()), 0u);
    EXPECT_EQ(direct->add_access("AD", "alice", ad2.put()), 508u);
    Buffer b;
    ASSERT_EQ(ad->get_password(b), 0u);
    // A password that was never set is no error: it reads as an empty buffer with null data, which
    // callers must be ready for.
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.data, nullptr);
    ASSERT_EQ(ad->set_old_password(text_buffer("before")), 0u);
    ASSERT_EQ(ad->get_old_password(b), 0u);
    EXPECT_EQ(as_text(b), "before");
    // Read again to show that fetching a value does not use it up or change it.
    ASSERT_EQ(ad->get_old_password(b), 0u);
    EXPECT_EQ(as_text(b), "before");
    LibString t, n, e;
    ASSERT_EQ(ad->get_type(t.put()), 0u);
    ASSERT_EQ(ad->get_name(n.put()), 0u);
    ASSERT_EQ(ad->get_empty_text(e.put()), 0u);
    EXPECT_STREQ(t.c_str(), "AD");
    EXPECT_STREQ(n.c_str(), "alice");
    EXPECT_STREQ(e.c_str(), "");
    // Removed while held: the holder keeps what it had.
    ASSERT_EQ(direct->remove_access("AD", "alice"), 0u);
    ASSERT_EQ(ad->get_old_password(b), 0u);
    EXPECT_EQ(as_text(b), "before");
    ASSERT_EQ(ad->get_type(t.put()), 0u);
    EXPECT_STREQ(t.c_str(), "AD");

    IBase* it = nullptr;
    char* type = nullptr;
    char* name = nullptr;
    ASSERT_EQ(direct->list_accesses(&it, &type, &name), 0u);
    // Only the lower-case entry is left, which confirms that remove_access matched "AD" exactly.
    EXPECT_STREQ(type, "ad");
    VeskStringFree(type);
    VeskStringFree(name);
    EXPECT_EQ(direct->list_accesses(&it, &type, &name), 2u);
    EXPECT_EQ(it, nullptr);

    // Roles: case-folded names, 102 for unknown ones, an empty list ends at once.
    char* role_name = nullptr;
    EXPECT_EQ(pac->list_roles(&it, &role_name), 2u);
    // The end of a listing resets the iterator to null, so the same variable can start the next
    // one, even on a different list or object.
    EXPECT_EQ(it, nullptr);
    Ref<IQorvRole> admin, found;
    ASSERT_EQ(pac->add_role("Admin", admin.put()), 0u);
    ASSERT_EQ(pac->find_role("admin", found.put()), 0u);
    // find_role returns the very object that add_role handed out, not a copy, so an edit through
    // either pointer is seen through the other.
    EXPECT_EQ(found.get(), admin.get());
    EXPECT_EQ(pac->add_role("ADMIN", found.put()), 508u);
    EXPECT_EQ(pac->remove_role("nobody"), 102u);
    // The "ad" entry added earlier belongs to the direct items and does not show up in a named
    // role.
    EXPECT_EQ(admin->list_accesses(&it, &type, &name), 2u);
    ASSERT_EQ(pac->list_roles(&it, &role_name), 0u);
    EXPECT_STREQ(role_name, "Admin");
    VeskStringFree(role_name);
    EXPECT_EQ(pac->list_roles(&it, &role_name), 2u);
    // Interfaces: the PAC answers its own and the role interface, others 100.
    void* other = nullptr;
    EXPECT_EQ(pac->query_interface(ICertName::iid, &other), 100u);
    EXPECT_EQ(admin->query_interface(IQorvAccess::iid, &other), 100u);
    EXPECT_EQ(ad->query_interface(IQorvRole::iid, &other), 100u);
}

} // namespace
} // namespace vesk
