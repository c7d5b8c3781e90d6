// The platform chain engine over chains made by the openssl CLI: a private
// anchor through SSL_CERT_FILE, intermediates from "CertificateCache" or the
// caller, CRLs from the distribution points on a loopback HTTP server. Each
// row's pass or fail is also what openssl verify -crl_check_all says of the
// same certificates and CRLs.
#include "platform/capi/platform_chain_engine.h"

#include <cstdlib>
#include <ctime>

#include "core/runtime/base/errors.h"
#include "core/store/certdb/store.h"
#include "core/verify/tests/issuer_pki.h"
#include "testing/http_server.h"
#include "testing/loopback.h"

namespace vesk::capi_test {
namespace {

using x509obj_test::Bytes;
using x509obj_test::PkiTools;
using testing::read_file;

// One server for the whole process, made on first use and never deleted. Its routes and hit counts
// therefore outlive a single test, and a test that counts requests has to compare with the count
// it started from.
testing::HttpServer& server() {
    static testing::HttpServer* s = new testing::HttpServer;
    return *s;
}

// The openssl extension sections that the certificates are issued with. The distribution point is
// the main difference between the leaf sections: the CA's CRL, the same path under the dead base
// address, a CRL signed by another key, or none at all. The [notca] section leaves out
// basicConstraints.
std::string extensions(const std::string& http, const std::string& dead) {
    return R"(
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:)" +
           http + R"(/root.crl
[leaf]
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:)" +
           http + R"(/ca.crl
[leaf_dead]
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:)" +
           dead + R"(/ca.crl
[leaf_forged]
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:)" +
           http + R"(/forged.crl
[leaf_nocdp]
authorityKeyIdentifier = keyid
[notca]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";
}

// The [gen] section makes CRLs and [issue] signs the one leaf that needs fixed dates. openssl
// expands $ENV:: values while it loads the file, so DB and NUM must be set for either section.
constexpr const char* kCaConfig = R"(
[gen]
database = $ENV::DB
crlnumber = $ENV::NUM
default_md = sha256
default_crl_days = 30
[issue]
database = issued.idx
new_certs_dir = .
serial = issued.srl
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
)";

// Index lines of openssl ca: a revoked serial.
std::string revoked(const std::string& serial) {
    // The fields are separated by tabs: status, expiry, revocation time with its reason, serial,
    // file name and subject. The serial must be the certificate's own in hex with an even number
    // of digits, so "0102" revokes the leaf issued with 0x0102.
    return "R\t301231000000Z\t250101000000Z,keyCompromise\t" + serial + "\tunknown\t/CN=x\n";
}

