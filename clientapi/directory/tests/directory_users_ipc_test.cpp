// Directory user objects and the directory exports on the local directory
// and on a slapd of the test's own, with ldapsearch as the second reader.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/certs/tests/cert_maker.h"
#include "clientapi/directory/directory_exports.h"
#include "clientapi/directory/directory_objects.h"
#include "clientapi/directory/qoapi_directory.h"
#include "clientapi/frame/frame.h"
#include "clientapi/system/agent.h"
#include "core/asn1/oid.h"
#include "core/messages/pac/pac.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "platform/ui/model/host.h"
#include "platform/ui/script/scripted_host.h"
#include "core/runtime/startup/startup.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/slapd.h"

namespace vesk::kvapi {
namespace {

using vesk::testing::shell_quote;

// The subject runs from the root down, while the DNs opened below run from the leaf up: this one
// is looked up as "CN=Alice,OU=Unit,O=Qorvel,C=SE". It makes four objects, C, O, OU and CN, and
// changing it breaks the tests that spell out that DN.
const std::string kSubject = "/C=SE/O=Qorvel/OU=Unit/CN=Alice";
// One code with several meanings: a kind or selector out of range, and also the normal end of a
// PAC walk. Which one applies depends on the call.
constexpr std::uint32_t kFailed = 0xE2000014;

// Reads the values in stored order, so comparisons against the result also check the order. `o` is
// dereferenced at once and must not be null. Without `rc`, a failed read cannot be told from an
// attribute with no values.
std::vector<std::string> values_of(IDsObject* o, const char* attr, std::uint32_t* rc = nullptr) {
    DsValueList list;
    const std::uint32_t r = o->get_attribute_value(attr, list.get());
    if (rc) *rc = r;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list.text(i));
    return out;
}

// Copies the bytes unchanged, zeros included, because the iterator constructor does not stop at a
// NUL. That lets a DER file be compared with an attribute value held in a string.
std::string text_of(const std::vector<std::uint8_t>& der) { return std::string(der.begin(), der.end()); }

class Directory : public vesk::testing::PluginTest {
protected:
    // The last API error outlasts the call that set it, so it is read and dropped here. Tests that
    // expect 0 or one given code would otherwise see what ran before them.
    void SetUp() override {
        PluginTest::SetUp();
        (void)TakeLastApiError();
    }
    // The scripted hosts live on a test's stack and are installed by address, so the pointer must
    // not outlast the test.
    void TearDown() override {
        ui::set_current_host(nullptr);
        (void)TakeLastApiError();
    }
    // Issues and loads a certificate under a new serial. The decimal counter is put behind "0x":
    // the first call makes "0x11", which is 17, the next "0x12". Different digits still give
    // different serials, so two certificates of one subject differ in their DER and do not count
    // as duplicates of each other.
    Ref<ICertCertificate> cert(const std::string& name, const std::string& subject = kSubject,
                               const std::string& extensions = "") {
        return certs_.load(certs_.issue(name, "0x" + std::to_string(++serial_), extensions, subject));
    }
    // Reads the file that cert() left under the same name, so cert(name) has to come first.
    std::vector<std::uint8_t> der(const std::string& name) { return certs_.bytes(name + ".der"); }

    testing::CertMaker certs_;
    int serial_ = 10;
};

// ---- The local directory

class DirectoryUsersLocal : public Directory {
protected:
    // Creates the configuration key of the local directory before opening its root, then keeps the
    // root as the container that the tests publish into.
    void SetUp() override {
        Directory::SetUp();
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LocalDirectory", vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        // Takes over the raw handle, so that it is given back at the end of SetUp even when one of
        // the later assertions returns early.
        vyx::CfgKeyPtr key(raw);
        Ref<IDsObject> root;
        ASSERT_EQ(QOAPI_OpenDirectory("local:///", nullptr, root.put()), 0u) << VeskGetErrorDesc();
        // Publishing and deleting take a container, so the opened object is asked for that
        // interface. The reference is null if the object does not have it, hence the check that
        // follows.
        dir_ = root.query<IDsContainer>();
        ASSERT_TRUE(dir_);
    }
    // Opens the object afresh by its full DN, so the values read come from the directory and not
    // from a handle the test already holds. The expected code is checked in here: a call with
    // E_NO_SUCH_OBJECT is a complete test for absence and its null result can be dropped.
    Ref<IDsObject> open(const std::string& dn, std::uint32_t want = 0) {
        Ref<IDsObject> o;
        EXPECT_EQ(VeskDsOpenObject(("local:///" + dn).c_str(), nullptr, o.put()), want) << dn;
        return o;
    }
    Ref<IDsContainer> dir_;
};

TEST_F(DirectoryUsersLocal, PublishingAUserCreatesTheChainWithItsClasses) {
    Ref<ICertCertificate> alice = cert("alice");
    // Starts at a value the publish cannot give here, so a call that leaves `count` alone fails
    // the check for 1.
    std::uint32_t count = 99;
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), "Smith", 1, 0, &count, nullptr), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(TakeLastApiError(), 0u);
    // The vectors are compared element by element, so the order of the classes is part of what is
    // tested, not just their presence.
    const std::vector<std::string> nonleaf = {"top", "country", "quipuObject", "quipuNonLeafObject"};
    EXPECT_EQ(values_of(open("C=SE").get(), "objectClass"), nonleaf);
    EXPECT_EQ(values_of(open("O=Qorvel,C=SE").get(), "objectClass"),
              (std::vector<std::string>{"top", "organization", "quipuObject", "quipuNonLeafObject"}));
    EXPECT_EQ(values_of(open("OU=Unit,O=Qorvel,C=SE").get(), "objectClass"),
              (std::vector<std::string>{"top", "organizationalUnit", "quipuObject", "quipuNonLeafObject"}));
    Ref<IDsObject> user = open("CN=Alice,OU=Unit,O=Qorvel,C=SE");
    ASSERT_TRUE(user);
    EXPECT_EQ(values_of(user.get(), "objectClass"),
              (std::vector<std::string>{"top", "htPerson", "quipuObject", "quipuLeafObject"}));
    // The attribute must hold the DER byte for byte, and exactly one value.
    EXPECT_EQ(values_of(user.get(), "userCertificate"), std::vector<std::string>{text_of(der("alice"))});
    EXPECT_EQ(values_of(user.get(), "SN"), std::vector<std::string>{"Smith"});
    std::uint32_t n = 0;
    EXPECT_EQ(QOAPI_GetObjectCertCount(user.get(), 2, &n), 0u);
    EXPECT_EQ(n, 1u);
    // The countable kinds are 1 to 3, so 4 is the first value past the range. It is refused
    // although it is a valid kind for publishing.
    EXPECT_EQ(QOAPI_GetObjectCertCount(user.get(), 4, &n), kFailed);
}

