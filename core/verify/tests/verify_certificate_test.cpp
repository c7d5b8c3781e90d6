// The verification entry with engine 1 over a PKI made by the openssl CLI:
// each row's answer next to openssl verify -crl_check_all on the same
// certificates and CRLs; the retry over a second path when a certificate of
// the first is revoked; the caching of intermediates; the revocation
// checkers the registry names (and the defaults where it names none); the
// engine choice of the process and of the call.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

#include "core/engine/verify_certificate.h"
#include "core/engine/verify_context.h"
#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/ext_base.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/verify/tests/engine_pki.h"
#include "core/verify/tests/option_values.h"

namespace vesk::x509obj_test {
namespace {

// Made on first use and then shared, since making it runs the openssl CLI. The object is never
// deleted, so no destructor runs at process exit.
EnginePki& pki() {
    static EnginePki* p = new EnginePki;
    return *p;
}

Ref<ISComAny> ulong_value(std::uint32_t v) {
    auto a = any_of(kAnyUlong);
    EXPECT_EQ(a->write_u32(v), 0u);
    return a;
}

// The product is formed in 64 bits before it is added to the clock; 3 days add 259200 seconds.
TTime days_from_now(int days) {
    TTime t{};
    EXPECT_EQ(to_time(std::int64_t(std::time(nullptr)) + std::int64_t(days) * 86400, &t), 0u);
    return t;
}

// Values under Config\Verification\RevocationProviders (the key made even
// when there are none).
struct Provider {
    const char* name;
    std::uint32_t type;
    // Null in a DWORD row, where set_providers does not read it.
    const char* text;
};

// Returns void because the ASSERT macros need that. An empty list still creates the key, and that
// differs from leaving the call out: an empty key means no checkers, a missing one means the
// default checker.
void set_providers(const std::vector<Provider>& values) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "Config\\Verification\\RevocationProviders",
                              vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    // Owns the key from here on, so the early returns of the assertions below release it too; k
    // stays in use as the plain handle.
    vyx::CfgKeyPtr hold(k);
    for (const auto& v : values) {
        if (v.type == vyx::CfgTypeDword) {
            const std::uint32_t d = 1;
            ASSERT_EQ(vyx::CfgSetValue(k, v.name, v.type, 0, 0, &d, 4), vyx::CfgOk);
        } else {
            // The size covers the terminating zero of the string.
            ASSERT_EQ(vyx::CfgSetValue(k, v.name, v.type, 0, 0, v.text, std::uint32_t(std::strlen(v.text) + 1)),
                      vyx::CfgOk);
        }
    }
}

// The trust anchor and the material for building a path are kept apart. "root" alone is trusted;
// intermediates and CRLs reach the engine through the "CertificateCache" store or through an
// option. A test that leaves them out of both gets an incomplete chain.
class VerifyCertificateTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        ASSERT_EQ(pki().failure, "");
        fill_store("TrustedCertificates", {cert("root")});
    }
    static Ref<ICertCertificate> cert(const std::string& name) {
        Ref<ICertCertificate> c;
        Buffer b = buf(read_file(pki().dir / (name + ".der")));
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << name;
        return c;
    }
    // Certificates and CRLs go into one store, where the chain builder looks for issuers and the
    // CRL checker for lists. The order of the names is the order of adding.
    static void cache(const std::vector<std::string>& certs, const std::vector<std::string>& crls) {
        Ref<ICertCertificateStore> s;
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u);
        for (const auto& n : certs) ASSERT_EQ(s->add(cert(n).get(), InfoAttrList{}), 0u) << n;
        for (const auto& n : crls) {
            Ref<ICertCRL> c;
            Buffer b = buf(read_file(pki().dir / (n + ".der")));
            ASSERT_EQ(VeskLoadCrl(&b, c.put()), 0u) << n;
            ASSERT_EQ(s->add(c.get(), InfoAttrList{}), 0u) << n;
        }
    }
    // Opens the store anew on each call, so the answer reflects what a verification has added or
    // removed in the meantime.
    static bool cached(const std::string& name) {
        Ref<ICertCertificateStore> s;
        EXPECT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u);
        std::uint32_t flag = 0;
        EXPECT_EQ(s->exists(cert(name).get(), &flag), 0u);
        return flag != 0;
    }
    // The serial numbers of the status's chain, as openssl prints them.
    static std::vector<std::string> chain_serials(ICertVerificationStatus* status) {
        sComObjectList objects;
        EXPECT_EQ(status->get_chain(objects), 0u);
        std::vector<std::string> out;
        for (const auto& o : objects) {
            Ref<ICertCertificate> c = o.query<ICertCertificate>();
            Buffer serial;
            // The query gives null for an object that is not a certificate; the test of c keeps
            // get_serial from being called on it.
            EXPECT_TRUE(c && c->get_serial(serial) == 0);
            std::string hex;
            for (std::size_t i = 0; i < serial.size; ++i) {
                char two[3];
                // Two upper-case digits for each byte, leading zero included, which is the form
                // serial_of is brought to as well. The third char of the buffer is for the
                // terminator.
                std::snprintf(two, sizeof two, "%02X", serial.data[i]);
                hex += two;
            }
            out.push_back(hex);
        }
        return out;
    }
    // Asks the openssl CLI and not the library, so that the expected serial does not depend on the
    // code under test.
    static std::string serial_of(const std::string& name) {
        int status = 0;
        std::string out = run_command("openssl x509 -in " + shell_quote((pki().dir / (name + ".pem")).string()) +
                                          " -noout -serial",
                                      &status);
        EXPECT_EQ(status, 0);
        // The output has the form "serial=" and the hex digits; the part up to the equals sign and
        // the newline at the end are dropped.
        out = out.substr(out.find('=') + 1);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        // chain_serials writes whole bytes, so an odd number of digits gets a leading zero: "1AB"
        // would become "01AB".
        if (out.size() % 2) out = "0" + out;
        return out;
    }
    static std::string text_of(ICertVerificationStatus* status) {
        LibString t;
        EXPECT_EQ(status->get_text(t.put()), 0u);
        return t ? t.get() : "";
    }
    static Ref<ICertCertificate> named(ICertVerificationStatus* status) {
        Ref<ICertCertificate> c;
        EXPECT_EQ(status->get_certificate(c.put()), 0u);
        return c;
    }
    // Compares issuer name and serial number, since cert() loads a new object each time and
    // pointers would differ. A null on either side counts as not the same.
    static bool same(ICertCertificate* a, ICertCertificate* b) {
        int s = 0;
        return a && b && a->same_issuer_serial(b, &s) == 0 && s;
    }
    std::uint32_t verify(const std::string& name, const InfoAttrList& options, Ref<ICertVerificationStatus>* status) {
        return VeskVerifyCertificate(cert(name).get(), options, status->put());
    }
};

