#!/usr/bin/python3
"""A small HTTPS (or HTTP) server on 127.0.0.1 built on Python's http.server and ssl modules.

It gives the client tests a peer whose HTTP and TLS code is not ours: keep-alive, chunked
streaming, redirects, large bodies, client-certificate checks. Writes its port to --port-file.
"""
import argparse
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, code, body=b"", headers=None):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def _handle(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        p = url.path
        if p == "/hello":
            self._send(200, b"hello", {"Content-Type": "text/plain"})
        elif p == "/echo":
            peer = None
            if hasattr(self.connection, "getpeercert"):
                cert = self.connection.getpeercert()
                if cert:
                    peer = dict(x[0] for x in cert.get("subject", ()))["commonName"]
            out = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "clientCN": peer,
                "sni": getattr(self.server, "last_sni", None),
            }
            self._send(200, json.dumps(out).encode(), {"Content-Type": "application/json"})
        elif p == "/status":
            self._send(int(q.get("code", "200")), q.get("body", "").encode())
        elif p == "/big":
            self._send(200, b"x" * int(q["n"]))
        elif p == "/stream":
            # Newline-delimited JSON over chunked encoding, flushed per event.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(int(q.get("n", "3"))):
                self._chunk(json.dumps({"type": "ADDED", "n": i}).encode() + b"\n")
                time.sleep(int(q.get("delay", "0")) / 1000.0)
            if q.get("hang"):
                time.sleep(30)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        elif p == "/slowhead":
            time.sleep(30)
            self._send(200, b"late")
        elif p == "/redirect":
            # /redirect?code=302&to=<url>
            self._send(int(q.get("code", "302")), b"", {"Location": q["to"]})
        elif p == "/loop":
            n = int(q.get("n", "0"))
            self._send(302, b"", {"Location": "/loop?n=%d" % (n + 1)})
        elif p == "/close":
            self.close_connection = True
            self._send(200, b"bye", {"Connection": "close"})
        else:
            self._send(404, b"no such path " + p.encode())

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--client-ca")
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.load_verify_locations(args.client_ca)
            ctx.verify_mode = ssl.CERT_OPTIONAL

        def sni(sock, name, c):
            srv.last_sni = name
        ctx.sni_callback = sni
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
