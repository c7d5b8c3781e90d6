#pragma once
// A small CA run by the openssl CLI for the store tests: certificates with
// chosen subjects, extensions and validity (`req`, `ca`), and CRLs with a
// chosen CRL number through the CA's crlnumber file (`ca -gencrl`), with
// whatever CRL extensions a test names. Everything comes back as DER.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/cert/ext/ext_base.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/cert/x509obj/crl.h"
#include "testing/command.h"
#include "testing/der_bytes.h"

namespace vesk::certdb_test {

using Bytes = std::vector<std::uint8_t>;
using vesk::testing::TempDir;

class OpensslCa {
public:
    // `name` is the CA's common name; every CA has its own key.
    explicit OpensslCa(const std::string& name = "Store Test CA") {
        write("index.txt", "");
        write("serial", "1000\n");
        write("ca.cnf", config(""));
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -config ca.cnf -extensions ca_ext"
           " -days 3650 -subj " + vesk::testing::shell_quote("/CN=" + name));
    }

    // A certificate of the subject (openssl -subj form) with the extension
    // lines given, valid over [start, end] (YYYYMMDDhhmmssZ).
    Bytes cert(const std::string& subject, const std::string& ext_lines = "",
               const std::string& start = "20240101000000Z", const std::string& end = "20510101000000Z") {
        const std::string n = std::to_string(++made_);
        write("ca.cnf", config("[leaf]\n" + ext_lines + "\n"));
        sh("openssl req -new -newkey rsa:2048 -nodes -keyout k" + n + ".key -out r" + n + ".csr -subj " +
           vesk::testing::shell_quote(subject));
        sh("openssl ca -batch -config ca.cnf -preserveDN -notext -cert ca.pem -keyfile ca.key -in r" + n +
           ".csr -out c" + n + ".pem -extensions leaf -startdate " + start + " -enddate " + end);
        sh("openssl x509 -in c" + n + ".pem -outform DER -out c" + n + ".der");
        return vesk::testing::read_file(dir_ / ("c" + n + ".der"));
    }

    // A CRL numbered `number` (none: no CRL number extension) with the CRL
    // extension lines given.
    Bytes crl(int number, const std::string& ext_lines = "", const std::string& last = "20240101000000Z",
              const std::string& next = "20260101000000Z") {
        const std::string n = std::to_string(++made_);
        std::string section = "[crl_ext]\nauthorityKeyIdentifier = keyid:always\n" + ext_lines + "\n";
        std::string cmd = "openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crlexts crl_ext";
        if (number >= 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%02X\n", unsigned(number));
            write("crlnumber", hex);
        } else {
            std::filesystem::remove(dir_ / "crlnumber");
        }
        write("ca.cnf", config(section, number >= 0));
        sh(cmd + " -crl_lastupdate " + last + " -crl_nextupdate " + next + " -out l" + n + ".pem");
        sh("openssl crl -in l" + n + ".pem -outform DER -out l" + n + ".der");
        return vesk::testing::read_file(dir_ / ("l" + n + ".der"));
    }

    // Extension lines of a delta CRL on base `base`.
    static std::string delta_on(int base) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", unsigned(base));
        return std::string("deltaCRL = critical, DER:02:01:") + hex;
    }

    // `count` self-signed certificates under one EC key, subjects
    // /CN=<prefix><i>, serials <first + i>, written to <dir>/<prefix><i>.der
    // for i in [0, count). One shell loop: quick enough for thousands.
    void many(const std::string& prefix, int count, int first_serial = 1) {
        sh("test -f many.key || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out many.key");
        sh("i=0; while [ $i -lt " + std::to_string(count) + " ]; do openssl req -x509 -key many.key -subj /CN=" +
           prefix + "$i -set_serial $((i + " + std::to_string(first_serial) + ")) -days 30 -outform DER -out " +
           prefix + "$i.der || exit 1; i=$((i + 1)); done");
    }

    // Text of an openssl command over a file of this CA's folder.
    std::string run(const std::string& cmd) { return sh(cmd); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    std::string config(const std::string& extra, bool numbered = true) {
        return std::string("[ca]\ndefault_ca = own\n[own]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\n"
                           "serial = serial\n") +
               (numbered ? "crlnumber = crlnumber\n" : "") +
               "default_md = sha256\ndefault_crl_days = 30\npolicy = any\nunique_subject = no\n"
               "[any]\n[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
               "[ca_ext]\nbasicConstraints = critical, CA:TRUE\nsubjectKeyIdentifier = hash\n"
               "keyUsage = keyCertSign, cRLSign\n" +
               extra;
    }
    void write(const std::string& leaf, const std::string& text) {
        std::ofstream(dir_ / leaf, std::ios::binary) << text;
    }
    std::string sh(const std::string& cmd) {
        int status = 0;
        std::string out = vesk::testing::run_command("cd " + vesk::testing::shell_quote(dir_.path().string()) +
                                                         " && " + cmd + " 2>&1",
                                                     &status);
        EXPECT_EQ(status, 0) << cmd << "\n" << out;
        return out;
    }
    TempDir dir_;
    int made_ = 0;
};

inline Buffer buffer(const Bytes& b) { return vesk::testing::der_bytes::buf(b); }

// The extension and attribute classes that the library enters at load time
// (these tests link the static parts).
inline void register_classes() {
    static const bool once = [] {
        register_builtin_extensions();
        register_builtin_attributes();
        return true;
    }();
    (void)once;
}

inline Ref<ICertCertificate> load_cert(const Bytes& der) {
    register_classes();
    Buffer b = buffer(der);
    Ref<ICertCertificate> c;
    EXPECT_EQ(VeskLoadCertificate(&b, c.put()), 0u);
    return c;
}

inline Ref<ICertCRL> load_crl(const Bytes& der) {
    register_classes();
    Buffer b = buffer(der);
    Ref<ICertCRL> c;
    EXPECT_EQ(VeskLoadCrl(&b, c.put()), 0u);
    return c;
}

} // namespace vesk::certdb_test
