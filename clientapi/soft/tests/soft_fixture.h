#pragma once
// What the soft EID tests share: certificates, keys and PKCS#12 files made
// with the openssl CLI in the test's root, a loopback HTTPS portal (Python's
// http.server with ssl) whose answer each test chooses, the machine
// settings that point the portal request at it, and the soft EID folders
// and counters as the import writes them.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/soft/soft_portal.h"
#include "clientapi/soft/soft_wizard.h"
#include "core/card/soft/soft_counter.h"
#include "core/card/soft/soft_name.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/openssl_work.h"
#include "testing/temp_root.h"
#include "testing/tls_files.h"

namespace vesk::kvapi::soft_test {

namespace fs = std::filesystem;
using vesk::testing::shell_quote;

inline constexpr const char* kTransportPin = "tr4nsport";
using vesk::testing::kLegacy;
inline constexpr const char* kUid = "ABCD-EFGH-IJKL-MNOP-QRST";

using vesk::testing::q;

inline std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

// The portal: /api/v1/download answers as the file "mode" says at each
// request ("status N", "file PATH", "slow SECONDS", "big N"); the body of
// the last request goes to the file "received".
inline constexpr const char* kPortalScript = R"PY(
import http.server, ssl, sys, time, os
cert, key, port_file, workdir = sys.argv[1:5]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try: self.wfile.write(body)
        except OSError: pass  # a client that stopped reading
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        with open(os.path.join(workdir, "received.tmp"), "wb") as f:
            f.write(("agent=%s\ntype=%s\nbody=" % (self.headers.get("User-Agent"), self.headers.get("Content-Type"))).encode() + body)
        os.rename(os.path.join(workdir, "received.tmp"), os.path.join(workdir, "received"))
        if self.path != "/api/v1/download": return self.send(404, b"no")
        mode = open(os.path.join(workdir, "mode")).read().split()
        if mode[0] == "status": self.send(int(mode[1]), b"refused")
        elif mode[0] == "file": self.send(200, open(mode[1], "rb").read())
        elif mode[0] == "big": self.send(200, b"x" * int(mode[1]))
        elif mode[0] == "slow":
            time.sleep(float(mode[1]))
            self.send(200, b"late")
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(port_file + ".tmp", "w") as f: f.write("%d\n" % srv.server_address[1])
os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
)PY";

class Portal {
public:
    explicit Portal(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir);
        std::string problem;
        ok_ = vesk::testing::make_server_certificates(dir, &problem);
        EXPECT_TRUE(ok_) << problem;
        std::ofstream(dir / "portal.py") << kPortalScript;
        set_mode("status 500");
        child_ = std::make_unique<vesk::testing::ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{(dir / "portal.py").string(), (dir / "server.pem").string(),
                                                         (dir / "server.key").string(), (dir / "port").string(),
                                                         dir.string()});
        const std::string line = vesk::testing::wait_for_line(dir / "port");
        port_ = line.empty() ? 0 : std::stoi(line);
        EXPECT_NE(port_, 0);
    }
    void set_mode(const std::string& mode) {
        std::ofstream(dir_ / "mode.tmp") << mode;
        fs::rename(dir_ / "mode.tmp", dir_ / "mode");
    }
    // What the server received last ("" before any request).
    std::string received() const {
        const auto b = file_bytes(dir_ / "received");
        return {b.begin(), b.end()};
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    fs::path ca() const { return dir_ / "ca.pem"; }

private:
    fs::path dir_;
    bool ok_ = false;
    std::unique_ptr<vesk::testing::ChildProcess> child_;
    int port_ = 0;
};

inline void set_machine_setting(const char* name, const std::string& value) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Kelvaro", "Settings", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
              vyx::CfgOk);
}

class SoftFixture : public vesk::testing::OpensslWorkTest {
protected:
    // The test CA, made once per test.
    void make_ca() {
        if (fs::exists(work_ / "ca.pem")) return;
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Soft Test CA' -keyout " +
            q(work_ / "ca.key.pem") + " -out " + q(work_ / "ca.pem") +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    }
    // A certificate <base>.pem for the key <key>.key.pem (made when
    // missing), issued by the test CA, with the key usage.
    void make_user(const std::string& base, const std::string& subject, const std::string& usage,
                   const std::string& key) {
        make_ca();
        const fs::path key_pem = work_ / (key + ".key.pem");
        if (!fs::exists(key_pem)) run("openssl genrsa -out " + q(key_pem) + " 2048");
        std::ofstream(work_ / (base + ".ext")) << "basicConstraints=CA:FALSE\nkeyUsage=" << usage << "\n";
        run("openssl req -new -key " + q(key_pem) + " -subj " + shell_quote(subject) + " -out " +
            q(work_ / (base + ".csr")));
        run("openssl x509 -req -in " + q(work_ / (base + ".csr")) + " -CA " + q(work_ / "ca.pem") + " -CAkey " +
            q(work_ / "ca.key.pem") + " -CAcreateserial -days 30 -extfile " + q(work_ / (base + ".ext")) +
            " -out " + q(work_ / (base + ".pem")));
    }
    // The soft EID as the portal hands it out: authentication and signature
    // certificates of one key, and the CA, under the transport PIN.
    fs::path make_p12(const std::string& subject = "/CN=Anna Berg/O=Firm/C=SE", const std::string& out = "eid.p12") {
        make_user("auth", subject, "digitalSignature", "user");
        make_user("sign", subject, "nonRepudiation", "user");
        run("cat " + q(work_ / "sign.pem") + " " + q(work_ / "ca.pem") + " > " + q(work_ / "chain.pem"));
        run("openssl pkcs12 -export" + std::string(kLegacy) + " -inkey " + q(work_ / "user.key.pem") + " -in " +
            q(work_ / "auth.pem") + " -certfile " + q(work_ / "chain.pem") + " -passout pass:" + kTransportPin +
            " -out " + q(work_ / out));
        return work_ / out;
    }

    static fs::path store() { return paths::data_dir() / "Kelvaro" / "SoftCert"; }
    static std::uint32_t counter(const std::string& name) {
        std::uint32_t v = 99;
        return soft::soft_counter_read(name, v) ? v : 99;
    }
    void point_at(const Portal& portal, const std::string& api_key = "c0ffee00-0000-4000-8000-000000000001") {
        set_machine_setting(kPortalHostValue, portal.host());
        set_machine_setting(kPortalApiKeyValue, api_key);
        set_machine_setting(kPortalCaFileValue, portal.ca().string());
    }
};

} // namespace vesk::kvapi::soft_test
