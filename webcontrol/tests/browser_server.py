#!/usr/bin/env python3
# A loopback HTTPS server for the browser test: "/" is a page that signs
# through the extension; POST /post stores the form body, POST /result the
# page's result message. Usage: browser_server.py CERT KEY FOLDER
# (writes FOLDER/port once listening, FOLDER/post and FOLDER/result).
import http.server
import os
import ssl
import sys

cert, key, folder = sys.argv[1:4]

PAGE = b"""<!doctype html><html><body><p id="state">waiting</p><script>
window.addEventListener("message", (event) => {
  if (event.source !== window || !event.data || event.data.type !== "kvsigner-result") return;
  fetch("/result", {method: "POST", body: JSON.stringify(event.data)});
});
window.addEventListener("load", () => setTimeout(() => window.postMessage({type: "kvsigner-sign", id: 1,
  properties: {DataToBeSigned: "pay 100 to Acme\\n", PostURL: "/post", ShowDialog: "false"}}, "*"), 200));
</script></body></html>"""


def store(name, body):
    tmp = os.path.join(folder, name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(body)
    os.rename(tmp, os.path.join(folder, name))


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        store("post" if self.path == "/post" else "result", body)
        answer = b"received"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
store("port", str(server.server_address[1]).encode())
server.serve_forever()