TEST_F(DirectoryUsersLocal, ASecondPublishOfTheSameCertificateWritesNothing) {
    Ref<ICertCertificate> alice = cert("alice");
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 1, 0, nullptr, nullptr), 0u);
    std::uint32_t count = 0;
    // For a user the return value does not tell a duplicate from a first publish, as both give 0.
    // The last API error tells them apart, so it has to be read after the call.
    EXPECT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 1, 0, &count, nullptr), 0u);
    EXPECT_EQ(TakeLastApiError(), kQoapiCertInDirectory);
    EXPECT_EQ(values_of(open("CN=Alice,OU=Unit,O=Qorvel,C=SE").get(), "userCertificate").size(), 1u);
    // A leaf kind answers the duplicate itself.
    Ref<ICertCertificate> ca = cert("ca2", "/C=SE/O=Qorvel/CN=Issuing CA");
    // This subject has no OU, so the CA object sits directly under O=Qorvel.
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), ca.get(), nullptr, 2, 0, &count, nullptr), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(QOAPI_PublishCert(dir_.get(), ca.get(), nullptr, 2, 0, &count, nullptr), kQoapiCertInDirectory);
    EXPECT_EQ(values_of(open("CN=Issuing CA,O=Qorvel,C=SE").get(), "objectClass"),
              (std::vector<std::string>{"top", "quipuObject", "quipuLeafObject", "certificationAuthority"}));
}

// The three certificates share a subject and differ in their serials, so they compete for one
// attribute of one object. The steps build on each other: the attribute holds first, then second,
// then second and first, and at last third and first.
TEST_F(DirectoryUsersLocal, TheReplaceQuestionDecidesWhatStays) {
    Ref<ICertCertificate> first = cert("first");
    Ref<ICertCertificate> second = cert("second");
    Ref<ICertCertificate> third = cert("third");
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), first.get(), nullptr, 1, 0, nullptr, nullptr), 0u);
    {
        ui::ScriptedUiHost host({ui::step::expect_message_box("Do you want to replace the current certificate?",
                                                              ui::kIdNo)});
        ui::set_current_host(&host);
        // The answer No is not a failure of the call: it returns 0, keeps the old value and leaves
        // the cancelled code as the last API error.
        EXPECT_EQ(QOAPI_PublishCert(dir_.get(), second.get(), nullptr, 1, kQoapiPublishAskReplace, nullptr, nullptr),
                  0u);
        EXPECT_EQ(host.verdict(), "");
        ui::set_current_host(nullptr);
    }
    EXPECT_EQ(TakeLastApiError(), kQoapiCancelled);
    const char* user = "CN=Alice,OU=Unit,O=Qorvel,C=SE";
    EXPECT_EQ(values_of(open(user).get(), "userCertificate"), std::vector<std::string>{text_of(der("first"))});
    {
        // The second question gets a host of its own, since a script describes one run of the
        // dialogue.
        ui::ScriptedUiHost host({ui::step::expect_message_box("Do you want to replace the current certificate?",
                                                              ui::kIdYes)});
        ui::set_current_host(&host);
        EXPECT_EQ(QOAPI_PublishCert(dir_.get(), second.get(), nullptr, 1, kQoapiPublishAskReplace, nullptr, nullptr),
                  0u);
        EXPECT_EQ(host.verdict(), "");
        ui::set_current_host(nullptr);
    }
    EXPECT_EQ(TakeLastApiError(), 0u);
    // Yes replaces the value instead of adding to it: the attribute goes from first to second and
    // still has one value.
    EXPECT_EQ(values_of(open(user).get(), "userCertificate"), std::vector<std::string>{text_of(der("second"))});
    // Replace-first swaps the first value and leaves no empty one.
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), first.get(), nullptr, 1, 0, nullptr, nullptr), 0u);
    std::uint32_t count = 0;
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), third.get(), nullptr, 1, kQoapiPublishReplaceFirst, &count, nullptr), 0u);
    EXPECT_EQ(TakeLastApiError(), 0u);
    // Before this publish the values were second, first. The third certificate takes the place of
    // the second one at the front, and the first keeps its position behind it.
    EXPECT_EQ(values_of(open(user).get(), "userCertificate"),
              (std::vector<std::string>{text_of(der("third")), text_of(der("first"))}));
    EXPECT_EQ(count, 3u);
    // A selector out of range is refused both ways.
    EXPECT_EQ(QOAPI_PublishCert(dir_.get(), third.get(), nullptr, 1, 5, nullptr, nullptr), kFailed);
    EXPECT_EQ(TakeLastApiError(), kFailed);
}

