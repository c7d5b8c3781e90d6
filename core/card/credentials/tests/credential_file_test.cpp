// The credential file: what export writes (read back by openssl asn1parse,
// the certificates inside byte-equal to openssl's DER of the inputs), what
// import makes of it (certificates and remote private keys, all or nothing),
// hand-built files of the forms the decoder accepts and refuses, and the
// remote key's operations.
// libstdc++'s <regex> trips GCC's uninitialised-use analysis in its own
// std::function members under the sanitizers; nothing of ours is involved.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <sstream>

#include "core/card/credentials/tests/cred_test_util.h"

namespace vesk {
namespace {

using namespace cred_test;
using L = std::vector<std::pair<std::string, std::uint32_t>>;

// A UTF8String element: text("p") is 0C 01 70.
Bytes text(const std::string& s) { return tlv(0x0C, Bytes(s.begin(), s.end())); }
// With an empty body this is an empty SEQUENCE, 30 00, as the file without objects needs.
Bytes seq(const Bytes& b) { return tlv(0x30, b); }
// The decoder's own code, whichever it is.
constexpr std::uint32_t kSomeError = ~0u;
// Content bytes only; tlv(0x06, ...) adds tag and length where a whole element is needed.
const Bytes kRsaOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// One line of openssl asn1parse: offset, depth and the element's text with
// its blanks collapsed.
struct Element {
    // Where the element's header starts in the file, the value that -strparse takes.
    long offset;
    int depth;
    std::string what;
};

// Turns a line such as "4:d=1  hl=2 l=   9 prim: UTF8STRING        :principal" into offset 4,
// depth 1 and "UTF8STRING :principal". Lines of another shape are skipped, so other output of
// openssl does not disturb the list.
std::vector<Element> parse_asn1(const std::string& out) {
    std::vector<Element> elements;
    static const std::regex line(R"(^\s*(\d+):d=(\d+)\s+hl=\s*\d+\s+l=\s*\d+\s+(?:cons|prim):\s*(.*?)\s*$)");
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        std::string what = std::regex_replace(m[3].str(), std::regex(R"(\s+)"), " ");
        // openssl may print the content behind this type name. That differs with every generated
        // key, so only the type is kept for comparison.
        if (what.rfind("OCTET STRING", 0) == 0) what = "OCTET STRING";
        elements.push_back({std::stol(m[1]), std::stoi(m[2]), what});
    }
    return elements;
}

class CredFileTest : public CredTest {
protected:
    // "auth" (certificate and key) and "ca", registered in that order.
    void SetUp() override {
        CredTest::SetUp();
        auth_ = issue("auth", 1000000000);
        ca_ = issue("ca", 1000000000);
        cred_ = make_credentials("principal");
        // The order of these calls matters: the tests expect it again in the exported file and in
        // the listing after an import. The name "auth" may be used twice because the two objects
        // differ in type.
        ASSERT_EQ(cred_->register_object("auth", kCredCertificate, base_of(auth_.cert).get()), 0u);
        ASSERT_EQ(cred_->register_object("auth", kCredPrivateKey, base_of(auth_.key).get()), 0u);
        ASSERT_EQ(cred_->register_object("ca", kCredCertificate, base_of(ca_.cert).get()), 0u);
    }
    Bytes exported(ISecCredentials* c) {
        Buffer out;
        // The first argument does not end up in the file: the export test finds "principal" there,
        // not "ignored".
        EXPECT_EQ(c->export_("ignored", out), 0u) << VeskGetErrorDesc();
        return bytes(out);
    }
    std::uint32_t import(ISecCredentials* c, const Bytes& file) { return c->import_(buf(file)); }
    static std::string id_of(ISecCredentials* c) {
        LibString id;
        EXPECT_EQ(c->get_id(id.put()), 0u);
        return id.c_str();
    }
    // Insists on the remote interface, so a key that is held locally under this name fails the
    // test, and then returns the same object as an ordinary private key.
    static Ref<IAlgPrivateKey> remote_key(ISecCredentials* c, const char* name) {
        Ref<IBase> o;
        EXPECT_EQ(c->lookup(name, kCredPrivateKey, o.put()), 0u);
        Ref<ISecRemotePrivateKey> remote = o.query<ISecRemotePrivateKey>();
        EXPECT_TRUE(remote);
        return o.query<IAlgPrivateKey>();
    }

