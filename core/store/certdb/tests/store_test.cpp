// The certificate store over certificates and CRLs that the openssl CLI
// makes: duplicates, lookups and the type a key list implies, CRL
// displacement, listing with deletion, exists and get_info.
#include "core/store/certdb/store.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "core/cert/ext/cert_text.h"
#include "core/cert/x509obj/pair.h"
#include "core/runtime/base/errors.h"
#include "core/store/certdb/store_session.h"
#include "core/store/certdb/tests/certdb_test_util.h"
#include "core/store/stream_time.h"
#include "core/store/certdb/tests/openssl_ca.h"
#include "testing/temp_root.h"

namespace vesk::certdb_test {
namespace {

// Made on first use and deliberately not deleted, so the tests in this process share one CA and
// what it has issued. Certificates made by one test therefore stay in its folder for the next.
OpensslCa& ca() {
    static OpensslCa* c = new OpensslCa("Store CA");
    return *c;
}
// A second issuer, needed to show that CRLs of one CA leave those of another alone.
OpensslCa& other_ca() {
    static OpensslCa* c = new OpensslCa("Other CA");
    return *c;
}

// index_key_text serves only to wrap the text as a value; the key id 0 is dropped with the rest of
// the key.
InfoAttr text_attr(const char* name, const std::string& text) {
    return InfoAttr{name, index_key_text(0, text).value};
}

// Failures come back as marker texts instead of stopping the test, so a CRL among the results
// simply compares unequal to the expected subject.
std::string subject_of(IBase* object) {
    Ref<ICertCertificate> c;
    if (!object || object->query_interface(ICertCertificate::iid, c.put_void())) return "<not a certificate>";
    Ref<ICertName> n;
    if (c->get_subject(n.put())) return "<no subject>";
    return vesk::to_string(n.get());
}

// "F7" for a full CRL numbered 7, "D9" for a delta, "N" without a number.
std::string crl_label(IBase* object) {
    Ref<ICertCRL> c;
    if (!object || object->query_interface(ICertCRL::iid, c.put_void())) return "<not a CRL>";
    int delta = 0;
    EXPECT_EQ(c->is_delta(&delta), 0u);
    std::uint32_t n = 0;
    // A failing get_crl_number is taken as "no number". The label is then N for full and delta
    // CRLs alike.
    if (c->get_crl_number(&n)) return "N";
    return (delta ? "D" : "F") + std::to_string(n);
}

class StoreTest : public vesk::testing::RootedTest {
protected:
    Ref<ICertCertificateStore> open(const char* name = "CertificateCache") {
        Ref<ICertCertificateStore> s;
        EXPECT_EQ(VeskOpenCertificateStore(name, s.put()), 0u);
        return s;
    }
    // Every entry of the store, in listing order.
    static std::vector<Ref<IBase>> all(ICertCertificateStore* s) {
        // The iterator starts as null and list() moves it on. Each object comes with a reference
        // that adopt takes over, so obj is cleared without a release. At the end list() returns 2
        // and has set the iterator back to null, which leaves nothing to free here.
        std::vector<Ref<IBase>> out;
        IBase* it = nullptr;
        IBase* obj = nullptr;
        std::uint32_t rc;
        while ((rc = s->list(&it, &obj)) == 0) {
            out.push_back(Ref<IBase>::adopt(obj));
            obj = nullptr;
        }
        EXPECT_EQ(rc, 2u);
        EXPECT_EQ(it, nullptr);
        return out;
    }
    static std::vector<std::string> crl_labels(ICertCertificateStore* s) {
        std::vector<std::string> labels;
        for (auto& o : all(s)) labels.push_back(crl_label(o.get()));
        // Sorted so that expectations don't depend on listing order: D before F before N, then by
        // number as text.
        std::sort(labels.begin(), labels.end());
        return labels;
    }
};

TEST_F(StoreTest, SameCertificateIsStoredOnceAndFoundUnderEveryAddressAndTag) {
    auto s = open();
    auto cert = load_cert(ca().cert("/CN=Twice"));
    ASSERT_EQ(s->add(cert.get(), {text_attr("tag", "first")}), 0u);
    // Adding a stored certificate again succeeds and only adds its new tag and address to the
    // existing entry; the next add repeats an address that is already there.
    ASSERT_EQ(s->add(cert.get(), {text_attr("tag", "second"), text_attr("address", "ldap://h/cn=Twice")}), 0u);
    ASSERT_EQ(s->add(cert.get(), {text_attr("address", "ldap://h/cn=Twice")}), 0u);
    EXPECT_EQ(all(s.get()).size(), 1u);
    for (const auto& keys : {IndexKeyList{index_key_text(kIndexTag, "first")},
                             IndexKeyList{index_key_text(kIndexTag, "second")},
                             IndexKeyList{index_key_text(kIndexAddress, "ldap://h/cn=Twice"),
                                          index_key_ulong(kIndexSearchType, kSearchCert)}}) {
        ObjectRefList found;
        ASSERT_EQ(s->lookup(keys, found), 0u);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(subject_of(found[0].get()), "CN=Twice");
    }
    // The address lists id 1 once, not "1,1", although two adds gave it.
    EXPECT_EQ(value_text("CertificateCache\\Index\\Address", "ldap://h/cn=Twice"), "1");
    // Options of the wrong type count as absent.
    Ref<ISComAny> number = index_key_ulong(0, 5).value;
    auto other = load_cert(ca().cert("/CN=Untagged"));
    ASSERT_EQ(s->add(other.get(), {InfoAttr{"tag", number}}), 0u);
    // The key is tested first, so the check also holds when there is no Tag key at all.
    EXPECT_FALSE(key_of("CertificateCache\\Index\\Tag") &&
                 value_text("CertificateCache\\Index\\Tag", "5") != "<no value>");
}

TEST_F(StoreTest, LookupFromNameFindsOneTwoOldestFirstOrNone) {
    auto s = open();
    // Two certificates with one subject but different encodings. They are told apart by their DER
    // below, and the order of the adds decides which counts as the oldest.
    Bytes first = ca().cert("/CN=Same Subject");
    Bytes second = ca().cert("/CN=Same Subject");
    ASSERT_EQ(s->add(load_cert(ca().cert("/CN=Single")).get(), {}), 0u);
    ASSERT_EQ(s->add(load_cert(first).get(), {}), 0u);
    ASSERT_EQ(s->add(load_cert(second).get(), {}), 0u);
    struct Case {
        const char* name;
        std::vector<Bytes> want;
    } cases[] = {
        {"CN=Single", {}},
        {"cn=same subject", {first, second}},
        {"CN=Nobody", {}},
    };
    for (const auto& c : cases) {
        ObjectRefList found;
        // An empty reference takes place 0, so results start at 1. For "cn=same subject" the size
        // must be 1 + 2 = 3, for "CN=Nobody" 1 + 0.
        found.push_back(Ref<IBase>()); // appended to, not replaced
        ASSERT_EQ(s->lookup_from_name(c.name, found), 0u) << c.name;
        // The DER of this certificate wasn't kept, so its case has an empty list and is checked by
        // subject instead.
        if (std::string(c.name) == "CN=Single") {
            ASSERT_EQ(found.size(), 2u);
            EXPECT_EQ(subject_of(found[1].get()), "CN=Single");
            continue;
        }
        ASSERT_EQ(found.size(), 1 + c.want.size()) << c.name;
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            Ref<ICertCertificate> cert;
            ASSERT_EQ(found[i + 1]->query_interface(ICertCertificate::iid, cert.put_void()), 0u);
            Buffer der;
            ASSERT_EQ(cert->encode(der), 0u);
            EXPECT_EQ(Bytes(der.data, der.data + der.size), c.want[i]) << c.name << " " << i;
        }
    }
    // The same through lookup_from_name_ex, and its refusals.
    ObjectRefList found;
    Ref<ICertName> dn;
    auto cert = load_cert(first);
    ASSERT_EQ(cert->get_subject(dn.put()), 0u);
    Ref<ISComAny> dn_value;
    ASSERT_EQ(any_new(ICertName::iid, &dn_value), 0u);
    ASSERT_EQ(dn_value->write_object(dn.get(), ICertName::iid), 0u);
    // DN with a name object as its value is accepted. The calls below keep that value under email
    // and upn, or give dn a plain text, and get E_DATA_ERROR.
    ASSERT_EQ(s->lookup_from_name_ex(InfoAttr{"DN", dn_value}, found), 0u);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(s->lookup_from_name_ex(InfoAttr{"email", dn_value}, found), E_DATA_ERROR);
    EXPECT_EQ(s->lookup_from_name_ex(InfoAttr{"upn", dn_value}, found), E_DATA_ERROR);
    EXPECT_EQ(s->lookup_from_name_ex(InfoAttr{"dn", index_key_text(0, "CN=x").value}, found), E_DATA_ERROR);
}

TEST_F(StoreTest, KeysImplyTheTypeOfWhatIsFound) {
    auto s = open();
    // The extensions give the certificate an e-mail address to be found by; the CRL added next has
    // the same issuer, so an issuer key alone fits both objects.
    auto cert = load_cert(ca().cert("/CN=Typed", "subjectKeyIdentifier = hash\nsubjectAltName = email:t@example.com"));
    ASSERT_EQ(s->add(cert.get(), {}), 0u);
    ASSERT_EQ(s->add(load_crl(ca().crl(4)).get(), {}), 0u);
    const std::string issuer = "CN=Store CA";
    Buffer serial;
    ASSERT_EQ(cert->get_serial(serial), 0u);
    // An issuer alone yields the certificate and not the CRL. Adding a CRL number turns the same
    // search to CRLs: 4 finds F4, and 5 finds nothing rather than falling back to the certificate.
    // The e-mail key matches in another case.
    struct Case {
        IndexKeyList keys;
        std::vector<std::string> want;
    } cases[] = {
        {{index_key_text(kIndexIssuerName, issuer)}, {"cert"}},
        {{index_key_text(kIndexIssuerName, issuer), index_key_ulong(kIndexCrlNumber, 4)}, {"F4"}},
        {{index_key_text(kIndexIssuerName, issuer), index_key_ulong(kIndexCrlNumber, 5)}, {}},
        {{index_key_text(kIndexEmail, "T@EXAMPLE.COM")}, {"cert"}},
        {{index_key_bytes(kIndexSerial, serial)}, {"cert"}},
        {{index_key_text(kIndexIssuerName, "CN=Other")}, {}},
    };
    for (const auto& c : cases) {
        ObjectRefList found;
        ASSERT_EQ(s->lookup(c.keys, found), 0u);
        std::vector<std::string> got;
        // For a CRL subject_of returns its marker text, so anything but the expected certificate
        // is labelled by crl_label.
        for (auto& o : found) got.push_back(subject_of(o.get()) == "CN=Typed" ? "cert" : crl_label(o.get()));
        EXPECT_EQ(got, c.want) << key_texts(c.keys)[0];
    }
    ObjectRefList by_serial;
    ASSERT_EQ(s->lookup_from_serial(serial, by_serial), 0u);
    EXPECT_EQ(by_serial.size(), 1u);
    std::vector<RefWithAttrs> with;
    // The list starts with one empty element and must still have size 1 after the lookup:
    // lookup_with_attributes replaces its contents, where lookup_from_name appends.
    with.push_back({});
    ASSERT_EQ(s->lookup_with_attributes({index_key_text(kIndexIssuerName, issuer)}, with), 0u);
    ASSERT_EQ(with.size(), 1u);
    ASSERT_EQ(with[0].attrs.size(), 1u);
    EXPECT_EQ(with[0].attrs[0].name, "addtime");
    TTime t{};
    std::uint32_t is = 0;
    ASSERT_EQ(with[0].attrs[0].value->is_type(kAnySigningTime, &is), 0u);
    ASSERT_TRUE(is);
    stream_read_time(*with[0].attrs[0].value, t);
    TTime now{};
    ASSERT_EQ(get_now(&now), 0u);
    // Only the year is compared, since some time passes between the add and this check.
    EXPECT_EQ(t.year, now.year);
}

TEST_F(StoreTest, NewerCrlsDisplaceOlderOnesOfTheirFamily) {
    // Narrows the CRL's scope, which puts it in another family than the full CRLs that the same CA
    // issues without this extension.
    const std::string ca_only =
        "issuingDistributionPoint = @idp\n[idp]\nonlyCA = TRUE\nonlysomereasons = keyCompromise, CACompromise";
    // One add and the labels expected right after it, in the sorted order of crl_labels. A number
    // of -1 asks for a CRL without a number, labelled N.
    struct Step {
        OpensslCa* by;
        int number;
        std::string ext;
        std::vector<std::string> left;
    };
    // Full CRLs: 7 removes 5, a late 6 is kept beside 7, and a repeated 7 leaves both. Deltas: D9
    // removes D8 but not its base F7, while a full 9 removes both D9 and F7. The unnumbered CRL
    // removes F5, which shares its issuer and scope, and leaves F6 of another scope and F3 of
    // another CA.
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"full CRLs",
         {{&ca(), 5, "", {"F5"}}, {&ca(), 7, "", {"F7"}}, {&ca(), 6, "", {"F6", "F7"}}, {&ca(), 7, "", {"F6", "F7"}}}},
        {"deltas on a base, then a newer full CRL",
         {{&ca(), 7, "", {"F7"}},
          {&ca(), 8, OpensslCa::delta_on(7), {"D8", "F7"}},
          {&ca(), 9, OpensslCa::delta_on(7), {"D9", "F7"}},
          {&ca(), 9, "", {"F9"}}}},
        {"a CRL without number, by scope and issuer",
         {{&ca(), 5, "", {"F5"}},
          {&ca(), 6, ca_only, {"F5", "F6"}},
          {&other_ca(), 3, "", {"F3", "F5", "F6"}},
          {&ca(), -1, "", {"F3", "F6", "N"}}}},
    };
    for (const auto& c : cases) {
        // The root must come before the open: it gives every case an empty store, so CRLs of an
        // earlier case can't displace or outlast anything here.
        vesk::testing::TempRoot root;
        auto s = open();
        for (const auto& step : c.steps) {
            ASSERT_EQ(s->add(load_crl(step.by->crl(step.number, step.ext)).get(), {}), 0u) << c.what;
            EXPECT_EQ(crl_labels(s.get()), step.left) << c.what << " after " << step.number;
        }
        expect_consistent("CertificateCache");
    }
}