TEST_F(DirectoryUsersLocal, MailComesFromTheFirstRfc822NameElseFromTheSubject) {
    // The subject has no emailAddress here, so the mail value can come from the extension alone.
    // Two addresses are given to show that the first is taken and the second is not added.
    Ref<ICertCertificate> two = cert("two", kSubject, "subjectAltName=email:first@example.org,email:second@example.org");
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), two.get(), nullptr, 1, 0, nullptr, nullptr), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(values_of(open("CN=Alice,OU=Unit,O=Qorvel,C=SE").get(), "mail"),
              std::vector<std::string>{"first@example.org"});
    // No subjectAltName is asked for here, which leaves the emailAddress in the subject as the
    // source. It is also the last part of the subject and therefore the leaf's RDN.
    Ref<ICertCertificate> v1 = cert("v1", "/C=SE/O=Qorvel/CN=Bob/emailAddress=bob@example.org");
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), v1.get(), nullptr, 1, 0, nullptr, nullptr), 0u) << VeskGetErrorDesc();
    std::vector<std::string> mail;
    // The attribute type may be spelled "E" or "emailAddress" in the object's name, so both are
    // tried. If neither opens, `mail` stays empty and the check after the loop fails.
    for (const char* dn : {"E=bob@example.org,CN=Bob,O=Qorvel,C=SE", "emailAddress=bob@example.org,CN=Bob,O=Qorvel,C=SE"}) {
        Ref<IDsObject> o;
        if (VeskDsOpenObject((std::string("local:///") + dn).c_str(), nullptr, o.put()) == 0) mail = values_of(o.get(), "mail");
    }
    EXPECT_EQ(mail, std::vector<std::string>{"bob@example.org"});
}

TEST_F(DirectoryUsersLocal, DeletingAServerPersonKeepsTheObject) {
    Ref<ICertCertificate> alice = cert("alice");
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 1, 0, nullptr, nullptr), 0u);
    // The user is deleted by a name relative to its container, here "CN=Alice", so the container
    // has to be the unit and not the root.
    Ref<IDsObject> unit = open("OU=Unit,O=Qorvel,C=SE");
    Ref<IDsContainer> c = unit.query<IDsContainer>();
    ASSERT_TRUE(c);
    {
        Ref<IDsObject> user = open("CN=Alice,OU=Unit,O=Qorvel,C=SE");
        DsValueList classes;
        // Setting the attribute replaces the whole class list. "qoPerson" marks the object as one
        // of the server product, and "htPerson" is the class the delete should take away.
        const std::string_view texts[] = {"top", "qoPerson", "htPerson"};
        ASSERT_EQ(classes.assign_texts(texts), 0u);
        ASSERT_EQ(user->set_attribute_value("objectClass", classes.get()), 0u);
        // Setting a value changes the object in hand. The write puts it into the directory, where
        // the delete, which opens the user by name, can find it.
        ASSERT_EQ(user->write(), 0u);
    }
    vyx::CfgKey raw = nullptr;
    // Creates the key of the server product. The handle is held until the end of the test, so the
    // key is there while the user is deleted.
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Qorvel Server", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
    vyx::CfgKeyPtr server(raw);
    EXPECT_EQ(QOAPI_DeleteUser(c.get(), "CN=Alice"), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(values_of(open("CN=Alice,OU=Unit,O=Qorvel,C=SE").get(), "objectClass"),
              (std::vector<std::string>{"top", "qoPerson"}));
    EXPECT_EQ(QOAPI_DeleteUser(c.get(), "CN=Nobody"), kQoapiObjectNotFound);
}

// The counterpart of the test before: neither the server key nor the "qoPerson" class is set up
// here, so the delete removes the object itself.
TEST_F(DirectoryUsersLocal, WithoutTheServerProductTheUserGoes) {
    Ref<ICertCertificate> alice = cert("alice");
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 1, 0, nullptr, nullptr), 0u);
    Ref<IDsContainer> c = open("OU=Unit,O=Qorvel,C=SE").query<IDsContainer>();
    ASSERT_TRUE(c);
    EXPECT_EQ(QOAPI_DeleteUser(c.get(), "CN=Alice"), 0u) << VeskGetErrorDesc();
    open("CN=Alice,OU=Unit,O=Qorvel,C=SE", E_NO_SUCH_OBJECT);
}

TEST_F(DirectoryUsersLocal, AnEscapedCommaIsRefusedByTheRegistryNotSplit) {
    // The registry cannot name a key with a backslash: a clear refusal and
    // no object "CN=Smith" on the way.
    Ref<ICertCertificate> smith = cert("smith", "/C=SE/O=Qorvel/CN=Smith, John");
    // The comma belongs to the value, so the DN carries it behind a backslash and the name stays
    // one component. The local directory then refuses that component as a whole.
    EXPECT_EQ(QOAPI_PublishCert(dir_.get(), smith.get(), nullptr, 1, 0, nullptr, nullptr), E_INVALID_PARAMETER);
    // Splitting at the comma would have given the parts "CN=Smith" and " John". Both are looked
    // up, the second with its leading space, to show that neither was created.
    open("CN=Smith,O=Qorvel,C=SE", E_NO_SUCH_OBJECT);
    open(" John,O=Qorvel,C=SE", E_NO_SUCH_OBJECT);
}

