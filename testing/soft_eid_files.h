// Soft EID files for tests, made by openssl.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/command.h"

namespace vesk::testing {

// A soft EID of the test's user made by openssl: the authentication
// certificate and its PKCS#12 key file under a PIN.
inline void make_soft_eid(const std::filesystem::path& folder, const std::filesystem::path& scratch, const std::string& pin) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path key = scratch / "auth.key.pem", cert = scratch / "auth.cert.pem";
    int status = 0;
    std::string out = run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=alice -days 30 -keyout " +
                                      shell_quote(key.string()) + " -out " + shell_quote(cert.string()) +
                                      " -addext keyUsage=digitalSignature -addext basicConstraints=CA:FALSE 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << out;
    out = run_command("openssl x509 -in " + shell_quote(cert.string()) + " -outform DER -out " +
                          shell_quote((folder / "auth.crt").string()) + " 2>&1",
                      &status);
    ASSERT_EQ(status, 0) << out;
    out = run_command("openssl pkcs12 -export -nocerts -inkey " + shell_quote(key.string()) +
                          " -keypbe PBE-SHA1-3DES -macalg sha1 -passout " + shell_quote("pass:" + pin) + " -out " +
                          shell_quote((folder / "auth.key").string()) + " 2>&1",
                      &status);
    ASSERT_EQ(status, 0) << out;
}

} // namespace vesk::testing