// An add and the displacement it causes land together: when a deletion
// fails, the new CRL is not stored either, and the failure is returned.
TEST_F(StoreTest, FailedDisplacementTakesTheNewCrlBackToo) {
    auto s = open();
    ASSERT_EQ(s->add(load_crl(ca().crl(5)).get(), {}), 0u);
    // The switch stays on until it is turned off below. The two adds in between use EXPECT,
    // because a fatal check would return from the test with deletions still failing.
    certdb_fail_delete(true);
    EXPECT_NE(s->add(load_crl(ca().crl(7)).get(), {}), 0u);
    // A CRL without a number would displace F5 as well, so it runs into the same failing deletion.
    EXPECT_NE(s->add(load_crl(ca().crl(-1)).get(), {}), 0u);
    certdb_fail_delete(false);
    EXPECT_EQ(crl_labels(s.get()), std::vector<std::string>{"F5"});
    // The id counter is taken back too: it is still 1 after two failed adds.
    EXPECT_EQ(dword_of("CertificateCache", "IndexCount"), 1u);
    expect_consistent("CertificateCache");
    // With deletions working again the same add goes through, so the failures left nothing behind
    // that blocks it.
    ASSERT_EQ(s->add(load_crl(ca().crl(7)).get(), {}), 0u);
    EXPECT_EQ(crl_labels(s.get()), std::vector<std::string>{"F7"});
}

