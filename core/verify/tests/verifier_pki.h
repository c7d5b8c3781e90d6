#pragma once
// Certificates for the path verifier, made by the openssl CLI once per test
// program: a root (RSA, so that it can also sign with MD5) and below it CAs
// and leaves for each rule of path validation (basic constraints, key usage,
// path length, name constraints, critical extensions, policies, weak
// signatures), a twin of the CA, and a chain whose policy tree explodes.
#include <string>

#include "core/verify/tests/issuer_pki.h"

namespace vesk::x509obj_test {

// The sections beyond those of the issuer test PKI (root, ca, leaf_keyid ...).
inline constexpr const char* kVerifierExtensions = R"(
[ca_pl0]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
[ca_nobc]
keyUsage = critical,keyCertSign,cRLSign
[ca_false]
basicConstraints = critical,CA:false
[ca_noks]
basicConstraints = critical,CA:true
keyUsage = critical,digitalSignature,cRLSign
[ca_nc]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign
nameConstraints = critical,permitted;DNS:good.example
[ca_nc_rid]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign
nameConstraints = critical,permitted;RID:1.2.3.4
[ca_p]
basicConstraints = critical,CA:true
certificatePolicies = 1.2.3.1
[ca_any]
basicConstraints = critical,CA:true
certificatePolicies = 2.5.29.32.0
[ca_map]
basicConstraints = critical,CA:true
certificatePolicies = 1.2.3.1
policyMappings = 1.2.3.1:1.2.3.2
[ca_inhibit]
basicConstraints = critical,CA:true
certificatePolicies = 1.2.3.1
policyConstraints = inhibitPolicyMapping:0
[ca_explicit]
basicConstraints = critical,CA:true
certificatePolicies = 1.2.3.1
policyConstraints = requireExplicitPolicy:0
[ca_mapany]
basicConstraints = critical,CA:true
certificatePolicies = 1.2.3.1
policyMappings = 2.5.29.32.0:1.2.3.1
[ca_wide]
basicConstraints = critical,CA:true
certificatePolicies = 1.2.3.1, 1.2.3.2, 1.2.3.3, 1.2.3.4, 1.2.3.5, 1.2.3.6, 1.2.3.7, 1.2.3.8, 1.2.3.9, 1.2.3.10
policyMappings = WIDE_MAPS
[leaf_ca_false]
basicConstraints = CA:false
[leaf_in]
subjectAltName = DNS:www.good.example
[leaf_out]
subjectAltName = DNS:www.evil.example
[leaf_crit]
1.3.6.1.4.1.99999.1 = critical,ASN1:NULL
[leaf_noncrit]
1.3.6.1.4.1.99999.1 = ASN1:NULL
[leaf_p]
certificatePolicies = 1.2.3.1
[leaf_q]
certificatePolicies = 1.2.3.2
[leaf_wide]
certificatePolicies = 1.2.3.1
)";