// Builds every key, certificate and CRL in one directory when constructed, and puts the CRLs on
// the server. Order matters: a signer must exist before what it signs, and a CRL before it is
// served. Errors are kept in failure, which the fixture checks before each test, because a
// constructor cannot use the fatal assertions.
struct EnginePki : PkiTools {
    EnginePki() {
        // The second address is a loopback port picked as free, so that a fetch from it finds no
        // listener.
        write("ext.cnf", extensions(server().url(""), "http://127.0.0.1:" + std::to_string(testing::free_loopback_port())));
        write("ca.cnf", kCaConfig);
        for (const char* k : {"r", "c", "c2", "l", "o", "f", "n"}) key(k);
        issue("root", "r", "/CN=Engine Root/O=Vesk", "root", "", "0x01");
        issue("ca", "c", "/CN=Engine CA/O=Vesk", "ca", "root", "0x10");
        // Serial 0x11 is the one that the root's CRL lists as revoked, so a leaf under this CA is
        // sound itself but has a revoked issuer.
        issue("ca2", "c2", "/CN=Engine CA 2/O=Vesk", "ca", "root", "0x11");
        issue("other_root", "o", "/CN=Other Root/O=Vesk", "root", "", "0x02");
        cert("leaf_good", "l", "/CN=Leaf good/O=Vesk", "leaf", "ca", "0x0101");
        cert("leaf_revoked", "l", "/CN=Leaf revoked/O=Vesk", "leaf", "ca", "0x0102");
        cert("leaf_dead", "l", "/CN=Leaf dead/O=Vesk", "leaf_dead", "ca", "0x0103");
        cert("leaf_nocdp", "l", "/CN=Leaf no CDP/O=Vesk", "leaf_nocdp", "ca", "0x0104");
        cert("leaf_forged", "l", "/CN=Leaf forged CRL/O=Vesk", "leaf_forged", "ca", "0x0105");
        cert("leaf_ca2", "l", "/CN=Leaf under CA 2/O=Vesk", "leaf", "ca2", "0x0201");
        cert("leaf_other", "l", "/CN=Leaf other/O=Vesk", "leaf", "other_root", "0x0301");
        // An issuer that is no CA (no basic constraints); its CRL and the
        // root's are found by name.
        issue("notca", "n", "/CN=Not a CA/O=Vesk", "notca", "root", "0x13");
        cert("leaf_notca", "l", "/CN=Leaf under no CA/O=Vesk", "leaf_nocdp", "notca", "0x0401");
        // Valid only in January 2020.
        sh("openssl req -new -key l.key -subj '/CN=Leaf expired' -config ext.cnf -out expired.csr");
        // openssl ca needs its index file to exist, even if empty, and takes the next serial from
        // the other file: 0106 follows the leaves 0x0101 to 0x0105.
        sh(": > issued.idx && echo 0106 > issued.srl");
        // The [gen] section reads DB and NUM from the environment.
        sh("DB=issued.idx NUM=issued.srl openssl ca -batch -config ca.cnf -name issue -cert ca.pem -keyfile ca.key -in expired.csr -notext "
           "-startdate 20200101000000Z -enddate 20200201000000Z -extfile ext.cnf -extensions leaf "
           "-out leaf_expired.pem");
        sh("openssl x509 -in leaf_expired.pem -outform DER -out leaf_expired.der");
        // leaf_good with one letter of its name changed: its signature fails.
        Bytes good = read_file(dir / "leaf_good.der");
        const std::string from = "Leaf good";
        auto at = std::search(good.begin(), good.end(), from.begin(), from.end());
        if (at == good.end()) {
            failure = "no name in leaf_good.der";
        } else {
            // Index 8 of "Leaf good" is the final "d", giving "Leaf gooe". The length stays the
            // same, so the DER still parses and only the signature no longer fits. The issuer is
            // named "Engine CA", so the first match is the subject.
            at[8] = 'e';
            write_bytes("leaf_badsig.der", good);
            sh("openssl x509 -inform DER -in leaf_badsig.der -out leaf_badsig.pem");
        }
        // The CA's name on another key: its CRL does not verify.
        issue("ca_forged", "f", "/CN=Engine CA/O=Vesk", "ca", "root", "0x12");

        // Each serial is revoked by the CA that issued it: 11 is the second intermediate, under
        // the root, and 0102 is the revoked leaf, under the CA. The forged CRL below lists
        // nothing, so an engine that took it without checking the signature would accept its leaf.
        crl("root_crl", "root", revoked("11"), 1);
        crl("ca_crl", "ca", revoked("0102"), 5);
        crl("forged_crl", "ca_forged", "", 5);
        crl("notca_crl", "notca", "", 1);
        write("anchor.pem", read_text("root.pem"));
        sh("mkdir -p nocerts");
        serve("/root.crl", "root_crl.der");
        serve("/ca.crl", "ca_crl.der");
        serve("/forged.crl", "forged_crl.der");
    }
    void write_bytes(const std::string& leaf, const Bytes& b) {
        FILE* f = std::fopen((dir / leaf).c_str(), "wb");
        // A failed open and a short write are both recorded, and the file is closed below only if
        // it was opened.
        if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size()) failure = "cannot write " + leaf;
        if (f) std::fclose(f);
    }
    std::string read_text(const std::string& leaf) {
        const Bytes b = read_file(dir / leaf);
        return std::string(b.begin(), b.end());
    }
    void serve(const std::string& path, const std::string& leaf) {
        // The body is read from disk once, at this call; changing the file later does not change
        // what the server sends.
        server().route(path, testing::HttpRoute{200, "Content-Type: application/pkix-crl\r\n", read_text(leaf), 0, false});
    }
    // name.pem and name.der: the signer's CRL listing the index lines.
    void crl(const std::string& name, const std::string& signer, const std::string& index, int number) {
        write(name + ".idx", index);
        // openssl reads the number as hex with an even number of digits, so 5 is written as "05".
        // The prefix suits single-digit numbers only: 10 would become "010".
        write(name + ".num", "0" + std::to_string(number) + "\n");
        sh("DB=" + name + ".idx NUM=" + name + ".num openssl ca -batch -gencrl -config ca.cnf -name gen -keyfile " +
           signer + ".key -cert " + signer + ".pem -out " + name + ".pem");
        sh("openssl crl -in " + name + ".pem -outform DER -out " + name + ".der");
    }
};

