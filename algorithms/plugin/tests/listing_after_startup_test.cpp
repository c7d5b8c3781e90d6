// The algorithm plug-in as a started library sees it: VeskInitialize loads
// veskalg.so from the InstallDir and Modules values of the machine hive,
// after which VeskListAlgs shows its records once each in identifier
// order and every record's name and OID reach a factory of its kind.
// Identifier contents come from OpenSSL's OID encoder.
#include <openssl/bn.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_records.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/startup/startup.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using testing::kPluginRecords;
using Record = testing::PluginRecord;


// OpenSSL's contents octets of the dotted OID.
std::string openssl_contents(const char* dotted) {
    ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
    EXPECT_NE(obj, nullptr) << dotted;
    if (!obj) return {};
    std::string out(reinterpret_cast<const char*>(OBJ_get0_data(obj)), OBJ_length(obj));
    ASN1_OBJECT_free(obj);
    return out;
}

// DHParameter { prime: the 2048-bit MODP group of RFC 3526 (OpenSSL's copy),
// base 2 }: the key-agreement record needs a group to be made.
Buffer dh_parameters() {
    BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
    EXPECT_NE(p, nullptr);
    std::vector<std::uint8_t> prime(256);
    EXPECT_EQ(BN_bn2binpad(p, prime.data(), int(prime.size())), 256);
    BN_free(p);
    std::vector<std::uint8_t> der = {0x30, 0x82, 0x01, 0x08, 0x02, 0x82, 0x01, 0x01, 0x00};
    der.insert(der.end(), prime.begin(), prime.end());
    der.insert(der.end(), {0x02, 0x01, 0x02});
    Buffer b;
    EXPECT_EQ(b.assign(der.data(), der.size()), 0u);
    return b;
}

// namedCurve P-256, as OpenSSL encodes it: the EC key record needs a curve.
Buffer p256_parameters() {
    const ASN1_OBJECT* curve = OBJ_nid2obj(NID_X9_62_prime256v1);
    unsigned char* der = nullptr;
    int n = i2d_ASN1_OBJECT(curve, &der);
    EXPECT_GT(n, 0);
    Buffer b;
    EXPECT_EQ(b.assign(der, std::uint64_t(n > 0 ? n : 0)), 0u);
    OPENSSL_free(der);
    return b;
}

// The records that cannot be made without parameters get real ones.
Buffer parameters_for(const Record& r) {
    if (std::string(r.name) == "dhKeyAgreement") return dh_parameters();
    if (std::string(r.name) == "ecPublicKey") return p256_parameters();
    return Buffer{};
}

std::string text(const Buffer& b) { return b.size ? std::string(reinterpret_cast<const char*>(b.data), b.size) : ""; }

using Listed = testing::ListedAlg;

class ListingAfterStartupTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        // The hive is written by a helper: this program reaches the registry
        // layer only through the shared library, which does not export it.
        std::string dir = std::filesystem::path(VESK_ALG_MODULE_PATH).parent_path().string();
        vesk::testing::ChildProcess config("module_config_helper", {dir, "veskalg"});
        ASSERT_EQ(config.wait(std::chrono::seconds(30)), 0);
        ASSERT_EQ(VeskInitialize(kVeskInitNoListener), 0u) << VeskGetErrorDesc();
    }
    void TearDown() override { VeskShutdown(); }
};

TEST_F(ListingAfterStartupTest, ListsTheFortyOneRecordsOnceInIdentifierOrder) {
    std::vector<Listed> want = testing::expected_listing(openssl_contents);
    std::vector<Listed> got = testing::list_registered_algs();
    ASSERT_EQ(got.size(), 41u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "entry " << i << ": " << got[i].name;
}

TEST_F(ListingAfterStartupTest, EveryNameAndOidReachesAFactoryOfItsKind) {
    for (const Record& r : kPluginRecords) {
        SCOPED_TRACE(r.name);
        std::string oid = openssl_contents(r.dotted);
        Buffer oid_buffer;
        ASSERT_EQ(oid_buffer.assign(oid.data(), oid.size()), 0u);
        Buffer parameters = parameters_for(r);
        Ref<IAlgAlgorithm> by_name, by_id;
        ASSERT_EQ(VeskAlgFromName(r.name, AlgType(r.kind), parameters, by_name.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(VeskAlgFromId(oid_buffer, AlgType(r.kind), parameters, by_id.put()), 0u) << VeskGetErrorDesc();
        for (IAlgAlgorithm* alg : {by_name.get(), by_id.get()}) {
            std::uint32_t kind = 99;
            ASSERT_EQ(alg->get_type(kind), 0u);
            EXPECT_EQ(kind, r.kind);
        }
        Buffer id;
        ASSERT_EQ(by_name->get_id(id), 0u);
        EXPECT_EQ(text(id), oid);
    }
}

TEST_F(ListingAfterStartupTest, LookupsOutsideTheRecordsFailWithTheirText) {
    Ref<IAlgAlgorithm> out;
    EXPECT_EQ(VeskAlgFromName("SHA1", AlgType::hash, Buffer{}, out.put()), E_ALG_NOT_FOUND);
    EXPECT_EQ(std::string(VeskGetErrorDesc()), "Failed to locate algorithm SHA1");
    std::string sha1 = openssl_contents("1.3.14.3.2.26");
    Buffer oid;
    ASSERT_EQ(oid.assign(sha1.data(), sha1.size()), 0u);
    EXPECT_EQ(VeskAlgFromId(oid, AlgType::signature, Buffer{}, out.put()), E_ALG_NOT_FOUND);
    EXPECT_EQ(std::string(VeskGetErrorDesc()), "Failed to locate algorithm 1.3.14.3.2.26");
}

} // namespace
} // namespace vesk
