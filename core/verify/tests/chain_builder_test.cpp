// The chain builder over the stores of the test's own VESK_ROOT and
// certificates made by the openssl CLI: chains equal to what openssl verify
// shows, alternate chains on repeated requests, "badCerts", the outcomes of
// the search as a table (trusted and stop-set targets, untrusted roots,
// trusted intermediates, cross-certified CAs, the length bound), and
// VeskBuildCertificateChain.
#include "core/chain/chain_builder.h"

#include "core/chain/chain_helpers.h"
#include "core/verify/tests/chain_pki.h"
#include "core/verify/tests/chain_test_util.h"

namespace vesk::x509obj_test {
namespace {

// The serial numbers (hex) of a chain, target first.
std::vector<std::string> serials(const CertificateList& chain) {
    std::vector<std::string> out;
    for (const auto& c : chain) {
        Buffer s;
        EXPECT_EQ(c->get_serial(s), 0u);
        // Two digits for each byte and nothing between them, so a serial of two bytes reads
        // "0116", the form line_serials writes.
        out.push_back(hex(s, ""));
    }
    return out;
}

// One builder serves all requests of a test unless the test replaces it, and it remembers which
// paths it has handed out. Repeating a request therefore continues a search, and the order of the
// build calls matters.
class ChainBuilderTest : public BuilderTest<ChainPki> {
protected:
    CertificateList certs(std::initializer_list<const char*> names) {
        CertificateList out;
        for (const char* n : names) out.push_back(cert(n));
        return out;
    }
    // The list is taken by value, so the option is added to a copy and the caller's list stays as
    // it was.
    static InfoAttrList only_cache(InfoAttrList more = {}) {
        more.push_back({"onlyCacheSearch", boolean(true)});
        return more;
    }
    // The chain is emptied first, so what it holds afterwards comes from this request alone. The
    // code is returned unchecked because many tests expect a failure together with a partial
    // chain.
    std::uint32_t build(const char* target, const InfoAttrList& options, CertificateList& chain) {
        chain.clear();
        return builder_->build_chain(cert(target).get(), options, chain);
    }
    // The subjects openssl verify -show_chain prints for the target, the
    // trusted certificate and the untrusted ones, and the same lines openssl
    // prints for the certificates of our chain.
    std::vector<std::string> openssl_chain(const std::string& trusted, const std::vector<std::string>& untrusted,
                                           const std::string& target) {
        std::string bundle = "untrusted.pem";
        // Empties the bundle left by an earlier call. The first test calls this with ca_x and then
        // with ca; if both stayed in the file, openssl would have more than the one intermediate
        // meant for the path.
        std::string cmd = ": > " + bundle;
        for (const auto& u : untrusted) cmd += " && cat " + u + ".pem >> " + bundle;
        EXPECT_TRUE(pki().sh(cmd)) << pki().failure;
        int status = -1;
        // Only the one root named is trusted here, even when the builder's store holds two, so
        // openssl is held to the path under comparison.
        const std::string out = run_command("cd " + shell_quote(pki().dir.path().string()) +
                                                " && openssl verify -show_chain -CAfile " + trusted +
                                                ".pem -untrusted " + bundle + " " + target + ".pem 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        return depth_lines(out);
    }
};

// The leaf, 21, can be reached through two certificates of its CA: 12 under root 02 and 11 under
// root 01, with both roots trusted. The same request made three times gives one path, then the
// other, then a failure that still hands out a chain.
TEST_F(ChainBuilderTest, TwoPathsInTurnThenTheLongestPartialChain) {
    fill_store("TrustedCertificates", certs({"root1", "root2"}));
    fill_store("CertificateCache", certs({"ca", "ca_x"}));
    CertificateList chain;
    // The cache offers its newest certificate first.
    ASSERT_EQ(build("leaf", only_cache(), chain), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(serials(chain), (std::vector<std::string>{"21", "12", "02"}));
    EXPECT_EQ(subjects(chain), openssl_chain("root2", {"ca_x"}, "leaf"));

    ASSERT_EQ(build("leaf", only_cache(), chain), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(serials(chain), (std::vector<std::string>{"21", "11", "01"}));
    EXPECT_EQ(subjects(chain), openssl_chain("root1", {"ca"}, "leaf"));

    ASSERT_EQ(build("leaf", only_cache(), chain), E_CERT_FAILED_TO_BUILD_CHAIN);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Failed to build complete chain"), std::string::npos);
    // Both partial chains have three certificates: the one saved first.
    EXPECT_EQ(serials(chain), (std::vector<std::string>{"21", "12", "02"}));
    // Exhausted stays exhausted.
    ASSERT_EQ(build("leaf", only_cache(), chain), E_CERT_FAILED_TO_BUILD_CHAIN);
}

TEST_F(ChainBuilderTest, ABadCertificateIsLeftOutOfTheNextChain) {
    fill_store("TrustedCertificates", certs({"root1", "root2"}));
    fill_store("CertificateCache", certs({"ca", "ca_x"}));
    // Each case first receives 21, 12, 02 and then asks again with its own options. With nothing
    // rejected, 21, 11, 01 follows. Rejecting either the CA or the root of that second path leaves
    // nothing new, so the chain saved first comes back with the failure. The last row writes the
    // option as "badcerts" and expects the same effect, so the case of the name must not matter.
    const struct {
        const char* what;
        InfoAttrList second;
        std::uint32_t rc;
        std::vector<std::string> chain;
    } cases[] = {
        {"no bad certificate", only_cache(), 0, {"21", "11", "01"}},
        {"the other CA rejected", only_cache({{"badCerts", cert_list(certs({"ca"}))}}), E_CERT_FAILED_TO_BUILD_CHAIN,
         {"21", "12", "02"}},
        {"the other root rejected", only_cache({{"badcerts", cert_list(certs({"root1"}))}}),
         E_CERT_FAILED_TO_BUILD_CHAIN, {"21", "12", "02"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A builder does not offer a path twice, so without a new one the next case would continue
        // the exhausted search of the case before it.
        ASSERT_EQ(VeskCreateCertChainBuilder(builder_.put()), 0u);
        CertificateList chain;
        ASSERT_EQ(build("leaf", only_cache(), chain), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(serials(chain), (std::vector<std::string>{"21", "12", "02"}));
        EXPECT_EQ(build("leaf", k.second, chain), k.rc) << VeskGetErrorDesc();
        EXPECT_EQ(serials(chain), k.chain);
    }
}

// Each option has a value of the wrong kind: a boolean in place of a list, and a text in place of
// a boolean. The chain must stay empty, without even the target, whereas a search that fails hands
// out its partial chain.
TEST_F(ChainBuilderTest, ABadOptionEndsTheRequestBeforeAnySearch) {
    CertificateList chain;
    EXPECT_EQ(build("leaf", {{"badCerts", boolean(true)}}, chain), E_DATA_ERROR);
    EXPECT_TRUE(chain.empty());
    EXPECT_EQ(build("leaf", {{"onlyCacheSearch", text("yes")}}, chain), E_INTERNAL);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Bad data for onlyCacheSearch attribute"), std::string::npos);
    EXPECT_TRUE(chain.empty());
}

// Inputs go by the names cert() takes, while expected chains are hex serial numbers, target first.
// A row with a failure code has a chain as well, because the longest partial one is handed out.
struct Outcome {
    const char* what;
    std::vector<const char*> trusted, cache, stop_set;
    const char* target;
    std::uint32_t rc;
    std::vector<std::string> chain;
    // The outcome of a second request for the same target.
    std::uint32_t again_rc;
    std::vector<std::string> again_chain;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.what; }

// Counts down from one certificate to the other, both included. The serial is the decimal text of
// 100 + n with a zero before it: 16 gives "0116" and 2 gives "0102". The result is empty when from
// is below to.
std::vector<std::string> line_serials(int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n >= to; --n) out.push_back("0" + std::to_string(100 + n));
    return out;
}
std::vector<const char*> line_names() {
    // The table keeps bare pointers into these strings for the whole run, so they must outlive it
    // and must not move. That is why the list is static, filled only once and complete before a
    // pointer is taken. It starts at line2 because line1 is the trusted certificate.
    static std::vector<std::string> names;
    if (names.empty())
        for (int n = 2; n <= kLineLength; ++n) names.push_back("line" + std::to_string(n));
    std::vector<const char*> out;
    for (const auto& n : names) out.push_back(n.c_str());
    return out;
}

// Every row expects the second request to fail with the chain of the first. The bound shows in the
// last two rows: line16 down to line1 is 16 certificates and succeeds, while line17 stops at
// line2, also 16 certificates, one short of the trusted line1. For CAs that certify each other,
// 35, 32, 33 ends there, since going on would return to a CA already in the chain; with 34 in the
// cache the search leaves the loop and reaches root 01.
const Outcome kOutcomes[] = {
    {"a trusted target that is not self-signed", {"ca"}, {}, {}, "ca", 0, {"11"}, E_CERT_FAILED_TO_BUILD_CHAIN,
     {"11"}},
    {"a target in the stop set", {}, {}, {"leaf"}, "leaf", 0, {"21"}, E_CERT_FAILED_TO_BUILD_CHAIN, {"21"}},
    {"a self-signed target that is not trusted", {}, {}, {}, "uroot", E_CERT_NOT_TRUSTED, {"03"},
     E_CERT_FAILED_TO_BUILD_CHAIN, {"03"}},
    {"the only path ends at an untrusted root", {}, {"lone_ca", "uroot"}, {}, "lone_leaf", E_CERT_ISSUER_NOT_FOUND,
     {"22", "13", "03"}, E_CERT_FAILED_TO_BUILD_CHAIN, {"22", "13", "03"}},
    {"a trusted intermediate without its issuer", {"lone_ca"}, {}, {}, "lone_leaf", E_CERT_ISSUER_NOT_FOUND,
     {"22", "13"}, E_CERT_FAILED_TO_BUILD_CHAIN, {"22", "13"}},
    {"the stop set ends a chain at its root", {}, {"ca"}, {"root1"}, "leaf", 0, {"21", "11", "01"},
     E_CERT_FAILED_TO_BUILD_CHAIN, {"21", "11", "01"}},
    {"two partial chains of one length", {}, {"ca", "ca_x"}, {}, "leaf", E_CERT_ISSUER_NOT_FOUND, {"21", "12"},
     E_CERT_FAILED_TO_BUILD_CHAIN, {"21", "12"}},
    {"CAs certified by each other, no root", {}, {"x_by_y", "y_by_x"}, {}, "leaf_x", E_CERT_ISSUER_NOT_FOUND,
     {"35", "32", "33"}, E_CERT_FAILED_TO_BUILD_CHAIN, {"35", "32", "33"}},
    {"CAs certified by each other, one also by a root", {"root1"}, {"x_by_y", "y_by_root", "y_by_x"}, {}, "leaf_x", 0,
     {"35", "32", "34", "01"}, E_CERT_FAILED_TO_BUILD_CHAIN, {"35", "32", "34", "01"}},
    {"a chain of the longest length", {"line1"}, line_names(), {}, "line16", 0, line_serials(16, 1),
     E_CERT_FAILED_TO_BUILD_CHAIN, line_serials(16, 1)},
    {"a chain one longer than that", {"line1"}, line_names(), {}, "line17", E_CERT_ISSUER_NOT_FOUND,
     line_serials(17, 2), E_CERT_FAILED_TO_BUILD_CHAIN, line_serials(17, 2)},
};

class ChainOutcomeTest : public ChainBuilderTest, public ::testing::WithParamInterface<Outcome> {};

// Both requests go to the same builder with the same options. The checks are EXPECTs, so a wrong
// first outcome does not hide the second.
TEST_P(ChainOutcomeTest, EndsWithItsCodeAndChain) {
    const Outcome& k = GetParam();
    // The rows hold vectors, which certs() does not accept, as it takes an initializer list.
    auto named = [&](const std::vector<const char*>& names) {
        CertificateList out;
        for (const char* n : names) out.push_back(cert(n));
        return out;
    };
    fill_store("TrustedCertificates", named(k.trusted));
    fill_store("CertificateCache", named(k.cache));
    InfoAttrList options = only_cache();
    // The option is left out when the row has no stop set, so those rows run without it instead of
    // with an empty list.
    if (!k.stop_set.empty()) options.push_back({"stopSet", cert_list(named(k.stop_set))});
    CertificateList chain;
    EXPECT_EQ(build(k.target, options, chain), k.rc) << VeskGetErrorDesc();
    EXPECT_EQ(serials(chain), k.chain);
    EXPECT_EQ(build(k.target, options, chain), k.again_rc) << VeskGetErrorDesc();
    EXPECT_EQ(serials(chain), k.again_chain);
}

INSTANTIATE_TEST_SUITE_P(Table, ChainOutcomeTest, ::testing::ValuesIn(kOutcomes));

// The target is fetched anew for each request and must still be recognised as the same one. Were
// it taken for a new target, the search would start over and both requests would give the same
// chain.
TEST_F(ChainBuilderTest, AnEqualTargetOfAnotherObjectResumesTheSameSearch) {
    fill_store("TrustedCertificates", certs({"root1", "root2"}));
    fill_store("CertificateCache", certs({"ca", "ca_x"}));
    CertificateList first, second;
    ASSERT_EQ(build("leaf", only_cache(), first), 0u);
    ASSERT_EQ(build("leaf", only_cache(), second), 0u);
    EXPECT_NE(serials(first), serials(second));
}

TEST_F(ChainBuilderTest, BuildCertificateChainHandsOutThePartialChain) {
    fill_store("CertificateCache", certs({"lone_ca"}));
    CertificateList chain;
    // The issuer 13 is cached but its root 03 is in no store, so the chain ends after two
    // certificates.
    EXPECT_EQ(VeskBuildCertificateChain(cert("lone_leaf").get(), only_cache(), chain), E_CERT_ISSUER_NOT_FOUND);
    EXPECT_EQ(serials(chain), (std::vector<std::string>{"22", "13"}));
    fill_store("TrustedCertificates", certs({"uroot"}));
    // This call does not go through build(), which empties the list, so it is done by hand.
    chain.clear();
    // A new builder each time: the same call now finds the whole chain.
    EXPECT_EQ(VeskBuildCertificateChain(cert("lone_leaf").get(), only_cache(), chain), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(serials(chain), (std::vector<std::string>{"22", "13", "03"}));
    EXPECT_EQ(subjects(chain), openssl_chain("uroot", {"lone_ca"}, "lone_leaf"));
}

TEST_F(ChainBuilderTest, QueryAnswersTheBuilderAndNothingElse) {
    Ref<IBase> base;
    EXPECT_EQ(builder_->query_interface(IBase::iid, base.put_void()), 0u);
    Ref<ICertChainBuilder> again;
    EXPECT_EQ(builder_->query_interface(ICertChainBuilder::iid, again.put_void()), 0u);
    Ref<IBase> none;
    EXPECT_EQ(builder_->query_interface(ICertCertificate::iid, none.put_void()), 100u);
    // A refused query must leave the output null, or the reference would later release an object
    // it was never given.
    EXPECT_FALSE(none);
}

} // namespace
} // namespace vesk::x509obj_test