// --- openssl verify as the oracle -------------------------------------------

struct OracleRow {
    const char* what;
    const char* leaf;
    std::vector<std::string> untrusted; // in "CertificateCache" for us
    std::vector<std::string> crls;      // in "CertificateCache" for us
    // With 0 no time is passed to either side, and both then judge at the current time.
    int days_later;                     // the verification time, from now
    std::uint32_t ours;
    int openssl_error; // 0 for OK
};

// GoogleTest finds this overload by the type of its argument and prints the label; without it a
// failing row would be shown as raw bytes.
void PrintTo(const OracleRow& r, std::ostream* os) { *os << r.what; }

// The two numbers of a row come from different sets of codes and are not equal to each other; what
// must agree is pass or fail. The verifier's codes are finer in places: openssl gives 23 both for
// the revoked leaf and for the one on hold, while the verifier tells them apart.
const OracleRow kOracleRows[] = {
    {"good", "leaf", {"mid"}, {"root_empty", "mid_crl"}, 0, 0, 0},
    {"revoked leaf", "leaf_revoked", {"mid"}, {"root_empty", "mid_crl"}, 0, E_VERIFY_REVOKED, 23},
    {"revoked intermediate", "leaf", {"mid"}, {"root_revokes_mid", "mid_crl"}, 0, E_VERIFY_REVOKED, 23},
    {"on hold", "leaf_hold", {"mid"}, {"root_empty", "mid_crl"}, 0, E_VERIFY_ONHOLD, 23},
    {"expired", "leaf_short", {"mid"}, {"root_empty", "mid_crl"}, 3, E_VERIFY_CERTIFICATE_EXPIRED, 10},
    {"four certificates", "leaf4", {"sub", "mid"}, {"root_empty", "mid_crl", "sub_empty"}, 0, 0, 0},
    // The CA's CRL is found, but the chain of its issuer cannot be checked:
    // undetermined because of the CRL issuer.
    {"no CRL of the root", "leaf", {"mid"}, {"mid_crl"}, 0, E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH, 3},
};

