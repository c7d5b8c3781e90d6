// The certificates of the simulated MyEID card as the CSP hands them to
// CryptoAPI, checked against the card's own certificate files and the
// fingerprints OpenSSL computes of them.
#include <fstream>
#include <map>
#include <iterator>

#include <gtest/gtest.h>

#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "csp/context.h"
#include "csp/tests/csp_rig.h"

namespace {

using namespace vesk::capi;
using vesk::csp::CContext;
using vesk::csp::CGlobals;
using vesk::csp::testing::CspRig;

std::vector<BYTE> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string narrow(const char16_t* s) {
    std::string out;
    for (; s && *s; ++s) out += char(*s);
    return out;
}

struct Bound {
    std::string container, provider;
    DWORD type = 0, flags = 99, params = 99, spec = 0;
};

// Every certificate of a store by its DER, with the provider binding it
// carries (container empty when it has none).
std::map<std::vector<BYTE>, Bound> contents(HCERTSTORE store) {
    std::map<std::vector<BYTE>, Bound> all;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
        Bound b;
        DWORD n = 0;
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
            std::vector<BYTE> buf(n);
            EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n));
            auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
            b = {narrow(info->pwszContainerName), narrow(info->pwszProvName), info->dwProvType, info->dwFlags,
                 info->cProvParam, info->dwKeySpec};
        }
        all[std::vector<BYTE>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded)] = b;
    }
    return all;
}

class CspCerts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
        rig_.emplace();
        ASSERT_EQ(rig_->why(), "");
        globals_ = new CGlobals();
        vesk::csp::set_globals(globals_);
    }
    void TearDown() override {
        vesk::csp::set_globals(nullptr);
        delete globals_;
    }
    // Without a value nothing is written: that case runs first.
    void skip_setting(std::optional<std::uint32_t> value) {
        if (!value) return;
        vyx::CfgKey key = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        vyx::CfgKeyPtr holder(key);
        ASSERT_EQ(vyx::CfgSetValue(key, "SkipSignCertificates", vyx::CfgTypeDword, 0, 0, &*value, sizeof *value), 0u);
    }

    std::optional<CspRig> rig_;
    CGlobals* globals_ = nullptr;
};

