// Answers are bounded while they arrive: a private slapd serving a 100 MiB
// value makes the fetch fail with the size error, and the process grows by
// far less than the value meanwhile (measured with its own counters); the
// bound is the MaxAnswerSize setting, for LDAP (one message, or entries
// adding up) and HTTP alike. A CRL published as PEM over HTTP is refused as
// such rather than read as nothing.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/retrieval/fetch.h"
#include "core/store/retrieval/tests/retrieval_test_util.h"
#include "core/store/retrieval/url_moniker.h"
#include "testing/http_server.h"
#include "testing/slapd.h"
#include "testing/temp_root.h"

namespace vesk::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A file of n bytes that repeat no short pattern (written in pieces).
void write_value(const std::filesystem::path& path, std::size_t n, std::uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> piece(kMiB);
    std::uint32_t x = seed;
    for (std::size_t done = 0; done < n; done += piece.size()) {
        for (char& c : piece) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), n - done)));
    }
}

// The values files for the directory, made before slapd loads them.
struct Values {
    TempDir dir;
    Values() {
        write_value(dir / "big", 100 * kMiB, 1);
        for (int i = 0; i < 3; ++i) write_value(dir / ("part" + std::to_string(i)), 700 * 1024, 10 + i);
    }
    std::string ldif() const {
        std::string l = "dn: cn=Big,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Big\nsn: Big\naudio:< file://" +
                        (dir / "big").string() + "\n\n";
        for (int i = 0; i < 3; ++i) {
            const std::string n = "Part" + std::to_string(i);
            l += "dn: cn=" + n + ",ou=parts,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: " + n + "\nsn: " + n +
                 "\naudio:< file://" + (dir / ("part" + std::to_string(i))).string() + "\n\n";
        }
        return "dn: ou=parts,dc=example,dc=org\nobjectClass: organizationalUnit\nou: parts\n\n" + l;
    }
};

// The process's resident size and its peak since the last reset, in bytes.
std::size_t status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
    return 0;
}
// Makes the peak the present size (clear_refs 5), so that the peak read
// after a call is what that call needed at most.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

void set_max_answer(std::uint32_t bytes) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "Config", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr hold(k);
    ASSERT_EQ(vyx::CfgSetValue(k, "MaxAnswerSize", vyx::CfgTypeDword, 0, 0, &bytes, sizeof bytes), vyx::CfgOk);
}

class BoundedFetch : public RootedTest {
protected:
    void SetUp() override { ASSERT_TRUE(slapd_.ready()) << slapd_.problem(); }
    std::string url(const std::string& rest) const { return slapd_.url() + "/" + rest; }

    Values values_;
    Slapd slapd_{values_.ldif(), {}, 512 * kMiB};
    HttpServer http_;
};

TEST_F(BoundedFetch, AHundredMebibyteValueFailsWithTheSizeErrorAndLittleMemory) {
    const std::string big = url("cn=Big,dc=example,dc=org?audio?base");
    // slapd does serve the whole value (ldapsearch writes it in Base64).
    int status = -1;
    const std::string count = run_command("LDAPNOINIT=1 ldapsearch -x -LLL -o ldif-wrap=no -H " + shell_quote(slapd_.url()) +
                                              " -b cn=Big,dc=example,dc=org -s base audio | wc -c",
                                          &status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(std::stoull(count), 100 * kMiB * 4 / 3);
    ASSERT_TRUE(reset_peak());
    const std::size_t before = status_bytes("VmRSS:");
    Buffer reply;
    ASSERT_EQ(reply.assign("old", 3), 0);
    EXPECT_EQ(VeskGetUrl(big.c_str(), 0, nullptr, &reply), E_DATA_ERROR);
    const std::string text = VeskGetErrorDesc();
    EXPECT_NE(text.find("larger than 16 MiB"), std::string::npos) << text;
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "old");
    // The URL iteration reports the refusal instead of ending quietly.
    IBase* handle = nullptr;
    Ref<ICertCRL> crl;
    EXPECT_EQ(VeskCrlFromUrl(big.c_str(), &handle, crl.put()), E_DATA_ERROR);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("larger than 16 MiB"), std::string::npos) << VeskGetErrorDesc();
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(crl);
    const std::size_t peak = status_bytes("VmHWM:");
    EXPECT_LT(peak - std::min(peak, before), 64 * kMiB) << "grew from " << before << " to a peak of " << peak;
}

