// PKCS#12 files against openssl: files its pkcs12 command writes open with
// the right password only, with the key, certificate and attributes it put
// in; files we write are read back by it; a PIN change re-encrypts under the
// new PIN with fresh salts and the counts kept; and the files of Debian's
// python3-cryptography-vectors give the outcome their formats predict.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <filesystem>
#include <set>

#include "algorithms/plugin/tests/alg_test_util.h"
#include "core/messages/pkcs12/tests/pkcs12_test_util.h"

namespace vesk::pkcs12_test {
namespace {

// Checks the PKCS#12 code in both directions against two outside readers, the openssl command run
// on files in a scratch directory and libcrypto called in this process. A file goes through load,
// then open with its password, after which its bags, keys and attributes can be read and encode
// can write it under any password. The helpers between the tests walk the same bytes through
// libcrypto, so what our objects report is compared with a second reading rather than with
// constants alone. Each test gets a new fixture and so its own scratch files, from which the
// helpers take the certificate and key.
class Pkcs12OpensslTest : public testing::PluginTest {
protected:
    // The base set-up runs first. A failed ASSERT here makes googletest skip the test body, so a
    // missing RC2 shows up as one clear message and not as decryption failures further on.
    void SetUp() override {
        testing::PluginTest::SetUp();
        ASSERT_TRUE(providers.legacy()) << "OpenSSL's legacy provider (RC2) is not available";
    }
    // Held as a member so that it lives through the whole test body, where libcrypto decrypts bags
    // in this process as well as in the openssl command.
    alg_test::Providers providers;
    Scratch scratch;
};

// The friendly names and local key ids of a file's bags as libcrypto reads
// them (its -info printing of names drops the high byte of each unit).
struct OpensslBag {
    // UTF-8, and empty when the bag has no friendly name; the two cases are not told apart.
    std::string name;
    // The contents of the OCTET STRING without tag and length, empty when the attribute is absent
    // or of another type.
    Bytes key_id;
};
// Declared ahead of its definition because the first test uses it, while the bag walker it is
// built on stands further down.
std::vector<OpensslBag> openssl_bags(const Bytes& file, const char* password);

// Runs the same checks over each way of exporting. The expected names and key ids come from
// libcrypto's reading of the same file, and the name is also compared with the text given to the
// command, so a mistake shared by both readers would still show.
TEST_F(Pkcs12OpensslTest, OpensslFilesOpenWithTheirPasswordAndCarryKeyCertificateAndAttributes) {
    // The first two differ in the MAC digest alone, which shows that a SHA-256 MAC is accepted on
    // reading. The third leaves the choice of ciphers to openssl's legacy defaults, which is where
    // RC2 comes in.
    const char* kinds[] = {
        "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1",
        "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha256",
        "-legacy",
    };
    // The sign needs both bytes of its BMPString unit: a reader that dropped the high byte of 26
    // 3A would return 3A, a colon, and fail the comparison.
    const std::string name = "soft eid \xE2\x98\xBA key"; // U+263A
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        Bytes file = scratch.export_p12(std::string(kind) + " -name " + shell_quote(name), "pin 1234");
        std::vector<OpensslBag> theirs = openssl_bags(file, "pin 1234");
        // One certificate bag and one key bag. The ASSERT also guards the use of theirs[0] below.
        ASSERT_EQ(theirs.size(), 2u);

        Ref<IPkcs12> p12 = load(file);
        ASSERT_TRUE(p12);
        // The wrong password is tried first and on the same object, so the open that follows also
        // proves that a refusal leaves the object usable.
        EXPECT_EQ(p12->open("pin 1235"), E_WRONG_PASSWORD);
        EXPECT_EQ(last_error(), "The password is wrong Wrong password");
        ASSERT_EQ(p12->open("pin 1234"), 0u) << last_error();

        // Declared outside the loop because the key and certificate come from different bags, in
        // whichever order the file has them, and are matched with each other afterwards.
        Ref<IAlgPrivateKey> key;
        Ref<ICertCertificate> cert;
        for (BagView& b : bags_of(*p12)) {
            if (b.type == kPkcs12BagShroudedKey) key = object_of<IAlgPrivateKey>(*b.bag);
            if (b.type == kPkcs12BagCertificate) cert = object_of<ICertCertificate>(*b.bag);
            Ref<IPkcs12Attribute> fn = find_attribute(*b.bag, kPkcs12AttributeFriendlyName);
            ASSERT_TRUE(fn);
            // Both bags are compared with the first bag of the other reading, which works because
            // openssl gives the key and its certificate the same name and the same key id.
            EXPECT_EQ(text_of(*fn), theirs[0].name);
            EXPECT_EQ(text_of(*fn), name);
            Ref<IPkcs12Attribute> id = find_attribute(*b.bag, kPkcs12AttributeLocalKeyId);
            ASSERT_TRUE(id);
            EXPECT_EQ(to_hex(bytes_of(*id)), to_hex(theirs[0].key_id));
        }
        ASSERT_TRUE(key);
        ASSERT_TRUE(cert);
        Buffer der;
        // The certificate is encoded again and must equal cert.der byte for byte, so nothing in it
        // may be normalised on the way.
        ASSERT_EQ(cert->encode(der), 0u);
        EXPECT_EQ(bytes(der), read_file(scratch.path("cert.der")));
        // Ties the two bags together: a key that loads but belongs to another certificate would
        // have passed everything above.
        expect_key_matches(*key, *cert);
        // Written again, whatever MAC it was read with, it carries HMAC-SHA1.
        Buffer again;
        ASSERT_EQ(p12->encode("pin 1234", again), 0u) << last_error();
        int status = 0;
        // The -legacy option lets the command decrypt RC2 as well, so one call serves all three
        // kinds whatever cipher the certificate safe has.
        std::string info = scratch.read_p12(bytes(again), "pin 1234", "-info -noout -legacy", &status);
        EXPECT_EQ(status, 0) << info;
        // 2048 is the count openssl put into the file that was read, so it was carried over; a
        // file built from nothing gets 2000, as the next test shows.
        EXPECT_NE(info.find("MAC: sha1, Iteration 2048"), std::string::npos) << info;
    }
}

// A file built from nothing: an encrypted safe with the certificate, an
// unprotected one with the key, names and key identifiers on both.
Bytes build_file(Scratch& scratch, const char* password, const std::string& name, const Bytes& key_id) {
    // The steps here use EXPECT because ASSERT returns without a value and cannot stand in a
    // function that returns Bytes. After a failed step the function therefore goes on, and the
    // first failure reported is the one to look at.
    Bytes der = read_file(scratch.path("cert.der"));
    Buffer cert_der = buf(der);
    Ref<ICertCertificate> cert;
    EXPECT_EQ(VeskLoadCertificate(&cert_der, cert.put()), 0u);
    // VeskLoadPkcs8 wants an unencrypted PrivateKeyInfo in DER, so the PEM key is converted first;
    // the file's own encryption is added later by encode.
    run_ok("openssl pkcs8 -topk8 -nocrypt -in " + scratch.q("key.pem") + " -outform DER -out " + scratch.q("key.p8"));
    Buffer p8 = buf(read_file(scratch.path("key.p8")));
    Ref<IAlgPrivateKey> key;
    EXPECT_EQ(VeskLoadPkcs8(&p8, key.put()), 0u) << last_error();

    // Loading an empty buffer is how a new file is started: it gives an object without safes and
    // needs no open before safes are added.
    Buffer empty;
    Ref<IPkcs12> p12;
    EXPECT_EQ(VeskLoadPkcs12(&empty, p12.put()), 0u);
    // The key can go into the unprotected safe because a shrouded key bag is encrypted by itself,
    // while a certificate bag has no encryption but that of its safe.
    Ref<IPkcs12AuthenticatedSafe> encrypted, plain;
    EXPECT_EQ(p12->add_safe(kPkcs12SafePasswordEncrypted, encrypted.put()), 0u);
    EXPECT_EQ(p12->add_safe(kPkcs12SafeUnprotected, plain.put()), 0u);
    Ref<IPkcs12SafeBag> cert_bag, key_bag;
    EXPECT_EQ(encrypted->add_bag(kPkcs12BagCertificate, cert_bag.put()), 0u);
    EXPECT_EQ(plain->add_bag(kPkcs12BagShroudedKey, key_bag.put()), 0u);
    // Each bag needs its value before encode, which refuses a certificate bag without a
    // certificate and a key bag without a key.
    EXPECT_EQ(cert_bag->set_value(object_value(cert.get()).get()), 0u);
    EXPECT_EQ(key_bag->set_value(object_value(key.get()).get()), 0u);
    // Both bags get the same key id, since that is what lets a reader pair the key with its
    // certificate.
    for (IPkcs12SafeBag* bag : {cert_bag.get(), key_bag.get()}) {
        Ref<IPkcs12Attribute> fn, id;
        EXPECT_EQ(bag->add_attribute(kPkcs12AttributeFriendlyName, fn.put()), 0u);
        EXPECT_EQ(fn->set(text_value(name).get()), 0u);
        EXPECT_EQ(bag->add_attribute(kPkcs12AttributeLocalKeyId, id.put()), 0u);
        EXPECT_EQ(id->set(bytes_value(key_id).get()), 0u);
    }
    Buffer out;
    EXPECT_EQ(p12->encode(password, out), 0u) << last_error();
    return bytes(out);
}

// Reads our file back in three ways: the -info text for algorithms and counts, libcrypto for names
// and key ids, and the extracted PEM for the certificate and key themselves. The file comes from
// build_file, so no count or salt can have been taken over from openssl.
TEST_F(Pkcs12OpensslTest, WrittenFileIsReadByOpensslWithWhatWasPutIn) {
    const std::string name = "Kej \xF0\x9F\x94\x91"; // U+1F511, a surrogate pair in the file
    Bytes file = build_file(scratch, "new pin", name, {0x01});
    int status = 0;
    std::string info = scratch.read_p12(file, "new pin", "-info -noout", &status);
    ASSERT_EQ(status, 0) << info;
    // 2000 is the count used when there was no file to take one from. It appears for the MAC, the
    // certificate safe and the key bag, each checked on its own line.
    EXPECT_NE(info.find("MAC: sha1, Iteration 2000"), std::string::npos) << info;
    EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2000"), std::string::npos);
    EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2000"), std::string::npos);

    for (const OpensslBag& b : openssl_bags(file, "new pin")) {
        EXPECT_EQ(b.name, name);
        EXPECT_EQ(b.key_id, Bytes{0x01});
    }
    // The command prints attribute lines around the PEM block. Passing it through openssl x509
    // drops them and gives DER, which can be compared byte for byte.
    std::string certs = scratch.read_p12(file, "new pin", "-nokeys", &status);
    ASSERT_EQ(status, 0) << certs;
    write_file(scratch.path("back.pem"), Bytes(certs.begin(), certs.end()));
    run_ok("openssl x509 -in " + scratch.q("back.pem") + " -outform DER -out " + scratch.q("back.der"));
    EXPECT_EQ(read_file(scratch.path("back.der")), read_file(scratch.path("cert.der")));

    std::string keys = scratch.read_p12(file, "new pin", "-nocerts -nodes", &status);
    ASSERT_EQ(status, 0) << keys;
    write_file(scratch.path("backkey.pem"), Bytes(keys.begin(), keys.end()));
    run_ok("openssl pkey -in " + scratch.q("backkey.pem") + " -outform DER -out " + scratch.q("backkey.der"));
    // The original key goes through the same pkey command as the one read back, so both are in the
    // same DER form and a difference can only come from the key.
    run_ok("openssl pkey -in " + scratch.q("key.pem") + " -outform DER -out " + scratch.q("origkey.der"));
    EXPECT_EQ(read_file(scratch.path("backkey.der")), read_file(scratch.path("origkey.der")));

    // Only the exit status is checked, because the wording of openssl's message is not ours to
    // rely on.
    scratch.read_p12(file, "old pin", "-info -noout", &status);
    EXPECT_NE(status, 0);
}

// The salts and counts of a file as libcrypto reads them: the MAC's first,
// then every encrypted safe's and every shrouded key's.
struct Protection {
    // Runs parallel to counts: protection_of appends to both together, so entry i of each belongs
    // to the same MAC, safe or key.
    std::vector<Bytes> salts;
    std::vector<long> counts;
};

// Decodes the parameters of a password-based algorithm as the PKCS#5 structure of salt and
// iteration count. If they have another form the test is marked failed, the result is empty and
// count keeps the caller's value, which is why the callers start it at 0.
Bytes pbe_salt(const X509_ALGOR* alg, long* count) {
    const ASN1_OBJECT* obj = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    EXPECT_EQ(ptype, V_ASN1_SEQUENCE);
    if (ptype != V_ASN1_SEQUENCE) return {};
    const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
    // A separate pointer, because d2i moves the one it is given past what it has read. The string
    // still belongs to alg and is not freed here.
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    PBEPARAM* params = d2i_PBEPARAM(nullptr, &p, ASN1_STRING_length(seq));
    EXPECT_NE(params, nullptr);
    if (!params) return {};
    // Copied out before PBEPARAM_free releases the decoded structure.
    Bytes salt(params->salt->data, params->salt->data + params->salt->length);
    *count = ASN1_INTEGER_get(params->iter);
    PBEPARAM_free(params);
    return salt;
}

// Every safe bag of the file, through libcrypto.
template <class Visit>
void for_each_openssl_bag(const Bytes& file, const char* password, Visit visit) {
    // d2i advances this pointer, so file.data() itself is not handed over.
    const unsigned char* p = file.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
    // ASSERT returns from this helper only: the caller goes on with no bags visited and the test
    // already marked failed.
    ASSERT_NE(p12, nullptr);
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        // An encrypted safe needs the password before its bags can be listed, a plain one does
        // not. The length -1 makes libcrypto measure the password as a C string.
        STACK_OF(PKCS12_SAFEBAG)* bags = OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted
                                             ? PKCS12_unpack_p7encdata(p7, password, -1)
                                             : PKCS12_unpack_p7data(p7);
        // The count of a null stack is -1, so a safe that could not be decrypted adds no bags
        // instead of being dereferenced.
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) visit(p7, sk_PKCS12_SAFEBAG_value(bags, j));
        // The bags are freed after each safe, so visit must copy what it wants to keep and may not
        // store the pointer.
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
}

