/*
 * Builds the certificates, keys, registry entries and fake objects that credentials tests feed to
 * the library, and reads containers back in a form that compares easily. The fixture gets RSA keys
 * from openssl, signs certificates over them with the library and hands both out as objects and as
 * bytes. The same bytes can be written below the machine hive as credential objects. The provider
 * and the external-authentication key write their calls to a log owned by the test, which must
 * outlive them.
 */
#pragma once
// What the credentials tests share: certificates made with the library's
// certificate builder over RSA keys that openssl generates, the registry
// credentials of the dated "auth" generations, and a provider and keys of
// the test's own.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"
#include "core/runtime/os/registry_config.h"

namespace vesk::cred_test {

using namespace x509obj_test;

// A certificate with its key, as the library and as bytes.
struct Issued {
    // Decoded again from cert_der, so it is not the object that was built and signed. It stays
    // null when the key could not be loaded.
    Ref<ICertCertificate> cert;
    Ref<IAlgPrivateKey> key;
    Bytes cert_der;
    Bytes key_der; // PKCS#1 RSAPrivateKey
};

inline Ref<IBase> as_base(IBase* p) { return Ref<IBase>(p); }
// Asks the object for its IBase through query_interface instead of casting the pointer. A null Ref
// gives a null Ref, without a failed expectation.
template <class T>
Ref<IBase> base_of(const Ref<T>& p) {
    Ref<IBase> b;
    if (p) EXPECT_EQ(p->query_interface(IBase::iid, b.put_void()), 0u);
    return b;
}

class CredTest : public CertTest {
protected:
    void SetUp() override { CertTest::SetUp(); }

