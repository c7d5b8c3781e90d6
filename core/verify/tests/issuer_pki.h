#pragma once
// A small PKI made by the openssl CLI once per test program, for the issuer
// tests and the locator: a root, a CA with twins (reissued, self-signed,
// without SubjectKeyIdentifier, forged with its key identifier), leaves with
// every form of authority key identifier, and the CA's CRLs.
#include <cstdio>
#include <string>

#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk::x509obj_test {

// Extension sections of the PKI; "none" keeps openssl from adding its defaults.
inline constexpr const char* kExtensions = R"(
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always,issuer:always
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ca_noski]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = none
authorityKeyIdentifier = keyid:always
[leaf_keyid]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf_issuer]
subjectKeyIdentifier = none
authorityKeyIdentifier = issuer:always
[leaf_full]
subjectKeyIdentifier = none
authorityKeyIdentifier = keyid:always,issuer:always
[leaf_none]
subjectKeyIdentifier = none
authorityKeyIdentifier = none
)";

// The CA's CRLs: a version 1 list without extensions and version 2 lists
// with a CRL number and an authority key identifier.
inline constexpr const char* kCaConfig = R"(
[v1]
database = index.txt
default_md = sha256
default_crl_days = 30
[v2]
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
)";

// The openssl CLI in a folder of its own: keys and certificates by name
// (name.key, name.pem, name.der), the first failure kept.
struct PkiTools {
    TempDir dir;
    std::string failure;

    bool sh(const std::string& cmd) {
        int status = 0;
        const std::string out = run_command("cd " + shell_quote(dir.path().string()) + " && " + cmd + " 2>&1", &status);
        if (status != 0 && failure.empty()) failure = cmd + ":\n" + out;
        return status == 0;
    }
    void write(const std::string& leaf, const std::string& text) {
        FILE* f = std::fopen((dir / leaf).c_str(), "w");
        if (!f) {
            failure = "cannot write " + leaf;
            return;
        }
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    // name.pem and name.der for the key, subject and section, issued by the
    // issuer (or self-signed when the issuer is empty).
    void cert(const std::string& name, const std::string& key, const std::string& subject, const std::string& section,
              const std::string& issuer, const std::string& serial, const std::string& extra = "") {
        if (issuer.empty()) {
            sh("openssl req -x509 -new -key " + key + ".key -subj " + shell_quote(subject) +
               " -config ext.cnf -extensions " + section + " -days 30 -sha256 -set_serial " + serial + " -out " +
               name + ".pem");
        } else {
            sh("openssl req -new -key " + key + ".key -subj " + shell_quote(subject) + " -config ext.cnf -out " + name +
               ".csr");
            sh("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
               ".key -extfile ext.cnf -extensions " + section + " -days 30 -sha256 -set_serial " + serial + extra +
               " -out " + name + ".pem");
        }
        sh("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    }
    // As cert(), with the key copied to name.key, where cert() looks for the
    // key of an issuer.
    void issue(const std::string& name, const std::string& key, const std::string& subject,
               const std::string& section, const std::string& issuer, const std::string& serial,
               const std::string& extra = "") {
        cert(name, key, subject, section, issuer, serial, extra);
        if (name != key) sh("cp " + key + ".key " + name + ".key");
    }
    // name.pem and name.der: the signer's CRL listing the index lines (of
    // openssl ca), made by openssl ca -gencrl with the section "gen" of
    // `config`, which takes its database and crlnumber files from $ENV::DB
    // and $ENV::NUM; `env` sets further variables, `extra` adds options.
    void gencrl(const std::string& config, const std::string& name, const std::string& signer,
                const std::string& index, int number, const std::string& env = "", const std::string& extra = "") {
        write(name + ".idx", index);
        char num[16];
        std::snprintf(num, sizeof num, "%02X\n", number);
        write(name + ".num", num);
        sh("DB=" + name + ".idx NUM=" + name + ".num " + env + " openssl ca -batch -gencrl -config " + config +
           " -name gen -keyfile " + signer + ".key -cert " + signer + ".pem -out " + name + ".pem" + extra);
        sh("openssl crl -in " + name + ".pem -outform DER -out " + name + ".der");
    }
    void key(const std::string& name) {
        sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + name + ".key");
    }

};

struct Pki : PkiTools {
    Pki() {
        write("ext.cnf", kExtensions);
        write("ca.cnf", kCaConfig);
        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.key");
        for (const char* k : {"ca", "noski", "other", "forged", "leaf", "fakeroot"}) key(k);
        cert("root", "root", "/CN=Root/O=Vesk", "root", "", "0x0100");
        cert("ca", "ca", "/CN=CA/O=Vesk", "ca", "root", "0x1001");
        // The same key and name again under another serial number.
        cert("ca_reissued", "ca", "/CN=CA/O=Vesk", "ca", "root", "0x1002");
        cert("ca_noski", "noski", "/CN=CA/O=Vesk", "ca_noski", "root", "0x1003");
        cert("other", "other", "/CN=Other CA/O=Vesk", "ca", "root", "0x1004");
        // The CA's key and name, signed by itself: another issuer name.
        cert("ca_self", "ca", "/CN=CA/O=Vesk", "ca", "", "0x1006");
        // The CA's name and key identifier on another key.
        std::string ski;
        {
            int status = 0;
            ski = run_command("cd " + shell_quote(dir.path().string()) +
                                  " && openssl x509 -in ca.pem -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' \\n'",
                              &status);
        }
        write("forged.cnf", std::string(kExtensions) + "[forged]\nbasicConstraints = critical,CA:true\n"
                                                       "subjectKeyIdentifier = " + ski + "\n");
        sh("openssl req -new -key forged.key -subj /CN=CA/O=Vesk -config ext.cnf -out forged.csr");
        sh("openssl x509 -req -in forged.csr -CA root.pem -CAkey root.key -extfile forged.cnf -extensions forged "
           "-days 30 -sha256 -set_serial 0x1005 -out forged.pem");
        sh("openssl x509 -in forged.pem -outform DER -out forged.der");
        // A root of the same name on another key, issuing the CA's serial number.
        cert("fakeroot", "fakeroot", "/CN=Root/O=Vesk", "root", "", "0x0100");
        // The root's name as issuer and subject, on another key, signed by the root.
        cert("rootlike", "fakeroot", "/CN=Root/O=Vesk", "ca", "root", "0x3001");
        cert("twin", "other", "/CN=CA/O=Vesk", "ca", "fakeroot", "0x1001");
        cert("leaf_keyid", "leaf", "/CN=Leaf keyid/O=Vesk", "leaf_keyid", "ca", "0x2001");
        cert("leaf_issuer", "leaf", "/CN=Leaf issuer/O=Vesk", "leaf_issuer", "ca", "0x2002");
        cert("leaf_full", "leaf", "/CN=Leaf full/O=Vesk", "leaf_full", "ca", "0x2003");
        cert("leaf_none", "leaf", "/CN=Leaf none/O=Vesk", "leaf_none", "ca", "0x2004");
        sh(": > index.txt && echo 01 > crlnumber");
        for (const char* v : {"v1", "v2", "v2b"}) {
            const std::string section = std::string(v) == "v1" ? "v1" : "v2";
            sh("openssl ca -batch -gencrl -config ca.cnf -name " + section + " -keyfile ca.key -cert ca.pem -out crl_" +
               v + ".pem");
            sh("openssl crl -in crl_" + std::string(v) + ".pem -outform DER -out crl_" + v + ".der");
        }
    }
};

} // namespace vesk::x509obj_test
