// Certification requests against OpenSSL: requests made by "openssl req"
// decode, re-encode identically and verify; requests built and signed here
// pass "openssl req -verify"; a decoded request never keeps the key of the
// one decoded before.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/cert/x509obj/request.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;

class RequestTest : public CertTest {
protected:
    // A failed load is only recorded and the reference is returned anyway, so callers assert that
    // it is set before using it. The buffer is a named local because the loader takes a pointer,
    // where null asks for an empty request.
    Ref<ICertCertificateRequest> load_req(const Bytes& der) {
        Ref<ICertCertificateRequest> r;
        Buffer b = buf(der);
        EXPECT_EQ(VeskLoadCertificateRequest(&b, r.put()), 0u) << VeskGetErrorDesc();
        return r;
    }
    // Leaves prefix.key and prefix.csr in the test's folder, with the prefix as common name. The
    // key is written unencrypted, so openssl never stops to ask for a passphrase. A fatal failure
    // here leaves only this helper, and the calling test runs on.
    void make_request(const std::string& newkey, const std::string& prefix) {
        ASSERT_TRUE(openssl("req -new -newkey " + newkey + " -nodes -keyout " + prefix + ".key -subj /CN=" + prefix +
                            " -sha256 -outform DER -out " + prefix + ".csr"));
    }
};

