/*
 * Each helper passes its result on by base name: make_cert writes the key and certificate of a
 * base under work_, and make_p12, der_of and the `ca` argument look them up there, so make_cert
 * has to run first for a name. The PKCS#12 path then goes to wizard(), alone or joined with others
 * by concat, along with a script that straight() can build. What the import left behind is read
 * back through store() and soft_eid().
 */
#pragma once
// What the import wizard's tests share: keys, certificates and PKCS#12
// files made by the openssl CLI in the test's root, the user's stores and
// soft EID folders, and the wizard run under a script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/p12wizard/pfx_file.h"
#include "agent/p12wizard/wizard.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/card/soft/soft_name.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "platform/capi/sysstore/system_store.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/command.h"
#include "testing/openssl_work.h"
#include "testing/temp_root.h"

namespace vesk::agent::p12wizard::testing {

namespace fs = std::filesystem;
using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::testing::shell_quote;

using vesk::testing::kLegacy;
// Both the default export password of make_p12 and the text straight() types, so a file made with
// another password needs a script of its own.
inline constexpr const char* kPassword = "s3cretpass";

using vesk::testing::q;

class ImportWizardTest : public vesk::testing::OpensslWorkTest {
protected:
    // A key and a certificate for it: self-signed, or issued by `ca`.
    void make_cert(const std::string& base, const std::string& cn, bool is_ca, const std::string& ca = "") {
        // Base "a" gives a.key.pem and a.pem; a second call with the same base overwrites both.
        const fs::path key = work_ / (base + ".key.pem"), cert = work_ / (base + ".pem");
        const std::string ext = is_ca ? "basicConstraints=critical,CA:TRUE" : "basicConstraints=CA:FALSE";
        if (ca.empty()) {
            // With no issuer, one command makes the key and a certificate signed by that key. The
            // -nodes option leaves the key unencrypted, so the later commands need no passphrase
            // for it.
            run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj " + shell_quote("/CN=" + cn) + " -keyout " +
                q(key) + " -out " + q(cert) + " -addext " + shell_quote(ext) +
                (is_ca ? " -addext keyUsage=digitalSignature,keyCertSign" : " -addext keyUsage=digitalSignature"));
            return;
        }
        const fs::path csr = work_ / (base + ".csr"), extfile = work_ / (base + ".ext");
        // The stream is a temporary, closed at the end of this statement, so the extensions are on
        // disk before openssl opens the file.
        std::ofstream(extfile) << ext << "\nkeyUsage=digitalSignature\n";
        run("openssl req -new -newkey rsa:2048 -nodes -subj " + shell_quote("/CN=" + cn) + " -keyout " + q(key) +
            " -out " + q(csr));
        // Signs the request with the pair an earlier make_cert(ca, ...) left. The extensions come
        // from extfile, and -CAcreateserial makes the issuer's serial number file when there is
        // none yet.
        run("openssl x509 -req -in " + q(csr) + " -CA " + q(work_ / (ca + ".pem")) + " -CAkey " +
            q(work_ / (ca + ".key.pem")) + " -CAcreateserial -days 30 -extfile " + q(extfile) + " -out " + q(cert));
    }
    // The PKCS#12 file of a key and its certificate (and `extra` certificates).
    fs::path make_p12(const std::string& base, const std::string& options = kLegacy, const std::string& extra = "",
                      const std::string& password = kPassword) {
        const fs::path out = work_ / (base + ".p12");
        // `options` goes into the command unquoted and right behind a file name, so a value that
        // is not empty must begin with a space. An empty one leaves the choice of encryption to
        // openssl.
        run("openssl pkcs12 -export -inkey " + q(work_ / (base + ".key.pem")) + " -in " + q(work_ / (base + ".pem")) +
            (extra.empty() ? "" : " -certfile " + q(work_ / (extra + ".pem"))) + options + " -passout " +
            shell_quote("pass:" + password) + " -out " + q(out));
        return out;
    }
    // Joins the files byte for byte in the order given, with `tail` after the last, and returns
    // the new file's path under work_.
    fs::path concat(const std::string& name, const std::vector<fs::path>& parts, const std::string& tail = "") {
        const fs::path out = work_ / name;
        std::ofstream o(out, std::ios::binary);
        for (const auto& p : parts) {
            const auto bytes = vesk::testing::read_file(p);
            o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        o << tail;
        return out;
    }
    // The certificate in the form the stores and auth.crt hold it, ready for a byte comparison.
    std::vector<std::uint8_t> der_of(const std::string& base) {
        const fs::path der = work_ / (base + ".der");
        run("openssl x509 -in " + q(work_ / (base + ".pem")) + " -outform DER -out " + q(der));
        return vesk::testing::read_file(der);
    }
    // A failure to open or list is recorded as a test failure and not just returned as an empty
    // list, so a test that expects an empty store cannot pass by accident.
    static std::vector<sysstore::StoredCertificate> store(const char* name) {
        sysstore::SystemStore s;
        std::vector<sysstore::StoredCertificate> out;
        EXPECT_EQ(s.open(name), 0u);
        EXPECT_EQ(s.enumerate(out), 0u);
        return out;
    }
    static fs::path soft_root() { return paths::data_dir() / "Kelvaro" / "SoftCert"; }
    // Takes the plain common name, such as "Alice"; the folder on disk carries its encoded form.
    static fs::path soft_eid(const std::string& name) { return soft_root() / soft::soft_name_encode(name); }

    // Runs the wizard for `path` under the script; the script's verdict.
    static std::string wizard(const std::string& path, std::vector<Step> script) {
        ScriptedUiHost host(std::move(script));
        // The return value is 0 whatever happened, so the verdict is what tells a test how the
        // walk went; the tests take "" as a match.
        EXPECT_EQ(KvappImportWizard(path, host), 0);
        return host.verdict();
    }
    // Welcome, the file as given, the password, Finish and its box.
    static std::vector<Step> straight(const std::string& final_box, std::vector<Step> on_finish = {}) {
        std::vector<Step> s = {expect_page(0), next(), expect_page(1), next(), expect_page(2),
                               type(kPasswordEdit, kPassword), next(), expect_page(3), finish()};
        // Boxes raised during the import come between Finish and the closing box. For a root
        // certificate the order is finish, the question with its answer, the final box, the end.
        for (auto& f : on_finish) s.push_back(std::move(f));
        s.push_back(expect_message_box(final_box, 0));
        // The end is OK after a failed import too, because the completion page accepts Finish
        // either way.
        s.push_back(expect_end(kIdOk));
        return s;
    }
};

} // namespace vesk::agent::p12wizard::testing