struct BoundCase {
    const char* what;
    std::uint32_t bound; // MaxAnswerSize, 0: not set
    const char* url;     // after the server
    bool refused;
    const char* size; // as the error text gives the bound
};

const BoundCase kBounds[] = {
    {"three entries of 700 KiB under the default", 0, "ou=parts,dc=example,dc=org?audio?one", false, ""},
    {"three entries adding up past 1 MiB", 1 * kMiB, "ou=parts,dc=example,dc=org?audio?one", true, "1 MiB"},
    {"one entry of 700 KiB under 1 MiB", 1 * kMiB, "cn=Part0,ou=parts,dc=example,dc=org?audio?base", false, ""},
    {"one message past 512 KiB", 512 * 1024, "cn=Part0,ou=parts,dc=example,dc=org?audio?base", true, "524288 bytes"},
};

TEST_F(BoundedFetch, TheBoundIsASettingForLdapAndHttp) {
    const std::string body(2 * kMiB, 'x');
    http_.route("/two", {200, "", body});
    for (const BoundCase& c : kBounds) {
        SCOPED_TRACE(c.what);
        if (c.bound) set_max_answer(c.bound);
        Buffer reply;
        const std::uint32_t rc = VeskGetUrl(url(c.url).c_str(), 0, nullptr, &reply);
        const std::string text = VeskGetErrorDesc();
        if (c.refused) {
            EXPECT_EQ(rc, E_DATA_ERROR);
            EXPECT_NE(text.find(std::string("larger than ") + c.size), std::string::npos) << text;
        } else {
            EXPECT_EQ(rc, 0u) << text;
            EXPECT_GT(reply.size, 700u * 1024);
        }
        // HTTP reads the same setting: 2 MiB passes 16 MiB, not 1 MiB.
        Buffer page;
        const std::uint32_t http_rc = VeskGetUrl(http_.url("/two").c_str(), 0, nullptr, &page);
        if (c.bound && c.bound < body.size()) {
            EXPECT_EQ(http_rc, E_DATA_ERROR);
            EXPECT_NE(std::string(VeskGetErrorDesc()).find(std::string("larger than ") + c.size), std::string::npos)
                << VeskGetErrorDesc();
        } else {
            EXPECT_EQ(http_rc, 0u) << VeskGetErrorDesc();
            EXPECT_EQ(page.size, body.size());
        }
    }
}

TEST_F(BoundedFetch, APemCrlOverHttpIsRefusedAsNotDer) {
    certdb_test::OpensslCa ca{"PEM CRL CA"};
    const Bytes der = ca.crl(1);
    const std::string pem = "-----BEGIN X509 CRL-----\n" + vyx::Base64Encode(der, true) + "\n-----END X509 CRL-----\n";
    http_.route("/ca.pem.crl", {200, "", pem});
    http_.route("/ca.crl", {200, "", std::string(der.begin(), der.end())});
    IBase* handle = nullptr;
    Ref<ICertCRL> crl;
    EXPECT_EQ(VeskCrlFromUrl(http_.url("/ca.pem.crl").c_str(), &handle, crl.put()), E_DATA_ERROR);
    const std::string text = VeskGetErrorDesc();
    EXPECT_NE(text.find("Not a DER CRL"), std::string::npos) << text;
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(crl);
    // The same CRL in DER is read.
    ASSERT_EQ(VeskCrlFromUrl(http_.url("/ca.crl").c_str(), &handle, crl.put()), 0u) << VeskGetErrorDesc();
    ASSERT_TRUE(crl);
    handle->release();
}

} // namespace
} // namespace vesk::testing
