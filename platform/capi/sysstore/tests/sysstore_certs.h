#pragma once
// Certificates made by openssl for the store's tests.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/command.h"

namespace vesk::sysstore::testing {

namespace fs = std::filesystem;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

// A self-signed certificate made by openssl, as DER, and openssl's own
// SHA-1 fingerprint of it without colons.
struct OpensslCert {
    std::vector<std::uint8_t> der;
    std::string fingerprint;
    fs::path file;
};

inline OpensslCert make_cert(const fs::path& dir, const std::string& stem, const std::string& subject) {
    OpensslCert c;
    c.file = dir / (stem + ".der");
    int status = 0;
    const std::string out = run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj " + shell_quote(subject) +
            " -days 30 -keyout " + shell_quote((dir / (stem + ".key")).string()) + " -outform DER -out " +
            shell_quote(c.file.string()) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    c.der = vesk::testing::read_file(c.file);
    std::string fp = run_command("openssl x509 -inform DER -in " + shell_quote(c.file.string()) +
                                 " -noout -fingerprint -sha1");
    fp = fp.substr(fp.find('=') + 1);
    for (char ch : fp)
        if (ch != ':' && ch != '\n') c.fingerprint += ch;
    return c;
}

} // namespace vesk::sysstore::testing