// The user's PAC in "userPac": the entries the PAC holds itself, one per
// call, and the end; those of a role are not the user's own.
TEST_F(DirectoryUsersLocal, ThePacWalkGivesTheUsersOwnEntriesAndEnds) {
    Ref<ICertCertificate> alice = cert("alice");
    // The object returned by the publish is kept, because the PAC is written into it further down.
    Ref<IDsObject> user;
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 1, 0, nullptr, user.put()), 0u);
    const std::string dn = "CN=Alice,OU=Unit,O=Qorvel,C=SE";
    // A null cursor starts a walk, and a set one continues it. It must be null before a first
    // call.
    PacAccessCursor* cursor = nullptr;
    char* type = nullptr;
    char* value = nullptr;
    // No PAC yet: the directory's answer, no cursor.
    EXPECT_NE(GetUserPacFromDirectory(dir_.get(), dn.c_str(), &cursor, &type, &value), 0u);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(GetUserPacFromDirectory(dir_.get(), "CN=Bob,OU=Unit,O=Qorvel,C=SE", &cursor, &type, &value),
              kQoapiObjectNotFound);

    // A PAC signed with the test CA's key, which also stands for the user's
    // and the system's keys.
    certs_.sh("openssl rsa -in key.pem -traditional -outform DER -out key.pk1");
    Ref<IAlgAsymmetric> rsa;
    ASSERT_EQ(alg_from_oid(oidRsaPkcs, AlgType::asymmetric, rsa), 0u) << VeskGetErrorDesc();
    // The traditional form is the bare PKCS #1 key without a PKCS #8 wrapper around it, and that
    // is what load_private_key gets here.
    const std::vector<std::uint8_t> pk1 = certs_.bytes("key.pk1");
    Buffer key_der;
    ASSERT_EQ(key_der.assign(pk1.data(), pk1.size()), 0u);
    Ref<IAlgPrivateKey> signer;
    ASSERT_EQ(rsa->load_private_key(key_der, signer.put()), 0u) << VeskGetErrorDesc();
    Ref<IAlgPublicKey> public_key;
    ASSERT_EQ(signer->get_public_key(public_key.put()), 0u);
    Ref<IAlgCipher> des3;
    ASSERT_EQ(alg_from_oid(oidDES_CBC3, AlgType::symmetric, des3), 0u) << VeskGetErrorDesc();
    // Three-key triple DES takes 24 bytes, three parts of 8. Counting from 1 to 24 keeps the three
    // parts different.
    const std::uint8_t raw_key[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    Buffer key_bytes;
    ASSERT_EQ(key_bytes.assign(raw_key, sizeof raw_key), 0u);
    Ref<IAlgCipherKey> password_key;
    ASSERT_EQ(des3->create_key("passwordKey", key_bytes, password_key.put()), 0u) << VeskGetErrorDesc();
    Ref<IQorvPrivilegeAttributeCertificate> pac;
    // An empty buffer is accepted and gives a PAC to be filled in, not a decoding error.
    ASSERT_EQ(VeskLoadPrivilegeAttributeCertificate(Buffer{}, pac.put()), 0u);
    Buffer sign_alg;
    // The algorithm is given as the bytes of its OID and has to fit the signer, which is an RSA
    // key.
    ASSERT_EQ(sign_alg.assign(oidSha256Rsa.data, oidSha256Rsa.size), 0u);
    ASSERT_EQ(pac->set_sign_alg(sign_alg), 0u);
    Ref<ICertName> issuer, subject;
    ASSERT_EQ(pac->get_issuer(issuer.put()), 0u);
    ASSERT_EQ(pac->get_subject(subject.put()), 0u);
    ASSERT_EQ(issuer->from_string("CN=Kvapi Test CA,O=Qorvel,C=SE"), 0u);
    ASSERT_EQ(subject->from_string(dn.c_str()), 0u);
    Ref<IQorvRole> own, role;
    // get_role gives the role that stands for the PAC's own entries, and add_role makes a named
    // one beside it. The walk is to report what hangs on the first.
    ASSERT_EQ(pac->get_role(own.put()), 0u);
    ASSERT_EQ(pac->add_role("Admin", role.put()), 0u);
    // The type "NTDOMAIN" is used both for the PAC's own entry and for one of the added role. The
    // walk can therefore not pass the test by choosing entries by type: the holder has to decide.
    for (auto [holder, entry_type, entry] : {std::tuple{own.get(), "NTDOMAIN", "HOST\\alice"},
                                             std::tuple{own.get(), "ED", "disk0"},
                                             std::tuple{role.get(), "NTDOMAIN", "CORP\\admin"}}) {
        Ref<IQorvAccess> access;
        ASSERT_EQ(holder->add_access(entry_type, entry, access.put()), 0u) << VeskGetErrorDesc();
        Buffer password;
        // The length 6 leaves out the terminating zero of the literal.
        ASSERT_EQ(password.assign("secret", 6), 0u);
        ASSERT_EQ(access->set_password(password), 0u);
    }
    // Signing comes after the names, roles, accesses and passwords are set and before the
    // encoding, so that the signature covers them and the stored bytes contain it.
    ASSERT_EQ(pac->create_and_sign(signer.get(), public_key.get(), public_key.get(), password_key.get()), 0u)
        << VeskGetErrorDesc();
    Buffer der;
    ASSERT_EQ(pac->encode(der), 0u) << VeskGetErrorDesc();
    // Makes `bytes` the single value of "userPac", replacing what was there, and writes the
    // object. A failed ASSERT inside a lambda returns from the lambda alone, so the test body goes
    // on after it.
    const auto store = [&](std::span<const std::uint8_t> bytes) {
        DsValueList values;
        const std::span<const std::uint8_t> one[] = {bytes};
        ASSERT_EQ(values.assign(one), 0u);
        ASSERT_EQ(user->set_attribute_value("userPac", values.get()), 0u);
        ASSERT_EQ(user->write(), 0u) << VeskGetErrorDesc();
    };
    store({der.data, der.size});

    std::vector<std::string> seen;
    // Two entries take three calls: two that give 0 and a third that gives the end code. The guard
    // stops a walk that does not end, so a fault shows up as a failed check and not as a hang.
    for (int guard = 0; guard < 10; ++guard) {
        const std::uint32_t rc = GetUserPacFromDirectory(dir_.get(), dn.c_str(), &cursor, &type, &value);
        if (rc != 0) {
            EXPECT_EQ(rc, kFailed);
            break;
        }
        ASSERT_NE(cursor, nullptr);
        // Both strings belong to the caller, so they are copied into `seen` before they are freed.
        // The next call puts new pointers into the same variables.
        seen.push_back(std::string(type) + "=" + value);
        VeskStringFree(type);
        VeskStringFree(value);
    }
    // Reaching the end frees the cursor and clears it, so it must not be freed again here.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"NTDOMAIN=HOST\\alice", "ED=disk0"}));

    // A walk given up half-way is freed by its owner.
    ASSERT_EQ(GetUserPacFromDirectory(dir_.get(), dn.c_str(), &cursor, &type, &value), 0u);
    VeskStringFree(type);
    VeskStringFree(value);
    FreePacAccessCursor(cursor);
    // FreePacAccessCursor gets the pointer by value and cannot clear it. Left set, it would make
    // the next call continue a walk that no longer exists.
    cursor = nullptr;

    // Bytes that are no PAC: the PAC's code, no cursor.
    const std::uint8_t broken[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    store(broken);
    EXPECT_EQ(GetUserPacFromDirectory(dir_.get(), dn.c_str(), &cursor, &type, &value), 6507u);
    EXPECT_EQ(cursor, nullptr);
    // `type` still held the pointer freed above, so a null here shows that a failing call clears
    // its outputs. A caller may not rely on the old strings afterwards.
    EXPECT_EQ(type, nullptr);
}

// ---- The exports around publishing

using KvapiDirectoryLocal = DirectoryUsersLocal;

TEST_F(KvapiDirectoryLocal, ANullUrlAsksForTheEmptyOne) {
    Ref<IDsObject> a, b;
    // The expected code is taken from a direct open of "", so the test states that null and ""
    // behave alike without fixing what the answer is.
    const std::uint32_t want = VeskDsOpenObject("", nullptr, b.put());
    EXPECT_EQ(QOAPI_OpenDirectory(nullptr, nullptr, a.put()), want);
    EXPECT_EQ(bool(a), bool(b));
    EXPECT_EQ(QOAPI_CloseDirectory(nullptr), 0u);
    EXPECT_EQ(QOAPI_CloseObject(nullptr), 0u);
}

TEST_F(KvapiDirectoryLocal, KindsOutOfRangeTouchNothing) {
    Ref<ICertCertificate> alice = cert("alice");
    // Valid kinds are 1 to 7, so 8 and 0 are the nearest values outside. The top object C=SE would
    // be the first one created, and its absence shows that the kind is checked before the
    // directory is touched.
    EXPECT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 8, 0, nullptr, nullptr), kFailed);
    EXPECT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 0, 0, nullptr, nullptr), kFailed);
    open("C=SE", E_NO_SUCH_OBJECT);
    // A CA kind with flags 7 publishes nothing.
    EXPECT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 2, 7, nullptr, nullptr), 0u);
    // A result of 0 is therefore no proof that something was written.
    open("C=SE", E_NO_SUCH_OBJECT);
    // The CRL is null and the call still answers 0: the kind decides the result.
    EXPECT_EQ(QOAPI_PublishCrl(dir_.get(), nullptr, 1), 0u);
    EXPECT_EQ(QOAPI_PublishCrl(dir_.get(), nullptr, 2), 0u);
    EXPECT_EQ(QOAPI_PublishCrl(dir_.get(), nullptr, 3), kFailed);
    open("C=SE", E_NO_SUCH_OBJECT);
}

