#pragma once
// Certificates for the TLS servers of tests, made with the openssl CLI in a
// folder of the test's own: ca.pem (the test CA), server.pem and server.key
// (for 127.0.0.1 and localhost, issued by the test CA) and other-ca.pem (a
// CA that issued nothing the server shows).
#include <filesystem>
#include <string>

#include "testing/command.h"

namespace vesk::testing {

// False with the failing command and its output in *problem.
inline bool make_server_certificates(const std::filesystem::path& dir, std::string* problem) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const char* steps[] = {
        "openssl req -x509 %EC% -keyout ca.key -out ca.pem -days 2 -subj '/CN=Fixture Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
        "openssl req -x509 %EC% -keyout other-ca.key -out other-ca.pem -days 2 -subj '/CN=Other Test CA'"
        " -addext basicConstraints=critical,CA:TRUE",
        "openssl req %EC% -keyout server.key -out server.csr -subj '/CN=127.0.0.1'",
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf",
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
        " -out server.pem",
    };
    for (std::string step : steps) {
        if (auto at = step.find("%EC%"); at != std::string::npos) step.replace(at, 4, ec);
        int status = -1;
        std::string out = run_command("cd " + shell_quote(dir.string()) + " && " + step + " 2>&1", &status);
        if (status != 0) {
            if (problem) *problem = step + ": " + out;
            return false;
        }
    }
    return true;
}

} // namespace vesk::testing
