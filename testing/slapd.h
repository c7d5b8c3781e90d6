#pragma once
// A private OpenLDAP slapd for one test: its own folder, configuration,
// databases, test CA and server certificate (made with the openssl CLI) and
// free loopback ports, started in the foreground and stopped (killed and
// reaped) when the object goes away, also when the test fails.
//
// Certificates: testing/tls_files.h. Databases: "dc=example,dc=org" (writable; manager cn=Manager,dc=example,
// dc=org with the password kSlapdManagerPassword) and "dc=readonly,dc=org"
// (read-only: every change is refused with 53). Everybody may read. The log
// (slapd's stats level: connections, binds, operations) goes to log().
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/tls_files.h"

namespace vesk::testing {

inline constexpr char kSlapdSuffix[] = "dc=example,dc=org";
inline constexpr char kSlapdManager[] = "cn=Manager,dc=example,dc=org";
inline constexpr char kSlapdManagerPassword[] = "fixture-secret";
inline constexpr char kSlapdReadOnlySuffix[] = "dc=readonly,dc=org";

// A listening loopback socket that accepts connections and never answers.
class SilentServer {
public:
    SilentServer() { fd_ = listen_on_loopback(&port_); }
    ~SilentServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

class Slapd {
public:
    // extra_ldif: entries added below the suffix entry of the writable
    // database (may be empty); extra_schemas: schema files the entries need
    // beyond core, cosine and inetorgperson; db_bytes: the most the writable
    // database may hold.
    explicit Slapd(const std::string& extra_ldif = "", std::vector<std::filesystem::path> extra_schemas = {},
                   std::size_t db_bytes = 16u * 1024 * 1024)
        : extra_schemas_(std::move(extra_schemas)), db_bytes_(db_bytes) {
        port_ = free_loopback_port();
        tls_port_ = free_loopback_port();
        if (!make_certificates() || !write_config() || !load(extra_ldif) || !start()) return;
        ready_ = true;
    }
    ~Slapd() { stop(); }
    Slapd(const Slapd&) = delete;
    Slapd& operator=(const Slapd&) = delete;

    bool ready() const { return ready_; }
    // What went wrong while setting up.
    const std::string& problem() const { return problem_; }
    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
    std::string tls_url() const { return "ldaps://127.0.0.1:" + std::to_string(tls_port_); }
    // The test CA's certificate (PEM) that issued the server's.
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    // Another CA that issued nothing the server shows.
    std::filesystem::path other_ca_file() const { return dir_ / "other-ca.pem"; }
    const std::filesystem::path& folder() const { return dir_.path(); }