// Built at the first call and shared by all tests in the process, since running openssl this often
// is slow. rows() does not use it, so listing the tests makes no certificates.
EnginePki& pki() {
    static EnginePki* p = new EnginePki;
    return *p;
}

// The verdict starts at 0xffffffff because 0 means the chain passed; a call that never writes the
// verdict cannot then look like a pass.
struct Outcome {
    std::uint32_t rc = 0;
    std::uint32_t verdict = 0xffffffffu;
    CertificateList chain;
};

// Points the trusted certificates at the test's own anchor and offers the steps the tests share:
// load a file as an object, put certificates or CRLs in "CertificateCache", run the engine, and
// turn the returned chain back into file names.
class ChainEngineTest : public testing::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        ASSERT_EQ(pki().failure, "");
        // Only the test's anchor is trusted.
        ::setenv("SSL_CERT_FILE", (pki().dir / "anchor.pem").c_str(), 1);
        ::setenv("SSL_CERT_DIR", (pki().dir / "nocerts").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }

    Ref<ICertCertificate> load(const std::string& name) {
        const Bytes der = read_file(pki().dir / (name + ".der"));
        Buffer b;
        // EXPECT is used because the fatal ASSERT macros work only in functions returning void.
        EXPECT_EQ(b.assign(der.data(), der.size()), 0u);
        Ref<ICertCertificate> c;
        EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << name << ": " << VeskGetErrorDesc();
        return c;
    }
    void cache(const std::vector<std::string>& names) {
        Ref<ICertCertificateStore> s;
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u) << VeskGetErrorDesc();
        for (const auto& n : names) ASSERT_EQ(s->add(load(n).get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
    }
    void cache_crl(const std::string& name) {
        const Bytes der = read_file(pki().dir / (name + ".der"));
        Buffer b;
        ASSERT_EQ(b.assign(der.data(), der.size()), 0u);
        Ref<ICertCRL> crl;
        ASSERT_EQ(VeskLoadCrl(&b, crl.put()), 0u) << VeskGetErrorDesc();
        Ref<ICertCertificateStore> s;
        ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(s->add(crl.get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
    }
    // The CRLs "CertificateCache" holds.
    std::size_t cached_crls() {
        Ref<ICertCertificateStore> s;
        EXPECT_EQ(VeskOpenCertificateStore("CertificateCache", s.put()), 0u);
        std::size_t n = 0;
        // list keeps its position in this pointer, which starts null and is passed again on each
        // call. It is a raw pointer, so it is released by hand after the loop. Any nonzero code
        // ends the count, the end of the list included.
        IBase* it = nullptr;
        for (;;) {
            Ref<IBase> object;
            if (s->list(&it, object.put()) != 0) break;
            if (object.query<ICertCRL>()) ++n;
        }
        if (it) it->release();
        return n;
    }
    // Loads fresh objects by file name. The overload below takes objects that are already loaded,
    // for a test that must recognise its own objects in the result.
    Outcome run(const std::string& target, const std::vector<std::string>& extras = {}, const TTime* time = nullptr) {
        CertificateList extra;
        for (const auto& n : extras) extra.push_back(load(n));
        return run(load(target), extra, time);
    }
    Outcome run(const Ref<ICertCertificate>& target, const CertificateList& extra, const TTime* time) {
        Outcome o;
        // rc tells whether the engine could do its work and verdict what it found: a revoked leaf
        // gives rc 0 with a nonzero verdict.
        o.rc = platform_chain_engine()->get_chain_status(target.get(), extra, time, &o.verdict, o.chain);
        return o;
    }
    // The leaf names of the chain's certificates, by their DER.
    std::vector<std::string> names(const CertificateList& chain) {
        std::vector<std::string> out;
        for (const auto& c : chain) {
            Buffer der;
            EXPECT_EQ(c->encode(der), 0u);
            std::string name = "?";
            for (const char* n : {"root", "ca", "ca2", "other_root", "leaf_good", "leaf_revoked", "leaf_dead",
                                  "leaf_nocdp", "leaf_forged", "leaf_ca2", "leaf_other", "leaf_expired",
                                  "leaf_badsig", "notca", "leaf_notca"}) {
                const Bytes b = read_file(pki().dir / (std::string(n) + ".der"));
                // The sizes are compared first because this form of std::equal reads as many bytes
                // from der.data as the file has. A certificate that matches no file stays "?",
                // which fails the comparison with the expected chain.
                if (b.size() == der.size && std::equal(b.begin(), b.end(), der.data)) name = n;
            }
            out.push_back(name);
        }
        return out;
    }
};

// 0 when openssl verify accepts the target with the given untrusted
// certificates and CRL files, at the given time (0: now).
int openssl_verify(const std::string& target, const std::vector<std::string>& untrusted,
                   const std::vector<std::string>& crls, std::time_t at) {
    // With -crl_check_all openssl wants a CRL for every certificate in the chain, the root
    // included, so even a row for the root alone passes root_crl.
    std::string cmd = "openssl verify -CAfile anchor.pem -crl_check_all";
    if (!untrusted.empty()) {
        std::string bundle;
        for (const auto& u : untrusted) bundle += pki().read_text(u + ".pem");
        // The target is part of the bundle's name, and the command below first changes to the PKI
        // directory, so all file names are relative to it.
        pki().write("untrusted_" + target + ".pem", bundle);
        cmd += " -untrusted untrusted_" + target + ".pem";
    }
    for (const auto& c : crls) cmd += " -CRLfile " + c + ".pem";
    if (at) cmd += " -attime " + std::to_string(at);
    int status = 0;
    (void)testing::run_command("cd " + testing::shell_quote(pki().dir.path().string()) + " && " + cmd + " " +
                                   target + ".pem 2>&1",
                               &status);
    return status;
}

// One case for both judges: the engine gets extras, cached and cached_crls, while openssl gets
// extras and cached together as untrusted certificates, plus crls. A verdict of 0 is a pass.
struct Row {
    const char* name;
    const char* target;
    std::vector<std::string> extras; // handed to the engine
    std::vector<std::string> cached; // in "CertificateCache" beforehand
    std::vector<std::string> cached_crls;
    std::int64_t shift;              // seconds from now to the verification time (0: no time given)
    std::uint32_t verdict;
    std::vector<std::string> chain;  // what the engine built
    std::vector<std::string> crls;   // what openssl verify gets
};

// Where the engine cannot get the CA's CRL, the last column leaves out ca_crl so that openssl
// fails as well. Failing rows still expect the chain as far as it was built: just the leaf when
// its issuer is missing. At 90 days ahead or 400 days back the 30-day CRLs are out of their period
// too, so those rows also settle that 5004 is the verdict reported.
const std::vector<Row>& rows() {
    const std::vector<std::string> both = {"ca_crl", "root_crl"};
    static const std::vector<Row> r = {
        {"GoodChainFromCache", "leaf_good", {}, {"ca"}, {}, 0, 0, {"leaf_good", "ca", "root"}, both},
        {"GoodChainFromCallersExtras", "leaf_good", {"ca"}, {}, {}, 0, 0, {"leaf_good", "ca", "root"}, both},
        {"GoodChainAtGivenTime", "leaf_good", {}, {"ca"}, {}, 86400, 0, {"leaf_good", "ca", "root"}, both},
        {"RevokedLeaf", "leaf_revoked", {}, {"ca"}, {}, 0, 5010, {"leaf_revoked", "ca", "root"}, both},
        {"RevokedIntermediate", "leaf_ca2", {}, {"ca2"}, {}, 0, 5010, {"leaf_ca2", "ca2", "root"}, both},
        {"ExpiredLeaf", "leaf_expired", {}, {"ca"}, {}, 0, 5004, {"leaf_expired", "ca", "root"}, both},
        {"ExpiredAtGivenTime", "leaf_good", {}, {"ca"}, {}, 90 * 86400, 5004, {"leaf_good", "ca", "root"}, both},
        {"NotYetValidAtGivenTime", "leaf_good", {}, {"ca"}, {}, -400 * 86400, 5004, {"leaf_good", "ca", "root"}, both},
        {"MissingIssuer", "leaf_good", {}, {}, {}, 0, 5001, {"leaf_good"}, both},
        {"BadSignature", "leaf_badsig", {}, {"ca"}, {}, 0, 5026, {"leaf_badsig", "ca", "root"}, both},
        {"UntrustedRoot", "leaf_other", {"other_root"}, {}, {}, 0, 5002, {"leaf_other", "other_root"}, both},
        // The root's own revocation is not checked.
        {"TrustedRootItself", "root", {}, {}, {}, 0, 0, {"root"}, both},
        {"UntrustedSelfSigned", "other_root", {}, {}, {}, 0, 5002, {"other_root"}, both},
        {"UnreachableDistributionPoint", "leaf_dead", {}, {"ca"}, {}, 0, 5008, {"leaf_dead", "ca", "root"}, {"root_crl"}},
        {"CrlsOfTheIssuerNamesFromCache", "leaf_nocdp", {}, {"ca"}, {"ca_crl", "root_crl"}, 0, 0,
         {"leaf_nocdp", "ca", "root"}, both},
        {"IssuerThatIsNoCa", "leaf_notca", {}, {"notca"}, {"notca_crl", "root_crl"}, 0, 5012,
         {"leaf_notca", "notca", "root"}, {"notca_crl", "root_crl"}},
        {"NoDistributionPointNorCrl", "leaf_nocdp", {}, {"ca"}, {}, 0, 5008, {"leaf_nocdp", "ca", "root"}, {"root_crl"}},
        {"CrlThatDoesNotVerify", "leaf_forged", {}, {"ca"}, {}, 0, 5008, {"leaf_forged", "ca", "root"},
         {"forged_crl", "root_crl"}},
    };
    return r;
}

// The parameter is an index into rows(), and the row's name becomes the test's name, so names must
// be unique and use only letters, digits and underscores.
class EngineRowTest : public ChainEngineTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(EngineRowTest, VerdictAndChainAsOpensslJudges) {
    const Row& row = rows()[GetParam()];
    cache(row.cached);
    for (const auto& c : row.cached_crls) cache_crl(c);
    std::time_t at = 0;
    TTime t{};
    if (row.shift) {
        at = std::time(nullptr) + row.shift;
        std::tm tm{};
        ASSERT_NE(gmtime_r(&at, &tm), nullptr);
        // struct tm counts years from 1900 and months from 0, so tm_year 126 and tm_mon 0 become
        // January 2026. The time is UTC, and openssl gets the same moment as seconds in at.
        t = TTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 0};
    }
    const Outcome o = run(row.target, row.extras, row.shift ? &t : nullptr);
    ASSERT_EQ(o.rc, 0u) << VeskGetErrorDesc();
    EXPECT_EQ(o.verdict, row.verdict);
    EXPECT_EQ(names(o.chain), row.chain);
    // openssl knows nothing of "CertificateCache", so it is handed the cached certificates along
    // with the caller's.
    std::vector<std::string> untrusted = row.extras;
    untrusted.insert(untrusted.end(), row.cached.begin(), row.cached.end());
    // Only pass or fail is compared, as openssl's exit status does not carry the engine's verdict
    // numbers.
    EXPECT_EQ(openssl_verify(row.target, untrusted, row.crls, at) == 0, row.verdict == 0)
        << "openssl verify judges otherwise";
}

// rows() is called while the tests are being registered, before main runs; a static inside a
// function is ready by then whatever the order of initialisation.
INSTANTIATE_TEST_SUITE_P(Rows, EngineRowTest, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const auto& info) { return std::string(rows()[info.param].name); });