TEST_F(RequestTest, OpenSslRequestsReencodeIdenticallyAndVerify) {
    // Both rounds use the same file names, so the second request overwrites the first.
    for (const char* kind : {"rsa:2048", "ec -pkeyopt ec_paramgen_curve:P-256"}) {
        SCOPED_TRACE(kind);
        make_request(kind, "r");
        const Bytes der = file("r.csr");
        auto r = load_req(der);
        ASSERT_TRUE(r);
        Buffer out;
        ASSERT_EQ(r->encode(out), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(bytes(out), der);
        // Starts at 1 so that reading 0 proves the getter wrote it. A PKCS #10 request of version
        // 1 carries the number 0.
        std::uint16_t v = 1;
        ASSERT_EQ(r->get_version(&v), 0u);
        EXPECT_EQ(v, 0);
        Ref<IAlgPublicKey> key;
        ASSERT_EQ(r->get_public_key(key.put()), 0u) << VeskGetErrorDesc();
        // A request is signed with the private half of the key it asks to have certified, so its
        // own public key must verify it.
        EXPECT_EQ(r->verify_with_key(key.get()), 0u) << VeskGetErrorDesc();
    }
}

TEST_F(RequestTest, ADecodedRequestDropsTheKeyOfThePreviousOne) {
    make_request("rsa:2048", "a");
    make_request("rsa:2048", "b");
    auto r = load_req(file("a.csr"));
    ASSERT_TRUE(r);
    Ref<IAlgPublicKey> old_key, new_key;
    // The key is asked for before the second decode on purpose: a key object that the request
    // keeps for reuse exists from here on. Without this call the test could not notice a stale
    // one.
    ASSERT_EQ(r->get_public_key(old_key.put()), 0u);
    ASSERT_EQ(r->decode(buf(file("b.csr"))), 0u);
    ASSERT_EQ(r->get_public_key(new_key.put()), 0u);
    // Comparing addresses is sound because old_key still holds its object, so a new key cannot be
    // placed at the same address.
    EXPECT_NE(old_key.get(), new_key.get());
    EXPECT_EQ(r->verify_with_key(new_key.get()), 0u) << VeskGetErrorDesc();
    // The same signature must fail under the first key, which shows that the two keys differ in
    // value and not just as objects.
    EXPECT_EQ(r->verify_with_key(old_key.get()), E_DIGEST_ERROR) << VeskGetErrorDesc();
}

TEST_F(RequestTest, RequestBuiltAndSignedHerePassesOpenSslVerify) {
    make_self_signed("rsa:2048", "", "k");
    // The certificate serves only to bring in the public key that belongs to k.key, and later to
    // stand in as the issuer when the request is verified.
    auto self = load(file("k.der"));
    auto priv = rsa_private("k.key");
    ASSERT_TRUE(self && priv);
    Ref<IAlgPublicKey> pub;
    ASSERT_EQ(self->get_public_key(pub.put()), 0u);

    Ref<ICertCertificateRequest> r;
    ASSERT_EQ(VeskLoadCertificateRequest(nullptr, r.put()), 0u);
    // Signing is refused while the request is still empty. The same call succeeds below once
    // subject, key and algorithm are set.
    EXPECT_EQ(r->sign(priv.get()), E_CERT_VALUE_MISSING);
    Ref<ICertName> subject;
    // The name handed out is the request's own, not a detached one: changing it changes the
    // request, with no setter call. The subject that openssl prints at the end confirms this.
    ASSERT_EQ(r->get_subject(subject.put()), 0u);
    ASSERT_EQ(subject->from_string("CN=built here,O=Vesk"), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(r->set_public_key(pub.get()), 0u) << VeskGetErrorDesc();
    // The call accepts 3, yet the signed request below reports version 0.
    ASSERT_EQ(r->set_version(3), 0u);
    // The algorithm has to be named before signing. The OID is passed as bare contents octets,
    // without tag and length.
    ASSERT_EQ(r->set_info("ALGORITHM", buf({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B})), 0u);
    ASSERT_EQ(r->sign(priv.get()), 0u) << VeskGetErrorDesc();
    std::uint16_t v = 9;
    ASSERT_EQ(r->get_version(&v), 0u);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(r->verify_with_issuer(self.get()), 0u) << VeskGetErrorDesc();
    Buffer der;
    ASSERT_EQ(r->encode(der), 0u) << VeskGetErrorDesc();
    write("mine.csr", der);
    std::string out;
    // openssl reports the outcome of the check on its error stream, which the helper merges into
    // the output. Searching for the words, rather than comparing whole lines, tolerates other text
    // around them.
    ASSERT_TRUE(openssl("req -inform DER -in mine.csr -verify -noout -subject", &out));
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("built here"), std::string::npos) << out;
    Buffer unknown;
    EXPECT_EQ(r->get_info("nothing", unknown), E_DATA_ERROR);
}

// The [0] attributes element of an openssl-made request, found by
// "openssl asn1parse": its offset, header and contents lengths.
Bytes attributes_element(const std::string& asn1parse, const Bytes& der) {
    std::istringstream lines(asn1parse);
    std::string line;
    while (std::getline(lines, line)) {
        // Depth 0 is the request, depth 1 its signed part, and depth 2 the fields of that part,
        // where the attributes stand. Context tags at other depths are passed over.
        if (line.find("d=2") == std::string::npos || line.find("cont [ 0 ]") == std::string::npos) continue;
        unsigned long off = 0, hl = 0, l = 0;
        // A line starting "300:d=2 hl=2 l= 80" gives offset 300, header 2 and contents 80, so the
        // element is the 82 bytes from 300 up to but not including 382. Blanks in the format and
        // before numbers match the padding openssl puts in.
        if (std::sscanf(line.c_str(), " %lu:d=2 hl=%lu l=%lu", &off, &hl, &l) != 3) break;
        // Checked before any iterator is formed, so a listing that does not belong to der cannot
        // lead past its end.
        if (off + hl + l > der.size()) break;
        return Bytes(der.begin() + static_cast<std::ptrdiff_t>(off),
                     der.begin() + static_cast<std::ptrdiff_t>(off + hl + l));
    }
    // Empty means not found or not readable; the caller asserts against it.
    return {};
}

TEST_F(RequestTest, AttributeSetComesBackByteForByteAndCarriesOverToAnotherRequest) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl opens the file.
    std::ofstream(dir_ / "attrs.cnf") << "[req]\nprompt=no\ndistinguished_name=dn\nattributes=attrs\n"
                                         "req_extensions=ext\n[dn]\nCN=with attributes\n"
                                         "[attrs]\nchallengePassword=not a secret here\nunstructuredName=Vesk unit\n"
                                         "[ext]\nkeyUsage=critical,digitalSignature\nsubjectAltName=DNS:a.example\n";
    ASSERT_TRUE(openssl("req -new -newkey rsa:2048 -nodes -keyout a.key -config attrs.cnf -sha256 -outform DER "
                        "-out a.csr"));
    std::string parsed;
    ASSERT_TRUE(openssl("asn1parse -inform DER -in a.csr", &parsed));
    const Bytes der = file("a.csr");
    const Bytes element = attributes_element(parsed, der);
    ASSERT_FALSE(element.empty()) << parsed;
    // Confirms that the offset taken from the listing really points at the [0] tag.
    ASSERT_EQ(element[0], 0xA0);

    auto r = load_req(der);
    ASSERT_TRUE(r);
    Buffer out;
    ASSERT_EQ(r->encode(out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(out), der);
    Buffer attrs;
    ASSERT_EQ(r->get_info("attributes", attrs), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(hex(attrs), hex(buf(element)));
    Ref<ICertAttributeList> list;
    ASSERT_EQ(r->get_attributes(list.put()), 0u);
    int count = 0;
    IBase* it = nullptr;
    for (;;) {
        Ref<ICertAttribute> a;
        // Any nonzero code ends the loop, an error as much as the end of the list. An early stop
        // would show up in the count below.
        if (list->next_attribute(&it, a.put())) break;
        ++count;
    }
    if (it) it->release();  // the list's iterator stays with the caller at the end
    // Two attributes come from the attrs section. The third is the extension request, which
    // openssl adds for req_extensions and which holds both extensions as one attribute.
    EXPECT_EQ(count, 3);

    // The set moved into a request made without attributes and signed here.
    make_request("rsa:2048", "b");
    auto b = load_req(file("b.csr"));
    auto key = rsa_private("b.key");
    ASSERT_TRUE(b && key);
    // Takes the whole element including its A0 header, the same form get_info returns. The name is
    // capitalised here and in lower case elsewhere, and both are accepted.
    ASSERT_EQ(b->set_info("Attributes", buf(element)), 0u) << VeskGetErrorDesc();
    Buffer moved;
    ASSERT_EQ(b->get_info("attributes", moved), 0u);
    EXPECT_EQ(hex(moved), hex(buf(element)));
    // The attributes are part of the signed bytes, so the signature the request came with no
    // longer fits and it must be signed again before openssl sees it.
    ASSERT_EQ(b->sign(key.get()), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(b->encode(out), 0u) << VeskGetErrorDesc();
    write("b2.csr", out);
    std::string text;
    ASSERT_TRUE(openssl("req -inform DER -in b2.csr -verify -noout -text", &text));
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("challengePassword"), std::string::npos) << text;
    EXPECT_NE(text.find("Vesk unit"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:a.example"), std::string::npos) << text;
}

TEST_F(RequestTest, ChangedAttributesNoLongerVerifyAgainstTheReceivedSignature) {
    std::ofstream(dir_ / "attrs.cnf") << "[req]\nprompt=no\ndistinguished_name=dn\nattributes=attrs\n"
                                         "[dn]\nCN=with attributes\n"
                                         "[attrs]\nchallengePassword=not a secret here\nunstructuredName=Vesk unit\n";
    ASSERT_TRUE(openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key -config attrs.cnf "
                        "-outform DER -out a.csr"));
    auto r = load_req(file("a.csr"));
    ASSERT_TRUE(r);
    Ref<IAlgPublicKey> key;
    // Taken while the request is untouched, so a later failure cannot be blamed on a wrong key.
    ASSERT_EQ(r->get_public_key(key.put()), 0u) << VeskGetErrorDesc();
    Ref<ICertAttributeList> list;
    ASSERT_EQ(r->get_attributes(list.put()), 0u);
    // Handing the list out changes nothing yet.
    ASSERT_EQ(r->verify_with_key(key.get()), 0u) << VeskGetErrorDesc();
    IBase* it = nullptr;
    Ref<ICertAttribute> first;
    // The iterator starts null, and this step places it on the first attribute. The deletion then
    // works on the iterator, not on the attribute object.
    ASSERT_EQ(list->next_attribute(&it, first.put()), 0u);
    ASSERT_EQ(list->delete_attribute(&it), 0u) << VeskGetErrorDesc();
    if (it) it->release();
    // The list belongs to the request, so the deletion changes the bytes to be signed while the
    // received signature stays as it was. Verifying against the bytes as received would wrongly
    // succeed here.
    EXPECT_EQ(r->verify_with_key(key.get()), E_DIGEST_ERROR) << VeskGetErrorDesc();
}

TEST_F(RequestTest, ChangedSubjectNoLongerVerifiesAgainstTheReceivedSignature) {
    make_request("ec -pkeyopt ec_paramgen_curve:P-256", "e");
    auto r = load_req(file("e.csr"));
    ASSERT_TRUE(r);
    Ref<IAlgPublicKey> key;
    ASSERT_EQ(r->get_public_key(key.put()), 0u) << VeskGetErrorDesc();
    // The successful check comes first, so that the failure below can only stem from the new
    // subject. It also shows that an earlier success is not remembered.
    ASSERT_EQ(r->verify_with_key(key.get()), 0u) << VeskGetErrorDesc();
    Ref<ICertName> subject;
    ASSERT_EQ(r->get_subject(subject.put()), 0u);
    // Changes the request through the name object alone; the signature is left as received.
    ASSERT_EQ(subject->from_string("CN=someone else"), 0u);
    EXPECT_EQ(r->verify_with_key(key.get()), E_DIGEST_ERROR) << VeskGetErrorDesc();
}

} // namespace
} // namespace vesk
