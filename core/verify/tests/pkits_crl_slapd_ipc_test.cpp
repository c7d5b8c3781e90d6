// The PKITS CRL sections a second time, with the CRLs from a private slapd
// on 127.0.0.1 loaded from pkits.ldif instead of "CertificateCache": the
// directory is the one repository of type "ldap", the checker's fetch pass
// searches it by the issuer's name, and a CRL whose signature verified is
// added to "CertificateCache". The rows and their outcomes are the cache
// pass's.
#include "core/store/retrieval/tests/retrieval_test_util.h"
#include "core/verify/tests/pkits_ldap.h"
#include "core/verify/tests/pkits_suite.h"

namespace vesk::x509obj_test {
namespace {

// The directory keeps the CRL of a distribution point named by a
// directoryName at that name's own entry; a point without URLs is searched
// by the CRL issuer's name, whose entry holds none.
constexpr const char* kAtPointEntry =
    "the directory keeps this CRL at the distribution point's own entry, and a point is searched by the CRL "
    "issuer's name";
// Delta CRLs sit in deltaRevocationList, which a search by name does not read.
constexpr const char* kDeltaAttribute =
    "the directory keeps the delta CRL in deltaRevocationList, which the search by name does not read";

// Where the directory pass answers otherwise than the cache pass; rows
// without a reason stay invalid as the document says (undetermined, or on
// hold by the base alone, instead of revoked), for the reason of their
// section's rows with one.
const struct {
    const char* section;
    std::uint32_t code;
    const char* why;
} kDirectoryOutcomes[] = {
    {"4.14.1", 5008, kAtPointEntry},    {"4.14.2", 5008, nullptr},          {"4.14.4", 5008, kAtPointEntry},
    {"4.14.10", 5008, kAtPointEntry},
    {"4.14.16", 5008, nullptr},         {"4.14.18", 5008, kAtPointEntry},   {"4.14.19", 5008, kAtPointEntry},
    {"4.14.20", 5008, nullptr},         {"4.14.21", 5008, nullptr},         {"4.14.28", 5008, kAtPointEntry},   {"4.14.29", 5008, kAtPointEntry},
    {"4.14.30", 5008, kAtPointEntry},   {"4.14.31", 5008, nullptr},         {"4.14.32", 5008, nullptr},
    {"4.14.33", 5008, kAtPointEntry},   {"4.14.34", 5008, nullptr},         {"4.15.4", 0, kDeltaAttribute},
    {"4.15.5", 5011, kDeltaAttribute},  {"4.15.6", 5011, nullptr},
};

class PkitsCrlDirectoryTest : public PkitsCrlTest {};

TEST_P(PkitsCrlDirectoryTest, RevocationOutcome) {
    pkits_ldap::PkitsDirectory directory(pkits_ldap::Directory::full);
    ASSERT_TRUE(directory.ready()) << directory.problem();
    testing::set_repository("0", directory.repository(), "ldap");
    const int searches = directory.slapd().log_count("SRCH base=");
    std::uint32_t code = row().code;
    const char* differs = row().differs;
    for (const auto& d : kDirectoryOutcomes)
        if (std::string(d.section) == row().section) {
            code = d.code;
            differs = d.why;
        }
    expect_row_outcome(code, differs);
    EXPECT_GT(directory.slapd().log_count("SRCH base="), searches) << "the directory was not searched";
}

INSTANTIATE_TEST_SUITE_P(PkitsCrlDirectory, PkitsCrlDirectoryTest,
                         ::testing::Range<std::size_t>(0, std::size(kPkitsCrlCases)), pkits_crl_row_name);

} // namespace
} // namespace vesk::x509obj_test