    Issued auth_, ca_;
    Ref<ISecCredentials> cred_;
};

TEST_F(CredFileTest, ExportWritesTheThreeElementFileOpensslReads) {
    write("file.der", buf(exported(cred_.get())));
    std::string out;
    ASSERT_TRUE(openssl("asn1parse -inform DER -in file.der", &out));
    // The tree in file order, each element with its depth. An object is a SEQUENCE at depth 2
    // holding its name and a tagged alternative, [1] for a certificate and [2] for a key. The key
    // part has just a name and an algorithm, so no private key bytes are in the file. "ca" has no
    // [2] entry.
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "SEQUENCE"},         {1, "UTF8STRING :principal"},
        {1, "SEQUENCE"},         {2, "SEQUENCE"},
        {3, "UTF8STRING :auth"}, {3, "cont [ 1 ]"},
        {4, "SEQUENCE"},         {5, "UTF8STRING :auth"},
        {5, "OCTET STRING"},     {2, "SEQUENCE"},
        {3, "UTF8STRING :auth"}, {3, "cont [ 2 ]"},
        {4, "SEQUENCE"},         {5, "UTF8STRING :auth"},
        {5, "OBJECT :rsaEncryption"}, {2, "SEQUENCE"},
        {3, "UTF8STRING :ca"},   {3, "cont [ 1 ]"},
        {4, "SEQUENCE"},         {5, "UTF8STRING :ca"},
        {5, "OCTET STRING"},
    };
    const auto elements = parse_asn1(out);
    std::vector<std::pair<int, std::string>> seen;
    for (const auto& e : elements) seen.emplace_back(e.depth, e.what);
    // Has to stop the test on a mismatch, since the steps below use the offsets of these elements.
    ASSERT_EQ(seen, expected) << out;
    // The certificates inside are openssl's DER of the inputs.
    write("auth.der", buf(auth_.cert_der));
    write("ca.der", buf(ca_.cert_der));
    // In the order in which the certificates stand in the file, as the loop pairs them with the
    // OCTET STRINGs by position.
    std::vector<std::string> inputs = {"auth", "ca"};
    std::size_t next = 0;
    for (const auto& e : elements) {
        if (e.what != "OCTET STRING") continue;
        ASSERT_LT(next, inputs.size());
        const std::string leaf = inputs[next++];
        // -strparse steps into the OCTET STRING at this offset, and -out writes its content, which
        // is the bare certificate.
        ASSERT_TRUE(openssl("asn1parse -inform DER -in file.der -strparse " + std::to_string(e.offset) +
                            " -noout -out inner-" + leaf + ".der"));
        // openssl encodes the input once more, so the comparison is with its DER and not just with
        // the library's own bytes.
        ASSERT_TRUE(openssl("x509 -inform DER -in " + leaf + ".der -outform DER -out openssl-" + leaf + ".der"));
        EXPECT_EQ(file("inner-" + leaf + ".der"), file("openssl-" + leaf + ".der")) << leaf;
    }
    // Without this the loop would also pass if it had met no certificate.
    EXPECT_EQ(next, inputs.size());
}