    // A self-signed certificate of CN=<cn> valid from not_before for a year,
    // over a fresh 1024-bit RSA key.
    // The key is <key>.key, made on first use (by default one per name).
    Issued issue(const std::string& cn, std::int64_t not_before, std::string key = {}) {
        Issued out;
        const std::string pem = (key.empty() ? cn : key) + ".key";
        // An existing key file is reused, so two calls with the same cn give two certificates over
        // one key, for example an older and a newer generation. Passing the same key name does
        // this for different cns.
        if (!std::filesystem::exists(dir_ / pem)) EXPECT_TRUE(openssl("genrsa -out " + pem + " 1024"));
        out.key = rsa_key(pem);
        // rsa_key has just written this file, so the read has to come after that call.
        out.key_der = file(pem + ".pk1");
        // The expectations here do not stop the test, so without a key the function returns early
        // and the caller gets an Issued with a null cert and empty cert_der.
        if (!out.key) return out;
        Ref<ICertCertificate> c;
        // With no DER to decode, this gives a blank certificate that the calls below fill in.
        EXPECT_EQ(VeskLoadCertificate(nullptr, c.put()), 0u);
        EXPECT_EQ(c->set_version(3), 0u);
        // The serial has two bytes, 01 01 for the first certificate of a test and 01 02 for the
        // next. The leading 01 keeps the INTEGER positive even when the second byte is 0x80 or
        // more.
        EXPECT_EQ(c->set_serial(buf({0x01, static_cast<std::uint8_t>(serial_++)})), 0u);
        static const Bytes sha256_rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
        EXPECT_EQ(c->set_sign_alg(buf(sha256_rsa)), 0u) << VeskGetErrorDesc();
        Ref<ICertName> issuer, subject;
        EXPECT_EQ(c->get_issuer(issuer.put()), 0u);
        EXPECT_EQ(c->get_subject(subject.put()), 0u);
        // Issuer and subject get the same name, as a self-signed certificate needs. The name
        // objects are edited in place; no call puts them back into the certificate.
        EXPECT_EQ(issuer->from_string(("CN=" + cn + ",O=Vesk").c_str()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(subject->from_string(("CN=" + cn + ",O=Vesk").c_str()), 0u) << VeskGetErrorDesc();
        Ref<ICertUTCTime> nb, na;
        EXPECT_EQ(c->get_not_before(nb.put()), 0u);
        EXPECT_EQ(c->get_not_after(na.put()), 0u);
        EXPECT_EQ(nb->set_seconds(not_before), 0u);
        // A year is 365 * 86400 = 31536000 seconds, so a not_before of 1000000000 ends at
        // 1031536000.
        EXPECT_EQ(na->set_seconds(not_before + 365 * 86400), 0u);
        Ref<IAlgPublicKey> pub;
        EXPECT_EQ(out.key->get_public_key(pub.put()), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(c->set_public_key(pub.get()), 0u) << VeskGetErrorDesc();
        // The signature covers the fields set above, so signing comes after all of them and
        // encoding after signing.
        EXPECT_EQ(c->sign(out.key.get()), 0u) << VeskGetErrorDesc();
        Buffer der;
        EXPECT_EQ(c->encode(der), 0u) << VeskGetErrorDesc();
        out.cert_der = bytes(der);
        out.cert = load(out.cert_der);
        return out;
    }

    // An openssl PEM key as the rsaEncryption algorithm loads it (PKCS#1 DER
    // in <pem>.pk1), as the registry credentials are loaded.
    Ref<IAlgPrivateKey> rsa_key(const std::string& pem) {
        // The .pk1 file is written anew on each call; issue reads it back for key_der.
        EXPECT_TRUE(openssl("rsa -in " + pem + " -traditional -outform DER -out " + pem + ".pk1"));
        Ref<IAlgAsymmetric> rsa;
        EXPECT_EQ(alg_from_oid(oidRsaPkcs, AlgType::asymmetric, rsa), 0u) << VeskGetErrorDesc();
        // Stays null when the algorithm is not found or the key does not load, so callers have to
        // test it.
        Ref<IAlgPrivateKey> key;
        if (rsa) EXPECT_EQ(rsa->load_private_key(buf(file(pem + ".pk1")), key.put()), 0u) << VeskGetErrorDesc();
        return key;
    }

    // Software\Qorvel\Vesk\<path> of the machine hive, created.
    static vyx::CfgKeyPtr machine_key(const std::string& path) {
        vyx::CfgKey k = nullptr;
        EXPECT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk)
            << path;
        return vyx::CfgKeyPtr(k);
    }
    static void set_string(vyx::CfgKey k, const char* name, const std::string& v) {
        // The stored size counts the terminator: "auth" is written as 5 bytes.
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, v.c_str(), std::uint32_t(v.size() + 1)),
                  vyx::CfgOk);
    }
    static void set_dword(vyx::CfgKey k, const char* name, std::uint32_t v) {
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeDword, 0, 0, &v, sizeof v), vyx::CfgOk);
    }
    static void set_binary(vyx::CfgKey k, const char* name, const Bytes& v) {
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeBinary, 0, 0, v.data(), std::uint32_t(v.size())), vyx::CfgOk);
    }
    // Vesk\Credentials\<sub>: PrincipalId and the typed objects authCert and authKey.
    static void write_credential(const std::string& sub, const std::string& principal, const Bytes& cert,
                                 const Bytes& key, std::uint32_t cert_type = kCredCertificate,
                                 std::uint32_t key_type = kCredPrivateKey) {
        auto k = machine_key("Credentials\\" + sub);
        set_string(k.get(), "PrincipalId", principal);
        const struct {
            const char* leaf;
            std::uint32_t type;
            const Bytes& value;
        } parts[] = {{"authCert", cert_type, cert}, {"authKey", key_type, key}};
        // Both objects carry the name "auth" and are told apart by type alone; authCert and
        // authKey are just the subkeys they sit in. The value is written as given, without
        // seal_stored_value, so a key lies in the clear unless the caller passes sealed bytes.
        for (const auto& p : parts) {
            auto o = machine_key("Credentials\\" + sub + "\\" + p.leaf);
            set_dword(o.get(), "type", p.type);
            set_string(o.get(), "name", "auth");
            set_binary(o.get(), "value", p.value);
        }
    }

    static Ref<ISecCredentials> make_credentials(const char* id = "principal") {
        Ref<ISecCredentials> c;
        EXPECT_EQ(VeskCreateCredentials(id, kPrincipalPerson, kCredentialSoft, c.put()), 0u);
        return c;
    }

    // The certificate DER behind a lookup, empty when it fails.
    static Bytes lookup_der(ISecCredentials* c, const char* name) {
        // A missing object and one that is no certificate both give empty bytes, so a comparison
        // with the expected DER fails without touching a null pointer.
        Ref<IBase> o;
        if (c->lookup(name, kCredCertificate, o.put()) != 0) return {};
        Ref<ICertCertificate> cert = o.query<ICertCertificate>();
        if (!cert) return {};
        Buffer der;
        EXPECT_EQ(cert->encode(der), 0u);
        return bytes(der);
    }

    // Every (name, type) of a complete listing.
    static std::vector<std::pair<std::string, std::uint32_t>> listing(ISecCredentials* c) {
        std::vector<std::pair<std::string, std::uint32_t>> out;
        // The iterator starts null and belongs to the callee between calls. The loop runs until
        // the call that reports the end, which must also have set it back to null.
        IBase* it = nullptr;
        for (;;) {
            LibString name;
            std::uint32_t type = 0, flags = 0;
            std::uint32_t rc = c->list_objects(&it, name.put(), type, flags);
            if (rc) {
                // Any error ends the loop, but one other than kIteratorEnd fails the test, so a
                // listing cut short does not pass as complete.
                EXPECT_EQ(rc, kIteratorEnd);
                EXPECT_EQ(it, nullptr);
                break;
            }
            out.emplace_back(name.c_str(), type);
        }
        return out;
    }

    int serial_ = 1;
};