TEST_F(StoreTest, ListingGoesOnAfterADeletedEntry) {
    auto s = open();
    // The order of the adds is the listing order that the test relies on.
    for (const char* cn : {"/CN=L1", "/CN=L2", "/CN=L3"}) ASSERT_EQ(s->add(load_cert(ca().cert(cn)).get(), {}), 0u);
    IBase* it = nullptr;
    IBase* obj = nullptr;
    ASSERT_EQ(s->list(&it, &obj), 0u);
    EXPECT_EQ(subject_of(obj), "CN=L1");
    // Deletes the entry the iterator stands on and keeps using that iterator: the next list() must
    // give L2, neither ending nor skipping to L3.
    ASSERT_EQ(s->del(it), 0u);
    ASSERT_EQ(s->list(&it, &obj), 0u);
    EXPECT_EQ(subject_of(obj), "CN=L2");
    ASSERT_EQ(s->list(&it, &obj), 0u);
    EXPECT_EQ(subject_of(obj), "CN=L3");
    EXPECT_EQ(s->list(&it, &obj), 2u);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(obj, nullptr);
    // A null iterator, which is also what a finished listing leaves, is refused with an error.
    EXPECT_EQ(s->del(nullptr), E_ITERATOR_ERROR);
    EXPECT_EQ(all(s.get()).size(), 2u);
    expect_consistent("CertificateCache");
}