struct VerifierPki : PkiTools {
    VerifierPki() {
        // Every one of ten policies mapped to each of the ten.
        std::string maps;
        for (int i = 1; i <= 10; ++i)
            for (int j = 1; j <= 10; ++j)
                maps += (maps.empty() ? "" : ", ") + std::string("1.2.3.") + std::to_string(i) + ":1.2.3." +
                        std::to_string(j);
        std::string extensions = std::string(kExtensions) + kVerifierExtensions;
        extensions.replace(extensions.find("WIDE_MAPS"), 9, maps);
        write("ext.cnf", extensions);
        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out r.key");
        for (const char* k : {"c", "l", "f"}) key(k);
        issue("root", "r", "/CN=Root/O=Vesk", "root", "", "0x01");
        issue("ca", "c", "/CN=CA/O=Vesk", "ca", "root", "0x10");
        issue("leaf", "l", "/CN=Leaf/O=Vesk", "leaf_keyid", "ca", "0x100");
        issue("self_leaf", "l", "/CN=Self Leaf/O=Vesk", "leaf_keyid", "", "0x02");
        issue("other", "f", "/CN=Other CA/O=Vesk", "ca", "root", "0x11");
        issue("leaf_other", "l", "/CN=Leaf Other/O=Vesk", "leaf_keyid", "other", "0x101");
        // The CA's name on another key: its leaf's signature fails under the CA.
        issue("ca_forged", "f", "/CN=CA/O=Vesk", "ca", "root", "0x12");
        issue("leaf_forged", "l", "/CN=Leaf Forged/O=Vesk", "leaf_keyid", "ca_forged", "0x102");
        // The CA's issuer name and serial number, other bytes, another signer.
        issue("fake_root", "f", "/CN=Root/O=Vesk", "root", "", "0x03");
        issue("ca_twin", "c", "/CN=CA/O=Vesk", "ca", "fake_root", "0x10");

        issue("ca_pl0", "c", "/CN=CA PL0/O=Vesk", "ca_pl0", "root", "0x20");
        issue("sub_pl0", "c", "/CN=Sub PL0/O=Vesk", "ca", "ca_pl0", "0x21");
        issue("leaf_sub_pl0", "l", "/CN=Leaf Sub PL0/O=Vesk", "leaf_keyid", "sub_pl0", "0x200");
        issue("leaf_pl0", "l", "/CN=Leaf PL0/O=Vesk", "leaf_keyid", "ca_pl0", "0x201");

        issue("ca_nobc", "c", "/CN=CA No BC/O=Vesk", "ca_nobc", "root", "0x30");
        issue("leaf_nobc", "l", "/CN=Leaf No BC/O=Vesk", "leaf_keyid", "ca_nobc", "0x300");
        issue("ca_false", "c", "/CN=CA False/O=Vesk", "ca_false", "root", "0x31");
        issue("leaf_false", "l", "/CN=Leaf False/O=Vesk", "leaf_keyid", "ca_false", "0x301");
        issue("ca_noks", "c", "/CN=CA No KCS/O=Vesk", "ca_noks", "root", "0x32");
        issue("leaf_noks", "l", "/CN=Leaf No KCS/O=Vesk", "leaf_keyid", "ca_noks", "0x302");
        issue("top_false", "c", "/CN=Top False/O=Vesk", "ca_false", "", "0x04");
        issue("leaf_top_false", "l", "/CN=Leaf Top False/O=Vesk", "leaf_keyid", "top_false", "0x303");
        issue("leaf_ca_false", "l", "/CN=Leaf CA False/O=Vesk", "leaf_ca_false", "ca", "0x304");

        issue("ca_nc", "c", "/CN=CA NC/O=Vesk", "ca_nc", "root", "0x40");
        issue("leaf_in", "l", "/CN=Leaf In/O=Vesk", "leaf_in", "ca_nc", "0x400");
        issue("leaf_out", "l", "/CN=Leaf Out/O=Vesk", "leaf_out", "ca_nc", "0x401");
        issue("ca_nc_rid", "c", "/CN=CA NC RID/O=Vesk", "ca_nc_rid", "root", "0x42");
        issue("leaf_nc_rid", "l", "/CN=Leaf NC RID/O=Vesk", "leaf_keyid", "ca_nc_rid", "0x405");
        issue("leaf_crit", "l", "/CN=Leaf Crit/O=Vesk", "leaf_crit", "ca", "0x402");
        issue("leaf_noncrit", "l", "/CN=Leaf Noncrit/O=Vesk", "leaf_noncrit", "ca", "0x403");
        issue("ca_md5", "c", "/CN=CA MD5/O=Vesk", "ca", "root", "0x41", " -md5");
        issue("leaf_md5", "l", "/CN=Leaf MD5/O=Vesk", "leaf_keyid", "ca_md5", "0x404");

        issue("ca_p", "c", "/CN=CA P/O=Vesk", "ca_p", "root", "0x50");
        issue("leaf_p", "l", "/CN=Leaf P/O=Vesk", "leaf_p", "ca_p", "0x500");
        issue("leaf_q", "l", "/CN=Leaf Q/O=Vesk", "leaf_q", "ca_p", "0x501");
        issue("ca_any", "c", "/CN=CA Any/O=Vesk", "ca_any", "root", "0x51");
        issue("leaf_any_p", "l", "/CN=Leaf Any P/O=Vesk", "leaf_p", "ca_any", "0x502");
        issue("ca_map", "c", "/CN=CA Map/O=Vesk", "ca_map", "root", "0x52");
        issue("leaf_map_q", "l", "/CN=Leaf Map Q/O=Vesk", "leaf_q", "ca_map", "0x503");
        issue("ca_inhibit", "c", "/CN=CA Inhibit/O=Vesk", "ca_inhibit", "root", "0x53");
        issue("ca_map_low", "c", "/CN=CA Map Low/O=Vesk", "ca_map", "ca_inhibit", "0x54");
        issue("leaf_low_q", "l", "/CN=Leaf Low Q/O=Vesk", "leaf_q", "ca_map_low", "0x504");
        issue("ca_explicit", "c", "/CN=CA Explicit/O=Vesk", "ca_explicit", "root", "0x55");
        issue("leaf_explicit_none", "l", "/CN=Leaf Explicit None/O=Vesk", "leaf_keyid", "ca_explicit", "0x505");
        issue("leaf_explicit_p", "l", "/CN=Leaf Explicit P/O=Vesk", "leaf_p", "ca_explicit", "0x506");
        issue("ca_mapany", "c", "/CN=CA Map Any/O=Vesk", "ca_mapany", "root", "0x56");
        issue("leaf_mapany", "l", "/CN=Leaf Map Any/O=Vesk", "leaf_p", "ca_mapany", "0x507");

        // Ten policies, each mapped to all ten, on every CA of a line: the
        // tree grows tenfold per CA.
        issue("wide1", "c", "/CN=Wide 1/O=Vesk", "ca_wide", "root", "0x60");
        issue("wide2", "c", "/CN=Wide 2/O=Vesk", "ca_wide", "wide1", "0x61");
        issue("wide3", "c", "/CN=Wide 3/O=Vesk", "ca_wide", "wide2", "0x62");
        issue("wide4", "c", "/CN=Wide 4/O=Vesk", "ca_wide", "wide3", "0x63");
        issue("leaf_wide", "l", "/CN=Leaf Wide/O=Vesk", "leaf_wide", "wide4", "0x600");
    }
};

// The test binary's one set of these certificates, made on first use.
inline VerifierPki& verifier_pki() {
    static VerifierPki* p = new VerifierPki;
    return *p;
}

} // namespace vesk::x509obj_test