std::vector<OpensslBag> openssl_bags(const Bytes& file, const char* password) {
    std::vector<OpensslBag> out;
    for_each_openssl_bag(file, password, [&](PKCS7*, const PKCS12_SAFEBAG* bag) {
        OpensslBag b;
        // Returns a newly allocated string that the caller frees, or null without the attribute.
        // The cast is there because the function takes a non-const bag although this is a read.
        if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
            b.name = name;
            OPENSSL_free(name);
        }
        // The attribute is borrowed from the bag, so it is not freed. Its type is checked before
        // the union member is read, as another type would make octet_string the wrong member.
        if (const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID))
            if (id->type == V_ASN1_OCTET_STRING)
                b.key_id.assign(id->value.octet_string->data, id->value.octet_string->data + id->value.octet_string->length);
        // A bag without attributes is added too, which keeps the size and order of the list equal
        // to the bags in the file; the tests compare both.
        out.push_back(b);
    });
    return out;
}

// Walks the safes itself instead of using for_each_openssl_bag, because the salt of an encrypted
// safe belongs to the safe and must be recorded once, before its bags. An openssl file with one
// certificate and one key gives three entries: the MAC, the certificate safe and the key, with
// counts 2048, 2048, 2048.
Protection protection_of(const Bytes& file, const char* password) {
    Protection out;
    const unsigned char* p = file.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
    EXPECT_NE(p12, nullptr);
    if (!p12) return out;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iter = nullptr;
    // The callers pass files that carry a MAC. Without one these pointers would be null, and salt
    // is read straight away. Both stay owned by p12.
    PKCS12_get0_mac(nullptr, nullptr, &salt, &iter, p12);
    out.salts.emplace_back(salt->data, salt->data + salt->length);
    // The count is left out of the file when it has its default, and then reads as 1.
    out.counts.push_back(iter ? ASN1_INTEGER_get(iter) : 1);
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
            long count = 0;
            // The algorithm stands outside the encrypted content, so it is readable without the
            // password, which is needed only for the bags.
            out.salts.push_back(pbe_salt(p7->d.encrypted->enc_data->algorithm, &count));
            out.counts.push_back(count);
            bags = PKCS12_unpack_p7encdata(p7, password, -1);
        } else {
            bags = PKCS12_unpack_p7data(p7);
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
            // Certificate bags are skipped because their salt and count are those of the safe
            // around them, already recorded.
            if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
            const X509_ALGOR* alg = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
            long count = 0;
            out.salts.push_back(pbe_salt(alg, &count));
            out.counts.push_back(count);
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    return out;
}

