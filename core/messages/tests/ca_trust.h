#pragma once
// For the message tests whose certificates must verify: the openssl CA of a
// test folder (ca.pem, ca.key) alone in the trusted store of the test's
// VESK_ROOT, and its CRL (openssl ca -gencrl) listing the revoked serial
// numbers in "CertificateCache".
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cert/x509obj/crl.h"
#include "core/messages/pkcs12/tests/pkcs12_test_util.h"
#include "core/verify/tests/engine_pki.h"
#include "core/verify/tests/option_values.h"

namespace vesk::messages_test {

using pkcs12_test::Bytes;

inline void trust_ca_with_crl(const std::filesystem::path& dir, const std::vector<Bytes>& revoked) {
    using pkcs12_test::run_ok;
    using testing::shell_quote;
    const std::string cd = "cd " + shell_quote(dir.string()) + " && ";
    run_ok(cd + "openssl x509 -in ca.pem -outform DER -out ca.der");
    Buffer ca_der = pkcs12_test::buf(testing::read_file(dir / "ca.der"));
    Ref<ICertCertificate> ca;
    ASSERT_EQ(VeskLoadCertificate(&ca_der, ca.put()), 0u) << VeskGetErrorDesc();
    x509obj_test::fill_store("TrustedCertificates", {ca});

    std::string index;
    for (const Bytes& serial : revoked) {
        std::string hex;
        for (std::uint8_t b : serial) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        index += x509obj_test::revoked_entry(hex, "keyCompromise");
    }
    // The verification tests' CRL maker, in a folder of its own with a copy
    // of the CA.
    x509obj_test::PkiTools tools;
    std::filesystem::copy_file(dir / "ca.pem", tools.dir / "ca.pem");
    std::filesystem::copy_file(dir / "ca.key", tools.dir / "ca.key");
    tools.write("crl.cnf", x509obj_test::kEngineCrlConfig);
    tools.gencrl("crl.cnf", "ca_crl", "ca", index, 1);
    ASSERT_EQ(tools.failure, "");
    Buffer crl_der = pkcs12_test::buf(testing::read_file(tools.dir / "ca_crl.der"));
    Ref<ICertCRL> crl;
    ASSERT_EQ(VeskLoadCrl(&crl_der, crl.put()), 0u) << VeskGetErrorDesc();
    Ref<ICertCertificateStore> cache;
    ASSERT_EQ(VeskOpenCertificateStore("CertificateCache", cache.put()), 0u);
    ASSERT_EQ(cache->add(crl.get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
}

} // namespace vesk::messages_test