TEST_F(CspCerts, UserStoreBindsEachKeyCertificateToItsContainer) {
    CContext c(nullptr, "/usr/bin/test");
    ASSERT_EQ(c.Acquire(rig_->reader_path().c_str(), CRYPT_VERIFYCONTEXT), 0u) << VeskGetErrorDesc();
    const auto auth = file_bytes(rig_->cert_file("auth")), sign = file_bytes(rig_->cert_file("sign"));
    struct Case {
        const char* what;
        std::optional<std::uint32_t> skip;
        bool sign_there;
    } const cases[] = {{"no setting", std::nullopt, true}, {"1", 1u, false}, {"2", 2u, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        skip_setting(k.skip);
        HCERTSTORE store = c.GetUserCertStore();
        ASSERT_NE(store, nullptr);
        auto all = contents(store);
        EXPECT_EQ(all.size(), k.sign_there ? 2u : 1u);
        ASSERT_TRUE(all.count(auth));
        const Bound& a = all[auth];
        EXPECT_EQ(a.container, rig_->fingerprint("auth"));
        EXPECT_EQ(a.provider, "Kelvaro CSP");
        EXPECT_EQ(a.type, 1u);
        EXPECT_EQ(a.flags, 0u);
        EXPECT_EQ(a.params, 0u);
        EXPECT_EQ(a.spec, AT_KEYEXCHANGE);
        if (k.sign_there) {
            ASSERT_TRUE(all.count(sign));
            EXPECT_EQ(all[sign].container, rig_->fingerprint("sign"));
            EXPECT_EQ(all[sign].spec, AT_SIGNATURE);
        }
        EXPECT_TRUE(CertCloseStore(store, 0));
    }

    HCERTSTORE roots = c.GetRootCertStore();
    ASSERT_NE(roots, nullptr);
    auto cas = contents(roots);
    EXPECT_EQ(cas.size(), 2u);
    for (const char* ca : {"ca", "ca2"}) {
        ASSERT_TRUE(cas.count(file_bytes(rig_->cert_file(ca)))) << ca;
        EXPECT_EQ(cas[file_bytes(rig_->cert_file(ca))].container, "") << ca;
    }
    EXPECT_TRUE(CertCloseStore(roots, 0));

    // No card opened: no store.
    CContext none(nullptr, "/usr/bin/test");
    EXPECT_EQ(none.GetUserCertStore(), nullptr);
    EXPECT_EQ(none.GetRootCertStore(), nullptr);
}

TEST_F(CspCerts, UserCertOfAKeyInItsOrder) {
    const auto auth = file_bytes(rig_->cert_file("auth")), sign = file_bytes(rig_->cert_file("sign"));
    struct Case {
        std::string container;
        ALG_ID alg;
        DWORD code;
        const std::vector<BYTE>* cert;
    } const cases[] = {
        {"", CALG_RSA_KEYX, 0, &auth},
        {"", CALG_RSA_SIGN, 0, &sign},
        {rig_->fingerprint("sign"), CALG_RSA_SIGN, 0, &sign},
        // The auth certificate's container names none of the sign
        // certificates: the search falls back.
        {rig_->fingerprint("auth"), CALG_RSA_SIGN, 0, &sign},
        {"\\" + std::string("not hex at all"), CALG_RSA_KEYX, NTE_FAIL, nullptr},
        {"", CALG_RC4, NTE_FAIL, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.container + " " + std::to_string(k.alg));
        CContext c(nullptr, "/usr/bin/test");
        std::string name = rig_->reader_path() + (k.container.empty() ? "" : "\\" + k.container);
        ASSERT_EQ(c.Acquire(name.c_str(), CRYPT_VERIFYCONTEXT), 0u);
        vesk::Buffer der;
        EXPECT_EQ(c.GetUserCert(k.alg, der), k.code);
        if (k.cert) {
            EXPECT_EQ(std::vector<BYTE>(der.data, der.data + der.size), *k.cert);
        }
    }
    CContext none(nullptr, "/usr/bin/test");
    vesk::Buffer der;
    EXPECT_EQ(none.GetUserCert(CALG_RSA_KEYX, der), NTE_FAIL);
}

// Two authentication certificates on one card, only the second for smart
// card logon: without a container naming one, the logon certificate is
// handed out unless the first has no extended key usage at all (no such
// extension allows every usage). The second certificate joins the soft EID
// after the card is in, so that the card lists it second whatever order the
// folder gives.
TEST_F(CspCerts, UserCertPrefersTheSmartCardLogonCertificate) {
    vesk::testing::TempDir scratch;
    const std::string usage = "keyUsage=digitalSignature";
    const std::string logon = usage + "|extendedKeyUsage=" + vesk::csp::kSmartCardLogonOid;
    struct Card {
        const char* name;
        std::string first_ext;
        int chosen;  // with an empty container: 0 the first, 1 the second
    } const cards[] = {
        {"client", usage + "|extendedKeyUsage=clientAuth", 1},
        {"any", usage, 0},
    };
    std::vector<std::string> first, second;
    for (const auto& k : cards)
        first.push_back(vesk::csp::testing::make_soft_eid(scratch.path(), k.name, {{"auth", k.first_ext}}).at(0));
    for (const auto& k : cards) ASSERT_EQ(vesk::csp::testing::wait_for_soft_card(k.name), "");
    for (const auto& k : cards)
        second.push_back(vesk::csp::testing::make_soft_eid(scratch.path(), k.name, {{"auth-b", logon}}).at(0));
    // The in-process rescan is what adds them; the session's card server
    // has no soft EIDs, whether it answers does not matter here.
    (void)VeskRefreshReaders(0);
    for (std::size_t i = 0; i < std::size(cards); ++i) {
        const Card& k = cards[i];
        SCOPED_TRACE(k.name);
        const auto folder = vesk::paths::data_dir() / "Kelvaro" / "SoftCert" / k.name;
        const std::vector<BYTE> ders[] = {file_bytes(folder / "auth.crt"), file_bytes(folder / "auth-b.crt")};
        {
            CContext c(nullptr, "/usr/bin/test");
            ASSERT_EQ(c.Acquire((std::string("\\\\.\\") + k.name).c_str(), CRYPT_VERIFYCONTEXT), 0u);
            HCERTSTORE store = c.GetUserCertStore();
            ASSERT_NE(store, nullptr);
            auto all = contents(store);
            EXPECT_TRUE(CertCloseStore(store, 0));
            ASSERT_EQ(all.size(), 2u);
            ASSERT_TRUE(all.count(ders[0]) && all.count(ders[1]));
        }
        const std::string fps[] = {first[i], second[i]};
        struct Ask {
            std::string container;
            int expect;
        } const asks[] = {
            {"", k.chosen},
            // A container naming the other certificate still wins.
            {fps[1 - k.chosen], 1 - k.chosen},
        };
        for (const auto& a : asks) {
            SCOPED_TRACE(a.container);
            CContext c(nullptr, "/usr/bin/test");
            const std::string name =
                std::string("\\\\.\\") + k.name + (a.container.empty() ? "" : "\\" + a.container);
            ASSERT_EQ(c.Acquire(name.c_str(), CRYPT_VERIFYCONTEXT), 0u) << VeskGetErrorDesc();
            vesk::Buffer der;
            ASSERT_EQ(c.GetUserCert(CALG_RSA_KEYX, der), 0u);
            EXPECT_EQ(std::vector<BYTE>(der.data, der.data + der.size), ders[a.expect]);
        }
    }
}

} // namespace