TEST_F(Pkcs12OpensslTest, PinChangeWritesUnderTheNewPinWithFreshSaltsAndTheCountsKept) {
    // Exported without a name and with every algorithm fixed, so the only things that may differ
    // after the change are the password, the salts and what follows from them.
    Bytes old_file = scratch.export_p12("-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1", "old pin");
    Ref<IPkcs12> p12 = load(old_file);
    ASSERT_EQ(p12->open("old pin"), 0u) << last_error();
    Buffer written;
    // The new PIN is simply the password given to encode. The object has to be opened with the old
    // one first, since the key must be decrypted before it can be encrypted again.
    ASSERT_EQ(p12->encode("new pin", written), 0u) << last_error();
    Bytes new_file = bytes(written);

    // A second object loaded from the written bytes, so that nothing remembered by the first one
    // can answer for the file.
    Ref<IPkcs12> again = load(new_file);
    EXPECT_EQ(again->open("old pin"), E_WRONG_PASSWORD);
    ASSERT_EQ(again->open("new pin"), 0u) << last_error();
    int status = 0;
    std::string out = scratch.read_p12(new_file, "new pin", "-info -noout", &status);
    EXPECT_EQ(status, 0) << out;
    scratch.read_p12(new_file, "old pin", "-info -noout", &status);
    EXPECT_NE(status, 0);

    // Each file is read with its own password, because the walk has to decrypt the certificate
    // safe to get past it.
    Protection before = protection_of(old_file, "old pin");
    Protection after = protection_of(new_file, "new pin");
    ASSERT_EQ(after.counts.size(), before.counts.size());
    // openssl writes 2048 everywhere; the MAC keeps the key bag's count.
    EXPECT_EQ(after.counts, before.counts);
    // The old salts go into a set, so a salt that was reused in another place, say the old MAC
    // salt for the key, is found as well.
    std::set<Bytes> old_salts(before.salts.begin(), before.salts.end());
    for (const Bytes& s : after.salts) EXPECT_EQ(old_salts.count(s), 0u) << to_hex(s);
    // Written twice from the same object: no salt repeats either.
    Buffer twice;
    ASSERT_EQ(p12->encode("new pin", twice), 0u);
    Protection second = protection_of(bytes(twice), "new pin");
    std::set<Bytes> first_salts(after.salts.begin(), after.salts.end());
    for (const Bytes& s : second.salts) EXPECT_EQ(first_salts.count(s), 0u) << to_hex(s);
}