// A provider of the test's own: a fixed set of objects, a result for
// process_pacs and a log of the calls it saw.
class TestProvider final : public ISecCredentialProvider, public sComBase {
public:
    // log may be null, in which case note does nothing.
    explicit TestProvider(std::string tag, std::vector<std::string>* log = nullptr) : tag_(std::move(tag)), log_(log) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecCredentialProvider>(this, id, out);
    }
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override {
        // Noted before the search, so lookups that find nothing show up in the log too.
        note(std::string("lookup ") + name);
        auto it = objects_.find({name, type});
        if (it == objects_.end()) return E_NOT_FOUND;
        // The caller receives a reference of its own; the map keeps the one it holds.
        it->second->add_ref();
        *out = it->second.get();
        return 0;
    }
    std::uint32_t unregister_object(const char*, std::uint32_t) override { return E_NOT_SUPPORTED; }
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type) override {
        using Wrap = IteratorWrap<std::size_t>;
        Wrap* w = Wrap::from(*iterator);
        // The first call creates the position at 0 and later calls step it. With two objects the
        // positions are 0, 1 and 2; at 2 the iterator is released and cleared. An empty provider
        // does all of that in its first call.
        if (!w) *iterator = w = new Wrap(0);
        else ++w->position;
        if (w->position >= objects_.size()) {
            w->release();
            *iterator = nullptr;
            return kIteratorEnd;
        }
        // Objects come in the order of the map, by name and then by type, not in the order of add.
        auto it = std::next(objects_.begin(), static_cast<std::ptrdiff_t>(w->position));
        *name = VeskStringDup(it->first.first.c_str());
        type = it->first.second;
        return 0;
    }
    std::uint32_t process_pacs() override {
        note("process_pacs");
        return pacs_result;
    }

    // Adding the same name and type again replaces the earlier object.
    void add(const std::string& name, std::uint32_t type, IBase* object) { objects_[{name, type}] = Ref<IBase>(object); }
    std::uint32_t pacs_result = 0;

private:
    // Private, so the object can live only on the heap and goes away through release.
    ~TestProvider() override = default;
    void note(const std::string& what) {
        if (log_) log_->push_back(tag_ + " " + what);
    }
    std::string tag_;
    std::vector<std::string>* log_;
    std::map<std::pair<std::string, std::uint32_t>, Ref<IBase>> objects_;
};

// A key with external authentication, as a PKCS#15 key offers it.
class ExternalAuthKey final : public ISecCredentialExternalAuth, public sComBase {
public:
    // Unlike in TestProvider, log is used without a test for null and has to be given.
    explicit ExternalAuthKey(std::vector<std::string>* log) : log_(log) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecCredentialExternalAuth>(this, id, out);
    }
    std::uint32_t query(const char* name, std::uint32_t kind, std::uint32_t& flag) override {
        log_->push_back(std::string("key query ") + name + " " + std::to_string(kind));
        flag = 7;
        return 0;
    }
    std::uint32_t external_auth(const char* name, std::uint32_t kind, ISComAny**) override {
        log_->push_back(std::string("key external_auth ") + name + " " + std::to_string(kind));
        // The call is logged whatever the result, and the output pointer is left untouched.
        return auth_result;
    }
    std::uint32_t auth_result = 0;

private:
    ~ExternalAuthKey() override = default;
    std::vector<std::string>* log_;
};

} // namespace vesk::cred_test
