#pragma once
// A scripted identity provider on a loopback port for one test, in Python's
// http.server with ssl. It answers the requests in the order of its script
// (a JSON list of exchanges) and logs every request it receives, with the
// connections it accepted, so that the test checks what the client sent.
//
// An exchange: {"path": "/x", "status": 200, "body": "<r/>"} and optionally
//   "verify": "<ca.der>"  the request body is a signed answer: the server
//       checks it with `xmlsec1 --verify --trusted-der` and the PKCS#7 of its
//       data element with `openssl cms -verify` against that CA, and answers
//       "body" only when both accept it (else status 500, the reason logged).
// "@PORT@" in a body stands for the server's port. A request past the end
// of the script gets status 404. The log (JSON, a
// file rewritten before each answer leaves): {"connections": n, "requests":
// [{"path", "cookie", "cookies", "agent", "type", "body", "verified"}]}.
// The server stops when the object goes away.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace vesk::testing {

inline constexpr const char* kIdpServerScript = R"PY(
import base64, http.server, json, os, re, ssl, subprocess, sys, tempfile, threading
cert, key, script_file, log_file, port_file = sys.argv[1:6]
script = json.load(open(script_file))
lock = threading.Lock()
log = {"connections": 0, "requests": []}
def write_log():
    with open(log_file + ".tmp", "w") as f: json.dump(log, f)
    os.rename(log_file + ".tmp", log_file)
def verify(body, ca_der):
    with tempfile.TemporaryDirectory() as d:
        doc = os.path.join(d, "answer.xml")
        with open(doc, "wb") as f: f.write(body)
        r = subprocess.run(["xmlsec1", "--verify", "--trusted-der", ca_der, doc], capture_output=True, text=True)
        if r.returncode != 0: return "xmlsec1: " + r.stderr
        m = re.search(rb"<data>([^<]*)</data>", body)
        if not m: return "no data element"
        p7 = os.path.join(d, "p7.der")
        with open(p7, "wb") as f: f.write(base64.b64decode(m.group(1)))
        ca_pem = os.path.join(d, "ca.pem")
        subprocess.run(["openssl", "x509", "-inform", "DER", "-in", ca_der, "-out", ca_pem], check=True)
        r = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7, "-CAfile", ca_pem,
                            "-out", os.path.join(d, "content")], capture_output=True, text=True)
        if r.returncode != 0: return "openssl cms: " + r.stderr
    return "ok"
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def setup(self):
        with lock:
            log["connections"] += 1
            write_log()
        super().setup()
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        entry = {"path": self.path, "cookie": self.headers.get("Cookie") or "",
                 "cookies": len(self.headers.get_all("Cookie") or []), "agent": self.headers.get("User-Agent") or "",
                 "type": self.headers.get("Content-Type") or "", "body": body.decode("latin-1"), "verified": ""}
        with lock:
            n = len(log["requests"])
            step = script[n] if n < len(script) else {"status": 404, "body": ""}
        status = step.get("status", 200)
        answer = step.get("body", "").replace("@PORT@", str(srv.server_address[1])).encode("latin-1")
        if "verify" in step:
            entry["verified"] = verify(body, step["verify"])
            if entry["verified"] != "ok": status = 500
        with lock:
            log["requests"].append(entry)
            write_log()
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
write_log()
with open(port_file + ".tmp", "w") as f: f.write("%d\n" % srv.server_address[1])
os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
)PY";

class IdpServer {
public:
    // cert and key: PEM files; script: the exchanges as JSON text.
    IdpServer(const std::filesystem::path& dir, const std::string& cert, const std::string& key,
              const std::string& script, const std::string& name = "idp")
        : log_(dir / (name + ".log.json")) {
        const auto program = dir / (name + ".py"), script_file = dir / (name + ".script.json"),
                   port_file = dir / (name + ".port");
        std::filesystem::remove(port_file);
        std::filesystem::remove(log_);
        std::ofstream(program) << kIdpServerScript;
        std::ofstream(script_file) << script;
        child_ = std::make_unique<ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{program.string(), cert, key, script_file.string(),
                                                         log_.string(), port_file.string()});
        const std::string line = wait_for_line(port_file);
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    int port() const { return port_; }
    // The log as the server last wrote it.
    const std::filesystem::path& log_file() const { return log_; }

private:
    std::filesystem::path log_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

} // namespace vesk::testing