// A verification opens its stores once: every open of a name in the session
// is the one store, made on its first open, whose writes and deletions the
// session's later lookups see; a session after it opens the store afresh.
TEST_F(StoreTest, ASessionOpensEachStoreOnceAndSeesItsOwnChanges) {
    auto cert = load_cert(ca().cert("/CN=Session"));
    const IndexKeyList keys{index_key_text(kIndexSubjectName, "CN=Session"),
                            index_key_ulong(kIndexSearchType, kSearchCert)};
    // Declared outside the session's block so that this reference keeps the store alive. Were it
    // freed, the later open could get the same address and the comparison of pointers would prove
    // nothing.
    Ref<ICertCertificateStore> first;
    {
        // The session lasts as long as this object, so the closing brace of the block ends it
        // before the later open.
        CertStoreSession session;
        first = open();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->add(cert.get(), {}), 0u);
        auto again = open();
        EXPECT_EQ(again.get(), first.get());
        ObjectRefList found;
        ASSERT_EQ(again->lookup(keys, found), 0u);
        EXPECT_EQ(found.size(), 1u);
        IBase* it = nullptr;
        IBase* obj = nullptr;
        ASSERT_EQ(again->list(&it, &obj), 0u);
        ASSERT_EQ(again->del(it), 0u);
        // The listing stops after one entry, so the iterator wasn't set back to null at an end; it
        // and the object are released by hand.
        obj->release();
        it->release();
        found.clear();
        ASSERT_EQ(open()->lookup(keys, found), 0u);
        EXPECT_TRUE(found.empty());
        // Puts the certificate back, so that the store opened after the session has exactly one
        // entry to find.
        ASSERT_EQ(open()->add(cert.get(), {}), 0u);
    }
    auto later = open();
    EXPECT_NE(later.get(), first.get());
    ObjectRefList found;
    ASSERT_EQ(later->lookup(keys, found), 0u);
    EXPECT_EQ(found.size(), 1u);
    expect_consistent("CertificateCache");
}