class OracleTest : public VerifyCertificateTest, public ::testing::WithParamInterface<OracleRow> {};

TEST_P(OracleTest, AnswersAsOpensslVerifyDoes) {
    const OracleRow& r = GetParam();
    // The redirection empties untrusted.pem first, so that certificates of an earlier row do not
    // linger and the file exists even if the row names none.
    std::string cmd = "cd " + shell_quote(pki().dir.path().string()) + " && : > untrusted.pem && ";
    for (const auto& u : r.untrusted) cmd += "cat " + u + ".pem >> untrusted.pem && ";
    cmd += "openssl verify -crl_check_all -CAfile root.pem -untrusted untrusted.pem";
    for (const auto& c : r.crls) cmd += " -CRLfile " + c + ".pem";
    if (r.days_later) cmd += " -attime " + std::to_string(std::int64_t(std::time(nullptr)) + r.days_later * 86400);
    cmd += " " + std::string(r.leaf) + ".pem 2>&1";
    int status = 0;
    const std::string out = run_command(cmd, &status);
    std::smatch m;
    // The first "error N at" in the output counts, and its absence means 0. "error 23 at 0 depth
    // lookup" gives 23.
    const int openssl_error = std::regex_search(out, m, std::regex("error ([0-9]+) at")) ? std::stoi(m[1]) : 0;
    EXPECT_EQ(openssl_error, r.openssl_error) << out;
    // The exit status is checked as well, so output without a recognised error line cannot pass
    // for success.
    EXPECT_EQ(status == 0, r.openssl_error == 0) << out;

    cache(r.untrusted, r.crls);
    InfoAttrList options;
    // Read from the clock a second time, apart from the -attime above. The seconds between the two
    // do not matter for an offset of whole days.
    if (r.days_later) options.push_back({"time", time_value(days_from_now(r.days_later))});
    Ref<ICertVerificationStatus> st;
    const std::uint32_t rc = verify(r.leaf, options, &st);
    EXPECT_EQ(rc, r.ours) << VeskGetErrorDesc();
    // A certificate that fails still comes with a status; no status is given when the call itself
    // is refused, as OptionsOfTheCall shows.
    ASSERT_TRUE(st);
    // Starts at 1 so that in the rows expecting 0 an output left unwritten is noticed.
    std::uint32_t code = 1;
    EXPECT_EQ(st->get_status(&code), 0u);
    EXPECT_EQ(code, rc);
}

// No name generator here: the labels contain spaces, which GoogleTest does not accept in a test
// name. The rows are numbered and PrintTo supplies the label.
INSTANTIATE_TEST_SUITE_P(Rows, OracleTest, ::testing::ValuesIn(kOracleRows));

// --- chains, retries and the cache ------------------------------------------