// The chain hands back the caller's own objects where they came from it.
TEST_F(ChainEngineTest, ChainKeepsTheCallersObjects) {
    // Held in a variable because each load makes a separate object; comparing pointers then shows
    // that the engine returned these very ones. The root, chain[2], comes from the anchor file, so
    // there is no caller's object to compare it with.
    const Ref<ICertCertificate> leaf = load("leaf_good");
    const CertificateList extra{load("ca")};
    const Outcome o = run(leaf, extra, nullptr);
    ASSERT_EQ(o.rc, 0u) << VeskGetErrorDesc();
    ASSERT_EQ(o.verdict, 0u);
    ASSERT_EQ(o.chain.size(), 3u);
    EXPECT_EQ(o.chain[0].get(), leaf.get());
    EXPECT_EQ(o.chain[1].get(), extra[0].get());
}

// A fetched CRL that verified is cached, so a second verification fetches
// nothing; one that does not verify never enters the cache.
TEST_F(ChainEngineTest, FetchedCrlIsCachedOnlyOnceVerified) {
    cache({"ca"});
    const int ca_before = server().hits("/ca.crl");
    const int root_before = server().hits("/root.crl");
    EXPECT_EQ(run("leaf_good").verdict, 0u) << VeskGetErrorDesc();
    // One fetch for each link: the leaf names ca.crl and the CA names root.crl. The root has no
    // distribution point, so two CRLs end up in the cache.
    EXPECT_EQ(server().hits("/ca.crl"), ca_before + 1);
    EXPECT_EQ(server().hits("/root.crl"), root_before + 1);
    EXPECT_EQ(run("leaf_good").verdict, 0u) << VeskGetErrorDesc();
    EXPECT_EQ(server().hits("/ca.crl"), ca_before + 1) << "the second verification fetched again";
    EXPECT_EQ(server().hits("/root.crl"), root_before + 1);
    EXPECT_EQ(cached_crls(), 2u);

    const int forged_before = server().hits("/forged.crl");
    // The CRL is fetched, as the hit count shows, but the real CA's key does not verify it, so the
    // leaf is left without a usable CRL and the cache still holds two.
    EXPECT_EQ(run("leaf_forged").verdict, 5008u);
    EXPECT_EQ(server().hits("/forged.crl"), forged_before + 1);
    EXPECT_EQ(cached_crls(), 2u) << "the forged CRL entered the cache";
}

TEST_F(ChainEngineTest, TimeThatIsNoDateIsRefused) {
    cache({"ca"});
    // Month 13, 29 February in a year that is not a leap year, hour 24, and all zeros: each has a
    // field out of range for a real date.
    for (TTime t : {TTime{2026, 13, 1, 0, 0, 0, 0, 0}, TTime{2026, 2, 29, 0, 0, 0, 0, 0},
                    TTime{2026, 1, 1, 24, 0, 0, 0, 0}, TTime{0, 0, 0, 0, 0, 0, 0, 0}}) {
        Outcome o = run("leaf_good", {}, &t);
        EXPECT_EQ(o.rc, 502u) << t.year << "-" << t.month << "-" << t.day;
        EXPECT_STREQ(VeskGetErrorDesc(), "Internal error SystemTimeToFileTime failed");
        // Still the starting value from Outcome: the engine refuses the time before it writes a
        // verdict or a chain.
        EXPECT_EQ(o.verdict, 0xffffffffu);
        EXPECT_TRUE(o.chain.empty());
    }
}

} // namespace
} // namespace vesk::capi_test
