#pragma once
// A small HTTPS server on a loopback port for one test, in Python's
// http.server with ssl: keep-alive HTTP/1.1, POST and GET, a count of the
// connections it accepted and of the hits of every path. Routes:
//   /echo      200, the request as lines "cookie=", "type=", "agent=", "body="
//   /empty     200 with no body
//   /status/N  status N with a body
//   /big/N     200 with N bytes
//   /cut/N     200 announcing N bytes, then half of them and the
//              connection closed
//   /headers/N 200 with N extra headers
//   /longheader/N 200 with one header of N bytes
//   /stats     "connections=<n>" and "hits <path>=<n>" lines (not counted)
// Anything else: 200 "ok". The server stops when the object goes away.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace vesk::testing {

inline constexpr const char* kHttpsPostServerScript = R"PY(
import http.server, ssl, sys, threading
cert, key, port_file, plain = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "plain"
lock = threading.Lock()
stats = {"connections": 0, "hits": {}}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body leave in separate writes
    def setup(self):
        with lock: stats["connections"] += 1
        super().setup()
    def log_message(self, *a): pass
    def send(self, status, body, extra=()):
        self.send_response(status)
        for k, v in extra: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def serve(self, body):
        p = self.path
        if p != "/stats":
            with lock: stats["hits"][p] = stats["hits"].get(p, 0) + 1
        if p == "/echo":
            lines = ["cookie=" + (self.headers.get("Cookie") or ""), "cookies=%d" % len(self.headers.get_all("Cookie") or []),
                     "type=" + (self.headers.get("Content-Type") or ""), "agent=" + (self.headers.get("User-Agent") or ""),
                     "body=" + body.decode("latin-1")]
            self.send(200, "\n".join(lines).encode("latin-1"))
        elif p == "/empty": self.send(200, b"")
        elif p.startswith("/status/"): self.send(int(p[8:]), b"the body of a failure")
        elif p.startswith("/big/"): self.send(200, b"x" * int(p[5:]))
        elif p.startswith("/cut/"):
            n = int(p[5:])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"x" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
        elif p.startswith("/longheader/"): self.send(200, b"ok", [("X-Long", "v" * int(p[12:]))])
        elif p.startswith("/headers/"): self.send(200, b"ok", [("X-H%d" % i, "v") for i in range(int(p[9:]))])
        elif p == "/stats":
            with lock:
                lines = ["connections=%d" % stats["connections"]] + ["hits %s=%d" % kv for kv in stats["hits"].items()]
            self.send(200, "\n".join(lines).encode())
        else: self.send(200, b"ok")
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.serve(self.rfile.read(n))
    def do_GET(self): self.serve(b"")
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
if not plain:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(port_file + ".tmp", "w") as f: f.write("%d\n" % srv.server_address[1])
import os; os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
)PY";

class HttpsPostServer {
public:
    // cert and key: PEM files; plain: no TLS (for the plain-HTTP switch).
    HttpsPostServer(const std::filesystem::path& dir, const std::string& cert, const std::string& key,
                    bool plain = false, const std::string& name = "server") {
        const auto script = dir / (name + ".py");
        std::ofstream(script) << kHttpsPostServerScript;
        const auto port_file = dir / (name + ".port");
        child_ = std::make_unique<ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{script.string(), cert, key, port_file.string(),
                                                         plain ? "plain" : "tls"});
        const std::string line = wait_for_line(port_file);
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    int port() const { return port_; }

private:
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

} // namespace vesk::testing