    std::string log() const {
        std::ifstream in(dir_ / "slapd.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // How often text occurs in the log.
    int log_count(const std::string& text) const {
        std::string l = log();
        int n = 0;
        for (std::size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
        return n;
    }
    // The count once it reaches at least `want`: slapd may write a line a
    // little after the client has its answer. Bounded; the count as it
    // stands when the bound passes.
    int log_count_reaching(const std::string& text, int want) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int n = log_count(text);
        while (n < want && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n = log_count(text);
        }
        return n;
    }

    // ldapsearch -x -LLL against the plain port, as the manager when
    // as_manager; the output as it stands (status in *status).
    std::string ldapsearch(const std::string& base, const std::string& scope, const std::string& filter,
                           const std::string& attrs = "", int* status = nullptr, bool as_manager = false) const {
        std::string cmd = "LDAPNOINIT=1 ldapsearch -x -LLL -o ldif-wrap=no -H " + shell_quote(url()) + " -b " +
                          shell_quote(base) + " -s " + scope + " " + shell_quote(filter) + " " + attrs;
        if (as_manager) cmd += " -D " + shell_quote(kSlapdManager) + " -w " + shell_quote(kSlapdManagerPassword);
        return run_command(cmd + " 2>&1", status);
    }

private:
    bool fail(const std::string& what) {
        problem_ = what;
        return false;
    }
    bool sh(const std::string& cmd) {
        int status = -1;
        std::string out = run_command("cd " + shell_quote(dir_.path().string()) + " && " + cmd + " 2>&1", &status);
        if (status != 0) return fail(cmd + ": " + out);
        return true;
    }

    bool make_certificates() { return make_server_certificates(dir_.path(), &problem_); }

    bool write_config() {
        const std::string d = dir_.path().string();
        std::filesystem::create_directories(dir_ / "db");
        std::filesystem::create_directories(dir_ / "db-readonly");
        std::ofstream c(dir_ / "slapd.conf");
        c << "include /etc/ldap/schema/core.schema\n"
             "include /etc/ldap/schema/cosine.schema\n"
             "include /etc/ldap/schema/inetorgperson.schema\n";
        for (const auto& schema : extra_schemas_) c << "include " << schema.string() << "\n";
        c << "pidfile " << d << "/slapd.pid\n"
          << "argsfile " << d << "/slapd.args\n"
          << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
          << "TLSCACertificateFile " << d << "/ca.pem\n"
          << "TLSCertificateFile " << d << "/server.pem\n"
          << "TLSCertificateKeyFile " << d << "/server.key\n"
          << "sizelimit 5000\n"
          << "database mdb\nmaxsize " << db_bytes_ << "\n"
          << "suffix \"" << kSlapdSuffix << "\"\n"
          << "rootdn \"" << kSlapdManager << "\"\n"
          << "rootpw " << kSlapdManagerPassword << "\n"
          << "directory " << d << "/db\n"
          << "access to * by * read\n"
          << "database mdb\nmaxsize 16777216\n"
          << "suffix \"" << kSlapdReadOnlySuffix << "\"\n"
          << "directory " << d << "/db-readonly\n"
          << "readonly on\n"
          << "access to * by * read\n";
        return bool(c) || fail("cannot write slapd.conf");
    }

    bool load(const std::string& extra_ldif) {
        {
            std::ofstream l(dir_ / "data.ldif");
            l << "dn: " << kSlapdSuffix << "\nobjectClass: dcObject\nobjectClass: organization\n"
              << "dc: example\no: Example\n\n"
              << extra_ldif;
            std::ofstream r(dir_ / "readonly.ldif");
            r << "dn: " << kSlapdReadOnlySuffix << "\nobjectClass: dcObject\nobjectClass: organization\n"
              << "dc: readonly\no: Read only\n\n";
        }
        return sh("slapadd -q -f slapd.conf -b " + shell_quote(kSlapdSuffix) + " -l data.ldif") &&
               sh("slapadd -q -f slapd.conf -b " + shell_quote(kSlapdReadOnlySuffix) + " -l readonly.ldif");
    }

    // A free port can be taken by another test between our look and
    // slapd's bind: then slapd is started again on new ports.
    bool start() {
        for (int attempt = 1;; ++attempt) {
            if (start_once()) return true;
            if (attempt == 5 || log().find("Address already in use") == std::string::npos) return false;
            process_.reset();
            port_ = free_loopback_port();
            tls_port_ = free_loopback_port();
        }
    }

    bool start_once() {
        const std::string d = dir_.path().string();
        std::string urls = url() + "/ " + tls_url() + "/";
        // -d 256: stay in the foreground and log connections and operations.
        std::string cmd = "exec /usr/sbin/slapd -d 256 -f " + shell_quote(d + "/slapd.conf") + " -h " +
                          shell_quote(urls) + " >" + shell_quote(d + "/slapd.log") + " 2>&1";
        process_ = std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", cmd});
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            int status = -1;
            run_command("LDAPNOINIT=1 ldapsearch -x -LLL -H " + shell_quote(url()) + " -b '' -s base 2>&1", &status);
            if (status == 0) return true;
            if (process_->wait(std::chrono::milliseconds(50)).has_value()) return fail("slapd ended: " + log());
        }
        return fail("slapd did not answer: " + log());
    }

    void stop() {
        if (process_) {
            process_->kill();
            (void)process_->wait(std::chrono::seconds(10));
            process_.reset();
        }
    }

    TempDir dir_;
    std::vector<std::filesystem::path> extra_schemas_;
    std::size_t db_bytes_;
    int port_ = -1;
    int tls_port_ = -1;
    bool ready_ = false;
    std::string problem_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace vesk::testing