// The algorithm is looked up at different moments for a safe and for a key bag, and this test pins
// down both: an encrypted safe is refused on loading, a shrouded key only by open.
TEST_F(Pkcs12OpensslTest, OpensslDefaultPbes2IsRefusedAsAnUnknownEncryption) {
    struct Case {
        const char* options;
        bool at_load;
    } cases[] = {
        {"", true},                              // PBES2 certificate safe
        {"-certpbe PBE-SHA1-3DES", false},       // PBES2 only for the key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Bytes file = scratch.export_p12(c.options, "pw");
        Buffer in = buf(file);
        Ref<IPkcs12> p12;
        // rc ends up holding the code of whichever call is expected to refuse, so the code and
        // text checks below serve both cases.
        std::uint32_t rc = VeskLoadPkcs12(&in, p12.put());
        if (!c.at_load) {
            ASSERT_EQ(rc, 0u) << last_error();
            rc = p12->open("pw");
        }
        EXPECT_EQ(rc, E_INVALID_ENC_ALG);
        EXPECT_EQ(last_error(), "Invalid encryption alg Invalid encryption algorithm [ 1000 : Failed to locate "
                                "algorithm 1.2.840.113549.1.5.13]");
    }
}

TEST_F(Pkcs12OpensslTest, KeyUsageAndUnknownAttributesOfOpensslAreReadAndWrittenBack) {
    // -keysig puts a key usage attribute into the PrivateKeyInfo, -CSP a
    // Microsoft CSP name (an attribute we have no class for) into the bag.
    Bytes file = scratch.export_p12("-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -keysig -CSP " +
                                        shell_quote("Test CSP"),
                                    "pw");
    Ref<IPkcs12> p12 = load(file);
    ASSERT_EQ(p12->open("pw"), 0u) << last_error();
    // Keeps a reference to the bag beyond the loop, as the view it is found in belongs to the
    // temporary list.
    Ref<IPkcs12SafeBag> key_bag;
    for (BagView& b : bags_of(*p12))
        if (b.type == kPkcs12BagShroudedKey) key_bag = b.bag;
    ASSERT_TRUE(key_bag);
    // The usage sits inside the encrypted key and not in the bag's own attributes, yet it is
    // listed on the bag, so it can only be found after open.
    Ref<IPkcs12Attribute> usage = find_attribute(*key_bag, kPkcs12AttributeCertUsage);
    ASSERT_TRUE(usage);
    Ref<ISComAny> v;
    ASSERT_EQ(usage->get(v.put()), 0u);
    std::uint32_t is = 0, flags = 0;
    ASSERT_EQ(v->is_type(kAnyUlong, &is), 0u);
    ASSERT_EQ(v->read_u32(&flags), 0u);
    // The first bit of a key usage is the top bit of the first octet, hence 0x80 and not 1.
    EXPECT_EQ(flags, 0x80u); // digitalSignature
    Ref<IPkcs12Attribute> csp = find_attribute(*key_bag, kPkcs12AttributeUnknown);
    ASSERT_TRUE(csp);
    Buffer oid;
    ASSERT_EQ(csp->get_oid(oid), 0u);
    EXPECT_EQ(bytes(oid), hex("2B 06 01 04 01 82 37 11 01")); // 1.3.6.1.4.1.311.17.1
    // An attribute without a class gives out its whole DER value, tag and length included: eight
    // characters of two bytes make the length 0x10.
    EXPECT_EQ(bytes_of(*csp), hex("1E 10 00 54 00 65 00 73 00 74 00 20 00 43 00 53 00 50"));
    // An unknown attribute can be read but not set. The reading of the encoded file below still
    // finds the old value, so the refused call changed nothing.
    EXPECT_EQ(csp->set(bytes_value({1}).get()), E_INVALID_DATA);
    EXPECT_EQ(last_error(), "The data is invalid UnknownAttribute::set - not implemented");

    Buffer out;
    ASSERT_EQ(p12->encode("pw", out), 0u) << last_error();
    int status = 0;
    std::string info = scratch.read_p12(bytes(out), "pw", "-nocerts -nodes", &status);
    ASSERT_EQ(status, 0) << info;
    EXPECT_EQ(field(info, "Microsoft CSP Name"), "Test CSP");
    EXPECT_NE(info.find("X509v3 Key Usage: 80"), std::string::npos) << info;
}