TEST_F(KvapiDirectoryLocal, CertificateCountsFollowTheKind) {
    Ref<ICertCertificate> a = cert("a");
    Ref<ICertCertificate> b = cert("b");
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), a.get(), nullptr, 1, 0, nullptr, nullptr), 0u);
    std::uint32_t count = 0;
    Ref<IDsObject> user;
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), b.get(), nullptr, 1, 0, &count, user.put()), 0u);
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(user);
    std::uint32_t n = 9;
    EXPECT_EQ(QOAPI_GetObjectCertCount(user.get(), 2, &n), 0u);
    EXPECT_EQ(n, 2u);
    // An attribute without values gives an error and not a count of 0, and `n` is reset from 2 to
    // 0 along with it.
    EXPECT_EQ(QOAPI_GetObjectCertCount(user.get(), 3, &n), E_NOT_FOUND);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(QOAPI_GetObjectCertCount(user.get(), 4, &n), kFailed);
    // Selector 3 of the flags publishes the S/MIME attribute.
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), a.get(), nullptr, 1, 3, nullptr, nullptr), 0u);
    // The last publish worked on an object of its own, so the user is opened again and not read
    // through the older `user` handle.
    Ref<IDsObject> again = open("CN=Alice,OU=Unit,O=Qorvel,C=SE");
    EXPECT_EQ(QOAPI_GetObjectCertCount(again.get(), 3, &n), 0u);
    EXPECT_EQ(n, 1u);
}

