// The fetch functions against a loopback HTTP server and a private slapd
// configured as repository: one object per call, then 2 with the handle
// null; a first call that fails leaves the handle null; a handle released
// before the end.
#include "core/store/retrieval/fetch.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/retrieval/tests/retrieval_test_util.h"
#include "testing/http_server.h"
#include "testing/slapd.h"
#include "testing/temp_root.h"

namespace vesk::testing {
namespace {

using certdb_test::OpensslCa;

// Runs the fetch functions for certificates, CRLs and certificate pairs, by URL and by name, and
// checks how their search handle behaves. One set of objects is made with a test CA; its bytes are
// both loaded into slapd as LDIF and served as HTTP bodies, so whatever comes back can be compared
// with the source. The fixture registers slapd as the repository, and a shared loop calls a fetch
// function with the same handle until it reports the end. The other tests cover a failing first
// call and a handle given up halfway.
struct Objects {
    OpensslCa ca{"Fetch CA"};
    Bytes user, other_user, crl, pair;
    Objects() {
        user = ca.cert("/CN=Fetch User");
        // A second certificate for the same subject; both go into one directory entry, so a search
        // by name has two objects to hand out.
        other_user = ca.cert("/CN=Fetch User");
        crl = ca.crl(1);
        Ref<ICertCertificatePair> p;
        // Loading an empty buffer succeeds and gives a pair without contents, whose two halves are
        // then set.
        EXPECT_EQ(VeskLoadCertificatePair(Buffer{}, p.put()), 0u);
        EXPECT_EQ(p->set_forward(certdb_test::load_cert(user).get()), 0u);
        EXPECT_EQ(p->set_reverse(certdb_test::load_cert(other_user).get()), 0u);
        Buffer b;
        EXPECT_EQ(p->encode(b), 0u);
        pair = Bytes(b.data, b.data + b.size);
        int status = -1;
        // ca_der() reads the file written here, so this has to run before ldif() is called.
        run_command("openssl x509 -in " + shell_quote((ca.dir() / "ca.pem").string()) + " -outform DER -out " +
                        shell_quote((ca.dir() / "ca.der").string()),
                    &status);
        EXPECT_EQ(status, 0);
    }
    Bytes ca_der() const { return read_file(ca.dir() / "ca.der"); }
    // The double colon marks a base64 value in LDIF, and a blank line ends an entry. Both entries
    // lie directly below dc=example,dc=org, the base that the fixture puts into the repository
    // address.
    std::string ldif() const {
        return "dn: cn=Fetch User,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Fetch User\nsn: User\n"
               "userCertificate;binary:: " + b64(user) + "\nuserCertificate;binary:: " + b64(other_user) + "\n\n"
               "dn: cn=Fetch CA,dc=example,dc=org\nobjectClass: organizationalRole\nobjectClass: pkiCA\n"
               "cn: Fetch CA\ncACertificate;binary:: " + b64(ca_der()) + "\ncertificateRevocationList;binary:: " +
               b64(crl) + "\ncrossCertificatePair;binary:: " + b64(pair) + "\n\n";
    }
};

// Built on the first call and kept until the process ends, so the tests share one CA and compare
// against the same bytes.
Objects& objects() {
    static Objects* o = new Objects;
    return *o;
}

// Works for any object with encode(); the bytes are copied out because the buffer ends with the
// function.
template <class T>
Bytes der_of_object(T* object) {
    Buffer b;
    EXPECT_EQ(object->encode(b), 0u);
    return Bytes(b.data, b.data + b.size);
}

class FetchTest : public RootedTest {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test searches a server that
        // did not start.
        ASSERT_TRUE(slapd_.ready()) << slapd_.problem();
        set_repository("0", slapd_.url() + "/dc=example,dc=org", "ldap");
        http_.route("/user.der", {200, "", std::string(o_.user.begin(), o_.user.end())});
        http_.route("/ca.crl", {200, "", std::string(o_.crl.begin(), o_.crl.end())});
        http_.route("/pair.der", {200, "", std::string(o_.pair.begin(), o_.pair.end())});
        http_.route("/gone", {404, "", "not here"});
    }
    // Every object of one fetch loop; the loop must end with 2 and a null handle.
    template <class T>
    std::vector<Bytes> all(const std::function<std::uint32_t(IBase**, T**)>& fetch) {
        // The null handle starts the search, and each call that yields an object must leave it
        // set. For two objects there are three calls: two return 0, the third kIteratorEnd and a
        // null handle.
        std::vector<Bytes> out;
        IBase* handle = nullptr;
        for (;;) {
            Ref<T> object;
            const std::uint32_t rc = fetch(&handle, object.put());
            if (rc) {
                EXPECT_EQ(rc, kIteratorEnd) << VeskGetErrorDesc();
                break;
            }
            EXPECT_NE(handle, nullptr);
            out.push_back(der_of_object(object.get()));
            // Bounds a search that does not end: after the eleventh object the loop stops with the
            // handle still set, and the check below fails.
            if (out.size() > 10) break;
        }
        EXPECT_EQ(handle, nullptr);
        return out;
    }
    // Wraps a name object as an entity name of type "dn". The value is given the interface type
    // first and then the object under that same type.
    static EntityName dn(ICertName* name) {
        EntityName n{"dn", {}};
        EXPECT_EQ(sComCreateAny(n.value.put()), 0u);
        EXPECT_EQ(n.value->set_type(ICertName::iid), 0u);
        EXPECT_EQ(n.value->write_object(name, ICertName::iid), 0u);
        return n;
    }