TEST_F(StoreTest, ExistsGetInfoAndRefusedObjects) {
    auto s = open();
    auto cert = load_cert(ca().cert("/CN=Present"));
    ASSERT_EQ(s->add(cert.get(), {}), 0u);
    // Starts at a value that is neither answer, so a call that leaves the flag untouched fails the
    // checks.
    std::uint32_t flag = 9;
    ASSERT_EQ(s->exists(cert.get(), &flag), 0u);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(s->exists(load_cert(ca().cert("/CN=Present")).get(), &flag), 0u);
    EXPECT_EQ(flag, 0u); // same subject, other certificate
    auto crl = load_crl(ca().crl(1));
    // For a CRL exists returns an error instead of reporting 0, so callers must check the result
    // before they read the flag.
    EXPECT_EQ(s->exists(crl.get(), &flag), E_STORE_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Unsupported type"), std::string::npos);

    Buffer b;
    ASSERT_EQ(s->get_info("NAME", b), 0u);
    // The size covers the name without a terminating zero, so the text is built from pointer and
    // length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.size), "CertificateCache");
    ASSERT_EQ(s->get_info("version", b), 0u);
    ASSERT_EQ(b.size, 4u);
    std::uint32_t v = 0;
    // Numbers come back as four raw bytes; memcpy reads them without relying on the buffer's
    // alignment.
    std::memcpy(&v, b.data, 4);
    EXPECT_EQ(v, kIndexVersion);
    ASSERT_EQ(s->get_info("icount", b), 0u);
    std::memcpy(&v, b.data, 4);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(s->get_info("other", b), E_INTERNAL);
    Ref<ICertCertificateStore> fresh;
    // Opening doesn't create a store: an unknown name fails and leaves the reference empty until
    // make_store has run.
    EXPECT_EQ(VeskOpenCertificateStore("Fresh", fresh.put()), E_REGISTRY_ERROR); // never made
    EXPECT_FALSE(fresh);
    make_store("Fresh");
    fresh = open("Fresh");
    // Before the first add the counter is missing rather than 0, so the caller gets a not-found
    // code and no number.
    EXPECT_EQ(fresh->get_info("icount", b), CfgNotFound);

    Ref<ICertCertificatePair> pair;
    Buffer none;
    // An empty buffer is enough to get a pair object. The store knows that type but refuses it,
    // while an object that is no certificate data, here the store itself, gets a different error.
    ASSERT_EQ(VeskLoadCertificatePair(none, pair.put()), 0u);
    EXPECT_EQ(s->add(pair.get(), {}), E_NOT_SUPPORTED);
    EXPECT_EQ(s->add(s.get(), {}), E_DATA_ERROR);
}

TEST_F(StoreTest, IdsAboveOneHundredThousandWork) {
    auto s = open();
    // The next id is the counter plus one, so hi0 gets 99991, hi9 gets 100000 and hi19 gets
    // 100010: the run crosses from five digits to six.
    set_dword("CertificateCache", "IndexCount", 99990);
    ca().many("hi", 20);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(s->add(load_cert(vesk::testing::read_file(ca().dir() / ("hi" + std::to_string(i) + ".der"))).get(), {}),
                  0u);
    EXPECT_EQ(dword_of("CertificateCache", "IndexCount"), 100010u);
    // The first and last id, and the two on either side of the step from 100000 to 100001.
    for (int i : {0, 9, 10, 19}) {
        ObjectRefList found;
        ASSERT_EQ(s->lookup_from_name(("CN=hi" + std::to_string(i)).c_str(), found), 0u);
        ASSERT_EQ(found.size(), 1u) << i;
    }
    // Ids are listed as decimal text in ascending order. The 13 characters are two full ids with
    // their commas and the first digit of 99993.
    EXPECT_EQ(value_text("CertificateCache\\Index\\SearchType", "0").substr(0, 13), "99991,99992,9");
    expect_consistent("CertificateCache");
}

} // namespace
} // namespace vesk::certdb_test