TEST_F(KvapiDirectoryLocal, FindPersonWalksThePersonEntries) {
    Ref<IDsSearch> it;
    Ref<ICertCertificate> found;
    // An empty walk is a success: the code is 0 and both references are null. Callers have to test
    // `found`, not the return value, to see whether there is a person.
    EXPECT_EQ(FindPersonByCertificate(dir_.get(), &it, &found), 0u);
    EXPECT_FALSE(found);
    EXPECT_FALSE(it);
    Ref<ICertCertificate> alice = cert("alice");
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 1, 0, nullptr, nullptr), 0u);
    ASSERT_EQ(FindPersonByCertificate(dir_.get(), &it, &found), 0u) << VeskGetErrorDesc();
    ASSERT_TRUE(found);
    Buffer b;
    ASSERT_EQ(found->encode(b), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(b.data, b.data + b.size), der("alice"));
    EXPECT_TRUE(it);
    // The iterator from the call before is passed back in to continue. With one person in the
    // directory this call finds the end and clears both the iterator and the certificate.
    EXPECT_EQ(FindPersonByCertificate(dir_.get(), &it, &found), 0u);
    EXPECT_FALSE(found);
    EXPECT_FALSE(it);
}

// ---- Bindings through the agent

class KvapiDirectoryAgent : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(VeskInitialize(0), 0u);
        // Set after the initialisation has succeeded, because TearDown also runs when an assertion
        // in SetUp fails and must not shut down what was not started.
        started_ = true;
    }
    // The agent is stopped before the library is shut down. SIGTERM must lead to exit code 0
    // within 60 seconds, so an agent that dies from the signal or hangs fails the test.
    void TearDown() override {
        if (process_) {
            ::kill(process_->pid(), SIGTERM);
            EXPECT_EQ(process_->wait(std::chrono::seconds(60)), 0);
            process_.reset();
        }
        if (started_) VeskShutdown();
    }
    std::unique_ptr<vesk::testing::ChildProcess> process_;
    bool started_ = false;
};

TEST_F(KvapiDirectoryAgent, BindAndUnbindGoThroughTheAgent) {
    const std::string ready = (root_.path() / "agent-ready").string();
    process_ = std::make_unique<vesk::testing::ChildProcess>("test_agent_helper", std::vector<std::string>{ready});
    // Waits for the helper to report itself ready, since a binding sent earlier could find no
    // agent to take it.
    ASSERT_EQ(vesk::testing::wait_for_line(ready), "ready");
    EXPECT_EQ(QOAPI_BindUser(nullptr, "CN=Anna,O=Qorvel", "CN=LocalAgent", "anna"), 0u);
    Ref<IAgentAdmin> agent;
    ASSERT_EQ(LocateKvAgent(&agent), 0u);
    Buffer out;
    // Asks the agent directly, past the export, to show that the binding arrived there: the user
    // name leads to the DN that was bound.
    ASSERT_EQ(agent->get_info("anna", &out), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), std::size_t(out.size)), "CN=Anna,O=Qorvel");
    EXPECT_EQ(QOAPI_UnbindUser(nullptr, "CN=Anna,O=Qorvel", nullptr, "anna"), 0u);
    // Gone already: the agent's own answer comes back.
    EXPECT_EQ(QOAPI_UnbindUser(nullptr, "CN=Anna,O=Qorvel", nullptr, "anna"), 2u);
}

// ---- The splitting of names