    // Order matters: slapd_ is built from o_.ldif(), and members are initialized in the order of
    // their declaration.
    Objects& o_ = objects();
    Slapd slapd_{o_.ldif()};
    HttpServer http_;
};

TEST_F(FetchTest, EachFunctionHandsOutItsObjectsThenEnds) {
    const std::string user_url = http_.url("/user.der"), crl_url = http_.url("/ca.crl"),
                      pair_url = http_.url("/pair.der");
    auto user_name = subject_of(o_.user);
    auto ca_name = subject_of(o_.ca_der());
    const EntityName user_dn = dn(user_name.get()), ca_dn = dn(ca_name.get());

    EXPECT_EQ(all<ICertCertificate>([&](IBase** h, ICertCertificate** c) { return VeskCertFromUrl(user_url.c_str(), h, c); }),
              std::vector<Bytes>{o_.user});
    EXPECT_EQ(all<ICertCRL>([&](IBase** h, ICertCRL** c) { return VeskCrlFromUrl(crl_url.c_str(), h, c); }),
              std::vector<Bytes>{o_.crl});
    EXPECT_EQ(all<ICertCertificatePair>(
                  [&](IBase** h, ICertCertificatePair** p) { return VeskCertPairFromUrl(pair_url.c_str(), h, p); }),
              std::vector<Bytes>{o_.pair});
    // The subject is only CN=Fetch User, while the entry's full name also has the dc parts; the
    // search finds it below the repository's base. Both values come back, in LDIF order.
    EXPECT_EQ(all<ICertCertificate>([&](IBase** h, ICertCertificate** c) { return VeskCertFromName(user_dn, 0, h, c); }),
              (std::vector<Bytes>{o_.user, o_.other_user}));
    // With 1 as second argument the CA's entry yields its cACertificate value.
    EXPECT_EQ(all<ICertCertificate>([&](IBase** h, ICertCertificate** c) { return VeskCertFromName(ca_dn, 1, h, c); }),
              std::vector<Bytes>{o_.ca_der()});
    // CRLs and pairs are looked up by the name object itself, without the entity name wrapped
    // around it.
    EXPECT_EQ(all<ICertCRL>([&](IBase** h, ICertCRL** c) { return VeskCrlFromName(ca_name.get(), h, c); }),
              std::vector<Bytes>{o_.crl});
    EXPECT_EQ(all<ICertCertificatePair>(
                  [&](IBase** h, ICertCertificatePair** p) { return VeskCertPairFromName(ca_name.get(), h, p); }),
              std::vector<Bytes>{o_.pair});
}

TEST_F(FetchTest, AFirstCallThatFailsLeavesTheHandleNull) {
    auto user_name = subject_of(o_.user);
    // The first two cases are errors in the name and keep their own codes; the last two end like a
    // search that found nothing.
    const struct {
        const char* what;
        std::function<std::uint32_t(IBase**, ICertCertificate**)> fetch;
        std::uint32_t rc;
    } cases[] = {
        {"a name type the manager does not serve",
         [](IBase** h, ICertCertificate** c) { return VeskCertFromName(EntityName{"uri", text_value("x")}, 0, h, c); },
         E_NOT_SUPPORTED},
        {"a dn that is no name object",
         [](IBase** h, ICertCertificate** c) { return VeskCertFromName(EntityName{"dn", text_value("CN=X")}, 0, h, c); },
         E_DATA_ERROR},
        // The manager reads an unanswered or unsupported URL as one without objects.
        {"a URL that is not there",
         [this](IBase** h, ICertCertificate** c) { return VeskCertFromUrl(http_.url("/gone").c_str(), h, c); },
         kIteratorEnd},
        {"an ftp URL", [](IBase** h, ICertCertificate** c) { return VeskCertFromUrl("ftp://127.0.0.1/x", h, c); },
         kIteratorEnd},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh null handle for each case, so that one failure cannot hide behind the state of
        // another.
        IBase* handle = nullptr;
        Ref<ICertCertificate> c;
        EXPECT_EQ(k.fetch(&handle, c.put()), k.rc) << VeskGetErrorDesc();
        EXPECT_EQ(handle, nullptr);
        EXPECT_FALSE(c);
    }
}

TEST_F(FetchTest, AHandleReleasedBeforeTheEndTakesItsSearchAlong) {
    auto user_name = subject_of(o_.user);
    const EntityName user_dn = dn(user_name.get());
    IBase* handle = nullptr;
    Ref<ICertCertificate> first;
    // Takes one of the two certificates, which leaves the search open with one still to come.
    ASSERT_EQ(VeskCertFromName(user_dn, 0, &handle, first.put()), 0u) << VeskGetErrorDesc();
    ASSERT_NE(handle, nullptr);
    {
        // Taking a second reference raises the handle's count; the inner block drops it again, so
        // that the release below can reach 0.
        Ref<IBase> same;
        EXPECT_EQ(handle->query_interface(IBase::iid, same.put_void()), 0u);
        Ref<IBase> none;
        // The handle does not pass for the manager behind it: asking for that interface gives 100
        // and leaves the result null.
        EXPECT_EQ(handle->query_interface(ICertProviderManager::iid, none.put_void()), 100u);
        EXPECT_FALSE(none);
    }
    // The caller's release is the last: the iterator, then the manager, go with it.
    EXPECT_EQ(handle->release(), 0u);
}

} // namespace
} // namespace vesk::testing