TEST_F(VerifyCertificateTest, ARevokedIntermediateWithASecondPathPassesOverTheOtherCopy) {
    // The cache offers the newer copy first: the revoked one.
    cache({"mid_alt", "mid"}, {"root_revokes_mid", "mid_crl"});
    Ref<ICertVerificationStatus> st;
    // The first path fails on the revoked intermediate, and the verification has to carry on with
    // a chain built without it.
    ASSERT_EQ(verify("leaf", {}, &st), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(chain_serials(st.get()), (std::vector<std::string>{serial_of("leaf"), serial_of("mid_alt"),
                                                                 serial_of("root")}));
    // The revoked copy has also been taken out of the cache, so a later verification does not meet
    // it first again, while the good copy stays.
    EXPECT_FALSE(cached("mid"));
    EXPECT_TRUE(cached("mid_alt"));
}

TEST_F(VerifyCertificateTest, ACertificateThatFailsJoinsTheBadListWhetherCachedOrNot) {
    const struct {
        const char* what;
        const char* leaf;
        std::vector<std::string> certs, crls;
        std::uint32_t code;
        const char* bad;
    } rows[] = {
        {"revoked CA from the cache", "leaf", {"mid"}, {"root_revokes_mid", "mid_crl"}, E_VERIFY_REVOKED, "mid"},
        {"revoked leaf never cached", "leaf_revoked", {"mid"}, {"root_empty", "mid_crl"}, E_VERIFY_REVOKED,
         "leaf_revoked"},
        {"leaf on hold", "leaf_hold", {"mid"}, {"root_empty", "mid_crl"}, E_VERIFY_ONHOLD, "leaf_hold"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new root for each row, so that neither stores nor the cache carry over. That also
        // drops what SetUp put into the trusted store, hence the refill. Declared first, it
        // outlives the context, which is destroyed before it.
        testing::TempRoot root;
        fill_store("TrustedCertificates", {cert("root")});
        cache(r.certs, r.crls);
        // Drives the context step by step, where VeskVerifyCertificate would hide the bad list:
        // set it up, let its builder make the chain, then check that chain and its revocation.
        CCertVerifyContext context;
        ASSERT_EQ(context.set_up({}), 0u) << VeskGetErrorDesc();
        CertificateList chain;
        ASSERT_EQ(context.builder()->build_chain(cert(r.leaf).get(), context.current_options(), chain), 0u);
        EXPECT_EQ(context.verify_chain_and_revocation(chain), r.code) << VeskGetErrorDesc();
        // Exactly one: the certificate at fault joins the list, not the ones issued below it. In
        // the first row that is "mid", and the leaf stays off. The assertion also guards the index
        // in the next line.
        ASSERT_EQ(context.bad_certificates().size(), 1u);
        EXPECT_TRUE(same(context.bad_certificates()[0].get(), cert(r.bad).get()));
        // For "mid" this means removal from the cache; for the leaves, which were never in it,
        // that the failure did not put them there.
        EXPECT_FALSE(cached(r.bad));
        // The builder sees the list: the last option, one certificate.
        InfoAttrList options = context.current_options();
        ASSERT_FALSE(options.empty());
        EXPECT_EQ(options.back().name, "badCerts");
        std::uint32_t is = 0, count = 0;
        ASSERT_EQ(options.back().value->is_type(kAnyCertificateList, &is), 0u);
        EXPECT_EQ(is, 1u);
        // The list begins with its count, which is all that is read here.
        ASSERT_EQ(options.back().value->read_u32(&count), 0u);
        EXPECT_EQ(count, 1u);
    }
}

TEST_F(VerifyCertificateTest, IntermediatesOfAChainOfThreeOrMoreAreCached) {
    const struct {
        const char* leaf;
        // Here stop_set holds issuers handed over in the call. The cache starts empty in each row,
        // so a certificate found there afterwards was put there by the verification.
        std::vector<std::string> stop_set, cached_after, not_cached;
    } rows[] = {
        {"leaf4", {"sub", "mid"}, {"sub", "mid"}, {"leaf4", "root"}},
        {"leaf2", {}, {}, {"leaf2", "root"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.leaf);
        testing::TempRoot root;
        fill_store("TrustedCertificates", {cert("root")});
        CertificateList stop;
        for (const auto& n : r.stop_set) stop.push_back(cert(n));
        Ref<ICertVerificationStatus> st;
        // No CRLs are stored in this test, so revocation is skipped to let the chain pass and
        // reach the point where intermediates are cached.
        ASSERT_EQ(verify(r.leaf, {{"stopSet", cert_list(stop)}, {"skipRevocationCheck", boolean(true)}}, &st), 0u)
            << VeskGetErrorDesc();
        EXPECT_EQ(text_of(st.get()), "OK");
        for (const auto& n : r.cached_after) EXPECT_TRUE(cached(n)) << n;
        // The ends of the chain stay out of the cache. leaf2 has just its root above it, so its
        // chain of two has nothing in between to store.
        for (const auto& n : r.not_cached) EXPECT_FALSE(cached(n)) << n;
    }
}

TEST_F(VerifyCertificateTest, WithoutAFullChainTheStatusNamesTheLastCertificate) {
    const struct {
        const char* what;
        const char* target;
        InfoAttrList options;
        std::uint32_t code;
        const char* text;
        const char* named;
        // The number of certificates in the status's chain: 1 when the target alone could be
        // placed, 0 when the builder placed nothing.
        std::size_t chain;
    } rows[] = {
        {"an untrusted self-signed certificate", "self", {}, E_VERIFY_CERTIFICATE_NOT_TRUSTED,
         "Root of found certificate chain is not trusted", "self", 1},
        {"no issuer to be found", "leaf", {}, E_VERIFY_CERTIFICATE_NO_CHAIN, "A complete chain could not be found",
         "leaf", 1},
        {"a builder that places nothing", "leaf", {{"stopSet", text("not a list")}}, E_VERIFY_CERTIFICATE_NO_CHAIN,
         "A complete chain could not be found", "leaf", 0},
    };
    // The rows share one root, which works because none of them leaves its target in the cache, as
    // the last check of the loop confirms.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Ref<ICertVerificationStatus> st;
        EXPECT_EQ(verify(r.target, r.options, &st), r.code);
        ASSERT_TRUE(st);
        std::uint32_t code = 0;
        EXPECT_EQ(st->get_status(&code), 0u);
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(text_of(st.get()), r.text);
        // Holds for the row with an empty chain too: the status then names the target itself.
        EXPECT_TRUE(same(named(st.get()).get(), cert(r.named).get()));
        EXPECT_EQ(chain_serials(st.get()).size(), r.chain);
        EXPECT_FALSE(cached(r.target));
    }
}

// Warm verifications hand out the chain's stored certificates from what the
// stores answered before: the caller's own objects, whose changes reach
// neither the stores' answers nor the next verification.
TEST_F(VerifyCertificateTest, ChangesToAHandedOutChainReachNoLaterVerification) {
    cache({"sub", "mid"}, {});
    const InfoAttrList options{{"skipRevocationCheck", boolean(true)}};
    // Taken from the PEM files before anything is changed, so the expected values cannot pick up
    // the changes made below.
    const std::vector<std::string> serials{serial_of("leaf4"), serial_of("sub"), serial_of("mid"), serial_of("root")};
    // The first round starts with nothing kept by this test; the second and third run after the
    // handed-out objects have been altered.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Ref<ICertVerificationStatus> st;
        ASSERT_EQ(verify("leaf4", options, &st), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(chain_serials(st.get()), serials);
        sComObjectList objects;
        ASSERT_EQ(st->get_chain(objects), 0u);
        for (const auto& o : objects) {
            Ref<ICertCertificate> c = o.query<ICertCertificate>();
            ASSERT_TRUE(c);
            Ref<ICertName> subject;
            ASSERT_EQ(c->get_subject(subject.put()), 0u);
            ASSERT_EQ(subject->from_string("CN=Changed"), 0u) << VeskGetErrorDesc();
            // The serial is what the next round compares, so a change that reached a kept object
            // would appear there as 7F.
            ASSERT_EQ(c->set_serial(buf({0x7F})), 0u);
        }
    }
}

// Threads verifying one chain at once read the same kept answers; each
// changes the chain it was handed, as a caller may.
TEST_F(VerifyCertificateTest, ThreadsVerifyingOneChainAtOnceEachKeepTheirOwn) {
    cache({"sub", "mid"}, {});
    const InfoAttrList options{{"skipRevocationCheck", boolean(true)}};
    Ref<ICertVerificationStatus> warm;
    // Run once before the threads start, so that they begin on answers that are already kept.
    ASSERT_EQ(verify("leaf4", options, &warm), 0u) << VeskGetErrorDesc();
    const std::vector<std::string> serials = chain_serials(warm.get());
    // One target object for each thread, loaded before the threads start, so that no two threads
    // pass the same certificate object.
    std::vector<Ref<ICertCertificate>> leaves;
    for (int t = 0; t < 4; ++t) leaves.push_back(cert("leaf4"));
    // The threads count what goes wrong and leave the assertion to the main thread, after the
    // join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                Ref<ICertVerificationStatus> st;
                // A non-zero result and a chain with other serials both count. The second case is
                // how another thread's changes would show, or those from an earlier round.
                if (VeskVerifyCertificate(leaves[std::size_t(t)].get(), options, st.put()) ||
                    chain_serials(st.get()) != serials) {
                    ++wrong;
                    continue;
                }
                sComObjectList objects;
                // Rounds 0, 2, 4, 6 and 8 alter the chain they got. The odd ones just verify, so
                // checks of unaltered answers run alongside the changes.
                if (round % 2 || st->get_chain(objects)) continue;
                // Above the target, which is the thread's own from the start.
                for (std::size_t i = 1; i < objects.size(); ++i) {
                    Ref<ICertCertificate> c = objects[i].query<ICertCertificate>();
                    Ref<ICertName> subject;
                    if (!c || c->get_subject(subject.put()) || subject->from_string("CN=Changed")) ++wrong;
                }
            }
        });
    // The lambdas use options, serials, leaves and wrong by reference, so the threads must end
    // before these go out of scope and before the counter is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// --- the checkers of the registry -------------------------------------------