TEST(DirectoryUsersNames, RdnsFollowRfc4514) {
    struct Case {
        std::string dn;
        std::uint32_t rc;
        std::vector<std::string> top_first;
    };
    // The parts keep their escapes as written: "\2C" is not decoded. A plus does not split. In
    // "CN=trail\\" the second backslash is itself escaped, so the comma after it separates again.
    // For the length, "CN=" and 252 characters make 255 bytes, the most allowed, and 253 make 256.
    const std::vector<Case> cases = {
        {"CN=Smith\\, John,O=Q,C=SE", 0, {"C=SE", "O=Q", "CN=Smith\\, John"}},
        {"OU=Dev+CN=Bob,O=Q", 0, {"O=Q", "OU=Dev+CN=Bob"}},
        {"CN=a\\2Cb,C=SE", 0, {"C=SE", "CN=a\\2Cb"}},
        {"CN=trail\\\\,C=SE", 0, {"C=SE", "CN=trail\\\\"}},
        {"CN=cut\\", E_INVALID_PARAMETER, {}},
        {"CN=a,,C=SE", E_INVALID_PARAMETER, {}},
        {"novalue,C=SE", E_INVALID_PARAMETER, {}},
        {"CN=" + std::string(252, 'x'), 0, {"CN=" + std::string(252, 'x')}},
        {"CN=" + std::string(253, 'x'), E_INVALID_PARAMETER, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> parts;
        EXPECT_EQ(SplitDn(c.dn, &parts), c.rc) << c.dn;
        if (c.rc == 0) {
            EXPECT_EQ(parts, c.top_first) << c.dn;
        }
    }
    // One CN and fifteen O parts make 16 levels, the most allowed, and C=SE makes 17. The text is
    // 64 and then 69 bytes long, far below the length limit, so it is the number of levels that is
    // refused.
    std::string deep = "CN=x";
    for (int i = 0; i < 15; ++i) deep += ",O=y";
    std::vector<std::string> parts;
    EXPECT_EQ(SplitDn(deep, &parts), 0u);
    EXPECT_EQ(SplitDn(deep + ",C=SE", &parts), E_INVALID_PARAMETER);
}

// ---- A slapd of the test's own

class DirectoryUsersSlapd : public Directory {
protected:
    void SetUp() override {
        Directory::SetUp();
        ASSERT_TRUE(slapd_.ready()) << slapd_.problem();
        // Carries the simple credentials as a typed sequence: the type first, then a number, the
        // manager's name and the password, in this order.
        Ref<ISComAny> holder;
        ASSERT_EQ(sComCreateAny(holder.put()), 0u);
        ASSERT_EQ(holder->set_type(kDsSimpleCredentialsType), 0u);
        ASSERT_EQ(holder->write_u32(2), 0u);
        ASSERT_EQ(holder->write_string(vesk::testing::kSlapdManager), 0u);
        ASSERT_EQ(holder->write_string(vesk::testing::kSlapdManagerPassword), 0u);
        // The open call takes the address of a raw pointer, which needs a variable of its own.
        // `holder` keeps the reference and has to live until the call returns.
        ISComAny* h = holder.get();
        Ref<IDsObject> base;
        ASSERT_EQ(VeskDsOpenObject((slapd_.url() + "/" + vesk::testing::kSlapdSuffix).c_str(), &h, base.put()), 0u)
            << VeskGetErrorDesc();
        dir_ = base.query<IDsContainer>();
        ASSERT_TRUE(dir_);
    }
    std::string search(const std::string& base, const std::string& scope, const std::string& attrs) {
        // Starts at -1, so a run that does not report a status fails the check as well.
        int status = -1;
        std::string out = slapd_.ldapsearch(base, scope, "(objectClass=*)", attrs, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    std::string base64(const std::string& name) {
        // Without -w0 the text would be broken into lines and could not be found as one piece in
        // the search output.
        return vesk::testing::run_command("base64 -w0 " + shell_quote(certs_.path(name + ".der")));
    }

    // Built with the fixture, before SetUp asks whether it is ready. It is declared before `dir_`,
    // and members are destroyed in reverse, so the directory reference goes before the server
    // does.
    vesk::testing::Slapd slapd_{"", {VESK_TEST_SCHEMA}};
    Ref<IDsContainer> dir_;
};

TEST_F(DirectoryUsersSlapd, ThePublishedCertificateIsWhatLdapsearchSees) {
    Ref<ICertCertificate> alice = cert("alice");
    std::uint32_t count = 0;
    Ref<IDsObject> user;
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), "Smith", 1, 0, &count, user.put()), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(user);
    const std::string dn = "CN=Alice,OU=Unit,O=Qorvel,C=SE," + std::string(vesk::testing::kSlapdSuffix);
    // The semicolon in the attribute name would end the shell command, hence the quoting.
    const std::string ldif = search(dn, "base", shell_quote("userCertificate;binary") + " sn objectClass");
    // The double colon is how LDIF marks a base64 value, so the text to look for is the encoded
    // DER file.
    EXPECT_NE(ldif.find("userCertificate;binary:: " + base64("alice")), std::string::npos) << ldif;
    EXPECT_NE(ldif.find("sn: Smith"), std::string::npos) << ldif;
    EXPECT_NE(search("C=SE," + std::string(vesk::testing::kSlapdSuffix), "base", "objectClass")
                  .find("objectClass: quipuNonLeafObject"),
              std::string::npos);
    EXPECT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 1, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(TakeLastApiError(), kQoapiCertInDirectory);
    std::uint32_t n = 0;
    ASSERT_EQ(QOAPI_GetObjectCertCount(user.get(), 2, &n), 0u);
    EXPECT_EQ(n, 1u);
    // A kind out of range leaves the server untouched.
    const int adds = slapd_.log_count(" ADD dn="), mods = slapd_.log_count(" MOD dn=");
    EXPECT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 8, 0, nullptr, nullptr), kFailed);
    EXPECT_EQ(QOAPI_PublishCrl(user.get(), nullptr, 1), 0u);
    EXPECT_EQ(QOAPI_PublishCrl(user.get(), nullptr, 3), kFailed);
    // Equal counts of ADD and MOD entries in the server's log show that no write was sent, which a
    // search of the tree could not tell from a write that changed nothing.
    EXPECT_EQ(slapd_.log_count(" ADD dn="), adds);
    EXPECT_EQ(slapd_.log_count(" MOD dn="), mods);
}