// The files of python3-cryptography-vectors: what each format predicts. The
// names read back are those libcrypto reads.
TEST_F(Pkcs12OpensslTest, CryptographyVectorsGiveTheOutcomeOfTheirFormat) {
    const std::filesystem::path root = "/usr/lib/python3/dist-packages/cryptography_vectors";
    // Missing vectors fail the test instead of skipping it, so a machine without the package
    // cannot pass unnoticed.
    ASSERT_TRUE(std::filesystem::exists(root / "pkcs12")) << "python3-cryptography-vectors is not installed";
    // The EC keys of these files leave the curve to the PrivateKeyInfo; the
    // plug-in's ECPrivateKey form wants it inside the key (1053 at its [1]).
    constexpr std::uint32_t kEcKeyWithoutCurve = 1053;
    struct Case {
        const char* file;
        const char* password;
        std::uint32_t load;  // VeskLoadPkcs12
        // Counts only when load is 0, because there is no object to open otherwise; rows refused
        // on loading just have 0 here.
        std::uint32_t open;  // then open
        // The names when libcrypto's reading gives none (openssl pkcs12
        // -info prints their low bytes, 39 and EF).
        std::vector<std::string> names = {};
    } cases[] = {
        {"pkcs12/no-cert-name-unicode-pwd.p12", "password", 0, 0, {"\xE2\x98\xB9", "\xC3\xAF"}},
        {"pkcs12/no-cert-name-all-pwd.p12", "password", 0, 0},
        {"pkcs12/no-cert-name-2-pwd.p12", "password", 0, 0},
        {"pkcs12/no-cert-no-name-pwd.p12", "password", 0, 0},
        {"x509/PKITS_data/pkcs12/GoodCACert.p12", "password", 0, 0},
        {"x509/PKITS_data/pkcs12/BadSignedCACert.p12", "password", 0, 0},
        {"pkcs12/cert-rc2-key-3des.p12", "cryptography", 0, kEcKeyWithoutCurve},
        {"pkcs12/name-unicode-pwd.p12", "password", 0, kEcKeyWithoutCurve},
        // The MAC is keyed with no password at all, which is not the empty
        // one (00 00).
        {"pkcs12/no-password.p12", "", 0, E_WRONG_PASSWORD},
        {"pkcs12/cert-key-aes256cbc.p12", "cryptography", E_INVALID_ENC_ALG, 0},
        {"pkcs12/cert-aes256cbc-no-key.p12", "cryptography", E_INVALID_ENC_ALG, 0},
        {"pkcs12/no-cert-key-aes256cbc.p12", "cryptography", 0, E_INVALID_ENC_ALG},
        {"pkcs12/cert-none-key-none.p12", "cryptography", 1050, 0},
        {"pkcs12/name-unicode-no-pwd.p12", "", 1050, 0},
        {"pkcs12/no-name-no-pwd.p12", "", 1050, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes file = read_file(root / c.file);
        ASSERT_FALSE(file.empty());
        // The expected code goes into load, which leaves open and the names for the files that
        // load.
        Ref<IPkcs12> p12 = load(file, c.load);
        if (c.load) continue;
        ASSERT_EQ(p12->open(c.password), c.open) << last_error();
        if (c.open) continue;
        std::vector<std::string> names;
        for (BagView& b : bags_of(*p12)) {
            if (b.type == kPkcs12BagShroudedKey) EXPECT_TRUE(object_of<IAlgPrivateKey>(*b.bag));
            else EXPECT_TRUE(object_of<ICertCertificate>(*b.bag));
            Ref<IPkcs12Attribute> fn = find_attribute(*b.bag, kPkcs12AttributeFriendlyName);
            // A bag without a friendly name adds an empty string, as openssl_bags does, so the two
            // lists stay aligned bag by bag.
            names.push_back(fn ? text_of(*fn) : "");
        }
        std::vector<std::string> theirs = c.names;
        // The names written in the table win; only rows without any take libcrypto's reading.
        if (theirs.empty())
            for (const OpensslBag& b : openssl_bags(file, c.password)) theirs.push_back(b.name);
        EXPECT_EQ(names, theirs);
        // The object is already open here, so this shows that each open checks the password anew
        // and does not answer from the earlier success.
        EXPECT_EQ(p12->open("not the password"), E_WRONG_PASSWORD);
    }
}

} // namespace
} // namespace vesk::pkcs12_test