TEST_F(VerifyCertificateTest, TheRegistryNamesTheCheckersInNumericOrder) {
    // "10" is listed before "2" in both ordering rows, and it also comes first when sorted as
    // text, so just a numeric order gives the expected answers. With the no-check checker first,
    // all 3 certificates of the chain are left to it and the revoked leaf passes. With the CRL
    // checker first, the revocation decides. In the last row the CRL checker settles all but
    // leaf4, so 1 is left for the checker after it.
    const struct {
        const char* what;
        std::vector<Provider> values;
        // Separates a key that does not exist from one without values; the two give different
        // answers.
        bool no_key;
        const char* leaf;
        std::uint32_t code;
        const char* text;
    } rows[] = {
        {"no keys at all: the CRL checker", {}, true, "leaf_revoked", E_VERIFY_REVOKED,
         "Certificate was revoked with reason: keyCompromise"},
        {"an empty key: none", {}, false, "leaf", E_VERIFY_REVSTATUS_UNDETERMINED, "No revocation checkers installed"},
        {"2 before 10: the no-check checker decides",
         {{"10", vyx::CfgTypeString, "qo.cert.crlcheck"}, {"2", vyx::CfgTypeString, "qo.cert.nocheck"}}, false,
         "leaf_revoked", 0, "Revocation status of 3 certificates could not be determined"},
        {"2 before 10: the CRL checker decides",
         {{"10", vyx::CfgTypeString, "qo.cert.nocheck"}, {"2", vyx::CfgTypeString, "qo.cert.crlcheck"}}, false,
         "leaf_revoked", E_VERIFY_REVOKED, "Certificate was revoked with reason: keyCompromise"},
        {"a DWORD and the unnamed value are no checkers",
         {{"1", vyx::CfgTypeDword, nullptr}, {"", vyx::CfgTypeString, "qo.cert.nocheck"}}, false, "leaf",
         E_VERIFY_REVSTATUS_UNDETERMINED, "No revocation checkers installed"},
        {"undetermined, then the no-check checker",
         {{"0", vyx::CfgTypeString, "qo.cert.crlcheck"}, {"1", vyx::CfgTypeString, "QO.CERT.NOCHECK"}}, false,
         "leaf4", 0, "Revocation status of 1 certificates could not be determined"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        testing::TempRoot root;
        fill_store("TrustedCertificates", {cert("root")});
        // Comes after the new TempRoot, since the setting belongs to the root of this row.
        if (!r.no_key) set_providers(r.values);
        // No CRL of "Engine Sub": leaf4 is undetermined for the CRL checker.
        cache({"mid", "sub"}, {"root_empty", "mid_crl"});
        Ref<ICertVerificationStatus> st;
        EXPECT_EQ(verify(r.leaf, {}, &st), r.code) << VeskGetErrorDesc();
        ASSERT_TRUE(st);
        EXPECT_EQ(text_of(st.get()), r.text);
    }
}

// A checker the settings name but the suite cannot make fails every
// verification that checks revocation, and none that skips it: those make
// no checker.
TEST_F(VerifyCertificateTest, SkippingRevocationMakesNoChecker) {
    const struct {
        bool skip;
        std::uint32_t code;
    } rows[] = {{false, E_NOT_SUPPORTED}, {true, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.skip);
        testing::TempRoot root;
        fill_store("TrustedCertificates", {cert("root")});
        // The CheckerFactoryNamesInAnyCase test shows that the factory refuses this name with the
        // same E_NOT_SUPPORTED that the first row expects here.
        set_providers({{"0", vyx::CfgTypeString, "qo.cert.ocsp"}});
        cache({"mid"}, {});
        const InfoAttrList options = r.skip ? InfoAttrList{{"skipRevocationCheck", boolean(true)}} : InfoAttrList{};
        Ref<ICertVerificationStatus> st;
        EXPECT_EQ(verify("leaf", options, &st), r.code) << VeskGetErrorDesc();
        // The refused call is checked by its code alone; the row that skips must deliver a status.
        if (r.skip) {
            ASSERT_TRUE(st);
            EXPECT_EQ(text_of(st.get()), "OK");
        }
    }
}

TEST_F(VerifyCertificateTest, CheckerFactoryNamesInAnyCase) {
    const struct {
        const char* name;
        long code;
        // Null marks a name that must be refused, in which case there is no checker to ask for its
        // type.
        const char* type;
    } rows[] = {
        {"qo.cert.crlcheck", 0, "crl"},
        {"QO.CERT.NOCHECK", 0, "dummy"},
        {"qo.cert.ocsp", E_NOT_SUPPORTED, nullptr},
        {"", E_NOT_SUPPORTED, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Ref<ICertRevocationChecker> c;
        ASSERT_EQ(VeskCreateCrlCheck(r.name, c.put()), r.code);
        if (!r.type) {
            // A refused name leaves the output reference empty, so a caller does not get half a
            // checker together with the error.
            EXPECT_FALSE(c);
            continue;
        }
        LibString type;
        ASSERT_EQ(c->get_type(type.put()), 0u);
        EXPECT_STREQ(type.get(), r.type);
    }
}

TEST_F(VerifyCertificateTest, TheNoCheckCheckerCountsWhatIsLeftAndNeedsAStatus) {
    Ref<ICertRevocationChecker> c;
    ASSERT_EQ(VeskCreateCrlCheck("qo.cert.nocheck", c.put()), 0);
    const CertificateList chain = {cert("leaf"), cert("mid"), cert("root")};
    // The checker reports its count through the status and reads there what has been checked, so a
    // missing status is an error and not an empty result.
    EXPECT_EQ(c->check_chain(chain, {}, nullptr), E_DATA_ERROR);
    Ref<ICertVerificationStatusInternal> status;
    ASSERT_EQ(VeskCreateCertVerificationStatusInternal(status.put()), 0);
    ASSERT_EQ(status->mark_checked(cert("root").get()), 0u);
    // Succeeds even though nothing was determined. With the root marked as checked, 3 - 1 = 2
    // certificates are left, and that is the number in the text.
    EXPECT_EQ(c->check_chain(chain, {}, status.get()), 0u);
    LibString t;
    ASSERT_EQ(status->get_text(t.put()), 0u);
    EXPECT_STREQ(t.get(), "Revocation status of 2 certificates could not be determined");
    // The first call marked the remaining ones as checked, so this call finds none left and the
    // text returns to OK.
    EXPECT_EQ(c->check_chain(chain, {}, status.get()), 0u);
    ASSERT_EQ(status->get_text(t.put()), 0u);
    EXPECT_STREQ(t.get(), "OK");
}

TEST_F(VerifyCertificateTest, OptionsOfTheCall) {
    // Everything needed to find leaf_revoked revoked is present, so the pass in the first row can
    // come from the option alone.
    cache({"mid"}, {"root_empty", "mid_crl"});
    // A value of the wrong kind is not converted: the text "1" is refused for verifyEngine
    // although it reads as a number. The message spells the option skipRevocationCheck even where
    // the caller wrote SkipRevocationCheck.
    const struct {
        const char* what;
        InfoAttrList options;
        // Whether a status is expected. The rows refused for their options must return none.
        std::uint32_t code;
        bool status;
        const char* error;
    } rows[] = {
        {"skipping revocation passes a revoked leaf", {{"skipRevocationCheck", boolean(true)}}, 0, true, nullptr},
        {"skipRevocationCheck not a boolean", {{"SkipRevocationCheck", text("yes")}}, E_DATA_ERROR, false,
         "Bad data for skipRevocationCheck attribute"},
        {"verifyEngine not a number", {{"verifyEngine", text("1")}}, E_DATA_ERROR, false,
         "Bad data for verifyEngine attribute"},
        {"engine 3", {{"verifyEngine", ulong_value(3)}}, E_INVALID_PARAMETER, false, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Ref<ICertVerificationStatus> st;
        EXPECT_EQ(verify("leaf_revoked", r.options, &st), r.code);
        EXPECT_EQ(bool(st), r.status);
        // A null error means that the row checks the code alone.
        if (r.error) {
            EXPECT_NE(std::string(VeskGetErrorDesc()).find(r.error), std::string::npos) << VeskGetErrorDesc();
        }
        if (st) {
            EXPECT_EQ(text_of(st.get()), "OK");
        }
    }
}

// --- the engine of the process ----------------------------------------------

TEST_F(VerifyCertificateTest, TheEngineChoiceLastsForTheProcess) {
    const struct {
        const char* what;
        std::vector<std::string> steps;
        // Fragments to be found one after another; other output may stand between them.
        std::vector<std::string> lines; // in order
    } rows[] = {
        {"Engine absent makes 1 the default; a later 2 changes nothing",
         {"verify", "engine=2", "verify"},
         {"using engine 1", "verify rc=", "engine=2 rc=0", "using engine 1"}},
        {"Engine 2 is read on every call until a default is set",
         {"engine=2", "verify", "verify", "default=1", "verify"},
         {"using engine 2", "using engine 2", "default=1 rc=0", "using engine 1"}},
        {"verifyEngine 2 picks engine 2 for the call", {"verify", "verify2", "verify"},
         {"using engine 1", "using engine 2", "using engine 1"}},
        {"a default of 3 is refused and changes nothing", {"default=2", "default=3", "verify"},
         {"default=3 rc=500", "using engine 2"}},
    };
    Buffer der;
    ASSERT_EQ(cert("leaf")->encode(der), 0u);
    // Written to the test's own directory before the loop, so one file serves the helper runs of
    // all rows while the registry root changes.
    write("target.der", der);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        testing::TempRoot root;
        {
            vyx::CfgKey k = nullptr;
            ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", "*", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
            // The inner block ends the life of this key before the helper process is started, so
            // the value is written and the key released by the time the helper reads it.
            vyx::CfgKeyPtr hold(k);
            // The trace has to be switched on for the rows to work at all: the "using engine"
            // lines are the evidence of which engine ran.
            const std::uint32_t flags = vyx::TRC_LOGIC.bits & 0xFF;
            ASSERT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
        }
        // One helper process for each row, with all steps of the row inside it. The choice lasts
        // for a process, so steps run in this test's process would be bound by whatever ran
        // before. The trace goes to standard error, which the command joins to its output.
        std::string cmd = "VESK_TRACE_STDERR=1 " + shell_quote(std::string(VESK_TEST_BINDIR) + "/verify_engine_helper") +
                          " " + shell_quote((dir_ / "target.der").string());
        for (const auto& s : r.steps) cmd += " " + s;
        int status = -1;
        const std::string out = run_command(cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        std::size_t at = 0;
        for (const auto& line : r.lines) {
            // The search goes on from the end of the previous match, so order and number both
            // count: "using engine 2" listed twice needs two separate occurrences.
            const std::size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " after offset " << at << " in\n" << out;
            // After a miss the offset stays where it was, so the remaining fragments are still
            // looked for and reported on their own.
            if (found != std::string::npos) at = found + line.size();
        }
    }
}

} // namespace
} // namespace vesk::x509obj_test