// The certificate-only kinds: a leaf of the kind's classes, in their order,
// holding the certificate, as ldapsearch reads it.
TEST_F(DirectoryUsersSlapd, EachCertificateKindMakesItsLeafWithItsClasses) {
    struct Case {
        std::uint32_t kind;
        const char* cn;
        const char* kind_class;
    };
    const Case cases[] = {{3, "Replica", "htReplica"},
                          {4, "Domain", "htDomain"},
                          {5, "Machine", "htMachine"},
                          {6, "Server", "htNadrixServer"},
                          {7, "Web", "htSSlServer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string name = "leaf" + std::to_string(c.kind);
        Ref<ICertCertificate> x = cert(name, std::string("/C=SE/O=Qorvel/CN=") + c.cn);
        std::uint32_t count = 0;
        Ref<IDsObject> leaf;
        ASSERT_EQ(QOAPI_PublishCert(dir_.get(), x.get(), nullptr, c.kind, 0, &count, leaf.put()), 0u)
            << VeskGetErrorDesc();
        EXPECT_TRUE(leaf);
        EXPECT_EQ(count, 1u);
        const std::string dn = std::string("CN=") + c.cn + ",O=Qorvel,C=SE," + vesk::testing::kSlapdSuffix;
        const std::string ldif = search(dn, "base", shell_quote("userCertificate;binary") + " objectClass");
        EXPECT_NE(ldif.find("userCertificate;binary:: " + base64(name)), std::string::npos) << ldif;
        std::size_t at = 0;
        for (const char* cls : {"top", c.kind_class, "quipuObject", "quipuLeafObject", "strongAuthenticationUser"}) {
            // The line break at the end keeps a class name from matching the beginning of a longer
            // one. `at` moves on to each hit, so the classes must also appear in the given order.
            const std::size_t found = ldif.find(std::string("objectClass: ") + cls + "\n");
            ASSERT_NE(found, std::string::npos) << cls << "\n" << ldif;
            EXPECT_GE(found, at) << cls << "\n" << ldif;
            at = found;
        }
        EXPECT_EQ(ldif.find("htPerson"), std::string::npos) << ldif;
        // These kinds return the duplicate code itself, unlike kind 1, which returns 0 and leaves
        // the code as the last API error.
        EXPECT_EQ(QOAPI_PublishCert(dir_.get(), x.get(), nullptr, c.kind, 0, nullptr, nullptr), kQoapiCertInDirectory);
    }
}

TEST_F(DirectoryUsersSlapd, AnEscapedCommaStaysOneRdn) {
    Ref<ICertCertificate> smith = cert("smith", "/C=SE/O=Qorvel/CN=Smith, John");
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), smith.get(), nullptr, 1, 0, nullptr, nullptr), 0u) << VeskGetErrorDesc();
    // Lists the direct children of the organisation, so a name split at the comma would show up as
    // a differently named object.
    const std::string ldif = search("O=Qorvel,C=SE," + std::string(vesk::testing::kSlapdSuffix), "one", "cn");
    EXPECT_NE(ldif.find("cn: Smith, John"), std::string::npos) << ldif;
    // The server writes the comma back as the hex pair \2C, another spelling of the same escaped
    // character, and the types in lower case.
    EXPECT_NE(ldif.find("dn: cn=Smith\\2C John,o=Qorvel,c=SE,dc=example,dc=org"), std::string::npos) << ldif;
}

TEST_F(DirectoryUsersSlapd, DeleteUserKeepsServerPersons) {
    Ref<ICertCertificate> alice = cert("alice");
    Ref<IDsObject> user;
    ASSERT_EQ(QOAPI_PublishCert(dir_.get(), alice.get(), nullptr, 1, 0, nullptr, user.put()), 0u);
    DsValueList classes;
    // The list replaces the stored one, so the classes the user already has are repeated and
    // "qoPerson" is added to them.
    const std::string_view texts[] = {"top", "htPerson", "quipuObject", "quipuLeafObject", "qoPerson"};
    ASSERT_EQ(classes.assign_texts(texts), 0u);
    ASSERT_EQ(user->set_attribute_value("objectClass", classes.get()), 0u);
    ASSERT_EQ(user->write(), 0u) << VeskGetErrorDesc();
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Qorvel Server", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
    vyx::CfgKeyPtr server(raw);
    Ref<IDsContainer> unit;
    {
        Ref<IDsObject> o;
        // Goes down one component at a time, each opened relative to the container before it. The
        // objects on the way are released at the end of the block, and `unit` holds a reference of
        // its own.
        ASSERT_EQ(dir_->open_object("C=SE", nullptr, o.put()), 0u);
        Ref<IDsObject> q, u;
        ASSERT_EQ(o.query<IDsContainer>()->open_object("O=Qorvel", nullptr, q.put()), 0u);
        ASSERT_EQ(q.query<IDsContainer>()->open_object("OU=Unit", nullptr, u.put()), 0u);
        unit = u.query<IDsContainer>();
    }
    ASSERT_TRUE(unit);
    EXPECT_EQ(QOAPI_DeleteUser(unit.get(), "CN=Alice"), 0u) << VeskGetErrorDesc();
    const std::string ldif =
        search("CN=Alice,OU=Unit,O=Qorvel,C=SE," + std::string(vesk::testing::kSlapdSuffix), "base", "objectClass");
    // The entry has to survive as well: the search fails if the object is gone. One class stays
    // and the other has been taken out.
    EXPECT_NE(ldif.find("objectClass: qoPerson"), std::string::npos) << ldif;
    EXPECT_EQ(ldif.find("objectClass: htPerson"), std::string::npos) << ldif;
}

} // namespace
} // namespace vesk::kvapi
