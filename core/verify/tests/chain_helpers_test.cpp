// CRL issuers through the chain builder (find_crl_issuer, is_crl_issuer,
// with CRLs and certificates made by the openssl CLI) and the chain helpers:
// the boolean and time option readers and the removal of a certificate from
// "CertificateCache".
#include "core/chain/chain_helpers.h"

#include <tuple>

#include "core/cert/x509obj/crl_cache.h"
#include "core/verify/tests/chain_test_util.h"

namespace vesk::x509obj_test {
namespace {

// Works over the PKI that BuilderTest makes once per program, with a new builder_ for each test.
// cert() and crl() read their DER file again on each call, so two calls with one name give equal
// contents in separate objects. The resumed search and the removal test depend on that.
class ChainHelpersTest : public BuilderTest<Pki> {
protected:
    Ref<ICertCRL> crl(const std::string& name) { return load_crl(read_file(pki().dir / ("crl_" + name + ".der"))); }
};

TEST_F(ChainHelpersTest, CrlIssuerCandidatesOneAtATimeThenTheLocatorsCode) {
    fill_store("CertificateCache", {cert("ca"), cert("ca_reissued")});
    const InfoAttrList options{{"onlyCacheSearch", boolean(true)}};
    auto v1 = crl("v1");
    std::vector<std::string> found;
    // builder_ keeps the position of the search, so the loop repeats the same call until it gets a
    // code. Here that makes three calls: serial 1002, serial 1001, then E_CERT_ISSUER_NOT_FOUND
    // with issuer left empty.
    for (;;) {
        Ref<ICertCertificate> issuer;
        const std::uint32_t rc = builder_->find_crl_issuer(v1.get(), options, issuer.put());
        if (rc) {
            EXPECT_EQ(rc, E_CERT_ISSUER_NOT_FOUND);
            EXPECT_FALSE(issuer);
            break;
        }
        Buffer serial;
        ASSERT_EQ(issuer->get_serial(serial), 0u);
        found.push_back(hex(serial, ""));
        // Ends the test if a search keeps handing out candidates; without this bound the loop
        // would not stop.
        ASSERT_LE(found.size(), 2u);
    }
    // Newest first; an equal CRL of another object resumes the same search.
    EXPECT_EQ(found, (std::vector<std::string>{"1002", "1001"}));
    // A search tied to the address of the CRL object would start over here and answer 1002 again.
    Ref<ICertCertificate> none;
    EXPECT_EQ(builder_->find_crl_issuer(crl("v1").get(), options, none.put()), E_CERT_ISSUER_NOT_FOUND);
}

TEST_F(ChainHelpersTest, IsCrlIssuerByNameKeyIdentifierAndSignature) {
    // The return code and the flag are separate answers. A CRL of another issuer is a plain no,
    // code 0 with flag 0, while a signature that fails to verify gives a code as well as flag 0.
    const struct {
        const char* what;
        const char* cert;
        const char* crl;
        bool error;  // the signature check fails with its code
        std::uint32_t flag;
    } cases[] = {
        {"another name", "other", "v2", false, 0},
        {"no authority key identifier, signature verifies", "ca", "v1", false, 1},
        {"no authority key identifier, another key", "twin", "v1", true, 0},
        {"key identifier confirmed by the SKI", "ca", "v2", false, 1},
        {"key identifier of another SKI", "twin", "v2", false, 0},
        // No SubjectKeyIdentifier confirms the key identifier: the
        // signature decides, and it was made with another key.
        {"key identifier without an SKI to check it", "ca_noski", "v2", true, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Neither 0 nor 1, so the check below also proves that is_crl_issuer writes the flag when
        // it returns an error.
        std::uint32_t flag = 7;
        const std::uint32_t rc = builder_->is_crl_issuer(cert(k.cert).get(), crl(k.crl).get(), &flag);
        if (k.error) {
            EXPECT_NE(rc, 0u);
        } else {
            EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
        }
        EXPECT_EQ(flag, k.flag);
    }
    // The oracle agrees on the signatures the table relies on.
    for (const auto& [list, issuer, verdict] : {std::tuple{"v1", "ca", "verify OK"}, std::tuple{"v1", "twin", "verify failure"},
                                                 std::tuple{"v2", "ca_noski", "verify failure"}}) {
        int status = 0;
        // openssl crl prints its verdict on stderr, so the streams are merged before the text is
        // searched.
        const std::string out = run_command("openssl crl -inform DER -in " +
                                                (pki().dir / ("crl_" + std::string(list) + ".der")).string() +
                                                " -noout -CAfile " + (pki().dir / (std::string(issuer) + ".pem")).string() +
                                                " 2>&1",
                                            &status);
        EXPECT_NE(out.find(verdict), std::string::npos) << list << " " << issuer << ": " << out;
    }
}

// A CRL from the parsed-CRL cache whose issuer only its signature names: the
// signature is verified once per candidate certificate that it verifies
// with, and one that it does not verify with fails on every call.
TEST_F(ChainHelpersTest, IsCrlIssuerRemembersAVerifiedSignatureOfACachedCrl) {
    crl_cache_clear();
    Ref<ICertCRL> v1;
    ASSERT_EQ(load_shared_crl(buf(read_file(pki().dir / "crl_v1.der")), v1.put()), 0u) << VeskGetErrorDesc();
    const Ref<ICertCertificate> ca = cert("ca"), twin = cert("twin");
    // The first call with ca verifies (1) and the second is answered from memory (1). Each call
    // with twin verifies and fails (2, 3), and ca is still remembered afterwards (3).
    const struct {
        ICertCertificate* candidate;
        std::uint32_t flag;
        std::uint64_t verifications;  // after the call
    } steps[] = {{ca.get(), 1, 1}, {ca.get(), 1, 1}, {twin.get(), 0, 2}, {twin.get(), 0, 3}, {ca.get(), 1, 3}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        std::uint32_t flag = 7;
        (void)builder_->is_crl_issuer(steps[i].candidate, v1.get(), &flag);
        EXPECT_EQ(flag, steps[i].flag);
        EXPECT_EQ(crl_cache_counters().verifications, steps[i].verifications);
    }
    crl_cache_clear();
}

// Writes the byte as it is, so that the table can hold a boolean of 2, which must read as 1.
Ref<ISComAny> raw_bool(std::uint8_t b) {
    auto a = any_of(kAnyBoolean);
    EXPECT_EQ(a->write_u8(b), 0u);
    return a;
}

TEST_F(ChainHelpersTest, BooleanReaderAnswersOnlyForBooleans) {
    const struct {
        const char* what;
        Ref<ISComAny> value;
        bool answer;
        std::uint32_t flag;
    } cases[] = {
        {"no value", {}, false, 9},
        {"a string", text("true"), false, 9},
        {"an empty boolean", any_of(kAnyBoolean), false, 9},
        {"false", raw_bool(0), true, 0},
        {"true", raw_bool(1), true, 1},
        {"two", raw_bool(2), true, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A refused value must leave this 9 in place, so callers can preset their default before
        // calling any_get_bool.
        std::uint32_t flag = 9;
        EXPECT_EQ(any_get_bool(k.value.get(), &flag), k.answer);
        EXPECT_EQ(flag, k.flag);
    }
}

TEST_F(ChainHelpersTest, TimeReaderBringsTimesToUtc) {
    // Holds year, month and day and then ends. The reader must fail and leave the output whole,
    // although three fields could be read.
    auto short_time = any_of(kAnyTime);
    for (std::uint32_t f : {2026u, 12u, 27u}) EXPECT_EQ(short_time->write_u32(f), 0u);
    const TTime untouched{1, 1, 1, 1, 1, 1, 1, 1};
    // mindiff is local time minus UTC in minutes, so it is subtracted: 01:30 at 120 becomes 23:30
    // of the day before, and 23:00 at -90 becomes 00:30 of the next day, February 29 in the leap
    // year 2024. The result carries mindiff 0.
    const struct {
        const char* what;
        Ref<ISComAny> value;
        bool answer;
        TTime out;
    } cases[] = {
        {"no value", {}, false, untouched},
        {"a boolean", boolean(true), false, untouched},
        {"a time that ends early", short_time, false, untouched},
        {"UTC", time_value({2026, 12, 27, 5, 0, 0, 250, 0}), true, {2026, 12, 27, 5, 0, 0, 250, 0}},
        {"two hours east", time_value({2026, 12, 27, 1, 30, 0, 0, 120}), true, {2026, 12, 26, 23, 30, 0, 0, 0}},
        {"ninety minutes west", time_value({2024, 2, 28, 23, 0, 5, 7, -90}), true, {2024, 2, 29, 0, 30, 5, 7, 0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TTime t = untouched;
        EXPECT_EQ(any_get_time(k.value.get(), &t), k.answer);
        EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisec, t.mindiff}),
                  std::vector<int>({k.out.year, k.out.month, k.out.day, k.out.hour, k.out.minute, k.out.second,
                                    k.out.millisec, k.out.mindiff}));
    }
}

TEST_F(ChainHelpersTest, RemovesTheCachedCertificateOfTheSameIdentity) {
    // fakeroot has the root's issuer and serial number on another key.
    fill_store("CertificateCache", {cert("root"), cert("ca")});
    // Matching by issuer and serial number alone would remove the real root here, and the next
    // removal would then fail.
    EXPECT_EQ(remove_cached_certificate(cert("fakeroot").get()), 102u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to find cert in cache store"), std::string::npos);
    EXPECT_EQ(remove_cached_certificate(cert("root").get()), 0u) << VeskGetErrorDesc();
    Ref<ICertCertificateStore> cache;
    ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", cache.put()), 0u);
    std::uint32_t there = 9;
    ASSERT_EQ(cache->exists(cert("root").get(), &there), 0u);
    EXPECT_EQ(there, 0u);
    ASSERT_EQ(cache->exists(cert("ca").get(), &there), 0u);
    EXPECT_EQ(there, 1u);
    // Removing a certificate that is no longer there is an error, not a silent success.
    EXPECT_EQ(remove_cached_certificate(cert("root").get()), 102u);
}

} // namespace
} // namespace vesk::x509obj_test
