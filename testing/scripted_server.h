#pragma once
// A scripted HTTPS server on a loopback port for session tests (the
// administration session, the challenge session): it plays a list of
// exchanges in order, one per request, and checks what each request
// brings. Python's http.server with ssl, keep-alive HTTP/1.1.
//
// GET and POST are played alike; `plain` serves HTTP without TLS.
// An exchange: the reply (status and body; "@PORT@" in it stands for the
// server's port) and the texts the request body must contain and must not
// contain. With `verify` (a CA certificate in DER) the request body is a
// signed answer: the server checks it with `xmlsec1 --verify --trusted-der`
// and the PKCS#7 of its data element with `openssl cms -verify` against
// that CA, and answers the reply only when both accept it (else status
// 500). When the list is used up, `then` is answered to every further
// request. Each request is logged, before its reply leaves, as one JSON
// line {"n", "path", "cookie", "cookies", "agent", "type", "body", "check",
// "verified"} ("check": "ok" or what failed; "verified": "" when not asked,
// else "ok" or why not); the connections accepted are counted. The server
// stops when the object goes.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/json.h"

namespace vesk::testing {

inline constexpr const char* kScriptedServerScript = R"PY(
import base64, http.server, json, os, re, ssl, subprocess, sys, tempfile, threading
cert, key, script_file, port_file, log_file, conn_file, plain = sys.argv[1:7] + [sys.argv[7] == "plain"]
with open(script_file, encoding="utf-8") as f: script = json.load(f)
lock = threading.Lock()
state = {"n": 0, "connections": 0}
def write_connections():
    with open(conn_file + ".tmp", "w") as f: f.write("%d\n" % state["connections"])
    os.rename(conn_file + ".tmp", conn_file)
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
            state["connections"] += 1
            write_connections()
        super().setup()
    def log_message(self, *a): pass
    def do_GET(self): self.do_POST()
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n)
        body = raw.decode("utf-8", "replace")
        with lock:
            i = state["n"]
            state["n"] += 1
            ex = script["exchanges"][i] if i < len(script["exchanges"]) else script["then"]
        problems = []
        if ex.get("path") and ex["path"] != self.path: problems.append("path " + self.path)
        for t in ex.get("contains", []):
            if t not in body: problems.append("missing " + t)
        for t in ex.get("absent", []):
            if t in body: problems.append("present " + t)
        status = ex.get("status", 200)
        verified = verify(raw, ex["verify"]) if ex.get("verify") else ""
        if verified not in ("", "ok"): status = 500
        entry = {"n": i, "path": self.path, "cookie": self.headers.get("Cookie") or "",
                 "cookies": len(self.headers.get_all("Cookie") or []), "agent": self.headers.get("User-Agent") or "",
                 "type": self.headers.get("Content-Type") or "", "body": body,
                 "check": "ok" if not problems else "; ".join(problems), "verified": verified}
        with lock:
            with open(log_file, "a") as f: f.write(json.dumps(entry) + "\n")
        reply = ex.get("reply", "").replace("@PORT@", str(srv.server_address[1])).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
if not plain:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(port_file + ".tmp", "w") as f: f.write("%d\n" % srv.server_address[1])
os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
)PY";

struct ScriptedExchange {
    ScriptedExchange(std::string reply_ = "", std::vector<std::string> contains_ = {},
                     std::vector<std::string> absent_ = {}, int status_ = 200, std::string path_ = "")
        : reply(std::move(reply_)), contains(std::move(contains_)), absent(std::move(absent_)), status(status_),
          path(std::move(path_)) {}
    std::string reply;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
    int status = 200;
    std::string path; // empty: any
    std::string verify; // a CA certificate (DER file): the body is a signed answer to check
};

struct ScriptedRequest {
    int n = 0;
    std::string path, cookie, body, check;
    int cookies = 0;                 // Cookie headers in the request
    std::string agent, type;         // User-Agent, Content-Type
    std::string verified;            // "" when not asked, "ok" or why the answer failed
};

class ScriptedServer {
public:
    // cert and key: PEM files (make_server_certificates).
    ScriptedServer(const std::filesystem::path& dir, const std::string& cert, const std::string& key,
                   const std::vector<ScriptedExchange>& exchanges, const ScriptedExchange& then,
                   const std::string& name = "scripted", bool plain = false)
        : log_(dir / (name + ".log")), connections_(dir / (name + ".connections")) {
        const auto script = dir / (name + ".py");
        std::ofstream(script) << kScriptedServerScript;
        const auto data = dir / (name + ".json");
        {
            std::ofstream out(data);
            out << "{\"exchanges\":[";
            for (std::size_t i = 0; i < exchanges.size(); ++i) out << (i ? "," : "") << encode(exchanges[i]);
            out << "],\"then\":" << encode(then) << "}";
        }
        const auto port_file = dir / (name + ".port");
        // A server of the same name before this one leaves nothing behind
        // (its port, requests or connections).
        for (const auto& f : {port_file, log_, connections_}) std::filesystem::remove(f);
        child_ = std::make_unique<ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{script.string(), cert, key, data.string(),
                                                         port_file.string(), log_.string(), connections_.string(),
                                                         plain ? "plain" : "tls"});
        const std::string line = wait_for_line(port_file);
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    int port() const { return port_; }

    // The requests received so far, in order.
    std::vector<ScriptedRequest> requests() const {
        std::vector<ScriptedRequest> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            const Json j = Json::parse(line);
            out.push_back({int(j["n"].as_int()), j.get("path"), j.get("cookie"), j.get("body"), j.get("check"),
                           int(j["cookies"].as_int()), j.get("agent"), j.get("type"), j.get("verified")});
        }
        return out;
    }
    int connections() const {
        std::ifstream in(connections_);
        int n = 0;
        in >> n;
        return n;
    }

    static std::string quote(const std::string& s) {
        std::string out = "\"";
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') out += '\\', out += char(c);
            else if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            } else out += char(c);
        }
        return out + "\"";
    }

private:
    static std::string list(const std::vector<std::string>& v) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + quote(v[i]);
        return out + "]";
    }
    static std::string encode(const ScriptedExchange& e) {
        return "{\"reply\":" + quote(e.reply) + ",\"status\":" + std::to_string(e.status) + ",\"path\":" +
               quote(e.path) + ",\"contains\":" + list(e.contains) + ",\"absent\":" + list(e.absent) +
               ",\"verify\":" + quote(e.verify) + "}";
    }

    std::filesystem::path log_, connections_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

} // namespace vesk::testing
