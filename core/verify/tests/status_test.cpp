// The verification status: its fresh state, the stacks, the held
// certificate, copies handed out and the checked list by identity.
#include <cstring>
#include <functional>

#include "core/cert/x509obj/tests/x509obj_test_util.h"
#include "core/verify/status.h"

namespace vesk::x509obj_test {
namespace {

// Runs a table of behaviours against the verification status, each on an object made just for that
// case, so nothing pushed, marked or set by one case reaches the next. The fixture makes four
// certificates with openssl and keeps them alive for the whole test; every table entry gets that
// fixture and a borrowed status pointer. Results come back as a return code plus output
// parameters, so many cases preload the outputs with odd values to tell a written output from an
// untouched one.
Ref<ICertVerificationStatusInternal> fresh_status() {
    Ref<ICertVerificationStatusInternal> s;
    EXPECT_EQ(VeskCreateCertVerificationStatusInternal(s.put()), 0);
    return s;
}

// Only year and second vary, so at(2003, 1) and at(2003, 2) differ in a single field and a
// mixed-up entry still shows.
TTime at(int year, int second) { return TTime{year, 5, 17, 10, 30, second, 0, 0}; }

// Compares all bytes of the structure, so a change in any field counts; padding, if the type had
// any, would count too.
bool same_time(const TTime& a, const TTime& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class StatusTest : public CertTest {
protected:
    // A fatal failure in this body keeps the test body from running, which is why the cases use
    // the four certificates without null checks.
    void SetUp() override {
        CertTest::SetUp();
        for (const char* leaf : {"a", "b"}) make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", leaf);
        // The twin of a: same subject, issuer and serial, another key.
        for (const char* leaf : {"t1", "t2"})
            ASSERT_TRUE(openssl(std::string("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ") +
                                leaf + ".key -subj /CN=twin -set_serial 9 -days 30 -outform DER -out " + leaf +
                                ".der"));
        a_ = load(file("a.der"));
        b_ = load(file("b.der"));
        t1_ = load(file("t1.der"));
        t2_ = load(file("t2.der"));
        ASSERT_TRUE(a_ && b_ && t1_ && t2_);
    }
public:
    // Public because the table's lambdas reach these through a StatusTest&, and the test's own
    // class, derived from this one, may not use protected members through a reference to the base.
    Ref<ICertCertificate> a_, b_, t1_, t2_;
};

struct StatusCase {
    const char* behaviour;
    std::function<void(StatusTest&, ICertVerificationStatusInternal*)> run;
};

TEST_F(StatusTest, EdgeCases) {
    const StatusCase cases[] = {
        {"a fresh object is empty",
         [](StatusTest&, ICertVerificationStatusInternal* s) {
             // The outputs start at values a fresh status must not report, so a getter that
             // returns 0 without writing is caught. The pointers made from 1 are only compared,
             // never followed.
             std::uint32_t code = 7;
             std::int32_t reason = 7;
             char* text = reinterpret_cast<char*>(1);
             TTime t = at(2001, 1);
             ICertCertificate* cert = reinterpret_cast<ICertCertificate*>(1);
             // Two null entries to begin with: ending up empty proves the getter replaces the
             // list's contents and does not append to them.
             sComObjectList chain(2);
             CertificateList checked(2);
             EXPECT_EQ(s->get_status(&code), 0u);
             EXPECT_EQ(code, 0u);
             EXPECT_EQ(s->get_text(&text), 0u);
             EXPECT_EQ(text, nullptr);
             EXPECT_EQ(s->get_revocation_reason(&reason), 0u);
             EXPECT_EQ(reason, 0);
             EXPECT_EQ(s->get_revocation_time(&t), 0u);
             EXPECT_TRUE(same_time(t, TTime{}));
             EXPECT_EQ(s->get_certificate(&cert), 0u);
             EXPECT_EQ(cert, nullptr);
             EXPECT_EQ(s->get_chain(chain), 0u);
             EXPECT_TRUE(chain.empty());
             EXPECT_EQ(s->get_checked(checked), 0u);
             EXPECT_TRUE(checked.empty());
         }},
        {"empty pops return 102 and leave the outputs untouched",
         [](StatusTest& f, ICertVerificationStatusInternal* s) {
             // A borrowed pointer with no reference of its own; a failing pop must neither
             // overwrite nor release it.
             ICertCertificate* cert = f.a_.get();
             sComObjectList chain(3);
             TTime t = at(2002, 2);
             EXPECT_EQ(s->pop_crl_issuer(&cert, chain), 102u);
             EXPECT_EQ(cert, f.a_.get());
             EXPECT_EQ(chain.size(), 3u);
             EXPECT_EQ(s->pop_ocsp_responder(&cert, &t), 102u);
             EXPECT_EQ(cert, f.a_.get());
             EXPECT_TRUE(same_time(t, at(2002, 2)));
         }},
        {"stacks give back the last pushed entry first",
         [](StatusTest& f, ICertVerificationStatusInternal* s) {
             // The chains have different lengths, 1 and 2, so the size alone tells which pushed
             // entry a pop returned.
             sComObjectList chain_a{Ref<IBase>(f.a_.get())};
             sComObjectList chain_b{Ref<IBase>(f.b_.get()), Ref<IBase>(f.a_.get())};
             ASSERT_EQ(s->push_crl_issuer(f.a_.get(), chain_a), 0u);
             ASSERT_EQ(s->push_crl_issuer(f.b_.get(), chain_b), 0u);
             ASSERT_EQ(s->push_ocsp_responder(f.a_.get(), at(2003, 1)), 0u);
             ASSERT_EQ(s->push_ocsp_responder(f.b_.get(), at(2003, 2)), 0u);
             Ref<ICertCertificate> c;
             sComObjectList chain;
             ASSERT_EQ(s->pop_crl_issuer(c.put(), chain), 0u);
             EXPECT_EQ(c.get(), f.b_.get());
             EXPECT_EQ(chain.size(), 2u);
             // The same list is reused while it still holds two entries; size 1 afterwards, not 3,
             // shows that a pop replaces the old contents.
             ASSERT_EQ(s->pop_crl_issuer(c.put(), chain), 0u);
             EXPECT_EQ(c.get(), f.a_.get());
             EXPECT_EQ(chain.size(), 1u);
             EXPECT_EQ(s->pop_crl_issuer(c.put(), chain), 102u);
             TTime t{};
             // The issuer stack is already empty here, yet both responders are still present: the
             // two stacks are independent.
             ASSERT_EQ(s->pop_ocsp_responder(c.put(), &t), 0u);
             EXPECT_EQ(c.get(), f.b_.get());
             EXPECT_TRUE(same_time(t, at(2003, 2)));
             ASSERT_EQ(s->pop_ocsp_responder(c.put(), &t), 0u);
             EXPECT_EQ(c.get(), f.a_.get());
             EXPECT_TRUE(same_time(t, at(2003, 1)));
             EXPECT_EQ(s->pop_ocsp_responder(c.put(), &t), 102u);
         }},
        {"set_certificate with the object already held keeps it alive; null clears it",
         [](StatusTest&, ICertVerificationStatusInternal* s) {
             Ref<ICertCertificate> only;
             ASSERT_EQ(VeskLoadCertificate(nullptr, only.put()), 0u);
             ICertCertificate* raw = only.detach(); // the status holds the only other reference
             ASSERT_EQ(s->set_certificate(raw), 0u);
             raw->release();
             // The status now holds the last reference. A setter that released the old certificate
             // before taking a reference to the new one would destroy the object it is about to
             // store.
             ASSERT_EQ(s->set_certificate(raw), 0u);
             Ref<ICertCertificate> back;
             ASSERT_EQ(s->get_certificate(back.put()), 0u);
             EXPECT_EQ(back.get(), raw);
             ASSERT_EQ(s->set_certificate(nullptr), 0u);
             ASSERT_EQ(s->get_certificate(back.put()), 0u);
             EXPECT_EQ(back.get(), nullptr);
         }},
        {"get_text hands out an independent copy",
         [](StatusTest&, ICertVerificationStatusInternal* s) {
             ASSERT_EQ(s->set_text("revoked by its CA"), 0u);
             char* first = nullptr;
             ASSERT_EQ(s->get_text(&first), 0u);
             ASSERT_NE(first, nullptr);
             // Writing into the returned string and then freeing it must not reach the stored
             // text, which the second call reads back whole.
             first[0] = 'X';
             VeskStringFree(first);
             LibString second;
             ASSERT_EQ(s->get_text(second.put()), 0u);
             EXPECT_STREQ(second.get(), "revoked by its CA");
         }},
        {"the verdict fields read back as set",
         [](StatusTest& f, ICertVerificationStatusInternal* s) {
             // All setters run before the first getter, so a setter that overwrote another one's
             // field would show up.
             ASSERT_EQ(s->set_status(E_VERIFY_REVOKED), 0u);
             ASSERT_EQ(s->set_revocation_reason(4), 0u);
             ASSERT_EQ(s->set_revocation_time(at(2020, 59)), 0u);
             ASSERT_EQ(s->set_chain(sComObjectList{Ref<IBase>(f.a_.get()), Ref<IBase>(f.b_.get())}), 0u);
             std::uint32_t code = 0;
             std::int32_t reason = 0;
             TTime t{};
             sComObjectList chain;
             ASSERT_EQ(s->get_status(&code), 0u);
             EXPECT_EQ(code, E_VERIFY_REVOKED);
             ASSERT_EQ(s->get_revocation_reason(&reason), 0u);
             EXPECT_EQ(reason, 4);
             ASSERT_EQ(s->get_revocation_time(&t), 0u);
             EXPECT_TRUE(same_time(t, at(2020, 59)));
             ASSERT_EQ(s->get_chain(chain), 0u);
             ASSERT_EQ(chain.size(), 2u);
             // Compares object identity, not content, and at index 1, so the order of the chain is
             // checked as well.
             EXPECT_EQ(chain[1].get(), static_cast<IBase*>(f.b_.get()));
         }},
        {"unknown interface gives 100 and nothing",
         [](StatusTest&, ICertVerificationStatusInternal* s) {
             void* out = reinterpret_cast<void*>(1);
             EXPECT_EQ(s->query_interface(ICertCertificate::iid, &out), 100u);
             EXPECT_EQ(out, reinterpret_cast<void*>(1));
             for (const IID& id : {IBase::iid, ICertVerificationStatus::iid, ICertVerificationStatusInternal::iid}) {
                 void* p = nullptr;
                 ASSERT_EQ(s->query_interface(id, &p), 0u);
                 // Each successful query hands out a reference that the caller must give back,
                 // here through the base interface.
                 static_cast<IBase*>(p)->release();
             }
         }},
        {"is_checked: empty list, found after mark, not fooled by a twin",
         [](StatusTest& f, ICertVerificationStatusInternal* s) {
             int checked = 7;
             ASSERT_EQ(s->is_checked(f.a_.get(), &checked), 0u);
             EXPECT_EQ(checked, 0);
             // Another certificate is marked first, so finding a_ does not depend on it being the
             // first one marked.
             ASSERT_EQ(s->mark_checked(f.t1_.get()), 0u);
             ASSERT_EQ(s->mark_checked(f.a_.get()), 0u);
             ASSERT_EQ(s->mark_checked(f.a_.get()), 0u);
             ASSERT_EQ(s->is_checked(f.a_.get(), &checked), 0u);
             EXPECT_EQ(checked, 1);
             ASSERT_EQ(s->is_checked(f.t1_.get(), &checked), 0u);
             EXPECT_EQ(checked, 1);
             int same = 0;
             // Guards the next check: unless t1_ and t2_ really match by issuer and serial, a 0
             // for t2_ would prove nothing about telling twins apart.
             ASSERT_EQ(f.t1_->same_issuer_serial(f.t2_.get(), &same), 0u);
             ASSERT_EQ(same, 1);
             ASSERT_EQ(s->is_checked(f.t2_.get(), &checked), 0u);
             EXPECT_EQ(checked, 0);
             ASSERT_EQ(s->is_checked(f.b_.get(), &checked), 0u);
             EXPECT_EQ(checked, 0);
             CertificateList list;
             ASSERT_EQ(s->get_checked(list), 0u);
             // Marks are not merged: t1_ once and a_ twice give three entries.
             EXPECT_EQ(list.size(), 3u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        auto s = fresh_status();
        // This assertion sits in the test body, so its failure ends the whole table, whereas a
        // fatal failure inside a case returns from that lambda only and the loop goes on.
        ASSERT_TRUE(s);
        c.run(*this, s.get());
    }
}

} // namespace
} // namespace vesk::x509obj_test
