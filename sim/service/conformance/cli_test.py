#!/usr/bin/python3
"""attach-sim serve --service-host: the files a ConfigMap and Secret need, and the service
behind them, checked with Python's own TLS and HTTP stack as an independent peer."""
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

binary = sys.argv[1]
ip = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def request(ctx, method, path, body=None, headers=None, port=443):
    conn = http.client.HTTPSConnection(ip, port, context=ctx, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


with tempfile.TemporaryDirectory() as d:
    proxy_port = free_port()
    proc = subprocess.Popen([binary, "serve", "--dir", d, "--service-host", ip, "--service-proxy-port", str(proxy_port)])
    try:
        for _ in range(200):
            if os.path.exists(os.path.join(d, "ready")):
                break
            time.sleep(0.05)
        else:
            sys.exit("attach-sim did not become ready")
        sd = os.path.join(d, "service")
        host = open(os.path.join(sd, "host")).read()
        assert host == ip, host
        assert os.stat(os.path.join(sd, "refresh-token")).st_mode & 0o077 == 0
        refresh = open(os.path.join(sd, "refresh-token")).read()
        ctx = ssl.create_default_context(cafile=os.path.join(sd, "ca.pem"))
        ctx.set_alpn_protocols(["http/1.1"])  # hostname check against the IP SAN stays on

        form = urllib.parse.urlencode({"grant_type": "refresh_token", "refresh_token": refresh})
        hdr = {"Content-Type": "application/x-www-form-urlencoded", "Accept": "application/json"}
        st, data = request(ctx, "POST", "/oauth/provider/token", form, hdr)
        assert st == 200, (st, data)
        provider = json.loads(data)["access_token"]
        st, _ = request(ctx, "POST", "/oauth/provider/token",
                        urllib.parse.urlencode({"grant_type": "refresh_token", "refresh_token": "x"}), hdr)
        assert st == 401, st

        form = urllib.parse.urlencode({"assertion": provider, "grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer"})
        st, data = request(ctx, "POST", "/oidc/oauth2/token", form, dict(hdr, **{"x-zandor-ambrel-tenant-context": "o1"}))
        assert st == 200, (st, data)
        org = json.loads(data)["access_token"]

        cluster = {"cluster": {"type": None, "fullName": {"name": "c1", "orgId": "o1", "supervisorNamespace": "ns1"},
                               "meta": None, "spec": {"projectId": "p1", "proxyName": ""}, "status": None}}
        st, data = request(ctx, "POST", "/kelmar/v1alpha1/clusters", json.dumps(cluster),
                           {"Authorization": org, "Content-Type": "application/json"})
        assert st == 200, (st, data)
        rec = json.loads(data)["cluster"]
        assert rec["status"]["phase"] == "PENDING", rec
        st, data = request(ctx, "GET", "/_sim/record-phases", headers={"X-Sim-Admin-Token": open(os.path.join(sd, "admin-token")).read()})
        assert st == 200 and json.loads(data) == {"PENDING": 1}, (st, data)
        # The controller names the organisation only through its token: an empty orgId takes the
        # token's, a different one is refused.
        anon = json.loads(json.dumps(cluster))
        anon["cluster"]["fullName"].update(name="c2", orgId="")
        st, data = request(ctx, "POST", "/kelmar/v1alpha1/clusters", json.dumps(anon),
                           {"Authorization": org, "Content-Type": "application/json"})
        assert st == 200 and json.loads(data)["cluster"]["fullName"]["orgId"] == "o1", (st, data)
        anon["cluster"]["fullName"].update(name="c3", orgId="o2")
        st, _ = request(ctx, "POST", "/kelmar/v1alpha1/clusters", json.dumps(anon),
                        {"Authorization": org, "Content-Type": "application/json"})
        assert st == 401, st
        reattach = {"type": None, "fullName": {"name": "c2", "orgId": "", "supervisorNamespace": "ns1"},
                    "meta": None, "spec": None, "status": None}
        st, data = request(ctx, "POST", "/kelmar/v1alpha1/clusters:reattach/c2", json.dumps(reattach),
                           {"Authorization": org, "Content-Type": "application/json"})
        assert st == 200 and json.loads(data)["cluster"]["fullName"]["orgId"] == "o1", (st, data)
        link = urllib.parse.urlparse(rec["status"]["installerLink"])
        assert link.hostname == ip, link
        st, manifest = request(ctx, "GET", link.path)
        assert st == 200, st
        docs = manifest.decode().split("\n---\n")
        kinds = [next(l for l in doc.splitlines() if l.startswith("kind: ")) for doc in docs]
        assert "kind: Job" in kinds[1:-1], kinds
        assert "name: orvex-bootstrapper" in manifest.decode()
        assert "name: zandor-system-kelmar" in manifest.decode()

        # The same through the proxy listener (TLS passes through to the service).
        st, data = request(ctx, "GET", "/kelmar/v1alpha1/clusters/c1?fullName.orgId=o1&fullName.supervisorNamespace=ns1",
                           headers={"Authorization": org}, port=proxy_port)
        assert st == 200 and json.loads(data)["cluster"]["meta"]["uid"] == rec["meta"]["uid"], (st, data)
        st, _ = request(ctx, "GET", "/kelmar/v1alpha1/clusters/c1?fullName.orgId=o2&fullName.supervisorNamespace=ns1",
                        headers={"Authorization": org})
        assert st == 401, st

        # The admin surface wants its token; with it, links expire.
        admin = open(os.path.join(sd, "admin-token")).read()
        st, _ = request(ctx, "POST", "/_sim/expire-links", "{}")
        assert st == 401, st
        st, _ = request(ctx, "POST", "/_sim/expire-links", "{}", {"X-Sim-Admin-Token": admin})
        assert st == 200, st
        st, _ = request(ctx, "GET", link.path)
        assert st == 404, st
        # Recorded ingest events are listed (none were sent here).
        st, data = request(ctx, "GET", "/_sim/events", headers={"X-Sim-Admin-Token": admin})
        assert st == 200 and json.loads(data) == [], (st, data)
        print("ok")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
