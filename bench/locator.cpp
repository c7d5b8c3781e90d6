// The certificate locator building a three-level chain (end entity, CA,
// root) in a private VESK_ROOT whose trusted store holds the root:
//   - locator issuers cold: the CA comes from a private slapd (one LDAP
//     repository), through a new locator and so a new provider manager each
//     time, as a chain builder meets a certificate for the first time;
//   - locator issuers warm: the CA is in "CertificateCache", found before
//     any directory is asked.
// Each figure names the directory searches per chain that slapd's log
// counted. No other library does this search, so there is no anchor.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_store.h"
#include "bench/bench_util.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/store/certdb/store.h"
#include "core/store/retrieval/locator.h"
#include "testing/slapd.h"
#include "testing/temp_root.h"

namespace {

using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "locator: %s failed\n", what);
        std::exit(1);
    }
}

X509* make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    X509* x = bench::make_chain_certificate(cn, key, issuer, issuer_key, ca, serial);
    check(x != nullptr, "certificate");
    return x;
}

Bytes der_of(X509* x) {
    Bytes out = bench::der_of(x, i2d_X509);
    check(!out.empty(), "encode");
    return out;
}

Ref<ICertCertificate> load(const Bytes& der) {
    Buffer b;
    Ref<ICertCertificate> c;
    check(b.assign(der.data(), der.size()) == 0 && VeskLoadCertificate(&b, c.put()) == 0, "load");
    return c;
}

void add_to_store(const char* store, ICertCertificate* c) {
    check(bench::add_to_store(store, c), "store add");
}

void set(vyx::CfgKey k, const char* name, const std::string& value) {
    check(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)) ==
              vyx::CfgOk,
          "registry value");
}

// Leaf to root through a new locator; the length of the chain.
std::size_t build_chain(ICertCertificate* leaf) {
    CertificateLocator l;
    check(l.init_for_certificate(leaf, {}) == 0, "locator");
    std::vector<Ref<ICertCertificate>> chain{Ref<ICertCertificate>(leaf)};
    while (!l.is_self_signed(chain.back().get()) && chain.size() < 4) {
        Ref<ICertCertificate> issuer;
        check(l.next_issuer(chain.back().get(), issuer.put()) == 0, "next_issuer");
        chain.push_back(issuer);
    }
    check(chain.size() == 3, "a chain of three");
    return chain.size();
}

} // namespace

int main() {
    vesk::testing::TempRoot root;
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;

    EVP_PKEY* root_key = EVP_RSA_gen(2048);
    EVP_PKEY* ca_key = EVP_RSA_gen(2048);
    EVP_PKEY* leaf_key = EVP_RSA_gen(2048);
    check(root_key && ca_key && leaf_key, "keys");
    X509* root_cert = make_cert("Bench Root", root_key, nullptr, root_key, true, 1);
    X509* ca_cert = make_cert("Bench CA", ca_key, root_cert, root_key, true, 2);
    X509* leaf_cert = make_cert("Bench Leaf", leaf_key, ca_cert, ca_key, false, 3);
    const Bytes ca_der = der_of(ca_cert);

    // The CA's entry, named as the locator asks for "CN=Bench CA,O=Vesk".
    vesk::testing::Slapd slapd("dn: cn=Bench CA,dc=example,dc=org\nobjectClass: organizationalRole\ncn: Bench CA\n\n"
                               "dn: o=Vesk,cn=Bench CA,dc=example,dc=org\nobjectClass: organization\n"
                               "objectClass: pkiCA\no: Vesk\ncACertificate;binary:: " +
                               vyx::Base64Encode(ca_der, false) + "\n\n");
    if (!slapd.ready()) {
        std::fprintf(stderr, "locator: %s\n", slapd.problem().c_str());
        return 1;
    }
    {
        vyx::CfgKey k = nullptr;
        check(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", "Config\\Repository\\0", vyx::CfgFlagWrite | vyx::CfgFlagCreate) ==
                  vyx::CfgOk,
              "repository key");
        vyx::CfgKeyPtr hold(k);
        set(k, "Address", slapd.url() + "/dc=example,dc=org");
        set(k, "Type", "ldap");
    }
    add_to_store("TrustedCertificates", load(der_of(root_cert)).get());
    // The cache store exists, without the CA, for the cold chains.
    {
        vyx::CfgKey key = nullptr;
        check(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "CertificateCache", vyx::CfgFlagWrite | vyx::CfgFlagCreate) ==
                  vyx::CfgOk,
              "cache key");
        vyx::CfgCloseKey(key, 0);
    }
    auto leaf = load(der_of(leaf_cert));

    struct Run {
        const char* figure;
        long iters;
    };
    for (const Run& r : {Run{"locator issuers cold", 20}, Run{"locator issuers warm", 50}}) {
        const bool warm = std::string(r.figure).find("warm") != std::string::npos;
        if (warm) add_to_store("CertificateCache", load(ca_der).get());
        long chains = 0;
        const int before = slapd.log_count(" SRCH base=");
        const double seconds = bench::seconds_per_call([&] { chains += long(build_chain(leaf.get()) == 3); }, r.iters);
        const int searches = slapd.log_count(" SRCH base=") - before;
        char figure[160];
        std::snprintf(figure, sizeof figure, "%s (3 levels, %.2g directory searches per chain)", r.figure,
                      double(searches) / double(chains));
        bench::report(figure, seconds * 1e3, "ms/chain");
    }

    X509_free(leaf_cert);
    X509_free(ca_cert);
    X509_free(root_cert);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(root_key);
    return 0;
}