TEST_F(CredFileTest, ImportMakesCertificatesAndRemoteKeysOnceAndOnlyOnce) {
    const Bytes f = exported(cred_.get());
    auto fresh = make_credentials("empty");
    ASSERT_EQ(import(fresh.get(), f), 0u) << VeskGetErrorDesc();
    // The id from the file has replaced "empty", the one the container was created with.
    EXPECT_EQ(id_of(fresh.get()), "principal");
    const L expected = {{"auth", kCredCertificate}, {"auth", kCredPrivateKey}, {"ca", kCredCertificate}};
    EXPECT_EQ(listing(fresh.get()), expected);
    EXPECT_EQ(lookup_der(fresh.get(), "auth"), auth_.cert_der);
    EXPECT_EQ(lookup_der(fresh.get(), "ca"), ca_.cert_der);
    // The file gives this key only a name and an algorithm, so its public key has to come from the
    // imported certificate "auth". The checks below compare it with the key of the original
    // certificate.
    Ref<IAlgPrivateKey> key = remote_key(fresh.get(), "auth");
    ASSERT_TRUE(key);
    Ref<IAlgPublicKey> pub, expected_pub;
    ASSERT_EQ(key->get_public_key(pub.put()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(auth_.cert->get_public_key(expected_pub.put()), 0u);
    Buffer a, b;
    ASSERT_EQ(pub->get_data(a), 0u);
    ASSERT_EQ(expected_pub->get_data(b), 0u);
    EXPECT_TRUE(a == b);
    std::uint32_t bits = 0;
    EXPECT_EQ(key->get_keysize(bits), 0u);
    // The size that issue asks openssl for.
    EXPECT_EQ(bits, 1024u);
    Ref<IAlgAlgorithm> alg;
    ASSERT_EQ(key->get_alg(alg.put()), 0u) << VeskGetErrorDesc();
    Buffer oid;
    ASSERT_EQ(alg->get_id(oid), 0u);
    EXPECT_EQ(bytes(oid), kRsaOid);

    // The same file again: refused, and nothing changes.
    EXPECT_EQ(import(fresh.get(), f), E_ALREADY_EXISTS);
    EXPECT_EQ(VeskGetErrorDesc(), std::string("Already exists Object auth already exists"));
    EXPECT_EQ(listing(fresh.get()), expected);
    // The container now holds a remote key where the first one held a real key, and still writes
    // the same bytes.
    EXPECT_EQ(exported(fresh.get()), f);
    // Into the container that wrote it: refused at the first certificate.
    EXPECT_EQ(import(cred_.get(), f), E_ALREADY_EXISTS);
}

// Three ways to collide: with an object of the container, with one that a provider supplies, and
// with another object of the same file. In each, both the listing and the id must stay as they
// were wherever checked.
TEST_F(CredFileTest, AnImportThatMeetsATakenNameChangesNothing) {
    // Holds auth certificate, auth key and ca certificate, in that order.
    const Bytes f = exported(cred_.get());
    auto target = make_credentials("keeps its name");
    // Only the last object of the file is taken.
    ASSERT_EQ(target->register_object("ca", kCredCertificate, base_of(auth_.cert).get()), 0u);
    // Both "auth" objects come before "ca" and are free, so an import that registered objects
    // while walking the file would leave them behind. The taken "ca" even holds a different
    // certificate: name and type make the collision, not the content.
    EXPECT_EQ(import(target.get(), f), E_ALREADY_EXISTS);
    EXPECT_EQ(VeskGetErrorDesc(), std::string("Already exists Object ca already exists"));
    EXPECT_EQ(id_of(target.get()), "keeps its name");
    EXPECT_EQ(listing(target.get()), (L{{"ca", kCredCertificate}}));
    // A name that a provider supplies is taken too.
    auto other = make_credentials("other");
    auto* p = new TestProvider("p");
    p->add("auth", kCredPrivateKey, base_of(auth_.key).get());
    ASSERT_EQ(other->register_provider("p", p), 0u);
    // The container keeps the provider alive by its own reference, so the test can give up the one
    // from new.
    p->release();
    EXPECT_EQ(import(other.get(), f), E_ALREADY_EXISTS);
    EXPECT_EQ(listing(other.get()), (L{{"auth", kCredPrivateKey}}));
    // Twice in one file.
    const Bytes cert = tlv(0xA1, seq(cat(text("x"), tlv(0x04, auth_.cert_der))));
    // Both objects are certificates named "x". The container is empty, so the clash can be found
    // only by comparing the objects of the file with each other.
    const Bytes twice = seq(cat(text("p"), seq(cat(seq(cat(text("x"), cert)), seq(cat(text("x"), cert))))));
    auto empty = make_credentials("empty");
    EXPECT_EQ(import(empty.get(), twice), E_ALREADY_EXISTS);
    EXPECT_EQ(listing(empty.get()), L{});
    EXPECT_EQ(id_of(empty.get()), "empty");
}

TEST_F(CredFileTest, DecodingTakesTheOptionalFormsAndRefusesBrokenFiles) {
    const Bytes cert_value = tlv(0x04, auth_.cert_der);
    auto obj = [](const std::string& id, const Bytes& alt) { return seq(cat(text(id), alt)); };
    // Wraps the objects with the principal id "p", the id that the checks expect after a
    // successful import.
    auto file_of = [](const Bytes& objects) { return seq(cat(text("p"), seq(objects))); };
    // In the untagged-looking case, 0x81 is 0xA1 without the constructed bit 0x20. In the short
    // one, the length 0x10 promises 16 bytes and only 3 follow. A case with rc 0 may still
    // register nothing: a symmetric key is passed over without an error.
    const struct {
        const char* what;
        Bytes file;
        std::uint32_t rc;
        L registered;
    } cases[] = {
        {"certificate with a profile", file_of(obj("c", tlv(0xA1, seq(cat(cat(text("c"), text("profile")), cert_value))))),
         0, {{"c", kCredCertificate}}},
        {"key with algorithm and value", file_of(obj("k", tlv(0xA2, seq(cat(cat(text("k"), tlv(0x06, kRsaOid)),
                                                                            tlv(0x04, {1, 2})))))),
         0, {{"k", kCredPrivateKey}}},
        {"key with a value only", file_of(obj("k", tlv(0xA2, seq(cat(text("k"), tlv(0x04, {1})))))), 0,
         {{"k", kCredPrivateKey}}},
        {"symmetric key, skipped", file_of(obj("s", tlv(0xA3, seq(text("s"))))), 0, {}},
        {"no objects", file_of({}), 0, {}},
        {"explicit tag not constructed", file_of(obj("c", tlv(0x81, seq(cat(text("c"), cert_value))))),
         kAsn1ErrBadTag, {}},
        {"unknown alternative", file_of(obj("c", tlv(0xA4, seq(text("c"))))), kSomeError, {}},
        {"certificate without value", file_of(obj("c", tlv(0xA1, seq(text("c"))))), kAsn1ErrMissing, {}},
        {"no object list", seq(text("p")), kAsn1ErrMissing, {}},
        {"cut short", Bytes{0x30, 0x10, 0x0C, 0x01, 'p'}, kAsn1ErrMalformed, {}},
        {"certificate that does not decode", file_of(obj("c", tlv(0xA1, seq(cat(text("c"), tlv(0x04, {0x30, 0x00})))))),
         kSomeError, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new container for each case, so that neither names nor the id carry over from the one
        // before.
        auto cred = make_credentials("before");
        const std::uint32_t rc = import(cred.get(), c.file);
        if (c.rc == kSomeError) EXPECT_NE(rc, 0u);
        else EXPECT_EQ(rc, c.rc) << VeskGetErrorDesc();
        const bool expect_ok = c.rc == 0;
        EXPECT_EQ(listing(cred.get()), c.registered);
        // The id follows the result and not the number of objects: a file whose only object was
        // skipped still changes it to "p".
        EXPECT_EQ(id_of(cred.get()), expect_ok ? "p" : "before");
    }
    // A key without an algorithm imports; its algorithm is then unknown.
    auto cred = make_credentials("x");
    ASSERT_EQ(import(cred.get(), file_of(obj("k", tlv(0xA2, seq(text("k")))))), 0u);
    Ref<IAlgPrivateKey> key = remote_key(cred.get(), "k");
    ASSERT_TRUE(key);
    Ref<IAlgAlgorithm> alg;
    EXPECT_EQ(key->get_alg(alg.put()), E_ALG_NOT_FOUND);
}

TEST_F(CredFileTest, ExportWritesKeyReferencesForEveryCertificateButACas) {
    // The same certificate goes in under three names, so the name alone decides about the key
    // reference. "cab" gets none because it begins with "ca", while "xca" and "Ca" get one: the
    // match is at the start and minds case. No private key is registered here, so the references
    // come from the certificates.
    auto cred = make_credentials("names");
    for (const char* name : {"cab", "xca", "Ca"})
        ASSERT_EQ(cred->register_object(name, kCredCertificate, base_of(ca_.cert).get()), 0u);
    // The public key object is not exported; "pub" is missing from the listing of the copy.
    ASSERT_EQ(cred->register_object("pub", kCredPublicKey, base_of(auth_.key).get()), 0u);
    auto copy = make_credentials("copy");
    ASSERT_EQ(import(copy.get(), exported(cred.get())), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(listing(copy.get()), (L{{"cab", kCredCertificate}, {"xca", kCredCertificate},
                                      {"xca", kCredPrivateKey}, {"Ca", kCredCertificate}, {"Ca", kCredPrivateKey}}));
    // Without certificates the object list is empty.
    auto none = make_credentials("p");
    // A private key without a certificate leaves no trace in the file.
    ASSERT_EQ(none->register_object("k", kCredPrivateKey, base_of(auth_.key).get()), 0u);
    EXPECT_EQ(exported(none.get()), seq(cat(text("p"), seq({}))));
    // An object registered as a certificate that is none ends the export.
    auto wrong = make_credentials("p");
    // Registration takes the key under the certificate type without complaint. The mismatch shows
    // at export, when the object is asked for its certificate interface.
    ASSERT_EQ(wrong->register_object("auth", kCredCertificate, base_of(auth_.key).get()), 0u);
    Buffer out;
    EXPECT_EQ(wrong->export_("", out), kSComNoInterface);
    EXPECT_TRUE(out.empty());
}

// Records what a remote key hands it and answers with its own bytes.
class Handler final : public ISecRemoteKeyHandler, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecRemoteKeyHandler>(this, id, out);
    }
    std::uint32_t private_operation(const char* name, const Buffer& in, Buffer& out) override {
        // Name and input length are enough to tell which key called and with which data: "auth:3"
        // is three bytes from the key "auth".
        seen = std::string(name) + ":" + std::to_string(in.size);
        return out.assign("\x05\x06", 2);
    }
    std::string seen;

private:
    ~Handler() override = default;
};

TEST_F(CredFileTest, RemoteKeysHandTheirPrivateOperationsToTheHandler) {
    auto cred = make_credentials("x");
    ASSERT_EQ(import(cred.get(), exported(cred_.get())), 0u);
    Ref<IAlgPrivateKey> key = remote_key(cred.get(), "auth");
    ASSERT_TRUE(key);
    Ref<ISecRemotePrivateKey> remote = key.query<ISecRemotePrivateKey>();
    Buffer out;
    Ref<IAlgKey> cloned;
    Ref<IAlgSign> signer;
    // All of these run before a handler is set, which the last two rely on. The texts end in a
    // blank because no detail follows the general message.
    const struct {
        const char* what;
        std::function<std::uint32_t()> call;
        std::uint32_t rc;
        const char* text;
    } refused[] = {
        {"clone", [&] { return key->clone(cloned.put()); }, E_NOT_SUPPORTED, "Not supported "},
        {"get_data", [&] { return key->get_data(out); }, E_NOT_SUPPORTED, "Not supported "},
        {"get_info", [&] { return key->get_info("x", out); }, E_NOT_SUPPORTED, "Not supported "},
        {"set_info", [&] { return key->set_info("x", out); }, E_NOT_SUPPORTED, "Not supported "},
        {"sign", [&] { return key->sign(buf(kRsaOid), Buffer{}, signer.put()); }, E_NOT_SUPPORTED, "Not supported "},
        {"unwrap without handler", [&] { return key->unwrap(buf({1}), out); }, E_INTERNAL, "Internal error "},
        {"encrypt without handler", [&] { return key->encrypt(buf({1}), out); }, E_INTERNAL, "Internal error "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.rc);
        // The description belongs to the latest error, so it is read right after the call and
        // before anything else can fail.
        EXPECT_EQ(VeskGetErrorDesc(), std::string(c.text));
    }
    // The refused sign call must not have handed out a signer.
    EXPECT_FALSE(signer);
    // The test keeps its own reference until the release below, so h->seen stays readable whatever
    // the key does with the handler.
    auto* h = new Handler;
    ASSERT_EQ(remote->set_handler(h), 0u);
    EXPECT_EQ(key->encrypt(buf({1, 2, 3}), out), 0u);
    EXPECT_EQ(h->seen, "auth:3");
    EXPECT_EQ(bytes(out), (Bytes{5, 6}));
    // unwrap reaches the same private_operation as encrypt; the handler is not told which of the
    // two was called.
    EXPECT_EQ(key->unwrap(buf({1}), out), 0u);
    EXPECT_EQ(h->seen, "auth:1");
    // Null takes the handler away again, and the key returns to the error it gave before one was
    // set.
    ASSERT_EQ(remote->set_handler(nullptr), 0u);
    EXPECT_EQ(key->encrypt(buf({1}), out), E_INTERNAL);
    h->release();

    // The public key follows the certificate of the same name.
    ASSERT_EQ(cred->unregister_object("auth", kCredCertificate), 0u);
    Ref<IAlgPublicKey> pub;
    // The key object is still held and its credentials still exist, but the certificate is looked
    // for at the time of the call, so it was not copied into the key at import.
    EXPECT_EQ(key->get_public_key(pub.put()), E_NOT_FOUND);
    // A key that outlives its credentials says so (and keeps nothing alive).
    cred.reset();
    // Now E_INTERNAL instead of E_NOT_FOUND: callers can tell lost credentials from a missing
    // certificate.
    EXPECT_EQ(key->get_public_key(pub.put()), E_INTERNAL);
    EXPECT_EQ(VeskGetErrorDesc(), std::string("Internal error The credentials of key auth are gone"));
}

} // namespace
} // namespace vesk
