#pragma once
// Certificates the openssl CLI makes for the certificate tests, as DER files
// in a folder of their own: one RSA key, a CA of it, and certificates the CA
// issues with the serial and extension lines given.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::kvapi::testing {

class CertMaker {
public:
    CertMaker() {
        sh("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout key.pem -out ca.pem -set_serial 7 "
           "-subj '/CN=Kvapi Test CA/O=Qorvel/C=SE' -addext basicConstraints=critical,CA:TRUE && "
           "openssl x509 -in ca.pem -outform DER -out ca.der && "
           "openssl req -new -key key.pem -out leaf.csr -subj '/CN=Leaf/O=Qorvel/C=SE'");
    }
    // A certificate the CA issues to `subject` (the leaf's by default) with
    // that serial (openssl's form, e.g. 0x0102030405) and extension lines
    // (none: version 1). The path of its DER file.
    std::string issue(const std::string& name, const std::string& serial, const std::string& extensions = "",
                      const std::string& subject = "") {
        std::string ext;
        if (!extensions.empty()) {
            std::ofstream(dir_ / (name + ".cnf")) << "[e]\n" << extensions << "\n";
            ext = " -extfile " + name + ".cnf -extensions e";
        }
        std::string csr = "leaf.csr";
        if (!subject.empty()) {
            sh("openssl req -new -utf8 -key key.pem -out " + name + ".csr -subj " +
               vesk::testing::shell_quote(subject));
            csr = name + ".csr";
        }
        sh("openssl x509 -req -in " + csr + " -days 30 -CA ca.pem -CAkey key.pem -set_serial " + serial + ext +
           " -outform DER -out " + name + ".der");
        return path(name + ".der");
    }
    std::string path(const std::string& leaf) const { return (dir_ / leaf).string(); }
    std::vector<std::uint8_t> bytes(const std::string& leaf) const { return vesk::testing::read_file(dir_ / leaf); }
    Ref<ICertCertificate> load(const std::string& file) const {
        const std::vector<std::uint8_t> der = vesk::testing::read_file(file);
        Buffer b;
        EXPECT_EQ(b.assign(der.data(), der.size()), 0u);
        Ref<ICertCertificate> cert;
        EXPECT_EQ(VeskLoadCertificate(&b, cert.put()), 0u) << VeskGetErrorDesc();
        return cert;
    }
    // Runs a command in the folder; its output, and a failure when it fails.
    std::string sh(const std::string& cmd) const {
        int status = 0;
        const std::string out =
            vesk::testing::run_command("cd " + dir_.path().string() + " && " + cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << cmd << "\n" << out;
        return out;
    }

private:
    vesk::testing::TempDir dir_;
};

} // namespace vesk::kvapi::testing
